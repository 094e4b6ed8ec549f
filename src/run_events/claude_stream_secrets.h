#pragma once
// Claude's partial messages stream a content block (its text, its thinking,
// a tool's input as JSON fragments) one piece per line. Each line is read on
// its own, so a credential split between two lines would pass every check
// of a single line: here the pieces of one block are redacted as one text.

#include "run_events/redaction.h"

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>

namespace qm {

// One per output stream, fed every line of it in order.
class ClaudeStreamSecrets {
public:
    // Redacts in place the piece that a stream line carries, and follows the
    // blocks' starts and ends; true when the line was changed.
    bool redact_line(boost::json::value& line);

private:
    void forget(std::string_view prefix);

    // "<scope>:<index>:<member>" → the stream of that block's member.
    std::map<std::string, SecretStream, std::less<>> blocks_;
};

// Raw output (complete lines) with the pieces of stream lines redacted; a
// changed line is written anew as compact JSON, every other byte stays.
std::string redact_claude_stream_lines(std::string_view text, ClaudeStreamSecrets& secrets);

}  // namespace qm
