#pragma once
// The first steps of every process started from the executable: completing
// PATH, the side modes that turn a process into a tool server or the
// browser-profile clean-up process instead of the application, and the
// application's own switches (`--help`, `--version`, and a refusal of any
// argument it does not know).
//
// main() runs, in this order and before any thread exists:
//     complete_search_path();
//     if (auto status = run_side_mode_or_continue(argc, argv))
//         return *status;
//     if (auto status = answer_application_arguments(argc, argv))
//         return *status;
//     … start the application …

#include "common/uuid.h"
#include "google/youtube_tool_server.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qm {

// The new PATH for the given PATH and HOME values (nullptr: unset), or
// nothing when PATH must stay as it is. Appends the usual per-user tool
// folders under an absolute HOME, then the system ones, each unless PATH
// already names it (compared by path components, not on disk).
std::optional<std::string> completed_search_path(const char* path, const char* home);

// Applies completed_search_path to this process's environment. Call it before
// any thread starts: it changes the environment.
void complete_search_path();

enum class SideMode {
    PersonalAgentToolServer,
    ProfileCleanup,
    BrowserToolServer,
    YoutubeToolServer,
    GmailToolServer,
    RemoteProxy,
};

struct PersonalAgentToolServerLaunch {
    friend bool operator==(const PersonalAgentToolServerLaunch&, const PersonalAgentToolServerLaunch&) = default;
};
struct BrowserToolServerLaunch {
    friend bool operator==(const BrowserToolServerLaunch&, const BrowserToolServerLaunch&) = default;
};
struct ProfileCleanupLaunch {
    std::uint32_t parent_pid = 0;
    std::filesystem::path data_root;  // taken unchanged, as raw bytes
    Uuid session_id;
    friend bool operator==(const ProfileCleanupLaunch&, const ProfileCleanupLaunch&) = default;
};
struct GmailServerLaunch {
    std::string connection;
    std::string permission;
    friend bool operator==(const GmailServerLaunch&, const GmailServerLaunch&) = default;
};
struct RemoteProxyLaunch {
    std::string connection;
    std::optional<std::string> endpoint;  // normalised; present for the bearer variant
    friend bool operator==(const RemoteProxyLaunch&, const RemoteProxyLaunch&) = default;
};

using SideModeLaunch = std::variant<PersonalAgentToolServerLaunch, ProfileCleanupLaunch, BrowserToolServerLaunch,
                                    YoutubeToolServerOptions, GmailServerLaunch, RemoteProxyLaunch>;

struct SideModeClaim {
    SideMode mode;
    // What to run; absent when the arguments fail the mode's checks, in which
    // case the process ends without running anything.
    std::optional<SideModeLaunch> launch;
};

// Which side mode claims a process with these arguments (those after the
// program name), with the checked options of its run; nothing when the
// application should start. The YouTube root is resolved on disk.
std::optional<SideModeClaim> select_side_mode(std::span<const std::string> arguments);

// Waits for the parent process to end, then removes the session's browser
// profiles under `data_root`, retrying every 50 ms for up to two minutes.
void run_profile_cleanup(std::uint32_t parent_pid, const std::filesystem::path& data_root, const Uuid& session_id);

// What `--help` prints: the application's usage, its environment and the
// side modes with their arguments.
std::string usage_text();

// Runs the side mode that claims this command line and returns the exit
// status (always 0), or nothing when no side mode claims it.
std::optional<int> run_side_mode_or_continue(int argc, const char* const* argv);

enum class ApplicationRequest { start, help, version, refused };

struct ApplicationArguments {
    ApplicationRequest request = ApplicationRequest::start;
    // The first argument the application does not know, when refused.
    std::string refused;
};

// What the arguments (those after the program name) of a process that no
// side mode claims ask of the application. `--help` (or `-h`) anywhere wins;
// otherwise any argument but the application's switches is refused, so that
// a mistyped switch never starts the application as if it were not there.
ApplicationArguments read_application_arguments(std::span<const std::string> arguments);

// Answers a command line that does not start the application: the usage on
// standard output (status 0), the version (status 0), or, for an argument it
// does not know, that argument and the usage on standard error (status 2).
// Nothing when the application should start.
std::optional<int> answer_application_arguments(int argc, const char* const* argv);

}  // namespace qm
