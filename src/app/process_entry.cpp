/*
 * Decides, before the desktop application starts, what one launch of the executable is: a side
 * mode, a request for text, a refused command line or an ordinary start. The arguments are copied
 * into strings, matched against the switches and checked into a typed launch, which a visitor then
 * runs. A claimed switch with bad arguments still ends the process, so it never falls through to
 * the desktop application. Side modes have to be tested before the application's own arguments,
 * which would refuse their switches as unknown. PATH is completed ahead of both, so that whatever
 * runs next inherits it.
 */
#include "app/process_entry.h"

#include "common/file_stream.h"
#include "common/unique_fd.h"

#include "browser/browser_profiles.h"
#include "browser/browser_tool_server.h"
#include "common/text.h"
#include "common/text_pieces.h"
#include "google/gmail_relay.h"
#include "personal_agents/personal_agent_tool_server.h"
#include "platform/shell/app_context.h"
#include "plugins/connector_arguments.h"
#include "plugins/remote_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// The switches are compared with whole arguments, so a spelling such as `--switch=value` matches
// none of them.
constexpr std::string_view PERSONAL_AGENT_SWITCH = "--quillmarrow-personal-agent-mcp";
constexpr std::string_view PROFILE_CLEANUP_SWITCH = "--quillmarrow-phase9-profile-cleanup";
constexpr std::string_view BROWSER_SWITCH = "--quillmarrow-browser-mcp";
constexpr std::string_view YOUTUBE_SWITCH = "--quillmarrow-youtube-mcp";
constexpr std::string_view GMAIL_SWITCH = "--quillmarrow-gmail-mcp";
constexpr std::string_view REMOTE_OAUTH_SWITCH = "--quillmarrow-remote-oauth-mcp";
constexpr std::string_view REMOTE_BEARER_SWITCH = "--quillmarrow-remote-bearer-mcp";

// The side modes as the usage names them, in the order they are tested.
struct SideModeUsage {
    std::string_view switch_name;
    // Begins with a space unless empty, because usage_text() prints it directly behind the switch.
    std::string_view arguments;
    std::string_view what;
};
// Feeds the help text alone: select_side_mode() spells out its own tests, so a new mode has to be
// added in both places. The size is fixed, and a missing row would still print, as blank lines.
constexpr std::array<SideModeUsage, 7> SIDE_MODE_USAGE = {{
    {PERSONAL_AGENT_SWITCH, "", "the personal agents' tool server (standard input and output)"},
    {PROFILE_CLEANUP_SWITCH, " PARENT_PID DATA_ROOT SESSION_ID",
     "removes a session's browser profiles once PARENT_PID has ended"},
    {BROWSER_SWITCH, "", "the browser tool server (standard input and output)"},
    {YOUTUBE_SWITCH, " --connection ID --channel ID --permission PACK --root FOLDER", "the YouTube tool server"},
    {GMAIL_SWITCH, " --connection ID --permission NAME", "the Gmail tool server"},
    {REMOTE_OAUTH_SWITCH, " --connection ID", "the proxy to a remote tool server that signs in with OAuth"},
    {REMOTE_BEARER_SWITCH, " --connection ID --endpoint URL", "the proxy to a remote tool server with a bearer token"},
}};

