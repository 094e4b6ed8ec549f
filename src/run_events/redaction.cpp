#include "run_events/redaction.h"

#include "common/ascii.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "run_events/canonical_event.h"
#include "run_events/json_access.h"

#include <array>
#include <charconv>
#include <cmath>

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

bool is_stop_char(char c)
{
    return c == ',' || c == ';' || c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
}

// The end of the credential run that starts at `start`.
std::size_t run_end(std::string_view text, std::size_t start)
{
    std::size_t i = start;
    while (i < text.size() && !is_stop_char(text[i]) && white_space_length(text, i) == 0)
        ++i;
    return i;
}

// Replaces the run after each occurrence of `marker`. Markers are found
// without regard to ASCII case (`lower` is the text lower-cased and kept in
// step), token prefixes exactly and only where a word starts.
void redact_after(std::string& text, std::string& lower, std::string_view marker, bool is_prefix)
{
    const std::string& haystack = is_prefix ? text : lower;
    std::size_t from = 0;
    while (true) {
        std::size_t at = haystack.find(marker, from);
        if (at == std::string::npos)
            return;
        if (is_prefix && at > 0 && is_word_char(text[at - 1])) {
            from = at + 1;
            continue;
        }
        std::size_t start = at + marker.size();
        if (start >= text.size())
            return;
        // A run that an earlier marker already replaced stays as it is.
        if (std::string_view(text).substr(start, REDACTED.size()) == REDACTED) {
            from = start + REDACTED.size();
            continue;
        }
        std::size_t end = run_end(text, start);
        if (end > start) {
            text.replace(start, end - start, REDACTED);
            lower.replace(start, end - start, REDACTED);
            from = start + REDACTED.size();
        } else {
            from = start;
        }
    }
}

bool is_key_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Replaces the body of every AWS access key id, keeping its prefix as the
// token prefixes keep theirs.
void redact_aws_key_ids(std::string& text)
{
    for (auto prefix : AWS_KEY_ID_PREFIXES) {
        std::size_t from = 0;
        while (true) {
            std::size_t at = text.find(prefix, from);
            if (at == std::string::npos)
                break;
            std::size_t start = at + prefix.size();
            std::size_t end = start;
            while (end < text.size() && end - start < AWS_KEY_ID_BODY && is_key_id_char(text[end]))
                ++end;
            bool word_start = at == 0 || !is_word_char(text[at - 1]);
            bool word_end = end == text.size() || !is_word_char(text[end]);
            if (word_start && word_end && end - start == AWS_KEY_ID_BODY) {
                text.replace(start, end - start, REDACTED);
                from = start + REDACTED.size();
            } else {
                from = at + 1;
            }
        }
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
        kept = cut_at_char_boundary(kept, MAX_EVENT_TEXT_BYTES);
    else if (cut == StringCut::opencode)
        kept = cut_at_char_boundary(kept, 65'536);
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
    if (is_number(value) && (contains(normalized, "tokens") || contains(normalized, "tokencount")))
        return value;
    if ((value.is_object() || value.is_array()) && (normalized == "tokens" || normalized == "tokenusage"))
        return walk(value, rule);
    return json::value(REDACTED);
}

json::value walk(const json::value& value, const WalkRule& rule)
{
    switch (value.kind()) {
    case json::kind::string:
        return walk_string(value.get_string(), rule.cut);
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
    default:
        return value;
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
    case json::kind::double_:
        size += to_json_text(value).size();
        break;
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
constexpr std::size_t NOT_FOUND = std::string_view::npos;

// The end (just past the closing quote) of a JSON string whose text starts at
// `start`, or NOT_FOUND. `nested` reads a string inside another JSON string,
// whose quotes are written \" and whose backslashes \\.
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
    return NOT_FOUND;
}

// The end of the object or array opening at `start`, or NOT_FOUND when the
// text ends first.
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
            if (end == NOT_FOUND)
                return NOT_FOUND;
            i = end - 1;
        } else if (c == '\n') {
            return NOT_FOUND;
        }
    }
    return NOT_FOUND;
}

std::size_t skip_blanks(std::string_view t, std::size_t i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    return i;
}

}  // namespace

std::string redact_secret_fields(std::string_view text)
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
        std::size_t colon = key_end == NOT_FOUND ? NOT_FOUND : skip_blanks(text, key_end);
        if (colon == NOT_FOUND || colon >= text.size() || text[colon] != ':' ||
            !is_sensitive_key(text.substr(i + mark, key_end - mark - i - mark))) {
            i += mark;
            continue;
        }
        std::string normalized = normalize_secret_key(text.substr(i + mark, key_end - mark - i - mark));
        std::size_t value = skip_blanks(text, colon + 1);
        std::size_t value_end = NOT_FOUND;
        if (value >= text.size()) {
            break;
        } else if (text.substr(value, mark) == quote) {
            value_end = json_string_end(text, value + mark, nested, NOT_FOUND);
        } else if (text[value] == '{' || text[value] == '[') {
            // Counters and usage objects are no secret, as in the event walkers.
            if (normalized != "tokens" && normalized != "tokenusage")
                value_end = json_container_end(text, value, nested);
        } else {
            value_end = value;
            while (value_end < text.size() && !is_stop_char(text[value_end]) && text[value_end] != '\\' &&
                   white_space_length(text, value_end) == 0)
                ++value_end;
            bool number = value_end > value && (text[value] == '-' || (text[value] >= '0' && text[value] <= '9'));
            if (value_end == value || (number && (contains(normalized, "tokens") || contains(normalized, "tokencount"))))
                value_end = NOT_FOUND;
        }
        if (value_end == NOT_FOUND) {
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

std::string redact_secret_output(std::string_view text)
{
    return redact_secret_text(redact_secret_fields(text));
}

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
    // Cheap tests first: most strings hold no marker at all, and every
    // marker holds "=" or a space after "bearer".
    bool candidate = text.find('=') != std::string_view::npos;
    for (auto prefix : TOKEN_PREFIXES)
        candidate = candidate || contains(text, prefix);
    for (auto prefix : AWS_KEY_ID_PREFIXES)
        candidate = candidate || contains(text, prefix);
    for (std::size_t at = text.find_first_of("bB"); !candidate && at != std::string_view::npos;
         at = text.find_first_of("bB", at + 1))
        candidate = equal_ignoring_ascii_case(text.substr(at, 7), "bearer ");
    return candidate && redact_secret_text(text) != text;
}

std::string redact_secret_text(std::string_view text)
{
    std::string out(text);
    std::string lower = ascii_lower(text);
    for (auto marker : VALUE_MARKERS)
        redact_after(out, lower, marker, false);
    for (auto prefix : TOKEN_PREFIXES)
        redact_after(out, lower, prefix, true);
    redact_aws_key_ids(out);
    return out;
}

json::value redact_canonical_value(const json::value& value)
{
    return walk(value, WalkRule{StringCut::none, 0});
}

json::value redact_secret_values(const json::value& value)
{
    return walk(value, WalkRule{StringCut::none, 0});
}

json::value redact_generic_value(const json::value& value)
{
    return walk(value, WalkRule{StringCut::generic, 96});
}

json::value redact_claude_value(const json::value& value)
{
    return walk(value, WalkRule{StringCut::generic, 0});
}

json::value sanitize_opencode_value(const json::value& value)
{
    return walk(value, WalkRule{StringCut::opencode, 96});
}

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
