#pragma once
// A global shortcut on the X display: the key with its modifiers is grabbed
// on the root window (also with Caps Lock and Num Lock on, which X counts as
// modifiers), so it reaches this application whichever window has the
// focus. A thread with its own X connection reports the key going down and
// coming up, in 100 ms slices; with detectable auto-repeat, a held key
// reports "pressed" once.
//
// X11 headers stay in the .cpp file.

#include "common/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::keyboard {

namespace detail {
class KeyWatch;
}

// The X form of a shortcut text such as "Control+Shift+KeyA": modifiers
// "Shift", "Control", "Alt", "Command" (the Super key) and
// "CommandOrControl" (Control here), then one key: "KeyA"…"KeyZ",
// "Digit0"…"Digit9", "F1"…"F24", "Space", "Enter", "Tab", "Backspace",
// "Delete", "Home", "End", "PageUp", "PageDown", "ArrowLeft", "ArrowUp",
// "ArrowRight", "ArrowDown".
struct ShortcutKey {
    unsigned modifiers = 0;    // X modifier mask
    unsigned long keysym = 0;  // X key symbol
};

// None when the text names no such shortcut.
std::optional<ShortcutKey> parse_shortcut(std::string_view text);

class GlobalShortcut {
public:
    // Called on the shortcut's thread: true when the key goes down with its
    // modifiers, false when it comes up.
    using Report = std::function<void(bool pressed)>;

    // Fails with a sentence: an unknown shortcut, no display, a key the
    // keyboard does not have, or a shortcut another program holds.
    static Result<std::unique_ptr<GlobalShortcut>, std::string> start(
        std::string_view text, Report report, std::chrono::milliseconds start_timeout = std::chrono::seconds(5));

    // Ungrabs and ends the thread (within one slice).
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

private:
    explicit GlobalShortcut(std::unique_ptr<detail::KeyWatch> watch);
    std::unique_ptr<detail::KeyWatch> watch_;
};

}  // namespace qm::keyboard
