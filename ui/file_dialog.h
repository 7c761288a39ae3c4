// The native file-open dialog, behind a replaceable function so the window
// contents run headless: the program installs the desktop dialog at start,
// tests install a scripted stand-in, and without either nothing is chosen.
//
// Thread safety: interface thread only. The dialog is modal and returns when
// the operator has chosen or cancelled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct FileFilter {
    std::string name;                     // shown to the operator, e.g. "Text"
    std::vector<std::string> extensions;  // without the dot, e.g. "txt"
};

// The chosen path as text, or nothing when the dialog was cancelled.
using FileOpenDialog = std::function<std::optional<std::string>(const FileFilter&)>;

// Replaces the dialog used from now on; an empty function means "no dialog".
void set_file_open_dialog(FileOpenDialog dialog);

std::optional<std::string> show_file_open_dialog(const FileFilter& filter);

}  // namespace kestrova
