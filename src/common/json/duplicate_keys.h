#pragma once
// Whether a JSON text names a key twice in one object. The JSON value that
// Boost builds keeps one of them silently, so a reader that must refuse
// repeated keys asks the text first.

#include <string_view>

namespace qm {

// True when some object of the text holds the same key twice. Text that is
// not JSON gives false (the parser then says what is wrong).
bool json_text_has_duplicate_keys(std::string_view text);

}  // namespace qm
