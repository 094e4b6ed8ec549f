#pragma once
// Text rules shared by the searches, the file listing and the index:
// lowercasing, extensions, the natural order of paths and the score of a
// path against a query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Unicode lowercasing of valid UTF-8 text (simple mappings, and U+0130 to
// "i\u0307"); bytes that are not valid UTF-8 are kept as they are.
std::string lowercase_text(std::string_view text);

// The part of the name after its last "." ("" for none, or when the name
// starts with "." and has no other), ASCII-lowercased; "" when not UTF-8.
std::string lowercase_extension(std::string_view name);

// Images by extension: bmp, gif, ico, jpg, png, svg, avif, jpeg, webp.
bool is_image_path(std::string_view path);

// Digit runs compare by value, other characters by code point after ASCII
// case folding. Negative, zero or positive.
int natural_path_order(std::string_view a, std::string_view b);

// Lower is better; none when the query's characters do not all appear in
// order in the path.
std::optional<std::uint64_t> path_query_score(std::string_view relative_path, std::string_view query);

// The name alone when the folder is "", else "folder/name".
std::string join_relative_path(std::string_view folder, std::string_view name);

}  // namespace qm
