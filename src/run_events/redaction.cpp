#include "run_events/redaction.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/canonical_event.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace qm {

namespace {

namespace json = boost::json;
using namespace json_access;

constexpr std::array<std::string_view, 9> SENSITIVE_WORDS = {
    "token", "secret", "password", "credential", "cookie", "auth", "apikey", "accesskey", "privatekey",
};

// Markers after which a credential follows, scanned in this order and
// matched in any ASCII case (GITHUB_TOKEN=, DB_PASSWORD=).
constexpr std::array<std::string_view, 8> VALUE_MARKERS = {
    "bearer ", "token=", "access_token=", "api_key=", "apikey=", "secret=", "password=", "authorization=",
};

// Prefixes of secret keys: model providers' secret keys, GitHub's classic
// and fine-grained personal access tokens, and chat bots' tokens. They count
// only where a word starts, so "task-list" keeps its "sk-".
constexpr std::array<std::string_view, 4> TOKEN_PREFIXES = {"sk-", "ghp_", "github_pat_", "xoxb-"};

// AWS access key ids: a long-term ("AKIA") or temporary ("ASIA") prefix and
// sixteen upper-case letters or digits, standing as a word of their own.
constexpr std::array<std::string_view, 2> AWS_KEY_ID_PREFIXES = {"AKIA", "ASIA"};
constexpr std::size_t AWS_KEY_ID_BODY = 16;

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The byte length of the Unicode white-space character at `i`, or 0.
std::size_t white_space_length(std::string_view text, std::size_t i)
{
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
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;
        if (b1 == 0x81 && b2 == 0x9F)
            return 3;
    }
    if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80)
        return 3;
    return 0;
}

bool is_stop_char(char c) { return c == ',' || c == ';' || c == '"' || c == '\'' || c == ')' || c == ']' || c == '}'; }

// --- JSON escapes ------------------------------------------------------------
// Raw output is mostly JSON text, in which a line break is the two characters
// `\n`, a quote `\"` and a colour sequence begins `\u001b[`. Where a word
// starts and where a credential ends are judged by the characters that
// escapes stand for.

struct Escaped {
    // The code point the escape stands for.
    unsigned code;
    std::size_t length;
};

// The escape whose backslash is at `at`, read as one level of JSON writes it.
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

bool is_word_code(unsigned code) { return code < 0x80 && is_word_char(static_cast<char>(code)); }