// Has to end with the side modes' introduction, since usage_text() appends their table right
// behind it.
constexpr std::string_view APPLICATION_USAGE =
    "Usage: quillmarrow [--headless] [--background]\n"
    "       quillmarrow --help | --version\n"
    "\n"
    "Starts the Quillmarrow desktop application. A second start on the same data\n"
    "directory brings the running application's window forward and exits.\n"
    "\n"
    "Options:\n"
    "  --headless     no window: the interface is served on 127.0.0.1 to a browser,\n"
    "                 at the address printed at start (also QUILLMARROW_HEADLESS=1,\n"
    "                 and the default when there is no display)\n"
    "  --background   start with the main window hidden when the background runner\n"
    "                 is on (the start at login uses it)\n"
    "  --automation   for tests: let WebKitWebDriver, which passes it, drive the\n"
    "                 window; refused (status 2) headless, without its inspector\n"
    "                 address on 127.0.0.1, and outside a network namespace made\n"
    "                 for it by its account, holding only lo and no other\n"
    "                 account's process (e.g. `unshare -rn`), since every\n"
    "                 account that reaches the inspector port could drive it\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUILLMARROW_DATA_DIR     the data directory (an absolute path; default\n"
    "                           $XDG_DATA_HOME/com.quillmarrow.desktop)\n"
    "  QUILLMARROW_BRIDGE_PORT  the bridge's port on 127.0.0.1 (default: any free port)\n"
    "  QUILLMARROW_HEADLESS     1 runs without a window\n"
    "  QUILLMARROW_WINDOW_MODULE\n"
    "                           another file for the window module (default: beside\n"
    "                           the executable)\n"
    "  QUILLMARROW_REPORT_FIRST_PAINT\n"
    "                           1: a line on standard error at each window's first paint\n"
    "  QUILLMARROW_UPDATE_ENDPOINT, QUILLMARROW_UPDATE_PUBKEY\n"
    "                           the update feed and its signing key\n"
    "  QUILLMARROW_COMPANION_HOST, QUILLMARROW_COMPANION_PORT\n"
    "                           where the phone companion listens (default 0.0.0.0,\n"
    "                           port 43127; 0 = any free port)\n"
    "  QUILLMARROW_COMPANION_ADDRESSES\n"
    "                           comma-separated IPv4 addresses that pairing URLs name\n"
    "  QUILLMARROW_FEEDBACK_ENDPOINT\n"
    "                           the feedback service's https base address\n"
    "  WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER\n"
    "                           ignored and removed: no start opens an inspector\n"
    "                           port, and no child sees them (--automation alone\n"
    "                           hands the first to the window's engine)\n"
    "\n"
    "Side modes: the application and its agents start the same executable with\n"
    "one of these switches; they are not meant to be run by hand, and end with\n"
    "status 0 (also when their arguments are refused).\n";

// The application's own switches. Nothing else reaches it: the start at
// login adds only --background, WebKitWebDriver only --automation, and an
// update's restart repeats the arguments this start was given.
constexpr std::array<std::string_view, 3> APPLICATION_SWITCHES = {"--headless", "--background", "--automation"};

// The exit status of a command line the application refuses, as usage
// errors have by custom.
constexpr int USAGE_ERROR_STATUS = 2;

// Relative to HOME and without a leading slash: completed_search_path() joins them to a base that
// already ends in one.
constexpr std::array<std::string_view, 8> HOME_TOOL_FOLDERS = {
    ".local/bin", ".grok/bin", ".opencode/bin", ".cursor/bin",
    ".cargo/bin", ".bun/bin",  ".volta/bin",    ".npm-global/bin",
};
// Appended behind the home folders, so when PATH names neither, a tool present in both is found
// under HOME first.
constexpr std::array<std::string_view, 10> SYSTEM_TOOL_FOLDERS = {
    "/opt/homebrew/bin",
    "/opt/homebrew/sbin",
    "/opt/homebrew/opt/llvm/bin",
    "/usr/local/bin",
    "/usr/local/sbin",
    "/usr/local/opt/llvm/bin",
    "/usr/bin",
    "/bin",
    "/usr/sbin",
    "/sbin",
};

// Paces both the probing for the parent's end and the rounds of profile removal.
constexpr auto CLEANUP_POLL_INTERVAL = std::chrono::milliseconds(50);
// Bounds the removal rounds only: 2400 waits of 50 ms are 120 seconds, plus the time the removals
// take.
constexpr int CLEANUP_MAX_WAITS = 2400;

// A path reduced to what makes two spellings the same folder without asking
// the disk: repeated and trailing separators and inner "." do not count.
struct PathComponents {
    // Kept apart from the parts, because `/bin` and `bin` both leave the single part `bin`.
    bool rooted = false;
    // Views into the text given to components_of(), so that text must outlive them.
    std::vector<std::string_view> parts;
    bool operator==(const PathComponents&) const = default;
};

// `/usr//bin/./` becomes rooted with the parts `usr` and `bin`, the same as `/usr/bin`. A `..`
// stays an ordinary part, so `/usr/lib/../bin` is a different folder here: with symbolic links,
// only the disk could tell where it leads.
PathComponents components_of(std::string_view path)
{
    PathComponents components;
    components.rooted = path.starts_with('/');
    bool first = true;
    for (std::string_view part : split_text(path, '/')) {
        // Only a relative path can have a leading `.`, and it is kept: `./bin` gives `.` and
        // `bin`. In a rooted path the first piece is the empty text before the slash.
        bool leading = first && !components.rooted;
        first = false;
        if (part.empty() || (part == "." && !leading))
            continue;
        components.parts.push_back(part);
    }
    return components;
}

