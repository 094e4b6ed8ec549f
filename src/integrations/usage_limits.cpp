/*
 * Reports how much of their usage limits the user's Codex and Claude sign-ins have consumed.
 * refresh_usage_limits reads the preferences, asks the enabled providers and filters their windows
 * by the user's selection; a failed Claude request becomes an entry with a status and message,
 * while unreadable preferences fail the whole command. Codex is probed through its executable,
 * Claude through an HTTP request with a stored token. The Claude entry, its next allowed time and
 * the rate limit streak live in ClaudeUsageCache, locked from the check to the store.
 * read_usage_http_response also serves the provider diagnostics.
 */
#include "integrations/usage_limits.h"

#include "agents/agent_detection.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/time.h"
#include "integrations/codex_usage_probe.h"
#include "integrations/integration_services.h"
#include "preferences/preferences.h"
#include "preferences/preferences_record.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qm {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t CREDENTIALS_LIMIT = 1'048'576;
constexpr std::size_t USAGE_BODY_LIMIT = 2'097'152;
// These delays set how long the stored Claude entry is served before the next attempt. A longer
// Retry-After from the server lengthens the wait; the cap applies to the back-off computed here,
// not to the server's value.
constexpr std::chrono::seconds CREDENTIALS_MISSING_DELAY{60};
constexpr std::chrono::seconds FAILURE_DELAY{60};
constexpr std::chrono::seconds RATE_LIMIT_DELAY{300};
constexpr std::chrono::seconds RATE_LIMIT_CAP{3600};
constexpr std::chrono::seconds SUCCESS_DELAY{600};
// 9999-12-31T23:59:59.999Z: the last instant RFC 3339 can write.
constexpr std::int64_t LAST_WRITABLE_MILLISECONDS = 253'402'300'799'999;

std::string millisecond_text(std::int64_t milliseconds)
{
    return format_rfc3339(SystemTime(std::chrono::milliseconds(milliseconds)), FractionDigits::Milliseconds);
}

// Accepts seconds or milliseconds since 1970: 1,700,000,000 is taken as seconds and
// 1,700,000,000,000 as milliseconds, and both give the same instant. Negative numbers become 0,
// the start of 1970.
std::optional<std::string> epoch_number_text(double number)
{
    // Text such as "inf" or "nan" passes decimal_number, so it is stopped here.
    if (!std::isfinite(number))
        return std::nullopt;
    if (number < 0)
        number = 0;
    // Larger than ten billion: milliseconds, else seconds.
    double milliseconds = number > 10'000'000'000.0 ? std::floor(number) : std::floor(number) * 1000.0;
    // Compared as a double before the cast, because converting a value out of the integer's range
    // is undefined.
    if (milliseconds > static_cast<double>(LAST_WRITABLE_MILLISECONDS))
        return std::nullopt;
    return millisecond_text(static_cast<std::int64_t>(milliseconds));
}

std::optional<double> decimal_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    double number = 0;
    // The whole text has to be the number: "12.5" passes, "12.5%" and " 12" do not, since
    // std::from_chars skips no blanks.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::string add_seconds_text(std::chrono::system_clock::time_point now, std::chrono::seconds delay)
{
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now + delay),
                          FractionDigits::Milliseconds);
}

// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" and the other RFC 2822 forms
// (weekday optional, a numeric zone).
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text)
{
    std::string value(trim(text));
    // The weekday is cut off without being compared with the date.
    if (auto comma = value.find(','); comma != std::string::npos)
        value = value.substr(comma + 1);
    std::istringstream in(value);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string month_name, zone;
    char colon1 = 0, colon2 = 0;
    if (!(in >> day >> month_name >> year >> hour >> colon1 >> minute >> colon2 >> second) || colon1 != ':' ||
        colon2 != ':')
        return std::nullopt;
    in >> zone;
    static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto month = std::find(MONTHS.begin(), MONTHS.end(), month_name);
    // Second 60 is let through for leap seconds and rolls into the next minute in the addition
    // below. Month names must match in case.
    if (month == MONTHS.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1900)
        return std::nullopt;
    int offset_minutes = 0;
    if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z" || zone.empty()) {
        offset_minutes = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
               std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        offset_minutes = std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(3, 2));
        if (zone[0] == '-')
            offset_minutes = -offset_minutes;
    } else {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(year),
                                     std::chrono::month(static_cast<unsigned>(month - MONTHS.begin() + 1)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the range check above lets through, such as 30 Feb.
    if (!date.ok())
        return std::nullopt;
    // The zone offset is subtracted to reach UTC: 10:00 with +0200 has an offset of 120 minutes
    // and gives 08:00.
    auto at = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
              std::chrono::seconds(second) - std::chrono::minutes(offset_minutes);
    return std::chrono::system_clock::time_point(at);
}

UsageLimitProviderReport claude_entry(std::string status, std::optional<std::string> message,
                                      const std::string& updated_at)
{
    UsageLimitProviderReport entry;
    entry.provider = "claude";
    entry.status = std::move(status);
    entry.message = std::move(message);
    entry.updated_at = updated_at;
    return entry;
}

std::optional<std::filesystem::path> claude_credentials_folder()
{
    // CLAUDE_CONFIG_DIR names the folder itself and takes precedence; the profile folder gets
    // ".claude" appended. With neither set, the refresh reports missing credentials.
    if (const char* folder = std::getenv("CLAUDE_CONFIG_DIR"))
        return std::filesystem::path(folder);
    if (const char* profile = std::getenv("USERPROFILE"))
        return std::filesystem::path(profile) / ".claude";
    return std::nullopt;
}

// The access token of Claude Code's sign-in; it is never logged or cached.
std::optional<std::string> read_claude_access_token()
{
    auto folder = claude_credentials_folder();
    if (!folder)
        return std::nullopt;
    auto path = *folder / ".credentials.json";
    auto real = canonical_path(path);
    if (!real)
        return std::nullopt;
    auto text = read_small_file(*real, CREDENTIALS_LIMIT);
    if (!text)
        return std::nullopt;
    boost::system::error_code parse_error;
    auto parsed = boost::json::parse(*text, parse_error);
    if (parse_error || !parsed.is_object())
        return std::nullopt;
    const auto* oauth = parsed.get_object().if_contains("claudeAiOauth");
    if (!oauth || !oauth->is_object())
        return std::nullopt;
    const auto* token = oauth->get_object().if_contains("accessToken");
    if (!token || !token->is_string())
        return std::nullopt;
    std::string_view value = token->get_string();
    // The token becomes a header value, where a line break would end the header and start another
    // one.
    if (value.size() < 16 || value.size() > 16384 || has_nul_or_line_break(value))
        return std::nullopt;
    return std::string(value);
}

// Builds one window, or none when neither "utilization" nor its fallback "used_percentage"
// supplies a number. The number is read as a percentage, not a fraction: 42.5 stays 42.5 and 130
// becomes 100. A missing reset time does not drop the window.
std::optional<UsageLimitWindow> claude_window(const boost::json::value* value, const char* kind, const char* label,
                                              std::int64_t minutes)
{
    if (!value || !value->is_object())
        return std::nullopt;
    const auto& object = value->get_object();
    const auto* share = object.if_contains("utilization");
    if (!share)
        share = object.if_contains("used_percentage");
    auto number = share ? json_number(*share) : std::nullopt;
    if (!number)
        return std::nullopt;
    UsageLimitWindow window;
    window.kind = kind;
    window.label = label;
    window.window_minutes = minutes;
    if (std::isfinite(*number))
        window.used_percent = std::clamp(*number, 0.0, 100.0);
    window.resets_at = reset_time_text(object.if_contains("resets_at"));
    return window;
}

// A kind other than "session" counts as weekly. An empty selection leaves no windows, yet the
// provider's entry stays in the report.
std::vector<UsageLimitWindow> selected_windows(std::vector<UsageLimitWindow> windows,
                                               const std::vector<UsageLimitWindowKind>& selection)
{
    std::vector<UsageLimitWindow> kept;
    for (auto& window : windows) {
        auto kind = window.kind == "session" ? UsageLimitWindowKind::session : UsageLimitWindowKind::weekly;
        if (std::find(selection.begin(), selection.end(), kind) != selection.end())
            kept.push_back(std::move(window));
    }
    return kept;
}

// Returns the first enabled entry for the provider. The pointer leads into preferences, which must
// outlive its use.
const UsageLimitProviderPreference* enabled_entry(const UsageLimitPreferences& preferences, UsageLimitProvider provider)
{
    for (const auto& entry : preferences.providers)
        if (entry.provider == provider && entry.enabled)
            return &entry;
    return nullptr;
}

std::optional<std::string> codex_executable(const boost::json::array& catalogue)
{
    for (const auto& agent : catalogue) {
        const auto* object = agent.if_object();
        if (!object)
            continue;
        const auto* id = object->if_contains("id");
        const auto* path = object->if_contains("executablePath");
        // A codex entry without a path is passed over and the search goes on.
        if (id && id->is_string() && id->get_string() == "codex" && path && path->is_string())
            return std::string(path->get_string());
    }
    return std::nullopt;
}

}  // namespace

// An integer beyond 2^53 may be rounded in the conversion to double. Text is considered when the
// caller asks for it through text_too.
std::optional<double> json_number(const boost::json::value& value, bool text_too)
{
    if (value.is_double())
        return value.get_double();
    if (value.is_int64())
        return static_cast<double>(value.get_int64());
    if (value.is_uint64())
        return static_cast<double>(value.get_uint64());
    if (text_too && value.is_string())
        return decimal_number(value.get_string());
    return std::nullopt;
}

