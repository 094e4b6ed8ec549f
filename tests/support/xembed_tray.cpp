/*
 * Claims the tray selection with a 1x1 window that is never mapped, and gives it up by destroying
 * that window; without a display it does nothing.
 */
#include "support/xembed_tray.h"

#include <X11/Xlib.h>

#include <string>

namespace qm::testing {

XembedTray::XembedTray()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    display_ = display;
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), window_, CurrentTime);
    // Waits until the server has handled the requests, so other clients can see the owner once the
    // constructor returns.
    XSync(display, False);
}

XembedTray::~XembedTray()
{
    if (!display_)
        return;
    auto* display = static_cast<Display*>(display_);
    XDestroyWindow(display, window_);
    XCloseDisplay(display);
}

}  // namespace qm::testing
