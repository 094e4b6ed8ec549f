#pragma once
// Whether a JSON text names a key twice in one object. The JSON value that
// Boost builds keeps one of them silently, so a reader that must refuse
// repeated keys asks the text first.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The first key that an object of a JSON text names twice, and the member of
// the outermost object under which that object sits (the key itself when the
// outermost object repeats it; empty when the text is not an object).
struct RepeatedKey {
    std::string member;
    std::string key;
};

// Text that is not JSON gives none (the parser then says what is wrong).
std::optional<RepeatedKey> find_repeated_key(std::string_view text);

// True when some object of the text holds the same key twice. Text that is
// not JSON gives false (the parser then says what is wrong).
bool json_text_has_duplicate_keys(std::string_view text);

}  // namespace qm
