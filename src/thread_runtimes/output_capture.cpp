/*
 * Blocking loops that take an agent's output pipes from the first read to the close. The standard
 * output readers share read_lines, which frames lines and hands them to a parser; parsed events go
 * into the channel, and a refused, overlong or failed read goes in as a ReaderEnd. The standard
 * error side either keeps a bounded tail, which clean_stderr_text makes readable, or discards what
 * it reads. Each loop owns its descriptor, so returning closes the pipe.
 */
#include "thread_runtimes/output_capture.h"

#include "common/line_reader.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/claude_parser.h"
#include "run_events/generic_parser.h"
#include "run_events/opencode_parser.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qm {

namespace {

// A read that retries EINTR; the byte count, 0 at the end, -1 on error.
ssize_t read_some(int fd, char* data, std::size_t size)
{
    while (true) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Takes off one line feed at most: "a\r\n" becomes "a\r", and a last line that ended without a
// line feed is returned unchanged.
std::string_view without_line_feed(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    return line;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n\f") == std::string_view::npos; }

std::optional<std::string> claude_session_id(const ProviderEvent& event)
{
    if (const auto* started = std::get_if<provider_events::SessionStarted>(&event))
        return started->session_id;
    if (const auto* updated = std::get_if<provider_events::SessionUpdated>(&event))
        return updated->session_id;
    return std::nullopt;
}

// The common frame of the three readers: `handle` gets each line and says
// whether to go on.
template <class Handle>
void read_lines(UniqueFd pipe, ReaderChannel::Producer& sender, bool skip_blank, Handle handle)
{
    LineReader reader(pipe.get());
    std::string line;
    while (true) {
        auto status = reader.next(line, MAX_THREAD_OUTPUT_LINE);
        if (status == LineReader::Status::end)
            break;
        // Both failures are reported before the loop stops, while a plain end of stream sends no
        // ReaderEnd at all.
        if (status == LineReader::Status::too_long) {
            sender.send(ReaderEnd{ReaderEndReason::line_too_long});
            break;
        }
        if (status == LineReader::Status::failed) {
            sender.send(ReaderEnd{ReaderEndReason::read_failed});
            break;
        }
        if (skip_blank && is_blank_line(line))
            continue;
        if (!handle(std::string_view(line)))
            break;
    }
    // Closing before the sender goes lets a still-writing agent meet a
    // broken pipe rather than block.
    pipe.reset();
    sender.reset();
}

}  // namespace

void read_claude_stdout(UniqueFd pipe, ReaderChannel::Producer sender)
{
    ClaudeMessageScopes scopes;
    read_lines(std::move(pipe), sender, false, [&](std::string_view line) {
        auto events = parse_claude_stream_event(without_line_feed(line), scopes);
        if (!events) {
            sender.send(ReaderEnd{ReaderEndReason::refused});
            return false;
        }
        // One line can yield several events. The session id is copied out before the event is
        // moved into the channel, and a failed send ends the reader at once.
        for (auto& event : *events) {
            auto session = claude_session_id(event);
            if (!sender.send(ReaderResult{std::move(event), std::move(session)}))
                return false;
        }
        return true;
    });
}

void read_opencode_stdout(UniqueFd pipe, ReaderChannel::Producer sender)
{
    read_lines(std::move(pipe), sender, false, [&](std::string_view line) {
        auto parsed = parse_opencode_event(without_line_feed(line));
        // Returning the result of the send, not false, is what lets reading go on after a refused
        // line.
        if (!parsed)
            return sender.send(ReaderEnd{ReaderEndReason::refused});
        return sender.send(ReaderResult{std::move(parsed->event), std::move(parsed->session_id)});
    });
}

void read_generic_stdout(UniqueFd pipe, ReaderChannel::Producer sender)
{
    read_lines(std::move(pipe), sender, true, [&](std::string_view line) {
        auto parsed = parse_generic_line(without_line_feed(line));
        if (!parsed)
            return sender.send(ReaderEnd{ReaderEndReason::refused});
        return sender.send(ReaderResult{std::move(parsed->event), std::move(parsed->session_id)});
    });
}

void keep_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail)
{
    std::vector<char> chunk(8192);
    while (true) {
        ssize_t n = read_some(pipe.get(), chunk.data(), chunk.size());
        if (n <= 0)
            break;
        auto guard = tail->lock();
        if (guard.poisoned())
            break;
        guard->append(chunk.data(), static_cast<std::size_t>(n));
        // The tail is cut after each append, so with 8,192-byte reads it peaks at 24,576 bytes and
        // then loses its oldest 8,192. The cut counts bytes and may split a character.
        if (guard->size() > STDERR_TAIL_BYTES)
            guard->erase(0, guard->size() - STDERR_TAIL_BYTES);
    }
}

void drain_pipe_to_end(UniqueFd pipe, std::size_t chunk_size)
{
    // A read of zero bytes returns 0, which would look like the end of the stream, so a chunk size
    // of 0 becomes 1.
    std::vector<char> chunk(chunk_size == 0 ? 1 : chunk_size);
    while (read_some(pipe.get(), chunk.data(), chunk.size()) > 0) {
    }
}

void drain_pipe_bounded(UniqueFd pipe)
{
    std::vector<char> chunk(8192);
    std::size_t total = 0;
    while (total < BOUNDED_DRAIN_BYTES) {
        ssize_t n = read_some(pipe.get(), chunk.data(), chunk.size());
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
}

std::string clean_stderr_text(std::string_view tail)
{
    // Decoding comes first because the tail may begin inside a character. In ESC "[31mred" the
    // loop below drops everything through the "m" and keeps "red"; "a\r\nb" becomes "a\nb".
    std::string decoded = utf8_lossy(tail);
    std::string kept;
    std::size_t pos = 0;
    while (pos < decoded.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(decoded, pos);
        if (c == 0x1B) {
            // An escape sequence runs up to and including the next ASCII letter.
            while (pos < decoded.size()) {
                char letter = decoded[pos++];
                if ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))
                    break;
            }
            continue;
        }
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control && c != '\t' && c != '\n')
            continue;
        kept.append(decoded, start, pos - start);
    }
    std::string text(trim(kept));
    if (text.size() > 2048) {
        // The cut to 2,048 bytes can leave white space at the new end, hence the second trim.
        text.resize(utf8_prefix(text, 2048).size());
        text = std::string(trim(text));
    }
    return text;
}

}  // namespace qm
