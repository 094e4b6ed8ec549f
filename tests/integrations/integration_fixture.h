/*
 * Builds a separate environment for each test: SetUp prepares the directories and variables, opens
 * the state, creates the services on top of it and adds the workspace. Tests then steer the fake
 * through write() and read back what it was asked through gh_calls(). Members are declared in
 * order of dependence, so destruction runs from the services down to the temporary directory that
 * holds their files.
 */
#pragma once
// A real store with one workspace on a real git repository, the
// integration services over it, and the recording fake `gh` of the team
// tests first on PATH (GitHub itself cannot be reached from tests).

#include "app_state/application_state.h"
#include "git/git_fixture.h"
#include "integrations/integration_services.h"
#include "support/recorded_calls.h"
#include "support/temp_dir.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// Waits for `condition` up to a generous deadline, polling.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try, for a condition that came true during the final sleep.
    return condition();
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate_git_config();
        // getenv returns null for an unset variable, and a string must not be built from null.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(gh_dir());
        ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_GH_DIR", gh_dir().c_str(), 1);
        // Installed under the name gh in bin(), which stands first on PATH; the system directories
        // after it still provide git and the shell tools.
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "teams" / "fake-gh", bin() / "gh");
        ::chmod((bin() / "gh").c_str(), 0755);
        auto opened = open_application_state(temp_ / "data");
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs.
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state_.emplace(std::move(*opened));
        workspaces_ = std::make_shared<WorkspaceServices>(
            *state_,
            std::make_shared<RegistryWorkspaceTerminals>(state_->terminal_registry(), WorkspaceTerminalHooks{}));
        // settings() is virtual and called from SetUp, not a constructor, so a derived fixture's
        // override takes effect.
        services_ = std::make_unique<IntegrationServices>(workspaces_, settings());
        add_repository_workspace();
    }

    void TearDown() override
    {
        // The services go first, while the state and workspaces they were built on still exist.
        // This also ends a login left running.
        services_.reset();
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    virtual IntegrationSettings settings() { return {}; }

    std::filesystem::path bin() const { return temp_.path() / "bin"; }
    std::filesystem::path gh_dir() const { return temp_.path() / "gh"; }

    void add_repository_workspace()
    {
        repository_ = make_repo(temp_.path() / "folders" / "repo");
        // Tests compare HEAD with the remote, so the repository needs at least one commit.
        commit_files(repository_, {{"README.md", "hello\n"}});
        // Resolves symbolic links, for instance in the temporary directory's own path, and needs
        // the repository to exist already.
        repository_ = std::filesystem::canonical(repository_);
        CreateWorkspaceRequest request;
        request.name = "Work";
        request.path = repository_.string();
        request.terminals.emplace_back("bash");
        request.start_workspace = false;
        auto created = create_workspace(*workspaces_, request, DocumentForm::whole);
        ASSERT_TRUE(created) << created.error().code;
        workspace_id_ = created->workspace->id;
    }

    // Replaces an existing file. The stream closes on return, so a gh started afterwards sees the
    // full text; empty text still creates the file, which is enough for a switch.
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream stream(gh_dir() / name, std::ios::binary);
        stream << text;
    }

    // Every argument vector the fake gh was called with.
    std::vector<std::vector<std::string>> gh_calls() { return read_recorded_calls(gh_dir() / "calls.jsonl"); }

    TempDir temp_;
    std::string old_path_;
    std::optional<ApplicationState> state_;
    std::shared_ptr<WorkspaceServices> workspaces_;
    std::unique_ptr<IntegrationServices> services_;
    std::filesystem::path repository_;
    std::string workspace_id_;
};

}  // namespace qm::testing
