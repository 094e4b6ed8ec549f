// The command bridge (see bridge_server.h): listening, accepting and making
// room for connections, starting (setup hook, bridge file, announcement) and
// exiting, and the calls the owner makes from any thread. What a request is
// answered with is in bridge_routing.cpp; the connections themselves are in
// bridge_http.cpp (HTTP) and bridge_events.cpp (the events WebSocket); the
// state they share is in bridge_server_impl.h.

#include "platform/shell/bridge_server.h"

#include "common/close_on_exec_acceptor.h"
#include "common/json/json_text.h"
#include "common/named_thread.h"
#include "platform/resources/process_resources.h"
#include "platform/shell/bridge_server_impl.h"

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include <csignal>
#include <iostream>

namespace qm::shell {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Separates shortages that last until something is freed from failures of a single connection:
// on_accepted pauses for the first kind and retries at once for the second. Asio names the
// per-process file limit (no_descriptors) but not the system-wide one, so ENFILE is compared by
// its number.
bool out_of_resources(const beast::error_code& ec)
{
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec.value() == ENFILE;
}

}  // namespace

// Fills in what start_serving and the sessions rely on: port, origin, token, connection limit and
// event hub. The port comes from the options, else from the environment, where an empty variable
// counts as unset, else it stays 0.
Result<void, std::string> BridgeServer::Impl::listen()
{
    std::uint16_t wanted = 0;
    if (options.port) {
        wanted = *options.port;
    } else if (const char* text = std::getenv("QUILLMARROW_BRIDGE_PORT"); text && *text) {
        auto parsed = bridge::parse_port(text);
        if (!parsed)
            return tl::unexpected("QUILLMARROW_BRIDGE_PORT must be a port number from 0 to 65535, not `" +
                                  std::string(text) + "`");
        wanted = *parsed;
    }
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), wanted);
    ec = listen_close_on_exec(acceptor, endpoint);
    if (ec)
        return tl::unexpected("the command bridge cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " +
                              ec.message());
    // A wanted port of 0 lets the system pick a free one, so the real number is known only after
    // listening; the origin and the page address must be built from this one.
    port = acceptor.local_endpoint().port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    page_url = origin + "/";
    main_caller = Caller{ExecutionContext::Local, page_url, "main", "main"};
    auto fresh = bridge::random_token();
    if (!fresh)
        return tl::unexpected(std::string("no random bytes for the bridge token"));
    token = std::move(*fresh);
    max_connections = options.max_connections.value_or(connection_limit(open_file_limit()));
    // The bridge owns the hub, so the hub's callback holds the bridge weakly; a shared pointer
    // here would keep both alive for good.
    events = std::make_shared<bridge::EventHub>([weak = weak_from_this()] {
        if (auto impl = weak.lock())
            impl->connection_closed();
    });
    return {};
}

// Runs as a handler on the loop thread. A failing step records start_error and stops the loop, and
// run() then returns that error instead of the exit code.
void BridgeServer::Impl::start_serving()
{
    // The hook comes before the bridge file and the first accept. The socket already listens, so a
    // client that connects early waits in the queue and is served only once setup has succeeded.
    if (host.run_setup_hook)
        if (auto setup = host.run_setup_hook(); !setup) {
            start_error = StartError{StartError::Stage::Setup, setup.error()};
            return stop_serving();
        }
    // serve_in_background has already written the file before its thread started; only run() gets
    // here with it unwritten.
    if (!published)
        if (auto written = file.publish(port, token); !written) {
            start_error = StartError{StartError::Stage::Start, written.error()};
            return stop_serving();
        }
    if (options.handle_signals) {
        signals.emplace(io, SIGINT, SIGTERM);
        signals->async_wait([weak = weak_from_this()](beast::error_code ec, int) {
            if (auto impl = weak.lock(); impl && !ec)
                impl->begin_exit(0);
        });
    }
    accept();
    announce();
    ready = true;
    if (!host.deliver_run_event)
        return;
    RunEvent event;
    event.kind = RunEventKind::Ready;
    host.deliver_run_event(event);
}

