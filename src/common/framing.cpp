/*
 * Writes frames and finds the length in received header lines. content_length_of walks the lines,
 * picks the first whose name matches and lets content_length_value parse what follows the colon.
 */
#include "common/framing.h"

#include "common/ascii.h"
#include "common/text.h"

namespace qm {

namespace {

constexpr std::string_view FIELD = "Content-Length";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal(text);
}

}  // namespace

std::string content_length_frame(std::string_view body)
{
    // The length counts bytes, not characters, so UTF-8 text needs no special care.
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    frame.append(body);
    return frame;
}

bool is_content_length_line(std::string_view line, FieldNameCase name_case)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    // The name is compared untrimmed, so "Content-Length : 5" is not the field.
    return name_case == FieldNameCase::exact ? name == FIELD : equal_ignoring_ascii_case(name, FIELD);
}

std::optional<std::uint64_t> content_length_value(std::string_view line)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // Trimming also removes the "\r" that splitting at "\n" leaves: " 12\r" gives 12.
    return decimal(trim_blanks(line.substr(colon + 1)));
}

std::optional<std::uint64_t> content_length_of(std::string_view header, FieldNameCase name_case)
{
    while (!header.empty()) {
        auto end = header.find('\n');
        auto line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        // The first match decides, even if its value is no number. Empty lines don't end the
        // search, so pass header lines only, without the body.
        if (is_content_length_line(line, name_case))
            return content_length_value(line);
    }
    return std::nullopt;
}

}  // namespace qm
