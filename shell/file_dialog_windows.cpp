// The Windows common item dialog (IFileOpenDialog) for the open dialog. COM is
// initialised apartment-threaded on the interface thread for the dialog's
// lifetime (the dialog needs an STA; a thread already in another mode gets
// RPC_E_CHANGED_MODE and the dialog still runs). Only file-system items are
// offered, and the filter is the only file type listed, e.g. "Text" with
// "*.txt".
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <shobjidl.h>

#include "platform/windows_util.h"
#include "shell/native_file_dialog.h"

namespace kestrova {

std::optional<std::string> native_file_open_dialog(const FileFilter& filter) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::optional<std::string> chosen;
    {
        windows::ComPtr<IFileOpenDialog> dialog;
        if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IFileOpenDialog, dialog.put_void()))) {
            if (SUCCEEDED(com)) CoUninitialize();
            return std::nullopt;
        }
        std::wstring name = windows::widen(filter.name);
        std::wstring patterns;
        for (const std::string& extension : filter.extensions) {
            if (!patterns.empty()) patterns += L";";
            patterns += L"*." + windows::widen(extension);
        }
        COMDLG_FILTERSPEC spec{name.c_str(), patterns.c_str()};
        if (!filter.extensions.empty()) dialog->SetFileTypes(1, &spec);
        FILEOPENDIALOGOPTIONS options = 0;
        if (SUCCEEDED(dialog->GetOptions(&options))) {
            dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST |
                               FOS_PATHMUSTEXIST);
        }
        // The dialog has no owner window: GLFW keeps its own; the dialog is
        // still modal to this thread, which runs it.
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
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return chosen;
}

}  // namespace kestrova
