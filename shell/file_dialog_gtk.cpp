// GTK 3 file chooser (a file to open, or a folder) for a GLFW program, shown
// on the file-dialog thread.
// GTK may be used from one thread only: it is initialised on that thread the
// first time a dialog is needed, and every GTK call stays there. Only the
// dialog's own loop (gtk_native_dialog_run) runs GTK's main context; GLFW keeps
// its event loop on the interface thread. After the dialog closes, pending GTK
// events are flushed so the dialog window actually goes away.
//
// Closing from the interface thread: g_idle_add (safe from any thread) queues
// a callback on GTK's main context, the dialog's loop runs it, and it hides
// the dialog, which ends gtk_native_dialog_run. g_main_context_invoke would
// not do: when no loop is running, it calls the function on the caller's
// thread.
//
// gtk_init would set the whole process's locale from the environment, from
// this thread, under the other threads' feet (and formatted numbers would
// change their decimal point): only the message language is taken, so the
// dialog's own texts still follow the desktop.
#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <memory>
#include <thread>

#include "shell/native_file_dialog.h"

namespace kestrova {

namespace {

bool gtk_ready() {
    static const std::thread::id gtk_thread = std::this_thread::get_id();
    static const bool ready = [] {
        gtk_disable_setlocale();
        std::setlocale(LC_MESSAGES, "");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready && std::this_thread::get_id() == gtk_thread;
}

void flush_gtk_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The path as UTF-8 text. File names are bytes on Linux; when they are not
// valid UTF-8 the display form (with replacement characters) is used so the
// settings file always holds valid text.
std::string path_text(const char* filename) {
    if (gchar* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr)) {
        std::string out = utf8;
        g_free(utf8);
        return out;
    }
    gchar* shown = g_filename_display_name(filename);
    std::string out = shown;
    g_free(shown);
    return out;
}

struct ChooserState {
    std::atomic<bool> closed{false};
    GtkNativeDialog* showing = nullptr;  // GTK thread only
};
using SharedChooserState = std::shared_ptr<ChooserState>;

gboolean hide_showing(gpointer data) {
    const SharedChooserState& state = *static_cast<SharedChooserState*>(data);
    if (state->showing != nullptr) gtk_native_dialog_hide(state->showing);
    return G_SOURCE_REMOVE;
}

void drop_state(gpointer data) {
    delete static_cast<SharedChooserState*>(data);
}

std::optional<std::string> run_chooser(ChooserState& state, const FileDialogRequest& request) {
    if (state.closed.load() || !gtk_ready()) return std::nullopt;

    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr,
        request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    if (!request.folder) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, request.filter.name.c_str());
        for (const std::string& extension : request.filter.extensions) {
            const std::string pattern = "*." + extension;
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);  // takes ownership
    }

    // From here a close is either seen by the check below or its callback
    // runs inside the dialog's loop, which starts with the dialog shown.
    state.showing = GTK_NATIVE_DIALOG(chooser);
    std::optional<std::string> chosen;
    if (!state.closed.load() &&
        gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = path_text(filename);
            g_free(filename);
        }
    }
    state.showing = nullptr;
    g_object_unref(chooser);
    flush_gtk_events();
    return chosen;
}

}  // namespace

FileOpenDialog native_file_open_dialog() {
    auto state = std::make_shared<ChooserState>();
    FileOpenDialog dialog;
    dialog.run = [state](const FileDialogRequest& request) { return run_chooser(*state, request); };
    dialog.close = [state] {
        state->closed.store(true);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, hide_showing, new SharedChooserState(state),
                        drop_state);
    };
    return dialog;
}

}  // namespace kestrova