// Takes both forms of the header, a count of seconds or an HTTP date, and returns the wait from
// now. "120" and "+120" give 120 seconds; a date 90.7 seconds ahead gives 90, and one that is not
// in the future gives none.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now)
{
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
        return std::nullopt;
    std::string_view digits = value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // An overflowing count is not a number, and no date either.
        if (error == std::errc() && end == digits.data() + digits.size() && seconds <= 1'000'000'000'000LL)
            return std::chrono::seconds(seconds);
        return std::nullopt;
    }
    auto moment = parse_http_date(value);
    if (!moment || *moment <= now)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*moment - now);
}

// Turns the outcome of a request into a checked response. A status such as 404 or 429 is still a
// success here; the callers judge it. The error is one of three fixed phrases without text from
// the server, and refresh_claude_usage writes it to the log.
Result<UsageHttpResponse, std::string> read_usage_http_response(const Result<HttpResponse, HttpFailure>& sent,
                                                                std::chrono::system_clock::time_point now)
{
    if (!sent)
        return tl::unexpected(
            std::string(sent.error() == HttpFailure::too_large ? "response too large" : "request failed"));
    UsageHttpResponse response;
    response.status = static_cast<std::uint16_t>(sent->status);
    if (auto retry = sent->header("retry-after"))
        response.retry_after = parse_retry_after(*retry, now);
    if (sent->body.size() > USAGE_BODY_LIMIT)
        return tl::unexpected(std::string("response too large"));
    if (!is_valid_utf8(sent->body))
        return tl::unexpected(std::string("invalid response"));
    response.body = sent->body;
    return response;
}

std::optional<std::string> reset_time_text(const boost::json::value* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_string()) {
        auto text = trim(std::string_view(value->get_string()));
        // Tried before the date, so an epoch number in quotes works as well. A date is not
        // mistaken for one, as decimal_number must consume the whole text.
        if (auto number = decimal_number(text))
            return epoch_number_text(*number);
        auto parsed = parse_rfc3339(text);
        if (!parsed)
            return std::nullopt;
        // A time with another offset keeps it instead of being converted to UTC.
        if (parsed->offset_minutes == 0)
            return format_rfc3339(parsed->time, FractionDigits::Milliseconds);
        return format_rfc3339_with_offset(parsed->time, parsed->offset_minutes, FractionDigits::Milliseconds);
    }
    if (auto number = json_number(*value))
        return epoch_number_text(*number);
    return std::nullopt;
}

// A body that is not JSON, not an object or without usable windows gives "unavailable" rather than
// "ok". refresh_claude_usage then neither resets the streak nor applies the long success delay, so
// the shorter failure delay holds.
UsageLimitProviderReport parse_claude_usage(std::string_view body, const std::string& updated_at)
{
    boost::system::error_code error;
    auto parsed = boost::json::parse(body, error);
    if (error)
        parsed = nullptr;
    const auto* object = parsed.if_object();
    auto entry = claude_entry("ok", std::nullopt, updated_at);
    if (object) {
        // The lengths are in minutes: 5 * 60 = 300, and 7 * 24 * 60 = 10080 below.
        if (auto session = claude_window(object->if_contains("five_hour"), "session", "5 hour", 300))
            entry.windows.push_back(std::move(*session));
        if (auto weekly = claude_window(object->if_contains("seven_day"), "weekly", "Weekly", 10080))
            entry.windows.push_back(std::move(*weekly));
    }
    if (entry.windows.empty()) {
        entry.status = "unavailable";
        entry.message = "No active usage windows were returned.";
    }
    return entry;
}

