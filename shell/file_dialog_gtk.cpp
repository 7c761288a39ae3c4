// GTK 3 file chooser for a GLFW program. GTK is initialised lazily the first
// time the dialog is needed, on the interface thread, and only its modal
// dialog loop runs: GLFW keeps its own event loop. After the dialog closes,
// pending GTK events are flushed so the dialog window actually disappears
// before the next frame is drawn.
#include <gtk/gtk.h>

#include "shell/native_file_dialog.h"

namespace kestrova {

namespace {

bool gtk_ready() {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    return ready;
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

}  // namespace

std::optional<std::string> native_file_open_dialog(const FileFilter& filter) {
    if (!gtk_ready()) return std::nullopt;

    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
        const std::string pattern = "*." + extension;
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);  // takes ownership

    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = path_text(filename);
            g_free(filename);
        }
    }
    g_object_unref(chooser);
    flush_gtk_events();
    return chosen;
}

}  // namespace kestrova
