/*
 * Checks what a process start turns into: how the search path is completed, which side mode an
 * argument list claims, and when the application itself starts or refuses. Some tests call the
 * deciding functions directly with tables of inputs; others spawn real processes through Child and
 * judge them by exit status, captured output and the files they leave. Claiming a side mode and
 * being able to run it are separate results, so a list with bad options still belongs to its mode
 * and ends quietly. The clean-up tests also control the life of a second process, because the
 * clean-up waits for its parent to end before it removes anything.
 */
#include "app/process_entry.h"

#include "browser/profile_fixture.h"
#include "support/missing_tool.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable. Child copies the environment from it at
// the moment of each spawn.
extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---------------------------------------------------------------- PATH

std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    // The first part is recognised by its address and not by out being empty, so an empty first
    // part still gets its separator: "" and "a" give ":a", which is a PATH with an empty first
    // entry.
    for (const auto& part : parts)
        out += (out.empty() && &part == parts.begin() ? "" : ":") + part;
    return out;
}

// The folders below the home folder, in the order in which they are expected to be added. The
// order is part of the contract, since the first match in PATH wins.
const std::string HOME_A = join({"/Users/a/.local/bin", "/Users/a/.grok/bin", "/Users/a/.opencode/bin",
                                 "/Users/a/.cursor/bin", "/Users/a/.cargo/bin", "/Users/a/.bun/bin",
                                 "/Users/a/.volta/bin", "/Users/a/.npm-global/bin"});
// Kept apart from the last four because a PATH that already holds /usr/bin or /bin gets these six
// as one run, followed by whichever of the others are missing.
const std::string SYSTEM_FIRST_SIX = join({"/opt/homebrew/bin", "/opt/homebrew/sbin", "/opt/homebrew/opt/llvm/bin",
                                           "/usr/local/bin", "/usr/local/sbin", "/usr/local/opt/llvm/bin"});
// Built from the string above, so it has to be defined after it; globals in one source file are
// initialized from top to bottom.
const std::string SYSTEM = SYSTEM_FIRST_SIX + ":" + join({"/usr/bin", "/bin", "/usr/sbin", "/sbin"});

TEST(SearchPath, CompletesByTheTable)
{
    // An absent path stands for an unset variable, which is not the same as an empty one. An
    // absent expected value means that PATH is to be left as it is.
    struct Case {
        const char* name;
        std::optional<std::string> path;
        const char* home;
        std::optional<std::string> expected;
    };
    // Existing entries stay first and as written; missing home folders follow, then missing system
    // folders. An entry counts as present despite a trailing slash, a double slash or a "." part:
    // four such spellings leave six of the ten system folders to add. A ".." part is not resolved,
    // so /usr/local/../bin does not stand in for /usr/bin. A home folder that is empty or relative
    // adds nothing, and one holding ':' cannot be written in PATH at all, so nothing changes.
    const Case cases[] = {
        {"unset PATH, absolute HOME", std::nullopt, "/Users/a", HOME_A + ":" + SYSTEM},
        {"HOME with a trailing slash", std::nullopt, "/Users/a/", HOME_A + ":" + SYSTEM},
        {"HOME is the root", std::nullopt, "/",
         "/.local/bin:/.grok/bin:/.opencode/bin:/.cursor/bin:/.cargo/bin:"
         "/.bun/bin:/.volta/bin:/.npm-global/bin:" +
             SYSTEM},
        {"unset HOME", "/usr/bin:/bin", nullptr, "/usr/bin:/bin:" + SYSTEM_FIRST_SIX + ":/usr/sbin:/sbin"},
        {"empty HOME", std::nullopt, "", SYSTEM},
        {"relative HOME", std::nullopt, "Users/a", SYSTEM},
        {"empty PATH keeps its empty entry first", "", nullptr, ":" + SYSTEM},
        {"empty entries stay in place", "::/usr/bin", nullptr,
         "::/usr/bin:" + SYSTEM_FIRST_SIX + ":/bin:/usr/sbin:/sbin"},
        {"other spellings of a folder count as present", "/usr/bin/:/opt/homebrew//bin:/usr/./sbin:/sbin/.", nullptr,
         "/usr/bin/:/opt/homebrew//bin:/usr/./sbin:/sbin/.:/opt/homebrew/sbin:/opt/homebrew/opt/llvm/bin:"
         "/usr/local/bin:/usr/local/sbin:/usr/local/opt/llvm/bin:/bin"},
        {"nothing is resolved and case matters", "/USR/BIN:./bin:/usr/local/../bin:usr/sbin", nullptr,
         "/USR/BIN:./bin:/usr/local/../bin:usr/sbin:" + SYSTEM},
        {"a HOME holding ':' leaves PATH alone", "/usr/bin", "/Users/a:b", std::nullopt},
        {"a HOME holding ':' leaves an unset PATH unset", std::nullopt, "/Users/a:b", std::nullopt},
        {"every candidate present writes the same text", HOME_A + ":" + SYSTEM, "/Users/a", HOME_A + ":" + SYSTEM},
    };
    // An absent path becomes a null pointer, just what getenv returns for an unset variable.
    for (const auto& c : cases)
        EXPECT_EQ(completed_search_path(c.path ? c.path->c_str() : nullptr, c.home), c.expected) << c.name;
}

TEST(SearchPath, SetsTheProcessEnvironment)
{
    // Copied into strings because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. The environment belongs to the whole test process, so both values are
    // put back at the end.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", "/usr/bin", 1);
    ::setenv("HOME", "/Users/a", 1);
    complete_search_path();
    EXPECT_EQ(std::string(std::getenv("PATH")),
              "/usr/bin:" + HOME_A + ":" + SYSTEM_FIRST_SIX + ":/bin:/usr/sbin:/sbin");
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
}

