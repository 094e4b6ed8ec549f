// The terminal, workspace, git and preference commands, driven over the
// bridge of the real executable, and what quitting leaves behind.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/desktop_document_keys.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared outside the namespaces so that it names the C library's own variable, the
// null-terminated list of this process's environment entries.
extern char** environ;

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct Ran {
    // The exit code, or 128 plus the signal number for a program ended by a signal, so SIGKILL (9)
    // gives 137. It stays -1 when the pipe could not be made.
    int status = -1;
    // Standard output without the newlines and spaces at its end; standard error is not captured.
    std::string out;
};

// Runs a program in `directory` without the machine's git configuration and
// returns its exit status and standard output.
Ran run(const std::vector<std::string>& command, const fs::path& directory)
{
    // Owns the text that `envp` points into. It must be complete before the first pointer is
    // taken, because a growing vector moves its strings and would leave the pointers dangling.
    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Inherited values are dropped first, so that the two entries added below are the only
        // ones with these names.
        if (!text.starts_with("GIT_CONFIG_GLOBAL=") && !text.starts_with("GIT_CONFIG_NOSYSTEM="))
            env_storage.push_back(text);
    }
    // An empty file as the global configuration, and no system one: the user's aliases, hooks or
    // signing settings can't change what the tests see.
    env_storage.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    env_storage.push_back("GIT_CONFIG_NOSYSTEM=1");
    std::vector<char*> envp;
    for (auto& text : env_storage)
        envp.push_back(text.data());
    // exec finds the end of both lists by this null pointer.
    envp.push_back(nullptr);
    std::vector<char*> argv;
    // exec's signature asks for non-const pointers but does not write through them.
    for (const auto& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    // Close-on-exec shuts both original ends when the child starts the program. The copy that dup2
    // puts on descriptor 1 does not carry the flag, so standard output stays open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    // The argument and environment lists are built before the fork, so the child goes straight to
    // its system calls without allocating. That matters if other threads held the allocator's lock
    // at the fork.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // 127 is what a shell reports for a command it can't find. _exit is used so that the child
        // does not flush the parent's buffered streams or run its exit handlers.
        if (::chdir(directory.c_str()) != 0)
            ::_exit(127);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Ran ran;
    char buffer[4096];
    // The read returns 0 once all write ends are closed, which is why the parent closed its own
    // above. Reading to the end before waitpid also keeps a program with more output than the pipe
    // holds from blocking forever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        // A signal interrupted the read before data arrived; nothing is lost, so it is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Cuts the end only. "draft\n" becomes "draft", while newlines inside the text and spaces at
    // its start stay.
    while (!ran.out.empty() && (ran.out.back() == '\n' || ran.out.back() == ' '))
        ran.out.pop_back();
    return ran;
}

// git's trimmed output; a failing git fails the test.
std::string git(const fs::path& directory, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "git");
    auto ran = run(arguments, directory);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function that returns void.
    // The caller therefore carries on with whatever output there was.
    EXPECT_EQ(ran.status, 0) << arguments.at(1) << " in " << directory;
    return ran.out;
}

// A repository on branch main with one commit of README.md.
void make_repository(const fs::path& directory)
{
    fs::create_directories(directory);
    // Naming the branch makes the result independent of git's default for new repositories.
    git(directory, {"init", "-q", "-b", "main"});
    // The identity is stored in the repository itself, since run() hides the global configuration
    // and git refuses to commit without one.
    git(directory, {"config", "user.name", "Test User"});
    git(directory, {"config", "user.email", "test@example.invalid"});
    write_file(directory / "README.md", "hello\n");
    git(directory, {"add", "README.md"});
    git(directory, {"commit", "-q", "-m", "Initial"});
}

// Returns a copy, so the text stays valid after the reply it was read from is gone. The value must
// be a JSON string.
std::string text_of(const json::value& value) { return std::string(value.as_string()); }

// Whether the process still runs; a zombie has ended.
bool process_running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat file means that the process has ended and its parent has collected it.
    if (!std::getline(stat, line))
        return false;
    // The program name stands in parentheses and may itself hold spaces or a closing one, so the
    // search is for the last. In "812 (bash) S 1 ..." the state letter S is two places after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The running processes whose process group or session is `leader`.
