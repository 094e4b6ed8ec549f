#pragma once
// The command bridge's event connections: WebSocket sessions at `/events`,
// each bound to a window label, that receive every event emitted to all
// windows or to theirs. Apart from the HTTP connections because a session
// here only writes (what the pages send is read and dropped) and outlives
// the request that opened it. Private to the bridge's files.

#include "platform/shell/bridge_http.h"

#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qm::shell::bridge {

class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    // `closed` runs on the loop thread each time a session ends.
    explicit EventHub(std::function<void()> closed) : closed_(std::move(closed)) {}

    // Takes over the connection of an accepted upgrade request. The session
    // counts at once, so that no event emitted after the client has seen the
    // handshake's answer can miss it; events wait until the handshake is done.
    void open(boost::beast::tcp_stream stream, const Request& request, std::string label);

    // Queues `text` for every session (or those of `label`).
    void send(const std::optional<std::string>& label, const std::shared_ptr<const std::string>& text);

    void close_all();
    std::size_t size() const { return sessions_.size(); }

    class Session;

private:
    friend class Session;
    void forget(const std::shared_ptr<Session>& session);

    std::function<void()> closed_;
    std::set<std::shared_ptr<Session>> sessions_;
};

}  // namespace qm::shell::bridge