// Identical texts skip the splitting; the component comparison would give the same answer for
// them.
bool same_folder(std::string_view a, std::string_view b) { return a == b || components_of(a) == components_of(b); }

// One leading `+` is accepted, so `+42` reads as 42. Zero is not singled out here;
// wait_for_process_end() returns at once for it.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    auto value = parse_decimal(text);
    // Tested before the cast, which would otherwise wrap: 4294967338 would become process 42.
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Expects the switch, the parent's id, the data folder and the session, in that order. The folder
// is passed on as written; run_profile_cleanup() turns a relative one down.
std::optional<SideModeLaunch> check_profile_cleanup(std::span<const std::string> arguments)
{
    if (arguments.size() != 4)
        return std::nullopt;
    auto parent_pid = parse_parent_pid(arguments[1]);
    auto session_id = parse_uuid(arguments[3]);
    // Only a version 4 UUID counts as a session, so a well-formed UUID of another version is
    // refused too.
    if (!parent_pid || !session_id || session_id->version() != 4)
        return std::nullopt;
    return ProfileCleanupLaunch{*parent_pid, fs::path(arguments[2]), *session_id};
}

// The order is fixed: the switch and four pairs of name and value make nine arguments. The first
// one is compared again because select_side_mode() claims this switch at any position.
std::optional<SideModeLaunch> check_youtube(std::span<const std::string> arguments)
{
    if (arguments.size() != 9 || arguments[0] != YOUTUBE_SWITCH || arguments[1] != "--connection" ||
        arguments[3] != "--channel" || arguments[5] != "--permission" || arguments[7] != "--root")
        return std::nullopt;
    const std::string& connection = arguments[2];
    const std::string& channel = arguments[4];
    const std::string& pack = arguments[6];
    // The channel may have 16 to 64 bytes, both ends included.
    if (!parse_uuid(connection) || channel.size() < 16 || channel.size() > 64 || has_non_identifier_char(channel) ||
        !parse_youtube_permission_pack(pack))
        return std::nullopt;
    std::error_code error;
    // Resolves symbolic links and fails for a path that does not exist, so the server is given the
    // folder's real location. The error code keeps a bad path a refusal instead of an exception.
    fs::path root = fs::canonical(arguments[8], error);
    if (error || !fs::is_directory(root, error) || error)
        return std::nullopt;
    return YoutubeToolServerOptions{connection, channel, pack, root};
}

// Takes its two options in either order, unlike the YouTube and remote checks. A repeated option
// is not refused; its last value counts.
std::optional<SideModeLaunch> check_gmail(std::span<const std::string> arguments)
{
    // The switch plus whole pairs is an odd count, which keeps `arguments[i + 1]` in range below:
    // with five arguments, `i` is 1 and 3 and the values are at 2 and 4.
    if (arguments.size() < 3 || arguments.size() % 2 == 0)
        return std::nullopt;
    std::optional<std::string> connection;
    std::optional<std::string> permission;
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        if (arguments[i] == "--connection")
            connection = arguments[i + 1];
        else if (arguments[i] == "--permission")
            permission = arguments[i + 1];
        else
            return std::nullopt;
    }
    // Three arguments pass the count test with only one option given, as does one option given
    // twice; both end here.
    if (!connection || !permission || !parse_uuid(*connection) || !is_gmail_permission(*permission))
        return std::nullopt;
    return GmailServerLaunch{*connection, *permission};
}

// Serves both remote switches, which share the connection and differ in the endpoint: three
// arguments for OAuth, five for a bearer token.
std::optional<SideModeLaunch> check_remote(std::span<const std::string> arguments)
{
    if (arguments.size() < 3 || arguments[1] != "--connection" || !parse_uuid(arguments[2]))
        return std::nullopt;
    if (arguments[0] == REMOTE_OAUTH_SWITCH) {
        if (arguments.size() != 3)
            return std::nullopt;
        // The absent endpoint is what distinguishes this launch from a bearer one once the switch
        // is gone, so it must stay empty.
        return RemoteProxyLaunch{arguments[2], std::nullopt};
    }
    if (arguments.size() != 5 || arguments[3] != "--endpoint")
        return std::nullopt;
    // The parsed address travels on, not the text, so a launch with an endpoint has passed this
    // parser.
    auto endpoint = parse_public_https_url(arguments[4]);
    if (!endpoint)
        return std::nullopt;
    return RemoteProxyLaunch{arguments[2], std::move(endpoint)};
}

