#pragma once
// The terminal commands (phase_six_*) and the services they take from the
// rest of the application.

#include "commands/command_row.h"
#include "common/command_error.h"
#include "common/document_form.h"
#include "common/result.h"
#include "terminals/profile_launch.h"
#include "terminals/terminal.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A workspace terminal's launch, as the workspace terminals build it.
struct WorkspaceTerminalLaunch {
    TerminalLaunchRequest request;
    bool bind_to_browser_broker = false;
};

// Builds the launch of a located workspace terminal, once its old session
// has been discarded.
using WorkspaceLaunchBuilder = std::function<Result<WorkspaceTerminalLaunch, CommandError>()>;

// What the terminal commands need of the application: the registry, the
// workspace runtime lock, the desktop snapshot, the browser broker, the
// transcript store and the workspace terminals. ApplicationState provides it.
class TerminalServices {
public:
    virtual ~TerminalServices() = default;

    virtual TerminalRegistry& terminal_registry() = 0;
    // Holds the runtime lock of the workspace key (a workspace id or the
    // global terminals' key) until the returned holder is released.
    virtual std::shared_ptr<void> lock_workspace_runtime(std::string_view workspace_key) = 0;
    // A fresh desktop snapshot without a requested workspace, as sent.
    virtual Result<boost::json::value, CommandError> load_desktop_snapshot(DocumentForm form) = 0;
    // Closes the browser session bound to the terminal; nothing when the
    // broker does not run or no session has that id.
    virtual void close_browser_session(std::string_view terminal_id) = 0;
    // Registers the terminal as the owner of a browser session rooted at
    // `workspace_path`; false when the broker does not run or refuses.
    virtual bool bind_terminal_to_browser_broker(std::string_view terminal_id, const std::string& workspace_path) = 0;
    // Writes the terminal's transcript row (a closing save, best effort).
    virtual void write_terminal_transcript(const TerminalSnapshot& snapshot) = 0;
    // Finds the profile of a workspace terminal for a restart: the workspace
    // of the snapshot's key (TERMINAL_NOT_FOUND when it cannot be loaded),
    // its canonical folder (INVALID_TERMINAL_REQUEST when gone) and the
    // terminal's profile among its Terminal tabs (TERMINAL_NOT_FOUND).
    virtual Result<WorkspaceLaunchBuilder, CommandError> locate_workspace_terminal(
        const TerminalSnapshot& snapshot) = 0;

    // Starts a workspace terminal; the transcript store adds the discovery of
    // agent sessions.
    virtual Result<TerminalSnapshot, CommandError> start_terminal_with_session_discovery(
        const TerminalLaunchRequest& request)
    {
        return terminal_registry().start_terminal(request);
    }
    // Resolves a profile's program, arguments and environment.
    virtual Result<ProfileCommand, int> resolve_profile_command(const ProfileCommandRequest& request)
    {
        return resolve_terminal_profile_command(request);
    }
};

struct TerminalIdRequest {
    std::string terminal_id;
};
BOOST_DESCRIBE_STRUCT(TerminalIdRequest, (), (terminal_id))

struct GlobalTerminalRequest {
    std::string cwd;
    std::string profile_id;
};
BOOST_DESCRIBE_STRUCT(GlobalTerminalRequest, (), (cwd, profile_id))

struct TerminalWriteRequest {
    std::string terminal_id;
    std::string data;
};
BOOST_DESCRIBE_STRUCT(TerminalWriteRequest, (), (terminal_id, data))

struct TerminalResizeRequest {
    std::string terminal_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
BOOST_DESCRIBE_STRUCT(TerminalResizeRequest, (), (terminal_id, cols, rows))

struct TerminalOutputRequest {
    std::string terminal_id;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> wait_ms;
    // The reply's `data` is the output in the zlib format, in base64, rather
    // than the text itself: a window reading a flood along moves a fraction
    // of the bytes. Everything else in the reply means what it always does.
    std::optional<bool> deflated;
};
BOOST_DESCRIBE_STRUCT(TerminalOutputRequest, (), (terminal_id, offset, wait_ms, deflated))

struct GlobalTerminalProfile {
    std::string_view kind;
    std::string_view name;
};

// The kind and name of a global terminal profile id, or none.
std::optional<GlobalTerminalProfile> global_terminal_profile(std::string_view profile_id);

// Starts a stored workspace's terminal again under the same id and size.
// The caller holds workspace_runtime_lock.
Result<TerminalSnapshot, CommandError> restart_terminal(TerminalServices& services, std::string_view terminal_id);

// Restarts a terminal whose agent exited because resuming its session
// failed; whether it did.
Result<bool, CommandError> recover_failed_resume(TerminalServices& services, std::string_view terminal_id);

// Quick commands: run at once on the dispatching thread.
Result<std::nullptr_t, CommandError> write_terminal_command(TerminalServices& services,
                                                            const TerminalWriteRequest& request);
Result<std::nullptr_t, CommandError> resize_terminal_command(TerminalServices& services,
                                                             const TerminalResizeRequest& request);

// A terminal output long poll: waits up to `waitMs` for output after
// `offset` without holding a thread, then answers as terminal_output_reply.
void get_terminal_output(std::shared_ptr<TerminalServices> services, TerminalOutputRequest request,
                         app::Waiting<TerminalOutputRead, CommandError> waiting);

// Blocking commands.
// The output read of a terminal, waiting on the calling thread up to
// `waitMs`; an ended terminal's browser session is closed and a failed
// resume is restarted.
Result<TerminalOutputRead, CommandError> terminal_output_reply(TerminalServices& services,
                                                               const TerminalOutputRequest& request);
Result<boost::json::value, CommandError> stop_terminal_command(TerminalServices& services,
                                                               const TerminalIdRequest& request, DocumentForm form);
Result<boost::json::value, CommandError> restart_terminal_command(TerminalServices& services,
                                                                  const TerminalIdRequest& request, DocumentForm form);
Result<boost::json::value, CommandError> start_global_terminal(TerminalServices& services,
                                                               const GlobalTerminalRequest& request, DocumentForm form);

}  // namespace qm
