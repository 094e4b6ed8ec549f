#include "platform/shell/headless_shell.h"

#include "common/json/json_text.h"

#include "common/atomic_file.h"
#include "platform/shell/assets.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

namespace qm::shell {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Commands may carry whole files; anything larger is refused before it is read.
constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024 * 1024;
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(120);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
// A page that stops reading its events loses its connection rather than
// making the application hold an ever longer queue for it.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;

std::string json_text(std::string_view text)
{
    return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_valid_label(std::string_view label)
{
    return !label.empty() && label.size() <= 128 && std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':';
    });
}

// The decoded value of one query parameter of a request target.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name)
{
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode_lossy(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto value = std::stoul(std::string(text));
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> random_token()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0xF]);
    }
    return token;
}

bool tokens_equal(std::string_view given, std::string_view expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

struct WindowRecord {
    WindowConfig config;
    WindowState state;
};

class HttpSession;
class EventSession;

}  // namespace

struct HeadlessBridge : std::enable_shared_from_this<HeadlessBridge> {
    HeadlessBridge(HeadlessShell& owner, HeadlessOptions opts) : shell(owner), options(std::move(opts)) {}

    // The io_context goes first so that it is destroyed last: the sessions
    // and handlers it still holds close their sockets against it.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<net::signal_set> signals;
    HeadlessShell& shell;
    HeadlessOptions options;

    // Loop-thread state.
    std::string token;
    std::string origin;
    std::uint16_t port = 0;
    std::filesystem::path bridge_file;
    bool started = false;
    bool ready = false;
    bool exiting = false;
    int exit_code = 0;
    std::optional<StartError> start_error;
    std::uint64_t next_call = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<HttpSession>> awaiting;
    std::set<std::shared_ptr<EventSession>> event_sessions;
    std::map<HttpSession*, std::weak_ptr<HttpSession>> http_sessions;

    // Read from any thread (tests, commands), changed on the loop thread.
    mutable std::mutex records_mutex;
    std::map<std::string, WindowRecord, std::less<>> windows;
    std::optional<DisplayArea> display;
    std::optional<TrayConfig> tray;

    Result<void, std::string> listen();
    void start_serving();
    void accept();
    void handle(const std::shared_ptr<HttpSession>& session, Request request);
    std::optional<std::pair<http::status, std::string>> refusal(const Request& request, bool token_in_query) const;
    void invoke(const std::shared_ptr<HttpSession>& session, const Request& request, std::string_view name);
    void finish_call(std::uint64_t id, http::status status, std::string body);
    void broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload);
    void begin_exit(std::optional<int> code);
    void stop_serving();
    Result<void, std::string> write_bridge_file();
    void remove_bridge_file();
    void announce();
    Result<void, std::string> update_window(std::string_view label, const std::function<void(WindowState&)>& change);
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::weak_ptr<HeadlessBridge> impl)
        : stream_(std::move(socket)), impl_(std::move(impl)) {}

    void read()
    {
        parser_.emplace();
        parser_->body_limit(MAX_REQUEST_BODY);
        stream_.expires_after(IDLE_TIMEOUT);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // A bridge answer: a JSON text that is never cached.
    void respond_json(http::status status, std::string json)
    {
        Response response{status, version_};
        response.set(http::field::content_type, "application/json");
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(json);
        respond(std::move(response));
    }

    void respond(Response response)
    {
        auto impl = impl_.lock();
        keep_alive_ = keep_alive_ && impl && !impl->exiting;
        response.version(version_);
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        auto message = std::make_shared<Response>(std::move(response));
        stream_.expires_after(WRITE_TIMEOUT);
        http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
            if (ec || !self->keep_alive_)
                return self->close();
            self->read();
        });
    }

    void close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        if (auto impl = impl_.lock())
            impl->http_sessions.erase(this);
    }

    beast::tcp_stream& stream() { return stream_; }