// Looks at every position, including those where another option's value would stand.
bool any_argument_is(std::span<const std::string> arguments, std::string_view value)
{
    for (const auto& argument : arguments)
        if (argument == value)
            return true;
    return false;
}

// The launch of a switch that must stand alone.
std::optional<SideModeLaunch> when_alone(std::span<const std::string> arguments, SideModeLaunch launch)
{
    // The caller has already found the switch somewhere, so a count of one proves that nothing
    // stands beside it.
    if (arguments.size() != 1)
        return std::nullopt;
    return launch;
}

bool first_argument_is(std::span<const std::string> arguments, std::string_view value)
{
    // The test for emptiness comes first because a start without arguments has no element 0.
    return !arguments.empty() && arguments[0] == value;
}

// A zombie has ended even though kill() still finds it.
bool is_zombie(pid_t pid)
{
    InputFileStream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // An unreadable entry counts as no zombie, so the caller goes on waiting until kill() no
    // longer finds the process.
    if (!std::getline(stat_file, line))
        return false;
    // The command name in parentheses may itself hold ") ".
    std::size_t close = line.rfind(')');
    // In `42 (my) app) Z 1` the last `)` is at index 11 and the state letter at 13. Searching from
    // the front would stop inside the name.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Signal 0 delivers nothing and only asks whether the process exists. EPERM also means that it
// does, under another account. An error other than ESRCH counts as still running, so that the
// profiles are not removed too early.
bool has_ended_by_probe(pid_t pid)
{
    if (::kill(pid, 0) == 0 || errno == EPERM)
        return is_zombie(pid);
    return errno == ESRCH;
}

// Returns once the process has ended. A process descriptor wakes us exactly
// at its end; where the kernel cannot give one, the process is probed every
// 50 ms.
void wait_for_process_end(std::uint32_t pid)
{
    // 0 and values beyond pid_t would make kill() address a process group or
    // every process, which never "ends": no single process has such an id.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return;
    // The range test above makes this cast exact.
    auto process = static_cast<pid_t>(pid);
    auto ended = open_pidfd(process);
    if (ended) {
        // A wait that reports failure is not taken for the process's end; it falls through to the
        // probing loop.
        if (wait_until_readable(ended.get(), -1))
            return;
    } else if (errno == ESRCH) {
        // The process was gone before a descriptor could be opened. Other errors say nothing about
        // it and lead to probing.
        return;
    }
    // Has no time limit: the parent may run for days before the cleanup has anything to do.
    while (!has_ended_by_probe(process))
        std::this_thread::sleep_for(CLEANUP_POLL_INTERVAL);
}

// One removal round; keeps only the folders that are still directories after
// a failed removal.
void remove_pending_profiles(std::vector<fs::path>& pending)
{
    std::vector<fs::path> remaining;
    for (const auto& folder : pending) {
        struct stat followed {};
        // stat() follows links, so a folder already gone and a link that leads nowhere both leave
        // the list untouched.
        if (::stat(folder.c_str(), &followed) != 0)
            continue;
        std::error_code error;
        // The error code lets the round continue with the next folder when this one cannot be
        // removed.
        fs::remove_all(folder, error);
        if (!error)
            continue;
        struct stat own {};
        // lstat() looks at the name itself: a link or a file now standing there is not tried
        // again, nor is a folder that vanished in the meantime.
        if (::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode))
            remaining.push_back(folder);
    }
    pending = std::move(remaining);
}

// The visitor needs one overload for each alternative of SideModeLaunch; an alternative without
// one does not compile.
void run_launch(const SideModeLaunch& launch)
{
    struct Runner {
        void operator()(const PersonalAgentToolServerLaunch&) const { run_personal_agent_tool_server(); }
        void operator()(const BrowserToolServerLaunch&) const { run_browser_tool_server(); }
        void operator()(const YoutubeToolServerOptions& options) const { run_youtube_tool_server(options); }
        void operator()(const ProfileCleanupLaunch& cleanup) const
        {
            run_profile_cleanup(cleanup.parent_pid, cleanup.data_root, cleanup.session_id);
        }
        void operator()(const GmailServerLaunch& gmail) const
        {
            // A failure goes to standard error alone; run_side_mode_or_continue() returns 0 all
            // the same.
            if (auto served = run_gmail_mcp_server(gmail.connection, gmail.permission); !served)
                fmt::print(stderr, "Quillmarrow Gmail MCP: {}\n", served.error());
        }
        void operator()(const RemoteProxyLaunch& remote) const
        {
            if (auto served = run_remote_mcp_proxy(remote.connection, remote.endpoint); !served)
                fmt::print(stderr, "Quillmarrow remote OAuth MCP: {}\n", served.error());
        }
    };
    std::visit(Runner{}, launch);
}

}  // namespace

