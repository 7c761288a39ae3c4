// The native dialogs that open a file or choose a folder, run on a thread of
// their own ("file-dialog") so that frames go on while the operator browses:
// the interface thread asks for a dialog and returns at once, and a later
// frame takes the answer. The
// dialog itself is replaceable so the window contents run headless: the
// program installs the desktop dialog at start, tests install a scripted
// stand-in, and without either nothing is chosen.
//
// One dialog at a time: asking again while one is open does nothing.
//
// Thread safety: the functions below are for the interface thread only. An
// installed dialog's `run` is called on the file-dialog thread, always the
// same thread for as long as that dialog stays installed; its `close` is
// called on the interface thread, possibly while `run` is showing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct FileFilter {
    std::string name;                     // shown to the operator, e.g. "Text"
    std::vector<std::string> extensions;  // without the dot, e.g. "txt"
};

// One dialog, as a field asks for it.
struct FileDialogRequest {
    // Which field asked ("metadata", "recording_folder"...): the answer is
    // handed back only to it.
    std::string purpose;
    // A folder to choose instead of a file to open.
    bool folder = false;
    // For a file: the dialog's only filter.
    FileFilter filter;
};

struct FileOpenDialog {
    // Shows the dialog and returns once the operator has chosen (the path as
    // text) or cancelled (nothing).
    std::function<std::optional<std::string>(const FileDialogRequest&)> run;
    // Ends a dialog that `run` is showing as a cancel, and makes every later
    // `run` return nothing at once. Never waits for `run` to return. May be
    // empty when `run` never waits for the operator.
    std::function<void()> close;
};

// What the operator did with the dialog: the chosen path, or nothing when
// the dialog was cancelled.
struct FileDialogChoice {
    std::optional<std::string> path;
};

// Replaces the dialog used from now on; an empty `run` means "no dialog".
// The previous dialog, when one is open, is closed first: its thread gets a
// short while to end, and is otherwise left to end with the process, so this
// never hangs (the program does this on its way out).
void set_file_open_dialog(FileOpenDialog dialog);

// Opens the dialog for `request` and returns at once. False, and nothing
// happens, when a dialog is already open or none is installed.
bool start_file_open_dialog(const FileDialogRequest& request);

// True from a successful start until take_file_dialog_choice has handed out
// that dialog's answer.
bool file_open_dialog_is_open();

// The answer of the open dialog, once, in the first call for its request's
// `purpose` after the operator closed it; nothing while it is still open,
// when none is, or for another purpose. Each field that asks takes its
// answer in every frame, shown or not, so that an answer never waits for a
// window to open again (and no later dialog waits for it).
std::optional<FileDialogChoice> take_file_dialog_choice(std::string_view purpose);

}  // namespace kestrova