private:
    void on_read(beast::error_code ec)
    {
        auto impl = impl_.lock();
        if (!impl || impl->exiting)
            return close();
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            return respond_json(http::status::payload_too_large, json_text("request body too large"));
        }
        if (ec)
            return close();
        stream_.expires_never();
        auto request = parser_->release();
        version_ = request.version();
        keep_alive_ = request.keep_alive();
        impl->handle(shared_from_this(), std::move(request));
    }

    beast::tcp_stream stream_;
    std::weak_ptr<HeadlessBridge> impl_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
};

class EventSession : public std::enable_shared_from_this<EventSession> {
public:
    EventSession(beast::tcp_stream stream, std::string label, std::weak_ptr<HeadlessBridge> impl)
        : ws_(std::move(stream)), label_(std::move(label)), impl_(std::move(impl)) {}

    const std::string& label() const { return label_; }

    // Registered at once, so that no event emitted after the client has seen
    // the handshake's answer can miss it; events wait until the handshake is done.
    void accept(HeadlessBridge& impl, const Request& request)
    {
        impl.event_sessions.insert(shared_from_this());
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The pages only listen; what they send is read and dropped.
        ws_.read_message_max(64 * 1024);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_)
                return self->close();
            self->open_ = true;
            if (!self->queue_.empty())
                self->write();
            self->read();
        });
    }

    void send(const std::shared_ptr<const std::string>& message)
    {
        if (closed_)
            return;
        if (queue_.size() >= MAX_QUEUED_EVENTS)
            return close();
        queue_.push_back(message);
        if (open_ && queue_.size() == 1)
            write();
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        queue_.clear();
        beast::get_lowest_layer(ws_).close();
        if (auto impl = impl_.lock())
            impl->event_sessions.erase(shared_from_this());
    }

private:
    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void write()
    {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            if (self->closed_)
                return;
            self->queue_.pop_front();
            if (!self->queue_.empty())
                self->write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::string label_;
    std::weak_ptr<HeadlessBridge> impl_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool open_ = false;
    bool closed_ = false;
};

// The answer slot of one bridge call. The responder's sink owns it, so it
// dies with the last copy of the responder: a call whose handler dropped it
// unanswered still gets an answer instead of hanging its connection.
class PendingCall {
public:
    PendingCall(std::weak_ptr<HeadlessBridge> impl, std::uint64_t id, std::string command)
        : impl_(std::move(impl)), id_(id), command_(std::move(command)) {}

    ~PendingCall()
    {
        if (!settled_.load())
            post(http::status::internal_server_error,
                 json_text("Command " + command_ + " ended without an answer"));
    }

    void deliver(bool resolved, const boost::json::value& body)
    {
        settled_.store(true);
        post(resolved ? http::status::ok : http::status::bad_request, to_json_text(body));
    }

private:
    void post(http::status status, std::string body)
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        net::post(impl->io, [weak = impl_, id = id_, status, body = std::move(body)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_call(id, status, std::move(body));
        });
    }

    std::weak_ptr<HeadlessBridge> impl_;
    std::uint64_t id_;
    std::string command_;
    std::atomic<bool> settled_{false};
};

std::string window_not_found(std::string_view label)
{
    return "window `" + std::string(label) + "` not found";
}

}  // namespace

Result<void, std::string> HeadlessBridge::listen()
{
    std::uint16_t wanted = 0;
    if (options.port) {
        wanted = *options.port;
    } else if (const char* text = std::getenv("QUILLMARROW_BRIDGE_PORT"); text && *text) {
        auto parsed = parse_port(text);
        if (!parsed)
            return unexpected("QUILLMARROW_BRIDGE_PORT must be a port number from 0 to 65535, not `" +
                              std::string(text) + "`");
        wanted = *parsed;
    }
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), wanted);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return unexpected("the command bridge cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " +
                          ec.message());
    port = acceptor.local_endpoint().port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    auto fresh = random_token();
    if (!fresh)
        return unexpected(std::string("no random bytes for the bridge token"));
    token = std::move(*fresh);
    return {};
}

