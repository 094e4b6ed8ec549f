#pragma once
// Previews of what an agent run, a team run or a workspace thread produced:
// an idle login shell in the result's folder (the preview terminal) with the
// development-server command the user may run in it, and, for a static page,
// the result's worktree served by the browser broker under a local URL.
//
// The preview never starts the development server itself: the command is
// only suggested, the shell waits for the user.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "terminals/terminal.h"
#include "terminals/terminal_json.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class ApplicationState;

// ---- requests ----
struct StartAgentRunPreviewRequest {
    std::string run_id;
    std::string task_prompt;
    std::vector<std::string> changed_paths;
};
BOOST_DESCRIBE_STRUCT(StartAgentRunPreviewRequest, (), (run_id, task_prompt, changed_paths))
template <>
struct RecordTraits<StartAgentRunPreviewRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// Other keys are ignored.
struct PreviewRunIdRequest {
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(PreviewRunIdRequest, (), (run_id))

struct StartWorkspaceThreadPreviewRequest {
    std::vector<std::string> changed_paths;
    std::string task_prompt;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceThreadPreviewRequest, (), (changed_paths, task_prompt, thread_id))
template <>
struct RecordTraits<StartWorkspaceThreadPreviewRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct StopWorkspaceThreadPreviewRequest {
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(StopWorkspaceThreadPreviewRequest, (), (thread_id))
template <>
struct RecordTraits<StopWorkspaceThreadPreviewRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// ---- the preview terminal ----
inline constexpr std::string_view AGENT_RUN_PREVIEW_KEY = "agent-run-preview:";
inline constexpr std::string_view TEAM_RUN_PREVIEW_KEY = "team-run-preview:";
inline constexpr std::string_view THREAD_PREVIEW_KEY = "workspace-thread-preview:";

// The shell a preview terminal runs: a login, interactive shell.
struct PreviewShellSpec {
    std::string kind;
    std::string name;
    std::vector<std::string> arguments;
};

// zsh, "-l -i". Where zsh is not installed (Debian's default shell is bash)
// the preview terminal falls back to bash with the same arguments.
PreviewShellSpec preview_shell_spec();

struct RunPreviewReply {
    std::optional<std::string> command;
    TerminalSnapshot terminal;
    std::optional<std::string> url;
};

// A preview terminal as its start commands reply with it.
struct PreviewTerminalReply {
    std::optional<std::string> command;
    TerminalReply terminal;
    std::optional<std::string> url;
};
BOOST_DESCRIBE_STRUCT(PreviewTerminalReply, (), (command, terminal, url))

PreviewTerminalReply preview_terminal_reply(const RunPreviewReply& reply);

// The real path of an existing directory (1 to 4096 bytes, no NUL, CR or
// LF), or INVALID_ARGUMENT.
Result<std::string, CommandError> parse_absolute_request_path(std::string_view text);

// The first snapshot filed under `key`.
std::optional<TerminalSnapshot> take_terminal_by_workspace_key(std::vector<TerminalSnapshot> snapshots,
                                                               std::string_view key);

// Checks the key, the changed paths (relative, without ".." or a root), the
// prompt and the name, resolves the folder, detects the command and returns
// the terminal already filed under `key`, or starts an idle preview shell
// there (120 x 30). `url` is always none.
Result<RunPreviewReply, CommandError> start_preview_terminal(TerminalRegistry& terminals, std::string_view key,
                                                             std::string_view directory,
                                                             const std::vector<std::string>& changed_paths,
                                                             std::string_view task_prompt, std::string_view name);

// ---- commands ----
Result<PreviewTerminalReply, CommandError> start_agent_run_preview(ApplicationState& state,
                                                                   const StartAgentRunPreviewRequest& request);
Result<std::nullptr_t, CommandError> stop_agent_run_preview(ApplicationState& state,
                                                            const PreviewRunIdRequest& request);
Result<PreviewTerminalReply, CommandError> start_team_run_preview(ApplicationState& state,
                                                                  const StartAgentRunPreviewRequest& request);
Result<std::nullptr_t, CommandError> stop_team_run_preview(ApplicationState& state, const PreviewRunIdRequest& request);
Result<PreviewTerminalReply, CommandError> start_workspace_thread_preview(
    ApplicationState& state, const StartWorkspaceThreadPreviewRequest& request);
Result<std::nullptr_t, CommandError> stop_workspace_thread_preview(ApplicationState& state,
                                                                   const StopWorkspaceThreadPreviewRequest& request);

}  // namespace qm