UsageLimitProviderReport refresh_claude_usage(ClaudeUsageCache& cache, const IntegrationSettings& settings,
                                              const std::string& refresh_time)
{
    // Held for the whole refresh, request included, so that two refreshes
    // never ask the endpoint twice.
    auto state = cache.state.lock();
    // Failures are stored too, so a failing endpoint is not asked again early. The stored entry
    // comes back with the time of its own refresh, not with refresh_time.
    if (state->entry && std::chrono::steady_clock::now() < state->next_allowed)
        return *state->entry;

    UsageLimitProviderReport entry;
    std::chrono::seconds delay{0};
    std::optional<std::uint16_t> status;
    // Read anew for each attempt, so a fresh sign-in is picked up without a restart.
    auto token = read_claude_access_token();
    if (!token) {
        entry = claude_entry("unavailable", "Claude credentials were not found.", refresh_time);
        delay = CREDENTIALS_MISSING_DELAY;
    } else {
        HttpRequest request;
        request.url = settings.anthropic_api_base + "/api/oauth/usage";
        // The request carries the user's token, so it must not go over plain http.
        request.https_only = true;
        request.ca_bundle = settings.ca_bundle;
        request.headers = {{"anthropic-beta", "oauth-2025-04-20"}, {"Authorization", "Bearer " + *token}};
        request.body_limit = USAGE_BODY_LIMIT;
        auto response = read_usage_http_response(send_http_request(request), std::chrono::system_clock::now());
        if (response)
            status = response->status;
        // An empty status, left by a failed request, does not equal 429 and takes the shorter
        // delay.
        delay = status == 429 ? RATE_LIMIT_DELAY : FAILURE_DELAY;
        if (response && response->retry_after)
            delay = std::max(delay, *response->retry_after);
        if (!response) {
            log::warn("Claude usage", "the usage request failed: " + response.error());
            entry = claude_entry("error", "Claude usage is temporarily unavailable. Retrying automatically.",
                                 refresh_time);
        } else if (*status >= 200 && *status <= 299) {
            entry = parse_claude_usage(response->body, refresh_time);
        } else if (*status == 401 || *status == 403) {
            entry = claude_entry("error", "Claude usage could not authenticate. Check your Claude Code sign-in.",
                                 refresh_time);
        } else if (*status == 429) {
            entry = claude_entry("error",
                                 "Claude usage is rate limited. Retrying automatically after the server cooldown.",
                                 refresh_time);
        } else {
            log::warn("Claude usage", "the usage endpoint answered HTTP " + std::to_string(*status));
            entry = claude_entry("error", "Claude usage is temporarily unavailable. Retrying automatically.",
                                 refresh_time);
        }
    }
    if (status == 429) {
        if (state->rate_limit_streak < UINT32_MAX)
            ++state->rate_limit_streak;
        // Doubles the wait with the streak: 300, 600, 1200 and 2400 seconds, then 4800 cut to
        // 3600. The streak is at least 1 here, so the subtraction cannot wrap, and the shift stops
        // at 4 so that the multiplication stays small.
        auto shift = std::min<std::uint32_t>(state->rate_limit_streak - 1, 4);
        auto back_off = std::min(RATE_LIMIT_DELAY * (1 << shift), RATE_LIMIT_CAP);
        delay = std::max(delay, back_off);
    } else if (entry.status == "ok") {
        // Other errors leave the streak as it is, so a rate limit that follows them continues from
        // the longer wait.
        state->rate_limit_streak = 0;
        delay = std::max(delay, SUCCESS_DELAY);
    }
    // The wall clock serves the text in the report, the steady clock the gate, which a change of
    // the system time then cannot open or block.
    entry.retry_at = add_seconds_text(std::chrono::system_clock::now(), delay);
    state->next_allowed = std::chrono::steady_clock::now() + delay;
    state->entry = entry;
    return entry;
}

Result<UsageLimitReport, CommandError> refresh_usage_limits(IntegrationServices& services)
{
    UsageLimitReport report;
    report.updated_at = now_rfc3339();
    auto effective = load_effective_runtime_preferences(services.database());
    if (!effective) {
        log::error("usage limits", "the preferences could not be read: " + effective.error().debug_string());
        return tl::unexpected(INTEGRATION_OPERATION_FAILED);
    }
    auto preferences = deserialize_runtime_preferences(*effective);
    if (!preferences) {
        log::error("usage limits", "the preferences do not read: " + preferences.error());
        return tl::unexpected(INTEGRATION_OPERATION_FAILED);
    }
    const auto& limits = preferences->usage_limits;
    const auto* codex = enabled_entry(limits, UsageLimitProvider::codex);
    const auto* claude = enabled_entry(limits, UsageLimitProvider::claude);
    if (codex) {
        auto catalogue = services.agent_catalog ? services.agent_catalog() : agent_capability_catalog_json();
        // Without a Codex executable the report has no Codex entry, whereas an enabled Claude gets
        // one even when its credentials are missing.
        if (auto path = codex_executable(catalogue)) {
            auto entry = probe_codex_usage(*path, report.updated_at);
            entry.windows = selected_windows(std::move(entry.windows), codex->windows);
            report.providers.push_back(std::move(entry));
        }
    }
    if (claude) {
        auto entry = refresh_claude_usage(services.claude_usage_cache(), services.settings(), report.updated_at);
        // Filters a copy. The cache keeps the unfiltered windows, so a changed selection takes
        // effect without a new request.
        entry.windows = selected_windows(std::move(entry.windows), claude->windows);
        report.providers.push_back(std::move(entry));
    }
    return report;
}

Result<UsageLimitReport, CommandError> refresh_usage_limits_command(IntegrationServices& services, const EmptyRequest&)
{
    return refresh_usage_limits(services);
}

}  // namespace qm
