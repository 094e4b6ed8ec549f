/*
 * Carries out an agent's browser actions on the view that belongs to its session.
 * parse_browser_action turns the JSON arguments into a typed action; run_browser_action settles
 * the root, checks any address and then closes the view, hands the address to the system browser
 * or performs the action on the view. session_view finds that view or creates it when there is
 * none. Actions on one view take turns through its action_lock, and the reply ends with the page's
 * title and URL.
 */
#include "browser_views/browser_action_executor.h"

#include "browser_views/browser_view_manager.h"
#include "common/log.h"
#include "common/text_characters.h"
#include "common/web_url.h"

#include <boost/json/object.hpp>

#include <cmath>
#include <set>
#include <thread>

namespace qm {

namespace json = boost::json;
using namespace browser_action;

namespace {

// A busy view is looked at again every 40 ms for up to 30 s, so about 750 times at most.
constexpr auto BUSY_RETRY = std::chrono::milliseconds(40);
constexpr auto BUSY_LIMIT = std::chrono::seconds(30);

// Rejects unknown members but does not ask for the allowed ones; whether a member is required is
// decided where it is read.
bool allowed_members(const json::object& arguments, std::initializer_list<std::string_view> allowed)
{
    for (const auto& member : arguments) {
        bool known = false;
        for (auto name : allowed)
            known = known || member.key() == name;
        if (!known)
            return false;
    }
    return true;
}

std::optional<std::string> text(const json::object& arguments, std::string_view name, std::size_t min, std::size_t max)
{
    const json::value* value = arguments.if_contains(name);
    if (!value || !value->is_string())
        return std::nullopt;
    // The limits count characters, not bytes, so text outside ASCII may take up more bytes than
    // `max`.
    std::size_t count = utf8_character_count(value->get_string());
    if (count < min || count > max)
        return std::nullopt;
    return std::string(value->get_string());
}

// Absent: `fallback`; present: a finite number, rounded half away from zero
// and clamped; none when present and not a finite number.
std::optional<double> number(const json::object& arguments, std::string_view name, std::optional<double> fallback,
                             double low, double high)
{
    const json::value* value = arguments.if_contains(name);
    // Passing an empty fallback makes the member required, because a missing one then gives the
    // same empty result as a bad one.
    if (!value)
        return fallback;
    if (!value->is_number())
        return std::nullopt;
    double number = value->to_number<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    // With limits 320 and 3840, 800.5 becomes 801 and 5000 becomes 3840: a value out of range is
    // pulled in, not refused.
    return std::clamp(std::round(number), low, high);
}

bool valid_preview_token(std::string_view token)
{
    if (token.empty() || token.size() > 128)
        return false;
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the
    // unsigned loop variable.
    for (unsigned char c : token)
        if (!std::isalnum(c))
            return false;
    return true;
}

// Keeps no state of its own between requests beyond the manager and the opener, so what concurrent
// requests share lies in the manager and its views.
class BrowserActionExecutor final : public BrowserActionHandler {
public:
    BrowserActionExecutor(std::shared_ptr<BrowserViewManager> manager, ExternalUrlOpener open_external)
        : manager_(std::move(manager)), open_external_(std::move(open_external))
    {
    }

