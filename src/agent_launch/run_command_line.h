#pragma once
// The command line of an agent run: the agent program started
// non-interactively in the run's worktree with the run's prompt, its
// permission, model and effort flags, the application's tool servers and
// the terminal request that carries it all to the terminal registry.

#include "agent_launch/mcp_config_files.h"
#include "agent_launch/mcp_launch.h"
#include "agents/agent_command.h"
#include "agents/agent_kind.h"
#include "common/result.h"
#include "terminals/terminal.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr std::size_t MAX_AGENT_PROMPT_BYTES = 20'000;

struct AgentRunCommandInput {
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> provider_id;
    // Passed as it is, never trimmed.
    std::string prompt;
    // The run's own directory; absolute.
    std::filesystem::path session_directory;
    std::string session_id;
    bool resume = false;
    bool plan_only = false;
    bool full_access = false;
    AgentLaunchEnvironment environment;
    // None: the browser tool server could not be described, which refuses
    // the command.
    std::optional<BrowserMcpLaunch> browser;
    // Codex only: the output schema file and the final-output file.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> output_files;
};

struct AgentCliCommand {
    std::string program;
    std::vector<std::string> arguments;
    // Unique names in ascending order.
    std::map<std::string, std::string> environment;
    // The tool-server configuration file written into the worktree, restored
    // when the last holder lets go.
    std::shared_ptr<ConfigFileGuard> configuration_guard;
};

enum class AgentRunCommandFailure : std::uint8_t {
    // An input, argument, environment entry or the tool servers were refused.
    invalid_command = 0,
    // The agent cannot run, or its program was not found.
    missing_executable = 1,
};

// "invalid-command" or "missing-executable".
std::string_view agent_run_command_failure_code(AgentRunCommandFailure failure);

Result<AgentCliCommand, AgentRunCommandFailure> build_agent_run_command(const AgentRunCommandInput& input);

// Whether the argument that carries `prompt` to the agent ("--print=<prompt>"
// for Antigravity, "--prompt=<prompt>" and the like for a prompt that looks
// like an option) stays within what a terminal accepts for one argument, so
// that callers can refuse a prompt before anything is stored or started.
bool prompt_fits_command_line(AgentKind agent, std::string_view prompt);

// The agent's own non-interactive arguments, before the permission, model and
// effort flags.
std::vector<std::string> build_agent_cli_arguments(AgentKind agent, const std::string& prompt,
                                                   const std::string& session_directory, const std::string& session_id,
                                                   bool resume, bool plan_only, bool full_access);

// The model only when the agent takes one, the effort only when it takes one.
std::pair<std::optional<std::string>, std::optional<std::string>> supported_model_and_effort(
    AgentKind agent, std::optional<std::string> model, std::optional<std::string> effort);

// "<provider>/<model>" for a model without "/" when a provider is given.
std::optional<std::string> opencode_model_name(const std::optional<std::string>& model,
                                               const std::optional<std::string>& provider_id);

// The last argument equal to the prompt (or Antigravity's "--print=<prompt>").
std::optional<std::size_t> find_prompt_argument(const std::vector<std::string>& arguments, const std::string& prompt,
                                                AgentKind agent);

// Where tool-server arguments go: before Copilot's "--prompt", Goose's
// "--text" and Amp's "--execute"; at the prompt for the others.
std::optional<std::size_t> tool_server_insertion_index(AgentKind agent, const std::vector<std::string>& arguments,
                                                       std::size_t prompt_position);

void merge_environment_pairs(std::map<std::string, std::string>& environment,
                             const std::optional<std::map<std::string, std::string>>& pairs);

bool is_uuid_v4(std::string_view text);

// 1 to 32,768 bytes without NUL whose JSON value is an object.
bool is_json_object_text(std::string_view text);

// Gives an OpenCode run private data, state and cache folders under
// <data>/opencode-runs/<run id> (0700) and its credentials; false when it
// cannot.
bool isolate_opencode_run(AgentCliCommand& command, const std::filesystem::path& data_directory,
                          std::string_view run_id, const std::map<std::string, std::string>& environment);

struct AgentRunTerminalInput {
    std::string run_id;
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string worktree_path;
    bool yolo = false;
};

// The run's terminal: id and tab id the run id, key "agent-run:<run id>",
// 500 columns by 200 rows.
TerminalLaunchRequest agent_run_terminal_request(const AgentRunTerminalInput& run, AgentCliCommand command);

}  // namespace qm
