// The scans of text that the redaction's passes and its secret stream share,
// and the test of secret-like keys.
#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/text.h"
#include "run_events/redaction_internal.h"

#include <array>

namespace qm {

namespace {

using json_access::contains;

// Matched by containment against a normalised key, so each word must itself be lower-case letters
// and digits with no separators: "api_key" here would match nothing.
constexpr std::array<std::string_view, 9> SENSITIVE_WORDS = {
    "token", "secret", "password", "credential", "cookie", "auth", "apikey", "accesskey", "privatekey",
};

}  // namespace

namespace secret_scan {

// Reads the raw UTF-8 bytes, so it sees white space only as written; the escaped forms are judged
// by ends_run_code. Both accept the same set of characters above ASCII, and a change to one
// belongs in the other.
std::size_t white_space_length(std::string_view text, std::size_t i)
{
    // Bytes past the end read as 0, which matches none of the patterns below, so a multi-byte
    // character cut by the text's end gives 0 and the lookahead needs no bounds checks.
    auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    unsigned b0 = byte(i);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20)
        return 1;
    if (b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0))
        return 2;
    if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80)
        return 3;
    if (b0 == 0xE2) {
        unsigned b1 = byte(i + 1), b2 = byte(i + 2);
        // E2 80 followed by 80–8A is U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and
        // U+202F.
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;
        if (b1 == 0x81 && b2 == 0x9F)
            return 3;
    }
    if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80)
        return 3;
    return 0;
}

std::optional<Escaped> json_escape_at(std::string_view t, std::size_t at)
{
    if (at + 1 >= t.size() || t[at] != '\\')
        return std::nullopt;
    switch (t[at + 1]) {
    case 'n': return Escaped{'\n', 2};
    case 't': return Escaped{'\t', 2};
    case 'r': return Escaped{'\r', 2};
    case 'b': return Escaped{'\b', 2};
    case 'f': return Escaped{'\f', 2};
    case '"': return Escaped{'"', 2};
    case '/': return Escaped{'/', 2};
    case '\\': return Escaped{'\\', 2};
    case 'u': {
        if (at + 6 > t.size())
            return std::nullopt;
        unsigned code = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            int digit = hex_digit_value(t[k]);
            if (digit < 0)
                return std::nullopt;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return Escaped{code, 6};
    }
    default: return std::nullopt;
    }
}

namespace {

// The range test must come before the cast: U+0141 cut to one byte would be 0x41 and pass for "A".
bool is_word_code(unsigned code) { return code < 0x80 && is_word_char(static_cast<char>(code)); }

}  // namespace