// ---------------------------------------------------------------- mode selection

using testing::make_profile;
using testing::profile_hex;
using testing::ProfileFixture;
using testing::SESSION;
constexpr const char* CONNECTION = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* CHANNEL = "UCabcdefgh_ij-klmn";  // 18 bytes

// Three outcomes: no mode, so the application starts; a mode that runs; and a mode that was
// claimed with arguments it cannot run with.
struct Expect {
    std::optional<SideMode> mode;  // nothing: the application starts
    bool runs = false;
};

TEST(SideModes, ClaimAndArgumentRules)
{
    struct Case {
        std::vector<std::string> arguments;
        Expect expect;
    };
    // The YouTube cases need a root folder that really exists, because the root is checked while
    // the arguments are read.
    TempDir dir;
    const std::string root = dir.path().string();
    const std::string youtube_tail[] = {"--connection", CONNECTION, "--channel", CHANNEL,
                                        "--permission", "upload",   "--root",    root};
    // Builds a valid YouTube command line and then overwrites single arguments. The changes are
    // pairs of an index and a new value, where index 0 is the switch itself: {"4", x} replaces the
    // channel and {"8", x} the root, while {"1", "--channel", "3", "--connection"} swaps two
    // option names.
    auto youtube = [&](std::vector<std::string> change = {}) {
        std::vector<std::string> arguments{"--quillmarrow-youtube-mcp"};
        arguments.insert(arguments.end(), std::begin(youtube_tail), std::end(youtube_tail));
        // Steps over pairs; a last element without a partner is ignored.
        for (std::size_t i = 0; i + 1 < change.size(); i += 2)
            arguments[std::stoul(change[i])] = change[i + 1];
        return arguments;
    };
    using M = SideMode;
    // The personal-agent switch wins over the browser switch even when it stands second. A process
    // id may have a plus sign and goes up to 4294967295; one more is refused, as are a minus sign,
    // a bare plus and a leading space. Session ids may lack hyphens, but a version 1 UUID is
    // refused. A relative or empty data root still yields a launch here. Channels of 18 and 64
    // bytes pass, those of 15 and 65 do not. Bearer endpoints must be https and not a loopback
    // address.
    const Case cases[] = {
        {{}, {}},
        {{"--verbose"}, {}},
        // personal-agent: anywhere, alone to run
        {{"--quillmarrow-personal-agent-mcp"}, {M::PersonalAgentToolServer, true}},
        {{"--verbose", "--quillmarrow-personal-agent-mcp"}, {M::PersonalAgentToolServer, false}},
        {{"--quillmarrow-browser-mcp", "--quillmarrow-personal-agent-mcp"}, {M::PersonalAgentToolServer, false}},
        {{"--QUILLMARROW-PERSONAL-AGENT-MCP"}, {}},
        // clean-up: first argument only
        {{"--quillmarrow-phase9-profile-cleanup", "42", "/data", SESSION}, {M::ProfileCleanup, true}},
        {{"--quillmarrow-phase9-profile-cleanup", "+42", "/data", SESSION}, {M::ProfileCleanup, true}},
        {{"--quillmarrow-phase9-profile-cleanup", "4294967295", "", SESSION}, {M::ProfileCleanup, true}},
        {{"--quillmarrow-phase9-profile-cleanup", "42", "relative", "5f0c6a7e2b7d4c439b1e3d2a8f6c1e90"},
         {M::ProfileCleanup, true}},
        {{"--quillmarrow-phase9-profile-cleanup", "4294967296", "/data", SESSION}, {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", "-1", "/data", SESSION}, {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", "+", "/data", SESSION}, {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", " 42", "/data", SESSION}, {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", "42", "/data", "c232ab00-9414-11ec-b3c8-9f6bdeced846"},
         {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", "42", "/data", SESSION, "extra"}, {M::ProfileCleanup, false}},
        {{"--quillmarrow-phase9-profile-cleanup", "42", "/data"}, {M::ProfileCleanup, false}},
        {{"--verbose", "--quillmarrow-phase9-profile-cleanup", "42", "/data", SESSION}, {}},
        // browser: anywhere, alone to run
        {{"--quillmarrow-browser-mcp"}, {M::BrowserToolServer, true}},
        {{"--verbose", "--quillmarrow-browser-mcp"}, {M::BrowserToolServer, false}},
        {{"--quillmarrow-browser-mcp", "--quillmarrow-gmail-mcp"}, {M::BrowserToolServer, false}},
        // YouTube: anywhere claims, exact nine to run
        {youtube(), {M::YoutubeToolServer, true}},
        {youtube({"2", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}), {M::YoutubeToolServer, true}},
        {youtube({"6", "analytics"}), {M::YoutubeToolServer, true}},
        {youtube({"4", std::string(64, 'x')}), {M::YoutubeToolServer, true}},
        {youtube({"4", std::string(15, 'x')}), {M::YoutubeToolServer, false}},
        {youtube({"4", std::string(65, 'x')}), {M::YoutubeToolServer, false}},
        {youtube({"4", "UCabcdefgh.ij-klmn"}), {M::YoutubeToolServer, false}},
        {youtube({"6", "read"}), {M::YoutubeToolServer, false}},
        {youtube({"2", "not-a-uuid"}), {M::YoutubeToolServer, false}},
        {youtube({"8", root + "/missing"}), {M::YoutubeToolServer, false}},
        {youtube({"1", "--channel", "3", "--connection"}), {M::YoutubeToolServer, false}},
        {{"--verbose", "--quillmarrow-youtube-mcp"}, {M::YoutubeToolServer, false}},
        // Gmail: first argument only, pairs in any order, the last value counts
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION, "--permission", "read"}, {M::GmailToolServer, true}},
        {{"--quillmarrow-gmail-mcp", "--permission", "read", "--connection", CONNECTION, "--permission", "drafts"},
         {M::GmailToolServer, true}},
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION, "--permission"}, {M::GmailToolServer, false}},
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION}, {M::GmailToolServer, false}},
        {{"--quillmarrow-gmail-mcp"}, {M::GmailToolServer, false}},
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION, "--permission", "send"}, {M::GmailToolServer, false}},
        {{"--quillmarrow-gmail-mcp", "--connection", "42", "--permission", "read"}, {M::GmailToolServer, false}},
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION, "--permission", "read", "--scope", "x"},
         {M::GmailToolServer, false}},
        {{"--verbose", "--quillmarrow-gmail-mcp"}, {}},
        // remote proxy: first argument only
        {{"--quillmarrow-remote-oauth-mcp", "--connection", CONNECTION}, {M::RemoteProxy, true}},
        {{"--quillmarrow-remote-oauth-mcp", "--connection", CONNECTION, "--endpoint", "https://mcp.example.com"},
         {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-oauth-mcp", "--connection"}, {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION, "--endpoint", "https://mcp.example.com"},
         {M::RemoteProxy, true}},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION}, {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION, "--url", "https://mcp.example.com"},
         {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION, "--endpoint", "http://mcp.example.com"},
         {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION, "--endpoint", "https://127.0.0.1/"},
         {M::RemoteProxy, false}},
        {{"--quillmarrow-remote-bearer-mcp", "--endpoint", "https://mcp.example.com", "--connection", CONNECTION},
         {M::RemoteProxy, false}},
        {{"--verbose", "--quillmarrow-remote-bearer-mcp"}, {}},
    };
    for (const auto& c : cases) {
        // Brackets around each argument keep empty ones and leading spaces visible in a failure
        // message.
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += "[" + argument + "] ";
        auto claim = select_side_mode(c.arguments);
        // Stops the test on a mismatch, because the lines below dereference both the claim and the
        // expected mode.
        ASSERT_EQ(claim.has_value(), c.expect.mode.has_value()) << shown;
        if (!claim)
            continue;
        EXPECT_EQ(claim->mode, *c.expect.mode) << shown;
        EXPECT_EQ(claim->launch.has_value(), c.expect.runs) << shown;
    }
}

