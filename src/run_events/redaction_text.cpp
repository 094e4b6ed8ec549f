// The passes over free text: credential markers, assignments to secret-naming
// keys, URL passwords, netrc entries, secret-key prefixes, AWS access key ids
// and private key blocks.
#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/text.h"
#include "run_events/redaction_internal.h"

#include <array>

namespace qm {

namespace secret_scan {

namespace {

using json_access::contains;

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

}  // namespace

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

}  // namespace secret_scan

bool has_secret_text(std::string_view text)
{
    using namespace secret_scan;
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

std::string redact_secret_text(std::string_view text) { return secret_scan::markers_pass(text, 0, nullptr); }

}  // namespace qm
