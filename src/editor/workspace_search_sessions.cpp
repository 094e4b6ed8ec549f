/*
 * Runs each search on a thread of its own and lets polls collect the hits in pages. The worker
 * walks the tree and sends hits into a bounded channel; drain_search_results takes them out at the
 * other end and holds one hit back to learn whether more follow. Worker and polls share the
 * session's atomic flags and its locked status. The service keeps sessions by id under one lock,
 * until a done page, a cancel, the sweep in start or shutdown takes them out.
 */
#include "editor/workspace_search_sessions.h"

#include "common/named_thread.h"
#include "common/uuid.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// A worker facing a full queue tries again after this pause.
constexpr auto FULL_QUEUE_PAUSE = std::chrono::milliseconds(25);

// Returns false, which ends the walk, once the search is cancelled or the receiving end is closed.
// It retries with pauses instead of blocking, so a cancel is noticed after about one pause even
// when nobody drains the full queue.
bool send_search_result(SearchHitChannel::Producer& hits, WorkspaceSearchResult&& hit,
                        const std::atomic<bool>& cancel_requested)
{
    for (;;) {
        if (cancel_requested.load())
            return false;
        // A failed send leaves the hit where it was.
        auto failure = hits.try_send(std::move(hit));
        if (!failure)
            return true;
        if (*failure == SendFailure::closed)
            return false;
        std::this_thread::sleep_for(FULL_QUEUE_PAUSE);
    }
}

void run_workspace_search(const std::filesystem::path& root, const std::string& query, WorkspaceSearchMode mode,
                          const SearchLimits& limits, SearchHitChannel::Producer& hits,
                          const std::shared_ptr<WorkspaceSearchSession>& session)
{
    auto walk = search_workspace_tree(
        root, query, mode, [&] { return session->cancel_requested.load(); },
        [&](WorkspaceSearchResult&& hit) {
            return send_search_result(hits, std::move(hit), session->cancel_requested);
        },
        limits);
    auto status = WorkspaceSearchStatus::Completed;
    // Failure is judged first, so a walk that failed is reported as an error even if a cancel came
    // as well.
    if (walk.outcome == SearchWalkOutcome::Failed) {
        status = WorkspaceSearchStatus::Error;
    } else if (walk.outcome == SearchWalkOutcome::Stopped || session->cancel_requested.load()) {
        // The flag is read again because a cancel can arrive when the walk has already run to its
        // end.
        status = WorkspaceSearchStatus::Cancelled;
    } else if (walk.truncated) {
        // Stored before the status, so a poll that sees Completed also reads the right value here.
        session->truncated.store(true);
    }
    {
        auto guard = session->status.lock();
        if (!guard.poisoned())
            *guard = status;
    }
    // The status is set before the polls learn that no hit is left.
    hits.reset();
}

// A poisoned status counts as not running, which lets the sweep in start clear away such a session
// if it was never polled.
bool is_running(WorkspaceSearchSession& session)
{
    auto guard = session.status.lock();
    return !guard.poisoned() && *guard == WorkspaceSearchStatus::Running;
}

}  // namespace

// The touch time starts at creation, so a new session has the full idle period before its first
// poll.
WorkspaceSearchSession::WorkspaceSearchSession(std::string workspace_id, SearchHitChannel::Consumer hits)
    : receiver(std::move(hits)), workspace_id_(std::move(workspace_id)),
      last_touched_(Clock::now().time_since_epoch().count())
{
}

WorkspaceSearchSession::~WorkspaceSearchSession()
{
    // Set before the join; a worker deep in a large tree or facing a full queue would otherwise
    // keep it waiting.
    cancel_requested.store(true);
    join_worker();
}

// Can be called repeatedly and from several threads: the handle is moved out under the lock, so
// one caller gets the thread and later ones find an empty handle. The wait itself happens outside
// the lock.
void WorkspaceSearchSession::join_worker()
{
    std::thread thread;
    {
        auto guard = worker.lock();
        thread = std::move(*guard);
    }
    // While it runs, the worker owns a share of the session and may be the last owner, so the
    // destructor can run on the worker itself. A thread cannot join itself, so it is detached
    // then.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    else if (thread.joinable())
        thread.detach();
}

