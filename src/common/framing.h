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

// The value of the Content-Length field among header lines (separated by
// "\n" or "\r\n"). Field names match in any case, as in HTTP; the value is
// decimal digits, an optional "+" and surrounding blanks allowed. None when
// the field is missing or its value is not such a number.
std::optional<std::uint64_t> content_length_of(std::string_view header);

}  // namespace qm
