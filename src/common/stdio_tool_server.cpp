/*
 * Reads JSON-RPC requests line by line from one descriptor, hands each to a handler and writes its
 * reply as one line to another. A line is checked for length, then UTF-8, then trimmed and parsed,
 * and must be an object with an id; a line that fails is dropped, or ends the loop where the rules
 * say so for length and UTF-8. All of this happens on the calling thread, so the next line is not
 * parsed before the current reply is written.
 */
#include "common/stdio_tool_server.h"

#include "common/json/json_text.h"
#include "common/text.h"

#include <boost/json.hpp>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace qm {

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2024-11-05";

// Lines of standard input, read through one 8 KiB buffer; an over-long line
// keeps only its first `keep` bytes while the rest is read and dropped.
class LineReader {
public:
    LineReader(int fd, std::size_t keep) : fd_(fd), keep_(keep) {}

    struct Line {
        std::string bytes;       // the kept bytes, line feed included when kept
        std::size_t length = 0;  // the whole line's length, line feed included
    };

    // None at the end of input (before any byte of a line) or on a read
    // error. With `stop_past` set, a line is given up (returned with its
    // length so far) as soon as it grows past that many bytes.
    std::optional<Line> next(std::optional<std::size_t> stop_past)
    {
        Line line;
        bool any = false;
        while (true) {
            // One read may bring several lines or part of one. What lies past a line feed stays in
            // the buffer for the next call.
            if (position_ == filled_) {
                // Input that ends without a line feed still yields its last line; only an end
                // before any byte yields none.
                if (!fill())
                    return any ? std::optional<Line>(std::move(line)) : std::nullopt;
            }
            any = true;
            std::string_view chunk(buffer_ + position_, filled_ - position_);
            std::size_t feed = chunk.find('\n');
            std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
            // Only the stored bytes are capped, while the length counts everything. With keep_ 4
            // and a six-byte line arriving as 3 + 3 bytes, 3 and then 1 are stored and the length
            // is 6.
            if (line.bytes.size() < keep_)
                line.bytes.append(chunk.substr(0, std::min(take, keep_ - line.bytes.size())));
            line.length += take;
            position_ += take;
            if (feed != std::string_view::npos)
                return line;
            // The rest of the line is still unread, and another call would return it as a line of
            // its own, so the caller has to stop here.
            if (stop_past && line.length > *stop_past)
                return line;
        }
    }

private:
    bool fill()
    {
        while (true) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                position_ = 0;
                filled_ = static_cast<std::size_t>(got);
                return true;
            }
            // A signal that interrupts the read is no end of input, so the read is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    int fd_;
    std::size_t keep_;
    char buffer_[READ_BUFFER_BYTES];
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
};

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure too; trying again could loop without progress.
        if (wrote <= 0)
            return false;
        // A write may take only part of the bytes, so the next one goes on from where it stopped.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::string_view trimmed(std::string_view text, StdioServerRules::Trim trim)
{
    switch (trim) {
    case StdioServerRules::Trim::none: return text;
    case StdioServerRules::Trim::trailing_line_ends:
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    case StdioServerRules::Trim::white_space: return qm::trim(text);
    }
    return text;
}

}  // namespace

void run_stdio_tool_server(int input_fd, int output_fd, const StdioServerRules& rules,
                           const StdioRequestHandler& handler)
{
    std::signal(SIGPIPE, SIG_IGN);
    using Rules = StdioServerRules;
    // The reader keeps one byte more than the limit, so an accepted line is always held whole.
    LineReader reader(input_fd, rules.longest_line + 1);
    bool ends_when_long = rules.long_line == Rules::LongLine::end_server;
    while (auto line = reader.next(ends_when_long ? std::optional<std::size_t>(rules.longest_line) : std::nullopt)) {
        // The line feed counts: with a limit of 10, nine bytes and a line feed pass, ten and a
        // line feed do not.
        if (line->length > rules.longest_line) {
            if (ends_when_long)
                return;
            continue;
        }
        if (!is_valid_utf8(line->bytes)) {
            if (rules.invalid_utf8 == Rules::InvalidUtf8::end_server)
                return;
            continue;
        }
        boost::system::error_code error;
        boost::json::value parsed = boost::json::parse(trimmed(line->bytes, rules.trim), error);
        // Only the presence of the id is tested, so a request whose id is null still reaches the
        // handler.
        if (error || !parsed.is_object() || !parsed.as_object().contains("id"))
            continue;
        auto reply = handler(parsed.as_object());
        if (!reply)
            continue;
        reply->text.push_back('\n');
        // The loop ends only if the write failed and both the rules and this reply ask for it;
        // otherwise the next line is read.
        if (!write_all(output_fd, reply->text) && rules.write_failure == Rules::WriteFailure::end_server &&
            reply->end_on_write_failure)
            return;
    }
}

std::string jsonrpc_result_reply(const boost::json::value& id, const boost::json::value& result)
{
    boost::json::object reply;
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = result;
    return to_json_text(reply, JsonKeyOrder::sorted);
}

std::string jsonrpc_result_reply(const boost::json::value& id, boost::json::value&& result)
{
    boost::json::object reply;
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(result);
    return to_json_text(reply, JsonKeyOrder::sorted);
}

std::string jsonrpc_error_reply(const boost::json::value& id, long long code, std::string_view message)
{
    boost::json::object reply;
    reply["error"] = boost::json::object{{"code", code}, {"message", message}};
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    return to_json_text(reply, JsonKeyOrder::sorted);
}

std::string mcp_protocol_version(const boost::json::value* params, std::optional<std::size_t> longest)
{
    if (params && params->is_object()) {
        // A version longer than the given limit is not cut but replaced by the default.
        if (const auto* version = params->as_object().if_contains("protocolVersion");
            version && version->is_string() && (!longest || version->as_string().size() <= *longest))
            return std::string(version->as_string());
    }
    return std::string(DEFAULT_PROTOCOL_VERSION);
}

}  // namespace qm