    Result<json::value, BrowserBrokerError> run_browser_action(const BrowserActionRequest& request) override
    {
        // Each refusal below returns this one error, so the caller cannot tell the reasons apart;
        // failures to get a view or to act on it are logged first.
        auto failed = tl::unexpected(BrowserBrokerError::Internal);
        // The root: a workspace folder for a bound session, else a managed
        // worktree.
        std::filesystem::path root;
        if (request.bound) {
            std::error_code error;
            root = std::filesystem::canonical(request.root, error);
            if (error || !std::filesystem::is_directory(root, error))
                return failed;
        } else {
            auto managed = resolve_managed_worktree_path(manager_->data_directory(), request.root);
            if (!managed)
                return failed;
            root = *managed;
        }
        auto action = parse_browser_action(request.arguments);
        if (!action)
            return failed;
        // The context holds the canonical root, so later requests that reach the same folder
        // through another spelling still match the view's stored context.
        AgentBrowserContext context{request.session_id.hyphenated(), request.preview_token, root, request.port};

        // Both "open" and "navigate" arrive as Open. The URL is still unchecked or empty at this
        // point and must be replaced before the action reaches the view.
        if (auto* open = std::get_if<Open>(&*action)) {
            auto address = resolve_address(request, context);
            if (!address)
                return failed;
            open->url = *address;
        }
        if (std::holds_alternative<OpenExternal>(*action)) {
            auto address = resolve_address(request, context);
            if (!address)
                return failed;
            auto parsed = parse_absolute_url(*address);
            // resolve_agent_url also accepts file URLs inside the root, but only web addresses may
            // be handed to the system browser.
            if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
                return failed;
            if (!open_external_ || !open_external_(*address))
                return failed;
            return json::object{{"message", "Opened the preview in the system's default installed browser. Managed "
                                            "browser automation is unavailable on this platform."}};
        }
        if (std::holds_alternative<Close>(*action)) {
            auto view = manager_->registered_view(request.session_id);
            if (!view)
                return failed;
            // Closing a session that has no view counts as success, so a repeated close does no
            // harm. An existing view must be an agent's and match the whole context before it is
            // closed.
            if (*view) {
                if ((*view)->kind != BrowserViewKind::Agent || !(*view)->context ||
                    !same_context(*(*view)->context, context))
                    return failed;
                // Waits for an action already running on the view, so the view is not closed in
                // the middle of it.
                std::lock_guard lock((*view)->action_lock);
                if (!manager_->close_browser_view(request.session_id))
                    return failed;
            }
            return json::object{{"message", "Browser session closed."}};
        }

        auto view = session_view(request.session_id, context);
        if (!view) {
            log::warnf("browser action: no view for the session: {}", view.error().code);
            return failed;
        }
        // `view` is declared before the lock and so is destroyed after it, which keeps the mutex
        // alive until it has been released.
        std::lock_guard lock((*view)->action_lock);
        // A close may have gone through while this action waited for the lock, so the flag is read
        // only once the lock is held.
        if ((*view)->closed.load())
            return failed;
        // A snapshot only reads the page: the state is read beside it rather
        // than after it.
        std::optional<ViewStateRead> state_read;
        if (std::holds_alternative<Snapshot>(*action))
            state_read = manager_->start_view_state_read(**view);
        // For a snapshot the state read has already been started and is collected below. Other
        // actions can change the page, so their state is fetched only after they finish.
        auto reply = perform_view_action(**view, *action);
        if (!reply) {
            log::warnf("browser action failed on its view: {}", view_action_error_code(reply.error()));
            return failed;
        }
        if (state_read)
            manager_->apply_view_state_read(**view, std::move(*state_read));
        else
            manager_->refresh_view_state(**view);
        {
            // Title and URL come from the page and may be of any length, so the reply takes at
            // most 300 and 2048 characters of them. The inner block gives up the state lock before
            // the reply is returned.
            auto state = (*view)->state.lock();
            if (state.poisoned())
                return failed;
            (*reply)["title"] = first_characters(state->title, 300);
            (*reply)["url"] = first_characters(state->url, 2048);
        }
        return json::value(std::move(*reply));
    }

private:
    static bool same_context(const AgentBrowserContext& a, const AgentBrowserContext& b)
    {
        // All four parts must agree: a session that comes back with a new token, port or root does
        // not get the old view.
        return a.port == b.port && a.session_id == b.session_id && a.preview_token == b.preview_token &&
               same_directory(a.root, b.root);
    }

    std::optional<std::string> resolve_address(const BrowserActionRequest& request, const AgentBrowserContext& context)
    {
        // The default address below does not pass through resolve_agent_url, so the token has to
        // be checked before it is put into the URL.
        if (!valid_preview_token(request.preview_token))
            return std::nullopt;
        const json::value* url = request.arguments.if_contains("url");
        if (!url || !url->is_string())
            return "http://127.0.0.1:" + std::to_string(request.port) + "/preview/" + context.session_id + "/" +
                   request.preview_token + "/";
        auto resolved = resolve_agent_url(url->get_string(), context);
        if (!resolved)
            return std::nullopt;
        return *resolved;
    }

    // The session's live agent view with the same context, made when there
    // is none. A second first action of the same session waits for the
    // first one's creation, until the view's page answers, and then uses
    // its view (before that its calls would wait on a web process that is
    // still starting).
    Result<std::shared_ptr<BrowserView>, BrowserError> session_view(const Uuid& session,
                                                                    const AgentBrowserContext& context)
    {
        auto refused = tl::unexpected(
            browser_error("agent_context_mismatch", "The agent browser context cannot be changed."));
        auto deadline = std::chrono::steady_clock::now() + BUSY_LIMIT;
        for (;;) {
            // Each round looks the view up afresh, since another action may have created or closed
            // it during the sleep.
            auto existing = TRY(manager_->registered_view(session));
            if (existing) {
                // A mismatch is final and is not waited out; a view marked closed but still
                // registered is refused in the same way.
                if (existing->kind != BrowserViewKind::Agent || existing->closed.load() || !existing->context ||
                    !same_context(*existing->context, context))
                    return refused;
                if (existing->ready.load())
                    return existing;
                if (std::chrono::steady_clock::now() >= deadline)
                    return tl::unexpected(browser_error("browser_busy", "The browser view is busy."));
                std::this_thread::sleep_for(BUSY_RETRY);
                continue;
            }
            auto reservation = manager_->reserve_view_slot(session);
            if (!reservation) {
                // Only "browser_busy" is worth another try; any other error ends the wait at once.
                if (reservation.error().code != "browser_busy" || std::chrono::steady_clock::now() >= deadline)
                    return tl::unexpected(reservation.error());
                std::this_thread::sleep_for(BUSY_RETRY);
                continue;
            }
            // Another action may have made the view between the look-up and
            // the reservation.
            auto again = TRY(manager_->registered_view(session));
            if (again)
                continue;
            // The view starts on a blank page, and the action that needed it runs afterwards, so a
            // first Open loads its address there. The slot stays reserved until the view has been
            // opened, which keeps a second action from creating another.
            TRY(manager_->open_browser_view(session, "about:blank", BrowserViewKind::Agent, context));
            reservation->release();
            auto made = TRY(manager_->find_view(session));
            return made;
        }
    }

