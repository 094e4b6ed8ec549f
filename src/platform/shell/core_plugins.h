#pragma once
// The shell's own plugins that the pages use: `event` (listen, unlisten,
// emit_to) and `window` (close, minimize, is_maximized, toggle_maximize,
// start_dragging). Every window shell registers them when it is made.

namespace qm::shell {

class WindowShell;

void register_core_plugins(WindowShell& shell);

}  // namespace qm::shell