bool ends_run_code(unsigned code)
{
    // Only codes below 0x80 may be cast to char; U+2022 cut to one byte would read as a double
    // quote and end the run.
    if (code < 0x80)
        return code <= 0x20 || code == 0x7F || is_stop_char(static_cast<char>(code));
    return code == 0x85 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

bool starts_word(std::string_view t, std::size_t at)
{
    if (at == 0 || !is_word_char(t[at - 1]))
        return true;
    char last = t[at - 1];
    // Only the nearest backslash is looked at, which is why the number of backslashes before it
    // does not matter.
    if (at >= 2 && t[at - 2] == '\\' && (last == 'n' || last == 't' || last == 'r' || last == 'b' || last == 'f'))
        return true;
    if (at >= 6 && t[at - 5] == 'u')
        if (auto escaped = json_escape_at(t, at - 6))
            return !is_word_code(escaped->code);
    return false;
}

bool ends_word(std::string_view t, std::size_t at)
{
    if (at >= t.size())
        return true;
    if (auto escaped = json_escape_at(t, at))
        return !is_word_code(escaped->code);
    return !is_word_char(t[at]);
}

std::size_t run_end(std::string_view text, std::size_t start)
{
    std::size_t i = start;
    while (i < text.size()) {
        // Escapes are tried before single characters, otherwise the "n" of `\n` would count as
        // part of the credential. The break leaves the end at the backslash: for `abc\ndef` the
        // run is 3 long and the escape stays whole in the output.
        if (auto escaped = json_escape_at(text, i)) {
            if (ends_run_code(escaped->code))
                break;
            i += escaped->length;
            continue;
        }
        if (is_stop_char(text[i]) || static_cast<unsigned char>(text[i]) < 0x20 || white_space_length(text, i) != 0)
            break;
        ++i;
    }
    return std::min(i, text.size());
}

std::size_t csi_length(std::string_view t, std::size_t i)
{
    std::size_t j = i;
    if (j < t.size() && t[j] == '\x1B') {
        ++j;
    } else {
        while (j < t.size() && t[j] == '\\')
            ++j;
        // At least one backslash is required, so the plain word "u001b" is not taken for an ESC.
        if (j == i || !(t.substr(j, 5) == "u001b" || t.substr(j, 5) == "u001B"))
            return 0;
        j += 5;
    }
    if (j >= t.size() || t[j] != '[')
        return 0;
    ++j;
    while (j < t.size() && t[j] >= 0x20 && t[j] <= 0x3F)
        ++j;
    return j < t.size() && t[j] >= 0x40 && t[j] <= 0x7E ? j + 1 - i : 0;
}

std::size_t csi_start_at_bracket(std::string_view t, std::size_t bracket)
{
    if (bracket == 0 || t[bracket] != '[')
        return std::string_view::npos;
    if (t[bracket - 1] == '\x1B')
        return bracket - 1;
    // The shortest escaped ESC, one backslash and "u001b", takes six characters before the
    // bracket.
    if (bracket < 6)
        return std::string_view::npos;
    std::string_view escape = t.substr(bracket - 5, 5);
    if (escape != "u001b" && escape != "u001B")
        return std::string_view::npos;
    std::size_t start = bracket - 5;
    while (start > 0 && t[start - 1] == '\\')
        --start;
    return start < bracket - 5 ? start : std::string_view::npos;
}

// Walks backwards from the final byte over the parameters to where the bracket must stand, then
// lets csi_length measure forward; the start counts only if both directions agree on the length.
std::size_t csi_start_before(std::string_view t, std::size_t end)
{
    if (end == 0 || t[end - 1] < 0x40 || t[end - 1] > 0x7E)
        return std::string_view::npos;
    std::size_t bracket = end - 1;
    while (bracket > 0 && t[bracket - 1] >= 0x20 && t[bracket - 1] <= 0x3F)
        --bracket;
    if (bracket == 0)
        return std::string_view::npos;
    std::size_t start = csi_start_at_bracket(t, bracket - 1);
    return start != std::string_view::npos && csi_length(t, start) == end - start ? start : std::string_view::npos;
}

void open_at_end(Open* open, Open::Kind kind, std::string_view value, bool nested, std::size_t quote_run)
{
    // The first report wins. In redact_output_from the member pass runs before the marker pass, so
    // a value it left open is not overwritten by what the later pass sees at the same end. The
    // assignment also resets the private key fields to their defaults.
    if (open && open->kind == Open::Kind::none) {
        *open = Open{kind, std::string(value), nested};
        open->quote_run = quote_run;
    }
}

bool is_quote_at(std::string_view t, std::size_t at)
{
    return at < t.size() && (t[at] == '"' || t[at] == '\'' || t.substr(at, 2) == "\\\"");
}

bool opens_a_value(std::string_view t, std::size_t at)
{
    if (!is_quote_at(t, at))
        return false;
    std::size_t next = at + quote_length(t, at);
    // A quote that is the last character counts as opening, so in a stream replace_value reports
    // the value as open.
    if (next >= t.size())
        return true;
    char c = t[next];
    return !(c == ',' || c == '}' || c == ']' || c == ':' || c == ';' || c == '\r' || c == '\n' || c == ' ' ||
             c == '\t');
}

std::size_t replace_value(std::string& text, std::size_t start, Open* open, std::string* lower)
{
    // The replacement is lower-case already and goes into both strings at the same offset, so
    // `lower` stays the lower-cased text and positions found in one hold in the other. Both must
    // have equal length on entry.
    auto replace = [&](std::size_t at, std::size_t length) {
        text.replace(at, length, REDACTED);
        if (lower)
            lower->replace(at, length, REDACTED);
        return at + REDACTED.size();
    };
    if (opens_a_value(text, start)) {
        std::size_t mark = quote_length(text, start);
        std::size_t inner = start + mark;
        // A value that already reads "[redacted]" is stepped over, so pieces redacted earlier do
        // not change again.
        if (starts_redacted(text, inner))
            return inner + REDACTED.size();
        std::size_t end = quoted_end(text, start);
        if (end == RAN_OUT && open) {
            // The value is copied into `open` before the replacement below overwrites it; the
            // order matters.
            open_at_end(open, Open::Kind::value, std::string_view(text).substr(start), mark == 2);
            return replace(inner, text.size() - inner);
        }
        // A value whose quote never closes on its line is taken to the end
        // of the line.
        std::size_t close = found(end) ? end - mark : std::min(text.find('\n', inner), text.size());
        // An empty value, as in `""`, has nothing to hide and stays as it is.
        if (close <= inner)
            return inner;
        // With `"abc"` at 10, inner is 11, end 15 and close 14: three characters give way to ten,
        // and scanning goes on at 11 + 10 + 1 = 22, past the closing quote, which is then not read
        // as an opening one.
        return replace(inner, close - inner) + (found(end) ? mark : 0);
    }
    std::size_t end = run_end(text, start);
    if (end == start)
        return start;
    // A run that touches the text's end may continue in the next piece, so it is reported as well
    // as replaced.
    if (end == text.size())
        open_at_end(open, Open::Kind::run);
    return replace(start, end - start);
}

std::size_t KeyBodyLines::walk(std::string_view body, std::string& out, bool more)
{
    std::size_t limit = body.size();
    // Holds back the longest tail that could begin the closing line, at most 7 of its 8
    // characters: a body ending in "---" keeps those 3 for the next call.
    if (more)
        for (std::size_t k = std::min<std::size_t>(KEY_CLOSING.size() - 1, body.size()); k > 0; --k)
            if (body.ends_with(KEY_CLOSING.substr(0, k))) {
                limit -= k;
                break;
            }
    std::size_t i = 0;
    while (i < limit) {
        char c = body[i];
        if (c == '\n' || c == '\r') {
            out += c;
            line_redacted = false;
            ++i;
            continue;
        }
        if (c == '\\') {
            std::size_t j = body.find_first_not_of('\\', i);
            if (j == std::string_view::npos || j >= limit) {
                // Backslashes at the end may be the start of an escaped line break, so they are
                // left to be read again with the next piece. Without more text they count as key
                // text.
                if (more)
                    return i;
            } else if (body[j] == 'n' || body[j] == 'r') {
                out.append(body.substr(i, j + 1 - i));
                line_redacted = false;
                i = j + 1;
                continue;
            }
        }
        // One replacement stands for a whole line. The flag is a member, so a line split between
        // two calls still gets only one, and an empty line gets none.
        if (!line_redacted)
            out.append(REDACTED);
        line_redacted = true;
        ++i;
    }
    return limit;
}

std::size_t authority_end(std::string_view text, std::size_t start)
{
    // "@" ends the scan too: started at the user information of `user:x@host`, it returns 6,
    // before the host.
    auto ends_authority = [](unsigned c) { return c == '/' || c == '?' || c == '#' || c == '@'; };
    std::size_t end = start;
    while (end < text.size()) {
        if (auto escape = json_escape_at(text, end)) {
            if (ends_authority(escape->code) || ends_run_code(escape->code))
                break;
            end += escape->length;
            continue;
        }
        if (ends_authority(static_cast<unsigned char>(text[end])) || is_stop_char(text[end]) ||
            white_space_length(text, end) != 0)
            break;
        ++end;
    }
    return std::min(end, text.size());
}

// Expects a normalised key: "input_tokens" arrives as "inputtokens". The singular "token" alone is
// no counter.
bool is_counter_key(std::string_view normalized)
{
    return contains(normalized, "tokens") || contains(normalized, "tokencount");
}

std::size_t json_string_end(std::string_view t, std::size_t start, bool nested, std::size_t limit)
{
    // The 2 leaves room for the closing quote, which takes two characters when nested. NOT_FOUND
    // is tested apart because adding to it would overflow.
    std::size_t end = limit == NOT_FOUND ? t.size() : std::min(t.size(), start + limit + 2);
    for (std::size_t i = start; i < end; ++i) {
        char c = t[i];
        if (c == '\n')
            return NOT_FOUND;
        if (!nested) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                return i + 1;
            continue;
        }
        // A bare quote closes the outer string, so the inner one can no longer end properly.
        if (c == '"')
            return NOT_FOUND;
        if (c != '\\')
            continue;
        if (i + 1 < t.size() && t[i + 1] == '"')
            return i + 2;
        if (i + 1 < t.size() && t[i + 1] == '\\') {
            // A backslash of the inner string: it escapes the inner character
            // after it, itself written with a backslash when it is one.
            i += 2;
            // For `\\\"` at 0, i moves to 2, then to 3, and the loop's step passes the quote,
            // which belongs to the inner text; for `\\n` it stops at 2 and the step passes the
            // "n".
            if (i < t.size() && t[i] == '\\')
                ++i;
            continue;
        }
        ++i;
    }
    return end == t.size() ? RAN_OUT : NOT_FOUND;
}

