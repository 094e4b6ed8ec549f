/*
 * Follows which modifier keys are down and reports when the wanted set becomes complete or stops
 * being so. HoldMonitor::start checks the mask and gives run_hold_watch to KeyWatch. That function
 * opens its own display connection, selects raw key events and reports its start before it enters
 * the event loop. The state of the keys lives in local variables of the watch thread, so it needs
 * no lock, and the report callback runs on that same thread.
 */
#include "platform/keyboard/hold_monitor.h"

#include "platform/keyboard/key_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <map>

namespace qm::keyboard {

namespace {

// The modifier flag that a key stands for, or 0.
std::uint32_t modifier_of(KeySym symbol)
{
    switch (symbol) {
    case XK_Shift_L:
    case XK_Shift_R: return SHIFT_MASK;
    case XK_Control_L:
    case XK_Control_R: return CONTROL_MASK;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return ALTERNATE_MASK;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R: return COMMAND_MASK;
    default: return 0;
    }
}

void run_hold_watch(const std::atomic<bool>& stop, const detail::KeyWatch::Started& started, std::uint32_t mask,
                    const HoldMonitor::Report& report)
{
    Display* display = XOpenDisplay(nullptr);
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    // The order matters: the extension is looked up only on an open display, and the version call
    // also tells the server that this client speaks XInput 2.0, which must come before events are
    // selected.
    if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        if (display)
            XCloseDisplay(display);
        return started(std::string(KEYBOARD_MONITORING_UNAVAILABLE));
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask selection{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &selection, 1);
    // Makes the server process the selection before the start is reported, so keys pressed after a
    // successful start are seen.
    XSync(display, False);
    started(std::nullopt);

    // Keys held now, by key code: two keys may stand for one modifier, and
    // a held key repeats its press. The chord is judged after each key: a
    // chord pressed and let go between two reads (a busy machine reads the
    // keys in one batch) is still reported, pressed and then released.
    std::map<int, std::uint32_t> held;
    bool pressed = false;
    detail::read_events(display, stop, [&](XEvent& next) {
        XGenericEventCookie* cookie = &next.xcookie;
        // XGetEventData stands last because it allocates: an event turned away by the earlier
        // tests, or by its failure, leaves nothing to free.
        if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
            return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            auto* raw = static_cast<XIRawEvent*>(cookie->data);
            // Group 0 and level 0 give the key's plain symbol. Alt pressed with Shift down may
            // otherwise read as Meta, and a release could be looked up differently from its press.
            auto modifier = modifier_of(XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0));
            if (modifier != 0) {
                if (cookie->evtype == XI_RawKeyPress)
                    held[raw->detail] = modifier;
                else
                    held.erase(raw->detail);
            }
        }
        // Frees the event data, so `raw` must not be used below this line.
        XFreeEventData(display, cookie);
        std::uint32_t down = 0;
        for (const auto& [code, modifier] : held)
            down |= modifier;
        // With a mask of 0x60000 (Shift and Control) and Alt also down, `down` is 0xE0000; masked
        // it is 0x60000 again, so the chord counts as held.
        bool now = (down & mask) == mask;
        if (now != pressed) {
            pressed = now;
            report(pressed);
        }
    });
    XCloseDisplay(display);
}

}  // namespace

HoldMonitor::HoldMonitor(std::unique_ptr<detail::KeyWatch> watch) : watch_(std::move(watch)) {}

HoldMonitor::~HoldMonitor() = default;

Result<std::unique_ptr<HoldMonitor>, std::string> HoldMonitor::start(std::uint32_t mask, Report report,
                                                                     std::chrono::milliseconds start_timeout)
{
    // An empty mask must be refused: (down & 0) == 0 is true for any keys, so the chord would
    // count as held from the first event.
    if (mask == 0 || (mask & ~MODIFIER_MASKS) != 0)
        return tl::unexpected(std::string(INVALID_MODIFIER_SHORTCUT));
    auto watch = TRY(detail::KeyWatch::start(
        "qm-hold-keys",
        [mask, report = std::move(report)](const std::atomic<bool>& stop, const detail::KeyWatch::Started& started) {
            run_hold_watch(stop, started, mask, report);
        },
        start_timeout, KEYBOARD_MONITORING_DID_NOT_START));
    return std::unique_ptr<HoldMonitor>(new HoldMonitor(std::move(watch)));
}

}  // namespace qm::keyboard