TEST(SideModes, PassTheCheckedOptionsOn)
{
    TempDir dir;
    // A real folder, a link to it and a plain file: the first two show that a root is resolved,
    // the third that it has to be a folder.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "file", "x");

    auto cleanup = select_side_mode(std::vector<std::string>{"--quillmarrow-phase9-profile-cleanup", "+0042",
                                                             "/data/../root", "urn:uuid:" + std::string(SESSION)});
    ASSERT_TRUE(cleanup && cleanup->launch);
    // The number is parsed, so "+0042" arrives as 42, and the session is parsed out of its
    // urn:uuid: form. The root is passed on exactly as given, with its ".." still in place.
    EXPECT_EQ(std::get<ProfileCleanupLaunch>(*cleanup->launch),
              (ProfileCleanupLaunch{42, "/data/../root", *parse_uuid(SESSION)}));

    auto youtube = select_side_mode(std::vector<std::string>{"--quillmarrow-youtube-mcp", "--connection",
                                                             "67E5504410B1426F9247BB680E5FE0C8", "--channel", CHANNEL,
                                                             "--permission", "manage", "--root",
                                                             (dir / "link" / ".").string()});
    ASSERT_TRUE(youtube && youtube->launch);
    // The connection keeps the caller's spelling, capitals and missing hyphens included, although
    // it was checked as a UUID. The root does change: link/. becomes the real folder behind the
    // link.
    EXPECT_EQ(std::get<YoutubeToolServerOptions>(*youtube->launch),
              (YoutubeToolServerOptions{"67E5504410B1426F9247BB680E5FE0C8", CHANNEL, "manage", dir / "real"}));

    auto file_root = select_side_mode(std::vector<std::string>{"--quillmarrow-youtube-mcp", "--connection", CONNECTION,
                                                               "--channel", CHANNEL, "--permission", "manage", "--root",
                                                               (dir / "file").string()});
    // The path exists but is a file, so the mode is claimed and nothing is launched.
    ASSERT_TRUE(file_root);
    EXPECT_FALSE(file_root->launch);

    auto gmail = select_side_mode(std::vector<std::string>{"--quillmarrow-gmail-mcp", "--permission", "read",
                                                           "--connection", CONNECTION, "--permission", "drafts"});
    ASSERT_TRUE(gmail && gmail->launch);
    // The permission was given twice and the later value, drafts, is the one passed on.
    EXPECT_EQ(std::get<GmailServerLaunch>(*gmail->launch), (GmailServerLaunch{CONNECTION, "drafts"}));

    auto bearer = select_side_mode(std::vector<std::string>{"--quillmarrow-remote-bearer-mcp", "--connection",
                                                            CONNECTION, "--endpoint", "HTTPS://Mcp.Example.com:443"});
    ASSERT_TRUE(bearer && bearer->launch);
    // The endpoint is normalized: scheme and host in lower case, the default port 443 removed and
    // the empty path written as "/".
    EXPECT_EQ(std::get<RemoteProxyLaunch>(*bearer->launch),
              (RemoteProxyLaunch{CONNECTION, std::string("https://mcp.example.com/")}));
}

