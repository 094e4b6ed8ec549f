#include "voice/pill_placement.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::voice {
namespace {

TEST(PillPlacement, InsideTheMainWindowAndItsWorkAreaWithAMargin)
{
    constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        PixelRect main;
        double scale;
        std::optional<PixelRect> work;
        std::optional<PixelPoint> stored;
        PixelPoint expected;
    };
    const Case cases[] = {
        // Centred at the bottom: x = 16 + (1600-164-16-16)/2, y = 1000-40-16.
        {"default", {0, 0, 1600, 1000}, 1.0, std::nullopt, std::nullopt, {718, 944}},
        // Scale 2: pill 328 by 80, margin 32.
        {"scaled",
         {100, 50, 2000, 1200},
         2.0,
         std::nullopt,
         std::nullopt,
         {100 + 32 + (2100 - 328 - 32 - 132) / 2, 1250 - 80 - 32}},
        // A fractional scale rounds the sizes up: ceil(164*1.25)=205, ceil(40*1.25)=50, ceil(16*1.25)=20.
        {"fractional",
         {0, 0, 1000, 800},
         1.25,
         std::nullopt,
         std::nullopt,
         {20 + (1000 - 205 - 20 - 20) / 2, 800 - 50 - 20}},
        {"stored inside", {0, 0, 1600, 1000}, 1.0, std::nullopt, PixelPoint{300, 400}, {300, 400}},
        {"stored outside is clamped", {0, 0, 1600, 1000}, 1.0, std::nullopt, PixelPoint{-50, 5000}, {16, 944}},
        // The work area cuts the window: right edge 1200, bottom 700.
        {"work area",
         {0, 0, 1600, 1000},
         1.0,
         PixelRect{0, 0, 1200, 700},
         std::nullopt,
         {16 + (1200 - 164 - 32) / 2, 644}},
        // A window smaller than the pill: the minimum wins.
        {"tiny window", {10, 20, 50, 30}, 1.0, std::nullopt, std::nullopt, {26, 36}},
        // Sums near the 32-bit limit saturate instead of wrapping around.
        {"huge", {MAX - 10, MAX - 10, 1000, 1000}, 1.0, std::nullopt, std::nullopt, {MAX, MAX}},
    };
    for (const auto& c : cases) {
        auto placed = place_pill(c.main, c.scale, c.work, c.stored);
        EXPECT_EQ(placed, c.expected) << c.name << ": " << placed.x << "," << placed.y;
    }
}

}  // namespace
}  // namespace qm::voice