std::size_t deep_string_end(std::string_view t, std::size_t start, std::size_t run, std::size_t limit)
{
    std::size_t end = limit == NOT_FOUND ? t.size() : std::min(t.size(), start + limit + run + 1);
    for (std::size_t i = start; i < end; ++i) {
        if (t[i] == '\n')
            return NOT_FOUND;
        if (t[i] != '"')
            continue;
        // The count stops at `start`, so backslashes before the string are not included. With run
        // 3, a quote after 3 backslashes closes, one after 7 is inside, and one after 1 ends the
        // outer string.
        std::size_t before = 0;
        while (before < i - start && t[i - 1 - before] == '\\')
            ++before;
        // More backslashes: a quote inside the string; fewer: the string
        // that holds it ends, and this one with it.
        if (before == run)
            return i + 1;
        if (before < run)
            return NOT_FOUND;
    }
    return end == t.size() ? RAN_OUT : NOT_FOUND;
}

std::size_t quoted_end(std::string_view t, std::size_t start)
{
    if (t[start] == '\'') {
        // Single-quoted values have no escapes here: the first quote or line break decides.
        std::size_t end = t.find_first_of("'\n", start + 1);
        return end == NOT_FOUND ? RAN_OUT : t[end] == '\n' ? NOT_FOUND : end + 1;
    }
    bool nested = t[start] == '\\';
    return json_string_end(t, start + (nested ? 2 : 1), nested, NOT_FOUND);
}

