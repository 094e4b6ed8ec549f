/*
 * Runs an HTTP endpoint that carries out browser actions and serves previews from registered
 * folders. One thread receives requests, answers health checks, previews and refusals itself, and
 * queues authorized actions on a bounded channel, from which workers call the handler. These
 * threads and in-process callers share BrokerCore, whose session map sits behind a lock and whose
 * stopping flag begins the shutdown. Starting binds the port before writing the state file, which
 * carries that port, and creates threads last. Stopping joins the HTTP thread before closing the
 * queue, so that the workers can drain it and end.
 */
#include "browser/browser_broker.h"

#include "browser/broker_http_server.h"
#include "browser/broker_state_file.h"
#include "browser/browser_url_policy.h"
#include "browser/preview_files.h"
#include "common/ascii.h"
#include "common/channel.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/secure_compare.h"
#include "common/text.h"
#include "common/text_pieces.h"

#include <boost/json.hpp>

#include <sys/stat.h>

namespace qm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limits one wait of the HTTP loop, so that it looks at the stopping flag again even when no
// request arrives.
constexpr auto RECEIVE_TIMEOUT = 200ms;
constexpr std::size_t ACTION_QUEUE_CAPACITY = 8;
constexpr int ACTION_WORKERS = 4;
constexpr std::size_t MAX_ACTION_BODY = 262'144;
// The same length that is_hex_token demands of a token in the state file.
constexpr std::size_t LONGEST_BEARER_TOKEN = 64;

using SessionKey = std::array<std::uint8_t, 16>;

struct ErrorRow {
    int status;
    std::string_view text;
    std::string_view name;
};

// Indexed by the numeric value of BrowserBrokerError, so rows must stay in the order of its
// enumerators: Busy has the value 8 and finds the 429 row. A new enumerator needs its row at the
// same position and a larger array size. The text goes out in HTTP answers, where the three
// start-up failures read alike; the name tells them apart.
constexpr std::array<ErrorRow, 10> ERROR_ROWS = {{
    {500, "The browser bridge is unavailable.", "InvalidConfiguration"},
    {500, "The browser bridge is unavailable.", "BindFailed"},
    {500, "The browser bridge is unavailable.", "StateFileFailed"},
    {401, "Browser bridge authorization failed.", "Unauthorized"},
    {400, "The browser request was invalid.", "BadRequest"},
    {413, "The browser request was too large.", "TooLarge"},
    {404, "The browser resource was not found.", "NotFound"},
    {403, "The browser request was not allowed.", "NotAllowed"},
    {429, "The browser bridge is busy.", "Busy"},
    {500, "The browser action failed.", "Internal"},
}};

const ErrorRow& row_of(BrowserBrokerError error) { return ERROR_ROWS[static_cast<std::size_t>(error)]; }

void broker_json_response(PendingHttpRequest& request, int status, const boost::json::value& value)
{
    request.respond(status, broker_json_headers(), to_json_text(value));
}

void broker_error_response(PendingHttpRequest& request, BrowserBrokerError error)
{
    broker_json_response(request, row_of(error).status, boost::json::object{{"error", row_of(error).text}});
}

// The header must split into exactly two words: "Bearer abc" has the right form, "Bearer" and
// "Bearer a b" do not. Case is ignored for the scheme but not for the token.
bool authorize_bearer(const PendingHttpRequest& request, std::string_view token)
{
    auto value = request.header("authorization");
    if (!value)
        return false;
    auto words = split_at_white_space(*value);
    if (words.size() != 2 || !equal_ignoring_ascii_case(words[0], "bearer"))
        return false;
    return words[1].size() <= LONGEST_BEARER_TOKEN && constant_time_equal(words[1], token);
}

// Resolves links and dot segments, so the path has to exist. Failures arrive through the error
// code rather than as exceptions, and a path that is not a directory gives nothing.
std::optional<fs::path> canonical_directory(const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error || !fs::is_directory(canonical, error) || error)
        return std::nullopt;
    return canonical;
}

