/*
 * Opens native file choosers and hands each answer to the caller's `finish`. `show` sets up the
 * chooser, files a cancel closure in `open_` under a new id and returns at once; the later
 * "response" signal turns the chosen file into a path or URL, removes the entry and calls
 * `finish`. `cancel_all` answers the dialogs still listed there without waiting for a response.
 * The map has no lock, so both must run on the GTK thread.
 */
#include "platform/gtk/gtk_file_dialogs.h"

#include "platform/gtk/gtk_signals.h"

#include <gtk/gtk.h>

namespace qm::gtk {

void GtkFileDialogs::show(GtkWindow* parent, desktop::DialogKind kind, const desktop::FileDialogOptions& options,
                          Finish finish)
{
    // Every kind other than save_file gets the folder chooser.
    bool save = kind == desktop::DialogKind::save_file;
    const char* title = options.title ? options.title->c_str() : (save ? "Save" : "Select Folder");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent,
                                                               save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                    : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                               nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (options.starting_folder)
        gtk_file_chooser_set_current_folder(chooser, options.starting_folder->c_str());
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.default_name)
            gtk_file_chooser_set_current_name(chooser, options.default_name->c_str());
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        // Extensions come without their dot: "png" becomes the pattern "*.png".
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    auto id = next_++;
    open_[id] = [dialog, finish] {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
        finish(std::nullopt);
    };
    // On the heap because the signal carries a single pointer; the handler's destroy notify
    // deletes it.
    auto* callback = new Finish([this, id, finish](std::optional<desktop::DialogChoice> choice) {
        // Erased before `finish` runs, so that a `cancel_all` reached from there cannot answer
        // this dialog a second time.
        open_.erase(id);
        finish(std::move(choice));
    });
    g_signal_connect_data(
        dialog, "response", to_callback([](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* callback = static_cast<Finish*>(data);
            std::optional<desktop::DialogChoice> choice;
            // Any other response, closing the dialog included, leaves `choice` empty.
            if (response == GTK_RESPONSE_ACCEPT) {
                GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                if (file) {
                    // A file with no local path is reported by its URI instead. GLib allocates
                    // both strings, so each is freed once copied.
                    if (gchar* path = g_file_get_path(file)) {
                        choice = desktop::DialogChoice{desktop::DialogChoice::Kind::path, path};
                        g_free(path);
                    } else if (gchar* uri = g_file_get_uri(file)) {
                        choice = desktop::DialogChoice{desktop::DialogChoice::Kind::url, uri};
                        g_free(uri);
                    }
                    g_object_unref(file);
                }
            }
            (*callback)(std::move(choice));
            // Comes after the call above, since the dialog's end also deletes `callback`.
            g_object_unref(dialog);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<Finish*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkFileDialogs::cancel_all()
{
    // Moved out first: a `finish` that opens another dialog then adds to `open_`, not to the map
    // being walked.
    auto dialogs = std::move(open_);
    for (auto& [id, cancel] : dialogs)
        cancel();
}

}  // namespace qm::gtk
