#pragma once
// An XEmbed system tray as far as others can tell: the owner of the
// screen's tray selection on the X display of $DISPLAY, for as long as it
// lives. It embeds nothing; it stands in for a desktop panel, which cannot
// run in tests. Xlib stays in the .cpp file (its macros clash with GoogleTest).

namespace qm::testing {

class XembedTray {
public:
    XembedTray();
    ~XembedTray();
    XembedTray(const XembedTray&) = delete;
    XembedTray& operator=(const XembedTray&) = delete;

    bool owned() const { return display_ != nullptr; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace qm::testing