void HeadlessBridge::start_serving()
{
    if (auto setup = shell.run_setup_hook(); !setup) {
        start_error = StartError{StartError::Stage::Setup, setup.error()};
        return stop_serving();
    }
    if (auto written = write_bridge_file(); !written) {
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
    RunEvent event;
    event.kind = RunEventKind::Ready;
    shell.deliver_run_event(event);
}

void HeadlessBridge::accept()
{
    acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
        auto impl = weak.lock();
        if (!impl || impl->exiting || !impl->acceptor.is_open())
            return;
        if (!ec) {
            auto session = std::make_shared<HttpSession>(std::move(socket), weak);
            impl->http_sessions.emplace(session.get(), session);
            session->read();
        }
        impl->accept();
    });
}

std::optional<std::pair<http::status, std::string>> HeadlessBridge::refusal(const Request& request,
                                                                                  bool token_in_query) const
{
    std::optional<std::string> given;
    auto authorization = request[http::field::authorization];
    if (authorization.size() > 7 && equals_ignoring_case(authorization.substr(0, 7), "Bearer "))
        given = std::string(authorization.substr(7));
    else if (token_in_query)
        given = query_parameter(request.target(), "token");
    if (!given || !tokens_equal(*given, token))
        return std::pair(http::status::unauthorized, json_text("missing or invalid bridge token"));
    // Pages of other origins never reach the bridge, even with the token.
    if (auto it = request.find(http::field::origin); it != request.end() && it->value() != origin)
        return std::pair(http::status::forbidden,
                         json_text("requests from the origin " + std::string(it->value()) + " are refused"));
    return std::nullopt;
}

void HeadlessBridge::handle(const std::shared_ptr<HttpSession>& session, Request request)
{
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));

    if (path == "/events") {
        if (!websocket::is_upgrade(request))
            return session->respond_json(http::status::bad_request, json_text("expected a WebSocket upgrade"));
        if (auto refused = refusal(request, true))
            return session->respond_json(refused->first, std::move(refused->second));
        std::string label = query_parameter(target, "window").value_or("");
        if (label.empty())
            label = std::string(request["X-Quillmarrow-Window"]);
        if (label.empty())
            label = "main";
        if (!is_valid_label(label))
            return session->respond_json(http::status::bad_request, json_text("invalid window label"));
        http_sessions.erase(session.get());
        auto events = std::make_shared<EventSession>(std::move(session->stream()), std::move(label), weak_from_this());
        return events->accept(*this, request);
    }

    bool is_ipc = path.starts_with("/ipc/");
    bool is_action = path.starts_with("/shell/action/");
    if (is_ipc || is_action) {
        if (request.method() != http::verb::post)
            return session->respond_json(http::status::method_not_allowed, json_text("use POST"));
        if (auto refused = refusal(request, false))
            return session->respond_json(refused->first, std::move(refused->second));
        if (is_ipc)
            return invoke(session, request, path.substr(5));
        auto name = percent_decode_lossy(path.substr(14));
        if (!shell.invoke_action(name))
            return session->respond_json(http::status::not_found, json_text("Action " + name + " not found"));
        return session->respond_json(http::status::ok, "null");
    }

    if (request.method() != http::verb::get)
        return session->respond_json(http::status::method_not_allowed, json_text("method not allowed"));
    static constexpr AssetTable empty_table{};
    const auto& context = shell.context();
    const auto& security = context.config.security;
    AssetPolicy policy{security.csp ? &*security.csp : nullptr, &security.csp_modification_exempt,
                       &security.headers};
    auto asset = resolve_asset(target, context.assets ? *context.assets : empty_table, policy, origin);
    Response response{static_cast<http::status>(asset.status), request.version()};
    for (const auto& [name, value] : asset.headers)
        response.insert(name, value);
    response.body() = std::move(asset.body);
    session->respond(std::move(response));
}

