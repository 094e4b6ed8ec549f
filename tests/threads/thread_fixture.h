/*
 * Lets thread command tests run against real storage and real git while the agent itself is
 * scripted. SetUp isolates git, points PATH and TMPDIR into the temporary directory, opens the
 * services and then creates a workspace. A test usually creates a thread, scripts the agent with
 * agent_writes and calls send; the services find the FakeDispatcher through the find_dispatcher
 * hook. The dispatcher runs the whole turn before it returns, so stored events, the final status
 * and emitted updates can be checked straight after the call.
 */
#pragma once
// A real store in a temporary data directory, a real git repository as the
// workspace, and a dispatcher that behaves as a thread runtime would: it
// records each turn, lets a scripted "agent" change the thread's worktree,
// appends the agent's reply as events, moves the status and emits updates.

#include "app_state/application_state.h"
#include "git/git_fixture.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "threads/thread_commands.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

// Folds success and failure into one string, so a test checks either with a single equality: "ok",
// or the error's code.
template <class Reply>
std::string code_of(const Result<Reply, CommandError>& result)
{
    return result ? std::string("ok") : std::string(result.error().code);
}

// The registered set stands for threads with a live runtime: a dispatched turn adds the id,
// retiring or reloading removes it. The services are held by reference, so they must outlive every
// call made here.
class FakeDispatcher final : public ThreadTurnDispatcher {
public:
    explicit FakeDispatcher(ThreadServices& services) : services_(services) {}

    Result<void, std::string> dispatch_thread_turn(ThreadTurn turn) override
    {
        // The refusal comes before anything is recorded, so a refused turn leaves turns,
        // registered and the database untouched.
        if (refuse)
            return tl::unexpected(std::string("refused"));
        turns.push_back(turn);
        registered.insert(turn.thread.id);
        // This refers to the parameter and not to the copy in turns, so it stays valid if the
        // script below makes that vector grow.
        const auto& id = turn.thread.id;
        (void)set_workspace_thread_status(services_.database(), id, WorkspaceThreadStatus::running);
        // The script runs after the status became running and before the reply is stored, so it
        // sees the thread as it is in the middle of a turn.
        if (agent)
            agent(turn);
        auto reply = *new_thread_event(id, CanonicalEventKind::assistant_message);
        reply.role = "assistant";
        reply.text = "done";
        auto stored = append_workspace_thread_event(services_.database(), reply);
        (void)set_workspace_thread_status(services_.database(), id, final_status);
        // Loaded again after the last status write, because the snapshot in the turn still holds
        // the old status and would put it into the update.
        auto thread = load_workspace_thread(services_.database(), id);
        // Two stars are needed: the outer one unwraps the result of the query, the inner one the
        // optional row. If either step failed no update goes out, yet the turn still counts as
        // dispatched.
        if (stored && thread && *thread)
            services_.emit_update(**thread, {*stored});
        return {};
    }

    Result<ThreadDelivery, std::string> send_thread_control(const std::string& thread_id,
                                                            ThreadControl control) override
    {
        // Controls are recorded even when they are not delivered, so a test can tell a control
        // that was never sent from one that met no runtime.
        controls.emplace_back(thread_id, std::move(control));
        return registered.contains(thread_id) ? ThreadDelivery::delivered : ThreadDelivery::not_delivered;
    }

    void retire_thread_runtime(const std::string& thread_id) override
    {
        retired.push_back(thread_id);
        registered.erase(thread_id);
    }

    Result<void, std::string> reload_thread_capabilities(const std::string& thread_id,
                                                         std::chrono::milliseconds) override
    {
        reloaded.push_back(thread_id);
        if (!registered.contains(thread_id))
            return {};
        // The runtime is dropped before refuse_reload is looked at, so a reload that fails for
        // want of confirmation still leaves the thread unregistered. A thread without a runtime
        // succeeds earlier, with nothing to do.
        registered.erase(thread_id);
        if (refuse_reload)
            return tl::unexpected(std::string("no confirmation"));
        return {};
    }

