/*
 * Starts a local executable, talks to it over its standard streams in line-delimited JSON-RPC, and
 * turns the rate limits it answers with into a usage report. The probe function drives everything:
 * it checks the file, spawns the child, gives each output pipe its own reader thread, then sends
 * the initialize request, the initialized notification and the rate-limits request in that order.
 * The readers append to lock-guarded captures, which the probe polls for the reply to each id.
 * After the exchange the child is killed and the readers joined before the captures are copied,
 * redacted, joined line by line and searched for windows. A failure on the way yields the same
 * generic error entry.
 */
#include "integrations/codex_usage_probe.h"

#include "common/ascii.h"
#include "common/guarded.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/pipe_write.h"
#include "common/text.h"
#include "git/git.h"
#include "process/piped_child.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <thread>

namespace qm {

namespace {

using namespace std::chrono_literals;

// This is 2 MiB. It bounds each stream's capture separately, and again the redacted text that is
// joined from standard output.
constexpr std::size_t CAPTURE_LIMIT = 2'097'152;
constexpr std::size_t READ_CHUNK = 8192;
constexpr std::chrono::milliseconds INITIALIZE_WAIT{30'000};
constexpr std::chrono::milliseconds RATE_LIMITS_WAIT{12'000};
constexpr std::chrono::milliseconds AFTER_EXIT_WAIT{250};
constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// The ids tie these lines to the rest of the code: the probe waits for replies 1 and 2, and
// report_from_output looks for id 2 again. Change them together. The initialized line has no id
// because it is a notification, so no reply to it is awaited.
constexpr std::string_view INITIALIZE_LINE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmarrow","version":"0.1.0"}}})";
constexpr std::string_view INITIALIZED_LINE = R"({"jsonrpc":"2.0","method":"initialized","params":{}})";
constexpr std::string_view RATE_LIMITS_LINE =
    R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":{}})";

// Filled by one reader thread while the probing thread polls it, hence the guarded alias below.
// Once overflowed is set it stays set, and the probe then fails rather than use truncated text.
struct Capture {
    std::string bytes;
    bool overflowed = false;
};
using CaptureCell = Guarded<Capture>;

// The entry carries no cause and no windows, so a caller cannot tell a missing program from a
// timeout.
UsageLimitProviderReport codex_error(const std::string& refresh_time)
{
    UsageLimitProviderReport entry;
    entry.provider = "codex";
    entry.status = "error";
    entry.message = "Codex usage could not be read.";
    entry.updated_at = refresh_time;
    return entry;
}

// Scripts and shortcuts are not the Codex program, whatever their name.
bool is_runnable_executable(const std::string& path)
{
    if (path.empty())
        return false;
    // The extension keeps its leading dot, so substr(1) is valid whenever it is not empty. The
    // comparison is on lower case: "codex.SH" is refused, while a name without an extension goes
    // on to the file checks.
    auto extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) {
        static constexpr std::array<std::string_view, 12> REFUSED = {"js",  "sh",  "bat", "cmd", "com",  "lnk",
                                                                     "ps1", "zsh", "vbs", "wsf", "bash", "fish"};
        auto lower = ascii_lower(std::string_view(extension).substr(1));
        if (std::find(REFUSED.begin(), REFUSED.end(), lower) != REFUSED.end())
            return false;
    }
    // stat follows symbolic links, so a link to a regular file passes and a directory does not.
    // One execute bit for owner, group or others is enough; whether this user may run the file
    // only shows when it is spawned.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Runs on a reader thread and owns the pipe, which it reads until end of file or a read error
// other than an interruption. The lock is taken only after read returns, so a silent child never
// keeps the polling thread from the capture.
void drain_pipe(UniqueFd pipe, std::shared_ptr<CaptureCell> cell)
{
    std::array<char, READ_CHUNK> buffer{};
    while (true) {
        auto got = ::read(pipe.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        auto capture = cell->lock();
        if (capture.poisoned())
            break;
        // With 2,097,000 bytes stored, room is 152; a read of 8192 bytes then keeps 152 and marks
        // the overflow. Filling the capture exactly to the limit is not an overflow. The inner min
        // keeps the unsigned subtraction from wrapping.
        auto room = CAPTURE_LIMIT - std::min(CAPTURE_LIMIT, capture->bytes.size());
        auto kept = std::min<std::size_t>(room, static_cast<std::size_t>(got));
        capture->bytes.append(buffer.data(), kept);
        // Reading goes on after an overflow so that the child never blocks.
        if (kept < static_cast<std::size_t>(got))
            capture->overflowed = true;
    }
}

// Text that is not exactly one JSON value gives none instead of an exception, so callers can skip
// log lines and half-received lines.
std::optional<boost::json::value> parse_line(std::string_view line)
{
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error)
        return std::nullopt;
    return value;
}

enum class ReplyState { waiting, answered, failed };

// Parses the whole capture again on each call and keeps no position. A last line that has only
// partly arrived fails to parse and is skipped, then is seen complete on a later poll.
ReplyState reply_state(CaptureCell& cell, std::int64_t id)
{
    auto capture = cell.lock();
    if (capture->overflowed)
        return ReplyState::failed;
    auto text = utf8_lossy(capture->bytes);
    for (auto line : split_lines(text)) {
        auto value = parse_line(line);
        const auto* object = value ? value->if_object() : nullptr;
        if (!object)
            continue;
        const auto* reply_id = object->if_contains("id");
        if (!reply_id || !reply_id->is_int64() || reply_id->get_int64() != id)
            continue;
        // An error member decides before a result member. An object with the right id but neither
        // of them, such as a request from the server that happens to use the same number, does not
        // end the search.
        if (object->contains("error"))
            return ReplyState::failed;
        if (object->contains("result"))
            return ReplyState::answered;
    }
    return ReplyState::waiting;
}

// Returns true only for a result with this id; an error reply, an overflow, a failed exit check,
// the child's end and the timeout all give false. The capture is examined before the clock, so a
// reply that has already arrived counts even when the timeout is zero.
bool wait_for_reply(CaptureCell& stdout_cell, PipedChild& child, std::int64_t id, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    while (true) {
        switch (reply_state(stdout_cell, id)) {
        case ReplyState::answered: return true;
        case ReplyState::failed: return false;
        case ReplyState::waiting: break;
        }
        auto now = std::chrono::steady_clock::now();
        // The outer optional is empty when the exit check itself failed, the inner one while the
        // child still runs. The first time an exit is seen is kept: an exit noticed at 100 ms lets
        // polling continue until about 350 ms, unless the deadline comes first.
        if (!exited_at) {
            auto exit = child.poll_exit();
            if (!exit)
                return false;
            if (*exit)
                exited_at = now;
        }
        // What an exited child wrote may still be in the pipe for a moment.
        if (exited_at && now - *exited_at >= AFTER_EXIT_WAIT)
            return false;
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

bool write_line(int fd, std::string_view line)
{
    // The newline ends the message, as the exchange puts one JSON message on each line.
    std::string text(line);
    text += '\n';
    return write_without_sigpipe(fd, text);
}

// Gives the parseable lines of standard output, redacted and rejoined with line feeds. Serialized
// JSON escapes line breaks inside strings, so each value stays on one line and the result can be
// split again. Standard error adds no text, but its overflow still fails the probe.
std::optional<std::string> collect_probe_output(const Capture& out, const Capture& err)
{
    if (err.overflowed || out.overflowed || out.bytes.size() > CAPTURE_LIMIT)
        return std::nullopt;
    std::string joined;
    auto text = utf8_lossy(out.bytes);
    for (auto line : split_lines(text)) {
        auto value = parse_line(line);
        if (!value)
            continue;
        redact_sensitive_fields(*value);
        if (!joined.empty())
            joined += '\n';
        joined += boost::json::serialize(*value);
    }
    // The size is checked again because redaction can lengthen the text: a one-character secret
    // becomes "[redacted]".
    if (joined.empty() || joined.size() > CAPTURE_LIMIT)
        return std::nullopt;
    return joined;
}

// Reads a whole number from an integer, a double or a string, without checking its sign; the
// caller refuses values below 1.
std::optional<std::int64_t> minutes_of(const boost::json::value& value)
{
    if (value.is_int64())
        return value.get_int64();
    if (value.is_uint64())
        return value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                   ? std::nullopt
                   : std::optional<std::int64_t>(static_cast<std::int64_t>(value.get_uint64()));
    if (value.is_double()) {
        // Fractions are cut off, so 300.9 gives 300. The bound of 9.0e18 lies below the int64
        // maximum of about 9.22e18, which keeps the cast defined.
        auto number = std::trunc(value.get_double());
        if (!std::isfinite(number) || std::fabs(number) > 9.0e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        std::string_view text = value.get_string();
        std::int64_t number = 0;
        // from_chars does not accept a leading plus, so it is stepped over: "+300" gives 300. The
        // end must be reached, so "300m" gives none.
        auto [end, error] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), text.data() + text.size(),
                                            number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// The order of the keys is their priority. A member that is present wins even when its value is
// null.
const boost::json::value* first_member(const boost::json::object& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (const auto* value = object.if_contains(key))
            return value;
    return nullptr;
}

UsageLimitProviderReport report_from_output(const std::string& output, const std::string& refresh_time)
{
    std::optional<boost::json::value> limits;
    // The answer to the request comes first: a notification the server sent
    // on its own before it (such as an empty rate-limits update at start)
    // must not hide it.
    for (auto line : split_lines(output)) {
        auto value = parse_line(line);
        const auto* object = value ? value->if_object() : nullptr;
        const auto* id = object ? object->if_contains("id") : nullptr;
        // The assignment inside the condition is intended: a line with id 2 but no limits leaves
        // the optional empty and the loop goes on.
        if (id && id->is_int64() && id->get_int64() == 2 && (limits = find_rate_limits(*value)))
            break;
    }
    // Limits found by id need no more work. Otherwise the output is tried as a single JSON value,
    // which fails once it holds several lines, and then the first line with limits is taken
    // whatever its id.
    if (limits) {
    } else if (auto whole = parse_line(output)) {
        limits = find_rate_limits(*whole);
    } else {
        for (auto line : split_lines(output)) {
            auto value = parse_line(line);
            if (!value)
                continue;
            if ((limits = find_rate_limits(*value)))
                break;
        }
    }
    UsageLimitProviderReport entry;
    entry.provider = "codex";
    entry.updated_at = refresh_time;
    const auto* object = limits ? limits->if_object() : nullptr;
    if (object) {
        if (auto session = read_codex_window("session", 300, object->if_contains("primary")))
            entry.windows.push_back(std::move(*session));
        if (auto weekly = read_codex_window("weekly", 10080, object->if_contains("secondary")))
            entry.windows.push_back(std::move(*weekly));
        if (const auto* plan = object->if_contains("planType"); plan && plan->is_string())
            entry.plan_type = std::string(plan->get_string());
    }
    // An answer without a readable window is "unavailable", not "error": the exchange worked but
    // there is nothing to show.
    entry.status = entry.windows.empty() ? "unavailable" : "ok";
    if (entry.windows.empty())
        entry.message = "No active usage windows were returned.";
    return entry;
}

}  // namespace

std::optional<boost::json::value> find_rate_limits(const boost::json::value& value)
{
    if (const auto* object = value.if_object()) {
        // A null under the key counts as absent, and the search moves on to `result`. Only
        // `result` and array elements are descended into; limits nested under another member are
        // not found.
        const auto* limits = object->if_contains("rateLimits");
        if (!limits)
            limits = object->if_contains("rate_limits");
        if (limits && !limits->is_null())
            return *limits;
        if (const auto* result = object->if_contains("result"))
            return find_rate_limits(*result);
        return std::nullopt;
    }
    if (const auto* array = value.if_array())
        for (const auto& element : *array)
            if (auto found = find_rate_limits(element))
                return found;
    return std::nullopt;
}

std::optional<UsageLimitWindow> read_codex_window(std::string_view kind, std::int64_t default_minutes,
                                                  const boost::json::value* value)
{
    const auto* object = value ? value->if_object() : nullptr;
    if (!object)
        return std::nullopt;
    const auto* share_value = first_member(*object, {"usedPercent", "used_percent", "utilization"});
    auto share = share_value ? json_number(*share_value, true) : std::nullopt;
    if (!share)
        return std::nullopt;
    // The default stays when the length is missing, unreadable or below 1, so a bad length never
    // discards a window whose share is known.
    std::int64_t minutes = default_minutes;
    if (const auto* length = first_member(*object, {"windowDurationMins", "window_duration_mins"}))
        if (auto read = minutes_of(*length); read && *read >= 1)
            minutes = *read;
    UsageLimitWindow window;
    window.kind = std::string(kind);
    // The label follows the length, not the kind: 10080 minutes gives "Weekly" even for the
    // session window, 1440 gives the kind itself, and 300 gives "5 hour". Below an hour the
    // division yields 0, which max raises to "1 hour".
    if (minutes >= 9000)
        window.label = "Weekly";
    else if (minutes >= 361)
        window.label = std::string(kind);
    else
        window.label = std::to_string(std::max<std::int64_t>(minutes / 60, 1)) + " hour";
    // A share that is not finite leaves used_percent at its default but still returns the window;
    // 130 is clamped to 100.
    if (std::isfinite(*share))
        window.used_percent = std::clamp(*share, 0.0, 100.0);
    window.resets_at = reset_time_text(first_member(*object, {"resetsAt", "resets_at"}));
    window.window_minutes = minutes;
    return window;
}

// Works in place and to any depth. Keys match by substring in lower case, so "accessToken" is
// caught by "token", and the whole value under it goes, even an object or array. The report is
// read from the redacted text, so a field it needs must not have a key that contains one of these
// words.
void redact_sensitive_fields(boost::json::value& value)
{
    static constexpr std::array<std::string_view, 10> SECRETS = {"token",        "secret", "password",
                                                                 "credential",   "cookie", "authorization",
                                                                 "api_key",      "apikey", "access_key",
                                                                 "refresh_token"};
    if (auto* array = value.if_array()) {
        for (auto& element : *array)
            redact_sensitive_fields(element);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object) {
            auto key = ascii_lower(member.key());
            bool secret = std::any_of(SECRETS.begin(), SECRETS.end(),
                                      [&](std::string_view word) { return key.find(word) != std::string::npos; });
            if (secret)
                member.value() = "[redacted]";
            else
                redact_sensitive_fields(member.value());
        }
    }
}

UsageLimitProviderReport probe_codex_usage(const std::string& executable_path, const std::string& refresh_time)
{
    return probe_codex_usage(executable_path, refresh_time, INITIALIZE_WAIT, RATE_LIMITS_WAIT);
}

// Blocks the calling thread for up to both waits plus the cleanup, so it does not belong on a
// thread that must stay responsive.
UsageLimitProviderReport probe_codex_usage(const std::string& executable_path, const std::string& refresh_time,
                                           std::chrono::milliseconds initialize_wait,
                                           std::chrono::milliseconds rate_limits_wait)
{
    if (!is_runnable_executable(executable_path))
        return codex_error(refresh_time);
    std::error_code cwd_error;
    auto working_directory = std::filesystem::current_path(cwd_error);
    // The child needs some working directory; the root stands in when the current one cannot be
    // determined, for example because it was deleted.
    if (cwd_error)
        working_directory = "/";
    auto spawned = spawn_piped_child(executable_path, {"-s", "read-only", "-a", "never", "app-server"},
                                     working_directory);
    if (!spawned) {
        log::warn("Codex usage", "the Codex program could not be started: " + spawned.error().message);
        return codex_error(refresh_time);
    }
    auto& child = **spawned;
    auto input = child.take_stdin();
    auto output = child.take_stdout();
    auto errors = child.take_stderr();
    if (!input || !output || !errors) {
        child.kill_and_reap();
        return codex_error(refresh_time);
    }
    // Each reader shares ownership of its cell. Joins have a deadline, so a reader may outlive
    // this function, and the cell must then outlive it too.
    auto stdout_cell = std::make_shared<CaptureCell>();
    auto stderr_cell = std::make_shared<CaptureCell>();
    auto out_reader = NamedThread::start("codex-usage-out", [pipe = std::move(output), stdout_cell]() mutable {
        drain_pipe(std::move(pipe), stdout_cell);
    });
    auto err_reader = NamedThread::start("codex-usage-err", [pipe = std::move(errors), stderr_cell]() mutable {
        drain_pipe(std::move(pipe), stderr_cell);
    });
    // Killing comes first so that the child's pipe ends close and a reader that did start reaches
    // end of file; joining it before that could use up the whole deadline.
    if (!out_reader || !err_reader) {
        child.kill_and_reap();
        if (out_reader)
            out_reader->join_for(READER_JOIN_DEADLINE);
        if (err_reader)
            err_reader->join_for(READER_JOIN_DEADLINE);
        return codex_error(refresh_time);
    }

    // The && chain stops at the first failing step, so the rate limits are requested only after
    // the initialize reply has arrived and the initialized line was written.
    bool exchanged = write_line(input.get(), INITIALIZE_LINE) &&
                     wait_for_reply(*stdout_cell, child, 1, initialize_wait) &&
                     write_line(input.get(), INITIALIZED_LINE) && write_line(input.get(), RATE_LIMITS_LINE) &&
                     wait_for_reply(*stdout_cell, child, 2, rate_limits_wait);
    // This cleanup runs whether or not the exchange worked. Closing the input and killing the
    // child lets the readers finish, and the joins let them store the last output before it is
    // copied.
    input.reset();
    child.kill_and_reap();
    out_reader->join_for(READER_JOIN_DEADLINE);
    err_reader->join_for(READER_JOIN_DEADLINE);
    if (!exchanged)
        return codex_error(refresh_time);

    // The copies are made under the lock because a reader that missed its join deadline could
    // still be appending.
    Capture out, err;
    {
        auto locked = stdout_cell->lock();
        out = *locked;
    }
    {
        auto locked = stderr_cell->lock();
        err = *locked;
    }
    auto collected = collect_probe_output(out, err);
    if (!collected)
        return codex_error(refresh_time);
    return report_from_output(*collected, refresh_time);
}

}  // namespace qm
