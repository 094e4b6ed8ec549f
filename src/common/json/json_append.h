#pragma once
// Writing JSON text piece by piece into one buffer, with the same escapes
// and number forms as to_json_text, and a reply that is already such text.

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// to_json_text's text of `value` (members in their stored order), appended.
void append_json_text(std::string& out, const boost::json::value& value);
// `text` as a JSON string, escaped as to_json_text escapes it, appended.
void append_json_string(std::string& out, std::string_view text);
// The text of the JSON object `text` as to_json_text writes its value,
// appended; false, and nothing appended, when `text` is not a JSON object.
// Text already in that form is copied as it is.
bool append_json_object_text(std::string& out, std::string_view text);

// A reply already written as compact JSON text; every caller it goes to
// shares the one text.
struct JsonReplyText {
    std::shared_ptr<const std::string> text;
};

}  // namespace qm