// Checks the target's form, the token, the session, the root and finally the file. The token comes
// before the session lookup, so a wrong token gets 401 whether or not the session exists. This
// runs on the HTTP thread, which takes no further request until it returns.
void serve_preview_request(PendingHttpRequest& request, BrokerCore& core)
{
    auto target = parse_preview_target(request.target());
    if (!target)
        return broker_error_response(request, BrowserBrokerError::NotFound);
    if (!constant_time_equal(target->token, core.preview_token))
        return broker_error_response(request, BrowserBrokerError::Unauthorized);
    // The entry is copied so that the lock is released before the file system work below. An
    // unknown session and a poisoned registry both leave it empty and end as NotFound.
    std::optional<BrowserSessionEntry> entry;
    {
        auto sessions = core.sessions.lock();
        if (!sessions.poisoned())
            if (auto found = sessions->find(target->session.bytes); found != sessions->end())
                entry = found->second;
    }
    if (!entry)
        return broker_error_response(request, BrowserBrokerError::NotFound);
    // The root is examined again for each request, because the folder may have been removed or
    // replaced since it was registered. A bound root must still be a directory, an unbound one
    // must still resolve as a managed worktree, and either must be the same directory as the
    // registered one.
    std::optional<fs::path> checked;
    if (entry->bound) {
        checked = canonical_directory(entry->root);
    } else if (auto managed = resolve_managed_worktree_path(core.data_directory, entry->root)) {
        checked = *managed;
    }
    if (!checked || !same_directory(*checked, entry->root))
        return broker_error_response(request, BrowserBrokerError::NotAllowed);
    const fs::path& root = *checked;

    std::string relative = target->relative_path.empty() ? "index.html" : target->relative_path;
    auto file = resolve_preview_file(root, relative);
    if (!file)
        return broker_error_response(request, BrowserBrokerError::NotFound);
    std::error_code error;
    // A folder is served through its index page: "docs" becomes "docs/index.html". An error while
    // testing counts as not being a directory and leaves the decision to the next test.
    if (fs::is_directory(*file, error)) {
        file = resolve_preview_file(root, relative + "/index.html");
        if (!file)
            return broker_error_response(request, BrowserBrokerError::NotFound);
    }
    // The extension decides what happens to a path that is no regular file: "settings/profile"
    // gets the root page, while "app.js" gets NotFound, so that a script request is not answered
    // with HTML.
    if (!fs::is_regular_file(*file, error)) {
        // Routes of single-page applications fall back to the root page.
        if (fs::path(relative).has_extension())
            return broker_error_response(request, BrowserBrokerError::NotFound);
        file = resolve_preview_file(root, "index.html");
        if (!file || !fs::is_regular_file(*file, error))
            return broker_error_response(request, BrowserBrokerError::NotFound);
    }
    auto opened = open_preview_file(root, *file);
    if (!opened)
        return broker_error_response(request, opened.error() == PreviewOpenError::too_large
                                                  ? BrowserBrokerError::TooLarge
                                                  : BrowserBrokerError::NotFound);
    // By now the file may be an index page instead of the requested path, so the content type is
    // taken from the file and not from the target.
    HttpHeaders headers = {{"Content-Type", std::string(preview_content_type(*file))},
                           {"Cache-Control", "no-store"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Content-Type-Options", "nosniff"}};
    request.respond_file(200, headers, std::move(opened->fd), opened->size);
}

// The session's root for this action: the registered one, or a managed
// worktree registered now.
Result<BrowserSessionEntry, BrowserBrokerError> session_for_action(BrokerCore& core, const Uuid& session,
                                                                   const fs::path& root)
{
    // Held through lookup, worktree check and insertion, so that two first actions of one session
    // cannot both register it and the session limit is not overrun. Callers get a copy, which
    // stays valid if the session is closed meanwhile.
    auto sessions = core.sessions.lock();
    if (sessions.poisoned())
        return tl::unexpected(BrowserBrokerError::Internal);
    if (auto found = sessions->find(session.bytes); found != sessions->end()) {
        // A session keeps the root it was registered with; naming another folder is refused
        // instead of moving the session.
        if (!same_directory(found->second.root, root))
            return tl::unexpected(BrowserBrokerError::NotAllowed);
        return found->second;
    }
    // Only managed worktrees are registered on the fly, as unbound. Another folder has to be
    // registered through register_browser_session before its first action.
    auto managed = resolve_managed_worktree_path(core.data_directory, root);
    if (!managed)
        return tl::unexpected(BrowserBrokerError::NotAllowed);
    if (sessions->size() >= MAX_BROWSER_SESSIONS)
        return tl::unexpected(BrowserBrokerError::Busy);
    BrowserSessionEntry entry{*managed, false};
    sessions->emplace(session.bytes, entry);
    return entry;
}

// Runs on an action worker and sends no response itself: the worker turns the returned value or
// error into one. TRY passes errors from the session lookup and the handler straight on.
Result<boost::json::value, BrowserBrokerError> handle_action(PendingHttpRequest& request, BrokerCore& core)
{
    auto body = request.read_body(MAX_ACTION_BODY);
    if (!body)
        return tl::unexpected(body.error() == BodyReadError::too_large ? BrowserBrokerError::TooLarge
                                                                       : BrowserBrokerError::BadRequest);
    boost::system::error_code error;
    auto parsed = boost::json::parse(*body, error);
    if (error || !parsed.is_object())
        return tl::unexpected(BrowserBrokerError::BadRequest);
    auto& object = parsed.as_object();
    auto* session_value = object.if_contains("session");
    auto* root_value = object.if_contains("root");
    if (!session_value || !session_value->is_string() || !root_value || !root_value->is_string())
        return tl::unexpected(BrowserBrokerError::BadRequest);
    // Copied before the erasures below, because both pointers refer to values inside the object
    // that is being changed.
    std::string session_text(session_value->as_string());
    std::string root_text(root_value->as_string());
    object.erase("session");
    object.erase("root");
    auto session = parse_uuid(session_text);
    if (!session || session->version() != 4 || !session->is_standard_variant())
        return tl::unexpected(BrowserBrokerError::BadRequest);
    auto root = canonical_directory(root_text);
    if (!root)
        return tl::unexpected(BrowserBrokerError::NotAllowed);
    auto entry = TRY(session_for_action(core, *session, *root));

    const auto* action = object.if_contains("action");
    // Has to be read now, since the next statement moves the object into the request.
    bool closing = action && action->is_string() && action->as_string() == "close";
    BrowserActionRequest action_request{entry.root, core.preview_token, std::move(object),
                                        *session,   core.port,          entry.bound};
    // No registry lock is held during the action, so a slow one does not hold up other sessions or
    // previews.
    auto reply = TRY(core.handler->run_browser_action(action_request));
    // Reached only when the handler succeeded, so a failed close leaves the session registered. A
    // bound session stays registered even after a successful close; close_browser_session and
    // remove_browser_session are the ways to drop it singly.
    if (closing && !entry.bound) {
        auto sessions = core.sessions.lock();
        if (!sessions.poisoned())
            sessions->erase(session->bytes);
    }
    return reply;
}

using ActionRequests = Channel<std::unique_ptr<PendingHttpRequest>>;

}  // namespace

// The threads use this object by reference, so it must outlive them. They also have to be joined
// before it is destroyed, because destroying a joinable std::thread ends the program.
struct BrowserBroker::Threads {
    std::unique_ptr<BrokerHttpServer> server;
    // The HTTP thread sends; the action workers share the one consumer and
    // end once the producer is let go and the queue is drained.
    ActionRequests::Producer requests;
    ActionRequests::Consumer actions;
    std::mutex handles;
    std::thread http;
    std::vector<std::thread> workers;
};

namespace {

void run_broker_action_worker(ActionRequests::Consumer& actions, BrokerCore& core)
{
    while (auto request = actions.receive()) {
        // Tested for each request, so those still queued at shutdown get an answer without
        // running. An action already under way is not interrupted.
        if (core.stopping) {
            broker_error_response(**request, BrowserBrokerError::Internal);
            continue;
        }
        auto reply = handle_action(**request, core);
        if (!reply)
            broker_error_response(**request, reply.error());
        else
            broker_json_response(**request, 200, *reply);
    }
}

void run_broker_http_thread(BrokerHttpServer& server, const ActionRequests::Producer& requests, BrokerCore& core)
{
    while (!core.stopping) {
        auto request = server.receive(RECEIVE_TIMEOUT);
        if (!request || core.stopping)
            continue;  // a request taken while stopping is dropped: an empty 500
        auto method = request->method();
        auto target = request->target();
        if (method == "POST" && target == "/action") {
            // Checked before queueing, so that unauthorized requests take up no place in the
            // queue.
            if (!authorize_bearer(*request, core.token)) {
                broker_error_response(*request, BrowserBrokerError::Unauthorized);
                continue;
            }
            // Does not wait for room: with all eight places taken the request stays here and is
            // answered with Busy, and the HTTP thread goes on serving previews and health checks.
            if (auto refused = requests.try_send_or_keep(request))
                broker_error_response(*request, *refused == SendFailure::closed ? BrowserBrokerError::Internal
                                                                                : BrowserBrokerError::Busy);
        } else if (method == "GET" && target == "/health") {
            if (!authorize_bearer(*request, core.token))
                broker_error_response(*request, BrowserBrokerError::Unauthorized);
            else
                broker_json_response(*request, 200, boost::json::object{{"ok", true}});
        } else if (method == "GET" && target.size() >= 9 && target.starts_with("/preview/")) {
            // No bearer header is asked for, since a browser loading a page cannot add one; the
            // preview token is part of the path instead.
            serve_preview_request(*request, core);
        } else {
            broker_error_response(*request, BrowserBrokerError::NotFound);
        }
    }
}

}  // namespace

int broker_error_status(BrowserBrokerError error) { return row_of(error).status; }
std::string_view broker_error_text(BrowserBrokerError error) { return row_of(error).text; }
std::string_view broker_error_name(BrowserBrokerError error) { return row_of(error).name; }

// Steps that fail before the threads are created simply return, as there is nothing running to
// join. From then on a failure has to go through stop.
Result<std::shared_ptr<BrowserBroker>, BrowserBrokerError> BrowserBroker::start(
    const fs::path& data_directory, std::shared_ptr<BrowserActionHandler> handler, BrokerHttpLimits limits)
{
    auto directory = canonical_directory(data_directory);
    if (!directory)
        return tl::unexpected(BrowserBrokerError::InvalidConfiguration);
    fs::path state_file = *directory / BROWSER_BROKER_STATE_FILE_NAME;
    // Tested before binding, so that an unusable target costs no port, and again just before the
    // write, as the path may have changed in between.
    if (auto checked = check_state_target(state_file); !checked) {
        log::error("browser broker", checked.error());
        return tl::unexpected(BrowserBrokerError::StateFileFailed);
    }
    auto server = BrokerHttpServer::listen_on_loopback(limits);
    if (!server) {
        log::error("browser broker", "cannot listen: " + server.error());
        return tl::unexpected(BrowserBrokerError::BindFailed);
    }
    // Both tokens are drawn anew at each start, so those from an earlier run are no longer
    // accepted.
    auto token = random_hex(32);
    auto preview_token = random_hex(32);
    if (!token || !preview_token)
        return tl::unexpected(BrowserBrokerError::StateFileFailed);
    if (auto checked = check_state_target(state_file); !checked) {
        log::error("browser broker", checked.error());
        return tl::unexpected(BrowserBrokerError::StateFileFailed);
    }
    BrowserBrokerState state{*preview_token, (*server)->port(), *token};
    if (auto written = write_state_file(state_file, state); !written) {
        log::error("browser broker", "cannot write the state file: " + written.error().message());
        return tl::unexpected(BrowserBrokerError::StateFileFailed);
    }

    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<BrowserBroker> broker(new BrowserBroker());
    broker->core_ = std::make_shared<BrokerCore>();
    auto& core = *broker->core_;
    core.data_directory = *directory;
    core.state_file = state_file;
    core.token = *token;
    core.preview_token = *preview_token;
    core.handler = std::move(handler);
    core.port = (*server)->port();
    broker->threads_ = std::make_unique<Threads>();
    auto& threads = *broker->threads_;
    threads.server = std::move(*server);
    auto [requests, actions] = ActionRequests::open(ACTION_QUEUE_CAPACITY);
    threads.requests = std::move(requests);
    threads.actions = std::move(actions);
    try {
        // Each thread shares ownership of the core but not of the broker. A share of the broker
        // would keep it alive, and its destructor, which stops the threads, would not run.
        for (int i = 0; i < ACTION_WORKERS; ++i)
            threads.workers.emplace_back([&threads, core = broker->core_, i] {
                name_this_thread("quillmarrow-browser-action-" + std::to_string(i));
                run_broker_action_worker(threads.actions, *core);
            });
        threads.http = std::thread([&threads, core = broker->core_] {
            name_this_thread("quillmarrow-browser-broker");
            run_broker_http_thread(*threads.server, threads.requests, *core);
        });
    } catch (const std::system_error& error) {
        log::error("browser broker", std::string("cannot start a thread: ") + error.what());
        // Workers created before the failure are already waiting on the queue. Stopping closes it,
        // joins them and removes the state file written above.
        broker->stop();
        return tl::unexpected(BrowserBrokerError::BindFailed);
    }
    return broker;
}

BrowserBroker::~BrowserBroker() { stop(); }

// Must not run on one of the broker's own threads, which would then try to join itself.
void BrowserBroker::stop()
{
    // The exchange lets just the first caller through. A second one returns at once, possibly
    // while the first is still joining threads.
    if (!core_ || core_->stopping.exchange(true))
        return;
    auto& threads = *threads_;
    threads.server->begin_stop();
    if (threads.http.joinable())
        threads.http.join();
    // With the HTTP thread gone the queue only drains: the workers answer
    // what is still queued with Internal and end.
    threads.requests.reset();
    for (auto& worker : threads.workers)
        if (worker.joinable())
            worker.join();
    // Comes after the joins because the workers may still be answering requests that this server
    // received.
    threads.server->shutdown();
    // Another broker may have written its own state to the same path since; its token differs, and
    // its file is left in place.
    if (broker_state_token_matches(core_->state_file, core_->token)) {
        std::error_code ignored;
        fs::remove(core_->state_file, ignored);
    }
    // The remaining sessions are dropped without a "close" action being run for them.
    auto sessions = core_->sessions.lock();
    if (!sessions.poisoned())
        sessions->clear();
}

// The root is stored as given, without testing whether it is a managed worktree;
// open_worktree_preview does that before calling.
Result<void, BrowserBrokerError> register_browser_session(BrokerCore& core, const Uuid& session, const fs::path& root,
                                                          bool bound)
{
    auto sessions = core.sessions.lock();
    if (sessions.poisoned())
        return tl::unexpected(BrowserBrokerError::Internal);
    // Looked up before the limit is tested, so repeating a known registration succeeds even with
    // 512 sessions present.
    if (auto found = sessions->find(session.bytes); found != sessions->end()) {
        if (same_directory(found->second.root, root) && found->second.bound == bound)
            return {};
        return tl::unexpected(BrowserBrokerError::NotAllowed);
    }
    if (sessions->size() >= MAX_BROWSER_SESSIONS)
        return tl::unexpected(BrowserBrokerError::Busy);
    sessions->emplace(session.bytes, BrowserSessionEntry{root, bound});
    return {};
}

void close_browser_session(BrokerCore& core, const Uuid& session)
{
    // Taken out under the lock, so of two simultaneous closes only one finds the entry and runs
    // the action. The lock is released before the handler is called, which may take long or need
    // the registry itself.
    std::optional<BrowserSessionEntry> removed;
    {
        auto sessions = core.sessions.lock();
        if (sessions.poisoned())
            return;
        auto found = sessions->find(session.bytes);
        if (found == sessions->end())
            return;
        removed = std::move(found->second);
        sessions->erase(found);
    }
    // Shaped like a close sent by a tool server. The outcome is ignored because the session is
    // already forgotten.
    BrowserActionRequest request{removed->root, core.preview_token, boost::json::object{{"action", "close"}},
                                 session,       core.port,          removed->bound};
    (void)core.handler->run_browser_action(request);
}

void remove_browser_session(BrokerCore& core, const Uuid& session)
{
    auto sessions = core.sessions.lock();
    if (!sessions.poisoned())
        sessions->erase(session.bytes);
}

bool BrowserBrokerSlot::fill(std::shared_ptr<BrowserBroker> broker)
{
    std::lock_guard lock(mutex_);
    if (broker_)
        return false;
    broker_ = std::move(broker);
    return true;
}

std::shared_ptr<BrowserBroker> BrowserBrokerSlot::broker() const
{
    std::lock_guard lock(mutex_);
    return broker_;
}

// The slot still holds the broker after a stop, so the flag decides. Stopping may begin right
// after this returns; the shared pointer then keeps the core's memory valid, but not the broker
// running.
std::shared_ptr<BrokerCore> BrowserBrokerSlot::running_core() const
{
    std::lock_guard lock(mutex_);
    if (!broker_ || broker_->core()->stopping)
        return nullptr;
    return broker_->core();
}

Result<std::string, BrowserBrokerError> open_worktree_preview(BrokerCore& core, const Uuid& owner,
                                                              const fs::path& worktree, std::string_view entry_path)
{
    auto root = resolve_managed_worktree_path(core.data_directory, worktree);
    if (!root)
        return tl::unexpected(BrowserBrokerError::NotAllowed);
    // The owner's id serves as the session id. Opening the same worktree again is accepted, while
    // a different one is NotAllowed until stop_owner_preview has withdrawn the first.
    TRY(register_browser_session(core, owner, *root, false));
    if (!resolve_worktree_path(*root, entry_path))
        return tl::unexpected(BrowserBrokerError::NotAllowed);
    std::string url = "http://127.0.0.1:" + std::to_string(core.port) + "/preview/" + owner.hyphenated() + "/" +
                      core.preview_token + "/";
    bool first = true;
    // Splitting before encoding keeps the slashes as separators: "docs/my page.html" becomes
    // "docs/my%20page.html".
    for (auto segment : split_text(entry_path, '/')) {
        if (!first)
            url += "/";
        first = false;
        url += percent_encode_segment(segment);
    }
    return url;
}

void stop_owner_preview(BrokerCore& core, const Uuid& owner) { remove_browser_session(core, owner); }

namespace {

class ViewlessBrowserActions final : public BrowserActionHandler {
public:
    // "close" has to succeed even without a view, because handle_action forgets an unbound session
    // only after a successful reply.
    Result<boost::json::value, BrowserBrokerError> run_browser_action(const BrowserActionRequest& request) override
    {
        const auto* action = request.arguments.if_contains("action");
        if (action && action->is_string() && action->as_string() == "close")
            return boost::json::object{{"message", "Browser session closed."}};
        return tl::unexpected(BrowserBrokerError::Internal);
    }
};

}  // namespace

std::shared_ptr<BrowserActionHandler> viewless_browser_actions() { return std::make_shared<ViewlessBrowserActions>(); }

}  // namespace qm
