/*
 * Drives thread runtimes against a real database and git repository and checks what they leave
 * there. SetUp points the services at the store's temporary folder and database and records
 * emitted updates; manager() builds the manager from those services when it is first asked for. A
 * test calls make_thread, hands over a turn with dispatch, and then polls the stored rows, because
 * a turn's results are read from the store and not returned. TearDown stops the manager while the
 * store is still open.
 */
#pragma once
// A thread on a real store with a real git worktree where the runtimes expect
// it (<data>/worktrees/<workspace>/<thread>/<agent>), a manager whose update
// events are kept, and waiting on what the store shows.

#include "storage/storage_fixture.h"
#include "support/scoped_variable.h"
#include "support/wait.h"
#include "thread_runtimes/runtime_manager.h"
#include "threads/thread_events.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace qm::testing {

inline const std::filesystem::path RUNTIME_FIXTURES = std::filesystem::path(QM_TEST_FIXTURES_DIR) / "thread_runtimes";

// One emit_update call, held as copies: the callback is given references, which need not outlive
// the call.
struct RecordedUpdate {
    WorkspaceThread thread;
    std::vector<WorkspaceThreadEvent> events;
};

class ThreadRuntimeTest : public StoreTest {
protected:
    static constexpr const char* THREAD_ID = "5a1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

    void SetUp() override
    {
        StoreTest::SetUp();
        data_ = temp_.path();
        services_.data_directory = data_;
        services_.database = database_;
        // The lock lets the callback run on another thread than the test that reads the list. It
        // captures this, so the manager must not outlive the fixture.
        services_.emit_update = [this](const WorkspaceThread& thread, const std::vector<WorkspaceThreadEvent>& events) {
            updates_.lock()->push_back({thread, events});
        };
    }

    void TearDown() override
    {
        // A test that never asked for a manager has none to stop. The manager has to go before
        // StoreTest::TearDown, since the services it was built with use the store's database.
        if (manager_)
            manager_->shutdown_all(std::chrono::seconds(10));
        manager_.reset();
        StoreTest::TearDown();
    }

