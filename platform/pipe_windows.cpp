// Pipe ends on Windows. Read ends are opened for overlapped I/O so that a read
// can wait with a time limit and beside a WakeEvent; a read that times out is
// cancelled (CancelIoEx) and whatever it took meanwhile is still returned.
// Write ends are ordinary: WriteFile fails (ERROR_NO_DATA / BROKEN_PIPE) once
// the reader is gone. No end is inheritable; the child process layer marks
// the child's own ends for inheritance one by one.
#include <windows.h>

#include "platform/pipe.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace

void PipeReader::close() {
    if (native_ != -1) CloseHandle(as_handle(native_));
    native_ = -1;
}

ReadResult PipeReader::read_within(std::span<char> buffer, std::chrono::milliseconds limit,
                                   const WakeEvent* wake) {
    if (native_ == -1) return {ReadStatus::end, 0};
    if (wake != nullptr && wake->is_set()) return {ReadStatus::woken, 0};
    windows::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return {ReadStatus::end, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    HANDLE pipe = as_handle(native_);
    DWORD got = 0;
    const DWORD size = static_cast<DWORD>(buffer.size() > 0x7FFFFFFF ? 0x7FFFFFFF : buffer.size());
    if (!ReadFile(pipe, buffer.data(), size, &got, &overlapped)) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return {ReadStatus::end, 0};  // broken pipe: end of file
        HANDLE waits[2] = {done.get(), wake != nullptr ? as_handle(wake->native()) : nullptr};
        DWORD count = waits[1] != nullptr ? 2 : 1;
        DWORD timeout = limit.count() < 0 ? INFINITE : static_cast<DWORD>(limit.count());
        DWORD which = WaitForMultipleObjects(count, waits, FALSE, timeout);
        ReadStatus unfinished = which == WAIT_TIMEOUT ? ReadStatus::timeout : ReadStatus::woken;
        if (which != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
        // Waits for the cancelled read too: the buffer must not be written after we return.
        if (!GetOverlappedResult(pipe, &overlapped, &got, TRUE)) {
            error = GetLastError();
            if (error == ERROR_OPERATION_ABORTED) return {unfinished, 0};
            return {ReadStatus::end, 0};
        }
    }
    if (got == 0) return {ReadStatus::end, 0};
    return {ReadStatus::data, got};
}

void PipeWriter::close() {
    if (native_ != -1) CloseHandle(as_handle(native_));
    native_ = -1;
}

bool PipeWriter::write_all(const void* data, std::size_t size) {
    if (native_ == -1) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(size > 0x10000000 ? 0x10000000 : size);
        DWORD written = 0;
        if (!WriteFile(as_handle(native_), p, chunk, &written, nullptr) || written == 0)
            return false;
        p += written;
        size -= written;
    }
    return true;
}

std::optional<PipePair> make_pipe() {
    windows::Handle read_end, write_end;
    if (!windows::make_pipe(read_end, write_end, true)) return std::nullopt;
    return PipePair{PipeReader(reinterpret_cast<std::intptr_t>(read_end.release())),
                    PipeWriter(reinterpret_cast<std::intptr_t>(write_end.release()))};
}

}  // namespace kestrova
