/*
 * Turns instants into RFC 3339 text and back. Writing splits an instant into calendar fields
 * without knowing a zone, so a caller wanting an offset shifts the instant first and then appends
 * the matching suffix. Reading takes the date and time from fixed positions, then walks through
 * the optional fraction and the offset, and converts to UTC last, once every field is known to be
 * in range.
 */
#include "common/time.h"

#include <date/date.h>

#include <fmt/format.h>

#include <optional>

namespace qm {
namespace {

using std::chrono::nanoseconds;

// Expects 0 to 999,999,999. Integer division drops the rest, so 123,999,999 in milliseconds gives
// ".123".
std::string fraction_text(long long nanos, FractionDigits digits)
{
    switch (digits) {
    case FractionDigits::None: return {};
    case FractionDigits::Milliseconds: return fmt::format(".{:03}", nanos / 1'000'000);
    case FractionDigits::AsNeeded:
        if (nanos == 0)
            return {};
        // The coarsest unit that divides evenly wins: 120,000,000 gives ".120", 1,500 gives
        // ".000001500".
        if (nanos % 1'000'000 == 0)
            return fmt::format(".{:03}", nanos / 1'000'000);
        if (nanos % 1'000 == 0)
            return fmt::format(".{:06}", nanos / 1'000);
        return fmt::format(".{:09}", nanos);
    }
    return {};
}

// Calendar fields of a local time, written without the zone.
std::string local_text(SystemTime local, FractionDigits digits)
{
    // Rounding down, not towards zero, keeps the clock part non-negative before 1970: one second
    // before the epoch is 1969-12-31T23:59:59.
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<nanoseconds> clock{local - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(),
                       fraction_text(clock.subseconds().count(), digits));
}

std::string offset_text(int offset_minutes)
{
    char sign = offset_minutes < 0 ? '-' : '+';
    // Division and remainder both keep the sign of a negative number, so it is taken off first:
    // -330 gives "-05:30".
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60);
}

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count)
{
    // A text that is too short gives nothing, so callers may ask for any position without checking
    // the length.
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool char_at(std::string_view text, std::size_t pos, std::string_view allowed)
{
    return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
}

}  // namespace

std::string format_rfc3339(SystemTime time, FractionDigits digits, UtcSuffix suffix)
{
    return local_text(time, digits) + (suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now(), FractionDigits::Milliseconds); }

std::string format_rfc3339_with_offset(SystemTime time, int offset_minutes, FractionDigits digits)
{
    return local_text(time + std::chrono::minutes(offset_minutes), digits) + offset_text(offset_minutes);
}

Result<Rfc3339Time, std::string> parse_rfc3339(std::string_view text)
{
    auto year = digits_at(text, 0, 4);
    auto month = digits_at(text, 5, 2);
    auto day = digits_at(text, 8, 2);
    auto hour = digits_at(text, 11, 2);
    auto minute = digits_at(text, 14, 2);
    auto second = digits_at(text, 17, 2);
    // Missing fields are ruled out here, which makes the dereferences below valid.
    if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, "-") || !char_at(text, 7, "-") ||
        !char_at(text, 10, "Tt ") || !char_at(text, 13, ":") || !char_at(text, 16, ":"))
        return unexpected(std::string("The time is not in the form YYYY-MM-DDTHH:MM:SS."));

    date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                             date::day(static_cast<unsigned>(*day))};
    // Catches month 13 as well as 30 February, before the date is converted to a day count.
    if (!ymd.ok())
        return unexpected(std::string("The date does not exist."));
    if (*hour > 23 || *minute > 59)
        return unexpected(std::string("The time of day is out of range."));
    if (*second > 59)
        return unexpected(std::string("Leap seconds and seconds above 59 are not accepted."));

    std::size_t pos = 19;
    long long nanos = 0;
    if (char_at(text, pos, ".")) {
        ++pos;
        std::size_t first = pos;
        long long scale = 100'000'000;
        // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits
        // `scale` is 0: further digits are consumed but add nothing.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first)
            return unexpected(std::string("The fraction of a second has no digits."));
    }

    int offset_minutes = 0;
    if (char_at(text, pos, "Zz")) {
        ++pos;
    } else if (char_at(text, pos, "+-")) {
        bool negative = text[pos] == '-';
        auto offset_hours = digits_at(text, pos + 1, 2);
        auto offset_mins = digits_at(text, pos + 4, 2);
        if (!offset_hours || !offset_mins || !char_at(text, pos + 3, ":") || *offset_hours > 23 || *offset_mins > 59)
            return unexpected(std::string("The offset from UTC is not in the form +HH:MM."));
        // The sign covers hours and minutes together: "-05:30" gives -330.
        offset_minutes = (*offset_hours * 60 + *offset_mins) * (negative ? -1 : 1);
        // Sign, two digits, colon and two digits make six characters.
        pos += 6;
    } else {
        return unexpected(std::string("The time has no offset from UTC."));
    }
    if (pos != text.size())
        return unexpected(std::string("The time is followed by other text."));

    // Nanoseconds in 64 bits reach from 1677 to 2262; check in whole seconds
    // first so that a distant year is refused instead of overflowing.
    date::sys_seconds utc_seconds = date::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                                    std::chrono::seconds(*second) - std::chrono::minutes(offset_minutes);
    // The limits are drawn in by one second at both ends, so adding the fraction, which is less
    // than a second, cannot pass the largest instant. The offset is already subtracted in
    // `utc_seconds`: 13:40+02:00 is compared as 11:40.
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(SystemTime::min()) + std::chrono::seconds(1);
    const auto latest = std::chrono::floor<std::chrono::seconds>(SystemTime::max()) - std::chrono::seconds(1);
    if (utc_seconds.time_since_epoch() < earliest.time_since_epoch() ||
        utc_seconds.time_since_epoch() > latest.time_since_epoch())
        return unexpected(std::string("The time is outside the supported years."));
    return Rfc3339Time{SystemTime(utc_seconds) + nanoseconds(nanos), offset_minutes};
}

}  // namespace qm