    // The thread's worktree on its own branch, and the thread row.
    WorkspaceThread make_thread(AgentKind agent, const char* id = THREAD_ID)
    {
        auto agent_dir = std::string(agent_kind_id(agent));
        auto repo = data_ / "repo";
        auto worktree = data_ / "worktrees" / "w" / id / agent_dir;
        // Only the parents are made here; git worktree add makes the agent's folder itself.
        std::filesystem::create_directories(worktree.parent_path());
        // Made once per test and shared by later threads. The empty commit gives the worktree
        // branches a starting point, and the identity on the command line avoids depending on the
        // machine's git configuration.
        if (!std::filesystem::exists(repo))
            run("git init -q -b main " + repo.string() + " && git -C " + repo.string() +
                " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
        // THREAD_ID gives quillmarrow/thread/5a1c2d3e. Two threads in one test need ids that
        // differ in the first eight characters, or git refuses the second branch.
        std::string branch = std::string("quillmarrow/thread/") + std::string(id).substr(0, 8);
        run("git -C " + repo.string() + " worktree add -q -b " + branch + " " + worktree.string());
        WorkspaceThread thread;
        thread.id = id;
        thread.agent = agent;
        thread.workspace_id = "w";
        thread.tab_id = "t";
        thread.title = "New thread";
        thread.worktree_path = worktree.string();
        thread.branch_name = branch;
        thread.base_commit = "c";
        thread.status = WorkspaceThreadStatus::starting;
        thread.created_at = "2026-01-01T00:00:00.000Z";
        thread.updated_at = thread.created_at;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return the thread.
        EXPECT_TRUE(insert_workspace_thread(*database_, thread));
        return thread;
    }

    WorkspaceThreadManager& manager()
    {
        if (!manager_)
            manager_ = std::make_unique<WorkspaceThreadManager>(services_);
        return *manager_;
    }

    // Sets the row to starting and builds the turn from the stored effort and model, as the
    // caller's copy may be stale after an earlier turn. A failed ASSERT leaves only this method,
    // not the test.
    void dispatch(const WorkspaceThread& thread, const std::string& program, const std::string& prompt,
                  std::optional<ThreadEditorAction> read_only = std::nullopt)
    {
        (void)set_workspace_thread_status(*database_, thread.id, WorkspaceThreadStatus::starting);
        auto fresh = **load_workspace_thread(*database_, thread.id);
        ThreadTurn turn{fresh, program, prompt, fresh.effort, fresh.model, read_only};
        ASSERT_TRUE(manager().dispatch_thread_turn(turn));
    }

    // The id has to name a stored row: there is no answer here for a thread that does not exist.
    WorkspaceThread stored(const char* id = THREAD_ID) { return **load_workspace_thread(*database_, id); }

    // The statuses the runtime announced, in order.
    std::vector<WorkspaceThreadStatus> announced_statuses()
    {
        std::vector<WorkspaceThreadStatus> statuses;
        auto updates = updates_.lock();
        for (const auto& update : *updates)
            statuses.push_back(update.thread.status);
        return statuses;
    }

    // A send answers "starting"; a client that waits for "not running" must
    // not read the turn as over before it ran: no idle before its start.
    void expect_no_idle_before_the_turn_ran()
    {
        auto statuses = announced_statuses();
        auto ran = std::find(statuses.begin(), statuses.end(), WorkspaceThreadStatus::running);
        ASSERT_NE(ran, statuses.end());
        // Only the part before the first running is searched. Starting, running, idle passes, as
        // find then gives back ran; starting, idle, running fails.
        EXPECT_EQ(std::find(statuses.begin(), ran, WorkspaceThreadStatus::idle), ran);
    }

    std::vector<WorkspaceThreadEvent> events(const char* id = THREAD_ID)
    {
        auto page = load_workspace_thread_page(*database_, id, std::nullopt, 500);
        EXPECT_TRUE(page);
        // The EXPECT has already reported a failed load; the empty list keeps the caller from
        // reading a result that is not there.
        return page ? page->events : std::vector<WorkspaceThreadEvent>{};
    }

    std::vector<WorkspaceThreadEvent> events_titled(const std::string& title, const char* id = THREAD_ID)
    {
        std::vector<WorkspaceThreadEvent> found;
        for (auto& event : events(id))
            if (event.title == title)
                found.push_back(event);
        return found;
    }

    // The agent's retries as the thread shows them: runtime events of the
    // turn, "retrying", with the agent's words and attempts 1, 2, … of
    // `max_attempts`.
    void expect_retries(const std::vector<std::string>& texts, std::int64_t max_attempts,
                        const std::optional<std::string>& turn_id)
    {
        auto retries = events_titled("Agent reconnecting");
        // Checked first, because the loop uses the positions in texts to index retries.
        ASSERT_EQ(retries.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(retries[i].kind, CanonicalEventKind::runtime);
            EXPECT_EQ(retries[i].role, "system");
            EXPECT_EQ(retries[i].status, "retrying");
            EXPECT_EQ(retries[i].turn_id, turn_id);
            EXPECT_EQ(retries[i].text, texts[i]);
            // With two texts and a maximum of 5, the attempts are 1 and 2, each with maxAttempts
            // 5. Whole objects are compared, so an extra key fails as well.
            EXPECT_EQ(retries[i].payload, (boost::json::object{{"attempt", static_cast<std::int64_t>(i + 1)},
                                                               {"maxAttempts", max_attempts}}));
        }
    }

    // Waits (up to 30 s) until the condition holds.
    bool wait_until(const std::function<bool()>& condition)
    {
        // Gives false on a timeout. The qualified name is needed because this method hides the
        // free function it calls.
        return testing::wait_until(condition, std::chrono::seconds(30), std::chrono::milliseconds(20));
    }

    bool wait_for_status(WorkspaceThreadStatus status, const char* id = THREAD_ID)
    {
        // Sees only the status stored at each poll, so one that lasts under 20 ms can be missed.
        // Wait for a status the thread rests in.
        return wait_until([&] { return stored(id).status == status; });
    }

    // A runtime failure is complete once its "Thread failed" event is stored
    // (the status is written first).
    bool wait_for_failure(const char* id = THREAD_ID)
    {
        return wait_until([&] { return !events_titled("Thread failed", id).empty(); });
    }

    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // A log that does not exist yet gives an empty list. Each line has to be a complete JSON
    // object, as parse throws on anything less.
    static std::vector<boost::json::object> logged_lines(const std::filesystem::path& log)
    {
        std::vector<boost::json::object> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(boost::json::parse(line).as_object());
        return lines;
    }

    std::filesystem::path data_;
    ThreadRuntimeServices services_;
    Guarded<std::vector<RecordedUpdate>> updates_;
    // Declared last and so destroyed first, before the services and the update list that its
    // callback uses.
    std::unique_ptr<WorkspaceThreadManager> manager_;
};

}  // namespace qm::testing
