#pragma once
// Finding and starting agent command-line programs: the snapshot of the
// application's environment taken per launch, the executable search, and the
// one resolver that turns a terminal profile into a program, its arguments
// (with the agent's permission, model and effort flags) and its environment.

#include "agents/agent_kind.h"
#include "common/result.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct ProfileCommandRequest {
    // The profile's command text; the kind's own text for every kind but custom.
    std::string command;
    // A terminal profile kind: a shell kind, "custom" or an agent id.
    std::string kind;
    std::vector<std::string> arguments;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool full_access = false;
    // Picks the agent's flags for a terminal or for an agent run.
    AgentLaunchMode mode = AgentLaunchMode::interactive;
};

// What is started: the resolved executable, its arguments and its whole
// environment.
struct ProfileCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

struct AgentLaunchEnvironment {
    // PATH split at ":", in order; empty when PATH is unset.
    std::vector<std::string> path_directories;
    std::optional<std::string> shell;
    // Every variable of the process, ascending by name.
    std::map<std::string, std::string> variables;
};

AgentLaunchEnvironment capture_agent_environment();

// Refusal codes shared by the resolver and its callers.
namespace profile_command_code {
inline constexpr int INVALID_REQUEST = 0;
inline constexpr int NUL_IN_ARGUMENT = 1;
inline constexpr int INVALID_ENVIRONMENT = 2;
inline constexpr int AGENT_NOT_ALLOWED = 3;
inline constexpr int NOT_FOUND = 4;
}  // namespace profile_command_code

// An explicit path when given (a regular file), else an absolute program, else
// the program joined to each PATH directory in turn: the first regular file.
Result<std::string, int> resolve_executable(const std::optional<std::string>& explicit_path,
                                            const std::optional<std::string>& program,
                                            const AgentLaunchEnvironment& environment);

// An agent a caller allows, optionally with its own executable.
struct AgentExecutableEntry {
    AgentKind agent;
    std::optional<std::string> executable_path;
    bool unavailable = false;
};

// What a caller may add to a ProfileCommandRequest.
struct ProfileCommandOverrides {
    std::optional<std::string> program;
    std::optional<std::string> executable_path;
    // Extra variables for the process; they replace inherited ones.
    std::map<std::string, std::string> environment;
};

// The valid entries of `variables`: a usable name without "=", a value
// without NUL, CR or LF.
std::map<std::string, std::string> sanitized_environment(const std::map<std::string, std::string>& variables);

Result<ProfileCommand, int> resolve_profile_command(const ProfileCommandRequest& request,
                                                    const ProfileCommandOverrides& overrides,
                                                    const std::vector<AgentExecutableEntry>& agents,
                                                    const AgentLaunchEnvironment& environment);

// The resolver of terminal profiles: every agent but deepseek allowed, none
// with an explicit path, and a fresh snapshot of the process environment.
Result<ProfileCommand, int> resolve_terminal_profile_command(const ProfileCommandRequest& request);

}  // namespace qm
