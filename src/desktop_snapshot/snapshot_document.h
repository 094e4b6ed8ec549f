#pragma once
// The desktop snapshot's document as it travels, described member by member
// so that the interface's types are generated from it. Most members are
// written from values assembled elsewhere (the agent catalogue, the terminal
// profiles, the runtime); these records describe what those writers write,
// and a test reads every written document back through them.

#include "agents/agent_kind_record.h"
#include "desktop_snapshot/resource_sample.h"
#include "desktop_snapshot/usage_limit_report.h"
#include "preferences/preferences_record.h"
#include "run_records/agent_usage.h"
#include "run_records/run_record.h"
#include "team_run_store/team_run_store.h"
#include "teams/team_board.h"
#include "teams/team_model.h"
#include "terminals/terminal_json.h"
#include "timeline/timeline_event.h"
#include "workspaces/workspace_json.h"
#include "workspaces/workspace_listings.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

enum class Availability { available, missing };
BOOST_DESCRIBE_ENUM(Availability, available, missing)

enum class AgentAuthentication { cli_managed, inspectable };
BOOST_DESCRIBE_ENUM(AgentAuthentication, cli_managed, inspectable)
template <>
struct EnumTraits<AgentAuthentication> {
    static constexpr NameStyle style = NameStyle::kebab;
};

enum class AgentContinuation { native, context_replay, unsupported };
BOOST_DESCRIBE_ENUM(AgentContinuation, native, context_replay, unsupported)
template <>
struct EnumTraits<AgentContinuation> {
    static constexpr NameStyle style = NameStyle::kebab;
};

enum class AgentModelDiscovery { native, manual, unsupported };
BOOST_DESCRIBE_ENUM(AgentModelDiscovery, native, manual, unsupported)

enum class AgentNeedsInput { heuristic, structured };
BOOST_DESCRIBE_ENUM(AgentNeedsInput, heuristic, structured)

enum class AgentOutput { text, structured };
BOOST_DESCRIBE_ENUM(AgentOutput, text, structured)

// What an agent program can do, in the words the catalogue writes.
struct AgentCatalogCapabilities {
    AgentAuthentication authentication = AgentAuthentication::inspectable;
    bool cancellation = false;
    AgentContinuation continuation = AgentContinuation::unsupported;
    bool effort_selection = false;
    AgentModelDiscovery model_discovery = AgentModelDiscovery::unsupported;
    bool model_selection = false;
    AgentNeedsInput needs_input = AgentNeedsInput::structured;
    AgentOutput output = AgentOutput::structured;
    bool plugins = false;
    bool read_only = false;
    bool routine = false;
    bool skills = false;
    bool swarm = false;
    bool task = false;
    bool thread = false;
};
BOOST_DESCRIBE_STRUCT(AgentCatalogCapabilities, (),
                      (authentication, cancellation, continuation, effort_selection, model_discovery, model_selection,
                       needs_input, output, plugins, read_only, routine, skills, swarm, task, thread))

// One agent of the catalogue (`agent_catalog_entry`).
struct AgentCatalogEntry {
    Availability availability = Availability::missing;
    AgentCatalogCapabilities capabilities;
    std::optional<std::string> compatibility;
    std::optional<std::string> compatibility_detail;
    std::optional<std::string> executable_path;
    AgentKind id = AgentKind::codex;
    std::string name;
    std::optional<std::string> version;
};
BOOST_DESCRIBE_STRUCT(AgentCatalogEntry, (),
                      (availability, capabilities, compatibility, compatibility_detail, executable_path, id, name,
                       version))

// One built-in terminal profile with its availability (`agent_cli_catalog`).
struct TerminalProfileOption {
    std::vector<std::string> args;
    Availability availability = Availability::available;
    bool built_in = true;
    std::string command;
    std::map<std::string, std::string> environment;
    std::optional<std::string> executable_path;
    TerminalProfileIcon icon = TerminalProfileIcon::terminal;
    std::string id;
    TerminalKind kind = TerminalKind::bash;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(TerminalProfileOption, (),
                      (args, availability, built_in, command, environment, executable_path, icon, id, kind, name))

struct SnapshotRuntime {
    std::int64_t pid = 0;
    std::int64_t protocol_version = 0;
    std::string state;
};
BOOST_DESCRIBE_STRUCT(SnapshotRuntime, (), (pid, protocol_version, state))

// The document's members in the order they are written. Its two forms differ
// only in how they give their tasks (`Task`).
template <class Task>
struct SnapshotDocumentOf {
    std::vector<AgentCatalogEntry> agents;
    std::vector<AgentUsageSlot> agent_usage;
    // Always empty.
    std::array<std::string, 0> checks;
    std::vector<TimelineEvent> events;
    // Workspaces the user paused: a page does not start them on its own.
    std::vector<std::string> paused_workspace_ids;
    RuntimePreferences preferences;
    std::vector<ProjectSummary> projects;
    RuntimeResourceSample resources;
    std::int64_t revision = 0;
    SnapshotRuntime runtime;
    std::vector<std::string> running_workspace_ids;
    std::vector<TeamRun> team_runs;
    std::vector<TeamBoard> team_boards;
    std::vector<TeamSummary> teams;
    std::vector<Task> tasks;
    std::vector<TerminalProfileOption> terminal_profiles;
    std::vector<TerminalReply> terminals;
    UsageLimitReport usage_limits;
    std::optional<WorkspaceSummary> workspace;
    std::vector<WorkspaceSummary> workspaces;

    BOOST_DESCRIBE_CLASS(SnapshotDocumentOf, (),
                         (agents, agent_usage, checks, events, paused_workspace_ids, preferences, projects, resources,
                          revision, runtime, running_workspace_ids, team_runs, team_boards, teams, tasks,
                          terminal_profiles, terminals, usage_limits, workspace, workspaces),
                         (), ())
};

struct DesktopSnapshotDocument : SnapshotDocumentOf<AgentTask> {};
BOOST_DESCRIBE_STRUCT(DesktopSnapshotDocument, (SnapshotDocumentOf<AgentTask>), ())

// The document in the page's form, which the application's own page reads:
// its tasks' runs without their rows (`PageAgentTask`).
struct DesktopSnapshotPageDocument : SnapshotDocumentOf<PageAgentTask> {};
BOOST_DESCRIBE_STRUCT(DesktopSnapshotPageDocument, (SnapshotDocumentOf<PageAgentTask>), ())

// `workspace_runtime_document`: the part of the snapshot that the terminal
// and tab commands change.
struct WorkspaceRuntimeReply {
    std::monostate event;
    std::vector<std::string> paused_workspace_ids;
    RuntimeResourceSample resources;
    std::int64_t revision = 0;
    std::vector<std::string> running_workspace_ids;
    std::vector<TerminalReply> terminals;
    std::optional<WorkspaceSummary> workspace;
    std::vector<WorkspaceSummary> workspaces;
};
BOOST_DESCRIBE_STRUCT(WorkspaceRuntimeReply, (),
                      (event, paused_workspace_ids, resources, revision, running_workspace_ids, terminals, workspace,
                       workspaces))

}  // namespace qm
