// The desktop's own file-open dialog: GTK 3 on Linux (file_dialog_gtk.cpp),
// the common item dialog on Windows (file_dialog_windows.cpp).
#pragma once

#include <optional>
#include <string>

#include "ui/file_dialog.h"

namespace kestrova {

// Runs the platform's modal open dialog with the filter as its only filter
// and returns the chosen path as UTF-8 text. When the dialog cannot be shown
// (no display, no GTK) it reports a cancel. Install it with
// set_file_open_dialog(native_file_open_dialog).
std::optional<std::string> native_file_open_dialog(const FileFilter& filter);

}  // namespace kestrova
