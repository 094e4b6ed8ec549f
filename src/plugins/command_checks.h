#pragma once
// The checks that the plugin, skill and routine commands share.

#include "common/json/record.h"
#include "common/uuid.h"

#include <boost/describe/class.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The request of the commands that act on one stored item.
struct IdRequest {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(IdRequest, (), (id))
template <>
struct RecordTraits<IdRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// At most `max` bytes as received, at least `min` bytes once white space is
// trimmed from both ends, and no NUL.
bool valid_text_field(std::string_view text, std::size_t min, std::size_t max);

// At most 64 UUID texts, none repeated byte for byte.
bool valid_id_list(const std::vector<std::string>& ids);

// The current time as the area writes it: UTC, "+00:00", only the fraction
// digits needed.
std::string capability_timestamp();

}  // namespace qm
