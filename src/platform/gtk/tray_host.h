#pragma once
// Whether the desktop shows tray icons now. The tray icon is a
// StatusNotifierItem; where no StatusNotifierWatcher runs on the session bus,
// the indicator library falls back to an icon of the older XEmbed system
// tray. Without either host the tray exists but nobody can see it, so a
// window hidden "to the tray" could not be brought back from it.

#include <optional>

namespace qm::gtk {

// The session bus's StatusNotifierWatcher: whether it has a host registered;
// none when no watcher runs (or there is no session bus). Waits at most a
// second for the watcher's answer; it is never started on demand.
std::optional<bool> status_notifier_host_registered();

// A host that shows the tray icon now: the watcher's host, or, where no
// watcher runs, an XEmbed system tray on the X display. Loop thread (asks
// the display).
bool tray_host_present();

}  // namespace qm::gtk
