#pragma once
// One terminal profile turned into the launch request that start_terminal
// runs: the program and environment from the profile command resolver, the
// application's tool servers wired in the way each agent reads them, the
// skills assigned to the terminal, the agents' defaults and the arguments
// that resume the agent's own session.

#include "agent_launch/mcp_launch.h"
#include "agent_launch/skill_files.h"
#include "agents/agent_kind.h"
#include "common/command_error.h"
#include "common/result.h"
#include "terminals/profile_launch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Agents that receive the skills prompt on their command line refuse a
// longer one.
inline constexpr std::size_t MAX_COMMAND_LINE_SKILLS_PROMPT = 18'000;
// Skills stop being added once the prompt holds this many bytes.
inline constexpr std::size_t SKILLS_PROMPT_BUDGET = 96'000;

// The agent of a terminal kind; none for shells, custom, aider and deepseek.
std::optional<AgentKind> profile_agent_kind(std::string_view kind);

// The header, then one section per skill until the budget is used up.
std::string assigned_skills_prompt(const std::vector<SkillFile>& skills);

// "terminal-capabilities/<id>" under the data directory, every character of
// the id other than an ASCII letter, digit or "-" replaced by "_".
std::filesystem::path terminal_capability_directory(const std::filesystem::path& data_directory,
                                                    std::string_view terminal_id);

// Adds the preview-tool instructions to Codex's developer instructions, or
// gives it instructions of their own.
void append_preview_instructions(std::vector<std::string>& arguments);

struct AgentLaunchInput {
    // Ids, names, kind, command name, effort, model, permission mode, working
    // directory and the resume context.
    ProfileLaunchInput profile;
    std::optional<BrowserMcpLaunch> tool_servers;
    std::filesystem::path data_directory;
    std::vector<SkillFile> skills;
    std::optional<std::string> skills_prompt;
};

// The whole launch of a shell or agent terminal; nothing is started. Files
// written into the working directory are restored when the request's file
// guard is released (also when this fails).
Result<TerminalLaunchRequest, CommandError> build_agent_terminal_launch(const AgentLaunchInput& input,
                                                                        const ProfileCommandResolver& resolve);

}  // namespace qm