// Existing entries keep their order and stay in front, so what the user's PATH finds today is
// still found first. With `/usr/bin/` in PATH, the candidate `/usr/bin` is skipped as the same
// folder, while missing ones are appended. A null path yields the candidates alone.
std::optional<std::string> completed_search_path(const char* path, const char* home)
{
    std::vector<std::string> entries;
    if (path) {
        for (std::string_view entry : split_text(path, ':'))
            entries.emplace_back(entry);
    }

    std::vector<std::string> candidates;
    std::string_view home_text = home ? home : "";
    // An unset or relative HOME adds no home folders: a relative entry in PATH would change its
    // meaning with the working directory.
    if (home_text.starts_with('/')) {
        std::string base(home_text);
        // Avoids a doubled slash: a HOME of `/` gives `/.local/bin`.
        if (!base.ends_with('/'))
            base.push_back('/');
        for (std::string_view folder : HOME_TOOL_FOLDERS)
            candidates.push_back(base + std::string(folder));
    }
    for (std::string_view folder : SYSTEM_TOOL_FOLDERS)
        candidates.emplace_back(folder);

    // The list grows while it is searched, so a candidate is also compared with those appended
    // before it.
    for (auto& candidate : candidates) {
        bool present = false;
        for (const auto& entry : entries)
            present = present || same_folder(entry, candidate);
        if (!present)
            entries.push_back(std::move(candidate));
    }

    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Only a folder under a HOME holding ':' can get here; it cannot be
        // written into PATH without splitting into two wrong entries.
        if (entries[i].find(':') != std::string::npos)
            return std::nullopt;
        // Separators go only between entries; a trailing one would add an empty entry, which a
        // PATH search reads as the current directory.
        if (i > 0)
            joined.push_back(':');
        joined += entries[i];
    }
    return joined;
}

// Changes the environment, so it belongs at the start of main(), before other threads may read it.
// When no valid PATH can be written, the present one stays as it is.
void complete_search_path()
{
    // The result is a string of its own, so setenv() may replace the text that getenv() pointed
    // to.
    if (auto path = completed_search_path(std::getenv("PATH"), std::getenv("HOME")))
        ::setenv("PATH", path->c_str(), 1);
}

// No claim means an ordinary command line; a claim without a launch means a side mode whose
// arguments were refused. The first match wins. `--headless` before the browser switch is claimed
// and refused, whereas `--headless` before the Gmail switch is not claimed, and
// read_application_arguments() refuses it instead.
std::optional<SideModeClaim> select_side_mode(std::span<const std::string> arguments)
{
    if (any_argument_is(arguments, PERSONAL_AGENT_SWITCH))
        return SideModeClaim{SideMode::PersonalAgentToolServer, when_alone(arguments, PersonalAgentToolServerLaunch{})};
    if (first_argument_is(arguments, PROFILE_CLEANUP_SWITCH))
        return SideModeClaim{SideMode::ProfileCleanup, check_profile_cleanup(arguments)};
    if (any_argument_is(arguments, BROWSER_SWITCH))
        return SideModeClaim{SideMode::BrowserToolServer, when_alone(arguments, BrowserToolServerLaunch{})};
    if (any_argument_is(arguments, YOUTUBE_SWITCH))
        return SideModeClaim{SideMode::YoutubeToolServer, check_youtube(arguments)};
    if (first_argument_is(arguments, GMAIL_SWITCH))
        return SideModeClaim{SideMode::GmailToolServer, check_gmail(arguments)};
    // Both switches share one mode; check_remote() tells them apart by the first argument.
    if (first_argument_is(arguments, REMOTE_BEARER_SWITCH) || first_argument_is(arguments, REMOTE_OAUTH_SWITCH))
        return SideModeClaim{SideMode::RemoteProxy, check_remote(arguments)};
    return std::nullopt;
}

