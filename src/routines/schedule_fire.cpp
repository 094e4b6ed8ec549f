/*
 * Works out the next fire instant of a schedule from its kind, value, time zone and the caller's
 * current instant, and keeps no state between calls. Manual and interval schedules are settled
 * first and never touch the time zone. Calendar schedules are split into day and time texts,
 * turned into a local date and time of day, and resolved to UTC through the date library. At most
 * two candidate days are tried, the nearest one and the one a step later. Each failure comes back
 * as a message rather than an exception.
 */
#include "routines/schedule_fire.h"

#include <date/tz.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace qm {

namespace {

constexpr const char* INTERVAL_NOT_NUMBER = "Interval must be a number of minutes.";
constexpr const char* INTERVAL_OUT_OF_RANGE = "Interval must be between 5 minutes and one year.";
constexpr const char* INVALID_TIMEZONE = "Use a valid IANA timezone, such as Europe/London.";
constexpr const char* DAILY_FORMAT = "Daily schedules must use HH:MM.";
constexpr const char* WEEKLY_FORMAT = "Weekly schedules must use values such as mon@09:00.";
constexpr const char* TIME_FORMAT = "Time must use HH:MM.";
constexpr const char* UNSUPPORTED_KIND = "The schedule kind is unsupported.";
constexpr const char* UNRESOLVED = "The local schedule time could not be resolved.";
constexpr const char* NEXT_UNRESOLVED = "The next local schedule time could not be resolved.";

constexpr std::int64_t MIN_INTERVAL = 5;
// In minutes: 365 * 24 * 60 = 525,600.
constexpr std::int64_t MAX_INTERVAL = 525'600;
// A name's position is its weekday number with Monday as 0, and the weekly arithmetic relies on
// this order. Names match exactly, so "Mon" is refused.
constexpr std::array<std::string_view, 7> DAY_NAMES{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

using Failure = tl::unexpected<std::string>;

bool all_digits(std::string_view text)
{
    // Empty text is no number; without this check the loop would accept it.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Decimal digits with one optional leading sign, as a signed 64-bit number.
std::optional<std::int64_t> signed_number(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (!all_digits(digits))
        return std::nullopt;
    // std::from_chars accepts a leading minus but no plus, so only the plus is dropped. The digit
    // check above has already refused "+-5".
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for 64 bits ends here and is reported as not a number, while "-5" parses
    // and is refused later by the range check.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decimal digits with an optional leading "+", as an unsigned 32-bit number.
std::optional<std::uint32_t> unsigned_number(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (!all_digits(text))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Gives at least one part, since text without the separator comes back whole; callers may
// therefore use back() unchecked. Empty parts are kept: "@09:00" gives "" and "09:00". The parts
// are views into the text.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

using LocalMinutes = date::local_time<std::chrono::minutes>;

// The instant of a local time: the only one, the earlier of two, or none
// when the clocks skip it.
std::optional<date::sys_time<std::chrono::minutes>> resolve_local(const date::time_zone& zone, LocalMinutes local)
{
    auto info = zone.get_info(local);
    switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
        // For a repeated hour `first` holds the offset in force before the clocks go back, which
        // yields the earlier instant. In New York 01:30 on that day uses -4 hours and becomes
        // 05:30 UTC, not 06:30.
        return date::sys_time<std::chrono::minutes>{
            local.time_since_epoch() - std::chrono::duration_cast<std::chrono::minutes>(info.first.offset)};
    default: return std::nullopt;
    }
}

// The local time on `day`, or on the next day when the clocks skip it there.
std::optional<date::sys_time<std::chrono::minutes>> resolve_or_next_day(const date::time_zone& zone,
                                                                        date::local_days day,
                                                                        std::chrono::minutes time_of_day)
{
    if (auto instant = resolve_local(zone, LocalMinutes{day} + time_of_day))
        return instant;
    // One day later holds for weekly schedules too: sun@02:30, skipped by the spring change in New
    // York, fires on Monday at 02:30.
    return resolve_local(zone, LocalMinutes{day + date::days{1}} + time_of_day);
}

std::string fire_text(SystemTime time) { return format_rfc3339(time, FractionDigits::AsNeeded, UtcSuffix::Offset); }

}  // namespace

Result<std::optional<SystemTime>, std::string> next_schedule_instant(std::string_view kind, std::string_view value,
                                                                     std::string_view timezone, SystemTime now)
{
    if (kind == "manual")
        return std::optional<SystemTime>{};
    if (kind == "interval") {
        auto minutes = signed_number(value);
        if (!minutes)
            return Failure(INTERVAL_NOT_NUMBER);
        // Both limits are allowed values. The check also keeps zero and negative intervals from
        // giving an instant that is not after now.
        if (*minutes < MIN_INTERVAL || *minutes > MAX_INTERVAL)
            return Failure(INTERVAL_OUT_OF_RANGE);
        return std::optional<SystemTime>(now + std::chrono::minutes(*minutes));
    }

    const date::time_zone* zone = nullptr;
    // locate_zone throws for an unknown name, and this turns the exception into an error result.
    try {
        zone = date::locate_zone(timezone);
    } catch (const std::exception&) {
        return Failure(INVALID_TIMEZONE);
    }
    auto parts = split(value, '@');
    if (kind == "daily" && parts.size() != 1)
        return Failure(DAILY_FORMAT);
    if (kind == "weekly" && parts.size() != 2)
        return Failure(WEEKLY_FORMAT);
    // The time is the last part for both kinds: "09:00" for daily, and what follows the day in
    // "mon@09:00". An unsupported kind also passes through here, so a bad zone or time is reported
    // before the kind.
    auto pieces = split(parts.back(), ':');
    if (pieces.size() != 2)
        return Failure(TIME_FORMAT);
    auto hour = unsigned_number(pieces[0]);
    auto minute = unsigned_number(pieces[1]);
    // Single digits pass, so "9:5" means 09:05; "24:00" does not.
    if (!hour || !minute || *hour > 23 || *minute > 59)
        return Failure(TIME_FORMAT);
    const auto time_of_day = std::chrono::hours(*hour) + std::chrono::minutes(*minute);

    auto now_local = zone->to_local(date::sys_time<std::chrono::nanoseconds>{now.time_since_epoch()});
    // The date is the zone's, not UTC's: at 23:30 UTC it is already the next day in Tokyo.
    auto today = date::floor<date::days>(now_local);
    date::local_days base;
    date::days step{1};
    if (kind == "daily") {
        base = today;
    } else if (kind == "weekly") {
        auto name = std::find(DAY_NAMES.begin(), DAY_NAMES.end(), parts[0]);
        if (name == DAY_NAMES.end())
            return Failure(WEEKLY_FORMAT);
        int wanted = static_cast<int>(name - DAY_NAMES.begin());
        // c_encoding counts from Sunday as 0; adding 6 modulo 7 makes Monday 0 and Sunday 6, as in
        // DAY_NAMES.
        int current = static_cast<int>((date::weekday(today).c_encoding() + 6) % 7);
        // Adding 7 keeps the remainder from going negative. From Wednesday (2) to Monday (0) it is
        // (0 - 2 + 7) % 7 = 5 days; the same weekday gives 0, so today is a candidate.
        base = today + date::days{(wanted - current + 7) % 7};
        step = date::days{7};
    } else {
        return Failure(UNSUPPORTED_KIND);
    }

    auto first = resolve_or_next_day(*zone, base, time_of_day);
    if (!first)
        return Failure(UNRESOLVED);
    // Strictly later, so a schedule computed at the very instant it fires moves on instead of
    // firing again. A time in a repeated hour fires once for the same reason: in the second pass
    // its earlier instant is already over.
    if (SystemTime(*first) > now)
        return std::optional<SystemTime>(SystemTime(*first));
    // A second candidate that a clock change skips moves to the next day too,
    // so that an enabled routine always has a next fire time.
    auto second = resolve_or_next_day(*zone, base + step, time_of_day);
    if (!second)
        return Failure(NEXT_UNRESOLVED);
    return std::optional<SystemTime>(SystemTime(*second));
}

Result<std::optional<std::string>, std::string> next_schedule_fire(std::string_view kind, std::string_view value,
                                                                   std::string_view timezone, SystemTime now)
{
    auto instant = TRY(next_schedule_instant(kind, value, timezone, now));
    // Only a manual schedule gets here without an instant; it is a valid result, not an error.
    if (!instant)
        return std::optional<std::string>{};
    return std::optional<std::string>(fire_text(*instant));
}

}  // namespace qm
