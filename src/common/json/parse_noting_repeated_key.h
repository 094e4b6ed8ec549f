#pragma once
// A JSON text read into a value and checked for repeated keys in one pass:
// what a caller that must refuse repeated keys otherwise does in two.

#include "common/json/duplicate_keys.h"

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string_view>

namespace qm {

struct ParsedJson {
    // The value Boost's own parser builds (the last of repeated keys stays).
    boost::json::value value;
    // As `find_repeated_key` gives it.
    std::optional<RepeatedKey> repeated_key;
};

// The value's storage is `value_storage`; the parser's stack of values
// outgrows a buffer on the stack into `stack_storage`. Text that is not JSON
// sets `error` and gives an empty result.
ParsedJson parse_json_noting_repeated_key(std::string_view text, boost::system::error_code& error,
                                          boost::json::storage_ptr value_storage = {},
                                          boost::json::storage_ptr stack_storage = {});

}  // namespace qm