std::vector<pid_t> running_members(pid_t leader)
{
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Processes are the entries of /proc whose names consist of digits; the others are kernel
        // files and folders.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The process may have ended between the listing and this read; it is then simply not a
        // running member.
        if (!std::getline(stat, line))
            continue;
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // The fields after the name start with state, parent, process group and session. From "S
        // 10 25 20" come parent 10, group 25 and session 20, which is a member for leader 20 by
        // its session.
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        long parent = 0, group = 0, session = 0;
        fields >> state >> parent >> group >> session;
        // Both are compared because a job started by an interactive shell has a process group of
        // its own and shares just the session with the shell.
        if (state != 'Z' && state != 'X' && (group == leader || session == leader))
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

// For effects that may come after a reply or an exit, such as the end of a process; it allows
// longer steps for a slow machine without a fixed sleep.
bool eventually(const std::function<bool()>& done) { return wait_until(done, 20s, 50ms); }

// A home folder whose login shell prints a plain prompt, and the environment
// that keeps git and the shells away from the machine's own configuration.
std::map<std::string, std::string> plain_environment(const TempDir& world)
{
    // Bash reads this file when it runs as a login shell. The fixed prompt, with no
    // PROMPT_COMMAND, keeps the user's own escape sequences and titles out of the output the tests
    // search. The folder must outlive each application started with this HOME.
    write_file(world / "home" / ".bash_profile", "PS1='$ '\nunset PROMPT_COMMAND\n");
    return {
        {"HOME", (world / "home").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
    };
}

// Keeps the order of the list, so comparing the result checks the order of the workspaces as well
// as their presence.
std::vector<std::string> ids_of(const json::value& list)
{
    std::vector<std::string> ids;
    for (const auto& item : list.as_array())
        ids.push_back(text_of(item.at("id")));
    return ids;
}

// The pointer leads into `snapshot` and is valid only as long as that value lives. With a
// temporary snapshot it may be compared within the same expression but not kept.
const json::value* terminal_in(const json::value& snapshot, const std::string& terminal_id)
{
    for (const auto& terminal : snapshot.at("terminals").as_array())
        if (terminal.at("id") == json::string(terminal_id))
            return &terminal;
    return nullptr;
}

// Creates the workspace with one bash terminal but does not start it. An unexpected reply gives an
// empty id, which callers must check before using it in a request.
std::string create_workspace(Bridge& bridge, const std::string& name, const fs::path& path)
{
    auto created = bridge.ok("phase_five_create_workspace",
                             R"({"name":)" + json_text(name) + R"(,"path":)" + json_text(path.string()) +
                                 R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false})");
    if (!created.is_object() || !created.at("workspace").is_object())
        return {};
    return text_of(created.at("workspace").at("id"));
}

// Starts the global terminal (bash in `cwd`): its id and its shell's pid, or
// an empty id.
std::pair<std::string, pid_t> start_global_shell(Bridge& bridge, const fs::path& cwd)
{
    auto global = bridge.ok("phase_six_start_global_terminal",
                            R"({"cwd":)" + json_text(cwd.string()) + R"(,"profileId":"bash"})");
    // The reply is a snapshot and may list other terminals too, so the global one is picked out by
    // its workspace id.
    if (global.is_object())
        for (const auto& terminal : global.at("terminals").as_array())
            if (terminal.at("workspaceId") == "global-terminal")
                return {text_of(terminal.at("id")), static_cast<pid_t>(terminal.at("pid").to_number<std::int64_t>())};
    // An empty id and pid 0.
    return {};
}

// Starts a grandchild of the terminal's shell that ignores the hang-up the
// shell passes on to its jobs; job control gives it a process group of its
// own, so only a sweep of the terminal's session ends it. Its pid, or 0.
pid_t start_hangup_immune_sleeper(Bridge& bridge, const std::string& terminal_id)
{
    // The sleeper names itself only once its hang-up is ignored: a pid printed by the parent shell could
    // be read, and the hang-up sent, before the background subshell had set its trap.
    bridge.write_terminal(terminal_id, "(trap '' HUP; echo qm-sleep-pid=$BASHPID; exec sleep 300) & wait\n");
    // The terminal echoes the typed line, which holds "qm-sleep-pid=$BASHPID". Asking for digits
    // after the equals sign matches the printed value and not that echo. BASHPID is the subshell's
    // own pid, and exec keeps it, so the number is the pid of the sleep program.
    const std::regex printed(R"(qm-sleep-pid=(\d+))");
    auto output = bridge.terminal_output_until(terminal_id, [&](const std::string& text) {
        return std::regex_search(text, printed);
    });
    // The match holds iterators into `output`, so that string must stay alive and unchanged until
    // the number is taken out.
    std::smatch match;
    if (!std::regex_search(output, match, printed))
        return 0;
    return static_cast<pid_t>(std::stol(match[1]));
}

TEST(Commands, AGlobalTerminalRunsResizesAndStopsAndIsThenGone)
{
    // Both folders are declared before the application, so they are destroyed after it and still
    // exist while it shuts down.
    TempDir data;
    TempDir world;
    // The canonical path has no symbolic links, so the text the shell prints for its folder can be
    // compared with it directly.
    const auto cwd = fs::canonical(world.path()) / "cwd";
    fs::create_directories(cwd);
    AppProcess app(data.path(), plain_environment(world));
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto started = bridge.ok("phase_six_start_global_terminal",
                             R"({"cwd":)" + json_text(cwd.string()) + R"(,"profileId":"bash"})");
    ASSERT_TRUE(started.is_object());
    ASSERT_EQ(started.at("terminals").as_array().size(), 1u);
    // A reference into `started`, which must not be reassigned while it is in use; later replies
    // go into variables of their own.
    const auto& terminal = started.at("terminals").at(0);
    EXPECT_EQ(terminal.at("workspaceId"), "global-terminal");
    EXPECT_EQ(terminal.at("kind"), "bash");
    EXPECT_EQ(terminal.at("name"), "Bash");
    const auto id = text_of(terminal.at("id"));
    const auto shell_pid = static_cast<pid_t>(terminal.at("pid").to_number<std::int64_t>());
    // A global terminal belongs to no workspace, so it does not make one count as running.
    EXPECT_EQ(started.at("runningWorkspaceIds"), json::array{});

    // The echoed command line holds "$((40+2))"; only the shell's answer holds 42.
    bridge.write_terminal(id, "echo qm-e2e-$((40+2))\n");
    auto output = bridge.terminal_output_until(id, "qm-e2e-42");
    ASSERT_NE(output.find("qm-e2e-42"), std::string::npos) << output;
    bridge.write_terminal(id, "pwd\n");
    // The terminal turns the shell's newline into "\r\n". Waiting for the path together with that
    // ending makes sure that the whole line has arrived.
    output = bridge.terminal_output_until(id, cwd.string() + "\r\n");
    EXPECT_NE(output.find(cwd.string() + "\r\n"), std::string::npos) << output;

    EXPECT_TRUE(
        bridge.ok("phase_six_resize_terminal", R"({"terminalId":")" + id + R"(","cols":120,"rows":40})").is_null());
    // Reads on from where the bridge's own reading has got to, because the size and the status
    // matter here and not the earlier output.
    auto sized = bridge.ok("phase_six_get_terminal_output", R"({"terminalId":")" + id + R"(","offset":)" +
                                                                std::to_string(bridge.terminal_offset(id)) + "}");
    EXPECT_EQ(sized.at("cols"), 120);
    EXPECT_EQ(sized.at("rows"), 40);
    EXPECT_EQ(sized.at("status"), "running");
    const std::string invalid = R"({"code":"INVALID_TERMINAL_REQUEST","message":"The terminal request is invalid."})";
    // Each pair breaks one limit and keeps the other value valid: 1 and 501 for the columns, 0 and
    // 201 for the rows. The valid halves, 120 and 40, were accepted just above.
    for (const auto* size :
         {R"("cols":1,"rows":40)", R"("cols":501,"rows":40)", R"("cols":120,"rows":0)", R"("cols":120,"rows":201)"})
        EXPECT_EQ(bridge.refusal_body("phase_six_resize_terminal", R"({"terminalId":")" + id + R"(",)" + size + "}"),
                  invalid)
            << size;

    // Stopping removes the global terminal: it leaves the snapshot, its shell
    // ends, and a read answers as for an unknown id (the cursor echoed back).
    auto stopped = bridge.ok("phase_six_stop_terminal", R"({"terminalId":")" + id + R"("})");
    ASSERT_TRUE(stopped.is_object());
    EXPECT_EQ(terminal_in(stopped, id), nullptr);
    // The shell's end is waited for, while the snapshot in the stop reply must already be without
    // the terminal.
    EXPECT_TRUE(eventually([&] { return !process_running(shell_pid); }));
    auto after = bridge.ok("phase_six_get_terminal_output", R"({"terminalId":")" + id + R"(","offset":77})");
    EXPECT_EQ(json::serialize(after),
              R"({"cols":null,"data":"","exitCode":null,"name":null,"offset":77,"pid":null,"reset":false,)"
              R"("rows":null,"status":"exited"})");
    // Unlike a read, stopping or resizing a terminal that is gone is refused.
    EXPECT_EQ(bridge.refusal_body("phase_six_stop_terminal", R"({"terminalId":")" + id + R"("})"),
              R"({"code":"TERMINAL_NOT_FOUND","message":"That terminal session no longer exists."})");
    EXPECT_EQ(bridge.refusal_body("phase_six_resize_terminal", R"({"terminalId":")" + id + R"(","cols":80,"rows":24})"),
              R"({"code":"TERMINAL_NOT_FOUND","message":"That terminal session no longer exists."})");
}

TEST(Commands, WorkspacesAreCreatedRenamedOrderedActivatedAndRemoved)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    make_repository(root / "alpha");
    make_repository(root / "beta");
    const auto environment = plain_environment(world);
    // Kept outside the block because the id is compared again after the restart.
    std::string alpha;
    std::string beta;
    {
        // The block ends this application before a second one is started on the same data folder.
        AppProcess app(data.path(), environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);

        auto empty = bridge.snapshot();
        std::vector<std::string> keys;
        for (const auto& member : empty.as_object())
            keys.emplace_back(member.key());
        // Compares the names and their order with the shared list of the document's keys.
        EXPECT_EQ(keys, qm::testing::DESKTOP_DOCUMENT_KEYS);
        EXPECT_TRUE(empty.at("workspace").is_null());
        EXPECT_EQ(empty.at("workspaces"), json::array{});

        auto created = bridge.ok("phase_five_create_workspace",
                                 R"({"name":" Alpha ","path":)" + json_text((root / "alpha").string()) +
                                     R"(,"terminals":["bash","bash"],"initializeGit":false,"startWorkspace":false})");
        ASSERT_TRUE(created.is_object());
        const auto& workspace = created.at("workspace");
        alpha = text_of(workspace.at("id"));
        // The request held " Alpha " with spaces around it; the name is stored trimmed.
        EXPECT_EQ(workspace.at("name"), "Alpha");
        EXPECT_EQ(workspace.at("path"), json::string((root / "alpha").string()));
        EXPECT_EQ(workspace.at("repositoryPath"), json::string((root / "alpha").string()));
        EXPECT_EQ(workspace.at("branch"), "main");
        EXPECT_EQ(workspace.at("isGitRepository"), true);
        const auto& terminals = workspace.at("tabs").at(0).at("terminals").as_array();
        ASSERT_EQ(terminals.size(), 2u);
        // Two terminals of the same kind are told apart by a number; the single one in the global
        // terminal test is plain "Bash".
        EXPECT_EQ(terminals.at(0).at("name"), "Bash 1");
        EXPECT_EQ(terminals.at(1).at("name"), "Bash 2");
        EXPECT_EQ(created.at("runningWorkspaceIds"), json::array{});
        beta = create_workspace(bridge, "Beta", root / "beta");
        ASSERT_FALSE(beta.empty());

        auto renamed = bridge.ok("phase_five_rename_workspace",
                                 R"({"workspaceId":")" + beta + R"(","name":"  Gamma  "})");
        EXPECT_EQ(renamed.at("workspace").at("name"), "Gamma");
        auto reordered = bridge.ok("phase_five_reorder_workspaces",
                                   R"({"workspaceIds":[")" + beta + R"(",")" + alpha + R"("]})");
        // The list follows the order of the ids in the request, beta before alpha, although alpha
        // was created first.
        EXPECT_EQ(ids_of(reordered.at("workspaces")), (std::vector<std::string>{beta, alpha}));
        EXPECT_EQ(reordered.at("workspace").at("id"), json::string(beta));
        auto activated = bridge.ok("phase_five_activate_workspace", R"({"workspaceId":")" + alpha + R"("})");
        EXPECT_EQ(activated.at("workspace").at("id"), json::string(alpha));
        // With nothing requested the snapshot selects the last opened one.
        EXPECT_EQ(bridge.snapshot().at("workspace").at("id"), json::string(alpha));

        auto removed = bridge.ok("phase_five_remove_workspace", R"({"workspaceId":")" + alpha + R"("})");
        // The removed workspace was the active one, and the other must stay untouched by that.
        EXPECT_EQ(ids_of(removed.at("workspaces")), (std::vector<std::string>{beta}));
        // A second removal is refused rather than answered as already done.
        EXPECT_EQ(bridge.refusal_body("phase_five_remove_workspace", R"({"workspaceId":")" + alpha + R"("})"),
                  R"({"code":"WORKSPACE_NOT_FOUND","message":"The selected workspace no longer exists."})");
        EXPECT_EQ(bridge.refusal_body("phase_five_create_workspace",
                                      R"({"name":"Gone","path":)" + json_text((root / "missing").string()) +
                                          R"(,"terminals":["bash"],"initializeGit":false})"),
                  R"({"code":"WORKSPACE_DIRECTORY_MISSING",)"
                  R"("message":"Choose an existing folder for this workspace."})");
        // An orderly quit with status 0 comes before the restart, so what is read afterwards is
        // what a normal end leaves in the store.
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(30s), 0);
    }

    // What the commands changed was stored.
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto restarted = bridge.snapshot();
    // One comparison covers two changes: alpha stays removed, and beta is still there with its id.
    // The rename is checked below.
    ASSERT_EQ(ids_of(restarted.at("workspaces")), (std::vector<std::string>{beta}));
    EXPECT_EQ(restarted.at("workspaces").at(0).at("name"), "Gamma");
}