// Keeps one chain of accepts going: each completion calls this again. HTTP sessions and event
// sockets share one limit, so with a limit of 100, 97 sessions and 3 event sockets are full.
void BridgeServer::Impl::accept()
{
    if (exiting || !acceptor.is_open())
        return;
    if (sessions.size() + events->size() < max_connections) {
        async_accept_close_on_exec(acceptor, [weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
            if (auto impl = weak.lock())
                impl->on_accepted(ec, std::move(socket));
        });
        return;
    }
    // Full: only when someone knocks does the longest wait for a header make
    // room, so that an idle connection is not closed for nothing.
    acceptor.async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](beast::error_code ec) {
        auto impl = weak.lock();
        if (!impl || impl->exiting || !impl->acceptor.is_open())
            return;
        // Counted again because a connection may have ended during the wait; then nobody has to be
        // closed.
        if (!ec && impl->sessions.size() + impl->events->size() >= impl->max_connections && !impl->make_room()) {
            // Every connection is busy with a call: new ones wait in the
            // listening queue until one ends.
            impl->waiting_for_room = true;
            return;
        }
        impl->accept();
    });
}

void BridgeServer::Impl::on_accepted(const beast::error_code& ec, tcp::socket socket)
{
    if (exiting || !acceptor.is_open())
        return;
    if (ec) {
        // Other errors concern only the connection that failed, so the next accept follows at
        // once.
        if (!out_of_resources(ec))
            return accept();
        // Closing a waiting connection can free a descriptor for the retry. The pause follows
        // whether or not one was found.
        make_room();
        accept_pause.expires_after(pause);
        // The timer above was set with the old value, so the waits run 25, 50, 100, 200, 400, 800
        // and then 1000 ms, where 1600 is capped. A successful accept goes back to 25.
        pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
        accept_pause.async_wait([weak = weak_from_this()](beast::error_code wait_error) {
            if (auto impl = weak.lock(); impl && !wait_error)
                impl->accept();
        });
        return;
    }
    pause = FIRST_ACCEPT_PAUSE;
    auto id = next_session++;
    auto session = std::make_shared<bridge::HttpSession>(std::move(socket), weak_from_this(), id);
    // The map refers to the session weakly: it counts and finds connections but does not keep them
    // alive, so session_closed must erase the entry.
    sessions.emplace(id, session);
    session->read(next_stamp++);
    accept();
}

// Closes the session with the smallest waiting_since() and skips those without one: of 7, none and
// 4, the last is closed. False means that no session could be closed.
bool BridgeServer::Impl::make_room()
{
    std::shared_ptr<bridge::HttpSession> oldest;
    for (const auto& [id, weak] : sessions) {
        auto session = weak.lock();
        if (!session || !session->waiting_since())
            continue;
        if (!oldest || *session->waiting_since() < *oldest->waiting_since())
            oldest = std::move(session);
    }
    if (!oldest)
        return false;
    oldest->close();
    return true;
}

void BridgeServer::Impl::session_closed(std::uint64_t id)
{
    // Erased first, so that the accept which may follow already counts the free place.
    sessions.erase(id);
    connection_closed();
}

void BridgeServer::Impl::connection_closed()
{
    // The flag is set only where the accept chain has stopped. Accepting without this check would
    // start a second chain beside the running one.
    if (waiting_for_room && !exiting) {
        waiting_for_room = false;
        accept();
    }
}

void BridgeServer::Impl::broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload)
{
    boost::json::object message;
    message["event"] = event;
    message["payload"] = std::move(payload);
    // Serialized once on the calling thread; the loop only passes the shared text on.
    auto text = std::make_shared<const std::string>(to_json_text(message));
    net::post(io, [weak = weak_from_this(), label = std::move(label), text] {
        if (auto impl = weak.lock(); impl && impl->events)
            impl->events->send(label, text);
    });
}

// Runs on the loop thread. The host may veto at ExitRequested, which leaves everything as it was,
// so a later request asks again. Without a code the event carries none and the exit code is 0.
void BridgeServer::Impl::begin_exit(std::optional<int> code)
{
    if (exiting)
        return;
    if (!ready) {
        // Asked before the setup hook ran: the exit follows the start.
        net::post(io, [weak = weak_from_this(), code] {
            if (auto impl = weak.lock())
                impl->begin_exit(code);
        });
        return;
    }
    RunEvent requested;
    requested.kind = RunEventKind::ExitRequested;
    requested.exit_code = code;
    host.deliver_run_event(requested);
    if (requested.exit_prevented)
        return;
    // Set before Exit is delivered, so that a further exit request finds the exit under way and
    // does not deliver the events again.
    exiting = true;
    exit_code = code.value_or(0);
    RunEvent exit;
    exit.kind = RunEventKind::Exit;
    host.deliver_run_event(exit);
    file.withdraw();
    // Answers posted before this point still go out before the loop stops.
    net::post(io, [weak = weak_from_this()] {
        if (auto impl = weak.lock())
            impl->stop_serving();
    });
}

