#pragma once
// Base64 in the two alphabets the application speaks: the standard one with
// `=` padding, and the URL-safe one without padding (tokens, ids).

#include <optional>
#include <string>
#include <string_view>

namespace qm::base64 {

// Standard alphabet (`+`, `/`) with `=` padding, no line breaks.
std::string encode(std::string_view bytes);

// URL-safe alphabet (`-`, `_`) without padding.
std::string encode_url(std::string_view bytes);

// Standard alphabet with its `=` padding, nothing else (no white space, no
// missing or extra padding); none when the text is not exactly that.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding, as `encode_url` writes it; none for
// any other text.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace qm::base64
