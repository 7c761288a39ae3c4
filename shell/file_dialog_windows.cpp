// The Windows common item dialog (IFileOpenDialog) for the open dialog, shown
// on the file-dialog thread: a file to open, or a folder (FOS_PICKFOLDERS).
// COM is initialised apartment-threaded on that thread for the dialog's lifetime (the dialog needs
// an STA; a thread already in another mode gets RPC_E_CHANGED_MODE and the dialog still runs). Only
// file-system items are offered, and a file's filter is the only file type
// listed, e.g. "Text" with "*.txt".
//
// Closing from the interface thread: the dialog object belongs to its
// apartment and is not called from outside, so WM_CLOSE is posted to the
// visible windows of the thread showing it, which cancels it like the
// window's close box. A close that comes before the window exists finds
// nothing: the caller repeats it.
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <shobjidl.h>

#include <atomic>
#include <memory>

#include "platform/windows_util.h"
#include "shell/native_file_dialog.h"

namespace kestrova {

namespace {

struct DialogState {
    std::atomic<bool> closed{false};
    std::atomic<DWORD> showing_thread{0};  // 0 while no dialog is being shown
};

BOOL CALLBACK close_visible_window(HWND window, LPARAM) {
    if (IsWindowVisible(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

std::optional<std::string> show_dialog(const FileDialogRequest& request) {
    windows::ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.put_void()))) {
        return std::nullopt;
    }
    const FileFilter& filter = request.filter;
    std::wstring name = windows::widen(filter.name);
    std::wstring patterns;
    for (const std::string& extension : filter.extensions) {
        if (!patterns.empty()) patterns += L";";
        patterns += L"*." + windows::widen(extension);
    }
    COMDLG_FILTERSPEC spec{name.c_str(), patterns.c_str()};
    if (!request.folder && !filter.extensions.empty()) dialog->SetFileTypes(1, &spec);
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options))) {
        options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
        options |= request.folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
        dialog->SetOptions(options);
    }
    // The dialog has no owner window: GLFW's lives on another thread and
    // stays usable; the dialog is modal to this thread only.
    std::optional<std::string> chosen;
    if (SUCCEEDED(dialog->Show(nullptr))) {
        windows::ComPtr<IShellItem> item;
        if (SUCCEEDED(dialog->GetResult(item.put()))) {
            PWSTR path = nullptr;
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
                chosen = windows::narrow(path);
            }
            CoTaskMemFree(path);
        }
    }
    return chosen;
}

std::optional<std::string> run_dialog(DialogState& state, const FileDialogRequest& request) {
    if (state.closed.load()) return std::nullopt;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    state.showing_thread.store(GetCurrentThreadId());
    std::optional<std::string> chosen;
    if (!state.closed.load()) chosen = show_dialog(request);
    state.showing_thread.store(0);
    if (SUCCEEDED(com)) CoUninitialize();
    return chosen;
}

}  // namespace

FileOpenDialog native_file_open_dialog() {
    auto state = std::make_shared<DialogState>();
    FileOpenDialog dialog;
    dialog.run = [state](const FileDialogRequest& request) { return run_dialog(*state, request); };
    dialog.close = [state] {
        state->closed.store(true);
        if (const DWORD thread = state->showing_thread.load()) {
            EnumThreadWindows(thread, close_visible_window, 0);
        }
    };
    return dialog;
}

}  // namespace kestrova