TEST(Commands, GitStatusStageCommitPushAndCheckpoints)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    const auto repo = root / "repo";
    const auto remote = root / "remote.git";
    make_repository(repo);
    fs::create_directories(remote);
    // A bare repository in a local folder stands for the remote: it can take a push to main
    // because it has no checked-out files, and no network is needed.
    git(remote, {"init", "-q", "--bare", "-b", "main"});
    git(repo, {"remote", "add", "origin", remote.string()});
    AppProcess app(data.path(), plain_environment(world));
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    const auto id = create_workspace(bridge, "Repo", repo);
    ASSERT_FALSE(id.empty());
    const std::string by_id = R"({"workspaceId":")" + id + R"("})";

    write_file(repo / "README.md", "hello again\n");
    write_file(repo / "notes.md", "notes\n");
    auto status = bridge.ok("phase_five_get_workspace_git_status", by_id);
    ASSERT_TRUE(status.is_object());
    // The two status letters are those of git's short format, index first and working tree second.
    // README.md is tracked and changed but not staged, so " " and "M"; notes.md is unknown to git,
    // so "?" twice.
    EXPECT_EQ(json::serialize(status.at("files")),
              R"([{"indexStatus":" ","path":"README.md","staged":false,"workingTreeStatus":"M"},)"
              R"({"indexStatus":"?","path":"notes.md","staged":false,"workingTreeStatus":"?"}])");
    EXPECT_EQ(status.at("stagedCount"), 0);
    // The counts overlap: an untracked file is also an unstaged one, so two changed files give 2
    // unstaged and 1 untracked.
    EXPECT_EQ(status.at("unstagedCount"), 2);
    EXPECT_EQ(status.at("untrackedCount"), 1);
    EXPECT_EQ(status.at("branch"), "main");
    EXPECT_EQ(status.at("hasRemote"), true);
    EXPECT_EQ(status.at("hasUpstream"), false);
    EXPECT_EQ(status.at("remoteName"), "origin");

    auto staged = bridge.ok("phase_five_stage_workspace_git_files",
                            R"({"workspaceId":")" + id + R"(","paths":["README.md","notes.md"]})");
    // Staged files still count as dirty; the number drops to 0 only after the commit below.
    EXPECT_EQ(staged.at("workspace").at("dirtyFiles"), 2);
    // Git itself is asked here and below, so the check does not rely on the application's own
    // account of the index.
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "README.md\nnotes.md");

    auto committed = bridge.ok("phase_five_commit_workspace_git",
                               R"({"workspaceId":")" + id + R"(","message":"  Add notes  "})");
    const auto head = git(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "Add notes");
    // The application reports the first 12 characters of the commit id.
    EXPECT_EQ(committed.at("workspace").at("headCommit"), json::string(head.substr(0, 12)));
    EXPECT_EQ(committed.at("workspace").at("dirtyFiles"), 0);

    // The first push publishes the branch and sets its upstream.
    auto pushed = bridge.ok("phase_five_push_workspace_git", by_id);
    EXPECT_EQ(pushed.at("workspace").at("id"), json::string(id));
    EXPECT_EQ(git(remote, {"rev-parse", "refs/heads/main"}), head);
    // The branch had no upstream before the push, as the status above showed.
    EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
    status = bridge.ok("phase_five_get_workspace_git_status", by_id);
    EXPECT_EQ(status.at("hasUpstream"), true);
    EXPECT_EQ(status.at("ahead"), 0);
    EXPECT_EQ(status.at("remoteUrl"), json::string(remote.string()));

    // A checkpoint holds the untracked draft without touching index or HEAD.
    write_file(repo / "draft.txt", "draft\n");
    // Left open on purpose: each request below adds its label and the closing brace.
    const std::string checkpoint = R"({"workspaceId":")" + id + R"(","label":)";
    auto first = bridge.ok("phase_five_create_git_checkpoint", checkpoint + R"("step 1"})");
    auto second = bridge.ok("phase_five_create_git_checkpoint", checkpoint + R"("step 2"})");
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_EQ(second.at("label"), "step 2");
    EXPECT_EQ(second.at("reason"), "manual");
    EXPECT_EQ(second.at("workspaceId"), json::string(id));
    // The label becomes part of the ref name with its space turned into a hyphen, so "step 2"
    // gives "step-2", followed by the reason and the checkpoint's own id.
    EXPECT_EQ(text_of(second.at("refName")), "refs/quillmarrow/checkpoints/step-2_manual_" + text_of(second.at("id")));
    const auto commit = text_of(second.at("commit"));
    EXPECT_EQ(git(repo, {"show", commit + ":draft.txt"}), "draft");
    // The checkpoint commit sits directly on top of HEAD, and the next line shows that HEAD itself
    // has not moved to it.
    EXPECT_EQ(git(repo, {"rev-parse", commit + "^"}), head);
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
    // The draft is still untracked, so taking the checkpoint did not stage it in the user's index.
    EXPECT_EQ(git(repo, {"status", "--porcelain=v1"}), "?? draft.txt");

    auto listed = bridge.ok("phase_five_list_git_checkpoints", by_id);
    ASSERT_TRUE(listed.is_array());
    // The newest checkpoint comes first, and each entry equals the record returned when it was
    // created.
    EXPECT_EQ(listed.as_array(), (json::array{second, first}));

    EXPECT_EQ(bridge.refusal_body("phase_five_list_git_checkpoints", R"({"workspaceId":"00000000000000000000"})"),
              R"({"code":"WORKSPACE_NOT_FOUND","message":"The selected workspace no longer exists."})");
    // The remaining change is the untracked draft. Nothing is staged, so there is nothing to
    // commit.
    EXPECT_EQ(bridge.refusal_body("phase_five_commit_workspace_git",
                                  R"({"workspaceId":")" + id + R"(","message":"Nothing"})"),
              R"({"code":"INVALID_GIT_INPUT","message":"The Git operation could not be completed."})");
}

