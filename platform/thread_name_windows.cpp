#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace kestrova {

void set_current_thread_name(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on and is missing from
    // the mingw-w64 headers, so it is looked up at run time.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    int size =
        MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
    set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace kestrova
