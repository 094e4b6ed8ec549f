#pragma once
// When a schedule fires next: manual, every N minutes, daily at HH:MM or
// weekly at ddd@HH:MM in an IANA time zone. A pure computation: the caller
// passes the current instant.

#include "common/result.h"
#include "common/time.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// No fire time for "manual"; else the next instant strictly after `now`; or
// the message that says what is wrong with the schedule. A local time that a
// clock change skips moves to the next day, for the first candidate as for
// the second. Routines and the personal agents' schedules both fire by it.
Result<std::optional<SystemTime>, std::string> next_schedule_instant(std::string_view kind, std::string_view value,
                                                                     std::string_view timezone, SystemTime now);

// The same instant as RFC 3339 UTC text ("+00:00", only the fraction digits
// needed), as routines store it.
Result<std::optional<std::string>, std::string> next_schedule_fire(std::string_view kind, std::string_view value,
                                                                   std::string_view timezone, SystemTime now);

}  // namespace qm
