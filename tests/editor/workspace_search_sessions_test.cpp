/*
 * Covers searches that run on a worker and are read page by page: a start returns an id, polls
 * drain the hits, and the session goes away with its last page, a cancel, or a later start that
 * finds it finished or forgotten. Most tests share the search service inside services(), so its
 * session limit spans the starts within a test. Whether a worker is still running decides many of
 * the results, so the fixture can either block one on a full queue or wait until one has ended.
 */
#include "editor/workspace_search_commands.h"
#include "editor/workspace_search_sessions.h"

#include "editor/editor_fixture.h"
#include "support/wait.h"
#include "workspace_files/workspace_paths.h"

#include <boost/json/serialize.hpp>

#include <cctype>
#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace testing;
namespace json = boost::json;
using namespace std::chrono_literals;

class WorkspaceSearchSessions : public EditorTest {
protected:
    // Gives an empty id when the start fails, which lets a test check acceptance with empty()
    // alone.
    std::string start(const std::string& query, std::optional<std::string> mode = std::nullopt)
    {
        auto started = start_workspace_search(services(), {"w", query, std::move(mode)});
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? started->search_id : std::string();
    }

    // A search whose hits overflow its queue, so that its worker waits there
    // until the search is drained or cancelled.
    std::string start_waiting(const std::string& query)
    {
        // Goes to the service itself, where a SearchLimits can be passed along with the root and
        // mode.
        auto started = services().searches().start("w", canonical_workspace_root(root_).value(), query,
                                                   WorkspaceSearchMode::Content, SearchLimits{1000});
        EXPECT_TRUE(started);
        return started.value_or("");
    }

    Result<json::value, std::string> poll(const std::string& id, std::optional<std::uint64_t> timeout,
                                          std::optional<std::uint64_t> page_size, const std::string& workspace = "w")
    {
        return as_written(poll_workspace_search(services(), {workspace, id, timeout, page_size}));
    }

