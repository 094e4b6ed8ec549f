#pragma once
// RFC 3339 timestamps: the forms the application writes and the parsing of
// the ones it is given.

#include "common/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace qm {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class FractionDigits {
    None,          // 2026-12-13T13:40:08Z
    Milliseconds,  // 2026-12-13T13:40:08.123Z: fixed width, so such texts sort in time order
    AsNeeded,      // none, 3, 6 or 9 digits, as few as keep the value exact
};

enum class UtcSuffix {
    Z,       // "Z"
    Offset,  // "+00:00"
};

// The time in UTC. Fractions are truncated, never rounded, so a text never
// names a later instant than the time it was made from.
std::string format_rfc3339(SystemTime time, FractionDigits digits = FractionDigits::None,
                           UtcSuffix suffix = UtcSuffix::Z);

// The same instant written with the given offset from UTC (in minutes, east
// positive); an offset of 0 is written "+00:00".
std::string format_rfc3339_with_offset(SystemTime time, int offset_minutes,
                                       FractionDigits digits = FractionDigits::AsNeeded);

// The current UTC time with exactly three fraction digits and "Z"
// (YYYY-MM-DDTHH:MM:SS.mmmZ): the fixed-width form of every time the store
// keeps, so text order is time order.
std::string now_rfc3339();

struct Rfc3339Time {
    SystemTime time;         // the instant, in UTC
    int offset_minutes = 0;  // the offset the text was written with
};

// Reads `YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)`. `T` may also be `t` or a
// space and `Z` may be `z`; the fraction has at least one digit and digits
// past nanoseconds are dropped. Out-of-range fields, impossible dates and
// leap seconds are refused with a text saying what is wrong.
Result<Rfc3339Time, std::string> parse_rfc3339(std::string_view text);

}  // namespace qm
