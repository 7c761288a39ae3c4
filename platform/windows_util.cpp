/*
 * The two conversions each ask for the size first and then fill a string of that size; error_text
 * passes the system's message through narrow. make_pipe joins a named server end for reading to a
 * client end for writing.
 */
#include "platform/windows_util.h"

#include <atomic>
#include <string>

namespace kestrova::windows {

std::wstring widen(std::string_view utf8) {
    // The conversion call rejects a zero length, so empty text is answered here.
    if (utf8.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast of
    // buffer's address. IGNORE_INSERTS leaves markers such as %1 as they are, since no arguments
    // are supplied.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "Error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    // The view points into buffer, so the text must be copied out before LocalFree.
    std::string out = narrow(text);
    LocalFree(buffer);
    return out;
}

bool make_pipe(Handle& read_end, Handle& write_end, bool overlapped_reader) {
    static std::atomic<unsigned> counter{0};
    constexpr DWORD kBufferBytes = 64 * 1024;
    // The process id separates processes and the counter separates calls: process 420 gets names
    // ending in 420-0, then 420-1.
    std::wstring name = L"\\\\.\\pipe\\kestrova-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1));
    Handle server(CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
            (overlapped_reader ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferBytes, kBufferBytes, 0, nullptr));
    if (!server) return false;
    Handle client(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client) return false;
    // The outputs change only once both ends are open; on an earlier return they keep what they
    // held, and a server already created is closed by its Handle.
    read_end = std::move(server);
    write_end = std::move(client);
    return true;
}

}  // namespace kestrova::windows
