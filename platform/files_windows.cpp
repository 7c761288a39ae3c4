// Whole files on Windows. Handles are opened without inheritance (the
// default), shared for reading, and only a disk file (FILE_TYPE_DISK) is
// read, so a pipe or device name never blocks. Replacement writes a temporary
// file beside the target, flushes it, and moves it over the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/files.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

// Writes everything to `handle`; false when a write fails (GetLastError says
// why) or takes nothing (ERROR_HANDLE_DISK_FULL then).
bool write_whole(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        // WriteFile takes a 32-bit length, so long texts go out in pieces of at most 256 MiB: 600
        // MiB is written as 256, 256 and 88.
        const DWORD chunk = static_cast<DWORD>(text.size() > 0x10000000 ? 0x10000000 : text.size());
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return false;
        // A successful write of nothing would repeat this loop forever. Setting the error here
        // lets NewFile::write report disk_full.
        if (written == 0) {
            SetLastError(ERROR_HANDLE_DISK_FULL);
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(windows::widen(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return windows::narrow(path.native());
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    // Sharing for writing and deleting as well lets other programs go on changing, renaming or
    // removing the file while it is read.
    windows::Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    // The high half is widened before the shift, which would otherwise overflow 32 bits. High 1
    // and low 5 give 4294967301.
    unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        // The size taken above may be out of date if another program is appending, so the cap is
        // applied to the bytes really read. Exactly max_bytes is still accepted.
        if (text.size() + n > max_bytes) return std::nullopt;
        text.append(buffer, n);
    }
    return text;
}

namespace detail {

bool replace_resolved_file(const std::filesystem::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path folder = target.parent_path();
    // The process id keeps two processes apart and the counter keeps threads and repeated calls
    // apart: the first call of process 1234 for "a.txt" uses ".a.txt.1234-0.tmp". Staying in the
    // target's folder keeps the move on one volume.
    std::filesystem::path temp =
        (folder.empty() ? std::filesystem::path(".") : folder) /
        (L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L".tmp");
    // Declared outside the block so that the result outlives the file handle. The handle must be
    // gone before the move, since it was opened with no sharing and would block both the move and
    // the deletion.
    bool ok;
    {
        windows::Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        // Returns without deleting anything: CREATE_NEW also fails when the name is taken, and
        // that file is not this call's to remove.
        if (!file) return false;
        ok = write_whole(file.get(), text) && FlushFileBuffers(file.get());
    }
    ok = ok && MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

}  // namespace detail

namespace {

// A missing file counts as folder_missing because the one caller that opens by path creates the
// file, so only its folder or drive can be absent.
FileError file_error(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return FileError::exists;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FileError::disk_full;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_DEV_NOT_EXIST:
            return FileError::folder_missing;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return FileError::no_permission;
        default:
            return FileError::other;
    }
}

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace

FileError NewFile::create(const std::filesystem::path& path) {
    close();
    // Others may read the file while it is being written, but cannot open it for writing or delete
    // it until close.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE is -1 as an integer, the same value native_ uses for no file, so it
    // never needs storing.
    if (file == INVALID_HANDLE_VALUE) return file_error(GetLastError());
    native_ = reinterpret_cast<std::intptr_t>(file);
    return FileError::none;
}

FileError NewFile::write(std::span<const char> data) {
    if (native_ == -1) return FileError::other;
    if (write_whole(handle_of(native_), std::string_view(data.data(), data.size()))) {
        return FileError::none;
    }
    return file_error(GetLastError());
}

bool NewFile::still_linked() const {
    // No query is needed: create does not share the file for deletion, so its name cannot be
    // removed while the handle is open.
    return native_ != -1;
}

void NewFile::close() {
    // native_ becomes -1 as the handle is handed over, so a second close does nothing.
    if (native_ != -1) CloseHandle(handle_of(std::exchange(native_, -1)));
}

void write_standard_error(std::string_view text) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;  // a window program may have none
    write_whole(handle, text);
}

}  // namespace kestrova
