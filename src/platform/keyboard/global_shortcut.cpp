/*
 * Turns a shortcut text into an X modifier mask and key symbol, grabs that key on the root window,
 * and reports its presses and releases from a watch thread. GlobalShortcut::start parses the text
 * first, so a bad text fails before a thread exists. It then hands run to KeyWatch, which waits
 * for the one start report that run gives on failure or once the grabs stand. Grab errors arrive
 * through X's process-wide error handler, so the grabbing step shares a few globals guarded by one
 * mutex. Destroying the object ends the event loop, after which run ungrabs the key and closes its
 * connection.
 */
#include "platform/keyboard/global_shortcut.h"

#include "platform/keyboard/key_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>

namespace qm::keyboard {

namespace {

// Tries the fixed names first, then the letter, digit and function key patterns. Matching is exact
// and case-sensitive, so "space" and "Keya" give nothing.
std::optional<unsigned long> key_of(std::string_view name)
{
    static const std::map<std::string_view, unsigned long> named{
        {"Space", XK_space},    {"Enter", XK_Return},   {"Tab", XK_Tab},    {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},  {"Home", XK_Home},      {"End", XK_End},    {"PageUp", XK_Prior},
        {"PageDown", XK_Next},  {"ArrowLeft", XK_Left}, {"ArrowUp", XK_Up}, {"ArrowRight", XK_Right},
        {"ArrowDown", XK_Down},
    };
    if (auto it = named.find(name); it != named.end())
        return it->second;
    // Letters map to the lower-case symbol, as Shift travels in the modifier mask: "KeyC" gives
    // XK_a + 2, which is XK_c.
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
        return XK_a + static_cast<unsigned long>(name[3] - 'A');
    if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9')
        return XK_0 + static_cast<unsigned long>(name[5] - '0');
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            number = number * 10 + (c - '0');
        }
        // "F12" reads as 12 and gives XK_F1 + 11. "F25" is out of range, and "F05" is refused for
        // its leading zero, so a function key has just one spelling.
        if (number >= 1 && number <= 24 && name[1] != '0')
            return XK_F1 + static_cast<unsigned long>(number - 1);
    }
    return std::nullopt;
}

// Grab errors come asynchronously to the error handler, which is the whole
// process's: ours notes BadAccess on our own connection and hands every
// other error to the handler it replaced.
std::atomic<Display*> grabbing{nullptr};
std::atomic<bool> grab_refused{false};
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error)
{
    // Other errors on the grabbing connection are dropped here and not passed on, so they do not
    // count as a refusal. Returning at all matters, because Xlib's default handler would end the
    // process.
    if (display == grabbing.load()) {
        if (error->error_code == BadAccess)
            grab_refused.store(true);
        return 0;
    }
    return previous_handler ? previous_handler(display, error) : 0;
}

// Held for the whole grabbing step. Two shortcuts starting at once would otherwise overwrite each
// other's display and flag, and could save our own handler as the previous one.
std::mutex& grab_mutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::optional<ShortcutKey> parse_shortcut(std::string_view text)
{
    ShortcutKey key;
    std::vector<std::string_view> parts;
    // Splits at each plus sign. At the last part `plus` is npos, and substr cuts the oversized
    // length to what is left. "Alt+" yields "Alt" and an empty part, which key_of then refuses.
    for (std::size_t start = 0;;) {
        auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // The last part is left out here because it must be the key. Repeating a modifier changes
    // nothing, since the bits are only or-ed in.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto part = parts[i];
        if (part == "Shift")
            key.modifiers |= ShiftMask;
        else if (part == "Control" || part == "CommandOrControl")
            key.modifiers |= ControlMask;
        else if (part == "Alt")
            key.modifiers |= Mod1Mask;
        else if (part == "Command")
            key.modifiers |= Mod4Mask;
        else
            return std::nullopt;
    }
    auto symbol = key_of(parts.back());
    if (!symbol)
        return std::nullopt;
    key.keysym = *symbol;
    return key;
}

namespace {

// Caps Lock and Num Lock count as modifiers in X: the key is grabbed with
// each combination of them.
constexpr unsigned LOCK_COMBINATIONS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

void run(const std::atomic<bool>& stop, const detail::KeyWatch::Started& started, ShortcutKey key,
         const GlobalShortcut::Report& report)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return started(std::string("The recording shortcut needs an X display, and none could be opened."));
    // The grab works on key codes, not symbols, so the symbol is looked up in the current keyboard
    // mapping; 0 means that no key carries it.
    KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(key.keysym));
    if (code == 0) {
        XCloseDisplay(display);
        return started(std::string("The keyboard has no key for this shortcut."));
    }
    Bool detectable = False;
    // Without this, a held key sends a release before each repeated press, which would be reported
    // as a rapid series of false and true.
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    Window root = DefaultRootWindow(display);
    bool refused = false;
    {
        std::lock_guard lock(grab_mutex());
        grabbing.store(display);
        grab_refused.store(false);
        previous_handler = XSetErrorHandler(&on_x_error);
        for (unsigned locks : LOCK_COMBINATIONS)
            XGrabKey(display, code, key.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
        // XGrabKey only queues a request. The sync waits until the server has answered for the
        // four grabs, so a refusal has reached the handler before the flag is read and the old
        // handler returns.
        XSync(display, False);
        refused = grab_refused.load();
        XSetErrorHandler(previous_handler);
        grabbing.store(nullptr);
    }
    if (refused) {
        // Closing the connection also gives back those of the four grabs that did succeed.
        XCloseDisplay(display);
        return started(std::string("Another program already uses this shortcut."));
    }
    started(std::nullopt);

    // Drops the lock bits before comparing: Control with Num Lock on arrives as ControlMask |
    // Mod2Mask and still equals ControlMask. An extra Shift stays in and prevents a match.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    bool pressed = false;
    detail::read_events(display, stop, [&](XEvent& event) {
        if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.keycode != code)
            return;
        if (event.type == KeyPress && (event.xkey.state & relevant) == key.modifiers && !pressed) {
            pressed = true;
            report(true);
        } else if (event.type == KeyRelease && pressed) {
            // A release counts whatever the modifiers are by then, as the user may let go of
            // Control before the key; testing them here would leave the shortcut stuck as pressed.
            pressed = false;
            report(false);
        }
    });
    for (unsigned locks : LOCK_COMBINATIONS)
        XUngrabKey(display, code, key.modifiers | locks, root);
    XCloseDisplay(display);
}

}  // namespace

GlobalShortcut::GlobalShortcut(std::unique_ptr<detail::KeyWatch> watch) : watch_(std::move(watch)) {}

GlobalShortcut::~GlobalShortcut() = default;

Result<std::unique_ptr<GlobalShortcut>, std::string> GlobalShortcut::start(std::string_view text, Report report,
                                                                           std::chrono::milliseconds start_timeout)
{
    auto key = parse_shortcut(text);
    if (!key)
        return tl::unexpected("\"" + std::string(text) + "\" is not a shortcut this desktop can register.");
    auto watch = TRY(detail::KeyWatch::start(
        "qm-shortcut",
        [key = *key, report = std::move(report)](const std::atomic<bool>& stop,
                                                 const detail::KeyWatch::Started& started) {
            run(stop, started, key, report);
        },
        start_timeout, "The recording shortcut did not start."));
    return std::unique_ptr<GlobalShortcut>(new GlobalShortcut(std::move(watch)));
}

}  // namespace qm::keyboard