// Waits for the parent, lists the session's profiles once, then retries their removal until none
// is left or the waits run out.
void run_profile_cleanup(std::uint32_t parent_pid, const fs::path& data_root, const Uuid& session_id)
{
    write_cleanup_trace(data_root, "started");
    if (!data_root.native().starts_with('/')) {
        write_cleanup_trace(data_root, "parent-rejected");
        return;
    }
    // Must come before the listing, so that profiles the parent creates up to its end are
    // included.
    wait_for_process_end(parent_pid);
    write_cleanup_trace(data_root, "parent-exited");

    fs::path profiles_folder = data_root / BROWSER_PROFILES_FOLDER;
    auto listing = list_directory(profiles_folder);
    // A profiles folder that cannot be listed, for instance because it does not exist, leaves
    // nothing to remove and ends the work normally.
    if (!listing) {
        write_cleanup_trace(data_root, "cleanup-finished");
        return;
    }
    // From here the list only shrinks; a folder created later is not picked up.
    std::vector<fs::path> pending = collect_session_profiles(*listing, session_id);
    for (int waits = 0;;) {
        remove_pending_profiles(pending);
        if (pending.empty()) {
            ::rmdir(profiles_folder.c_str());  // only when empty: other sessions' profiles stay
            break;
        }
        std::this_thread::sleep_for(CLEANUP_POLL_INTERVAL);
        // After the 2400th wait the loop ends without another round, and folders still pending
        // stay on disk.
        if (++waits >= CLEANUP_MAX_WAITS)
            break;
    }
    // Marks the end of the attempts, also when they ran out with folders left.
    write_cleanup_trace(data_root, "cleanup-finished");
}

// Each mode takes two lines, such as `  --quillmarrow-gmail-mcp --connection ID --permission NAME`
// with its description indented below.
std::string usage_text()
{
    std::string text(APPLICATION_USAGE);
    for (const auto& mode : SIDE_MODE_USAGE) {
        text += fmt::format("  {}{}\n", mode.switch_name, mode.arguments);
        text += fmt::format("      {}\n", mode.what);
    }
    return text;
}

namespace {

// Leaves out the program's name, so index 0 is the first real argument for every check above.
std::vector<std::string> arguments_after_program(int argc, const char* const* argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

}  // namespace

std::optional<int> run_side_mode_or_continue(int argc, const char* const* argv)
{
    // The argument strings are temporary and end with this statement, so a claim must own its
    // values and keep no views into them.
    auto claim = select_side_mode(arguments_after_program(argc, argv));
    if (!claim)
        return std::nullopt;
    // A refused launch is skipped silently, and the 0 below still keeps main() from starting the
    // application.
    if (claim->launch)
        run_launch(*claim->launch);
    return 0;
}

// Help wins over everything, even an unknown argument beside it: `--bogus --help` prints the help.
ApplicationArguments read_application_arguments(std::span<const std::string> arguments)
{
    if (any_argument_is(arguments, "--help") || any_argument_is(arguments, "-h"))
        return {ApplicationRequest::help, {}};
    // Only remembered, because a later unknown argument must still be refused: `--version --bogus`
    // reports `--bogus`.
    bool version = false;
    for (const auto& argument : arguments) {
        if (argument == "--version")
            version = true;
        else if (std::find(APPLICATION_SWITCHES.begin(), APPLICATION_SWITCHES.end(), argument) ==
                 APPLICATION_SWITCHES.end())
            return {ApplicationRequest::refused, argument};
    }
    // A version request outranks the start switches, so `--headless --version` prints the version
    // and starts nothing.
    return {version ? ApplicationRequest::version : ApplicationRequest::start, {}};
}

// An empty result tells main() to start the application; a number is the status to exit with.
std::optional<int> answer_application_arguments(int argc, const char* const* argv)
{
    auto read = read_application_arguments(arguments_after_program(argc, argv));
    switch (read.request) {
    case ApplicationRequest::start: return std::nullopt;
    case ApplicationRequest::help:
        fmt::print("{}", usage_text());
        std::fflush(stdout);
        return 0;
    case ApplicationRequest::version:
        fmt::print("Quillmarrow {}\n", shell::APPLICATION_VERSION);
        std::fflush(stdout);
        return 0;
    case ApplicationRequest::refused:
        // Message and usage go to standard error, so a caller reading standard output gets nothing
        // from a refused command line.
        fmt::print(stderr, "quillmarrow: unknown argument `{}`\n\n{}", read.refused, usage_text());
        return USAGE_ERROR_STATUS;
    }
    // Reached only by a value outside the four requests, since each case above returns.
    return std::nullopt;
}

}  // namespace qm
