#pragma once
// Credentials never reach the event store: every JSON value an agent prints
// is copied through one of the walkers below before it becomes part of an
// event. All walkers share one test for secret-like keys and one scan of
// string contents for credential markers ("Bearer ", "token=", …) and the
// prefixes of well-known secret keys; they differ only in how much of a
// value they keep.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view REDACTED = "[redacted]";

// The key with only its ASCII letters and digits, lower-cased: api_key,
// API-Key and apiKey all read "apikey".
std::string normalize_secret_key(std::string_view key);

// True when the normalised key contains token, secret, password,
// credential, cookie, auth, apikey, accesskey or privatekey.
bool is_sensitive_key(std::string_view key);

// The text with the credentials of free text replaced by "[redacted]" (the
// words that name them stay): the run of characters after every credential
// marker ("Bearer ", "password=", …; a value in quotes keeps its quotes),
// after every secret-key prefix that starts a word, and after AWS access key
// ids' prefixes; the value of an assignment to a secret-naming key
// (`password: x`, `aws_secret_access_key = x`, `{'token': 'x'}`, and the
// credential after the scheme of an `Authorization: Basic x` header); the
// password of a URL (`https://user:x@host`); each line of a private key
// block's body (its line breaks stay, so that counts of lines agree).
std::string redact_secret_text(std::string_view text);
// The text with the value of every JSON member under a secret-like key
// replaced by "[redacted]", by the rule of the walkers below; a member inside
// a JSON string (\"api_key\":\"…\"), a key written with JSON escapes
// ("api\u005fkey") and a member coloured with terminal escapes count too.
// For text that is not read as JSON, such as an agent run's raw output.
std::string redact_secret_fields(std::string_view text);
// Both of the above: the redaction of an agent run's raw output.
std::string redact_secret_output(std::string_view text);
// True when `redact_secret_text` would change the text.
bool has_secret_text(std::string_view text);

// Redacts a text that arrives in pieces (a model's message streamed word by
// word, a tool's input streamed as JSON fragments, raw output read by read)
// so that a credential split between pieces is caught as in the whole text:
// the pieces' results joined are the whole text's redaction. Where the end
// of a piece may still be a credential (the run after "Bearer ", a value
// under a secret key that has not ended), it is replaced at once and what
// continues it in the next pieces is dropped up to the credential's end: a
// line break (also one whose escape a piece cut), a URL's host and what
// follows stay. Pieces already redacted on their own are accepted too. One
// per stream.
class SecretStream {
public:
    std::string redact(std::string_view piece);

    // What the end of the text so far leaves unfinished (for the scans).
    struct Open {
        // `password`: the password of a URL, which its authority's end ends.
        enum class Kind : unsigned char { none, run, value, line, private_key, password };
        Kind kind = Kind::none;
        // A value: its text from its opening character.
        std::string text;
        // The value is a member inside a JSON string (its quotes are \").
        bool nested = false;
        // A private key: its current line has had its replacement.
        bool line_redacted = false;
        // A private key: the last bytes read, left undecided (the start of
        // a line break's escape or of the closing line), read again with
        // the next piece.
        std::size_t pending = 0;
        // A value whose quotes carry more backslashes than \" (a member of
        // a JSON string inside a nested one, \\\"): how many; 0 otherwise.
        std::size_t quote_run = 0;
    };

private:
    // The last bytes of the text so far, as it came: the words before a
    // piece that decide what the piece holds.
    std::string context_;
    Open open_;
};

// Whole values, no size limits: applied to every JSON value of a run's
// output before a parser reads it, and by the event conversion.
boost::json::value redact_canonical_value(const boost::json::value& value);
// The Codex parser's walker (the same rule as the canonical one).
boost::json::value redact_secret_values(const boost::json::value& value);
// Strings cut to 131,072 bytes, arrays and objects to their first 96
// entries (objects in key order).
boost::json::value redact_generic_value(const boost::json::value& value);
// Strings cut to 131,072 bytes, containers whole.
boost::json::value redact_claude_value(const boost::json::value& value);
// Strings cut to 65,536 bytes, arrays and objects to their first 96 entries
// (objects in key order).
boost::json::value sanitize_opencode_value(const boost::json::value& value);

// A value whose compact JSON text exceeds 131,072 bytes becomes a string of
// that text's first 131,072 bytes (a character split by the cut becomes
// U+FFFD); smaller values are returned unchanged.
boost::json::value cap_claude_value(boost::json::value value);
inline constexpr std::size_t CLAUDE_VALUE_CAP_BYTES = 131'072;

// The length of the value's compact JSON text, counting stops once it
// passes `limit` (the result is then limit + 1).
std::size_t compact_json_size(const boost::json::value& value, std::size_t limit);

}  // namespace qm