TEST(Commands, RuntimePreferencesAreStoredWholeAndARefusedShapeStoresNothing)
{
    TempDir data;
    TempDir world;
    const auto environment = plain_environment(world);
    // Lives outside the block so that the restarted application can be compared with what the
    // first one accepted.
    json::value expected;
    {
        AppProcess app(data.path(), environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        // A copy of the complete current record. The update command needs all sections, so the
        // test changes two values in it and sends the whole back.
        auto preferences = bridge.snapshot().at("preferences");
        ASSERT_TRUE(preferences.is_object());
        preferences.at("terminal").as_object()["fontSize"] = 17;
        preferences.at("blackbox").as_object()["excludedWorkspaceIds"] = json::array{"a", "b", "a"};
        auto updated = bridge.ok("phase_ten_update_runtime_preferences", json::serialize(preferences));
        ASSERT_TRUE(updated.is_object());
        expected = preferences;
        // The request held "a", "b", "a"; the duplicate is dropped and the first occurrences keep
        // their order.
        expected.at("blackbox").as_object()["excludedWorkspaceIds"] = json::array{"a", "b"};
        EXPECT_EQ(updated.at("preferences"), expected);

        // Each refused request also carries a new font size, which must not be stored.
        struct Case {
            const char* what;
            std::function<void(json::object&)> change;
            // The complete refusal body as text. A bad value gives a record with code and message;
            // a missing section gives a JSON string, so its quotes are part of the expected text.
            std::string error;
        };
        const std::string invalid = R"({"code":"INVALID_ARGUMENT","message":"The desktop request is invalid."})";
        const std::vector<Case> cases{
            {"an extra notification key", [](json::object& p) { p["notifications"].as_object()["sound"] = true; },
             invalid},
            {"a font size of text", [](json::object& p) { p["terminal"].as_object()["fontSize"] = "big"; }, invalid},
            {"a missing section", [](json::object& p) { p.erase("usageLimits"); },
             R"("invalid args `request` for command `phase_ten_update_runtime_preferences`: )"
             R"(missing field `usageLimits`")"},
        };
        for (const auto& c : cases) {
            auto request = preferences;
            // 9 differs from the stored 17, so a partly applied request would show up in the
            // snapshot read below.
            request.at("terminal").as_object()["fontSize"] = 9;
            c.change(request.as_object());
            EXPECT_EQ(bridge.refusal_body("phase_ten_update_runtime_preferences", json::serialize(request)), c.error)
                << c.what;
            // Read again after each case, so a failure points to the request that changed
            // something.
            EXPECT_EQ(bridge.snapshot().at("preferences"), expected) << c.what;
        }
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(30s), 0);
    }
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // The refused requests left no trace on disk either: the restarted application reads the
    // accepted record.
    EXPECT_EQ(bridge.snapshot().at("preferences"), expected);
}

