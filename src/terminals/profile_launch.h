#pragma once
// Turning a terminal profile into the launch request that start_terminal
// runs: the kind's checks, the program found through the profile command
// resolver, the terminal variables, the agents' default arguments and the
// session resume arguments.

#include "common/command_error.h"
#include "common/result.h"
#include "terminals/session_resume.h"
#include "terminals/terminal.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The 25 terminal kinds in profile order (index 0 "powershell" … 24 "kilo").
std::optional<std::string_view> terminal_kind_text(std::size_t index);
bool is_terminal_kind(std::string_view kind);

struct ProfileCommandRequest {
    // The profile's command text; the kind's own text for every kind but custom.
    std::string command;
    std::string kind;
    std::vector<std::string> arguments;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool full_access = false;
};

struct ProfileCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

// A refusal code of the resolver: 0 invalid request, 1 NUL in an argument,
// 2 unusable environment entry, 3 agent not allowed, 4 no executable.
using ProfileCommandResolver = std::function<Result<ProfileCommand, int>(const ProfileCommandRequest&)>;

// The resolver for profiles without agent flags (no model, effort or full
// access, as the global terminal launches them): the kind's default program
// found in the absolute entries of PATH, and the sanitised process
// environment. The agent catalogue's resolver adds the agents' flags.
Result<ProfileCommand, int> resolve_plain_profile_command(const ProfileCommandRequest& request);

struct ProfileLaunchInput {
    std::string terminal_id;
    std::string workspace_key;
    std::string tab_id;
    std::string name;
    std::string kind;
    // The profile's profileId, or the kind's text.
    std::string command_name;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::string working_directory;
    TerminalLaunchContext context;
};

Result<TerminalLaunchRequest, CommandError> build_profile_launch(const ProfileLaunchInput& input,
                                                                 const ProfileCommandResolver& resolve);

}  // namespace qm