    std::shared_ptr<BrowserViewManager> manager_;
    ExternalUrlOpener open_external_;
};

}  // namespace

// Each action name has its own list of members, and one unexpected member rejects the whole
// request. Addresses are not judged here; run_browser_action does that.
std::optional<BrowserAction> parse_browser_action(const json::object& arguments)
{
    const json::value* name_value = arguments.if_contains("action");
    if (!name_value || !name_value->is_string())
        return std::nullopt;
    std::string_view name = name_value->get_string();
    auto only = [&](std::initializer_list<std::string_view> allowed) { return allowed_members(arguments, allowed); };
    if (name == "click") {
        if (!only({"action", "selector"}))
            return std::nullopt;
        auto selector = text(arguments, "selector", 1, 2000);
        if (!selector)
            return std::nullopt;
        return Click{*selector};
    }
    if (name == "close")
        return only({"action"}) ? std::optional<BrowserAction>(Close{}) : std::nullopt;
    if (name == "console")
        return only({"action"}) ? std::optional<BrowserAction>(Console{}) : std::nullopt;
    if (name == "snapshot")
        return only({"action"}) ? std::optional<BrowserAction>(Snapshot{}) : std::nullopt;
    if (name == "key") {
        if (!only({"action", "key"}))
            return std::nullopt;
        auto key = text(arguments, "key", 1, 40);
        if (!key)
            return std::nullopt;
        return Key{*key};
    }
    if (name == "move") {
        if (!only({"action", "selector", "x", "y"}))
            return std::nullopt;
        Move move;
        if (arguments.contains("selector")) {
            // A selector that is present but invalid rejects the move, so that it does not quietly
            // fall back to the coordinates.
            move.selector = text(arguments, "selector", 1, 2000);
            if (!move.selector)
                return std::nullopt;
        }
        auto x = number(arguments, "x", 0, 0, 3840);
        auto y = number(arguments, "y", 0, 0, 2160);
        if (!x || !y)
            return std::nullopt;
        move.x = *x;
        move.y = *y;
        return move;
    }
    if (name == "navigate") {
        if (!only({"action", "url"}))
            return std::nullopt;
        // "navigate" insists on a URL string, unlike "open", which may go without one and then
        // shows the session's preview.
        const json::value* url = arguments.if_contains("url");
        if (!url || !url->is_string())
            return std::nullopt;
        return Open{std::string(url->get_string())};
    }
    if (name == "open" || name == "open_external") {
        if (!only({"action", "url"}))
            return std::nullopt;
        // The URL is not carried over: run_browser_action reads it from the request's arguments
        // again when it resolves the address.
        if (name == "open")
            return Open{};
        return OpenExternal{};
    }
    if (name == "resize") {
        if (!only({"action", "width", "height"}))
            return std::nullopt;
        // Both sides are required. A request for 100 by 5000 yields 320 by 2160.
        auto width = number(arguments, "width", std::nullopt, 320, 3840);
        auto height = number(arguments, "height", std::nullopt, 240, 2160);
        if (!width || !height)
            return std::nullopt;
        return Resize{*width, *height};
    }
    if (name == "scroll") {
        if (!only({"action", "x", "y"}))
            return std::nullopt;
        auto x = number(arguments, "x", 0, -20000, 20000);
        // A scroll without numbers moves 600 down and 0 across; giving only x keeps the 600.
        auto y = number(arguments, "y", 600, -20000, 20000);
        if (!x || !y)
            return std::nullopt;
        return Scroll{*x, *y};
    }
    if (name == "type") {
        if (!only({"action", "selector", "text"}))
            return std::nullopt;
        auto selector = text(arguments, "selector", 1, 2000);
        // Empty text is allowed here, while an empty selector is not.
        auto typed = text(arguments, "text", 0, 20000);
        if (!selector || !typed)
            return std::nullopt;
        return Type{*selector, *typed};
    }
    if (name == "wait") {
        if (!only({"action", "milliseconds"}))
            return std::nullopt;
        // The time is required and capped, so a request for 15000 waits 10000.
        auto milliseconds = number(arguments, "milliseconds", std::nullopt, 0, 10000);
        if (!milliseconds)
            return std::nullopt;
        return Wait{*milliseconds};
    }
    return std::nullopt;
}

std::shared_ptr<BrowserActionHandler> make_browser_action_executor(std::shared_ptr<BrowserViewManager> manager,
                                                                   ExternalUrlOpener open_external)
{
    // The executor shares ownership of the manager, which therefore lives at least as long as the
    // returned handler.
    return std::make_shared<BrowserActionExecutor>(std::move(manager), std::move(open_external));
}

}  // namespace qm
