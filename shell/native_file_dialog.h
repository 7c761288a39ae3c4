// The desktop's own dialogs that open a file or choose a folder: GTK 3 on
// Linux (file_dialog_gtk.cpp), the common item dialog on Windows
// (file_dialog_windows.cpp).
#pragma once

#include "ui/file_dialog.h"

namespace kestrova {

// The platform's open dialog, to install with set_file_open_dialog: `run`
// shows a folder chooser, or a file chooser with the request's filter as its
// only filter, and returns the chosen path as UTF-8 text, or reports a cancel when it cannot be
// shown (no display, no GTK); `close` ends it from another thread. Install it once: the toolkit
// stays with the first thread that runs it.
FileOpenDialog native_file_open_dialog();

}  // namespace kestrova
