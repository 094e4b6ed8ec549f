#pragma once
// WebKit opens an inspector port when one of its inspector variables is set:
// whoever reaches that port may inspect and script the pages, the window's
// included. A developer's shell or a test environment left behind may hold
// them, so the application drops them before WebKit starts and before any
// child is spawned. Only a start for WebDriver keeps the server's address,
// until the window's web engine has read it (see the window shell), and is
// refused unless it runs where no other account reaches that port.

#include <array>

namespace qm {

// Every variable of the installed WebKit that opens an inspector port.
inline constexpr std::array<const char*, 2> WEBKIT_INSPECTOR_VARIABLES = {"WEBKIT_INSPECTOR_SERVER",
                                                                          "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes WEBKIT_INSPECTOR_VARIABLES from this process's environment, all but
// WEBKIT_INSPECTOR_SERVER when the arguments ask for automation. Call first in
// main, while the process has a single thread.
void drop_inspector_environment(int argc, const char* const* argv);

}  // namespace qm
