/*
 * Edits the web view's right-click menu just before it is shown, and cancels downloads. On each
 * menu the handler takes out the stock entries for windows and downloads, then puts its own "Open
 * Link" at the top if the hit is an outside link, and last tidies the separators. The callback
 * given for a view is owned by the signal connection; an "Open Link" entry borrows it and keeps
 * its own copy of the address.
 */
#include "platform/gtk/window_link_menu.h"

#include "common/ascii.h"
#include "common/log.h"

#include <webkit2/webkit2.h>

#include <string_view>
#include <vector>

namespace qm::gtk {

namespace {

// Entries that open a window of the web view or save a file.
bool is_window_or_download(WebKitContextMenuAction action)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return true;
    default: return false;
    }
}

bool is_separator(WebKitContextMenuItem* item) { return webkit_context_menu_item_is_separator(item); }

// Separators that removed entries left at an end or side by side.
void drop_stray_separators(WebKitContextMenu* menu)
{
    // Collected during the walk and removed after it, since a removal changes the list being
    // walked.
    std::vector<WebKitContextMenuItem*> stray;
    WebKitContextMenuItem* previous = nullptr;
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        // A stray never becomes `previous`. With the entries S A S S (S a separator), the first S
        // has nothing before it and the last follows another S, so both go and A S remains.
        if (is_separator(item) && (!previous || is_separator(previous) || !entry->next))
            stray.push_back(item);
        else
            previous = item;
    }
    for (auto* item : stray)
        webkit_context_menu_remove(menu, item);
    // The walk can leave one separator at the end, when the entries after it were strays
    // themselves: A S from the example becomes A.
    guint count = webkit_context_menu_get_n_items(menu);
    if (count > 0) {
        auto* last = webkit_context_menu_get_item_at_position(menu, count - 1);
        if (is_separator(last))
            webkit_context_menu_remove(menu, last);
    }
}

struct LinkOpener {
    std::function<void(std::string)> open;
};

// Data of one "Open Link" entry, deleted with the action's signal connection. `opener` is borrowed
// from the view's connection and has to outlive the entry.
struct OpenLinkTarget {
    LinkOpener* opener;
    std::string url;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data)
{
    auto* opener = static_cast<LinkOpener*>(data);
    std::vector<WebKitContextMenuItem*> removed;
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        if (is_window_or_download(webkit_context_menu_item_get_stock_action(item)))
            removed.push_back(item);
    }
    for (auto* item : removed)
        webkit_context_menu_remove(menu, item);

    const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    if (is_outside_link(uri)) {
        GSimpleAction* action = g_simple_action_new("open-link", nullptr);
        g_signal_connect_data(
            action, "activate", reinterpret_cast<GCallback>(+[](GSimpleAction*, GVariant*, gpointer data) {
                auto* target = static_cast<OpenLinkTarget*>(data);
                target->opener->open(target->url);
            }),
            new OpenLinkTarget{opener, uri},
            [](gpointer data, GClosure*) { delete static_cast<OpenLinkTarget*>(data); }, GConnectFlags(0));
        webkit_context_menu_insert(menu,
                                   webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Open Link", nullptr),
                                   0);
        // The menu item holds its own reference to the action, so the one from g_simple_action_new
        // is given up here.
        g_object_unref(action);
    }
    // Runs after the insertion, so that a separator right below "Open Link" no longer counts as
    // leading and is kept.
    drop_stray_separators(menu);
    // Nothing left to offer: no menu at all rather than an empty one.
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

bool is_outside_link(const char* uri)
{
    if (!uri)
        return false;
    std::string_view address(uri);
    return starts_with_ignoring_ascii_case(address, "http:") || starts_with_ignoring_ascii_case(address, "https:") ||
           starts_with_ignoring_ascii_case(address, "mailto:");
}

// Call it once for a view: a second call adds another handler and does not replace the first. The
// LinkOpener is deleted when the handler is disconnected, at the latest with the view.
void use_window_link_menu(WebKitWebView* view, std::function<void(std::string url)> open_link)
{
    g_signal_connect_data(
        view, "context-menu", G_CALLBACK(on_context_menu), new LinkOpener{std::move(open_link)},
        [](gpointer data, GClosure*) { delete static_cast<LinkOpener*>(data); }, GConnectFlags(0));
}

void refuse_downloads(WebKitWebContext* context)
{
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                         // The address stays out of the log: it may carry a token.
                         log::warn("window", "the window refused a download");
                     }),
                     nullptr);
}

}  // namespace qm::gtk
