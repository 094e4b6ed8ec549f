#pragma once
// X window ids among what xdotool prints. A window that goes while xdotool
// looks makes it print an X error among its lines, so only a line of digits
// is an id; xwininfo and import given anything else wait for a click.

#include <algorithm>
#include <sstream>
#include <string>

namespace qm::testing {

inline bool is_window_id(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first line of `text` that is a window id (surrounding blanks ignored),
// or empty.
inline std::string first_window_id(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto begin = line.find_first_not_of(" \t\r");
        auto end = line.find_last_not_of(" \t\r");
        if (begin == std::string::npos)
            continue;
        auto id = line.substr(begin, end - begin + 1);
        if (is_window_id(id))
            return id;
    }
    return {};
}

}  // namespace qm::testing
