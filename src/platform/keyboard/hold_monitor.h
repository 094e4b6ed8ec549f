#pragma once
// Watches whether a set of modifier keys is held down together, anywhere on
// the desktop: a thread with its own X connection reads XInput2 raw key
// events of the root window in 100 ms slices, and reports each change from
// released to pressed and back. Listening needs only an X display with
// XInput2 2.0; nothing is grabbed, so the keys still reach other programs.
//
// X11 and XInput2 headers stay in the .cpp file.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::keyboard {

namespace detail {
class KeyWatch;
}

// The modifier flags of a shortcut, as the interface names them.
inline constexpr std::uint32_t SHIFT_MASK = 0x20000;
inline constexpr std::uint32_t CONTROL_MASK = 0x40000;
inline constexpr std::uint32_t ALTERNATE_MASK = 0x80000;
inline constexpr std::uint32_t COMMAND_MASK = 0x100000;
inline constexpr std::uint32_t MODIFIER_MASKS = SHIFT_MASK | CONTROL_MASK | ALTERNATE_MASK | COMMAND_MASK;

inline constexpr const char* INVALID_MODIFIER_SHORTCUT = "Invalid modifier shortcut.";
// The Linux form of the monitoring-permission message: what stands in the
// way here is the display, not a permission.
inline constexpr const char* KEYBOARD_MONITORING_UNAVAILABLE =
    "Voice needs keyboard monitoring for this shortcut: Quillmarrow could not open the X display with its XInput2 "
    "extension (version 2.0 or later). Start Quillmarrow in an X11 session (or under XWayland), then retry.";
inline constexpr const char* KEYBOARD_MONITORING_DID_NOT_START = "Voice keyboard monitoring did not start.";

class HoldMonitor {
public:
    // Called on the monitor's thread with true when every key of the mask is
    // down (others may be down too), false when one of them comes up; only on
    // a change, starting from released.
    using Report = std::function<void(bool pressed)>;

    // Fails with the texts above: a mask that is empty or has other bits;
    // no display or no XInput2; no start report within `start_timeout`.
    static Result<std::unique_ptr<HoldMonitor>, std::string> start(
        std::uint32_t mask, Report report, std::chrono::milliseconds start_timeout = std::chrono::seconds(5));

    // Stops: the thread sees the flag within one 100 ms slice and ends.
    ~HoldMonitor();
    HoldMonitor(const HoldMonitor&) = delete;
    HoldMonitor& operator=(const HoldMonitor&) = delete;

private:
    explicit HoldMonitor(std::unique_ptr<detail::KeyWatch> watch);
    std::unique_ptr<detail::KeyWatch> watch_;
};

}  // namespace qm::keyboard
