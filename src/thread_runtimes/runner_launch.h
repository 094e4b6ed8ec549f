#pragma once
// One turn of a thread on an agent other than Codex: the agent program
// started once, non-interactively, in the thread's worktree with the turn's
// prompt. The command line per agent family (Claude, OpenCode, and the
// generic family), the permission, model, effort and session flags, the
// environment, the tool servers, OpenCode's skills folder, the checks before
// the start, and the start itself with its two reader threads.
//
// A message never becomes an option of the agent program: a prompt that
// begins with "-" follows an end-of-options marker, or travels joined to
// its option ("--print=<prompt>"); where neither is possible it is refused.

#include "agent_launch/mcp_config_files.h"
#include "agent_launch/mcp_launch.h"
#include "agent_launch/skill_files.h"
#include "agents/agent_kind.h"
#include "common/named_thread.h"
#include "common/result.h"
#include "process/piped_child.h"
#include "thread_runtimes/output_capture.h"
#include "threads/thread_dispatch.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

enum class RunnerFamily { claude, opencode, generic };
RunnerFamily runner_family(AgentKind agent);

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

struct ThreadTurnLaunch {
    AgentKind agent = AgentKind::claude;
    std::string program;
    std::string thread_id;
    std::string worktree;
    std::optional<std::string> provider_id;
    ThreadPermissionMode permission_mode = ThreadPermissionMode::standard;
    std::optional<std::string> session_id;
    // The runtime folder's variables.
    EnvironmentPairs environment;
    // The turn's tool servers, when the browser broker runs.
    std::optional<BrowserMcpLaunch> browser;
    std::filesystem::path data_directory;
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<ThreadEditorAction> read_only;
    // The thread's assigned skills (OpenCode); unset: none.
    std::function<Result<std::vector<SkillFile>, std::string>()> skills;
};

// What a launch runs.
struct ThreadTurnCommand {
    RunnerFamily family = RunnerFamily::generic;
    std::string program;
    std::vector<std::string> arguments;
    // Set on top of the inherited environment, in order.
    EnvironmentPairs environment;
    // Tool-server files written into the worktree; restored on release.
    std::shared_ptr<ConfigFileGuard> files;
};

// The checks, the skills folder and the command line of a turn; the user's
// failure message otherwise.
Result<ThreadTurnCommand, std::string> build_thread_turn_command(const ThreadTurnLaunch& launch);

struct RunningTurn {
    RunnerFamily family = RunnerFamily::generic;
    std::unique_ptr<PipedChild> child;
    ReaderChannel::Consumer messages;
    NamedThread stdout_reader;
    NamedThread stderr_reader;
    // Claude only.
    std::shared_ptr<StderrTail> stderr_tail;
    std::shared_ptr<ConfigFileGuard> files;
};

// Builds the command and starts it with its readers.
Result<std::unique_ptr<RunningTurn>, std::string> launch_thread_turn(const ThreadTurnLaunch& launch);

// Appends flag and value when the value is 1 to 1,024 bytes without control
// bytes; false (nothing appended) otherwise.
bool push_flag_value(std::vector<std::string>& arguments, std::string_view flag, const std::string& value);
// Absent passes; present: 1 to `limit` bytes without NUL, CR or LF.
bool check_cli_value(const std::optional<std::string>& value, std::size_t limit);
// The program to run for a generic agent, or none.
std::optional<std::string> resolve_direct_program(AgentKind agent, const std::string& program);

}  // namespace qm