    // Waits until the session's worker has finished.
    void wait_finished(const std::string& id)
    {
        auto session = services().searches().get(id).value();
        ASSERT_TRUE(session);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The lock is a temporary that ends with the loop condition, so it is not held during the
        // sleep and the worker can set its status. Running out of time is not reported here; the
        // caller's own checks then fail.
        while (*session->status.lock() == WorkspaceSearchStatus::Running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
};

TEST_F(WorkspaceSearchSessions, PagesUntilDoneThenGone)
{
    // Three files with one hit each, read two at a time, give pages of 2 and 1.
    for (int i = 0; i < 3; ++i)
        write_file(file("f" + std::to_string(i) + ".txt"), "needle\n");
    auto id = start("needle");
    wait_finished(id);

    auto first = poll(id, 1000, 2).value();
    EXPECT_EQ(first.at("results").as_array().size(), 2u);
    // The status speaks of the worker and done speaks of the queue: the search has completed, yet
    // one hit is still to be fetched.
    EXPECT_EQ(first.at("done"), false);
    EXPECT_EQ(first.at("status"), "completed");
    auto second = poll(id, 0, 2).value();
    EXPECT_EQ(second.at("results").as_array().size(), 1u);
    EXPECT_EQ(second.at("done"), true);
    EXPECT_EQ(second.at("error"), nullptr);
    // The page that said done also removed the session, so its id is now unknown.
    EXPECT_EQ(poll(id, 0, 2).error(), "workspace search was not found");
}

TEST_F(WorkspaceSearchSessions, StartRefusals)
{
    struct Case {
        std::string workspace;
        std::string query;
        std::optional<std::string> mode;
        std::string message;
    };
    // The length rules apply after trimming. Without a mode, " a " shrinks to one byte and fails
    // the content rule of two; two blanks shrink to nothing, which only files mode accepts; 201
    // bytes is one over the limit.
    const Case cases[] = {
        {std::string(129, 'w'), "ab", std::nullopt, "workspace id is invalid"},
        {"missing", "ab", std::nullopt, "workspace was not found"},
        {"w", "ab", std::string("Files"), "search mode is invalid"},
        {"w", " a ", std::nullopt, "content search queries must contain at least two bytes"},
        {"w", "  ", std::string("mentions"), "search query must be between 1 and 200 bytes, or empty in files mode"},
        {"w", std::string(201, 'a'), std::string("files"),
         "search query must be between 1 and 200 bytes, or empty in files mode"},
    };
    for (const auto& c : cases) {
        auto started = start_workspace_search(services(), {c.workspace, c.query, c.mode});
        ASSERT_FALSE(started) << c.query;
        EXPECT_EQ(started.error(), c.message);
    }
    // The accepted side of the same limits: one byte outside content mode, an empty query in files
    // mode, and exactly 200 bytes.
    EXPECT_FALSE(start(" a ", std::string("mentions")).empty());
    EXPECT_FALSE(start("", std::string("files")).empty());
    EXPECT_FALSE(start(std::string(200, 'a'), std::string("files")).empty());
}

TEST_F(WorkspaceSearchSessions, IdsWorkspacesAndCancel)
{
    std::filesystem::create_directories(temp_ / "other");
    add_workspace("v", temp_ / "other", true);
    for (int i = 0; i < 300; ++i)
        write_file(file("d" + std::to_string(i % 10) + "/f" + std::to_string(i)), "needle\n");
    // The session has to stay alive through the whole test, so the 300 hits must be more than its
    // queue holds.
    auto id = start_waiting("needle");

    EXPECT_EQ(poll(id, 0, 1, "v").error(), "workspace search does not belong to this workspace");
    // A cancel from the wrong workspace answers false and leaves the session alone, as the
    // successful poll further down shows.
    EXPECT_EQ(cancel_workspace_search(services(), {"v", id}).value(), false);
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    // A capitalised id is still well formed, but the lookup is exact; hence "not found" here and
    // "invalid" for the next one.
    EXPECT_EQ(poll(upper, 0, 1).error(), "workspace search was not found");
    EXPECT_EQ(poll("not-a-uuid", 0, 1).error(), "workspace search id is invalid");
    // Asks for 500 results to show that a page is capped at 100; with 300 hits in all, the search
    // cannot be done after it.
    auto page = poll(id, 5000, 500).value();
    EXPECT_GE(page.at("results").as_array().size(), 1u);
    EXPECT_LE(page.at("results").as_array().size(), 100u);
    EXPECT_EQ(page.at("done"), false);

    // The first cancel removes the session. Cancelling again is no error, just false.
    EXPECT_EQ(cancel_workspace_search(services(), {"w", id}).value(), true);
    EXPECT_EQ(poll(id, 0, 1).error(), "workspace search was not found");
    EXPECT_EQ(cancel_workspace_search(services(), {"w", id}).value(), false);
}

TEST_F(WorkspaceSearchSessions, SessionLimitPrunesFinishedUnpolledSessions)
{
    write_file(file("a.txt"), "solo\n");
    for (int i = 0; i < 200; ++i)
        write_file(file("many/f" + std::to_string(i)), "needle\n");
    std::vector<std::string> ids;
    // Seven blocked searches and the finished "solo" one fill the limit of eight. The next start
    // drops "solo" and makes eight running sessions, so the one after that is refused.
    for (int i = 0; i < 7; ++i)
        ids.push_back(start_waiting("needle"));
    auto finished = start("solo");
    wait_finished(finished);
    // The finished, never polled session makes room; running ones do not.
    ids.push_back(start_waiting("needle"));
    EXPECT_EQ(services().searches().get(finished).value(), nullptr);
    auto refused = start_workspace_search(services(), {"w", "needle", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "workspace search session limit reached");
    // A true for each id proves that no running session was dropped to make room.
    for (const auto& id : ids)
        EXPECT_EQ(cancel_workspace_search(services(), {"w", id}).value(), true);
}

TEST_F(WorkspaceSearchSessions, SessionsNobodyPollsExpire)
{
    for (int i = 0; i < 300; ++i)
        write_file(file("f" + std::to_string(i)), "needle\n");
    // A service of its own, so that the idle limit can be 200 ms.
    WorkspaceSearchService searches(200ms);
    auto root = canonical_workspace_root(root_).value();
    auto waiting = searches.start("w", root, "needle", WorkspaceSearchMode::Content, SearchLimits{1000}).value();
    {
        auto session = searches.get(waiting).value();
        ASSERT_TRUE(session);
        // Asks the session for its idle time instead of sleeping for a fixed period, which a slow
        // machine could upset.
        ASSERT_TRUE(wait_until([&] { return session->idle_for(200ms); }));
    }
    // A later start removes the forgotten session and ends its worker.
    ASSERT_TRUE(searches.start("w", root, "needle", WorkspaceSearchMode::Content));
    EXPECT_EQ(searches.get(waiting).value(), nullptr);
    searches.shutdown();
}

TEST_F(WorkspaceSearchSessions, TimeoutZeroOnARunningSearchReturnsAtOnce)
{
    write_file(file("a.txt"), "x\n");
    // The worker's end stays open: the search is still running.
    auto [hits, receiver] = SearchHitChannel::open(4);
    // Built without a worker, so no hit can ever arrive. With a timeout of 0 the drain must return
    // an empty page and must not mistake the empty queue for the end of the search.
    WorkspaceSearchSession session("w", std::move(receiver));
    auto page = drain_search_results(session, 0, 10).value();
    EXPECT_TRUE(page.results.empty());
    EXPECT_EQ(page.status, WorkspaceSearchStatus::Running);
    EXPECT_FALSE(page.done);
}

}  // namespace
}  // namespace qm
