#include "terminals/line_start.h"

#include <charconv>
#include <cstddef>

namespace qm {

namespace {

constexpr char ESCAPE = '\x1b';
constexpr char BELL = '\x07';

enum class CursorColumn { first, other, unchanged };

// The numeric parameter at `index` of a CSI sequence's parameter text
// (`0;1` …), 0 when absent or empty.
unsigned csi_parameter(std::string_view parameters, std::size_t index)
{
    std::size_t start = 0;
    for (std::size_t skipped = 0; skipped < index; ++skipped) {
        auto separator = parameters.find(';', start);
        if (separator == std::string_view::npos)
            return 0;
        start = separator + 1;
    }
    unsigned value = 0;
    auto end = parameters.find(';', start);
    auto field = parameters.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

// What a CSI sequence with `parameters` and `final` does to the cursor's column.
CursorColumn csi_column(std::string_view parameters, char final)
{
    const bool is_private = !parameters.empty() && (parameters.front() == '?' || parameters.front() == '>');
    switch (final) {
    // Colours, erasing, reports, modes and the like leave the cursor where it is.
    case 'm':
    case 'K':
    case 'J':
    case 'X':
    case 'n':
    case 'c':
    case 'q':
    case 't':
    case 'p':
    case '@':
    case 'P':
    case 'h':
    // Up, down and to a row keep the column; moving back from the first column stays there.
    case 'A':
    case 'B':
    case 'e':
    case 'd':
    case 'D':
    case 'Z': return CursorColumn::unchanged;
    case 'l':
        // Leaving the alternate screen this way restores the cursor saved on entering it.
        return parameters == "?1049" || parameters == "?1048" ? CursorColumn::other : CursorColumn::unchanged;
    case 'E':
    case 'F':
    case 'r': return CursorColumn::first;
    case 'G':
    case '`': return is_private || csi_parameter(parameters, 0) > 1 ? CursorColumn::other : CursorColumn::first;
    case 'H':
    case 'f': return is_private || csi_parameter(parameters, 1) > 1 ? CursorColumn::other : CursorColumn::first;
    default: return CursorColumn::other;
    }
}

}  // namespace

bool ends_at_line_start(std::string_view output)
{
    bool at_start = true;
    auto apply = [&at_start](CursorColumn column) {
        if (column != CursorColumn::unchanged)
            at_start = column == CursorColumn::first;
    };
    const std::size_t n = output.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = output[i];
        if (c != ESCAPE) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\r')
                at_start = true;
            else if (c == '\t' || byte >= 0x20)
                at_start = false;
            // A line feed, a backspace and the other controls keep the column
            // (or, for a backspace, the first column).
            ++i;
            continue;
        }
        if (i + 1 >= n)
            return false;
        const char kind = output[i + 1];
        if (kind == '[') {
            std::size_t j = i + 2;
            while (j < n && !(output[j] >= 0x40 && output[j] <= 0x7E))
                ++j;
            if (j >= n)
                return false;
            // Parameters end where the intermediate bytes (0x20 to 0x2F) begin.
            std::size_t end = i + 2;
            while (end < j && output[end] >= 0x30)
                ++end;
            apply(end == j ? csi_column(output.substr(i + 2, j - i - 2), output[j]) : CursorColumn::other);
            i = j + 1;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
            // An escape string, up to BELL or ESCAPE \.
            std::size_t j = i + 2;
            while (j < n && output[j] != BELL && !(output[j] == ESCAPE && j + 1 < n && output[j + 1] == '\\'))
                ++j;
            if (j >= n)
                return false;
            i = j + (output[j] == BELL ? 1 : 2);
        } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '%' || kind == ' ') {
            // A character set's designation.
            i += 3;
        } else {
            if (kind == 'E' || kind == 'c')
                at_start = true;
            else if (kind != '7' && kind != '=' && kind != '>' && kind != 'D' && kind != 'M')
                at_start = false;
            i += 2;
        }
    }
    return at_start;
}

std::string on_fresh_line(std::string output)
{
    if (!ends_at_line_start(output))
        output += "\r\n";
    return output;
}

}  // namespace qm
