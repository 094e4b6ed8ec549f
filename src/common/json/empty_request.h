#pragma once
// The request of commands that take nothing: any JSON object (its members
// ignored) or an empty array; any other value is refused by the reader.

#include <boost/describe/class.hpp>

namespace qm {

struct EmptyRequest {};
BOOST_DESCRIBE_STRUCT(EmptyRequest, (), ())

}  // namespace qm
