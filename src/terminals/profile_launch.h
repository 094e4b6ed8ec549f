#pragma once
// Turning a terminal profile into the launch request that start_terminal
// runs: the kind's checks, the program found through the profile command
// resolver, the terminal variables, the agents' default arguments and the
// session resume arguments.

#include "agents/agent_command.h"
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

// A refusal code of the resolver: 0 invalid request, 1 NUL in an argument,
// 2 unusable environment entry, 3 agent not allowed, 4 no executable.
using ProfileCommandResolver = std::function<Result<ProfileCommand, int>(const ProfileCommandRequest&)>;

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

// What the agent's program would refuse, checked before it starts: full
// access that it refuses to the superuser (unless the launch environment
// declares a sandbox with IS_SANDBOX=1), and a program of the agent's name
// that is another program.
Result<void, CommandError> check_agent_launch(AgentKind agent, const ProfileCommandRequest& request,
                                              const ProfileCommand& command, const std::string& working_directory,
                                              bool superuser);

// Whether the application runs as the superuser.
bool running_as_superuser();

// Writes the agent's note into the terminal when a model or effort was chosen
// that its interactive launch cannot take.
void add_left_out_settings_note(AgentKind agent, const ProfileCommandRequest& request, std::string& initial_output);

// What an agent terminal adds to a profile launch (tool servers, skills),
// run at fixed points of the one launch builder below.
struct ProfileLaunchSteps {
    // Right after the program is resolved and checked, before the terminal
    // variables and the agents' default arguments.
    std::function<Result<void, CommandError>(std::optional<AgentKind>, ProfileCommand&)> after_resolve;
    // After the agents' default arguments, before the resume arguments.
    std::function<Result<void, CommandError>(std::optional<AgentKind>, ProfileCommand&, TerminalLaunchContext&)>
        before_resume;
};

// The one builder of a terminal's launch: the kind's checks, the program from
// the resolver, the agent's refusals, the terminal variables, the agents'
// default arguments, the resume arguments and the left-out settings note.
Result<TerminalLaunchRequest, CommandError> build_profile_launch(const ProfileLaunchInput& input,
                                                                 const ProfileCommandResolver& resolve,
                                                                 const ProfileLaunchSteps& steps = {});

}  // namespace qm
