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

// The text with the run of characters after every credential marker, and
// after every secret-key prefix that starts a word, replaced by
// "[redacted]"; the markers themselves stay.
std::string redact_secret_text(std::string_view text);
// The text with the value of every JSON member under a secret-like key
// replaced by "[redacted]", by the rule of the walkers below; a member inside
// a JSON string (\"api_key\":\"…\") counts too. For text that is not read
// as JSON, such as an agent run's raw output.
std::string redact_secret_fields(std::string_view text);
// Both of the above: the redaction of an agent run's raw output.
std::string redact_secret_output(std::string_view text);
// True when `redact_secret_text` would change the text.
bool has_secret_text(std::string_view text);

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
