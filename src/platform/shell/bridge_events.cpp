// The command bridge's event connections (see bridge_events.h): the
// WebSocket handshake, the queue of events each session writes in order,
// and the end of a session that falls behind or fails.

#include "platform/shell/bridge_events.h"

#include "platform/shell/bridge_rules.h"

#include <boost/beast/websocket.hpp>

#include <deque>

namespace qm::shell::bridge {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

}  // namespace

// One WebSocket client. Each pending handler holds a shared pointer to the session, so it lives
// until its last operation has completed, even after the hub has dropped it. It must therefore be
// owned by a shared_ptr before accept runs.
class EventHub::Session : public std::enable_shared_from_this<EventHub::Session> {
public:
    Session(beast::tcp_stream stream, std::string label, std::weak_ptr<EventHub> hub)
        : ws_(std::move(stream)), label_(std::move(label)), hub_(std::move(hub))
    {
    }

    const std::string& label() const { return label_; }

    void accept(const Request& request)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The pages only listen; what they send is read and dropped.
        ws_.read_message_max(64 * 1024);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            // The session may have been closed while the handshake ran. It must not be marked open
            // then, and close returns at once.
            if (ec || self->closed_)
                return self->close();
            self->open_ = true;
            // Sends what was queued during the handshake, when send only stored messages.
            if (!self->queue_.empty())
                self->write();
            self->read();
        });
    }

    void send(const std::shared_ptr<const std::string>& message)
    {
        if (closed_)
            return;
        // The message being written still counts towards the limit. A client that reaches it is
        // disconnected instead of silently missing events.
        if (queue_.size() >= MAX_QUEUED_EVENTS)
            return close();
        queue_.push_back(message);
        // A size of 1 means that the new message is alone and no write is running. Otherwise the
        // running write's handler picks it up, because a WebSocket stream allows only one write at
        // a time.
        if (open_ && queue_.size() == 1)
            write();
    }

    void close()
    {
        if (closed_)
            return;
        // Set before the hub is told, so that a repeated call, such as one from a handler failing
        // on the closed socket, ends at the check above.
        closed_ = true;
        queue_.clear();
        beast::get_lowest_layer(ws_).close();
        // The hub may already be gone, and then there is no set to leave.
        if (auto hub = hub_.lock())
            hub->forget(shared_from_this());
    }

private:
    // A read is kept pending because the stream handles pings and close frames while reading, and
    // its error shows that the client has left.
    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            // Discards the message so that the buffer does not grow over the session's life.
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void write()
    {
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec)
                                return self->close();
                            // A write can succeed just before close empties the queue, and
                            // pop_front on an empty queue would be undefined.
                            if (self->closed_)
                                return;
                            self->queue_.pop_front();
                            if (!self->queue_.empty())
                                self->write();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::string label_;
    std::weak_ptr<EventHub> hub_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool open_ = false;
    bool closed_ = false;
};

void EventHub::open(beast::tcp_stream stream, const Request& request, std::string label)
{
    // The session gets a weak pointer, so hub and session do not keep each other alive. The hub
    // itself must be owned by a shared_ptr for this pointer to work.
    auto session = std::make_shared<Session>(std::move(stream), std::move(label), weak_from_this());
    sessions_.insert(session);
    session->accept(request);
}

void EventHub::send(const std::optional<std::string>& label, const std::shared_ptr<const std::string>& text)
{
    // Copied: a failing send removes its session from the set.
    auto sessions = sessions_;
    for (const auto& session : sessions)
        if (!label || session->label() == *label)
            session->send(text);
}

// Iterates over a copy because each close calls forget, which erases from the set.
void EventHub::close_all()
{
    auto sessions = sessions_;
    for (const auto& session : sessions)
        session->close();
}

void EventHub::forget(const std::shared_ptr<Session>& session)
{
    // The callback runs only if the session was really in the set, so once per session, and after
    // the removal, so size() no longer counts it.
    if (sessions_.erase(session) && closed_)
        closed_();
}

}  // namespace qm::shell::bridge
