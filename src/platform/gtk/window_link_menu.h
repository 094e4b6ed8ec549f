#pragma once
// The main window's own right-click menu and its refusal of downloads. The
// window shows only the application's pages: a link there opens in the
// system's browser or mail program, never in a window of the web view (which
// could not leave the application's pages anyway), and nothing is saved to
// disk behind the person's back.

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qm::gtk {

// The addresses a followed link hands to the system's opener: web and mail.
bool is_outside_link(const char* uri);

// Rewrites each right-click menu of `view`: an outside link (web or mail)
// gets "Open Link", which hands its address to `open_link`; the entries that
// would open a new window or download are gone. GTK thread.
void use_window_link_menu(WebKitWebView* view, std::function<void(std::string url)> open_link);

// Cancels every download that `context`'s views start, before it has a
// file, and logs that it did.
void refuse_downloads(WebKitWebContext* context);

}  // namespace qm::gtk
