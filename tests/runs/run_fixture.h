#pragma once
// A real store in a temporary data directory, a real git repository as the
// workspace, the real terminal registry, and fake agent programs on a PATH
// that holds only them and the system's tools.

#include "app_state/application_state.h"
#include "git/git_fixture.h"
#include "runs/run_commands.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "runs/task_creation.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

template <class Reply>
std::string outcome(const Result<Reply, CommandError>& result)
{
    return result ? std::string("ok") : std::string(result.error().code);
}

class RunStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate_git_config();
        std::filesystem::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_RUN_RECORD_DIR", records().c_str(), 1);
        ::setenv("FAKE_RUN_MODE", "exit", 1);
        ::unsetenv("FAKE_RUN_EXIT");
        ::unsetenv("FAKE_RUN_ANSWER");
        ::unsetenv("FAKE_RUN_SESSIONS");
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state_.emplace(std::move(*opened));
        workspaces_ = std::make_shared<WorkspaceServices>(
            *state_,
            std::make_shared<RegistryWorkspaceTerminals>(state_->terminal_registry(), WorkspaceTerminalHooks{}));
        services_ = std::make_unique<RunServices>(*state_, workspaces_);
        for (const char* name : {"claude", "codex", "cursor-agent", "opencode", "copilot", "droid"})
            install_agent(name);
    }

    void TearDown() override
    {
        for (const auto& terminal : state_->terminal_registry().snapshot_all_terminals())
            state_->terminal_registry().discard_terminal(terminal.id);
        services_.reset();
    }

    std::filesystem::path bin() const { return temp_.path() / "bin"; }
    std::filesystem::path records() const { return temp_.path() / "records"; }
    std::filesystem::path data() const { return temp_.path() / "data"; }

    void install_agent(const std::string& name)
    {
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "runs" / "fake-run-agent",
                                   bin() / name, std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin() / name).c_str(), 0755);
    }

    // A visible workspace on a repository with one commit.
    std::string add_repository_workspace(const std::string& name = "repo")
    {
        repository_ = make_repo(temp_.path() / "folders" / name);
        commit_files(*repository_, {{"README.md", "hello\n"}});
        repository_ = std::filesystem::canonical(*repository_);
        CreateWorkspaceRequest request;
        request.name = "Work";
        request.path = repository_->string();
        request.terminals.emplace_back("bash");
        request.start_workspace = false;
        auto created = create_workspace(*workspaces_, request, DocumentForm::whole);
        EXPECT_TRUE(created) << (created ? "" : created.error().code);
        workspace_id_ = created && created->workspace ? created->workspace->id : std::string();
        return workspace_id_;
    }

    CreateTaskRequest task_request(std::vector<AgentKind> agents, std::string prompt = "Fix the failing test")
    {
        CreateTaskRequest request;
        request.workspace_id = workspace_id_;
        request.prompt = std::move(prompt);
        request.agents = std::move(agents);
        return request;
    }

    // Creates a task; its stored record.
    AgentTask create_task(const CreateTaskRequest& request)
    {
        auto reply = create_agent_task(*services_, request, true, DocumentForm::whole);
        EXPECT_TRUE(reply) << outcome(reply);
        return newest_task();
    }

    AgentTask newest_task()
    {
        auto id = query_value(database(), "SELECT id FROM tasks ORDER BY created_at DESC, rowid DESC LIMIT 1");
        EXPECT_TRUE(id);
        return load_task(id.value_or(""));
    }

    AgentTask load_task(const std::string& id)
    {
        auto task = lock_and_load_task(database(), id);
        EXPECT_TRUE(task && *task);
        return task && *task ? std::move(**task) : AgentTask{};
    }

    AgentRun load_run(const std::string& id)
    {
        auto run = lock_and_load_agent_run(database(), id);
        EXPECT_TRUE(run && *run);
        return run && *run ? std::move(**run) : AgentRun{};
    }

    // Waits (on the run monitors' signal) until the run's status is `status`.
    bool wait_for_status(const std::string& run_id, AgentRunStatus status,
                         std::chrono::seconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto seen = services_->monitors().generation();
            auto run = lock_and_load_agent_run(database(), run_id);
            if (run && *run && (*run)->status == status)
                return true;
            services_->monitors().wait_until(seen, std::min(deadline, std::chrono::steady_clock::now() +
                                                                          std::chrono::milliseconds(200)));
        }
        return false;
    }

    // Waits until the run's terminal output holds `text`. The bound only
    // ends a test gone wrong: a loaded machine may start an agent slowly.
    bool wait_for_output(const std::string& run_id, const std::string& text,
                         std::chrono::seconds limit = std::chrono::seconds(90))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto& terminals = state_->terminal_registry();
        while (std::chrono::steady_clock::now() < deadline) {
            auto read = terminals.read_terminal_output(run_id, std::nullopt, 0);
            if (read.data.find(text) != std::string::npos)
                return true;
            terminals.read_terminal_output(run_id, read.offset, 200);
        }
        return false;
    }

    // The arguments the fake agent of a run was started with.
    std::vector<std::string> recorded_arguments(const std::string& run_id)
    {
        // The fake agent records its arguments (written whole, then moved
        // into place) before it prints anything. The file is waited for
        // rather than the output: a run that has already ended may have
        // closed its terminal, whose output is then no longer read there.
        auto path = records() / run_id / "args";
        EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(path); }, std::chrono::seconds(90)))
            << "the agent of " << run_id << " recorded no arguments";
        std::vector<std::string> arguments;
        std::ifstream stream(path, std::ios::binary);
        std::string argument;
        while (std::getline(stream, argument, '\0'))
            arguments.push_back(argument);
        return arguments;
    }

    // The arguments of a later launch of the same run: its output already
    // says "run started" from the first launch, so this waits until the
    // recorded arguments' last one ends with `last`.
    std::vector<std::string> recorded_arguments_ending_with(const std::string& run_id, std::string_view last)
    {
        std::vector<std::string> arguments;
        EXPECT_TRUE(testing::wait_until([&] {
            arguments = recorded_arguments(run_id);
            return !arguments.empty() && arguments.back().ends_with(last);
        })) << "no launch of "
            << run_id << " ended its arguments with " << last;
        return arguments;
    }

    // As above, for an agent whose prompt need not be its last argument
    // (Claude's tool servers follow it): waits until one argument ends
    // with `last`.
    std::vector<std::string> recorded_arguments_with_one_ending(const std::string& run_id, std::string_view last)
    {
        std::vector<std::string> arguments;
        EXPECT_TRUE(testing::wait_until([&] {
            arguments = recorded_arguments(run_id);
            return std::any_of(arguments.begin(), arguments.end(),
                               [&](const std::string& argument) { return argument.ends_with(last); });
        })) << "no launch of "
            << run_id << " had an argument ending with " << last;
        return arguments;
    }

    std::string git_text(const std::vector<std::string>& arguments) { return git(*repository_, arguments); }

    Database& database() { return state_->database(); }
    void sql(const std::string& statements) { exec(database(), statements); }

    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::shared_ptr<WorkspaceServices> workspaces_;
    std::unique_ptr<RunServices> services_;
    std::optional<std::filesystem::path> repository_;
    std::string workspace_id_;
};

}  // namespace qm::testing