// ---------------------------------------------------------------- real processes

// A child process with standard output and error captured in files.
class Child {
public:
    // Starts the program at once. The arguments, environment and file actions need to live just
    // until the spawn returns, so they are locals. The working folder applies to the child alone.
    Child(const std::vector<std::string>& argv, const fs::path& output_dir, bool trace = true,
          const std::optional<fs::path>& working_dir = std::nullopt)
        : out_(output_dir / "stdout"), err_(output_dir / "stderr")
    {
        fs::create_directories(output_dir);
        std::vector<std::string> env_storage;
        // The trace variable is filtered out of the inherited environment and added back on
        // request, so the result does not depend on how the tests themselves were started.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("QUILLMARROW_PHASE9_CLEANUP_TRACE="))
                env_storage.emplace_back(*e);
        if (trace)
            env_storage.emplace_back("QUILLMARROW_PHASE9_CLEANUP_TRACE=1");
        // The pointers are taken after env_storage has its last element; a vector that grew later
        // could move its strings and leave them dangling.
        std::vector<char*> envp;
        for (auto& e : env_storage)
            envp.push_back(e.data());
        // The spawn call finds the end of both arrays by a null pointer.
        envp.push_back(nullptr);
        // A copy, because the spawn call wants pointers to writable characters and argv is const.
        std::vector<std::string> args = argv;
        std::vector<char*> c_argv;
        for (auto& a : args)
            c_argv.push_back(a.data());
        c_argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty, so a child that reads it sees the end of input and does not
        // wait on the terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so the two output files are opened before
        // the folder changes.
        if (working_dir)
            posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
        // A name without a slash, such as sleep or unshare, is looked up in PATH; a path to an
        // executable is used as it is.
        int spawned = posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The call reports failure through its return value, after which the content of pid_
        // cannot be relied on; -1 stands for no child.
        if (spawned != 0)
            pid_ = -1;
    }
    ~Child()
    {
        // Signals just a child that was started and not yet reaped. Once a process has been
        // reaped, the system may give its id to another one. Tests rely on this to end the long
        // sleeps they leave behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running()
    {
        // Refreshes the status first; without it an ended child would go on counting as running.
        poll_exit();
        return !status_;
    }
    // The exit status, waiting up to `deadline`; nothing if it still runs.
    std::optional<int> wait(std::chrono::seconds deadline = 60s)
    {
        // The steady clock is not affected by changes to the system time.
        auto until = std::chrono::steady_clock::now() + deadline;
        // Polls every 10 ms, as waitpid has no timeout of its own. The status is looked at before
        // the clock, so even a deadline of zero checks once.
        while (!poll_exit() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        // A child ended by a signal has no exit status and gives nothing, the same result as one
        // that is still running at the deadline.
        if (status_ && WIFEXITED(*status_))
            return WEXITSTATUS(*status_);
        return std::nullopt;
    }
    // Returns after the process has been reaped, so anything waiting for it to end can go on from
    // here.
    void kill_now()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as reaped, so that the destructor and poll_exit leave its id alone. The
        // value does not count as a normal exit, so wait gives nothing for it.
        status_ = -1;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    bool poll_exit()
    {
        // The system hands out the status of an ended child once, so it is kept and not asked for
        // again.
        if (status_)
            return true;
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its id once it has been reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    // The raw status from waitpid, to be read with the W macros; empty until the child has been
    // reaped.
    std::optional<int> status_;
};

std::vector<std::string> probe(std::vector<std::string> arguments)
{
    // Puts the probe program in front of the arguments. It stands in place of the full application
    // and ends with status 99 when no side mode claims them.
    arguments.insert(arguments.begin(), QM_SIDE_MODE_PROBE);
    return arguments;
}

bool read_fifo_until(int fd, std::string& received, const std::string& expected, std::chrono::seconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    // A FIFO keeps no boundaries between writes, so the loop goes by length. The text in received
    // carries over between calls, and expected must therefore hold everything since the first one,
    // not just the new part.
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < until) {
        // Short waits of 100 ms let the loop look at its own deadline even if nothing is ever
        // written.
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, static_cast<std::size_t>(got));
    }
    // Compares the whole text, so a wrong state or one too many fails even though the length was
    // reached.
    return received == expected;
}

// Whether process `pid` sleeps holding a pidfd of process `target`: it waits
// for that process to end.
bool waits_for_process_end(pid_t pid, pid_t target)
{
    auto proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string fields;
    std::getline(stat, fields);
    // The program's name stands in parentheses and may itself hold spaces or a ')', so the last
    // one is searched. In "123 (sleep) S 1" the state letter is two characters after it.
    auto state = fields.rfind(')');
    if (state == std::string::npos || state + 2 >= fields.size() || fields[state + 2] != 'S')
        return false;
    // The process can end during the check; with an error code the listing is then simply empty
    // and does not throw.
    std::error_code error;
    // For a pidfd, Linux adds a "Pid:" line with the target's id to the descriptor's fdinfo entry.
    // This tells a wait on that very process from any other sleep.
    for (const auto& entry : fs::directory_iterator(proc / "fdinfo", error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line == "Pid:\t" + std::to_string(target))
                return true;
    }
    return false;
}

TEST(ProfileCleanup, WaitsForTheParentThenRemovesTheSessionsProfiles)
{
    ProfileFixture fixture;
    TempDir scratch;
    // The trace file is a FIFO here so that every state the process records
    // can be read in order, even those it overwrites at once.
    fs::path trace = fixture.root / "phase9-cleanup-trace.txt";
    // Has to exist before the clean-up starts, which would otherwise make a regular file and
    // overwrite its own earlier states.
    ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
    // On Linux, opening for reading and writing does not wait for a partner, and since the test
    // then holds a write end itself, a read never meets an end of file between two writes.
    // O_NONBLOCK lets a read of the empty FIFO fail at once, and O_CLOEXEC keeps the descriptor
    // out of the children.
    int fifo = ::open(trace.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);

    // Stands in for the application as the parent; the test decides when it ends.
    Child parent({"sleep", "600"}, scratch / "parent", false);
    ASSERT_GT(parent.pid(), 0);
    Child cleanup({QM_EXECUTABLE, "--quillmarrow-phase9-profile-cleanup", std::to_string(parent.pid()),
                   fixture.root.string(), SESSION},
                  scratch / "cleanup");
    ASSERT_GT(cleanup.pid(), 0);

    std::string received;
    // Proves that the clean-up accepted its arguments and is under way before anything is said
    // about its waiting.
    ASSERT_TRUE(read_fifo_until(fifo, received, "started", 60s)) << received;
    // Once it waits on the parent's end, nothing more may happen until then.
    EXPECT_TRUE(testing::wait_until([&] { return waits_for_process_end(cleanup.pid(), parent.pid()); }));
    // Checked after the wait has been seen, so the profiles are still there because the process
    // waits, not because it has not come that far.
    EXPECT_TRUE(cleanup.running());
    for (const auto& path : fixture.everything())
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    char more[32];
    // The FIFO is empty, so the read fails; a result above zero would be a state recorded too
    // early.
    EXPECT_LT(::read(fifo, more, sizeof more), 0) << "recorded more while the parent runs";

    // Kills and reaps the parent, which is the event the clean-up is waiting for.
    parent.kill_now();
    // The three states follow each other without a separator, and received still starts with the
    // "started" read earlier.
    EXPECT_TRUE(read_fifo_until(fifo, received, "startedparent-exitedcleanup-finished", 60s)) << received;
    EXPECT_EQ(cleanup.wait(), 0);
    ::close(fifo);

    // symlink_status looks at the entry itself, so a link whose target is gone would still count
    // as left behind.
    for (const auto& path : fixture.owned)
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : fixture.kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    // The marker file in the folder behind the link is still there: the clean-up does not follow
    // links out of the profiles folder.
    EXPECT_TRUE(fs::exists(fixture.link_target / ".quillmarrow-phase9-profile"));
    // Entries that are not this session's remain, so the folder that holds them has to remain too.
    EXPECT_TRUE(fs::is_directory(fixture.profiles));
    EXPECT_EQ(cleanup.out(), "");
    EXPECT_EQ(cleanup.err(), "");
}

// The id of a process that has ended and been reaped.
pid_t ended_process_id(const fs::path& scratch)
{
    Child gone({"true"}, scratch, false);
    // Waiting also reaps the process; until then its id would still name an ended child of this
    // test.
    gone.wait();
    return gone.pid();
}

TEST(ProfileCleanup, RemovesAnEmptiedProfilesFolderAndTracesTheLastState)
{
    TempDir dir;
    fs::path root = dir / "data";
    // The single entry in browser-profiles, so removing it leaves the folder empty and the folder
    // is expected to go as well.
    fs::path owned = make_profile(root / "browser-profiles",
                                  "phase9-agent-" + profile_hex(SESSION, "1d6a0c4e-8f2b-4a3d-9e5f-7b1c2d3e4f50"),
                                  SESSION);
    // The parent has already ended, so the clean-up has nothing to wait for.
    Child cleanup(probe({"--quillmarrow-phase9-profile-cleanup", std::to_string(ended_process_id(dir / "gone")),
                         root.string(), SESSION}),
                  dir / "run");
    EXPECT_EQ(cleanup.wait(), 0);
    EXPECT_FALSE(fs::exists(root / "browser-profiles"));
    // The trace is a regular file here, and each state replaces the one before it, which leaves
    // just the last.
    EXPECT_EQ(read_file(root / "phase9-cleanup-trace.txt"), "cleanup-finished");
}

TEST(ProfileCleanup, EndsQuietlyOnARejectedRootOrMissingProfiles)
{
    // The trace folder is kept apart from the root argument because a relative root has to be
    // found again from the test's own working folder.
    struct Case {
        const char* name;
        std::string root;
        pid_t parent;
        fs::path trace_root;
        const char* trace;
    };
    TempDir dir;
    fs::create_directory(dir / "empty-root");
    // Gives the relative root a real profiles folder with content, so that the final check can
    // show it was left alone.
    write_file(dir / "cwd" / "data" / "browser-profiles" / "keep", "x");
    const Case cases[] = {
        // The parent is this test process, still running: a rejected root
        // must not wait for it.
        {"relative root", "data", ::getpid(), dir / "cwd" / "data", "parent-rejected"},
        {"no profiles folder", (dir / "empty-root").string(), ended_process_id(dir / "gone"), dir / "empty-root",
         "cleanup-finished"},
    };
    for (const auto& c : cases) {
        // Runs in cwd, where "data" names a folder that does exist. The root is thus rejected for
        // being relative, not for being missing.
        Child cleanup(probe({"--quillmarrow-phase9-profile-cleanup", std::to_string(c.parent), c.root, SESSION}),
                      dir / (std::string(c.name) + "-run"), true, dir / "cwd");
        EXPECT_EQ(cleanup.wait(), 0) << c.name;
        // A rejected root is still recorded: parent-rejected ends up in the trace file below that
        // relative folder.
        EXPECT_EQ(read_file(c.trace_root / "phase9-cleanup-trace.txt"), c.trace) << c.name;
        EXPECT_EQ(cleanup.out() + cleanup.err(), "") << c.name;
    }
    EXPECT_TRUE(fs::exists(dir / "cwd" / "data" / "browser-profiles" / "keep"));
}

TEST(SideModeProcess, ClaimedProcessesEndAtOnceWithoutOutput)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    TempDir dir;
    fs::path root = dir / "data";
    // Created so that the YouTube case fails on its channel alone and the clean-up cases would
    // have a place for a trace.
    fs::create_directory(root);
    // Status 99 is the probe's answer when no side mode claims the arguments; 0 means that a mode
    // claimed them and, as they are unusable, ended without a word.
    const Case cases[] = {
        {{"--verbose", "--quillmarrow-gmail-mcp"}, 99},
        {{}, 99},
        {{"--verbose", "--quillmarrow-browser-mcp"}, 0},
        {{"--quillmarrow-browser-mcp", "--quillmarrow-personal-agent-mcp"}, 0},
        // A side mode's switch wins over a help switch beside it.
        {{"--quillmarrow-browser-mcp", "--help"}, 0},
        {{"--quillmarrow-gmail-mcp", "--connection", CONNECTION}, 0},
        {{"--quillmarrow-remote-bearer-mcp", "--connection", CONNECTION, "--endpoint", "https://[::1]/"}, 0},
        {{"--quillmarrow-youtube-mcp", "--connection", CONNECTION, "--channel", "short", "--permission", "upload",
          "--root", root.string()},
         0},
        // Invalid clean-up arguments: not even the "started" trace.
        {{"--quillmarrow-phase9-profile-cleanup", "42", root.string(), "c232ab00-9414-11ec-b3c8-9f6bdeced846"}, 0},
        {{"--quillmarrow-phase9-profile-cleanup", "42", root.string(), SESSION, "fifth"}, 0},
        {{"--quillmarrow-phase9-profile-cleanup", "4294967296", root.string(), SESSION}, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        fs::path run = dir / std::to_string(index++);
        Child child(probe(c.arguments), run);
        // The index has already moved on, so the number in a message is one above the folder's:
        // the first case runs in folder 0 and reports 1.
        EXPECT_EQ(child.wait(), c.status) << index;
        EXPECT_EQ(child.out() + child.err(), "") << index;
    }
    // The clean-up cases were given this root, so a trace here would mean that one of them had got
    // past its argument check.
    EXPECT_FALSE(fs::exists(root / "phase9-cleanup-trace.txt"));
}

// The variables of the README's environment table.
std::vector<std::string> readme_environment_variables()
{
    std::ifstream readme(fs::path(QM_SOURCE_DIR) / "README.md");
    std::vector<std::string> variables;
    // The table begins after the line "Environment:" and ends at the first line that is neither
    // empty nor starts with '|'.
    bool in_table = false;
    // The match iterator below refers to this object, so it has to outlive the loop; being static,
    // it is also compiled just once.
    static const std::regex variable("QUILLMARROW_[A-Z_]+");
    for (std::string line; std::getline(readme, line);) {
        if (line == "Environment:")
            in_table = true;
        else if (in_table && !line.empty() && !line.starts_with('|'))
            break;
        if (!in_table || !line.starts_with("| `QUILLMARROW_"))
            continue;
        // Keeps the text before the first " | ", so a variable mentioned in a description is not
        // counted. The '|' that opens the row has no space before it and does not match.
        auto name_cell = line.substr(0, line.find(" | "));
        // One cell may name several variables, hence the iteration over all matches.
        for (std::sregex_iterator it(name_cell.begin(), name_cell.end(), variable), end; it != end; ++it)
            variables.push_back(it->str());
    }
    return variables;
}

TEST(Help, PrintsTheUsageAndTheSideModesInsteadOfStarting)
{
    TempDir dir;
    int index = 0;
    // The second list puts the short form behind another valid switch, so help does not have to
    // come first.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--help"}, {"--headless", "-h"}}) {
        std::vector<std::string> argv{QM_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child child(argv, dir / std::to_string(index++), false);
        // The application would keep running; the usage ends at once.
        EXPECT_EQ(child.wait(), 0) << arguments.back();
        auto out = child.out();
        EXPECT_TRUE(out.starts_with("Usage: quillmarrow [--headless] [--background]\n")) << out;
        auto variables = readme_environment_variables();
        // Guards the loop below: if the README's layout changed and the reader found nothing, the
        // loop would pass without checking a thing.
        EXPECT_GE(variables.size(), 9u);
        for (const auto& variable : variables)
            EXPECT_NE(out.find(variable), std::string::npos) << variable;
        // Most entries end with a newline, so the line must stop there; an option added to a
        // mode's usage has to be added here as well.
        for (const char* expected :
             {"--background", "QUILLMARROW_DATA_DIR", "--quillmarrow-personal-agent-mcp\n",
              "--quillmarrow-phase9-profile-cleanup PARENT_PID DATA_ROOT SESSION_ID\n", "--quillmarrow-browser-mcp\n",
              "--quillmarrow-youtube-mcp --connection ID --channel ID --permission PACK --root FOLDER\n",
              "--quillmarrow-gmail-mcp --connection ID --permission NAME\n",
              "--quillmarrow-remote-oauth-mcp --connection ID\n",
              "--quillmarrow-remote-bearer-mcp --connection ID --endpoint URL\n"})
            EXPECT_NE(out.find(expected), std::string::npos) << expected;
        // The usage is all that is printed; text announcing a running application would mean that
        // it had started.
        EXPECT_EQ(out.find("is running at"), std::string::npos);
        EXPECT_EQ(child.err(), "");
    }
}

TEST(ApplicationArguments, AnythingButTheApplicationsSwitchesPrintsTheUsageInsteadOfStarting)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string refused;  // empty: nothing refused
    };
    // The version is printed also behind another valid switch, but an unknown argument beside it
    // is refused instead. A refusal names the first argument that is not known: after two valid
    // switches, that is the misspelt third one. It ends with status 2, where help and version end
    // with 0.
    const Case cases[] = {
        {{"--version"}, 0, "Quillmarrow 0.1.0\n", ""},
        {{"--headless", "--version"}, 0, "Quillmarrow 0.1.0\n", ""},
        {{"-v"}, 2, "", "-v"},
        {{"--hepl"}, 2, "", "--hepl"},
        {{"--headles"}, 2, "", "--headles"},
        {{"help"}, 2, "", "help"},
        {{"--headless", "--background", "--backgroud"}, 2, "", "--backgroud"},
        {{"--version", "extra"}, 2, "", "extra"},
        // Not a side mode where it stands, so not the application's either.
        {{"--verbose", "--quillmarrow-gmail-mcp"}, 2, "", "--verbose"},
    };
    TempDir dir;
    // Should a case start the application after all, it starts here, in the
    // test's own folders and without a window.
    testing::ScopedVariable data("QUILLMARROW_DATA_DIR", (dir / "data").string());
    testing::ScopedVariable home("HOME", (dir / "home").string());
    testing::ScopedVariable headless("QUILLMARROW_HEADLESS", "1");
    int index = 0;
    for (const auto& c : cases) {
        std::vector<std::string> argv{QM_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child child(argv, dir / std::to_string(index++), false);
        EXPECT_EQ(child.wait(), std::optional<int>(c.status)) << c.arguments.back();
        EXPECT_EQ(child.out(), c.out) << c.arguments.back();
        auto err = child.err();
        if (c.refused.empty()) {
            EXPECT_EQ(err, "") << c.arguments.back();
            continue;
        }
        // The refusal goes to standard error, quotes the argument and is followed by the full
        // usage, including the side modes.
        EXPECT_TRUE(err.starts_with("quillmarrow: unknown argument `" + c.refused + "`\n\nUsage: quillmarrow")) << err;
        EXPECT_NE(err.find("--quillmarrow-browser-mcp\n"), std::string::npos) << err;
    }
    // The data folder does not exist before the loop either, so its absence shows that no case got
    // as far as using it.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(ApplicationArguments, AutomationWithoutAWindowEndsBeforeTheStart)
{
    TempDir dir;
    testing::ScopedVariable data("QUILLMARROW_DATA_DIR", (dir / "data").string());
    testing::ScopedVariable home("HOME", (dir / "home").string());
    testing::ScopedVariable headless("QUILLMARROW_HEADLESS", "1");
    // Set as it is for a driven start, so that the missing window is the thing left to refuse.
    testing::ScopedVariable inspector("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444");
    Child child({QM_EXECUTABLE, "--automation"}, dir / "run", false);
    // The same status as for an unknown argument, and the untouched data folder below shows that
    // the refusal comes before the start.
    EXPECT_EQ(child.wait(), std::optional<int>(2));
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "quillmarrow: --automation drives the window, and this start has none\n");
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// Whether this process may make a user and network namespace, as
// `unshare -rn` does for any account where user namespaces are allowed.
bool can_make_network_namespaces()
{
    TempDir dir;
    // Tries the real thing with a harmless command, because whether an account may do this depends
    // on the system's settings.
    Child probe({"unshare", "-rn", "true"}, dir.path(), false);
    return probe.wait() == std::optional<int>(0);
}

// The driver's environment for a start in `dir`, on a display that cannot
// open: a start the namespace lets through ends there, before anything is
// claimed.
struct DriverEnvironment {
    // Must be constructed before the Child that is to see these values and outlive its spawn.
    explicit DriverEnvironment(const TempDir& dir)
        : data("QUILLMARROW_DATA_DIR", (dir / "data").string()), home("HOME", (dir / "home").string()),
          headless("QUILLMARROW_HEADLESS", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt),
          display("DISPLAY", ":4242"), inspector("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444")
    {
    }
    // Members are initialized in this order, which the initializer list above follows.
    testing::ScopedVariable data, home, headless, wayland, display, inspector;
};

TEST(ApplicationArguments, AutomationOnlyInANetworkNamespaceOfItsOwn)
{
    TempDir dir;
    DriverEnvironment driver(dir);

    // Here, in the namespace this test shares with the system's accounts.
    Child shared({QM_EXECUTABLE, "--automation"}, dir / "shared", false);
    // Status 2 is a refusal before the start; the isolated start further down gets past this check
    // and ends with 1.
    EXPECT_EQ(shared.wait(), std::optional<int>(2));
    EXPECT_EQ(shared.out(), "");
    EXPECT_TRUE(shared.err().starts_with("quillmarrow: --automation runs only in a network namespace of its own "))
        << shared.err();
    EXPECT_FALSE(fs::exists(dir / "data"));

    // Placed after the checks that need no namespace, so those still run on a system that forbids
    // them.
    if (!can_make_network_namespaces())
        QM_SKIP_FOR_MISSING_TOOL() << "no user and network namespace can be made here (`unshare -rn`)";
    // With -r the caller becomes root inside a new user namespace, and -n adds a network namespace
    // that no other process shares.
    Child isolated({"unshare", "-rn", QM_EXECUTABLE, "--automation"}, dir / "isolated", false);
    EXPECT_EQ(isolated.wait(), std::optional<int>(1));
    // Just the end is compared, since other lines may come before it. Reaching this message shows
    // that the namespace was accepted and that the display was the next obstacle.
    EXPECT_TRUE(isolated.err().ends_with("\nquillmarrow: --automation needs the window, which cannot open\n"))
        << isolated.err();

    // The same namespace, the start in a PID namespace with a /proc of its
    // own, where the processes that share its network namespace go unseen.
    Child hidden({"unshare", "-rn", "--pid", "--fork", "--mount-proc", QM_EXECUTABLE, "--automation"}, dir / "hidden",
                 false);
    // Refused although the network namespace is as private as before: a /proc limited to its own
    // processes cannot show who else shares the network.
    EXPECT_EQ(hidden.wait(), std::optional<int>(2));
    EXPECT_NE(hidden.err().find("it runs in a PID namespace of its own"), std::string::npos) << hidden.err();
}

// The "Uid:" line's effective account of process `pid`; -1 when unreadable.
long effective_account_of(pid_t pid)
{
    // For a process that has ended, the file does not open, the loop does not run and the result
    // is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) {
            long real = -1;
            long effective = -1;
            // After "Uid:" come the real and the effective id, in that order; the second decides
            // what the process may do.
            std::istringstream(line.substr(4)) >> real >> effective;
            return effective;
        }
    return -1;
}

