#pragma once
// Content-Length framing, as language servers and some agent programs speak
// it over a pipe: header lines, an empty line, then exactly that many bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// "Content-Length: N\r\n\r\n" followed by `body`.
std::string content_length_frame(std::string_view body);

// How a header's name is compared with "Content-Length": language servers
// must spell it exactly, agent programs in any ASCII case.
enum class FieldNameCase { exact, any };

// Whether the header line (its name being the text before the first ":")
// is the Content-Length field.
bool is_content_length_line(std::string_view line, FieldNameCase name_case);
// The value of a Content-Length line: decimal digits, an optional "+" and
// surrounding blanks allowed; none when it is not such a number.
std::optional<std::uint64_t> content_length_value(std::string_view line);

// The value of the first Content-Length line among header lines (separated
// by "\n" or "\r\n"); none when there is none or its value is not a number.
std::optional<std::uint64_t> content_length_of(std::string_view header, FieldNameCase name_case);

}  // namespace qm
