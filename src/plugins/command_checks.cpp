/*
 * Checks command input against length, format and count limits and formats the current time as UTC
 * text, each function standing alone.
 */
#include "plugins/command_checks.h"

#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"

#include <algorithm>
#include <chrono>

namespace qm {

bool valid_text_field(std::string_view text, std::size_t min, std::size_t max)
{
    return text.size() <= max && trim(text).size() >= min && text.find('\0') == std::string_view::npos;
}

bool valid_id_list(const std::vector<std::string>& ids)
{
    if (ids.size() > 64)
        return false;
    // Each id is looked up only among those before it; the cap of 64 keeps this to at most 2,016
    // comparisons.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!is_uuid_text(ids[i]) ||
            std::find(ids.begin(), ids.begin() + static_cast<long>(i), ids[i]) != ids.begin() + static_cast<long>(i))
            return false;
    return true;
}

std::string capability_timestamp()
{
    return format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
}

}  // namespace qm
