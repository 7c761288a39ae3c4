// Child processes on Windows, with CreateProcessW.
//
// - The command line is built with the C runtime's quoting rules
//   (windows_quoting.h), so each argument arrives as one, unchanged.
// - CREATE_NO_WINDOW: a console program started from our window program gets
//   no console window of its own.
// - Inheritance is explicit: the child's three pipe ends are made inheritable
//   and named in PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so a child started by
//   another thread at the same moment inherits none of them, and this child
//   inherits nothing else (an inherited write end would keep a pipe from ever
//   reaching end of file).
// - A program without a folder is looked up on PATH here rather than by
//   CreateProcessW, whose own search tries the working folder first.
// - Stopping is TerminateProcess followed by a wait for the process to end.
// - Under Wine the desktop (a process of its own) is started by the first
//   process that needs it. A console child that does so stalls before
//   reading its input, and the desktop process keeps that child's standard
//   error as its own for as long as it lives, so the pipe never ends. This
//   process therefore takes the desktop when it loads; on Windows
//   that is a plain query.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/windows_quoting.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

bool has_folder(std::string_view program) {
    return program.find_first_of("\\/:") != std::string_view::npos;
}

// `program` itself when it names a folder, else the first PATH entry that
// holds it; nothing when none does.
std::optional<std::wstring> resolve_program(const std::string& program) {
    std::wstring name = path_from_utf8(program).native();
    if (has_folder(program)) return name;
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (folder.empty()) continue;
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        std::wstring candidate = folder + name;
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return candidate;
        }
    }
    return std::nullopt;
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        std::free(list);
    }
};

// Taken when the program loads rather than at the first child's start: under
// Wine starting the desktop can take seconds, and a thread starting an
// encoder must not wait for it (a STOP would wait with it).
[[maybe_unused]] const bool desktop_taken = GetDesktopWindow() != nullptr;

}  // namespace

std::variant<ChildProcess, StartError> ChildProcess::start(const std::string& program,
                                                           const std::vector<std::string>& args) {
    std::optional<std::wstring> application = resolve_program(program);
    if (!application) return StartError{windows::error_text(ERROR_FILE_NOT_FOUND)};

    // [0]: the child's standard input (we write), [1] output, [2] errors.
    windows::Handle ours[3], theirs[3];
    if (!windows::make_pipe(theirs[0], ours[0], false) ||
        !windows::make_pipe(ours[1], theirs[1], true) ||
        !windows::make_pipe(ours[2], theirs[2], true)) {
        return StartError{windows::error_text(GetLastError())};
    }
    for (auto& end : theirs) {
        if (!SetHandleInformation(end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return StartError{windows::error_text(GetLastError())};
        }
    }

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> list;
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(list_size));
    if (raw == nullptr || !InitializeProcThreadAttributeList(raw, 1, 0, &list_size)) {
        std::free(raw);
        return StartError{windows::error_text(GetLastError())};
    }
    list.reset(raw);
    HANDLE inherited[3] = {theirs[0].get(), theirs[1].get(), theirs[2].get()};
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        return StartError{windows::error_text(GetLastError())};
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = theirs[0].get();
    startup.StartupInfo.hStdOutput = theirs[1].get();
    startup.StartupInfo.hStdError = theirs[2].get();
    startup.lpAttributeList = list.get();

    std::wstring command_line = windows::widen(windows_command_line(program, args));
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return StartError{windows::error_text(GetLastError())};
    }
    CloseHandle(info.hThread);

    ChildProcess child;
    child.native_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    child.input_ = PipeWriter(reinterpret_cast<std::intptr_t>(ours[0].release()));
    child.output_ = PipeReader(reinterpret_cast<std::intptr_t>(ours[1].release()));
    child.errors_ = PipeReader(reinterpret_cast<std::intptr_t>(ours[2].release()));
    return child;  // the child's ends close here, in this process only
}

void ChildProcess::kill() {
    if (native_ == -1) return;
    HANDLE process = reinterpret_cast<HANDLE>(native_);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    native_ = -1;
}

}  // namespace kestrova
