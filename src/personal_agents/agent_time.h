#pragma once
// Time zones of personal agents, looked up in the system's zone database.

#include "common/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Whether `name` is an IANA zone name the system knows (case-sensitive).
bool is_known_time_zone(std::string_view name);

// `time` in the zone (UTC when the name is unknown) as
// "YYYY-MM-DD HH:MM:SS +HH:MM".
std::string format_zoned_time(std::chrono::system_clock::time_point time, std::string_view zone);

// The next firing of a schedule after `now`, in UTC: none for "manual";
// "interval" takes whole minutes from 5 to 525,600; "daily" takes "HH:MM"
// and "weekly" "mon@HH:MM", both local times in the zone.
Result<std::optional<std::chrono::system_clock::time_point>, std::string> next_agent_schedule_fire(
    std::string_view kind, std::string_view value, std::string_view zone, std::chrono::system_clock::time_point now);

}  // namespace qm
