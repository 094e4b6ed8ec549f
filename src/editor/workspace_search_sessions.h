#pragma once
// Background searches: each session runs the search walk on its own worker
// thread and hands hits through a bounded queue to the polls of the user
// interface. Sessions end when a poll reports them done, when cancelled, and
// when nobody has polled them for a while.

#include "common/channel.h"
#include "common/guarded.h"
#include "common/json/record.h"
#include "common/result.h"
#include "workspace_files/search_engine.h"

#include <boost/describe/class.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {

enum class WorkspaceSearchStatus : std::uint8_t { Running = 0, Completed = 1, Cancelled = 2, Error = 3 };
template <>
struct EnumTraits<WorkspaceSearchStatus> {
    static constexpr NameStyle style = NameStyle::as_is;
    static constexpr std::array<std::string_view, 4> names() { return {"running", "completed", "cancelled", "error"}; }
};

// The hits of one search: its worker sends, the polls receive.
using SearchHitChannel = Channel<WorkspaceSearchResult>;

struct WorkspaceSearchPage {
    std::vector<WorkspaceSearchResult> results;
    WorkspaceSearchStatus status = WorkspaceSearchStatus::Running;
    bool done = false;
    std::optional<std::string> error;
    bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(WorkspaceSearchPage, (), (results, status, done, error, truncated))

class WorkspaceSearchSession {
public:
    WorkspaceSearchSession(std::string workspace_id, SearchHitChannel::Consumer hits);
    ~WorkspaceSearchSession();

    const std::string& workspace_id() const { return workspace_id_; }
    // Takes the worker's join handle and waits for the thread to end.
    void join_worker();
    void mark_polled();
    bool polled() const { return polled_.load(); }
    // Whether nobody polled the session (or started it) for `idle`.
    bool idle_for(std::chrono::steady_clock::duration idle) const;

    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> truncated{false};
    Guarded<WorkspaceSearchStatus> status{WorkspaceSearchStatus::Running};
    Guarded<std::optional<WorkspaceSearchResult>> lookahead;
    Guarded<SearchHitChannel::Consumer> receiver;
    Guarded<std::thread> worker;

private:
    std::string workspace_id_;
    std::atomic<bool> polled_{false};
    std::atomic<std::chrono::steady_clock::rep> last_touched_;
};

// Takes at most `page_size` hits, waiting up to `timeout_ms` for the first.
Result<WorkspaceSearchPage, std::string> drain_search_results(WorkspaceSearchSession& session, std::uint64_t timeout_ms,
                                                              std::size_t page_size);

class WorkspaceSearchService {
public:
    static constexpr std::size_t SESSION_LIMIT = 8;
    static constexpr std::size_t QUEUE_CAPACITY = 128;
    // A session that nobody polled for this long is cancelled and removed
    // when the next search starts.
    static constexpr std::chrono::minutes IDLE_EXPIRY{5};

    explicit WorkspaceSearchService(std::chrono::steady_clock::duration idle_expiry = IDLE_EXPIRY)
        : idle_expiry_(idle_expiry)
    {
    }
    ~WorkspaceSearchService();

    // Registers a session and starts its worker; the new search id.
    Result<std::string, std::string> start(const std::string& workspace_id, const std::filesystem::path& root,
                                           const std::string& query, WorkspaceSearchMode mode,
                                           const SearchLimits& limits = {});
    Result<std::shared_ptr<WorkspaceSearchSession>, std::string> get(const std::string& search_id);
    std::shared_ptr<WorkspaceSearchSession> remove(const std::string& search_id);
    // Removes the session when it belongs to `workspace_id`, then cancels it
    // and joins its worker; false when there was no such session.
    Result<bool, std::string> cancel(const std::string& workspace_id, const std::string& search_id);
    // Cancels and joins every session (application exit).
    void shutdown();

private:
    std::chrono::steady_clock::duration idle_expiry_;
    Guarded<std::map<std::string, std::shared_ptr<WorkspaceSearchSession>>> sessions_;
};

}  // namespace qm
