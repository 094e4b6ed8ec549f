#pragma once
// The browser broker: a loopback HTTP endpoint inside the application through
// which the browser tool servers of running agents reach their browser
// session, and through which a session's worktree is served as a preview.
//
// It keeps the session registry (session id to root folder), a bearer token
// and a preview token, and the state file "browser-broker.json" that tells
// tool servers where it listens. Actions go to a `BrowserActionHandler`.

#include "browser/broker_http_server.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/uuid.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

enum class BrowserBrokerError {
    InvalidConfiguration,
    BindFailed,
    StateFileFailed,
    Unauthorized,
    BadRequest,
    TooLarge,
    NotFound,
    NotAllowed,
    Busy,
    Internal,
};

int broker_error_status(BrowserBrokerError error);
std::string_view broker_error_text(BrowserBrokerError error);
std::string_view broker_error_name(BrowserBrokerError error);

// What an action handler receives for one action.
struct BrowserActionRequest {
    std::filesystem::path root;  // the session's registered root
    std::string preview_token;
    // The request body without `session` and `root`: `action` and the tool's
    // arguments.
    boost::json::object arguments;
    Uuid session_id;
    std::uint16_t port = 0;
    bool bound = false;
};

// Carries out browser actions; called on the broker's worker threads and on
// the threads that close sessions, so it must be thread-safe.
class BrowserActionHandler {
public:
    virtual ~BrowserActionHandler() = default;
    // The reply object sent to the tool server, or the failure kind answered
    // instead.
    virtual Result<boost::json::value, BrowserBrokerError> run_browser_action(const BrowserActionRequest& request) = 0;
};

struct BrowserSessionEntry {
    std::filesystem::path root;
    bool bound = false;
};

inline constexpr std::size_t MAX_BROWSER_SESSIONS = 512;

// What the broker's threads and its in-process callers share.
struct BrokerCore {
    std::filesystem::path data_directory;  // canonical
    std::filesystem::path state_file;
    std::string token;
    std::string preview_token;
    std::shared_ptr<BrowserActionHandler> handler;
    Guarded<std::map<std::array<std::uint8_t, 16>, BrowserSessionEntry>> sessions;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
};

// Registers a session rooted at a canonical folder. Registering the same root
// and bound flag again succeeds; another root or flag is `NotAllowed`; the
// 513th session is `Busy`; a poisoned registry `Internal`.
Result<void, BrowserBrokerError> register_browser_session(BrokerCore& core, const Uuid& session,
                                                          const std::filesystem::path& root, bool bound);
// Forgets the session and, when it was registered, runs a "close" action for
// it on the calling thread.
void close_browser_session(BrokerCore& core, const Uuid& session);
// Forgets the session without running any action.
void remove_browser_session(BrokerCore& core, const Uuid& session);

class BrowserBroker {
public:
    // Starts the broker for `data_directory`: binds 127.0.0.1, writes the
    // state file, starts the four action workers and the HTTP thread.
    static Result<std::shared_ptr<BrowserBroker>, BrowserBrokerError> start(
        const std::filesystem::path& data_directory, std::shared_ptr<BrowserActionHandler> handler,
        BrokerHttpLimits limits = {});
    ~BrowserBroker();
    BrowserBroker(const BrowserBroker&) = delete;
    BrowserBroker& operator=(const BrowserBroker&) = delete;

    // Stops the threads and removes the state file while it still holds this
    // broker's token; idempotent.
    void stop();

    const std::shared_ptr<BrokerCore>& core() const { return core_; }

    struct Threads;

private:
    BrowserBroker() = default;
    std::shared_ptr<BrokerCore> core_;
    std::unique_ptr<Threads> threads_;
};

// The application's one broker, filled once at start-up.
class BrowserBrokerSlot {
public:
    // False (and nothing stored) when the slot is already filled.
    bool fill(std::shared_ptr<BrowserBroker> broker);
    std::shared_ptr<BrowserBroker> broker() const;
    // The running broker's core; none before the start and after the stop.
    std::shared_ptr<BrokerCore> running_core() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<BrowserBroker> broker_;
};

// The preview address of a file in a registered worktree:
// "http://127.0.0.1:{port}/preview/{session}/{token}/{path}", each segment of
// the entry path percent-encoded. The worktree must be a managed worktree
// (`NotAllowed`) and the entry must stay inside it (`NotAllowed`).
Result<std::string, BrowserBrokerError> open_worktree_preview(BrokerCore& core, const Uuid& owner,
                                                              const std::filesystem::path& worktree,
                                                              std::string_view entry_path);
// Withdraws an owner's preview registration; nothing when it has none.
void stop_owner_preview(BrokerCore& core, const Uuid& owner);

// The handler used until browser views exist: "close" answers
// "Browser session closed."; every other action needs a view and fails with
// `Internal`, as an action whose view cannot be created does.
std::shared_ptr<BrowserActionHandler> viewless_browser_actions();

}  // namespace qm
