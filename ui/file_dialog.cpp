#include "ui/file_dialog.h"

#include <utility>

namespace kestrova {

namespace {
FileOpenDialog& installed_dialog() {
    static FileOpenDialog dialog;
    return dialog;
}
}  // namespace

void set_file_open_dialog(FileOpenDialog dialog) {
    installed_dialog() = std::move(dialog);
}

std::optional<std::string> show_file_open_dialog(const FileFilter& filter) {
    const FileOpenDialog& dialog = installed_dialog();
    if (!dialog) return std::nullopt;
    return dialog(filter);
}

}  // namespace kestrova
