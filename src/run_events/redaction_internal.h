#pragma once
// Between the parts of the redaction: the scans of text that the text
// passes, the pass over JSON members in raw output and the secret stream
// share, and the passes themselves. Raw output is mostly JSON text, in which
// a line break is the two characters `\n`, a quote `\"` and a colour
// sequence begins `\u001b[`: where a word starts and where a credential ends
// are judged by the characters that escapes stand for.

#include "run_events/redaction.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::secret_scan {

using Open = SecretStream::Open;

constexpr std::size_t NOT_FOUND = std::string_view::npos;
// A scan that reached the end of the text before its end: more text may
// finish it.
constexpr std::size_t RAN_OUT = NOT_FOUND - 1;
inline bool found(std::size_t end) { return end < RAN_OUT; }

// The longest key of a JSON member that the member pass reads.
constexpr std::size_t MAX_FIELD_KEY_BYTES = 256;

inline bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

inline bool is_stop_char(char c)
{
    return c == ',' || c == ';' || c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
}

// The byte length of the Unicode white-space character at `i`, or 0.
std::size_t white_space_length(std::string_view text, std::size_t i);

struct Escaped {
    // The code point the escape stands for.
    unsigned code;
    std::size_t length;
};

// The escape whose backslash is at `at`, read as one level of JSON writes it.
std::optional<Escaped> json_escape_at(std::string_view t, std::size_t at);

// True when the character ends a credential's run: a separator, white space
// or a control character (a credential holds none).
bool ends_run_code(unsigned code);

// True when no word character stands before `at`. A letter or digit that
// ends an escape stands for the escaped character: `\n` for a line break,
// `\u0041` for "A". A letter of a short escape counts after any number of
// backslashes: a string nested in another writes its line break `\\n`.
bool starts_word(std::string_view t, std::size_t at);

// True when no word character, written as it is or as an escape, stands at
// `at`.
bool ends_word(std::string_view t, std::size_t at);

// The end of the credential run that starts at `start`.
std::size_t run_end(std::string_view text, std::size_t start);

// The length of the terminal colour sequence (CSI) at `i`, whose ESC is
// the byte itself or a JSON escape (`\u001b`, `\\u001b` in a nested
// string), or 0.
std::size_t csi_length(std::string_view t, std::size_t i);

// The start of the colour sequence (its ESC) whose introducer '[' is at
// `bracket`, or NOT_FOUND.
std::size_t csi_start_at_bracket(std::string_view t, std::size_t bracket);

// The start of a colour sequence that ends just before `end`, or NOT_FOUND.
std::size_t csi_start_before(std::string_view t, std::size_t end);

// Spaces, tabs and terminal colour sequences (CSI), which a coloured JSON
// or YAML printer puts between a key, its colon and its value.
std::size_t skip_blanks(std::string_view t, std::size_t i);

inline bool starts_redacted(std::string_view text, std::size_t at)
{
    return text.substr(at, REDACTED.size()) == REDACTED;
}

// Marks the end of the text as open, unless an earlier scan did.
void open_at_end(Open* open, Open::Kind kind, std::string_view value = {}, bool nested = false,
                 std::size_t quote_run = 0);

// The end (just past the closing quote) of a JSON string whose text starts at
// `start`: NOT_FOUND when a line ends first or the limit is reached, RAN_OUT
// when the text ends first. `nested` reads a string inside another JSON
// string, whose quotes are written \" and whose backslashes \\.
std::size_t json_string_end(std::string_view t, std::size_t start, bool nested, std::size_t limit);

// The end (just past the closing quote) of a JSON string whose quotes are
// written with `run` backslashes (3 or more: a string inside a nested one,
// \\\"), whose text starts at `start`: NOT_FOUND when a line or a quote with
// fewer backslashes ends first, or the limit is reached; RAN_OUT when the text
// ends first.
std::size_t deep_string_end(std::string_view t, std::size_t start, std::size_t run, std::size_t limit);

// The end of a quoted value that opens at `start` ("…", '…', or \"…\" inside
// a JSON string): just past its closing quote; NOT_FOUND when a line ends
// first; RAN_OUT when the text does.
std::size_t quoted_end(std::string_view t, std::size_t start);

// The end of the object or array opening at `start`: NOT_FOUND when a line
// ends first, RAN_OUT when the text does.
std::size_t json_container_end(std::string_view t, std::size_t start, bool nested);

bool is_quote_at(std::string_view t, std::size_t at);

inline std::size_t quote_length(std::string_view t, std::size_t at) { return t[at] == '\\' ? 2 : 1; }

// True when the quote at `at` opens a value (PASSWORD="x"). In raw JSON a
// quote after a marker more often closes the string that holds the marker
// ("text":"… Bearer "}): then a separator, a line's end or nothing follows.
bool opens_a_value(std::string_view t, std::size_t at);

// Replaces the value that starts at `start` (a run, or the inside of a quoted
// value) and returns where scanning goes on. `open`: a value that the text's
// end leaves unfinished is replaced to the end and reported. `lower`, when
// given, is the lower-cased text, kept in step.
std::size_t replace_value(std::string& text, std::size_t start, Open* open, std::string* lower = nullptr);

// The end of a URL's authority (its user information, host and port) that
// starts at `start`.
std::size_t authority_end(std::string_view text, std::size_t start);

// Counters are numbers and no secret: "input_tokens", "max_tokens".
bool is_counter_key(std::string_view normalized);

inline constexpr std::string_view KEY_CLOSING = "-----END";

// The lines of a private key's body, each line's text replaced by one
// "[redacted]" and its line break kept, as it is or as an escape (`\n`,
// `\\n` in a nested string; base64 holds no backslash), so that the lines of
// what shows the key still count as many as the file's.
struct KeyBodyLines {
    bool line_redacted = false;

    // Appends the body's lines to `out`. With `more` (text may follow), the
    // last bytes that more text may turn into a line break or the closing
    // line are left; returns how many bytes were taken.
    std::size_t walk(std::string_view body, std::string& out, bool more);
};

// The passes. Each redacts what starts at or after `from` (what comes before
// is context, already redacted); `open`, when given, receives what the
// text's end leaves unfinished.

// The credentials of free text: markers, assignments, URL passwords, netrc
// entries, secret-key prefixes, AWS access key ids and private key blocks.
std::string markers_pass(std::string_view input, std::size_t from, Open* open);
// The values of JSON members under secret-like keys, read from raw text.
std::string fields_pass(std::string_view text, std::size_t from, Open* open);
// Both: the redaction of an agent run's raw output.
std::string redact_output_from(std::string_view text, std::size_t from, Open* open);

}  // namespace qm::secret_scan