// True when the character ends a credential's run: a separator, white space
// or a control character (a credential holds none).
bool ends_run_code(unsigned code)
{
    if (code < 0x80)
        return code <= 0x20 || code == 0x7F || is_stop_char(static_cast<char>(code));
    return code == 0x85 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

// True when no word character stands before `at`. A letter or digit that
// ends an escape stands for the escaped character: `\n` for a line break,
// `\u0041` for "A". A letter of a short escape counts after any number of
// backslashes: a string nested in another writes its line break `\\n`.
bool starts_word(std::string_view t, std::size_t at)
{
    if (at == 0 || !is_word_char(t[at - 1]))
        return true;
    char last = t[at - 1];
    if (at >= 2 && t[at - 2] == '\\' && (last == 'n' || last == 't' || last == 'r' || last == 'b' || last == 'f'))
        return true;
    if (at >= 6 && t[at - 5] == 'u')
        if (auto escaped = json_escape_at(t, at - 6))
            return !is_word_code(escaped->code);
    return false;
}

// True when no word character, written as it is or as an escape, stands at
// `at`.
bool ends_word(std::string_view t, std::size_t at)
{
    if (at >= t.size())
        return true;
    if (auto escaped = json_escape_at(t, at))
        return !is_word_code(escaped->code);
    return !is_word_char(t[at]);
}

// The end of the credential run that starts at `start`.
std::size_t run_end(std::string_view text, std::size_t start)
{
    std::size_t i = start;
    while (i < text.size()) {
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

// The length of the terminal colour sequence (CSI) at `i`, whose ESC is
// the byte itself or a JSON escape (`\u001b`, `\\u001b` in a nested
// string), or 0.
std::size_t csi_length(std::string_view t, std::size_t i)
{
    std::size_t j = i;
    if (j < t.size() && t[j] == '\x1B') {
        ++j;
    } else {
        while (j < t.size() && t[j] == '\\')
            ++j;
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

// The start of the colour sequence (its ESC) whose introducer '[' is at
// `bracket`, or NOT_FOUND.
std::size_t csi_start_at_bracket(std::string_view t, std::size_t bracket)
{
    if (bracket == 0 || t[bracket] != '[')
        return std::string_view::npos;
    if (t[bracket - 1] == '\x1B')
        return bracket - 1;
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

// The start of a colour sequence that ends just before `end`, or NOT_FOUND.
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

using Open = SecretStream::Open;

constexpr std::size_t NOT_FOUND = std::string_view::npos;
// A scan that reached the end of the text before its end: more text may
// finish it.
constexpr std::size_t RAN_OUT = NOT_FOUND - 1;
bool found(std::size_t end) { return end < RAN_OUT; }

bool starts_redacted(std::string_view text, std::size_t at) { return text.substr(at, REDACTED.size()) == REDACTED; }

// Marks the end of the text as open, unless an earlier scan did.
void open_at_end(Open* open, Open::Kind kind, std::string_view value = {}, bool nested = false)
{
    if (open && open->kind == Open::Kind::none)
        *open = Open{kind, std::string(value), nested};
}

// The end of a quoted value that opens at `start` ("…", '…', or \"…\" inside
// a JSON string): just past its closing quote; NOT_FOUND when a line ends
// first; RAN_OUT when the text does.
std::size_t quoted_end(std::string_view t, std::size_t start);

bool is_quote_at(std::string_view t, std::size_t at)
{
    return at < t.size() && (t[at] == '"' || t[at] == '\'' || t.substr(at, 2) == "\\\"");
}

std::size_t quote_length(std::string_view t, std::size_t at) { return t[at] == '\\' ? 2 : 1; }

// True when the quote at `at` opens a value (PASSWORD="x"). In raw JSON a
// quote after a marker more often closes the string that holds the marker
// ("text":"… Bearer "}): then a separator, a line's end or nothing follows.
bool opens_a_value(std::string_view t, std::size_t at)
{
    if (!is_quote_at(t, at))
        return false;
    std::size_t next = at + quote_length(t, at);
    if (next >= t.size())
        return true;
    char c = t[next];
    return !(c == ',' || c == '}' || c == ']' || c == ':' || c == ';' || c == '\r' || c == '\n' || c == ' ' ||
             c == '\t');
}

// Replaces the value that starts at `start` (a run, or the inside of a quoted
// value) and returns where scanning goes on. `open`: a value that the text's
// end leaves unfinished is replaced to the end and reported. `lower`, when
// given, is the lower-cased text, kept in step.
std::size_t replace_value(std::string& text, std::size_t start, Open* open, std::string* lower = nullptr)
{
    auto replace = [&](std::size_t at, std::size_t length) {
        text.replace(at, length, REDACTED);
        if (lower)
            lower->replace(at, length, REDACTED);
        return at + REDACTED.size();
    };
    if (opens_a_value(text, start)) {
        std::size_t mark = quote_length(text, start);
        std::size_t inner = start + mark;
        if (starts_redacted(text, inner))
            return inner + REDACTED.size();
        std::size_t end = quoted_end(text, start);
        if (end == RAN_OUT && open) {
            open_at_end(open, Open::Kind::value, std::string_view(text).substr(start), mark == 2);
            return replace(inner, text.size() - inner);
        }
        // A value whose quote never closes on its line is taken to the end
        // of the line.
        std::size_t close = found(end) ? end - mark : std::min(text.find('\n', inner), text.size());
        if (close <= inner)
            return inner;
        return replace(inner, close - inner) + (found(end) ? mark : 0);
    }
    std::size_t end = run_end(text, start);
    if (end == start)
        return start;
    if (end == text.size())
        open_at_end(open, Open::Kind::run);
    return replace(start, end - start);
}

// Replaces the run after each occurrence of `marker`. Markers are found
// without regard to ASCII case (`lower` is the text lower-cased and kept in
// step), token prefixes exactly and only where a word starts. A marker's
// value may be quoted; a token's never is.
void redact_after(std::string& text, std::string& lower, std::string_view marker, bool is_prefix, std::size_t from,
                  Open* open)
{
    std::size_t next = 0;
    while (true) {
        const std::string& haystack = is_prefix ? text : lower;
        std::size_t at = haystack.find(marker, next);
        if (at == std::string::npos)
            return;
        if (is_prefix && !starts_word(text, at)) {
            next = at + 1;
            continue;
        }
        std::size_t start = at + marker.size();
        if (start >= text.size())
            return;
        // A run that an earlier marker already replaced stays as it is.
        if (starts_redacted(text, start)) {
            next = start + REDACTED.size();
            continue;
        }
        if (start < from || (is_prefix && is_quote_at(text, start))) {
            next = at + 1;
            continue;
        }
        next = replace_value(text, start, open, &lower);
    }
}

bool is_key_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Replaces the body of every AWS access key id, keeping its prefix as the
// token prefixes keep theirs. A possible id cut short by the text's end is
// replaced when more text may follow.
void redact_aws_key_ids(std::string& text, std::size_t from, Open* open)
{
    for (auto prefix : AWS_KEY_ID_PREFIXES) {
        std::size_t next = 0;
        while (true) {
            std::size_t at = text.find(prefix, next);
            if (at == std::string::npos)
                break;
            std::size_t start = at + prefix.size();
            std::size_t end = start;
            while (end < text.size() && end - start < AWS_KEY_ID_BODY && is_key_id_char(text[end]))
                ++end;
            bool word_start = starts_word(text, at);
            bool word_end = ends_word(text, end);
            bool whole = end - start == AWS_KEY_ID_BODY;
            bool cut_short = open && end == text.size() && end > start;
            if (start >= from && word_start && word_end && (whole || cut_short)) {
                if (end == text.size())
                    open_at_end(open, Open::Kind::run);
                text.replace(start, end - start, REDACTED);
                next = start + REDACTED.size();
            } else {
                next = at + 1;
            }
        }
    }
}

constexpr std::string_view KEY_CLOSING = "-----END";

// The lines of a private key's body, each line's text replaced by one
// "[redacted]" and its line break kept, as it is or as an escape (`\n`,
// `\\n` in a nested string; base64 holds no backslash), so that the lines of
// what shows the key still count as many as the file's.
struct KeyBodyLines {
    bool line_redacted = false;

    // Appends the body's lines to `out`. With `more` (text may follow), the
    // last bytes that more text may turn into a line break or the closing
    // line are left; returns how many bytes were taken.
    std::size_t walk(std::string_view body, std::string& out, bool more)
    {
        std::size_t limit = body.size();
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
                    if (more)
                        return i;
                } else if (body[j] == 'n' || body[j] == 'r') {
                    out.append(body.substr(i, j + 1 - i));
                    line_redacted = false;
                    i = j + 1;
                    continue;
                }
            }
            if (!line_redacted)
                out.append(REDACTED);
            line_redacted = true;
            ++i;
        }
        return limit;
    }
};

// The body of every private key block, from the end of its header line's
// dashes to its closing line (or the end of the text), line by line.
void redact_private_keys(std::string& text, std::size_t from, Open* open)
{
    constexpr std::string_view BEGIN = "-----BEGIN ";
    constexpr std::string_view DASHES = "-----";
    std::size_t next = 0;
    while (true) {
        std::size_t at = text.find(BEGIN, next);
        if (at == std::string::npos)
            return;
        std::size_t label = at + BEGIN.size();
        std::size_t label_end = text.find(DASHES, label);
        if (label_end == std::string::npos)
            return;
        std::string_view name = std::string_view(text).substr(label, label_end - label);
        std::size_t body = label_end + DASHES.size();
        if (name.size() > 64 || !contains(name, "PRIVATE KEY") || body < from || body >= text.size() ||
            starts_redacted(text, body)) {
            next = label;
            continue;
        }
        std::size_t end = text.find(KEY_CLOSING, body);
        // An earlier scan that left the end open keeps it; the body is then
        // taken to the end.
        bool more = end == std::string::npos && open && open->kind == Open::Kind::none;
        if (end == std::string::npos)
            end = text.size();
        KeyBodyLines lines;
        std::string replaced;
        std::size_t taken = lines.walk(std::string_view(text).substr(body, end - body), replaced, more);
        if (more) {
            *open = Open{Open::Kind::private_key};
            open->line_redacted = lines.line_redacted;
            open->pending = end - body - taken;
        }
        text.replace(body, end - body, replaced);
        next = body + replaced.size();
    }
}

// The end of a URL's authority (its user information, host and port) that
// starts at `start`.
std::size_t authority_end(std::string_view text, std::size_t start)
{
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

// The password of a URL's user information (scheme://user:password@host;
// in JSON text also scheme:\/\/…).
void redact_url_passwords(std::string& text, std::size_t from, Open* open)
{
    std::size_t next = 0;
    while (true) {
        std::size_t plain = text.find("://", next);
        std::size_t escaped = text.find(":\\/\\/", next);
        std::size_t at = std::min(plain, escaped);
        if (at == std::string::npos)
            return;
        std::size_t user = at + (at == plain ? 3 : 5);
        std::size_t end = authority_end(text, user);
        next = user;
        std::size_t colon = std::string_view(text).substr(user, end - user).find(':');
        if (colon == std::string::npos)
            continue;
        std::size_t password = user + colon + 1;
        bool has_host = end < text.size() && text[end] == '@';
        // Where the text ends inside the authority, what follows may still
        // make it a password; a port, all digits, is taken for one.
        bool may_be_password = open && end == text.size() &&
                               std::string_view(text).substr(password).find_first_not_of("0123456789") !=
                                   std::string_view::npos;
        if (password >= end || password < from || starts_redacted(text, password) || !(has_host || may_be_password))
            continue;
        if (!has_host)
            open_at_end(open, Open::Kind::password);
        text.replace(password, end - password, REDACTED);
        next = password + REDACTED.size();
    }
}

bool is_key_char(char c) { return is_word_char(c) || c == '.'; }

// Counters are numbers and no secret: "input_tokens", "max_tokens".
bool is_counter_key(std::string_view normalized)
{
    return contains(normalized, "tokens") || contains(normalized, "tokencount");
}

// True when the word is the name of a common HTTP authorization scheme, or
// with `prefix` begins one.
bool is_scheme(std::string_view word, bool prefix)
{
    static constexpr std::array<std::string_view, 6> SCHEMES = {"basic", "bearer",    "digest",
                                                                "token", "negotiate", "ntlm"};
    std::string lower = ascii_lower(word);
    for (auto scheme : SCHEMES)
        if (prefix ? scheme.starts_with(lower) : scheme == lower)
            return true;
    return false;
}

// True when the key of an assignment names a credential. Stricter than the
// member test: free text says "Author: …" and "auth: ok".
bool names_credential(std::string_view key)
{
    static constexpr std::array<std::string_view, 9> WORDS = {
        "password", "passwd", "secret", "token", "apikey", "accesskey", "privatekey", "credential", "cookie",
    };
    std::string normalized = normalize_secret_key(key);
    for (auto word : WORDS)
        if (contains(normalized, word))
            return true;
    return normalized.ends_with("authorization");
}

std::size_t skip_blanks(std::string_view t, std::size_t i);

// The value of every assignment to a key that names a credential:
// `KEY=value`, `key: value`, `key = "value"`, `'key': 'value'`. Counters
// (a number under a key naming tokens) stay, and so do comparisons (`==`,
// `:=`, `=>`) and a value that calls or indexes (`token = get(`).
void redact_assignments(std::string& text, std::size_t from, Open* open)
{
    for (std::size_t sign = 0; sign < text.size(); ++sign) {
        char c = text[sign];
        if (c != '=' && c != ':')
            continue;
        char after = sign + 1 < text.size() ? text[sign + 1] : '\0';
        char before = sign > 0 ? text[sign - 1] : '\0';
        if (after == '=' || after == ':' || after == '>' || before == '=' || before == ':' || before == '!' ||
            before == '<' || before == '>')
            continue;
        // A coloured printer may put colour sequences between the key and
        // its sign, and before the key.
        std::size_t key_end = sign;
        while (key_end > 0) {
            if (text[key_end - 1] == ' ' || text[key_end - 1] == '\t')
                --key_end;
            else if (std::size_t csi = csi_start_before(text, key_end); csi != std::string_view::npos)
                key_end = csi;
            else
                break;
        }
        char quote = key_end > 0 && (text[key_end - 1] == '"' || text[key_end - 1] == '\'') ? text[key_end - 1] : '\0';
        if (quote)
            --key_end;
        std::size_t key_start = key_end;
        while (key_start > 0 && key_end - key_start < 128 && is_key_char(text[key_start - 1]))
            --key_start;
        bool coloured = !quote && key_start > 0 && csi_start_at_bracket(text, key_start - 1) != std::string_view::npos;
        if (coloured) {
            while (key_start < key_end && text[key_start] >= 0x30 && text[key_start] <= 0x3F)
                ++key_start;
            if (key_start < key_end && text[key_start] >= 0x40 && text[key_start] <= 0x7E)
                ++key_start;
        }
        if (key_start == key_end)
            continue;
        if (quote ? key_start == 0 || text[key_start - 1] != quote
                  : !coloured && key_start > 0 && (is_word_char(text[key_start - 1]) || text[key_start - 1] == '.'))
            continue;
        std::string_view key = std::string_view(text).substr(key_start, key_end - key_start);
        if (!names_credential(key))
            continue;
        std::size_t value = skip_blanks(text, sign + 1);
        if (value >= text.size() || starts_redacted(text, value))
            continue;
        std::string normalized = normalize_secret_key(key);
        if (!opens_a_value(text, value)) {
            std::size_t end = run_end(text, value);
            std::string_view run = std::string_view(text).substr(value, end - value);
            bool number = !run.empty() && run.find_first_not_of("0123456789.-") == std::string_view::npos;
            if (run.empty() || run.back() == '(' || run.back() == '[' || (number && is_counter_key(normalized)))
                continue;
            // An authorization header keeps its scheme: `Basic <credential>`.
            if (normalized.ends_with("authorization") &&
                run.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
                    std::string_view::npos) {
                if (end + 1 < text.size() && text[end] == ' ' && run_end(text, end + 1) > end + 1) {
                    value = end + 1;
                    if (starts_redacted(text, value))
                        continue;
                } else if (is_scheme(run, false) || (open && end == text.size() && is_scheme(run, true))) {
                    // A scheme whose credential has not come yet (at the end
                    // of a piece, maybe a scheme still under way).
                    continue;
                }
            }
        } else if (starts_redacted(text, value + quote_length(text, value))) {
            continue;
        }
        if (value >= from)
            sign = replace_value(text, value, open) - 1;
    }
}

// The length of the white space that ends just before `end`, a line break
// or tab written as an escape included.
std::size_t white_space_before(std::string_view t, std::size_t end)
{
    std::size_t i = end;
    while (i > 0) {
        char c = t[i - 1];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            --i;
        else if (i >= 2 && t[i - 2] == '\\' && (c == 'n' || c == 't' || c == 'r'))
            i -= 2;
        else
            break;
    }
    return end - i;
}

// True when `password` at `at` is a keyword of a netrc entry: after the
// value of another keyword of the entry (`login me password`, `machine host
// password`). Prose ("the default password is …") names no such keyword
// before it.
bool follows_netrc_keyword(std::string_view t, std::size_t at)
{
    constexpr std::size_t MAX_TOKEN_BYTES = 256;
    std::size_t end = at - white_space_before(t, at);
    if (end == at)
        return false;
    std::size_t start = end;
    while (start > 0 && end - start < MAX_TOKEN_BYTES && white_space_before(t, start) == 0)
        --start;
    std::size_t keyword_end = start - white_space_before(t, start);
    if (start == end || keyword_end == start)
        return false;
    constexpr std::array<std::string_view, 3> KEYWORDS = {"login", "machine", "account"};
    for (auto keyword : KEYWORDS)
        if (keyword_end >= keyword.size() && t.substr(keyword_end - keyword.size(), keyword.size()) == keyword &&
            starts_word(t, keyword_end - keyword.size()))
            return true;
    return false;
}

// The password of a netrc entry (`machine host login me password x`, on one
// line or over several).
void redact_netrc_passwords(std::string& text, std::size_t from, Open* open)
{
    constexpr std::string_view KEYWORD = "password";
    for (std::size_t at = text.find(KEYWORD); at != std::string::npos; at = text.find(KEYWORD, at + 1)) {
        std::size_t after = at + KEYWORD.size();
        if (after >= text.size() || (text[after] != ' ' && text[after] != '\t') || !starts_word(text, at) ||
            !follows_netrc_keyword(text, at))
            continue;
        std::size_t value = skip_blanks(text, after);
        if (value >= text.size() || value < from || starts_redacted(text, value))
            continue;
        replace_value(text, value, open);
    }
}

enum class StringCut { none, generic, opencode };

json::value walk_string(std::string_view text, StringCut cut)
{
    std::string_view kept = text;
    std::string redacted;
    // A text may hold JSON of its own (a tool's output), whose secret
    // members the walk cannot see as members.
    if (text.find('"') != std::string_view::npos) {
        redacted = redact_secret_fields(text);
        kept = redacted;
    }
    if (has_secret_text(kept)) {
        redacted = redact_secret_text(kept);
        kept = redacted;
    }
    if (cut == StringCut::generic)
        kept = utf8_prefix(kept, MAX_EVENT_TEXT_BYTES);
    else if (cut == StringCut::opencode)
        kept = utf8_prefix(kept, 65'536);
    return json::value(kept);
}

struct WalkRule {
    StringCut cut;
    // Arrays and objects keep at most this many entries (0: all).
    std::size_t max_entries;
};

json::value walk(const json::value& value, const WalkRule& rule);

// The one member rule of every walker. Counters are numbers and no secret,
// so a number under a key naming tokens in the plural ("input_tokens",
// "max_tokens") is kept, and so are the usage objects "tokens" and
// "tokenUsage"; everything else under a secret-like key is replaced.
json::value walk_member(std::string_view key, const json::value& value, const WalkRule& rule)
{
    if (!is_sensitive_key(key))
        return walk(value, rule);
    std::string normalized = normalize_secret_key(key);
    if (is_number(value) && is_counter_key(normalized))
        return value;
    if ((value.is_object() || value.is_array()) && (normalized == "tokens" || normalized == "tokenusage"))
        return walk(value, rule);
    return json::value(REDACTED);
}

json::value walk(const json::value& value, const WalkRule& rule)
{
    switch (value.kind()) {
    case json::kind::string: return walk_string(value.get_string(), rule.cut);
    case json::kind::array: {
        const auto& in = value.get_array();
        std::size_t count = rule.max_entries ? std::min(in.size(), rule.max_entries) : in.size();
        json::array out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(walk(in[i], rule));
        return out;
    }
    case json::kind::object: {
        const auto& in = value.get_object();
        json::object out;
        if (rule.max_entries && in.size() > rule.max_entries) {
            auto members = sorted_members(in);
            members.resize(rule.max_entries);
            out.reserve(members.size());
            for (const auto* m : members)
                out.emplace(m->key(), walk_member(m->key(), m->value(), rule));
        } else {
            out.reserve(in.size());
            for (const auto& m : in)
                out.emplace(m.key(), walk_member(m.key(), m.value(), rule));
        }
        return out;
    }
    default: return value;
    }
}

std::size_t string_size(std::string_view text)
{
    std::size_t size = 2;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (byte < 0x20)
            size += 6;
        else
            size += 1;
    }
    return size;
}

void add_size(const json::value& value, std::size_t limit, std::size_t& size)
{
    if (size > limit)
        return;
    switch (value.kind()) {
    case json::kind::null: size += 4; break;
    case json::kind::bool_: size += value.get_bool() ? 4 : 5; break;
    case json::kind::string: size += string_size(value.get_string()); break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: size += to_json_text(value).size(); break;
    case json::kind::array: {
        const auto& a = value.get_array();
        size += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const auto& e : a)
            add_size(e, limit, size);
        break;
    }
    case json::kind::object: {
        const auto& o = value.get_object();
        size += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& m : o) {
            size += string_size(m.key()) + 1;
            add_size(m.value(), limit, size);
        }
        break;
    }
    }
}

// --- JSON members in raw output ----------------------------------------------

constexpr std::size_t MAX_FIELD_KEY_BYTES = 256;

// The end (just past the closing quote) of a JSON string whose text starts at
// `start`: NOT_FOUND when a line ends first or the limit is reached, RAN_OUT
// when the text ends first. `nested` reads a string inside another JSON
// string, whose quotes are written \" and whose backslashes \\.
std::size_t json_string_end(std::string_view t, std::size_t start, bool nested, std::size_t limit)
{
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
            if (i < t.size() && t[i] == '\\')
                ++i;
            continue;
        }
        ++i;
    }
    return end == t.size() ? RAN_OUT : NOT_FOUND;
}

