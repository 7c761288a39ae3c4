// The desktop's file-open dialog through GTK 3.
#pragma once

#include <optional>
#include <string>

#include "ui/file_dialog.h"

namespace kestrova {

// Runs a modal GtkFileChooserNative (the desktop portal when sandboxed) with
// the filter as its only filter. Initialises GTK on first use; when GTK
// cannot start (no display) it reports a cancel. Install it with
// set_file_open_dialog(gtk_file_open_dialog).
std::optional<std::string> gtk_file_open_dialog(const FileFilter& filter);

}  // namespace kestrova