// The polled mark is not taken back, so a finished session that was polled once stays until the
// idle limit and its remaining pages can be fetched.
void WorkspaceSearchSession::mark_polled()
{
    polled_.store(true);
    last_touched_.store(Clock::now().time_since_epoch().count());
}

bool WorkspaceSearchSession::idle_for(Clock::duration idle) const
{
    return Clock::now() - Clock::time_point(Clock::duration(last_touched_.load())) > idle;
}

// Fills one page in the order the hits were sent: the held-back hit is older than anything in the
// queue and goes first. With 101 hits and a page size of 100, the first page takes 100 and the
// last look holds back the 101st, so the page is not done; the next poll returns that hit.
Result<WorkspaceSearchPage, std::string> drain_search_results(WorkspaceSearchSession& session, std::uint64_t timeout_ms,
                                                              std::size_t page_size)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    WorkspaceSearchPage page;
    while (page.results.size() < page_size) {
        {
            auto ahead = session.lookahead.lock();
            if (ahead.poisoned())
                return tl::unexpected(std::string("workspace search state is unavailable"));
            if (*ahead) {
                page.results.push_back(std::move(**ahead));
                ahead->reset();
                continue;
            }
        }
        auto receiver = session.receiver.lock();
        if (receiver.poisoned())
            return tl::unexpected(std::string("workspace search queue is unavailable"));
        // Only an empty page waits; once it has a hit, it takes just what is ready. The remaining
        // time is worked out anew and kept from going negative after the deadline.
        auto wait = page.results.empty() ? std::max(deadline - Clock::now(), Clock::duration::zero())
                                         : Clock::duration::zero();
        std::optional<WorkspaceSearchResult> hit;
        if (receiver->receive_for(hit, wait) != ReceiveStatus::item)
            break;
        page.results.push_back(std::move(*hit));
    }
    {
        // Read before the last look into the queue. The worker sets its status after its last
        // send, so a final status followed by an empty queue proves that nothing is left. In the
        // other order, a hit sent in between could be missed by a page marked done.
        auto status = session.status.lock();
        if (status.poisoned())
            return tl::unexpected(std::string("workspace search state is unavailable"));
        page.status = *status;
    }
    bool more = false;
    {
        auto ahead = session.lookahead.lock();
        if (ahead.poisoned())
            return tl::unexpected(std::string("workspace search state is unavailable"));
        auto receiver = session.receiver.lock();
        if (receiver.poisoned())
            return tl::unexpected(std::string("workspace search queue is unavailable"));
        // Filled only when empty, because another poll may have put a hit here that an assignment
        // would drop.
        if (!*ahead) {
            std::optional<WorkspaceSearchResult> hit;
            if (receiver->try_receive(hit) == ReceiveStatus::item)
                *ahead = std::move(hit);
        }
        more = ahead->has_value();
    }
    page.done = !more && page.status != WorkspaceSearchStatus::Running;
    if (page.status == WorkspaceSearchStatus::Error)
        page.error = "workspace search failed";
    page.truncated = session.truncated.load();
    return page;
}

WorkspaceSearchService::~WorkspaceSearchService() { shutdown(); }

