#pragma once
// Where a window is and how it is shaped, in the terms both back ends speak:
// positions and sizes in physical pixels of the desktop, with the window's
// scale factor to turn logical points into them. Also the events a window
// reports about itself (moved, destroyed) to a listener attached to it.

#include <cstdint>
#include <functional>
#include <optional>

namespace qm::shell {

struct PhysicalPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct WindowGeometry {
    // The content area (without a frame), in desktop coordinates.
    PhysicalRect inner;
    double scale_factor = 1.0;
    // The work area of the monitor the window is on, when known.
    std::optional<PhysicalRect> work_area;
};

struct WindowEvent {
    enum class Kind { Moved, Destroyed };
    Kind kind = Kind::Moved;
    // Moved: the window's new outer position.
    PhysicalPoint position;
};

// Called on whichever thread the change was seen on: the event-loop thread
// for moves, the destroying thread for the destruction.
using WindowEventListener = std::function<void(const WindowEvent&)>;

// Corner radii a window can be given, in logical points: finite, 0 to 100.
inline bool valid_corner_radius(double radius)
{
    return radius >= 0 && radius <= 100;  // false for NaN
}

inline constexpr const char* INVALID_CORNER_RADIUS = "invalid corner radius";

}  // namespace qm::shell