std::size_t json_container_end(std::string_view t, std::size_t start, bool nested)
{
    int depth = 0;
    for (std::size_t i = start; i < t.size(); ++i) {
        char c = t[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        } else if (!nested && c == '"') {
            // Strings are skipped whole so that brackets in them do not count: `{"a":"}"}` ends at
            // 9, not at the inner brace. A string that fails to end passes its own result on.
            auto end = json_string_end(t, i + 1, false, NOT_FOUND);
            if (!found(end))
                return end;
            i = end - 1;
        } else if (c == '\n') {
            return NOT_FOUND;
        }
    }
    return RAN_OUT;
}

// Line breaks are not blanks, so a key, its colon and its value must share a line.
std::size_t skip_blanks(std::string_view t, std::size_t i)
{
    while (i < t.size()) {
        if (t[i] == ' ' || t[i] == '\t') {
            ++i;
            continue;
        }
        std::size_t csi = csi_length(t, i);
        if (csi == 0)
            break;
        i += csi;
    }
    return i;
}

}  // namespace secret_scan

// Must keep the same characters as is_sensitive_key, since fields_pass uses that test to pick a
// key and this form to exempt counters.
std::string normalize_secret_key(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += ascii_lower(c);
    }
    return out;
}

bool is_sensitive_key(std::string_view key)
{
    // Keys are short: normalise on the stack, the rare long key on the heap.
    char buffer[64];
    std::string heap;
    std::size_t length = 0;
    char* out = buffer;
    // Normalising never lengthens a key, so the size of the raw key is a sufficient bound for
    // either buffer.
    if (key.size() > sizeof buffer) {
        heap.resize(key.size());
        out = heap.data();
    }
    for (char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out[length++] = ascii_lower(c);
    }
    std::string_view normalized(out, length);
    for (auto word : SENSITIVE_WORDS)
        if (contains(normalized, word))
            return true;
    return false;
}

}  // namespace qm
