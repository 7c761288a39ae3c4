// What this Windows process runs, as the system lists it: its threads (by
// the names the program gives them) and its child processes.
#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <tlhelp32.h>

#include <string>

namespace kestrova::test {

// This process's threads: all of them, and those named `name`.
struct ThreadCounts {
    int all = 0;
    int named = 0;
};

inline ThreadCounts thread_counts(const std::wstring& name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    ThreadCounts counts;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return counts;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        ++counts.all;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr || get_description == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            counts.named += description == name;
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return counts;
}

// How many processes this one started run the program `exe` ("ffmpeg.exe").
inline int child_processes(const std::wstring& exe) {
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return count;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        count += entry.th32ParentProcessID == GetCurrentProcessId() &&
                 _wcsicmp(entry.szExeFile, exe.c_str()) == 0;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace kestrova::test