void HeadlessBridge::invoke(const std::shared_ptr<HttpSession>& session, const Request& request,
                                 std::string_view name)
{
    auto command = percent_decode_lossy(name);

    std::string label(request["X-Quillmarrow-Window"]);
    if (label.empty())
        label = "main";
    if (!is_valid_label(label))
        return session->respond_json(http::status::bad_request, json_text("invalid window label"));

    InvokePayload payload;
    auto content_type = request[http::field::content_type];
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && content_type.back() == ' ')
        content_type.remove_suffix(1);
    if (equals_ignoring_case(content_type, "application/octet-stream")) {
        const auto& body = request.body();
        payload = std::vector<std::uint8_t>(body.begin(), body.end());
    } else if (request.body().empty()) {
        payload = boost::json::object();
    } else {
        boost::system::error_code ec;
        auto value = boost::json::parse(request.body(), ec);
        if (ec)
            return session->respond_json(http::status::bad_request, json_text("invalid JSON body: " + ec.message()));
        payload = std::move(value);
    }

    auto id = next_call++;
    awaiting.emplace(id, session);
    auto call = std::make_shared<PendingCall>(weak_from_this(), id, command);
    CommandInvocation invocation;
    invocation.command = command;
    invocation.payload = std::move(payload);
    invocation.window_label = label;
    invocation.responder =
        Responder([call](bool resolved, boost::json::value body) { call->deliver(resolved, body); });
    call.reset();

    Caller caller{ExecutionContext::Local, origin + "/", label, label};
    if (shell.route_invocation(std::move(invocation), caller) == HeadlessShell::Route::NotFound)
        finish_call(id, http::status::not_found, json_text(command_not_found_text(command)));
}

void HeadlessBridge::finish_call(std::uint64_t id, http::status status, std::string body)
{
    auto it = awaiting.find(id);
    if (it == awaiting.end())
        return;  // answered already, or the bridge is closing
    auto session = std::move(it->second);
    awaiting.erase(it);
    session->respond_json(status, std::move(body));
}

void HeadlessBridge::broadcast(std::optional<std::string> label, std::string_view event,
                                    boost::json::value payload)
{
    boost::json::object message;
    message["event"] = event;
    message["payload"] = std::move(payload);
    auto text = std::make_shared<const std::string>(to_json_text(message));
    net::post(io, [weak = weak_from_this(), label = std::move(label), text] {
        auto impl = weak.lock();
        if (!impl)
            return;
        // Copied: a failing send removes its session from the set.
        auto sessions = impl->event_sessions;
        for (const auto& session : sessions)
            if (!label || session->label() == *label)
                session->send(text);
    });
}

void HeadlessBridge::begin_exit(std::optional<int> code)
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
    shell.deliver_run_event(requested);
    if (requested.exit_prevented)
        return;
    exiting = true;
    exit_code = code.value_or(0);
    RunEvent exit;
    exit.kind = RunEventKind::Exit;
    shell.deliver_run_event(exit);
    remove_bridge_file();
    // Answers posted before this point still go out before the loop stops.
    net::post(io, [weak = weak_from_this()] {
        if (auto impl = weak.lock())
            impl->stop_serving();
    });
}

void HeadlessBridge::stop_serving()
{
    beast::error_code ignored;
    acceptor.close(ignored);
    if (signals)
        signals->cancel(ignored);
    auto events = event_sessions;
    for (const auto& session : events)
        session->close();
    auto sessions = http_sessions;
    for (const auto& [raw, weak] : sessions)
        if (auto session = weak.lock())
            session->close();
    awaiting.clear();
    io.stop();
}

Result<void, std::string> HeadlessBridge::write_bridge_file()
{
    std::error_code ec;
    auto& dir = options.data_dir;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec)
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (ec)
            return unexpected("cannot create the data directory " + dir.string() + ": " + ec.message());
    }
    boost::json::object state;
    state["port"] = port;
    state["token"] = token;
    bridge_file = dir / "bridge.json";
    auto written = write_file_atomically(bridge_file, boost::json::serialize(state), 0600);
    if (!written)
        return unexpected("cannot write " + bridge_file.string() + ": " + written.error().message());
    return {};
}

