#pragma once
// Where a terminal's cursor stands after a replayed screen: a new program
// whose output follows the replay must begin at the start of a line, or
// zsh's first prompt marks the replayed prompt as a partial line ("%").

#include <string>
#include <string_view>

namespace qm {

// Whether `output`, drawn from the start of a line, leaves the cursor at the
// start of a line. Only what surely puts it there counts: a carriage return
// (or a move to the first column) with nothing printed after it. Escape
// strings and sequences that set modes or colours or erase leave it where it
// was; any other move of the cursor counts as leaving the line's start.
bool ends_at_line_start(std::string_view output);

// `output` followed by a line break when it leaves the cursor off the start of
// a line.
std::string on_fresh_line(std::string output);

}  // namespace qm
