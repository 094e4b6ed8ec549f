#include "platform/gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

namespace qm::gtk {

Result<void, std::string> set_clipboard_text(const std::string& text)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard)
        return tl::unexpected(std::string("no clipboard"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Kept by a clipboard manager, where one runs, after this process ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

}  // namespace qm::gtk