void HeadlessBridge::remove_bridge_file()
{
    if (bridge_file.empty())
        return;
    // Another start may have replaced the file since; only our own goes.
    std::ifstream in(bridge_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    boost::system::error_code ec;
    auto state = boost::json::parse(text.str(), ec);
    const auto* object = ec ? nullptr : state.if_object();
    const auto* saved = object ? object->if_contains("token") : nullptr;
    if (saved && saved->is_string() && saved->get_string() == token) {
        std::error_code ignored;
        std::filesystem::remove(bridge_file, ignored);
    }
}

void HeadlessBridge::announce()
{
    std::ostream& out = options.announce ? *options.announce : std::cout;
    out << "Quillmarrow is running at " << origin << "/#token=" << token << '\n' << std::flush;
}

Result<void, std::string> HeadlessBridge::update_window(std::string_view label,
                                                             const std::function<void(WindowState&)>& change)
{
    std::lock_guard lock(records_mutex);
    auto it = windows.find(label);
    if (it == windows.end())
        return unexpected(window_not_found(label));
    change(it->second.state);
    return {};
}

HeadlessShell::HeadlessShell(HeadlessOptions options) : impl_(std::make_shared<HeadlessBridge>(*this, std::move(options))) {}

HeadlessShell::~HeadlessShell()
{
    // Handlers still queued refer to the shell through the implementation;
    // drop them before the shell's members go.
    impl_->io.stop();
}

Result<int, StartError> HeadlessShell::run(ApplicationContext context)
{
    if (impl_->started)
        return unexpected(StartError{StartError::Stage::Start, "the window shell has already run"});
    impl_->started = true;
    set_context(std::move(context));
    mark_loop_thread();
    if (auto listening = impl_->listen(); !listening)
        return unexpected(StartError{StartError::Stage::Start, listening.error()});
    net::post(impl_->io, [weak = std::weak_ptr<HeadlessBridge>(impl_)] {
        if (auto impl = weak.lock())
            impl->start_serving();
    });
    impl_->io.run();
    if (impl_->start_error)
        return unexpected(*impl_->start_error);
    return impl_->exit_code;
}

void HeadlessShell::post(std::function<void()> work)
{
    net::post(impl_->io, std::move(work));
}

void HeadlessShell::emit(std::string_view event, boost::json::value payload)
{
    impl_->broadcast(std::nullopt, event, std::move(payload));
}

void HeadlessShell::emit_to(std::string_view window_label, std::string_view event, boost::json::value payload)
{
    impl_->broadcast(std::string(window_label), event, std::move(payload));
}

void HeadlessShell::request_exit(int code)
{
    net::post(impl_->io, [weak = std::weak_ptr<HeadlessBridge>(impl_), code] {
        if (auto impl = weak.lock())
            impl->begin_exit(code);
    });
}

void HeadlessShell::request_exit_without_code()
{
    net::post(impl_->io, [weak = std::weak_ptr<HeadlessBridge>(impl_)] {
        if (auto impl = weak.lock())
            impl->begin_exit(std::nullopt);
    });
}

void HeadlessShell::reopen()
{
    post([this] {
        RunEvent event;
        event.kind = RunEventKind::Reopen;
        {
            std::lock_guard lock(impl_->records_mutex);
            for (const auto& [label, record] : impl_->windows)
                event.has_visible_windows = event.has_visible_windows || record.state.visible;
        }
        deliver_run_event(event);
    });
}

Result<void, std::string> HeadlessShell::create_window(const WindowConfig& config)
{
    if (!is_valid_label(config.label))
        return unexpected("invalid window label `" + config.label + "`");
    std::lock_guard lock(impl_->records_mutex);
    if (impl_->windows.contains(config.label))
        return unexpected("a window with the label `" + config.label + "` already exists");
    WindowRecord record{config, {}};
    record.state.visible = config.visible;
    record.state.maximized = config.maximized;
    record.state.focused = config.visible && config.focus;
    impl_->windows.emplace(config.label, std::move(record));
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const
{
    std::lock_guard lock(impl_->records_mutex);
    return impl_->windows.contains(label);
}

std::vector<std::string> HeadlessShell::window_labels() const
{
    std::lock_guard lock(impl_->records_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, record] : impl_->windows)
        labels.push_back(label);
    return labels;
}

std::optional<WindowState> HeadlessShell::window_state(std::string_view label) const
{
    std::lock_guard lock(impl_->records_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end())
        return std::nullopt;
    return it->second.state;
}

bool HeadlessShell::show_window(std::string_view label)
{
    return impl_->update_window(label, [](WindowState& state) { state.visible = true; }).has_value();
}

bool HeadlessShell::hide_window(std::string_view label)
{
    return impl_->update_window(label, [](WindowState& state) {
                     state.visible = false;
                     state.focused = false;
                 })
        .has_value();
}

Result<void, std::string> HeadlessShell::minimize_window(std::string_view label)
{
    return impl_->update_window(label, [](WindowState& state) {
        state.minimized = true;
        state.focused = false;
    });
}

Result<void, std::string> HeadlessShell::unminimize_window(std::string_view label)
{
    return impl_->update_window(label, [](WindowState& state) { state.minimized = false; });
}

Result<void, std::string> HeadlessShell::set_window_maximized(std::string_view label, bool maximized)
{
    return impl_->update_window(label, [maximized](WindowState& state) { state.maximized = maximized; });
}

Result<void, std::string> HeadlessShell::focus_window(std::string_view label)
{
    std::lock_guard lock(impl_->records_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end())
        return unexpected(window_not_found(label));
    for (auto& [other, record] : impl_->windows)
        record.state.focused = false;
    it->second.state.focused = true;
    return {};
}

Result<void, std::string> HeadlessShell::start_dragging(std::string_view label)
{
    // Nothing to drag without a screen; the window must still exist.
    return impl_->update_window(label, [](WindowState&) {});
}

Result<void, std::string> HeadlessShell::set_zoom(std::string_view label, double factor)
{
    if (!(factor > 0) || factor > 1e6)
        return unexpected(std::string("invalid zoom factor"));
    return impl_->update_window(label, [factor](WindowState& state) { state.zoom = factor; });
}

Result<void, std::string> HeadlessShell::destroy_window(std::string_view label)
{
    {
        std::lock_guard lock(impl_->records_mutex);
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end())
            return unexpected(window_not_found(label));
        impl_->windows.erase(it);
    }
    RunEvent destroyed;
    destroyed.kind = RunEventKind::WindowEvent;
    destroyed.window_label = label;
    destroyed.window_event = "destroyed";
    deliver_run_event(destroyed);
    return {};
}

std::optional<DisplayArea> HeadlessShell::main_display() const
{
    std::lock_guard lock(impl_->records_mutex);
    return impl_->display;
}

void HeadlessShell::set_main_display(std::optional<DisplayArea> display)
{
    std::lock_guard lock(impl_->records_mutex);
    impl_->display = display;
}

Result<void, std::string> HeadlessShell::create_tray(const TrayConfig& config, TrayMenuHandler handler)
{
    {
        std::lock_guard lock(impl_->records_mutex);
        if (impl_->tray)
            return unexpected("a tray with the id `" + impl_->tray->id + "` already exists");
        impl_->tray = config;
    }
    // Each item is an action of its own id, so tests and the bridge can
    // choose it as a click would.
    for (const auto& item : config.items)
        register_action(item.id, [handler, id = item.id](WindowShell& shell) { handler(shell, id); });
    return {};
}

std::optional<TrayConfig> HeadlessShell::tray() const
{
    std::lock_guard lock(impl_->records_mutex);
    return impl_->tray;
}

}  // namespace qm::shell