std::size_t quoted_end(std::string_view t, std::size_t start)
{
    if (t[start] == '\'') {
        std::size_t end = t.find_first_of("'\n", start + 1);
        return end == NOT_FOUND ? RAN_OUT : t[end] == '\n' ? NOT_FOUND : end + 1;
    }
    bool nested = t[start] == '\\';
    return json_string_end(t, start + (nested ? 2 : 1), nested, NOT_FOUND);
}

// The end of the object or array opening at `start`: NOT_FOUND when a line
// ends first, RAN_OUT when the text does.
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

// Spaces, tabs and terminal colour sequences (CSI), which a coloured JSON
// or YAML printer puts between a key, its colon and its value.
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

// A key as JSON text writes it (\u005f, or \\u005f inside a JSON string),
// decoded so far as the key test needs: other characters than ASCII count
// as none.
std::string decoded_key(std::string_view key)
{
    if (key.find('\\') == NOT_FOUND)
        return std::string(key);
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '\\') {
            out += key[i];
            continue;
        }
        while (i + 1 < key.size() && key[i + 1] == '\\')
            ++i;
        if (i + 1 >= key.size())
            break;
        if (key[i + 1] == 'u' && i + 5 < key.size()) {
            int code = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                int digit = hex_digit_value(key[k]);
                hex = hex && digit >= 0;
                code = code * 16 + std::max(digit, 0);
            }
            if (hex) {
                if (code < 0x80)
                    out += static_cast<char>(code);
                i += 5;
                continue;
            }
        }
        out += key[++i];
    }
    return out;
}

