/*
 * Reads whole files up to a size cap, replaces a file by way of a temporary one beside it, and
 * creates new files that are written piece by piece. The NewFile calls turn errno into a
 * FileError, while reading and replacing report only success or failure. A NewFile keeps its
 * descriptor in native_, with -1 for none, so create must succeed before write can.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/posix_io.h"

namespace kestrova {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(utf8);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The cap is checked again because the file can grow after fstat. With max_bytes 10000, a
        // first read of 8192 passes, and a second of 1809 would make 10001 and fails.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

namespace detail {

bool replace_resolved_file(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path folder = target.parent_path();
    // rename cannot cross file systems, so the temporary shares the target's folder: "a/b.txt"
    // gives "a/.b.txt.XXXXXX", and a bare name uses ".".
    std::string temp = ((folder.empty() ? std::filesystem::path(".") : folder) /
                        ("." + target.filename().string() + ".XXXXXX"))
                           .string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The data is flushed before the rename, so that a crash does not leave the target's name on
    // unwritten contents.
    bool ok = posix::write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace detail

namespace {

FileError file_error(int error) {
    switch (error) {
        case EEXIST:
            return FileError::exists;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return FileError::disk_full;
        case ENOENT:
        case ENOTDIR:
            return FileError::folder_missing;
        case EACCES:
        case EPERM:
        case EROFS:
            return FileError::no_permission;
        default:
            return FileError::other;
    }
}

}  // namespace

FileError NewFile::create(const std::filesystem::path& path) {
    close();
    int fd;
    do {
        // O_EXCL makes an existing file fail with EEXIST instead of being opened and overwritten.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return file_error(errno);
    native_ = fd;
    return FileError::none;
}

FileError NewFile::write(std::span<const char> data) {
    if (native_ == -1) return FileError::other;
    if (posix::write_all(static_cast<int>(native_), data.data(), data.size())) {
        return FileError::none;
    }
    return file_error(errno);  // that of the write that failed
}

bool NewFile::still_linked() const {
    // The link count falls to 0 when the file's last name is removed, though the open descriptor
    // still works.
    struct stat st {};
    return native_ != -1 && ::fstat(static_cast<int>(native_), &st) == 0 && st.st_nlink > 0;
}

void NewFile::close() {
    if (native_ != -1) ::close(static_cast<int>(std::exchange(native_, -1)));
}

void write_standard_error(std::string_view text) {
    posix::write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace kestrova
