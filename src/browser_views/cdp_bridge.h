#pragma once
// The call bridge to the native browser views: commands shaped like the
// DevTools protocol (a method and a JSON params object) sent to one view on
// the GTK thread, where the native layer emulates them and answers once.
// A caller on any other thread blocks until the reply arrives or 5 seconds
// pass; replies are matched to callers by a process-wide call id, so any
// number of calls may be outstanding at once.
//
// Also here: the JPEG capture of a view, the two readers of the replies that
// open a script world, and the mapping of call failures to `BrowserError`.

#include "browser_views/browser_error.h"
#include "common/result.h"
#include "platform/gtk/native_browser_views.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qm {

// Which native view a call goes to.
struct NativeViewRef {
    gtk::NativeBrowserViews* native = nullptr;
    gtk::NativeViewId id = 0;
};

// Why a call failed; the order is fixed (codes are mapped by position).
enum class CdpError {
    unsupported,
    setup_failed,
    transport_failed,
    timeout,
    invalid_response,
    invalid_input,
    invalid_screenshot,
};
std::string_view cdp_error_code(CdpError error);
// The error's code with "The browser operation could not be completed.".
BrowserError cdp_error_to_browser_error(CdpError error);

namespace cdp {
struct Evaluate {
    std::string expression;
    bool await_promise = false;
    std::optional<std::int64_t> context_id;
};
struct GetFrameTree {};
struct CreateIsolatedWorld {
    std::string frame_id;
    std::string world_name;
};
struct GetNavigationHistory {};
struct Navigate {
    std::string url;
};
struct StopLoading {};
struct Reload {};
struct CaptureScreenshot {
    int quality = 80;
};
enum class MouseType { moved, pressed, released, wheel };
struct MouseEvent {
    MouseType type = MouseType::moved;
    double x = 0;
    double y = 0;
    double delta_x = 0;
    double delta_y = 0;
};
struct KeyEvent {
    bool down = true;
    std::string key;
};
}  // namespace cdp

using CdpCommand =
    std::variant<cdp::Evaluate, cdp::GetFrameTree, cdp::CreateIsolatedWorld, cdp::GetNavigationHistory, cdp::Navigate,
                 cdp::StopLoading, cdp::Reload, cdp::CaptureScreenshot, cdp::MouseEvent, cdp::KeyEvent>;

// The (method, params) texts of a command.
std::pair<std::string, std::string> cdp_command_wire(const CdpCommand& command);

inline constexpr std::chrono::seconds CDP_CALL_TIMEOUT{5};
inline constexpr std::size_t MAX_CDP_REPLY_BYTES = 16 * 1024 * 1024;

struct CdpReplyChannel;

// A call sent to a view whose reply is not awaited yet. Calls started one
// after another reach the view in that order, so a caller can keep several
// under way and wait for each when it needs its reply. The limit counts
// from the start of the wait (a call behind another one in the view gets
// its own); a call dropped unawaited leaves nothing behind (a late reply is
// discarded).
class StartedCdpCall {
public:
    StartedCdpCall(StartedCdpCall&& other) noexcept;
    StartedCdpCall& operator=(StartedCdpCall&& other) noexcept;
    StartedCdpCall(const StartedCdpCall&) = delete;
    StartedCdpCall& operator=(const StartedCdpCall&) = delete;
    ~StartedCdpCall();

    // Blocks until the reply or the limit; once per call (a second wait
    // answers `setup_failed`). Never call on the GTK thread.
    Result<boost::json::value, CdpError> wait(std::chrono::milliseconds limit = CDP_CALL_TIMEOUT);

private:
    friend class CdpSession;
    StartedCdpCall() = default;
    void forget();

    std::uint64_t call_id_ = 0;
    std::shared_ptr<CdpReplyChannel> channel_;
    bool posted_ = false;
    std::optional<CdpError> failed_;
};

class CdpSession {
public:
    // Sends the command to the view and waits for its reply. Never call on
    // the GTK thread.
    static Result<boost::json::value, CdpError> call(const NativeViewRef& view, const CdpCommand& command);
    // Sends the command to the view; the reply is awaited later.
    static StartedCdpCall start(const NativeViewRef& view, const CdpCommand& command);

    // The native layer's answer to call `call_id`: a JSON text or null. A
    // reply that no caller waits for any more is dropped.
    static void deliver_reply(std::uint64_t call_id, const char* text);

    // At exit: every waiting call fails at once with `setup_failed`, and so
    // does every later one, instead of waiting for a loop that is ending.
    static void fail_pending_calls();
    // Undoes `fail_pending_calls` (tests only).
    static void accept_calls_again();
    // The calls that wait for a reply (tests only).
    static std::size_t pending_call_count();
};

// Why a capture failed; the order is fixed.
enum class CaptureError {
    unsupported,
    setup_failed,
    failed,
    timeout,
    invalid_image,
    too_large,
};
std::string_view capture_error_code(CaptureError error);

inline constexpr std::size_t MAX_CAPTURE_BYTES = 8 * 1024 * 1024;

inline constexpr int VIEW_CAPTURE_QUALITY = 80;
// A capture waits for the page's next rendering update and, for a view that
// shows nothing, for the web process to paint it: on a loaded machine that
// takes longer than a script call. A view whose web process ends answers
// at once.
inline constexpr std::chrono::seconds VIEW_CAPTURE_TIMEOUT{20};

// The JPEG of the view's visible area as the base64 text the native side
// produced (checked: decodes, at most 8 MiB, starts FF D8 and ends FF D9).
Result<std::string, CaptureError> capture_view_jpeg(const NativeViewRef& view);
// The same for a Page.captureScreenshot call at that quality started
// earlier.
Result<std::string, CaptureError> capture_view_jpeg(StartedCdpCall& capture);
// The same checks on a reply of Page.captureScreenshot.
Result<std::string, CaptureError> screenshot_data_from_reply(const boost::json::value& reply);

// "/frameTree/frame/id": 1 to 256 bytes.
Result<std::string, CdpError> frame_id_from_tree(const boost::json::value& reply);
// "/executionContextId": a whole number greater than 0.
Result<std::int64_t, CdpError> execution_context_id_from_reply(const boost::json::value& reply);
// The value of a Runtime.evaluate reply: result.value, else
// result.result.value.
Result<boost::json::value, CdpError> evaluation_value(const boost::json::value& reply);

// Opens a named script world of the view's page: its execution context id.
Result<std::int64_t, CdpError> open_script_world(const NativeViewRef& view, std::string_view world_name);

// Evaluates an expression and takes its value.
Result<boost::json::value, CdpError> evaluate_in_view(const NativeViewRef& view, std::string expression,
                                                      std::optional<std::int64_t> context_id, bool await_promise);

}  // namespace qm
