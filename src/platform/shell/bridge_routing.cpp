// The command bridge's routing: what a request is answered with once its
// header (refusals on the Host, the token and the origin, before any body is
// read) and then its whole self have arrived: a command call (`/ipc/…`), a
// shell action (`/shell/action/…`), the events socket or a page. Apart
// from the connections (bridge_http.cpp), which know only HTTP, and from
// the server's start and end (bridge_server.cpp).

#include "platform/shell/bridge_server_impl.h"

#include "common/json/json_text.h"
#include "common/named_thread.h"
#include "platform/shell/assets.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace qm::shell {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

using bridge::HttpSession;
using bridge::json_text;
using bridge::Request;
using bridge::Response;

// The fields a request is checked and routed by, found in one pass over its
// header: a field given twice counts by its first occurrence (a second Host
// is noted: such a request is refused).
struct HeaderFields {
    bridge::CallerHeaders caller;
    std::optional<std::string_view> window;
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> document;
};

HeaderFields header_fields(const Request& request)
{
    HeaderFields fields;
    fields.caller.target = std::string_view(request.target().data(), request.target().size());
    auto take = [](std::optional<std::string_view>& slot, const auto& field) {
        if (!slot)
            slot = std::string_view(field.value().data(), field.value().size());
    };
    for (const auto& field : request) {
        switch (field.name()) {
        case http::field::host:
            fields.caller.repeated_host = fields.caller.host.has_value();
            take(fields.caller.host, field);
            break;
        case http::field::origin: take(fields.caller.origin, field); break;
        case http::field::authorization: take(fields.caller.authorization, field); break;
        case http::field::content_type: take(fields.content_type, field); break;
        case http::field::unknown:
            if (beast::iequals(field.name_string(), "X-Quillmarrow-Window"))
                take(fields.window, field);
            else if (beast::iequals(field.name_string(), "X-Quillmarrow-Document"))
                take(fields.document, field);
            break;
        default: break;
        }
    }
    return fields;
}

bridge::CallerHeaders caller_headers(const Request& request) { return header_fields(request).caller; }

// The answer slot of one bridge call. The responder owns it, so it dies
// with the last copy of the responder: a call whose handler dropped it
// unanswered still gets an answer instead of hanging its connection.
class PendingCall : public Responder::Slot {
public:
    PendingCall(std::weak_ptr<BridgeServer::Impl> impl, std::uint64_t id, std::string command)
        : impl_(std::move(impl)), id_(id), command_(std::move(command))
    {
    }

    ~PendingCall() override
    {
        if (!claimed())
            post(http::status::internal_server_error, json_text("Command " + command_ + " ended without an answer"));
    }

    // The responder lets only its first answer through, and marks the slot
    // answered before it calls these.
    void deliver(bool resolved, boost::json::value body) override
    {
        post(resolved ? http::status::ok : http::status::bad_request, to_json_text(body));
    }

    // No command of this name: answered 404, unless an answer came first.
    void not_found()
    {
        if (claim())
            post(http::status::not_found, json_text(command_not_found_text(command_)));
    }

    bool takes_text() const override { return true; }

    void deliver_text(std::shared_ptr<const std::string> text) override
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        if (impl->io.get_executor().running_in_this_thread())
            return impl->finish_shared_call(id_, std::move(text));
        net::post(impl->io, [weak = impl_, id = id_, text = std::move(text)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_shared_call(id, std::move(text));
        });
    }

private:
    // Answered on the loop thread (a synchronous command): written at once.
    void post(http::status status, std::string body)
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        if (impl->io.get_executor().running_in_this_thread())
            return impl->finish_call(id_, status, std::move(body));
        net::post(impl->io, [weak = impl_, id = id_, status, body = std::move(body)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_call(id, status, std::move(body));
        });
    }

    std::weak_ptr<BridgeServer::Impl> impl_;
    std::uint64_t id_;
    std::string command_;
};

}  // namespace

void BridgeServer::Impl::header_arrived(const std::shared_ptr<HttpSession>& session, const Request& header,
                                        bool body_pending)
{
    auto headers = caller_headers(header);
    if (auto refused = bridge::check_host(headers, port))
        return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body), true);

    std::string_view target(header.target().data(), header.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    bool is_call = path.starts_with("/ipc/") || path.starts_with("/shell/action/");
    if (!is_call) {
        // Pages and the events socket carry no body; one that announces a
        // body is not read.
        if (body_pending)
            return session->respond_json(http::status::bad_request, json_text("unexpected request body"), true);
        return session->read_body();
    }
    if (header.method() != http::verb::post)
        return session->respond_json(http::status::method_not_allowed, json_text("use POST"), body_pending);
    // The token and the origin are checked before a byte of the body is
    // read: a page without the token cannot make the bridge hold its body.
    if (auto refused = bridge::check_caller(headers, token, origin, false))
        return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body), true);
    session->read_body();
}

