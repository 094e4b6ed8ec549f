/*
 * Delegates to the shared JSON writer, asking for sorted keys.
 */
#include "storage/stored_json.h"

#include "common/json/json_text.h"

namespace qm {

std::string to_stored_json_text(const boost::json::value& value) { return to_json_text(value, JsonKeyOrder::sorted); }

}  // namespace qm
