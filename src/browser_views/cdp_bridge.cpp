/*
 * Carries commands to the native views' loop and their replies back to a blocked caller.
 * `CdpSession::start` turns a typed command into a method name and JSON text, enters a reply
 * channel under a fresh id in one process-wide table and then posts the work. The native callback
 * brings back just that id: `deliver_reply` takes the entry out, parses the text and sends the
 * outcome through the channel `wait` sleeps on. Whoever takes the entry out owns the answer, so
 * replies after a timeout or shutdown find nothing. The functions at the end check reply shapes
 * and build captures and script worlds on these calls.
 */
#include "browser_views/cdp_bridge.h"

#include "common/base64.h"
#include "common/guarded.h"
#include "common/log.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace qm {

namespace json = boost::json;

// One reply's way from the GTK thread to its caller.
struct CdpReplyChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Result<json::value, CdpError>> reply;

    // The first outcome wins and later ones are ignored. This holds even after the waiter has
    // moved the reply out, since the optional still counts as set. Notifying after the lock is
    // released spares the woken waiter from blocking on the mutex again.
    void send(Result<json::value, CdpError> value)
    {
        {
            std::lock_guard lock(mutex);
            if (reply)
                return;
            reply = std::move(value);
        }
        arrived.notify_all();
    }
};

