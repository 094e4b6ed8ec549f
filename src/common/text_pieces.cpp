/*
 * Cuts a text into views of itself: no bytes are copied, so the results stay valid only as long as
 * the caller's buffer does. Each function is a single pass from the front and keeps no state
 * between calls.
 */
#include "common/text_pieces.h"

#include "common/text.h"

#include <optional>

namespace qm {

std::vector<std::string_view> split_text(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> split_at_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t position = 0;
    std::optional<std::size_t> start;
    while (position < text.size()) {
        // Decoding moves `position` past the character, so its first byte is noted beforehand: a
        // word has to end before the white space, which may be several bytes long.
        std::size_t at = position;
        if (is_white_space(next_code_point(text, position))) {
            if (start)
                words.push_back(text.substr(*start, at - *start));
            start.reset();
        } else if (!start) {
            start = at;
        }
    }
    if (start)
        words.push_back(text.substr(*start));
    return words;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        // After a final "\n" nothing is left and the loop ends, while "a\n\nb" still gives "a",
        // "", "b".
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace qm
