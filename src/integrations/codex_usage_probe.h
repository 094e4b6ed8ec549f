#pragma once
// The Codex subscription's rate limits, asked of the local Codex program in
// its app-server mode over JSON-RPC on standard input and output; the child
// is killed with its whole process group once it answered.

#include "integrations/usage_limits.h"

#include <boost/json/fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The Codex entry; every failure is the "error" entry, never a failure.
UsageLimitProviderReport probe_codex_usage(const std::string& executable_path, const std::string& refresh_time);

// The same with shorter waits for the two replies (tests).
UsageLimitProviderReport probe_codex_usage(const std::string& executable_path, const std::string& refresh_time,
                                           std::chrono::milliseconds initialize_wait,
                                           std::chrono::milliseconds rate_limits_wait);

// The object under `rateLimits` (or `rate_limits`) of a value, of its
// `result`, or of the first array element that has one.
std::optional<boost::json::value> find_rate_limits(const boost::json::value& value);

// One window of the rate limits; none unless the value is an object with a
// used share.
std::optional<UsageLimitWindow> read_codex_window(std::string_view kind, std::int64_t default_minutes,
                                                  const boost::json::value* value);

// Replaces the value of every member whose key names a secret by "[redacted]".
void redact_sensitive_fields(boost::json::value& value);

}  // namespace qm
