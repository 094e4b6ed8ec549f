#pragma once
// JSON text as the store keeps it.

#include <boost/json/fwd.hpp>

#include <string>

namespace qm {

// Compact JSON text with the members of every object in ascending byte order
// of their keys, so that equal values are always stored as equal text.
// Floating-point numbers are written in their shortest exact form ("0.5").
std::string to_stored_json_text(const boost::json::value& value);

}  // namespace qm