TEST(Commands, QuittingEndsEveryTerminalProcessAndSavesWorkspaceTranscripts)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    make_repository(root / "repo");
    AppProcess app(data.path(), plain_environment(world));
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    const auto workspace_id = create_workspace(bridge, "Repo", root / "repo");
    ASSERT_FALSE(workspace_id.empty());
    auto started = bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
    ASSERT_TRUE(started.is_object());
    // Starting a workspace lists it as running, unlike the global terminal, which belongs to none.
    EXPECT_EQ(started.at("runningWorkspaceIds"), json::array{json::string(workspace_id)});
    ASSERT_EQ(started.at("terminals").as_array().size(), 1u);
    const auto shell_id = text_of(started.at("terminals").at(0).at("id"));
    // The shell has to work out 42 itself; the echoed line holds "$((6*7))", so the marker can't
    // be found before the command has run.
    bridge.write_terminal(shell_id, "echo qm-marker-$((6*7))\n");
    auto screen = bridge.terminal_output_until(shell_id, "qm-marker-42");
    ASSERT_NE(screen.find("qm-marker-42"), std::string::npos) << screen;

    auto [global_id, shell_pid] = start_global_shell(bridge, root);
    ASSERT_FALSE(global_id.empty());
    const auto sleep_pid = start_hangup_immune_sleeper(bridge, global_id);
    // Also catches a sleeper that failed to start: its pid is then 0, and there is no /proc/0 to
    // read.
    ASSERT_TRUE(process_running(sleep_pid));
    ASSERT_TRUE(process_running(shell_pid));

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
    // Polled, since the processes are not children of this test and may take a moment to disappear
    // after the application has exited.
    EXPECT_TRUE(eventually([&] { return !process_running(sleep_pid) && !process_running(shell_pid); }))
        << "sleep " << sleep_pid << " or shell " << shell_pid << " survived";
    // The shell leads its own session, so this search also finds helpers that the test holds no
    // pid for.
    EXPECT_TRUE(eventually([&] { return running_members(shell_pid).empty(); }));
    // Cleans up after a failed check, so that the sleeper does not stay on the machine for its 300
    // seconds.
    if (process_running(sleep_pid))
        ::kill(sleep_pid, SIGKILL);

    sqlite3* db = nullptr;
    // The store is opened after the application has ended, and read-only, so the test sees what
    // the quit wrote and adds nothing to it.
    ASSERT_EQ(sqlite3_open_v2((data / "quillmarrow.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    const char* sql = "SELECT output FROM terminal_transcripts WHERE workspace_id = ? AND terminal_id = ?";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &query, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT has SQLite take its own copy of the text, so the binding does not depend on
    // how long the string lives.
    sqlite3_bind_text(query, 1, workspace_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(query, 2, shell_id.c_str(), -1, SQLITE_TRANSIENT);
    // Stays empty when there is no row, which keeps a transcript that was never saved apart from
    // one saved without text.
    std::optional<std::string> transcript;
    if (sqlite3_step(query) == SQLITE_ROW)
        transcript = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    // The statement has to be finalized first: sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(query);
    sqlite3_close(db);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_NE(transcript->find("qm-marker-42"), std::string::npos) << *transcript;
}

// Writes rows into the running application's store, as the run life cycle
// would have left them.
void store_rows(const fs::path& data, const std::string& sql)
{
    sqlite3* db = nullptr;
    // A failed ASSERT leaves this helper only; the calling test goes on and fails at its next
    // request.
    ASSERT_EQ(sqlite3_open_v2((data / "quillmarrow.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The application has the same database open, so a write may meet its lock; SQLite then
    // retries for up to 5 seconds before it reports an error.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    // sqlite3_exec runs all statements in the text, one after the other, so a caller can pass
    // several separated by semicolons.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message was allocated by SQLite and must be released by it, after it has been printed. A
    // null pointer is allowed.
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(Commands, AFinishedRunIsReviewedComparedAndAppliedOverTheBridge)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    const auto repo = root / "repo";
    const auto worktree = root / "worktree";
    make_repository(repo);
    auto base = git(repo, {"rev-parse", "HEAD"});
    base.erase(base.find_last_not_of("\n") + 1);
    // The run's files live in a worktree on a branch of its own that starts at the base commit.
    // The two changes below are left uncommitted there, and the workspace's own folder still has
    // the old text.
    git(repo, {"worktree", "add", "-q", "-b", "quillmarrow/task/run", worktree.string(), base});
    write_file(worktree / "README.md", "hello from the run\n");
    write_file(worktree / "new file.txt", "one\ntwo\n");

    AppProcess app(data.path(), plain_environment(world));
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    const auto workspace_id = create_workspace(bridge, "Repo", repo);
    ASSERT_FALSE(workspace_id.empty());
    const std::string run_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    // The task row goes in first because the run row refers to its id. The base commit and the
    // worktree path in the run row must match the repository made above, since the review compares
    // the two.
    store_rows(
        data.path(),
        "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
        "('5f0c8a1e-3a1b-4c2d-9e8f-112233445566', '" +
            workspace_id +
            "', 'p', 'completed', 'x', 'x');"
            "INSERT INTO agent_runs (id, task_id, agent, status, branch_name, worktree_path, base_commit) VALUES ('" +
            run_id +
            "', '5f0c8a1e-3a1b-4c2d-9e8f-112233445566', 'codex', 'completed', "
            "'quillmarrow/task/run', '" +
            worktree.string() + "', '" + base + "');");
    const std::string by_run = R"({"runId":")" + run_id + R"("})";

    auto review = bridge.ok("phase_seven_review_agent_run", by_run);
    ASSERT_TRUE(review.is_object());
    EXPECT_EQ(review.at("files").as_array().size(), 2u);
    // One changed line in README.md and two lines in the new file: 1 + 2 = 3. The untracked file
    // therefore counts in full.
    EXPECT_EQ(review.at("totalAdditions").as_int64(), 3);
    EXPECT_TRUE(review.at("canApply").as_bool());

    // The path holds a space and names a file that git does not track yet, so this covers both
    // cases.
    auto file = bridge.ok("phase_seven_get_agent_run_file",
                          R"({"runId":")" + run_id + R"(","relativePath":"new file.txt"})");
    EXPECT_EQ(file.at("content"), json::string("one\ntwo\n"));
    auto diff = bridge.ok("phase_seven_get_agent_run_diff", R"({"runId":")" + run_id + R"(","path":"README.md"})");
    // The base text is that of the commit the run started from, and the run text is the file as it
    // stands in the worktree.
    EXPECT_EQ(diff.at("baseContent"), json::string("hello\n"));
    EXPECT_EQ(diff.at("runContent"), json::string("hello from the run\n"));
    EXPECT_EQ(diff.at("language"), json::string("markdown"));

    // No check has been run for this result, so applying it needs the explicit allowUnverified
    // given further down.
    EXPECT_NE(bridge.refusal_body("phase_seven_apply_agent_run", by_run).find("VERIFICATION_REQUIRED"),
              std::string::npos);
    // A conflict strategy that is not supported; the refusal has to name the value it was given.
    EXPECT_NE(bridge
                  .refusal_body("phase_seven_apply_agent_run",
                                R"({"runId":")" + run_id + R"(","conflictStrategy":"overwrite"})")
                  .find("overwrite"),
              std::string::npos);
    // The two repair requests fail for different reasons: "a.b" is not a valid check id, while
    // "unit" is valid in form but the run's state does not allow a repair.
    EXPECT_NE(bridge.refusal_body("phase_seven_repair_agent_run", R"({"runId":")" + run_id + R"(","checkId":"a.b"})")
                  .find("INVALID_ARGUMENT"),
              std::string::npos);
    EXPECT_NE(bridge.refusal_body("phase_seven_repair_agent_run", R"({"runId":")" + run_id + R"(","checkId":"unit"})")
                  .find("INVALID_STATE"),
              std::string::npos);

    auto applied = bridge.ok("phase_seven_apply_agent_run",
                             R"({"runId":")" + run_id +
                                 R"(","conflictStrategy":"keep-workspace","allowUnverified":true})");
    ASSERT_TRUE(applied.is_object());
    EXPECT_EQ(applied.at("outcome"), json::string("applied"));
    EXPECT_TRUE(applied.at("snapshot").is_object());
    std::ifstream readme(repo / "README.md");
    // Stream buffer iterators read the file byte by byte, so the newline at the end is kept and
    // compared too.
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    // The file in the workspace's own folder, which still held "hello" before, now has the run's
    // text.
    EXPECT_EQ(text, "hello from the run\n");
    // A run can be applied once: the second request is refused for its state, even with
    // allowUnverified set.
    EXPECT_NE(bridge
                  .refusal_body("phase_seven_apply_agent_run",
                                R"({"runId":")" + run_id + R"(","allowUnverified":true})")
                  .find("INVALID_STATE"),
              std::string::npos);
    // Applying first recorded a checkpoint of the workspace, whose ref name carries the reason
    // "pre-apply".
    EXPECT_NE(git(repo, {"for-each-ref", "refs/quillmarrow/checkpoints/"}).find("pre-apply"), std::string::npos);
}

TEST(Commands, AManualRenameReachesTheRunningTerminalAndAnAutomaticOneDoesNot)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    make_repository(root / "repo");
    AppProcess app(data.path(), plain_environment(world));
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto created = bridge.ok("phase_five_create_workspace",
                             R"({"name":"Repo","path":)" + json_text((root / "repo").string()) +
                                 R"(,"terminals":["bash","bash"],"initializeGit":false,"startWorkspace":true})");
    ASSERT_TRUE(created.is_object());
    // A copy that the test edits in place; `tab` and `terminals` below refer into it, so it must
    // stay alive until it has been sent back.
    auto workspace = created.at("workspace");
    const auto workspace_id = text_of(workspace.at("id"));
    auto& tab = workspace.at("tabs").at(0).as_object();
    auto& terminals = tab.at("terminals").as_array();
    ASSERT_EQ(terminals.size(), 2u);
    const auto manual_id = text_of(terminals.at(0).at("id"));
    const auto automatic_id = text_of(terminals.at(1).at("id"));
    // Shows that the terminal is in the desktop's live list before its name is changed, as the
    // rename is meant to reach a running one.
    ASSERT_NE(terminal_in(bridge.snapshot(), manual_id), nullptr);

    // Both terminals get a new name in the same request and differ in nameSource, so a different
    // outcome can come from that member alone.
    terminals.at(0).as_object()["name"] = "Build shell";
    terminals.at(0).as_object()["nameSource"] = "manual";
    terminals.at(1).as_object()["name"] = "Some title";
    terminals.at(1).as_object()["nameSource"] = "automatic";
    // The command takes the complete list of tabs, so the edited copy goes back whole, with the
    // active tab unchanged.
    bridge.ok("phase_five_update_workspace_tabs", R"({"workspaceId":")" + workspace_id + R"(","activeTabId":)" +
                                                      json::serialize(workspace.at("activeTabId")) + R"(,"tabs":)" +
                                                      json::serialize(workspace.at("tabs")) + "}");

    // Asks the terminal itself for its name through the output command, rather than reading it
    // from the stored tabs. A reply of another shape gives an empty name and so fails the
    // comparison.
    auto name_of = [&](const std::string& id) {
        auto read = bridge.ok("phase_six_get_terminal_output", R"({"terminalId":")" + id + R"("})");
        return read.is_object() ? text_of(read.at("name")) : std::string();
    };
    EXPECT_EQ(name_of(manual_id), "Build shell");
    // The name "Some title" was sent as automatic, so the running terminal keeps the one it was
    // created with.
    EXPECT_EQ(name_of(automatic_id), "Bash 2");
    // Typing a command no longer renames the terminal the user named.
    bridge.write_terminal(manual_id, "echo renamed-$((2*3))\n");
    // The name is read only after the command's result has appeared, because a rename caused by
    // typing could otherwise come after the check.
    bridge.terminal_output_until(manual_id, "renamed-6");
    EXPECT_EQ(name_of(manual_id), "Build shell");
}

TEST(Commands, TerminalGroupsLeftByACrashedRunEndAtTheNextStart)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path());
    const auto environment = plain_environment(world);
    // Declared outside the block: the pid must outlast the first application, whose crash it is
    // used to examine.
    pid_t sleep_pid = 0;
    {
        AppProcess app(data.path(), environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto global_id = start_global_shell(bridge, root).first;
        ASSERT_FALSE(global_id.empty());
        sleep_pid = start_hangup_immune_sleeper(bridge, global_id);
        // 0 means that no pid was printed, and a later check on it would take the sleeper for
        // already ended.
        ASSERT_GT(sleep_pid, 0);
        // SIGKILL can't be caught, so the application gets no chance to end its terminals as it
        // does on a quit.
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        // The application must have ended before its data folder is used again.
        ASSERT_TRUE(app.wait_exit(30s).has_value());
    }
    // The crash left the program that ignores the hang-up running.
    ASSERT_TRUE(process_running(sleep_pid));

    // Uses the same data folder, which is where a new start can learn of the terminals that the
    // crashed run left behind.
    AppProcess again(data.path(), environment);
    ASSERT_TRUE(again.started());
    EXPECT_TRUE(eventually([&] { return !process_running(sleep_pid); })) << "sleep " << sleep_pid << " survived";
    // If the new start did not end the sleeper, the test does so itself and leaves no process
    // behind.
    if (process_running(sleep_pid))
        ::kill(sleep_pid, SIGKILL);
}

}  // namespace
}  // namespace qm::testing
