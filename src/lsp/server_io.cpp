// Message framing, the session's writer and reader threads, and the drain
// that applies what they deliver.

#include "lsp/server_io.h"
#include "common/pipe_write.h"
#include "common/text_characters.h"

#include "lsp/session.h"

#include "common/framing.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/unique_fd.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::lsp {

namespace {

constexpr std::size_t STDOUT_CHUNK = 16'384;
constexpr std::size_t STDERR_CHUNK = 4'096;
// The error reader holds on to the last 65,536 bytes, so a server that logs heavily cannot grow
// the buffer without end.
constexpr std::size_t STDERR_KEPT = 65'536;
constexpr std::size_t STDERR_REPORTED = 8'192;

// How long the end of the server's output waits for its standard error to
// end too. A server that dies says why on standard error, and that text must
// be queued before the news of the end, whichever reader the scheduler runs
// first; a grandchild that keeps the error pipe open only delays the news.
constexpr auto STDERR_DRAIN_WAIT = std::chrono::seconds(5);

LspIncoming failed(std::string text) { return LspIncoming{LspIncoming::Kind::failed, nullptr, std::move(text)}; }

// Set by the error reader once its last text is queued.
class ErrorOutputEnd {
public:
    void mark()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // Returns at once if the mark was set earlier, because the condition is tested before
    // sleeping. The outcome of the wait is dropped: after the time limit the caller goes on just
    // as it would after the mark.
    void wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, STDERR_DRAIN_WAIT, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Writes frames in the order they were queued until the queue ends or a write fails. It owns the
// server's input, so nothing else writes to that pipe and frames cannot mix.
void stdin_writer(UniqueFd input, Channel<std::string>::Consumer queue, Channel<LspIncoming>::Producer incoming)
{
    // With the signal blocked, writing to a closed pipe fails with EPIPE, which is handled below,
    // instead of ending the whole process.
    block_sigpipe_on_this_thread();
    while (auto frame = queue.receive()) {
        int error = 0;
        if (!write_all(input.get(), *frame, error)) {
            // A broken pipe is the server gone: the output reader tells that
            // once its standard error has been read.
            if (error != EPIPE)
                incoming.send(failed(std::string("language server stdin failed: ") + std::strerror(error)));
            break;
        }
    }
    incoming.reset();
    // Closing the pipe shows the server the end of its input; shutdown_lsp_session relies on this
    // after it drops the writer.
    input.reset();
}

// Turns the byte stream into queued messages. A chunk need not line up with messages, so one read
// can yield none or several; the frame reader lives across reads for that reason.
void stdout_reader(UniqueFd output, Channel<LspIncoming>::Producer incoming, std::shared_ptr<ErrorOutputEnd> error_end)
{
    LspFrameReader reader;
    std::string chunk(STDOUT_CHUNK, '\0');
    while (true) {
        auto count = ::read(output.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            incoming.send(failed(std::strerror(errno)));
            return;
        }
        if (count == 0) {
            // The order matters: apply_lsp_incoming takes the error text of a closed session from
            // what standard error delivered, so that text has to be in the queue first.
            error_end->wait();
            incoming.send(LspIncoming{LspIncoming::Kind::closed, nullptr, {}});
            return;
        }
        auto batch = reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
        // After a framing error the start of the next message is unknown, so reading stops and the
        // session is told it failed.
        if (!batch) {
            incoming.send(failed(batch.error()));
            return;
        }
        for (auto& message : *batch) {
            // A refused send means the session no longer takes items, and the thread ends.
            if (!incoming.send(LspIncoming{LspIncoming::Kind::message, std::move(message), {}}))
                return;
        }
    }
}

// Reports once, when standard error ends, and not while the server is still writing to it. A
// session's stderr_text therefore stays unset for as long as the pipe is open.
void stderr_reader(UniqueFd error_output, Channel<LspIncoming>::Producer incoming,
                   std::shared_ptr<ErrorOutputEnd> error_end)
{
    std::string kept;
    std::string chunk(STDERR_CHUNK, '\0');
    while (true) {
        auto count = ::read(error_output.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR)
            continue;
        // A read error is treated like the end, so the mark below is still set and the output
        // reader does not sit out its full wait.
        if (count <= 0)
            break;
        kept.append(chunk.data(), static_cast<std::size_t>(count));
        if (kept.size() > STDERR_KEPT)
            kept.erase(0, kept.size() - STDERR_KEPT);
    }
    if (!kept.empty()) {
        // Converted to valid UTF-8 before the cut, since trimming the front may have split a
        // character and the limit is meant for the converted text.
        auto text = truncate_at_char_boundary(utf8_lossy(kept), STDERR_REPORTED);
        incoming.send(LspIncoming{LspIncoming::Kind::stderr_text, nullptr, std::move(text)});
    }
    // Marked after the send; the other way round the output reader could queue the end ahead of
    // the text.
    error_end->mark();
}

// Takes the encoder's result as it is, so an encoding error passes straight through to the caller.
// The send does not wait for room: a server that stops reading gives an error here instead of
// blocking whoever holds the session.
Result<void, std::string> queue_frame(LspSession& session, Result<std::string, std::string> frame)
{
    if (!frame)
        return tl::unexpected(std::move(frame).error());
    if (!session.writer)
        return tl::unexpected(std::string("language server is unavailable"));
    if (auto failure = session.writer.try_send(std::move(*frame)))
        return tl::unexpected(std::string("language server write queue is unavailable: ") +
                              send_failure_text(*failure));
    return {};
}

}  // namespace

std::string truncate_at_char_boundary(std::string_view text, std::size_t limit)
{
    return std::string(utf8_prefix(text, limit));
}

// Without an id the message is a notification, to which the server sends no response. The size
// limit applies to the JSON body, before the header is added.
Result<std::string, std::string> write_lsp_message(std::optional<std::uint64_t> id, std::string_view method,
                                                   const boost::json::value& params)
{
    boost::json::object body;
    if (id)
        body["id"] = *id;
    body["jsonrpc"] = "2.0";
    body["method"] = method;
    body["params"] = params;
    auto text = bounded_json_text(body, MAX_MESSAGE_BYTES, JsonKeyOrder::sorted);
    if (!text)
        return tl::unexpected(std::string(text.error() == JsonTextFailure::too_long
                                              ? "language server request exceeds the 2MiB limit"
                                              : "language server request could not be encoded"));
    return frame_lsp_body(*text);
}

std::string frame_lsp_body(std::string_view body) { return content_length_frame(body); }

// Each thread owns its pipe end and its side of the queues and holds no reference to the session.
// That lets ensure_lsp_session move the session after this call while the threads are already
// running.
void start_lsp_io(LspSession& session, UniqueFd input, UniqueFd output, UniqueFd error_output)
{
    auto [incoming_producer, incoming_consumer] = Channel<LspIncoming>::open(INCOMING_QUEUE_CAPACITY);
    auto [write_producer, write_consumer] = Channel<std::string>::open(WRITE_QUEUE_CAPACITY);
    // The threads meet the session only through the two queues; they end on
    // their own when the server closes its output or the session lets go.
    auto error_end = std::make_shared<ErrorOutputEnd>();
    std::thread(stdout_reader, std::move(output), incoming_producer, error_end).detach();
    std::thread(stderr_reader, std::move(error_output), incoming_producer, error_end).detach();
    std::thread(stdin_writer, std::move(input), std::move(write_consumer), std::move(incoming_producer)).detach();
    session.incoming = std::move(incoming_consumer);
    session.writer = std::move(write_producer);
}

Result<std::uint64_t, std::string> send_lsp_request(LspSession& session, std::string_view method,
                                                    const boost::json::value& params)
{
    // The id is used up even when queuing fails, so a later request does not repeat it. At the
    // maximum the counter stays put instead of wrapping to 0.
    auto id = session.next_request_id;
    if (session.next_request_id != UINT64_MAX)
        ++session.next_request_id;
    TRY(queue_frame(session, write_lsp_message(id, method, params)));
    return id;
}

Result<void, std::string> send_lsp_notification(LspSession& session, std::string_view method,
                                                const boost::json::value& params)
{
    return queue_frame(session, write_lsp_message(std::nullopt, method, params));
}

// Changes requests that are still running; finished ones keep their result or error for a later
// poll. With the id table cleared, a late response finds no request to fill.
void fail_pending_lsp_requests(LspSession& session, const std::string& text)
{
    for (auto& [id, request] : session.feature_requests) {
        if (request.status == "running") {
            request.status = "error";
            request.error = text;
        }
    }
    session.feature_request_ids.clear();
}

// Applies what has already arrived and returns without waiting. Callers run it before reading the
// session's state, which changes only when items are applied.
void drain_lsp_incoming(LspSession& session)
{
    if (!session.incoming)
        return;
    std::optional<LspIncoming> item;
    while (session.incoming.try_receive(item) == ReceiveStatus::item)
        apply_lsp_incoming(session, std::move(*item));
}

void apply_lsp_incoming(LspSession& session, LspIncoming item)
{
    switch (item.kind) {
    case LspIncoming::Kind::message: dispatch_lsp_message(session, item.message); break;
    case LspIncoming::Kind::stderr_text: session.stderr_text = std::move(item.text); break;
    case LspIncoming::Kind::closed:
        // After a deliberate shutdown the end of output is expected and must not turn the session
        // into a crashed one.
        if (session.state == LspSessionState::stopped)
            break;
        session.state = LspSessionState::crashed;
        // The server's own words are preferred; the fixed text serves when standard error was
        // empty or had not ended in time.
        session.last_error = session.stderr_text ? *session.stderr_text : "language server exited unexpectedly";
        fail_pending_lsp_requests(session, "language server exited unexpectedly");
        break;
    case LspIncoming::Kind::failed:
        session.state = LspSessionState::crashed;
        session.last_error = std::move(item.text);
        fail_pending_lsp_requests(session, "language server process failed");
        break;
    }
}

}  // namespace qm::lsp