    bool refuse = false;
    bool refuse_reload = false;
    std::vector<std::string> reloaded;
    // The status each turn ends with; set it before sending to leave a thread in another state.
    WorkspaceThreadStatus final_status = WorkspaceThreadStatus::idle;
    std::function<void(const ThreadTurn&)> agent;
    std::vector<ThreadTurn> turns;
    std::vector<std::pair<std::string, ThreadControl>> controls;
    std::vector<std::string> retired;
    std::set<std::string> registered;

private:
    ThreadServices& services_;
};

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the first git call, which add_repository_workspace makes at the end
        // of this method.
        isolate_git_config();
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(tmp());
        ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
        open_services();
        workspace_id_ = add_repository_workspace();
    }

    void TearDown() override
    {
        // The services were built on the state, so they go first.
        services_.reset();
        state_.reset();
        ::unsetenv("TMPDIR");
    }

    // May be called again in a test to act as a restart: the same data directory is opened anew,
    // while emitted_ and the workspace ids carry over. The new dispatcher has no script and no
    // registered threads.
    void open_services()
    {
        dispatcher_.reset();
        services_.reset();
        state_.reset();
        auto opened = open_application_state(data());
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state_.emplace(std::move(*opened));
        workspaces_ = std::make_shared<WorkspaceServices>(
            *state_,
            std::make_shared<RegistryWorkspaceTerminals>(state_->terminal_registry(), WorkspaceTerminalHooks{}));
        services_ = std::make_unique<ThreadServices>(*state_, workspaces_);
        dispatcher_ = std::make_shared<FakeDispatcher>(*services_);
        // Reads dispatcher_ at each call, so a dispatcher put in its place later is the one found.
        services_->find_dispatcher = [this] { return dispatcher_; };
        services_->resolve_agent_executable = [](AgentKind) { return std::optional<std::string>("/bin/true"); };
        services_->emit_to_main = [this](std::string_view event, boost::json::value payload) {
            std::lock_guard lock(emitted_mutex_);
            emitted_.emplace_back(std::string(event), std::move(payload));
        };
    }

    std::filesystem::path bin() const { return temp_.path() / "bin"; }
    std::filesystem::path tmp() const { return temp_.path() / "tmp"; }
    std::filesystem::path data() const { return temp_.path() / "data"; }
    const std::filesystem::path& repo() const { return *repository_; }

    // A visible workspace on a repository with one commit and a Terminals tab.
    std::string add_repository_workspace(const std::string& name = "repo")
    {
        auto folder = make_repo(temp_.path() / "folders" / name);
        commit_files(folder, {{"README.md", "hello\n"}, {"src/app.txt", "one\ntwo\n"}, {".gitignore", "*.log\n"}});
        // Resolves symbolic links in the temporary path, so the request and repo() carry the same
        // spelling. A second call replaces repository_ and tab_id_, but workspace_id_ is assigned
        // only in SetUp.
        repository_ = std::filesystem::canonical(folder);
        CreateWorkspaceRequest request;
        request.name = "Work";
        request.path = repository_->string();
        request.terminals.emplace_back("bash");
        request.start_workspace = false;
        auto created = create_workspace(*workspaces_, request, DocumentForm::whole);
        EXPECT_TRUE(created) << (created ? "" : created.error().code);
        auto id = created && created->workspace ? created->workspace->id : std::string();
        auto summary = load_workspace_summary(database(), id);
        EXPECT_TRUE(summary);
        for (const auto& tab : summary->tabs)
            if (const auto* terminal = std::get_if<TerminalTab>(&tab))
                tab_id_ = terminal->id;
        return id;
    }

    CreateWorkspaceThreadRequest create_request(AgentKind agent = AgentKind::codex)
    {
        CreateWorkspaceThreadRequest request;
        request.agent = agent;
        request.workspace_id = workspace_id_;
        request.tab_id = tab_id_;
        return request;
    }

    WorkspaceThread create_thread(AgentKind agent = AgentKind::codex)
    {
        auto thread = create_workspace_thread(*services_, create_request(agent));
        EXPECT_TRUE(thread) << (thread ? "" : thread.error().code);
        return thread ? *thread : WorkspaceThread{};
    }

    WorkspaceThread load(const std::string& id)
    {
        auto thread = load_workspace_thread(database(), id);
        EXPECT_TRUE(thread && *thread);
        return thread && *thread ? **thread : WorkspaceThread{};
    }

    // The scripted agent writes `files` into the thread's worktree on its turn.
    void agent_writes(std::vector<std::pair<std::string, std::string>> files, std::vector<std::string> removed = {})
    {
        // The lists are captured by copy because the script outlives this call; it runs on each
        // later turn until replaced. Writes come before removals, so a path in both lists ends up
        // removed.
        dispatcher_->agent = [files, removed](const ThreadTurn& turn) {
            for (const auto& [path, text] : files)
                write_file(std::filesystem::path(turn.thread.worktree_path) / path, text);
            for (const auto& path : removed)
                std::filesystem::remove(std::filesystem::path(turn.thread.worktree_path) / path);
        };
    }

    Result<WorkspaceThreadPage, CommandError> send(const std::string& thread_id, const std::string& message)
    {
        return submit_workspace_thread_turn(*services_, {thread_id, message}, std::nullopt, std::nullopt, {});
    }

    // A git wrapper first on PATH that runs the real git and, when
    // `trigger_script` (shell code over "$@") succeeds, runs `action`.
    void install_git_wrapper(const std::string& script)
    {
        // The script is the whole body after the interpreter line. It must call the real git by
        // its full path, since a plain git would find this wrapper again.
        auto path = bin() / "git";
        write_file(path, "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0755);
    }

    void remove_git_wrapper() { std::filesystem::remove(bin() / "git"); }

    std::vector<std::pair<std::string, boost::json::value>> emitted()
    {
        std::lock_guard lock(emitted_mutex_);
        return emitted_;
    }

    Database& database() { return state_->database(); }

    // Declared first and so destroyed last, after the members that use files inside it.
    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::shared_ptr<WorkspaceServices> workspaces_;
    std::unique_ptr<ThreadServices> services_;
    std::shared_ptr<FakeDispatcher> dispatcher_;
    std::optional<std::filesystem::path> repository_;
    std::string workspace_id_;
    std::string tab_id_;
    std::mutex emitted_mutex_;
    std::vector<std::pair<std::string, boost::json::value>> emitted_;
};

}  // namespace qm::testing
