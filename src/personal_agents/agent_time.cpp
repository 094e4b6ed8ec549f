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
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss clock{local - day};
    long minutes = static_cast<long>(offset.count() / 60);
    char sign = minutes < 0 ? '-' : '+';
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

#include <array>
#include <charconv>

namespace qm {

namespace {

// "HH:MM" as minutes after midnight.
std::optional<int> clock_minutes(std::string_view text)
{
    if (text.size() != 5 || text[2] != ':')
        return std::nullopt;
    int hours = 0;
    int minutes = 0;
    auto parsed_hours = std::from_chars(text.data(), text.data() + 2, hours);
    auto parsed_minutes = std::from_chars(text.data() + 3, text.data() + 5, minutes);
    if (parsed_hours.ec != std::errc() || parsed_hours.ptr != text.data() + 2 || parsed_minutes.ec != std::errc() ||
        parsed_minutes.ptr != text.data() + 5 || hours > 23 || minutes > 59)
        return std::nullopt;
    return hours * 60 + minutes;
}

}  // namespace

Result<std::optional<std::chrono::system_clock::time_point>, std::string> next_agent_schedule_fire(
    std::string_view kind, std::string_view value, std::string_view zone, std::chrono::system_clock::time_point now)
{
    using Answer = Result<std::optional<std::chrono::system_clock::time_point>, std::string>;
    if (kind == "manual")
        return std::optional<std::chrono::system_clock::time_point>();
    if (kind == "interval") {
        long minutes = 0;
        auto parsed = std::from_chars(value.data(), value.data() + value.size(), minutes);
        if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
            return Answer(tl::unexpected(std::string("Interval must be a number of minutes.")));
        if (minutes < 5 || minutes > 525'600)
            return Answer(tl::unexpected(std::string("Interval must be between 5 minutes and one year.")));
        return std::optional(now + std::chrono::minutes(minutes));
    }
    if (kind != "daily" && kind != "weekly")
        return Answer(tl::unexpected(std::string("Choose a supported schedule.")));
    const auto* found = find_zone(zone);
    if (!found)
        return Answer(tl::unexpected(std::string("Use a valid IANA timezone, such as Europe/London.")));
    std::optional<int> weekday;
    std::string_view time_text = value;
    if (kind == "weekly") {
        static constexpr std::array<std::string_view, 7> days = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
        auto at = value.find('@');
        auto day = value.substr(0, at == std::string_view::npos ? 0 : at);
        for (std::size_t i = 0; i < days.size(); ++i)
            if (day == days[i])
                weekday = static_cast<int>(i);
        if (at == std::string_view::npos || !weekday || !clock_minutes(value.substr(at + 1)))
            return Answer(tl::unexpected(std::string("Weekly schedules must use values such as mon@09:00.")));
        time_text = value.substr(at + 1);
    }
    auto minutes = clock_minutes(time_text);
    if (!minutes)
        return Answer(tl::unexpected(std::string("The local schedule time could not be resolved.")));
    try {
        auto zoned_now = date::make_zoned(found, std::chrono::time_point_cast<std::chrono::seconds>(now));
        auto local_day = date::floor<date::days>(zoned_now.get_local_time());
        for (int offset = 0; offset <= 8; ++offset) {
            auto day = local_day + date::days(offset);
            if (weekday && date::weekday(day).c_encoding() != static_cast<unsigned>(*weekday))
                continue;
            auto local = date::local_seconds(day) + std::chrono::minutes(*minutes);
            auto fire = found->to_sys(local, date::choose::earliest);
            if (fire > now)
                return std::optional<std::chrono::system_clock::time_point>(fire);
        }
    } catch (const std::exception&) {
        return Answer(tl::unexpected(std::string("The next local schedule time could not be resolved.")));
    }
    return Answer(tl::unexpected(std::string("The next local schedule time could not be resolved.")));
}

}  // namespace qm
