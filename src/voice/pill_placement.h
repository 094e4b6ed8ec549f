#pragma once
// Where the dictation pill goes: inside the main window (and its monitor's
// work area), a margin from the edges, at the remembered place when there
// is one, else centred at the bottom. Plain values in, so that the window
// reading stays with the caller and tests give any geometry.

#include <cstdint>
#include <optional>

namespace qm::voice {

// Physical pixels.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// The pill's logical size and its margin from the allowed area's edges.
inline constexpr double PILL_WIDTH = 164;
inline constexpr double PILL_HEIGHT = 40;
inline constexpr double PILL_MARGIN = 16;

// `main_inner`: the main window's inner rectangle; `scale`: its scale
// factor; `work_area`: its monitor's work area when known; `stored`: the
// remembered position. Sums saturate at the 32-bit limits.
PixelPoint place_pill(const PixelRect& main_inner, double scale, const std::optional<PixelRect>& work_area,
                      const std::optional<PixelPoint>& stored);

}  // namespace qm::voice