// The common end of a failed start, an exit and a shutdown. `exiting` goes first: closing
// connections may report back through connection_closed, which must not accept again.
void BridgeServer::Impl::stop_serving()
{
    exiting = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    if (signals)
        signals->cancel(ignored);
    if (events)
        events->close_all();
    // Loops over a copy, because session_closed erases from `sessions` and would invalidate the
    // iterator if a close reported back at once.
    auto open = sessions;
    for (const auto& [id, weak] : open)
        if (auto session = weak.lock())
            session->close();
    awaiting.clear();
    io.stop();
}

void BridgeServer::Impl::announce()
{
    std::ostream& out = options.announce ? *options.announce : std::cout;
    // The token follows the "#", a part of the address that browsers do not send in requests. The
    // flush makes the line appear at once even when the output is a pipe.
    out << "Quillmarrow is running at " << origin << "/#token=" << token << '\n' << std::flush;
}

// Impl must be owned by a shared_ptr, since its handlers are made with weak_from_this().
BridgeServer::BridgeServer(BridgeHost host, HeadlessOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), std::move(options)))
{
}

// shutdown() acts only when there is a serving thread; stop() also ends a loop without one. The
// parsers are joined last, before the state they may use is released.
BridgeServer::~BridgeServer()
{
    shutdown();
    stop();
    // No parser may hold the server while it goes.
    impl_->parsers.stop();
    impl_->parsers.join();
}

Result<void, StartError> BridgeServer::open()
{
    // Makes a second call harmless: run() and serve_in_background() open again after an owner that
    // already did.
    if (impl_->acceptor.is_open())
        return {};
    // A claim the caller already holds is taken over instead of claiming the data folder a second
    // time.
    if (auto& claimed = impl_->options.instance) {
        impl_->file = std::move(*claimed);
        claimed.reset();
    } else {
        auto claim = BridgeFile::claim(impl_->options.data_dir);
        if (!claim)
            return tl::unexpected(StartError{StartError::Stage::Start, claim.error().message});
        impl_->file = std::move(*claim);
    }
    if (auto listening = impl_->listen(); !listening)
        return tl::unexpected(StartError{StartError::Stage::Start, listening.error()});
    return {};
}

Result<int, StartError> BridgeServer::run()
{
    TRY(open());
    // Posted rather than called, so that the setup hook already runs inside the loop.
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->start_serving();
    });
    impl_->io.run();
    if (impl_->start_error)
        return tl::unexpected(*impl_->start_error);
    return impl_->exit_code;
}

Result<void, StartError> BridgeServer::serve_in_background()
{
    TRY(open());
    // Written here, before the thread starts, so that the start reports a
    // bridge file that cannot be written.
    if (auto written = impl_->file.publish(impl_->port, impl_->token); !written)
        return tl::unexpected(StartError{StartError::Stage::Start, written.error()});
    impl_->published = true;
    // The thread holds the state by shared pointer, so the loop cannot outlive what it runs on.
    impl_->thread = std::thread([impl = impl_] {
        name_this_thread("qm-bridge");
        net::post(impl->io, [weak = std::weak_ptr<Impl>(impl)] {
            if (auto impl = weak.lock())
                impl->start_serving();
        });
        impl->io.run();
    });
    return {};
}

void BridgeServer::shutdown()
{
    // Does nothing without a serving thread, so a second call is harmless. It must come from
    // another thread than the bridge's, which cannot join itself.
    if (!impl_->thread.joinable())
        return;
    impl_->file.withdraw();
    // The loop's state is touched only on its own thread. stop_serving ends the loop, which lets
    // the join below return.
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->stop_serving();
    });
    impl_->thread.join();
}

void BridgeServer::post(std::function<void()> work) { net::post(impl_->io, std::move(work)); }

void BridgeServer::broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload)
{
    impl_->broadcast(std::move(label), event, std::move(payload));
}

void BridgeServer::request_exit(std::optional<int> code)
{
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), code] {
        if (auto impl = weak.lock())
            impl->begin_exit(code);
    });
}

// Ends the loop without closing connections one by one, unlike stop_serving.
void BridgeServer::stop() { impl_->io.stop(); }

}  // namespace qm::shell
