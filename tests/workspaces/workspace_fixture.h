/*
 * Gives workspace tests a working application whose terminal side can be steered and read back.
 * SetUp opens the store and builds the services over it and one shared fake, so code under test
 * writes real rows while its terminal calls change the fake's lists. A test sets the fake's state
 * first, acts through the services, then checks the recorded calls, a loaded snapshot or the rows
 * themselves. The helpers for folders, repositories and agents must run after SetUp, which
 * prepares the directories and PATH they rely on.
 */
#pragma once
// A real store in a temporary data directory, real git folders beside it, a
// PATH holding only the agent programs a test installs, and a recording
// stand-in for the live terminals.

#include "agents/agent_detection.h"
#include "app_state/application_state.h"
#include "common/uuid.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "git/git_fixture.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

// The live terminals as a list; every call is recorded in order.
class FakeTerminals : public WorkspaceTerminals {
public:
    // Both snapshot calls return copies of this list. `add` and a successful launch append to it;
    // closing a workspace and discarding a terminal erase from it.
    std::vector<TerminalSnapshot> live;
    // One text per recorded action, the verb first, such as "rename:t1=Build" or "size:t1=80x24".
    // The queries that list terminals or workspaces leave no entry, so a test can compare the
    // whole list without counting reads.
    std::vector<std::string> calls;
    // Returned by every `start_workspace_terminals` while it is set; the call is recorded either
    // way.
    std::optional<CommandError> start_failure;
    // Launching this terminal id fails with TERMINAL_OPERATION_FAILED.
    std::string failing_launch;

    // The reference points into `live`, so a test can adjust the new entry through it, but only
    // until the list next grows or loses an entry.
    TerminalSnapshot& add(const std::string& id, const std::string& workspace_key, std::string output = "")
    {
        TerminalSnapshot terminal;
        terminal.id = id;
        terminal.workspace_id = workspace_key;
        terminal.kind = "bash";
        terminal.name = "Bash 1";
        terminal.profile_id = "bash";
        terminal.status = TerminalStatus::running;
        terminal.pid = 4242;
        terminal.output = std::move(output);
        live.push_back(terminal);
        return live.back();
    }

    // Include the colon in the prefix, as in "launch:", to match one verb exactly. Matches keep
    // the order in which they were recorded.
    std::vector<std::string> calls_starting(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& call : calls)
            if (call.starts_with(prefix))
                found.push_back(call);
        return found;
    }

    std::vector<TerminalSnapshot> snapshot_terminals_for_desktop() override { return live; }
    std::vector<TerminalSnapshot> snapshot_all_terminals() override { return live; }
    std::vector<std::string> running_terminal_workspace_ids() override
    {
        // The set removes duplicates when a workspace has several terminals and returns the keys
        // sorted. A terminal counts whatever its status says; only agent runs and the global key
        // are left out.
        std::set<std::string> keys;
        for (const auto& terminal : live)
            if (!terminal.workspace_id.starts_with("agent-run") && terminal.workspace_id != GLOBAL_TERMINAL_KEY)
                keys.insert(terminal.workspace_id);
        return {keys.begin(), keys.end()};
    }
    std::vector<std::string> paused;
    std::vector<std::string> paused_workspace_ids() override { return paused; }
    void close_workspace_terminals(std::string_view key) override
    {
        calls.push_back("close:" + std::string(key));
        std::erase_if(live, [&](const auto& t) { return t.workspace_id == key; });
    }
    // Records the request and adds nothing to `live`, so a test that needs terminals after a start
    // puts them there itself.
    Result<void, CommandError> start_workspace_terminals(const std::string& id) override
    {
        calls.push_back("start:" + id);
        if (start_failure)
            return tl::unexpected(*start_failure);
        return {};
    }
    void discard_terminal(std::string_view id) override
    {
        calls.push_back("discard:" + std::string(id));
        std::erase_if(live, [&](const auto& t) { return t.id == id; });
    }
    void save_terminal_transcript(const TerminalSnapshot& snapshot) override { calls.push_back("save:" + snapshot.id); }
    void release_terminal_browser_binding(std::string_view id) override
    {
        calls.push_back("release:" + std::string(id));
    }
    Result<void, CommandError> launch_workspace_terminal(const WorkspaceTerminalStart& start) override
    {
        // Recorded before the failure check, so a refused launch still shows in `calls` while
        // `live` stays unchanged.
        calls.push_back("launch:" + start.profile.id);
        if (start.profile.id == failing_launch)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        TerminalSnapshot terminal;
        terminal.id = start.profile.id;
        terminal.workspace_id = start.workspace_id;
        terminal.tab_id = start.tab_id;
        terminal.kind = std::string(terminal_kind_name(start.profile.kind));
        // Falls back to the kind's name when the profile names no profile id, so `terminal.kind`
        // has to be filled in first.
        terminal.profile_id = start.profile.profile_id.value_or(terminal.kind);
        terminal.name = start.profile.name;
        terminal.model = start.profile.model;
        terminal.effort = start.profile.effort;
        if (start.profile.permission_mode)
            terminal.permission_mode = std::string(permission_mode_name(*start.profile.permission_mode));
        live.push_back(terminal);
        return {};
    }
    void remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes) override
    {
        // Each pane gets its own entry, and an empty list leaves no trace in `calls`.
        for (const auto& size : sizes)
            calls.push_back("size:" + size.terminal_id + "=" + std::to_string(size.cols) + "x" +
                            std::to_string(size.rows));
    }
    void rename_terminal(std::string_view id, const std::string& name) override
    {
        calls.push_back("rename:" + std::string(id) + "=" + name);
    }
};

class WorkspaceStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Git settings and PATH are in place before the store opens and the services are built, so
        // nothing started from here on sees the developer's own. A failed assertion below ends
        // SetUp, and gtest then skips the test body.
        isolate_git_config();
        std::filesystem::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state_.emplace(std::move(*opened));
        services_ = std::make_unique<WorkspaceServices>(*state_, terminals_);
    }

    std::filesystem::path bin() const { return temp_.path() / "bin"; }

    // An executable that stands for an installed agent program.
    void install_agent(const std::string& name)
    {
        // The script only has to be found and exit with 0. The mode set next makes it executable,
        // without which a PATH lookup would pass over it.
        write_file(bin() / name, "#!/bin/sh\nexit 0\n");
        ::chmod((bin() / name).c_str(), 0755);
        // A check made before the install would be remembered for a while.
        clear_discovery_cache();
    }

    // The folder is created first because `canonical` fails on a missing path. Resolving links
    // here lets tests compare the result with other canonical paths.
    std::filesystem::path folder(const std::string& name)
    {
        auto path = temp_.path() / "folders" / name;
        std::filesystem::create_directories(path);
        return std::filesystem::canonical(path);
    }

    // A repository with one commit, named `name`.
    std::filesystem::path repository(const std::string& name)
    {
        auto path = make_repo(temp_.path() / "folders" / name);
        commit_files(path, {{"README.md", "hello\n"}});
        return std::filesystem::canonical(path);
    }

    // A selection as the record reader reads it from JSON text.
    static TerminalSelection selection(const char* json)
    {
        // Malformed JSON throws from the parser; JSON that is well formed but no valid selection
        // fails the test and yields a default one.
        auto read = record::read<TerminalSelection>(boost::json::parse(json));
        EXPECT_TRUE(read) << json;
        return read ? *read : TerminalSelection{};
    }

    CreateWorkspaceRequest workspace_request(const std::filesystem::path& path, std::string name = "Work",
                                             std::vector<std::string> profiles = {"bash"})
    {
        CreateWorkspaceRequest request;
        request.name = std::move(name);
        request.path = path.string();
        for (auto& profile : profiles)
            request.terminals.emplace_back(profile);
        // Creation is asked not to start the workspace; a test that wants a start sets this on the
        // returned request.
        request.start_workspace = false;
        return request;
    }

    // Creates a workspace on a new plain folder; its identifier.
    std::string add_workspace(const std::string& folder_name, std::string name = "Work")
    {
        auto snapshot = create_workspace(*services_, workspace_request(folder(folder_name), std::move(name)),
                                         DocumentForm::whole);
        EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error().code);
        // A function that returns a value cannot use ASSERT, so a failed creation is reported
        // above and the test goes on with an empty identifier.
        return snapshot && snapshot->workspace ? snapshot->workspace->id : std::string();
    }

    DesktopSnapshot snapshot(const std::optional<std::string>& requested = std::nullopt,
                             DocumentForm form = DocumentForm::whole)
    {
        auto loaded = load_desktop_snapshot(*services_, requested, form);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().code);
        return loaded ? std::move(*loaded) : DesktopSnapshot{};
    }

    static std::vector<std::string> ids_of(const std::vector<WorkspaceSummary>& workspaces)
    {
        std::vector<std::string> ids;
        for (const auto& workspace : workspaces)
            ids.push_back(workspace.id);
        return ids;
    }

    Database& database() { return state_->database(); }
    void sql(const std::string& statements) { exec(database(), statements); }
    std::optional<std::string> value(const std::string& query) { return query_value(database(), query); }

    // Members are destroyed in reverse order: the services go first, then the state they refer to,
    // and the temporary directory last. Keep this order when adding members.
    TempDir temp_;
    // Empty until SetUp, because opening the store can fail and has to be checked first.
    std::optional<ApplicationState> state_;
    std::shared_ptr<FakeTerminals> terminals_ = std::make_shared<FakeTerminals>();
    std::unique_ptr<WorkspaceServices> services_;
};

inline std::string code_and_message(const CommandError& error) { return std::string(error.code) + " " + error.message; }

// Reduces a result to one text, "ok" or the code and message, so a single comparison checks both
// and a failing test prints both. The value of a success is dropped.
template <class T>
std::string outcome(const Result<T, CommandError>& result)
{
    return result ? std::string("ok") : code_and_message(result.error());
}

}  // namespace qm::testing
