#pragma once
// Compact JSON text as the user interface receives it: members in their
// stored order, UTF-8 unescaped, numbers that are not integers always with a
// fraction or an exponent ("0.0", "1.5", "1e21"), non-finite numbers as null.
// Boost's own serializer writes doubles as "0E0", which readers accept but
// which reads badly and differs from the texts the store keeps.

#include "common/result.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace qm {

enum class JsonKeyOrder {
    as_stored,
    // Members of every object in ascending byte order of their keys: one text
    // for one value, whatever order it was built in.
    sorted,
};

// `text` as JSON, or none when it is absent or not JSON.
std::optional<boost::json::value> parse_optional_json(const std::optional<std::string>& text);

std::string to_json_text(const boost::json::value& value, JsonKeyOrder order = JsonKeyOrder::as_stored);

enum class JsonTextFailure {
    // The text could not be made (memory ran out).
    unencodable,
    too_long,
};
// to_json_text for a message or a file with a size limit: the text, or why
// there is none. Never throws.
Result<std::string, JsonTextFailure> bounded_json_text(const boost::json::value& value, std::size_t limit,
                                                       JsonKeyOrder order = JsonKeyOrder::as_stored);

// The same text indented by two spaces a level, one member or element a
// line, ": " after each key ("{}" and "[]" when empty).
std::string to_indented_json_text(const boost::json::value& value, JsonKeyOrder order = JsonKeyOrder::as_stored);

// A copy whose objects, at every depth, hold their members in ascending byte
// order of their keys.
boost::json::value with_sorted_keys(const boost::json::value& value);

}  // namespace qm
