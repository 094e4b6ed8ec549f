/*
 * Finds the pill's top-left pixel by cutting the allowed rectangle down to the points where pill
 * and margin both fit, then clamping the wanted point into that range. Sums are formed in 64 bits
 * and brought back to 32, so they cannot wrap round.
 */
#include "voice/pill_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::voice {

namespace {

std::int32_t saturate(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int32_t physical(double logical, double scale)
{
    return saturate(static_cast<std::int64_t>(std::ceil(logical * scale)));
}

}  // namespace

PixelPoint place_pill(const PixelRect& main_inner, double scale, const std::optional<PixelRect>& work_area,
                      const std::optional<PixelPoint>& stored)
{
    std::int32_t w = physical(PILL_WIDTH, scale);
    std::int32_t h = physical(PILL_HEIGHT, scale);
    std::int32_t m = physical(PILL_MARGIN, scale);

    std::int32_t left = main_inner.x;
    std::int32_t top = main_inner.y;
    std::int32_t right = saturate(std::int64_t{main_inner.x} + main_inner.width);
    std::int32_t bottom = saturate(std::int64_t{main_inner.y} + main_inner.height);
    if (work_area) {
        left = std::max(left, work_area->x);
        top = std::max(top, work_area->y);
        right = std::min(right, saturate(std::int64_t{work_area->x} + work_area->width));
        bottom = std::min(bottom, saturate(std::int64_t{work_area->y} + work_area->height));
    }

    std::int32_t x_min = saturate(std::int64_t{left} + m);
    // An area too small for the pill would put the high end below the low one, which std::clamp
    // does not allow. With left 0, right 100 and scale 1, x_min is 16 and 100 - 164 - 16 is -80,
    // so x_max becomes 16.
    std::int32_t x_max = std::max(saturate(std::int64_t{right} - w - m), x_min);
    std::int32_t y_min = saturate(std::int64_t{top} + m);
    std::int32_t y_max = std::max(saturate(std::int64_t{bottom} - h - m), y_min);

    PixelPoint start = stored.value_or(
        PixelPoint{saturate(std::int64_t{x_min} + (std::int64_t{x_max} - x_min) / 2), y_max});
    // A remembered point is clamped too, so one left outside by a moved window comes back in.
    return {std::clamp(start.x, x_min, x_max), std::clamp(start.y, y_min, y_max)};
}

}  // namespace qm::voice
