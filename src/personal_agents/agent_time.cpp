/*
 * Tests zone names and renders a time point as local text with its UTC offset. Both go through one
 * lookup that gives null for a name it cannot find, which the test reports as unknown and the
 * formatter treats as offset zero.
 */
#include "personal_agents/agent_time.h"

#include <date/tz.h>

#include <cstdio>
#include <exception>

namespace qm {

namespace {

const date::time_zone* find_zone(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return nullptr;
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

bool is_known_time_zone(std::string_view name) { return find_zone(name) != nullptr; }

std::string format_zoned_time(std::chrono::system_clock::time_point time, std::string_view zone)
{
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
    const auto* found = find_zone(zone);
    std::chrono::seconds offset{0};
    if (found)
        offset = found->get_info(seconds).offset;
    auto local = date::local_seconds{seconds.time_since_epoch() + offset};
    // Flooring keeps the clock part non-negative for times before 1970 as well.
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss clock{local - day};
    long minutes = static_cast<long>(offset.count() / 60);
    char sign = minutes < 0 ? '-' : '+';
    // The sign is printed on its own, so the minutes must be positive: -12,600 seconds give -210
    // minutes, printed as -03:30.
    if (minutes < 0)
        minutes = -minutes;
    char text[160];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld %c%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()), sign, minutes / 60, minutes % 60);
    return text;
}

}  // namespace qm
