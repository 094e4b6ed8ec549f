#pragma once
// The application around the workspace terminals, for their tests: a real
// store and terminal registry in a temporary data directory, the real desktop
// snapshot, a browser broker that records what it is asked, fake agent
// programs on PATH (tests/fixtures/agents/fake-agent under every agent's
// name) that record how they were started, and agent session stores in a
// private HOME.

#include "app_state/application_state.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "git/git_fixture.h"
#include "storage/database.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "terminals/terminal_fixture.h"
#include "terminals/terminal_json.h"
#include "workspace_terminals/workspace_terminals.h"
#include "workspaces/workspace_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace qm::testing {

namespace fs = std::filesystem;

inline const char* const AGENT_PROGRAMS[] = {"codex", "claude", "opencode",     "copilot", "goose",
                                             "cline", "amp",    "cursor-agent", "droid",   "grok",
                                             "agy",   "omp",    "command-code", "pi",      "kilo"};

// The application's own services, with a browser broker that records what
// it is asked, and the stored skills and connectors assigned to a terminal
// unless the test sets its own.
class TestTerminalServices : public ApplicationTerminalServices {
public:
    explicit TestTerminalServices(const fs::path& data_directory)
        : ApplicationTerminalServices(*open_application_state(data_directory))
    {
        auto terminals = std::make_shared<RegistryWorkspaceTerminals>(state().terminal_registry(),
                                                                      workspace_terminal_hooks(*this));
        attach_workspace_services(std::make_shared<WorkspaceServices>(state(), terminals));
    }
    ~TestTerminalServices() override { state().terminal_registry().shutdown_all_terminals(); }

    void close_browser_session(std::string_view terminal_id) override
    {
        std::lock_guard lock(mutex);
        closed.emplace_back(terminal_id);
    }
    bool bind_terminal_to_browser_broker(std::string_view terminal_id, const std::string& root) override
    {
        if (before_binding)
            before_binding(root);
        std::lock_guard lock(mutex);
        bound.emplace_back(std::string(terminal_id), root);
        return !refuse_binding;
    }
    bool browser_broker_available() override { return broker; }
    Result<std::vector<AssignedSkill>, StorageError> load_assigned_skills(std::string_view terminal_id) override
    {
        return skills ? *skills : ApplicationTerminalServices::load_assigned_skills(terminal_id);
    }
    Result<std::vector<PluginMcpServer>, StorageError> load_assigned_plugins(std::string_view terminal_id,
                                                                             const std::string& executable,
                                                                             const std::string& root) override
    {
        return plugins ? *plugins : ApplicationTerminalServices::load_assigned_plugins(terminal_id, executable, root);
    }
    std::optional<std::string> current_executable() override { return "/opt/qm/quillmarrow"; }

    std::mutex mutex;
    // Runs first in every binding, outside `mutex`: a test can hold a start there.
    std::function<void(const std::string& root)> before_binding;
    bool broker = false;
    bool refuse_binding = false;
    std::vector<std::pair<std::string, std::string>> bound;
    std::vector<std::string> closed;
    // The stored assignments unless set.
    std::optional<std::vector<AssignedSkill>> skills;
    std::optional<std::vector<PluginMcpServer>> plugins;
};

// What a fake agent program recorded about its start.
struct AgentStart {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string cwd;
};

inline std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    return parts;
}

inline void run_sql(const fs::path& file, const std::string& sql)
{
    fs::create_directories(file.parent_path());
    auto request = process_request_new(file.parent_path());
    auto run = run_process("sqlite3", {file.string(), sql}, request, new_cancel_flag());
    ASSERT_TRUE(run) << "sqlite3 failed: " << (run ? "" : run.error().output.stderr_text);
}

// A private HOME with empty codex and opencode session stores, fake agents
// first on PATH, and their records in `records`.
class AgentWorld {
public:
    AgentWorld()
        : home_(temp_ / "home"), records_(temp_ / "records"),
          path_("PATH", (temp_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"),
          home_variable_("HOME", home_.string()), codex_home_("CODEX_HOME", (home_ / ".codex").string()),
          xdg_data_("XDG_DATA_HOME", (home_ / ".local" / "share").string()),
          record_dir_("FAKE_AGENT_RECORD_DIR", records_.string()), no_session_("FAKE_AGENT_NO_SESSION", std::nullopt),
          history_("FAKE_CLINE_HISTORY_FILE", std::nullopt)
    {
        isolate_git_config();
        fs::create_directories(temp_ / "bin");
        fs::create_directories(records_);
        const fs::path fake = fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "fake-agent";
        for (const char* name : AGENT_PROGRAMS)
            fs::create_symlink(fake, temp_ / "bin" / name);
        run_sql(home_ / ".codex" / "state_5.sqlite",
                "CREATE TABLE threads (id TEXT PRIMARY KEY, cwd TEXT, archived INTEGER NOT NULL DEFAULT 0);");
        run_sql(home_ / ".local" / "share" / "opencode" / "opencode.db",
                "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_archived INTEGER);");
    }

    const fs::path& home() const { return home_; }
    fs::path path(const std::string& name) const { return temp_ / name; }

    // The record of the last start of `program`, waiting for it up to 20 s.
    std::optional<AgentStart> last_start(const std::string& program) const
    {
        auto dir = records_ / program;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir / "env") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(dir / "env"))
            return std::nullopt;
        AgentStart start;
        start.arguments = split_nul(read_file(dir / "args"));
        for (const auto& entry : split_nul(read_file(dir / "env")))
            if (auto equals = entry.find('='); equals != std::string::npos)
                start.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        start.cwd = read_file(dir / "cwd");
        return start;
    }
    void forget_starts() const
    {
        fs::remove_all(records_);
        fs::create_directories(records_);
    }

private:
    TempDir temp_;
    fs::path home_;
    fs::path records_;
    ScopedVariable path_;
    ScopedVariable home_variable_;
    ScopedVariable codex_home_;
    ScopedVariable xdg_data_;
    ScopedVariable record_dir_;
    ScopedVariable no_session_;
    ScopedVariable history_;
};

inline TerminalProfile terminal_profile(TerminalKind kind, std::string name)
{
    TerminalProfile profile;
    profile.id = random_id();
    profile.kind = kind;
    profile.name = std::move(name);
    return profile;
}

inline TerminalTab terminal_tab(std::vector<TerminalProfile> profiles)
{
    TerminalTab tab;
    tab.id = random_id();
    tab.name = "Terminals";
    tab.active_terminal_id = profiles.empty() ? std::string() : profiles.front().id;
    tab.terminals = std::move(profiles);
    return tab;
}

// Stores a visible workspace on `folder` with the given tabs.
inline WorkspaceSummary store_workspace(Database& database, const fs::path& folder, std::vector<WorkspaceTab> tabs,
                                        std::string id = "ws-1")
{
    WorkspaceSummary summary;
    summary.id = std::move(id);
    summary.path = fs::canonical(folder).string();
    summary.name = "Project";
    summary.branch = "main";
    summary.head_commit = "No commits";
    summary.is_git_repository = true;
    summary.repository_path = summary.path;
    summary.active_tab_id = tabs.empty() ? std::string("none") : workspace_tab_id(tabs.front());
    summary.tabs = std::move(tabs);
    EXPECT_TRUE(save_workspace_summary(database, summary));
    return summary;
}

}  // namespace qm::testing