TEST(ApplicationArguments, AutomationRefusedInANamespaceAnotherAccountLivesIn)
{
    // Switching to another uid and entering its namespace need root, so for other accounts the
    // test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as a second account (uid 65534) in a network namespace";
    TempDir dir;
    DriverEnvironment driver(dir);

    // A loopback-only namespace where uid 65534 has a process; the start
    // enters it as `nsenter` (or `ip netns exec`) does.
    Child holder({"unshare", "--net", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "600"},
                 dir / "holder", false);
    ASSERT_GT(holder.pid(), 0);
    // The inode of a process's ns/net entry identifies its network namespace; equal numbers mean a
    // shared one.
    struct stat outside {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &outside), 0);
    const std::string namespace_path = "/proc/" + std::to_string(holder.pid()) + "/ns/net";
    // The spawn returns before unshare and setpriv have done their work. Until then the process is
    // still root in the test's own namespace, so both the changed inode and the uid have to be
    // seen before going on.
    ASSERT_TRUE(testing::wait_until([&] {
        struct stat inside {};
        return ::stat(namespace_path.c_str(), &inside) == 0 && inside.st_ino != outside.st_ino &&
               effective_account_of(holder.pid()) == 65534;
    })) << "the process of uid 65534 never ran in a namespace of its own";

    // Enters the network namespace alone; /proc stays the system's, so the start is able to see
    // the holder there.
    Child entered({"nsenter", "--net=" + namespace_path, QM_EXECUTABLE, "--automation"}, dir / "entered", false);
    EXPECT_EQ(entered.wait(), std::optional<int>(2));
    // The message has to name the very process, by its id and account, and not merely report that
    // there is one.
    EXPECT_NE(entered.err().find("another account's processes share its network namespace: " +
                                 std::to_string(holder.pid()) + " (uid 65534)"),
              std::string::npos)
        << entered.err();

    // A user and network namespace made as `unshare -rn` makes it, where root
    // has brought in a process of uid 65534: a start there, in a PID
    // namespace with a /proc of its own, would not list that process.
    Child owner({"unshare", "-rn", "sleep", "600"}, dir / "owner", false);
    ASSERT_GT(owner.pid(), 0);
    const std::string owner_network = "/proc/" + std::to_string(owner.pid()) + "/ns/net";
    // Waits for the inode alone, because this process does not change to another account outside
    // its namespace.
    ASSERT_TRUE(testing::wait_until([&] {
        struct stat inside {};
        return ::stat(owner_network.c_str(), &inside) == 0 && inside.st_ino != outside.st_ino;
    })) << "no namespace was made";
    // Joins just the owner's network namespace and keeps the system's user namespace, in which uid
    // 65534 is a different account.
    Child guest({"nsenter", "--net=" + owner_network, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "sleep", "600"},
                dir / "guest", false);
    // Without this wait the start below could run before the guest is there, and the case would
    // prove nothing.
    ASSERT_TRUE(testing::wait_until([&] { return effective_account_of(guest.pid()) == 65534; }))
        << "the process of uid 65534 never ran";
    // Enters the owner's user and network namespaces and then makes a PID namespace, so neither
    // the owner nor the guest appears in its /proc.
    Child unseen({"nsenter", "--target", std::to_string(owner.pid()), "--user", "--net", "unshare", "--pid", "--fork",
                  "--mount-proc", QM_EXECUTABLE, "--automation"},
                 dir / "unseen", false);
    EXPECT_EQ(unseen.wait(), std::optional<int>(2));
    // The reason given is the PID namespace and not the guest, as the start has no means to find
    // the guest from there.
    EXPECT_NE(unseen.err().find("it runs in a PID namespace of its own"), std::string::npos) << unseen.err();
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(ApplicationArguments, TheApplicationsOwnSwitchesStartIt)
{
    // An empty list is valid, and so are repeated switches and any order. The reader is called
    // directly, since a spawned process would go on running as the application. --automation
    // counts as a start at this point; its demands on window and namespace are checked later.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"--headless"}, {"--background"}, {"--background", "--headless", "--headless"}, {"--automation"}}) {
        auto read = read_application_arguments(arguments);
        EXPECT_EQ(read.request, ApplicationRequest::start) << arguments.size();
        // An empty string means that no argument was refused.
        EXPECT_EQ(read.refused, "");
    }
}

}  // namespace
}  // namespace qm