void BridgeServer::Impl::handle(const std::shared_ptr<HttpSession>& session, Request request)
{
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    if (path == "/events") {
        if (!beast::websocket::is_upgrade(request))
            return session->respond_json(http::status::bad_request, json_text("expected a WebSocket upgrade"));
        if (auto refused = bridge::check_caller(caller_headers(request), token, origin, true))
            return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body));
        std::string label = bridge::query_parameter(target, "window").value_or("");
        if (label.empty())
            label = std::string(request["X-Quillmarrow-Window"]);
        if (label.empty())
            label = "main";
        if (!bridge::is_valid_label(label))
            return session->respond_json(http::status::bad_request, json_text("invalid window label"));
        sessions.erase(session->id());
        events->open(session->take_stream(), request, std::move(label));
        return;
    }

    if (path.starts_with("/ipc/"))
        return invoke(session, request, path.substr(5));
    if (path.starts_with("/shell/action/")) {
        auto name = percent_decode_lossy(path.substr(14));
        auto id = next_call++;
        awaiting.emplace(id, session);
        host.invoke_action(name, [weak = weak_from_this(), id, name](bool found) {
            auto impl = weak.lock();
            if (!impl)
                return;
            net::post(impl->io, [weak, id, found, name] {
                if (auto impl = weak.lock())
                    impl->finish_call(id, found ? http::status::ok : http::status::not_found,
                                      found ? std::string("null") : json_text("Action " + name + " not found"));
            });
        });
        return;
    }

    if (request.method() != http::verb::get)
        return session->respond_json(http::status::method_not_allowed, json_text("method not allowed"));
    static constexpr AssetTable empty_table{};
    const auto& context = host.context();
    const auto& security = context.config.security;
    AssetPolicy policy{security.csp ? &*security.csp : nullptr, &security.csp_modification_exempt, &security.headers};
    auto asset = resolve_asset(target, context.assets ? *context.assets : empty_table, policy, origin);
    Response response{static_cast<http::status>(asset.status), request.version()};
    for (const auto& [name, value] : asset.headers)
        response.insert(name, value);
    response.body() = std::move(asset.body);
    session->respond(std::move(response));
}

void BridgeServer::Impl::invoke(const std::shared_ptr<HttpSession>& session, Request& request, std::string_view name)
{
    auto command = percent_decode_lossy(name);

    auto fields = header_fields(request);
    std::string label(fields.window.value_or(""));
    if (label.empty())
        label = "main";
    if (!bridge::is_valid_label(label))
        return session->respond_json(http::status::bad_request, json_text("invalid window label"));

    auto form = document_form_named(fields.document.value_or(""));
    if (request.body().size() < bridge::LARGE_BODY_BYTES)
        return route(session, std::move(command), std::move(label),
                     bridge::read_payload(fields.content_type.value_or(""), request.body()), form);
    auto content_type = std::string(fields.content_type.value_or(""));
    // A large body is parsed on the parser thread; its call is routed back
    // here once it is read. The session stays open while it waits.
    net::post(parsers, [weak = weak_from_this(), session, command = std::move(command), label = std::move(label), form,
                        content_type = std::move(content_type), body = std::move(request.body()),
                        held = options.large_body_parse_hook]() mutable {
        name_this_thread("qm-bridge-parse");
        if (held)
            held();
        auto payload = bridge::read_payload(content_type, body);
        std::string().swap(body);
        auto impl = weak.lock();
        if (!impl)
            return;
        net::post(impl->io, [weak, session = std::move(session), command = std::move(command), label = std::move(label),
                             payload = std::move(payload), form]() mutable {
            if (auto impl = weak.lock(); impl && !impl->exiting)
                impl->route(session, std::move(command), std::move(label), std::move(payload), form);
        });
    });
}

void BridgeServer::Impl::route(const std::shared_ptr<HttpSession>& session, std::string command, std::string label,
                               Result<bridge::CallPayload, std::string> payload, DocumentForm form)
{
    if (!payload)
        return session->respond_json(http::status::bad_request, json_text(payload.error()));

    auto id = next_call++;
    awaiting.emplace(id, session);
    auto call = std::make_shared<PendingCall>(weak_from_this(), id, command);
    CommandInvocation invocation;
    invocation.command = std::move(command);
    invocation.document_form = form;
    // Constructed in place, which keeps the storage of a large body's tree
    // (assigning would copy the tree).
    if (auto* json = std::get_if<boost::json::value>(&payload->payload))
        invocation.payload.emplace<boost::json::value>(std::move(*json));
    else
        invocation.payload = std::move(payload->payload);
    invocation.repeated_key = std::move(payload->repeated_key);
    invocation.payload_bytes = payload->body_bytes;
    invocation.responder = Responder(call);
    // The answer slot stays alive in `not_found` too, so that its own answer
    // for a dropped call cannot come first.
    auto not_found = [call] { call->not_found(); };
    call.reset();

    invocation.window_label = label;
    if (label == main_caller.window_label)
        return host.route_invocation(std::move(invocation), main_caller, std::move(not_found));
    Caller caller{ExecutionContext::Local, page_url, label, std::move(label)};
    host.route_invocation(std::move(invocation), caller, std::move(not_found));
}

void BridgeServer::Impl::finish_call(std::uint64_t id, http::status status, std::string body)
{
    auto it = awaiting.find(id);
    if (it == awaiting.end())
        return;  // answered already, or the bridge is closing
    auto session = std::move(it->second);
    awaiting.erase(it);
    session->respond_json(status, std::move(body));
}

void BridgeServer::Impl::finish_shared_call(std::uint64_t id, std::shared_ptr<const std::string> text)
{
    auto it = awaiting.find(id);
    if (it == awaiting.end())
        return;
    auto session = std::move(it->second);
    awaiting.erase(it);
    session->respond_shared_json(http::status::ok, std::move(text));
}

}  // namespace qm::shell
