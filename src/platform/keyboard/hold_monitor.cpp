#include "platform/keyboard/hold_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <map>
#include <thread>

#include <poll.h>
#include <pthread.h>

namespace qm::keyboard {

namespace {

constexpr int SLICE_MS = 100;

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

}  // namespace

struct HoldMonitor::Shared {
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable reported;
    std::optional<std::optional<std::string>> start;  // none yet; then none (success) or the message
};

namespace {

void report_start(HoldMonitor::Shared& shared, std::optional<std::string> failure)
{
    std::lock_guard lock(shared.mutex);
    shared.start = std::move(failure);
    shared.reported.notify_all();
}

void run(const std::shared_ptr<HoldMonitor::Shared>& shared, std::uint32_t mask, const HoldMonitor::Report& report)
{
    Display* display = XOpenDisplay(nullptr);
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        if (display)
            XCloseDisplay(display);
        return report_start(*shared, std::string(KEYBOARD_MONITORING_UNAVAILABLE));
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask selection{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &selection, 1);
    XSync(display, False);
    report_start(*shared, std::nullopt);

    // Keys held now, by key code: two keys may stand for one modifier, and
    // a held key repeats its press.
    std::map<int, std::uint32_t> held;
    bool pressed = false;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    while (!shared->stop.load()) {
        if (XPending(display) == 0) {
            ::poll(&connection, 1, SLICE_MS);
            if (XPending(display) == 0)
                continue;
        }
        while (XPending(display) > 0) {
            XEvent next;
            XNextEvent(display, &next);
            XGenericEventCookie* cookie = &next.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                auto* raw = static_cast<XIRawEvent*>(cookie->data);
                auto modifier = modifier_of(XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0));
                if (modifier != 0) {
                    if (cookie->evtype == XI_RawKeyPress)
                        held[raw->detail] = modifier;
                    else
                        held.erase(raw->detail);
                }
            }
            XFreeEventData(display, cookie);
        }
        std::uint32_t down = 0;
        for (const auto& [code, modifier] : held)
            down |= modifier;
        bool now = (down & mask) == mask;
        if (now != pressed) {
            pressed = now;
            report(pressed);
        }
    }
    XCloseDisplay(display);
}

}  // namespace

HoldMonitor::HoldMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HoldMonitor::~HoldMonitor()
{
    shared_->stop.store(true);
    if (shared_->thread.joinable())
        shared_->thread.join();
}

Result<std::unique_ptr<HoldMonitor>, std::string> HoldMonitor::start(std::uint32_t mask, Report report,
                                                                     std::chrono::milliseconds start_timeout)
{
    if (mask == 0 || (mask & ~MODIFIER_MASKS) != 0)
        return tl::unexpected(std::string(INVALID_MODIFIER_SHORTCUT));
    auto shared = std::make_shared<Shared>();
    shared->thread = std::thread([shared, mask, report = std::move(report)] {
        pthread_setname_np(pthread_self(), "qm-hold-keys");
        run(shared, mask, report);
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->reported.wait_for(lock, start_timeout, [&] { return shared->start.has_value(); })) {
        // It stops by itself once it sees the flag; nobody waits for it.
        shared->stop.store(true);
        lock.unlock();
        shared->thread.detach();
        return tl::unexpected(std::string(KEYBOARD_MONITORING_DID_NOT_START));
    }
    if (*shared->start) {
        auto message = **shared->start;
        lock.unlock();
        shared->thread.join();
        return tl::unexpected(message);
    }
    lock.unlock();
    return std::unique_ptr<HoldMonitor>(new HoldMonitor(std::move(shared)));
}

}  // namespace qm::keyboard