// The end of the member value that starts at `value`, as `json_string_end`
// reports it; NOT_FOUND too for what the rule keeps (counters, usage
// objects). A bare value reaching the end reports RAN_OUT.
std::size_t member_value_end(std::string_view text, std::size_t value, bool nested, std::string_view normalized)
{
    const std::size_t mark = nested ? 2 : 1;
    if (text.substr(value, mark) == (nested ? "\\\"" : "\""))
        return json_string_end(text, value + mark, nested, NOT_FOUND);
    if (text[value] == '{' || text[value] == '[') {
        // Counters and usage objects are no secret, as in the event walkers.
        if (normalized == "tokens" || normalized == "tokenusage")
            return NOT_FOUND;
        return json_container_end(text, value, nested);
    }
    std::size_t end = value;
    while (end < text.size() && !is_stop_char(text[end]) && text[end] != '\\' && white_space_length(text, end) == 0)
        ++end;
    bool number = end > value && (text[value] == '-' || (text[value] >= '0' && text[value] <= '9'));
    if (end == value || (number && is_counter_key(normalized)))
        return NOT_FOUND;
    return end == text.size() ? RAN_OUT : end;
}

std::string fields_pass(std::string_view text, std::size_t from, Open* open)
{
    if (text.find(':') == NOT_FOUND)
        return std::string(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        bool nested = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"';
        if (!nested && text[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t mark = nested ? 2 : 1;
        const std::string_view quote = nested ? "\\\"" : "\"";
        std::size_t key_end = json_string_end(text, i + mark, nested, MAX_FIELD_KEY_BYTES);
        if (!found(key_end)) {
            i += mark;
            continue;
        }
        std::string key = decoded_key(text.substr(i + mark, key_end - mark - i - mark));
        std::size_t colon = skip_blanks(text, key_end);
        if (colon >= text.size() || text[colon] != ':' || !is_sensitive_key(key)) {
            i += mark;
            continue;
        }
        std::size_t value = skip_blanks(text, colon + 1);
        if (value >= text.size())
            break;
        bool bare = text.substr(value, mark) != quote && text[value] != '{' && text[value] != '[';
        std::size_t value_end = member_value_end(text, value, nested, normalize_secret_key(key));
        if (value < from) {
            i = found(value_end) ? value_end : colon + 1;
            continue;
        }
        if (value_end == RAN_OUT && open) {
            out.append(text.substr(copied, value - copied));
            out.append(quote).append(REDACTED);
            open_at_end(open, Open::Kind::value, text.substr(value), nested);
            copied = text.size();
            break;
        }
        if (value_end == RAN_OUT && bare)
            value_end = text.size();
        if (!found(value_end)) {
            i = colon + 1;
            continue;
        }
        out.append(text.substr(copied, value - copied));
        out.append(quote).append(REDACTED).append(quote);
        copied = value_end;
        i = value_end;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string markers_pass(std::string_view input, std::size_t from, Open* open)
{
    std::string out(input);
    redact_private_keys(out, from, open);
    redact_url_passwords(out, from, open);
    std::string lower = ascii_lower(out);
    for (auto marker : VALUE_MARKERS)
        redact_after(out, lower, marker, false, from, open);
    redact_assignments(out, from, open);
    redact_netrc_passwords(out, from, open);
    lower = ascii_lower(out);
    for (auto prefix : TOKEN_PREFIXES)
        redact_after(out, lower, prefix, true, from, open);
    redact_aws_key_ids(out, from, open);
    return out;
}

std::string redact_output_from(std::string_view text, std::size_t from, Open* open)
{
    return markers_pass(fields_pass(text, from, open), from, open);
}

// --- pieces of one stream ----------------------------------------------------

// The words before a piece that can decide what it holds: a member's key
// (at most MAX_FIELD_KEY_BYTES) with its quotes, colon and blanks.
constexpr std::size_t STREAM_CONTEXT_BYTES = MAX_FIELD_KEY_BYTES + 64;
// An unfinished value is read again with each piece up to this size; past
// it, what follows is dropped to the end of its line.
constexpr std::size_t MAX_OPEN_VALUE_BYTES = 65'536;

// The end of an open value read again with more text, as `quoted_end`
// reports it.
std::size_t open_value_end(std::string_view text, bool nested)
{
    if (is_quote_at(text, 0))
        return quoted_end(text, 0);
    if (text[0] == '{' || text[0] == '[')
        return json_container_end(text, 0, nested);
    std::size_t end = 0;
    while (end < text.size() && !is_stop_char(text[end]) && text[end] != '\\' && white_space_length(text, end) == 0)
        ++end;
    return end == text.size() ? RAN_OUT : end;
}

// The backslash of an escape that the text's end cuts short (`\`, `\u00`),
// or NOT_FOUND.
std::size_t unfinished_escape_start(std::string_view text)
{
    std::size_t first = text.size() > 6 ? text.size() - 6 : 0;
    for (std::size_t at = text.size(); at-- > first;) {
        if (text[at] != '\\')
            continue;
        std::size_t run = text.find_last_not_of('\\', at);
        std::size_t backslashes = run == NOT_FOUND ? at + 1 : at - run;
        // The last of an odd run of backslashes begins an escape.
        if (backslashes % 2 == 0)
            return NOT_FOUND;
        if (json_escape_at(text, at))
            return NOT_FOUND;
        bool cut = at + 1 == text.size() || (text[at + 1] == 'u' && text.size() - at < 6);
        return cut ? at : NOT_FOUND;
    }
    return NOT_FOUND;
}

std::string_view closing_quote(const Open& open)
{
    if (open.text.starts_with('\''))
        return "'";
    return open.nested ? "\\\"" : "\"";
}

}  // namespace

std::string SecretStream::redact(std::string_view piece)
{
    using Kind = Open::Kind;
    std::string out;
    std::string combined = context_;
    combined.append(piece);
    std::size_t from = context_.size();
    // What continues an open credential is dropped up to `end`; one that the
    // text's end still leaves unfinished stays open.
    auto continue_at = [&](std::size_t end) {
        from = end;
        if (end < combined.size())
            open_ = Open{};
    };
    switch (open_.kind) {
    case Kind::none: break;
    case Kind::run: {
        // An escape that the last piece cut, and its replacement took, may
        // be a line break that ends the run: it is read whole and kept.
        std::size_t start = unfinished_escape_start(context_);
        if (start == NOT_FOUND || run_end(combined, start) != start)
            start = from;
        continue_at(run_end(combined, start));
        break;
    }
    case Kind::password: continue_at(authority_end(combined, from)); break;
    case Kind::line: {
        std::size_t end = combined.find('\n', from);
        from = end == NOT_FOUND ? combined.size() : end;
        if (end != NOT_FOUND)
            open_ = Open{};
        break;
    }
    case Kind::value: {
        std::string value = open_.text;
        value.append(piece);
        std::size_t end = open_value_end(value, open_.nested);
        if (end == RAN_OUT) {
            from = combined.size();
            open_.text = std::move(value);
            if (open_.text.size() > MAX_OPEN_VALUE_BYTES)
                open_ = Open{Kind::line, {}, false};
            break;
        }
        // A value that a line break or a stray quote ends is dropped up to
        // that character.
        if (!found(end))
            end = std::min(value.find_first_of("\n\"", open_.text.size()), value.size());
        else
            out.append(closing_quote(open_));
        from += end - open_.text.size();
        open_ = Open{};
        break;
    }
    case Kind::private_key: {
        std::size_t start = from - std::min(open_.pending, from);
        std::size_t end = combined.find(KEY_CLOSING, start);
        std::size_t stop = end == NOT_FOUND ? combined.size() : end;
        KeyBodyLines lines{open_.line_redacted};
        std::size_t taken = lines.walk(std::string_view(combined).substr(start, stop - start), out, end == NOT_FOUND);
        if (end == NOT_FOUND) {
            open_.line_redacted = lines.line_redacted;
            open_.pending = stop - start - taken;
            from = combined.size();
            break;
        }
        from = end;
        open_ = Open{};
        break;
    }
    }
    if (from < combined.size()) {
        std::string redacted = redact_output_from(combined, from, &open_);
        std::string_view added = std::string_view(redacted).substr(from);
        out.append(added);
        // A piece that ends in a replacement may be continued by the next.
        if (open_.kind == Kind::none && (added.ends_with(REDACTED) || added.ends_with(std::string(REDACTED) + '"')))
            open_.kind = Kind::run;
    }
    std::size_t keep = std::min(combined.size(), STREAM_CONTEXT_BYTES);
    context_ = combined.substr(combined.size() - keep);
    return out;
}

std::string redact_secret_fields(std::string_view text) { return fields_pass(text, 0, nullptr); }

std::string redact_secret_output(std::string_view text) { return redact_output_from(text, 0, nullptr); }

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

bool has_secret_text(std::string_view text)
{
    // Cheap tests first: most strings hold no marker at all; every marker,
    // assignment and URL password holds "=" or ":", and the other forms
    // (netrc entries too) have their own words.
    bool candidate = text.find_first_of("=:") != std::string_view::npos || contains(text, "-----BEGIN ") ||
                     contains(text, "password");
    for (auto prefix : TOKEN_PREFIXES)
        candidate = candidate || contains(text, prefix);
    for (auto prefix : AWS_KEY_ID_PREFIXES)
        candidate = candidate || contains(text, prefix);
    for (std::size_t at = text.find_first_of("bB"); !candidate && at != std::string_view::npos;
         at = text.find_first_of("bB", at + 1))
        candidate = equal_ignoring_ascii_case(text.substr(at, 7), "bearer ");
    return candidate && redact_secret_text(text) != text;
}

std::string redact_secret_text(std::string_view text) { return markers_pass(text, 0, nullptr); }

json::value redact_canonical_value(const json::value& value) { return walk(value, WalkRule{StringCut::none, 0}); }

json::value redact_secret_values(const json::value& value) { return walk(value, WalkRule{StringCut::none, 0}); }

json::value redact_generic_value(const json::value& value) { return walk(value, WalkRule{StringCut::generic, 96}); }

json::value redact_claude_value(const json::value& value) { return walk(value, WalkRule{StringCut::generic, 0}); }

json::value sanitize_opencode_value(const json::value& value) { return walk(value, WalkRule{StringCut::opencode, 96}); }

std::size_t compact_json_size(const json::value& value, std::size_t limit)
{
    std::size_t size = 0;
    add_size(value, limit, size);
    return size > limit ? limit + 1 : size;
}

json::value cap_claude_value(json::value value)
{
    if (compact_json_size(value, CLAUDE_VALUE_CAP_BYTES) <= CLAUDE_VALUE_CAP_BYTES)
        return value;
    std::string text = to_json_text(value, JsonKeyOrder::sorted);
    return json::value(utf8_lossy(std::string_view(text).substr(0, CLAUDE_VALUE_CAP_BYTES)));
}

}  // namespace qm
