/*
 * Counts characters in UTF-8 text and cuts it by characters or by bytes, moving a byte cut that
 * would fall inside a character so that the result stays within the limit.
 */
#include "common/text_characters.h"

#include "common/text.h"

namespace qm {

std::size_t utf8_character_count(std::string_view text)
{
    std::size_t count = 0;
    for (char byte : text)
        count += !is_utf8_continuation(byte);
    return count;
}

std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
        next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Looks at the first byte left out. Cutting 61 C3 A9 to two bytes meets A9, steps back to C3
    // and keeps only 61.
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && is_utf8_continuation(text[start]))
        ++start;
    return text.substr(start);
}

}  // namespace qm
