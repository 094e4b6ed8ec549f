#include "common/framing.h"

namespace qm {

namespace {

constexpr std::string_view FIELD = "content-length";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_content_length_field(std::string_view name)
{
    if (name.size() != FIELD.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != FIELD[i])
            return false;
    }
    return true;
}

std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string content_length_frame(std::string_view body)
{
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    frame.append(body);
    return frame;
}

std::optional<std::uint64_t> content_length_of(std::string_view header)
{
    while (!header.empty()) {
        auto end = header.find('\n');
        auto line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_content_length_field(line.substr(0, colon)))
            continue;
        return decimal(trim_blanks(line.substr(colon + 1)));
    }
    return std::nullopt;
}

}  // namespace qm
