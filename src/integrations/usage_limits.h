#pragma once
// How much of the user's Codex and Claude subscription limits is used: the
// Codex figures from the local Codex program (codex_usage_probe.h), the
// Claude figures from Anthropic's OAuth usage endpoint with the token that
// Claude Code keeps, cached and asked again only after a delay that grows
// while the endpoint rate-limits.

#include "common/command_error.h"
#include "common/guarded.h"
#include "common/json/empty_request.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_snapshot/usage_limit_report.h"
#include "platform/http/http_client.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class IntegrationServices;
struct IntegrationSettings;

struct ClaudeUsageCacheState {
    std::optional<UsageLimitProviderReport> entry;
    std::chrono::steady_clock::time_point next_allowed{};
    std::uint32_t rate_limit_streak = 0;
};

struct ClaudeUsageCache {
    Guarded<ClaudeUsageCacheState> state;
};

struct UsageHttpResponse {
    std::string body;
    std::optional<std::chrono::seconds> retry_after;
    std::uint16_t status = 0;
};

// The response of one request: "request failed" (not sent or no reply),
// "response too large" (over 2 MiB) or "invalid response" (not UTF-8).
Result<UsageHttpResponse, std::string> read_usage_http_response(const Result<HttpResponse, HttpFailure>& sent,
                                                                std::chrono::system_clock::time_point now);

// A Retry-After value: decimal seconds (an optional "+"), or an HTTP date
// still in the future; none otherwise.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// A JSON number as a double; with `text_too`, also a string that reads
// whole as a decimal number.
std::optional<double> json_number(const boost::json::value& value, bool text_too = false);

// `resetsAt` from the JSON value of a reset member; none for a missing
// member or a value that does not read.
std::optional<std::string> reset_time_text(const boost::json::value* value);

// The Claude entry from a 2xx body of the usage endpoint.
UsageLimitProviderReport parse_claude_usage(std::string_view body, const std::string& updated_at);

// The Claude entry, from the cache while its delay lasts, else fetched.
UsageLimitProviderReport refresh_claude_usage(ClaudeUsageCache& cache, const IntegrationSettings& settings,
                                              const std::string& refresh_time);

Result<UsageLimitReport, CommandError> refresh_usage_limits(IntegrationServices& services);

Result<UsageLimitReport, CommandError> refresh_usage_limits_command(IntegrationServices& services,
                                                                    const EmptyRequest& request);

}  // namespace qm