Result<std::string, std::string> WorkspaceSearchService::start(const std::string& workspace_id,
                                                               const std::filesystem::path& root,
                                                               const std::string& query, WorkspaceSearchMode mode,
                                                               const SearchLimits& limits)
{
    // Held to the end, so that the limit check and the insertion are one step and two starts
    // cannot both take the last place. The worker does not take this lock, so joining it in the
    // sweep cannot deadlock.
    auto sessions = sessions_.lock();
    if (sessions.poisoned())
        return tl::unexpected(std::string("workspace search service is unavailable"));
    // Finished sessions nobody ever polled, and sessions nobody polls any
    // more, would otherwise hold their places for good.
    for (auto it = sessions->begin(); it != sessions->end();) {
        auto& session = *it->second;
        // A finished session that has been polled is spared here, as its last hits may still be
        // waiting to be fetched.
        bool finished_unpolled = !is_running(session) && !session.polled();
        if (finished_unpolled || session.idle_for(idle_expiry_)) {
            session.cancel_requested.store(true);
            session.join_worker();
            it = sessions->erase(it);
        } else {
            ++it;
        }
    }
    if (sessions->size() >= SESSION_LIMIT)
        return tl::unexpected(std::string("workspace search session limit reached"));
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected("workspace search worker could not start: " + id.error());
    auto search_id = id->hyphenated();
    auto [hits, receiver] = SearchHitChannel::open(QUEUE_CAPACITY);
    auto session = std::make_shared<WorkspaceSearchSession>(workspace_id, std::move(receiver));
    try {
        // The worker holds the session's shared parts; the session's own
        // destructor joins it, so the worker must not hold the session alive
        // past its registry entry: it keeps a weak hold.
        std::weak_ptr<WorkspaceSearchSession> weak = session;
        auto thread_name = "qm-search-" + search_id.substr(0, 5);
        // The arguments are copied because the thread outlives this call. The producer is moved
        // in, which leaves the worker as the only sender.
        std::thread thread([root, query, mode, limits, hits = std::move(hits), weak, thread_name]() mutable {
            name_this_thread(thread_name.c_str());
            auto held = weak.lock();
            if (!held) {
                hits.reset();
                return;
            }
            run_workspace_search(root, query, mode, limits, hits, held);
        });
        *session->worker.lock() = std::move(thread);
    } catch (const std::system_error& error) {
        // The session is not in the map yet, so a failed start leaves no entry behind.
        return tl::unexpected(std::string("workspace search worker could not start: ") + error.what());
    }
    sessions->emplace(search_id, std::move(session));
    return search_id;
}

Result<std::shared_ptr<WorkspaceSearchSession>, std::string> WorkspaceSearchService::get(const std::string& search_id)
{
    auto sessions = sessions_.lock();
    if (sessions.poisoned())
        return tl::unexpected(std::string("workspace search service is unavailable"));
    auto found = sessions->find(search_id);
    // An unknown id gives null, not a failure; the poll command turns it into its own message.
    if (found == sessions->end())
        return std::shared_ptr<WorkspaceSearchSession>();
    // The shared hold lets a poll finish with the session even if a cancel takes it out of the map
    // meanwhile.
    return found->second;
}

// Only takes the session out of the map; stopping or joining the worker is left to the caller.
std::shared_ptr<WorkspaceSearchSession> WorkspaceSearchService::remove(const std::string& search_id)
{
    auto sessions = sessions_.lock();
    if (sessions.poisoned())
        return nullptr;
    auto found = sessions->find(search_id);
    if (found == sessions->end())
        return nullptr;
    auto session = std::move(found->second);
    sessions->erase(found);
    return session;
}

Result<bool, std::string> WorkspaceSearchService::cancel(const std::string& workspace_id, const std::string& search_id)
{
    std::shared_ptr<WorkspaceSearchSession> session;
    {
        auto sessions = sessions_.lock();
        if (sessions.poisoned())
            return tl::unexpected(std::string("workspace search service is unavailable"));
        auto found = sessions->find(search_id);
        // A session of another workspace gets the same answer as an unknown id and keeps running.
        if (found == sessions->end() || found->second->workspace_id() != workspace_id)
            return false;
        session = std::move(found->second);
        sessions->erase(found);
    }
    // Done after the lock is released, so waiting for this worker does not hold up the other
    // searches.
    session->cancel_requested.store(true);
    session->join_worker();
    return true;
}

// Empties the map under the lock and stops the workers afterwards. A second call, such as the one
// from the destructor, finds nothing left to stop.
void WorkspaceSearchService::shutdown()
{
    std::map<std::string, std::shared_ptr<WorkspaceSearchSession>> taken;
    {
        auto sessions = sessions_.lock();
        taken.swap(*sessions);
    }
    for (auto& [id, session] : taken) {
        session->cancel_requested.store(true);
        session->join_worker();
    }
}

}  // namespace qm