namespace {

// A call stays in the map from just before it is posted until it is answered, forgotten or failed.
// The flag sits under the same lock as the map so that no call can slip in between raising it and
// emptying the map.
struct PendingCalls {
    std::map<std::uint64_t, std::shared_ptr<CdpReplyChannel>> calls;
    bool refusing = false;
};

Guarded<PendingCalls>& pending_calls()
{
    static Guarded<PendingCalls> pending;
    return pending;
}

// Starts at 1 because 0 stands for "no call" in `StartedCdpCall`.
std::atomic<std::uint64_t> next_call_id{1};

// Finding and erasing happen under one lock, so of two racing callers only one gets the channel;
// the other, like a caller with an unknown id, gets null.
std::shared_ptr<CdpReplyChannel> take_pending(std::uint64_t call_id)
{
    auto pending = pending_calls().lock();
    auto found = pending->calls.find(call_id);
    if (found == pending->calls.end())
        return nullptr;
    auto channel = std::move(found->second);
    pending->calls.erase(found);
    return channel;
}

// JSON has no form for NaN or infinity, so such a coordinate is sent as null.
json::value number(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

// The native side takes a plain function pointer, which can hold no state; the call id is what
// leads back to the waiting channel.
void native_reply(std::uint64_t call_id, const char* text) { CdpSession::deliver_reply(call_id, text); }

}  // namespace

std::string_view cdp_error_code(CdpError error)
{
    switch (error) {
    case CdpError::unsupported: return "cdp_unsupported";
    case CdpError::setup_failed: return "cdp_setup_failed";
    case CdpError::transport_failed: return "cdp_transport_failed";
    case CdpError::timeout: return "cdp_timeout";
    case CdpError::invalid_response: return "cdp_invalid_response";
    case CdpError::invalid_input: return "cdp_invalid_input";
    case CdpError::invalid_screenshot: return "cdp_invalid_screenshot";
    }
    return "cdp_unsupported";
}

BrowserError cdp_error_to_browser_error(CdpError error)
{
    return browser_error(cdp_error_code(error), BROWSER_OPERATION_NOT_COMPLETED);
}

std::string_view capture_error_code(CaptureError error)
{
    switch (error) {
    case CaptureError::unsupported: return "browser_capture_unsupported";
    case CaptureError::setup_failed: return "browser_capture_setup_failed";
    case CaptureError::failed: return "browser_capture_failed";
    case CaptureError::timeout: return "browser_capture_timeout";
    case CaptureError::invalid_image: return "browser_capture_invalid_image";
    case CaptureError::too_large: return "browser_capture_too_large";
    }
    return "browser_capture_failed";
}

std::pair<std::string, std::string> cdp_command_wire(const CdpCommand& command)
{
    // One overload for each command: `std::visit` does not compile when an alternative has none,
    // so a new command cannot be forgotten here.
    struct Wire {
        std::pair<std::string, std::string> operator()(const cdp::Evaluate& c) const
        {
            json::object params;
            params["expression"] = c.expression;
            params["awaitPromise"] = c.await_promise;
            // Asks for the result itself as JSON instead of a handle to an object in the page;
            // `evaluation_value` depends on finding it under "value".
            params["returnByValue"] = true;
            // Without a context id the expression runs in the page's own main world.
            if (c.context_id)
                params["contextId"] = *c.context_id;
            return {"Runtime.evaluate", json::serialize(params)};
        }
        std::pair<std::string, std::string> operator()(const cdp::GetFrameTree&) const
        {
            return {"Page.getFrameTree", "{}"};
        }
        std::pair<std::string, std::string> operator()(const cdp::CreateIsolatedWorld& c) const
        {
            json::object params;
            params["frameId"] = c.frame_id;
            params["worldName"] = c.world_name;
            params["grantUniversalAccess"] = false;
            return {"Page.createIsolatedWorld", json::serialize(params)};
        }
        std::pair<std::string, std::string> operator()(const cdp::GetNavigationHistory&) const
        {
            return {"Page.getNavigationHistory", "{}"};
        }
        std::pair<std::string, std::string> operator()(const cdp::Navigate& c) const
        {
            json::object params;
            params["url"] = c.url;
            return {"Page.navigate", json::serialize(params)};
        }
        std::pair<std::string, std::string> operator()(const cdp::StopLoading&) const
        {
            return {"Page.stopLoading", "{}"};
        }
        std::pair<std::string, std::string> operator()(const cdp::Reload&) const
        {
            return {"Page.reload", "{\"ignoreCache\":false}"};
        }
        std::pair<std::string, std::string> operator()(const cdp::CaptureScreenshot& c) const
        {
            json::object params;
            params["format"] = "jpeg";
            params["quality"] = c.quality;
            params["fromSurface"] = true;
            // Limits the picture to the visible part of the page.
            params["captureBeyondViewport"] = false;
            return {"Page.captureScreenshot", json::serialize(params)};
        }
        std::pair<std::string, std::string> operator()(const cdp::MouseEvent& c) const
        {
            json::object params;
            switch (c.type) {
            case cdp::MouseType::moved:
                params["type"] = "mouseMoved";
                params["x"] = number(c.x);
                params["y"] = number(c.y);
                break;
            case cdp::MouseType::pressed:
            case cdp::MouseType::released:
                params["type"] = c.type == cdp::MouseType::pressed ? "mousePressed" : "mouseReleased";
                params["x"] = number(c.x);
                params["y"] = number(c.y);
                params["button"] = "left";
                params["clickCount"] = 1;
                break;
            // The wheel event is placed at the view's top left corner; only the deltas are read
            // from the command.
            case cdp::MouseType::wheel:
                params["type"] = "mouseWheel";
                params["x"] = 0;
                params["y"] = 0;
                params["deltaX"] = number(c.delta_x);
                params["deltaY"] = number(c.delta_y);
                break;
            }
            return {"Input.dispatchMouseEvent", json::serialize(params)};
        }
        std::pair<std::string, std::string> operator()(const cdp::KeyEvent& c) const
        {
            json::object params;
            params["type"] = c.down ? "keyDown" : "keyUp";
            params["key"] = c.key;
            return {"Input.dispatchKeyEvent", json::serialize(params)};
        }
    };
    return std::visit(Wire{}, command);
}

// Does not wait for the reply. A failure before posting is kept in the returned object and comes
// out of `wait`, so callers have one place to check for errors.
StartedCdpCall CdpSession::start(const NativeViewRef& view, const CdpCommand& command)
{
    StartedCdpCall started;
    auto fail = [&started](CdpError error) {
        started.failed_ = error;
        return std::move(started);
    };
    auto [method, params] = cdp_command_wire(command);
    // Both texts cross as C strings, which end at the first NUL; an embedded one would cut the
    // command short.
    if (method.find('\0') != std::string::npos || params.find('\0') != std::string::npos)
        return fail(CdpError::invalid_input);
    if (!view.native || view.id == 0)
        return fail(CdpError::setup_failed);
    auto channel = std::make_shared<CdpReplyChannel>();
    std::uint64_t call_id = next_call_id.fetch_add(1);
    if (call_id == 0)
        return fail(CdpError::setup_failed);
    {
        // The entry has to exist before the post, because the reply may arrive on the loop's
        // thread before `post` returns. Checking `refusing` under the same lock means a call is
        // either refused here or seen by `fail_pending_calls`.
        auto pending = pending_calls().lock();
        if (pending.poisoned() || pending->refusing)
            return fail(CdpError::setup_failed);
        pending->calls[call_id] = channel;
    }
    started.call_id_ = call_id;
    started.channel_ = channel;
    auto* native = view.native;
    auto id = view.id;
    // The work captures copies, as the caller's command and view reference may be gone when it
    // runs. The second function answers the channel with an error, so that a waiter need not sit
    // out its whole time limit.
    started.posted_ =
        native->loop().post([native, id, method = std::move(method), params = std::move(params),
                             call_id] { native->call(id, method.c_str(), params.c_str(), &native_reply, call_id); },
                            [channel] { channel->send(tl::unexpected(CdpError::setup_failed)); });
    return started;
}

Result<json::value, CdpError> CdpSession::call(const NativeViewRef& view, const CdpCommand& command)
{
    return start(view, command).wait();
}

// Leaves the source with id 0 and no channel. Otherwise its destructor would take the entry of the
// moved call out of the table, and the reply would be lost.
StartedCdpCall::StartedCdpCall(StartedCdpCall&& other) noexcept
    : call_id_(std::exchange(other.call_id_, 0)), channel_(std::move(other.channel_)),
      posted_(std::exchange(other.posted_, false)), failed_(std::exchange(other.failed_, std::nullopt))
{
}

StartedCdpCall& StartedCdpCall::operator=(StartedCdpCall&& other) noexcept
{
    if (this != &other) {
        // Withdraws the call held so far, whose table entry would otherwise stay behind. The
        // self-assignment check matters because this would drop the very call being kept.
        forget();
        call_id_ = std::exchange(other.call_id_, 0);
        channel_ = std::move(other.channel_);
        posted_ = std::exchange(other.posted_, false);
        failed_ = std::exchange(other.failed_, std::nullopt);
    }
    return *this;
}

StartedCdpCall::~StartedCdpCall() { forget(); }

// Gives up interest in the reply without cancelling the command, which may still run in the page.
// Harmless to repeat, since the id is zeroed on first use.
void StartedCdpCall::forget()
{
    if (call_id_ != 0)
        take_pending(std::exchange(call_id_, 0));
    channel_.reset();
}

// Good for one reply: the channel is gone afterwards, so a second wait on a posted call gives
// `setup_failed`. A failure stored by `start` is returned each time.
Result<json::value, CdpError> StartedCdpCall::wait(std::chrono::milliseconds limit)
{
    if (failed_)
        return tl::unexpected(*failed_);
    if (!channel_)
        return tl::unexpected(CdpError::setup_failed);
    Result<json::value, CdpError> result = tl::unexpected(CdpError::setup_failed);
    {
        std::unique_lock lock(channel_->mutex);
        // A call that was not posted gets no reply from the page, so this takes an error already
        // in the channel, or keeps the default, without sleeping. For a posted call the predicate
        // covers a reply that came before the wait began as well as spurious wake-ups.
        if (!posted_) {
            if (channel_->reply)
                result = std::move(*channel_->reply);
        } else if (channel_->arrived.wait_for(lock, limit, [&] { return channel_->reply.has_value(); })) {
            result = std::move(*channel_->reply);
        } else {
            result = tl::unexpected(CdpError::timeout);
        }
    }
    // Must come after the lock's scope: this may release the last reference to the channel, and
    // its mutex must not be destroyed while locked. After a timeout it also removes the entry, so
    // a late reply is dropped.
    forget();
    return result;
}

// Takes the entry first, so a second reply for the same id is ignored. Parsing happens here, on
// the calling thread, and the waiter wakes to a finished value or an error.
void CdpSession::deliver_reply(std::uint64_t call_id, const char* text)
{
    auto channel = take_pending(call_id);
    if (!channel)
        return;
    if (!text) {
        channel->send(tl::unexpected(CdpError::invalid_response));
        return;
    }
    std::string_view reply(text);
    // Checked before parsing, so an oversized reply costs no parse.
    if (reply.size() > MAX_CDP_REPLY_BYTES) {
        channel->send(tl::unexpected(CdpError::invalid_response));
        return;
    }
    boost::system::error_code error;
    json::value value = json::parse(reply, error);
    if (error) {
        channel->send(tl::unexpected(CdpError::invalid_response));
        return;
    }
    // A top-level "error" means the command itself was refused; its details are not passed on.
    if (value.is_object() && value.get_object().contains("error")) {
        channel->send(tl::unexpected(CdpError::transport_failed));
        return;
    }
    channel->send(std::move(value));
}

// Refuses new calls and empties the table in one step, then answers the waiters outside the table
// lock, which each of them needs in turn to forget its call. Calls stay refused until
// `accept_calls_again`.
void CdpSession::fail_pending_calls()
{
    std::map<std::uint64_t, std::shared_ptr<CdpReplyChannel>> waiting;
    {
        auto pending = pending_calls().lock();
        pending->refusing = true;
        waiting.swap(pending->calls);
    }
    for (auto& [id, channel] : waiting)
        channel->send(tl::unexpected(CdpError::setup_failed));
}

void CdpSession::accept_calls_again() { pending_calls().lock()->refusing = false; }

std::size_t CdpSession::pending_call_count() { return pending_calls().lock()->calls.size(); }

// Returns the base64 text as received; the decoded bytes serve only to check size and format.
Result<std::string, CaptureError> screenshot_data_from_reply(const json::value& reply)
{
    const json::object* object = reply.if_object();
    const json::value* data = object ? object->if_contains("data") : nullptr;
    if (!data || !data->is_string())
        return tl::unexpected(CaptureError::invalid_image);
    std::string text(data->get_string());
    auto bytes = base64::decode(text);
    if (!bytes)
        return tl::unexpected(CaptureError::invalid_image);
    if (bytes->size() > MAX_CAPTURE_BYTES)
        return tl::unexpected(CaptureError::too_large);
    // Where `char` is signed, the byte 0xFF reads as -1 and would never equal 0xFF without this
    // cast.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
    // A JPEG begins with FF D8 and ends with FF D9, so the shortest data let through is those four
    // bytes. Testing the length first keeps `size() - 2` from wrapping around.
    if (bytes->size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(bytes->size() - 2) != 0xFF ||
        byte(bytes->size() - 1) != 0xD9)
        return tl::unexpected(CaptureError::invalid_image);
    return text;
}

Result<std::string, CaptureError> capture_view_jpeg(const NativeViewRef& view)
{
    auto capture = CdpSession::start(view, cdp::CaptureScreenshot{VIEW_CAPTURE_QUALITY});
    return capture_view_jpeg(capture);
}

// For a capture started earlier, so that the caller can do other work meanwhile. Every bridge
// error, a timeout included, becomes `failed`; the log line keeps the cause.
Result<std::string, CaptureError> capture_view_jpeg(StartedCdpCall& capture)
{
    auto reply = capture.wait(VIEW_CAPTURE_TIMEOUT);
    if (!reply) {
        log::warnf("page capture failed: {}", cdp_error_code(reply.error()));
        return tl::unexpected(CaptureError::failed);
    }
    return screenshot_data_from_reply(*reply);
}

// Accepts an id of 1 to 256 bytes; a missing step on the path counts as an invalid reply.
Result<std::string, CdpError> frame_id_from_tree(const json::value& reply)
{
    boost::system::error_code error;
    const json::value* id = reply.find_pointer("/frameTree/frame/id", error);
    if (!id || !id->is_string() || id->get_string().empty() || id->get_string().size() > 256)
        return tl::unexpected(CdpError::invalid_response);
    return std::string(id->get_string());
}

Result<std::int64_t, CdpError> execution_context_id_from_reply(const json::value& reply)
{
    boost::system::error_code error;
    const json::value* id = reply.find_pointer("/executionContextId", error);
    if (!id)
        return tl::unexpected(CdpError::invalid_response);
    if (id->is_int64() && id->get_int64() > 0)
        return id->get_int64();
    if (id->is_uint64() && id->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(id->get_uint64());
    // A number written with a fraction or exponent parses as a double: 3.0 gives 3, while 3.5 is
    // refused. The bound lies just under 2^63 (about 9.223e18), beyond which the cast would be
    // undefined.
    if (id->is_double()) {
        double value = id->get_double();
        if (value > 0 && value == std::floor(value) && value < 9.2e18)
            return static_cast<std::int64_t>(value);
    }
    return tl::unexpected(CdpError::invalid_response);
}

// Takes the value at either of two depths: {"result":{"value":7}} and
// {"result":{"result":{"value":7}}} both give 7. A script that yields undefined has no "value" and
// ends as `invalid_response`, whereas null comes back as a JSON null.
Result<json::value, CdpError> evaluation_value(const json::value& reply)
{
    const json::object* object = reply.if_object();
    const json::value* result = object ? object->if_contains("result") : nullptr;
    const json::object* result_object = result ? result->if_object() : nullptr;
    if (!result_object)
        return tl::unexpected(CdpError::invalid_response);
    if (const json::value* value = result_object->if_contains("value"))
        return *value;
    const json::value* inner = result_object->if_contains("result");
    const json::object* inner_object = inner ? inner->if_object() : nullptr;
    if (inner_object)
        if (const json::value* value = inner_object->if_contains("value"))
            return *value;
    return tl::unexpected(CdpError::invalid_response);
}

// Makes two blocking calls in turn, each with its own time limit, and stops at the first error.
// The returned context belongs to the document loaded now; after a navigation a new one has to be
// opened.
Result<std::int64_t, CdpError> open_script_world(const NativeViewRef& view, std::string_view world_name)
{
    auto tree = TRY(CdpSession::call(view, cdp::GetFrameTree{}));
    auto frame = TRY(frame_id_from_tree(tree));
    auto world = TRY(CdpSession::call(view, cdp::CreateIsolatedWorld{frame, std::string(world_name)}));
    return execution_context_id_from_reply(world);
}

Result<json::value, CdpError> evaluate_in_view(const NativeViewRef& view, std::string expression,
                                               std::optional<std::int64_t> context_id, bool await_promise)
{
    auto reply = TRY(CdpSession::call(view, cdp::Evaluate{std::move(expression), await_promise, context_id}));
    return evaluation_value(reply);
}

}  // namespace qm
