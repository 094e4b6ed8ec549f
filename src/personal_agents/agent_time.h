#pragma once
// Time zones of personal agents, looked up in the system's zone database.

#include <chrono>
#include <string>
#include <string_view>

namespace qm {

// Whether `name` is an IANA zone name the system knows (case-sensitive).
bool is_known_time_zone(std::string_view name);

// `time` in the zone (UTC when the name is unknown) as
// "YYYY-MM-DD HH:MM:SS +HH:MM".
std::string format_zoned_time(std::chrono::system_clock::time_point time, std::string_view zone);

}  // namespace qm
