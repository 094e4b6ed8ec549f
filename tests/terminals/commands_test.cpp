/*
 * Drives the terminal commands against real shells, with the rest of the application reduced to a
 * recording Services class. Most tests start a shell, through a command or directly in the
 * registry, then write, resize, stop or restart it and read its output by cursor until an expected
 * text appears. One test sends its polls through the dispatcher instead, to see how many threads
 * waiting costs. The last tests need no shell and pin the JSON form of requests and replies. Shell
 * scripts end in a long sleep where the terminal has to stay alive.
 */
#include "terminals/terminal_fixture.h"

#include "commands/dispatch.h"
#include "commands/executors.h"
#include "common/base64.h"
#include "common/command_error.h"
#include "common/json/record.h"
#include "support/fake_shell.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "terminals/commands.h"
#include "terminals/terminal_command_rows.h"
#include "terminals/terminal_errors.h"
#include "terminals/terminal_json.h"
#include "terminals/workspace_runtime_locks.h"

#include <boost/json.hpp>
#include <zlib.h>

#include <future>
#include <mutex>

namespace qm {
namespace {

using namespace qm::testing;

// The application around the terminal commands: a real registry, and
// records of what the commands asked of the broker and the transcript store.
class Services : public TerminalServices {
public:
    TerminalRegistry registry;
    WorkspaceRuntimeLocks runtime;
    std::vector<std::string> closed_browser_sessions;
    std::vector<TerminalSnapshot> transcripts;
    // Stands for finding a workspace terminal's launch again. Left unset, each lookup answers
    // TERMINAL_NOT_FOUND.
    std::function<Result<WorkspaceLaunchBuilder, CommandError>(const TerminalSnapshot&)> locate;
    // Left unset, profile commands are resolved by the base class.
    ProfileCommandResolver resolver;

    // Ends the shells and their sleeps even when a failed assertion leaves a test early. It runs
    // before the members are destroyed, so the registry is still whole.
    ~Services() override { registry.shutdown_all_terminals(); }

    TerminalRegistry& terminal_registry() override { return registry; }
    // The lock is held for as long as the caller keeps the returned pointer.
    std::shared_ptr<void> lock_workspace_runtime(std::string_view key) override { return runtime.lock(key); }
    // The form is ignored: the reply is a whole document that holds nothing but the terminals,
    // which is as much as these tests read.
    Result<boost::json::value, CommandError> load_desktop_snapshot(DocumentForm) override
    {
        boost::json::array terminals;
        for (const auto& snapshot : registry.snapshot_terminals_for_desktop())
            terminals.push_back(record::write(terminal_reply(snapshot)));
        return boost::json::value(boost::json::object{{"terminals", std::move(terminals)}});
    }
    void close_browser_session(std::string_view id) override { closed_browser_sessions.emplace_back(id); }
    bool bind_terminal_to_browser_broker(std::string_view, const std::string&) override { return true; }
    void write_terminal_transcript(const TerminalSnapshot& snapshot) override { transcripts.push_back(snapshot); }
    Result<WorkspaceLaunchBuilder, CommandError> locate_workspace_terminal(const TerminalSnapshot& snapshot) override
    {
        if (!locate)
            return tl::unexpected(TERMINAL_NOT_FOUND);
        return locate(snapshot);
    }
    Result<ProfileCommand, int> resolve_profile_command(const ProfileCommandRequest& request) override
    {
        return resolver ? resolver(request) : TerminalServices::resolve_profile_command(request);
    }
};

// Returns a copy, so the array stays valid after the snapshot has gone.
boost::json::array desktop_terminals(const boost::json::value& snapshot) { return snapshot.at("terminals").as_array(); }

// Polls the output command until `text` shows up; the reads it saw.
std::string poll_command(Services& services, const std::string& id, const std::string& text)
{
    std::string output;
    // Empty for the first read, so each call begins with the output still retained and can find
    // text that an earlier call has already read.
    std::optional<std::uint64_t> offset;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && output.find(text) == std::string::npos) {
        // Each read may wait up to a second for new output, so the loop does not spin.
        auto read = terminal_output_reply(services, {id, offset, 1000});
        EXPECT_TRUE(read);
        if (!read)
            break;
        // After a reset the data no longer continues what was collected, so the old text is
        // dropped before the new is added.
        if (read->reset)
            output.clear();
        output += read->data;
        offset = read->offset;
    }
    // On a timeout this is whatever had arrived, so callers have to search it again and can print
    // it when the search fails.
    return output;
}

// Bash reads its start-up files from HOME. The shells here get a home of
// their own, so that whatever the machine's account runs at start-up (a
// version manager waiting on a lock, say) is not what these tests wait for.
class GlobalTerminal : public ::testing::Test {
    // Declared before variable_, whose initializer needs its path. HOME is therefore restored
    // before the directory is removed.
    TempDir home_;
    ScopedVariable variable_{"HOME", home_.path().string()};
};

// Stopping a terminal hangs its shell up before anything is killed, as
// closing a terminal does, so that the shell's exit handlers run.
TEST_F(GlobalTerminal, AStoppedShellIsHungUpAndRunsItsExitHandlers)
{
    Services services;
    TempDir dir;
    auto started = start_global_terminal(services, {dir.path().string(), "bash"}, DocumentForm::whole);
    ASSERT_TRUE(started) << started.error().code;
    std::string id(desktop_terminals(*started)[0].as_object().at("id").as_string());
    const auto mark = dir.path() / "hung-up";
    // The terminal echoes the typed line, which holds trap-$((1+1)) and not trap-2. Seeing trap-2
    // thus proves that the shell has run the line and that the trap is set before the stop.
    ASSERT_TRUE(
        write_terminal_command(services, {id, "trap 'touch " + mark.string() + "' EXIT; echo trap-$((1+1))\r"}));
    ASSERT_NE(poll_command(services, id, "trap-2").find("trap-2"), std::string::npos);
    ASSERT_TRUE(stop_terminal_command(services, {id}, DocumentForm::whole));
    // Checked with no waiting, so the stop command must not return before the exit handler has
    // done its work.
    EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST_F(GlobalTerminal, RunsAShellThatAnswersThroughTheCommands)
{
    Services services;
    TempDir dir;
    auto started = start_global_terminal(services, {dir.path().string(), "bash"}, DocumentForm::whole);
    ASSERT_TRUE(started) << started.error().code;
    auto terminals = desktop_terminals(*started);
    ASSERT_EQ(terminals.size(), 1u);
    const auto& terminal = terminals[0].as_object();
    EXPECT_EQ(terminal.at("workspaceId"), "global-terminal");
    EXPECT_EQ(terminal.at("name"), "Bash");
    EXPECT_EQ(terminal.at("kind"), "bash");
    EXPECT_EQ(terminal.at("profileId"), "bash");
    std::string id(terminal.at("id").as_string());

    // The sum serves the same end as above: answer-42 can come from the running shell but not from
    // the echo of the input.
    ASSERT_TRUE(write_terminal_command(services, {id, "echo answer-$((40+2)); pwd\r"}));
    auto output = poll_command(services, id, "answer-42");
    EXPECT_NE(output.find("answer-42"), std::string::npos) << output;
    // This poll starts over from the retained output, so it does not matter whether the first one
    // already consumed the answer to pwd.
    EXPECT_NE(poll_command(services, id, dir.path().string()).find(dir.path().string()), std::string::npos);

    auto stopped = stop_terminal_command(services, {id}, DocumentForm::whole);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(desktop_terminals(*stopped).empty()) << "a stopped global terminal goes";
}

// A shell draws its prompt for the size it starts with: a global terminal
// that replaces another starts at the size the page gave the one before.
TEST_F(GlobalTerminal, AReplacementKeepsThePaneSize)
{
    Services services;
    TempDir dir;
    auto first = start_global_terminal(services, {dir.path().string(), "bash"}, DocumentForm::whole);
    ASSERT_TRUE(first);
    std::string first_id(desktop_terminals(*first)[0].as_object().at("id").as_string());
    // 50 columns and 20 rows, in that order.
    ASSERT_TRUE(resize_terminal_command(services, {first_id, 50, 20}));

    auto second = start_global_terminal(services, {dir.path().string(), "bash"}, DocumentForm::whole);
    ASSERT_TRUE(second);
    std::string id(desktop_terminals(*second)[0].as_object().at("id").as_string());
    ASSERT_NE(id, first_id);
    // stty prints rows before columns, so a pane of 50 by 20 reads "20 50", which tr turns into
    // 20x50. The joined form cannot occur in the echoed command.
    ASSERT_TRUE(write_terminal_command(services, {id, "echo size-$(stty size | tr ' ' x)\r"}));
    auto output = poll_command(services, id, "size-20x50");
    EXPECT_NE(output.find("size-20x50"), std::string::npos) << output;
}

TEST_F(GlobalTerminal, ProfilesAndRefusals)
{
    Services services;
    std::vector<ProfileCommandRequest> resolved;
    // Records what was asked and answers with a harmless long sleep, so profiles can be started
    // without their programs being installed.
    services.resolver = [&](const ProfileCommandRequest& request) -> Result<ProfileCommand, int> {
        resolved.push_back(request);
        return ProfileCommand{"/bin/sleep", {"60"}, {{"PATH", "/usr/bin:/bin"}}};
    };
    TempDir dir;
    auto first = start_global_terminal(services, {dir.path().string(), "agy"}, DocumentForm::whole);
    ASSERT_TRUE(first);
    auto terminals = desktop_terminals(*first);
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0].at("name"), "Antigravity");
    EXPECT_EQ(terminals[0].at("kind"), "antigravity");
    // The profile id is handed to the resolver as the command to look up.
    EXPECT_EQ(resolved.back().command, "agy");
    auto first_id = terminals[0].at("id");

    testing::write_file(dir / "file", "x");
    struct Case {
        std::string cwd;
        std::string profile;
    };
    // The first three have a profile that cannot be used here. The others have a usable profile
    // but a working directory that is a file, ends in a newline or does not exist.
    const Case refused[] = {
        {dir.path().string(), "custom"},   {dir.path().string(), "deepseek"},    {dir.path().string(), ""},
        {(dir / "file").string(), "bash"}, {dir.path().string() + "\n", "bash"}, {"/nonexistent-qm-dir", "bash"},
    };
    for (const auto& c : refused) {
        auto result = start_global_terminal(services, {c.cwd, c.profile}, DocumentForm::whole);
        ASSERT_FALSE(result) << c.profile << " " << c.cwd;
        EXPECT_EQ(result.error(), INVALID_TERMINAL_REQUEST);
    }
    // These requests are turned down before the running terminal is touched.
    EXPECT_EQ(services.registry.snapshot_all_terminals().size(), 1u) << "the global terminal stays";

    // The error is the same as for the refusals above, but this request gets further: the old
    // global terminal has already gone when the launch fails.
    auto gemini = start_global_terminal(services, {dir.path().string(), "gemini"}, DocumentForm::whole);
    ASSERT_FALSE(gemini);
    EXPECT_EQ(gemini.error(), INVALID_TERMINAL_REQUEST);
    EXPECT_TRUE(services.registry.snapshot_all_terminals().empty()) << "a failed launch leaves no global terminal";

    // Starts from an empty registry again and gives the next launch a terminal to replace.
    ASSERT_TRUE(start_global_terminal(services, {dir.path().string(), "zsh"}, DocumentForm::whole));
    auto second = start_global_terminal(services, {dir.path().string(), "cursor-agent"}, DocumentForm::whole);
    ASSERT_TRUE(second);
    terminals = desktop_terminals(*second);
    ASSERT_EQ(terminals.size(), 1u) << "one global terminal at a time";
    EXPECT_EQ(terminals[0].at("name"), "Cursor Agent");
    // A replacement is a new terminal with a new id, unlike a restart, which keeps the old one.
    EXPECT_NE(terminals[0].at("id"), first_id);
}

TEST(TerminalCommands, StopSavesClosesAndKeepsWorkspaceTerminals)
{
    Services services;
    // exec puts sleep in the shell's place, so the process stays until it is stopped and prints
    // nothing more.
    auto launch = shell_launch("echo kept-output; exec sleep 60");
    ASSERT_TRUE(services.registry.start_terminal(launch));
    // The output has to reach the registry before the stop, or the saved transcript could lack it.
    ASSERT_TRUE(wait_for_text(services.registry, launch.terminal_id, "kept-output").satisfied);

    auto invalid = stop_terminal_command(services, {"not-a-uuid"}, DocumentForm::whole);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), INVALID_TERMINAL_REQUEST);
    // A malformed id is an invalid request, while a well-formed one that matches nothing is not
    // found. Neither leaves a transcript behind.
    auto unknown = stop_terminal_command(services, {random_id()}, DocumentForm::whole);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), TERMINAL_NOT_FOUND);
    EXPECT_TRUE(services.transcripts.empty());

    auto stopped = stop_terminal_command(services, {launch.terminal_id}, DocumentForm::whole);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(services.transcripts.size(), 1u);
    // The transcript is taken with the output the terminal had collected, not after it was
    // cleared.
    EXPECT_NE(services.transcripts[0].output.find("kept-output"), std::string::npos);
    EXPECT_EQ(services.closed_browser_sessions.back(), launch.terminal_id);
    auto terminals = desktop_terminals(*stopped);
    // A stopped workspace terminal stays listed as exited, where a global one disappears. Its exit
    // code is null because it was stopped and did not end by itself.
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0].at("status"), "exited");
    EXPECT_TRUE(terminals[0].at("exitCode").is_null());
    EXPECT_TRUE(terminals[0].at("pid").is_null());
}

TEST(TerminalCommands, RestartKeepsIdAndSize)
{
    Services services;
    auto launch = shell_launch("exec sleep 60", "workspace-9");
    ASSERT_TRUE(services.registry.start_terminal(launch));
    ASSERT_TRUE(resize_terminal_command(services, {launch.terminal_id, 100, 40}));
    // Restarting takes two steps: this lookup finds the terminal's workspace, and the builder it
    // returns makes the launch when called. The builder copies the id because the snapshot
    // reference need not outlive the lookup.
    services.locate = [&](const TerminalSnapshot& snapshot) -> Result<WorkspaceLaunchBuilder, CommandError> {
        EXPECT_EQ(snapshot.workspace_id, "workspace-9");
        return WorkspaceLaunchBuilder([id = snapshot.id]() -> Result<WorkspaceTerminalLaunch, CommandError> {
            auto again = shell_launch("stty size; exec sleep 60", "workspace-9");
            // shell_launch would bring an id of its own; the old one is put back so that the
            // restart replaces the terminal and does not add a second.
            again.terminal_id = id;
            return WorkspaceTerminalLaunch{again, false};
        });
    };
    auto before = terminal_output_reply(services, {launch.terminal_id, std::nullopt, 0});
    ASSERT_TRUE(before);
    // Taken from the first session, to be offered to the second one later.
    auto old_offset = before->offset;

    auto restarted = restart_terminal_command(services, {launch.terminal_id}, DocumentForm::whole);
    ASSERT_TRUE(restarted) << restarted.error().code;
    EXPECT_EQ(desktop_terminals(*restarted).size(), 1u);
    // The launch itself names no size, so 100 by 40 must have been carried over from the old
    // terminal.
    EXPECT_EQ(services.registry.terminal_size(launch.terminal_id), (std::pair<std::uint16_t, std::uint16_t>{100, 40}));
    // The new shell prints its size as its first act, rows first, so the size has to be in place
    // before the program starts.
    EXPECT_NE(poll_command(services, launch.terminal_id, "40 100").find("40 100"), std::string::npos);
    auto after = terminal_output_reply(services, {launch.terminal_id, old_offset, 0});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->reset) << "the old session's cursor is out of range";

    // The terminal is still there, but without a way to locate its launch the restart is refused
    // as not found.
    services.locate = nullptr;
    auto not_a_workspace = restart_terminal_command(services, {launch.terminal_id}, DocumentForm::whole);
    ASSERT_FALSE(not_a_workspace);
    EXPECT_EQ(not_a_workspace.error(), TERMINAL_NOT_FOUND);
}

// Long polls through the command table wait on the event loop: with four
// blocking threads at most, 200 of them wait at once, an unrelated call is
// still answered meanwhile, and new output answers every one.
TEST(TerminalCommands, WaitingOutputPollsHoldNoThread)
{
    // Shared because the shell's states hold the services as well as this test.
    auto services = std::make_shared<Services>();
    app::Executors executors(app::Executors::Limits{2, 4});
    FakeShell shell;
    // Handed over as the interface and not as the test's own class, since the interface is what
    // the terminal commands are written against.
    shell.states().manage(std::static_pointer_cast<TerminalServices>(services));
    app::Dispatcher dispatcher(std::make_shared<app::CommandTable>(terminal_command_rows()), executors);
    // The shell blocks in read and prints nothing until a line is typed, so the test decides when
    // new output appears.
    auto launch = shell_launch("read line; echo got-$line; exec sleep 60");
    ASSERT_TRUE(services->registry.start_terminal(launch));
    auto first = terminal_output_reply(*services, {launch.terminal_id, std::nullopt, 0});
    ASSERT_TRUE(first);
    // The common cursor: a poll from here has nothing to return until more output comes.
    auto offset = first->offset;

    auto poll = [&](std::uint64_t wait_ms, std::optional<std::uint64_t> from) {
        // Shared between this function and the responder, since a promise cannot be copied and the
        // reply may come long after poll has returned. A rejected command is delivered as null,
        // which the is_object checks later catch.
        auto promise = std::make_shared<std::promise<boost::json::value>>();
        auto future = promise->get_future();
        shell::CommandInvocation invocation;
        invocation.command = "phase_six_get_terminal_output";
        boost::json::object request{{"terminalId", launch.terminal_id}, {"waitMs", wait_ms}};
        if (from)
            request["offset"] = *from;
        invocation.payload = boost::json::value(boost::json::object{{"request", request}});
        invocation.app = &shell;
        invocation.responder = shell::Responder(
            [promise](bool resolved, boost::json::value body) { promise->set_value(resolved ? body : nullptr); });
        EXPECT_TRUE(dispatcher.dispatch_command(std::move(invocation)));
        return future;
    };
    std::vector<std::future<boost::json::value>> waiting;
    for (int i = 0; i < 200; ++i)
        waiting.push_back(poll(MAX_OUTPUT_WAIT_MS, offset));
    // The input must not be sent before all 200 polls are parked, or some would be answered at
    // once without ever having waited.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (executors.pending_waits() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(executors.pending_waits(), 200u);

    // A change that brings no output (a resize) leaves them waiting, and a
    // short wait ends at its deadline with nothing new.
    ASSERT_TRUE(services->registry.resize_terminal(launch.terminal_id, 100, 40));
    // Asks from the same cursor but for 50 ms, so it must come back empty, with its offset
    // unmoved, while the long polls go on.
    auto short_wait = poll(50, offset);
    ASSERT_EQ(short_wait.wait_for(20s), std::future_status::ready);
    auto quiet = short_wait.get();
    ASSERT_TRUE(quiet.is_object());
    EXPECT_EQ(quiet.at("data"), "");
    EXPECT_EQ(quiet.at("offset").to_number<std::uint64_t>(), offset);
    // A wait of zero just looks at the state: none of the 200 may have been answered by the resize
    // or by the short poll's deadline.
    for (auto& future : waiting)
        EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

    // The newline completes the shell's read, and what it then prints is news to each waiting
    // poll.
    ASSERT_TRUE(services->registry.write_terminal_input(launch.terminal_id, "x\n"));
    for (auto& future : waiting) {
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        auto read = future.get();
        ASSERT_TRUE(read.is_object());
        // Every poll gets the new output; the first to be answered does not use it up for the
        // rest.
        EXPECT_FALSE(read.at("data").as_string().empty());
    }
    // Answered polls must leave nothing registered, and the thread count must have stayed within
    // the limit of 4 throughout the burst.
    EXPECT_EQ(executors.pending_waits(), 0u);
    EXPECT_LE(executors.blocking_threads(), 4u);
}

TEST(TerminalCommands, OutputReadForm)
{
    Services services;
    // Printed without a newline, because the terminal would add a carriage return and the data
    // could not be compared with plain hello.
    auto launch = shell_launch("printf hello; exec sleep 60");
    ASSERT_TRUE(services.registry.start_terminal(launch));
    ASSERT_TRUE(wait_for_text(services.registry, launch.terminal_id, "hello").satisfied);
    // With neither a cursor nor a wait, the read returns the retained output at once.
    auto read = terminal_output_reply(services, {launch.terminal_id, std::nullopt, std::nullopt});
    ASSERT_TRUE(read);
    // A JSON object keeps the order of insertion, so this list pins the order of the keys as well
    // as their names.
    auto json = record::write(*read).as_object();
    std::vector<std::string> keys;
    for (const auto& member : json)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cols", "data", "exitCode", "name", "offset", "pid", "reset", "rows",
                                              "status"}));
    EXPECT_EQ(json.at("data"), "hello");

    // The first wait is one millisecond over the maximum and the second id is malformed; each
    // request is otherwise valid.
    for (const TerminalOutputRequest& bad :
         {TerminalOutputRequest{launch.terminal_id, std::nullopt, MAX_OUTPUT_WAIT_MS + 1},
          TerminalOutputRequest{"nope", std::nullopt, 0}}) {
        auto refused = terminal_output_reply(services, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), INVALID_TERMINAL_REQUEST);
    }
    auto write = write_terminal_command(services, {"nope", "x"});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), INVALID_TERMINAL_REQUEST);
    // Columns come before rows, so it is the single column that is refused here and not the 24
    // rows.
    auto resize = resize_terminal_command(services, {launch.terminal_id, 1, 24});
    ASSERT_FALSE(resize);
    EXPECT_EQ(resize.error(), INVALID_TERMINAL_REQUEST);
}

TEST(TerminalCommands, DeflatedReadCarriesTheSameOutput)
{
    Services services;
    // Several-byte characters and escape sequences, and more than the
    // retained output, so that a read from the start is cut to it.
    auto launch = shell_launch(
        "i=0; while [ $i -lt 2000 ]; do printf '\\033[1m%05d caf\\303\\251 \\342\\202\\254\\033[0m "
        "0123456789abcdefghij\\n' $i; i=$((i+1)); done; echo all-done; exec sleep 60");
    // A line is 45 bytes before the terminal adds a carriage return, so the 2000 lines come to
    // more than 90,000 bytes.
    ASSERT_TRUE(services.registry.start_terminal(launch));
    // After all-done the shell only sleeps, so the plain and the deflated read of a pair see the
    // same output.
    ASSERT_TRUE(wait_for_text(services.registry, launch.terminal_id, "all-done").satisfied);
    // No cursor and a cursor of 0 are both tried because their replies may differ in the reset
    // flag, and the deflated form has to follow the plain one in each case.
    for (std::optional<std::uint64_t> offset : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
        auto plain = terminal_output_reply(services, {launch.terminal_id, offset, 0});
        auto deflated = terminal_output_reply(services, {launch.terminal_id, offset, 0, true});
        ASSERT_TRUE(plain);
        ASSERT_TRUE(deflated);
        ASSERT_NE(plain->data.find("caf\xC3\xA9 \xE2\x82\xAC"), std::string::npos);
        // The deflated data is a zlib stream in base64, so it can travel as a JSON string.
        auto bytes = base64::decode(deflated->data);
        ASSERT_TRUE(bytes);
        // Sized from the plain reply: uncompress reports an error if the deflated text is longer
        // than that, and a shorter one shows up once the string is cut to its real length.
        std::string text(plain->data.size(), '\0');
        auto length = static_cast<uLongf>(text.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                             reinterpret_cast<const Bytef*>(bytes->data()), static_cast<uLong>(bytes->size())),
                  Z_OK);
        text.resize(length);
        EXPECT_EQ(text, plain->data);
        // The cursor counts terminal output and not the deflated bytes, so a client can change
        // between the two forms from one read to the next.
        EXPECT_EQ(deflated->offset, plain->offset);
        EXPECT_EQ(deflated->reset, plain->reset);
        EXPECT_EQ(deflated->status, plain->status);
    }
    // Asked for plainly, or with the member false, the reply is the text.
    auto asked_plainly = terminal_output_reply(services, {launch.terminal_id, std::nullopt, 0, false});
    ASSERT_TRUE(asked_plainly);
    EXPECT_NE(asked_plainly->data.find("all-done"), std::string::npos);
}

TEST(TerminalCommands, FailedResumeRestartsOnTheNextRead)
{
    Services services;
    // Counts the launches built, which tells a restart from a read that merely reports the exit.
    int builds = 0;
    services.locate = [&](const TerminalSnapshot& snapshot) -> Result<WorkspaceLaunchBuilder, CommandError> {
        // The snapshot is copied into the builder, which may run after the lookup has returned.
        // The counter is taken by reference and outlives every builder made here.
        return WorkspaceLaunchBuilder([&builds, snapshot]() -> Result<WorkspaceTerminalLaunch, CommandError> {
            ++builds;
            auto again = shell_launch("echo fresh-session; exec sleep 60", snapshot.workspace_id);
            again.terminal_id = snapshot.id;
            again.kind = snapshot.kind;
            return WorkspaceTerminalLaunch{again, false};
        });
    };
    struct Case {
        std::string key;
        std::string script;
        bool restarts;
    };
    // The first case has all it takes: a workspace terminal, the message about the missing
    // conversation and a failing exit code. Each of the others lacks one of these and must be left
    // as it ended.
    const Case cases[] = {
        {"workspace-1", "echo 'No conversation found with session ID x'; exit 1", true},
        {"workspace-1", "echo 'No conversation found with session ID x'; exit 0", false},
        {"workspace-1", "echo 'file not found'; exit 1", false},
        // Nothing can start a global terminal again; its last output stays readable.
        {std::string(GLOBAL_TERMINAL_KEY), "echo 'No conversation found'; exit 1", false},
    };
    for (const auto& c : cases) {
        builds = 0;
        auto launch = shell_launch(c.script, c.key);
        // The kind, name and user input flag are the same for all cases, so the key, the text and
        // the exit code alone decide the outcome.
        launch.kind = "claude";
        launch.name = "Claude Code";
        launch.has_user_input = true;
        ASSERT_TRUE(services.registry.start_terminal(launch));
        // The process must be seen to have ended before the read, since a read of a running
        // terminal would find nothing to restart.
        ASSERT_TRUE(wait_for_exit(services.registry, launch.terminal_id).satisfied);
        // This ordinary read is what sets off the restart; no restart command is sent.
        auto read = terminal_output_reply(services, {launch.terminal_id, std::nullopt, 0});
        ASSERT_TRUE(read) << c.script;
        EXPECT_EQ(builds, c.restarts ? 1 : 0) << c.script;
        if (c.restarts) {
            // The reply already belongs to the new session, so the reader is told to drop the
            // failed one's text.
            EXPECT_TRUE(read->reset);
            EXPECT_NE(read->status, TerminalStatus::exited);
            EXPECT_NE(poll_command(services, launch.terminal_id, "fresh-session").find("fresh-session"),
                      std::string::npos);
        } else {
            EXPECT_EQ(read->status, TerminalStatus::exited);
        }
        EXPECT_FALSE(services.closed_browser_sessions.empty());
        // Clears the terminal away so that the next case starts without it.
        services.registry.discard_terminal(launch.terminal_id);
    }
}

TEST(TerminalRequests, ReadFromCamelCaseKeys)
{
    // A null offset reads the same as a missing one, and an unknown key is ignored.
    auto output = record::read<TerminalOutputRequest>(
        boost::json::parse(R"({"terminalId":"t","offset":null,"waitMs":250,"unknown":true})"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->terminal_id, "t");
    EXPECT_FALSE(output->offset);
    EXPECT_EQ(output->wait_ms, 250u);
    auto bare = record::read<TerminalOutputRequest>(boost::json::parse(R"({"terminalId":"t"})"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->wait_ms);
    // Absent stays unset and does not become false, although either gives the plain reply.
    EXPECT_FALSE(bare->deflated);
    auto deflated = record::read<TerminalOutputRequest>(boost::json::parse(R"({"terminalId":"t","deflated":true})"));
    ASSERT_TRUE(deflated);
    EXPECT_EQ(deflated->deflated, true);
    // The offset is unsigned, so -1 is refused and does not wrap around to a huge cursor.
    EXPECT_FALSE(record::read<TerminalOutputRequest>(boost::json::parse(R"({"terminalId":"t","offset":-1})")));
    // Sizes are 16-bit: 65536 is one more than fits, and cutting it down would make it 0.
    EXPECT_FALSE(
        record::read<TerminalResizeRequest>(boost::json::parse(R"({"terminalId":"t","cols":65536,"rows":2})")));
    auto global = record::read<GlobalTerminalRequest>(boost::json::parse(R"({"cwd":"/","profileId":"bash"})"));
    ASSERT_TRUE(global);
    EXPECT_EQ(global->profile_id, "bash");
    // The text to write is required; leaving it out is an error and not an empty write.
    EXPECT_FALSE(record::read<TerminalWriteRequest>(boost::json::parse(R"({"terminalId":"t"})")));
}

// Members without a value are written as null here, so a reader always finds the same nine keys.
// The snapshot in the next test leaves most of them out instead.
TEST(TerminalJson, OutputReadWritesEveryMember)
{
    struct Case {
        TerminalOutputRead read;
        std::string json;
    };
    // The first read is left at its defaults, which include the exited status. In the second the
    // values differ from one another, so swapped members would show: 80 goes to cols, 24 to rows,
    // 3 to exitCode and 42 to pid.
    const std::vector<Case> cases = {
        {{},
         R"({"cols":null,"data":"","exitCode":null,"name":null,"offset":0,"pid":null,"reset":false,)"
         R"("rows":null,"status":"exited"})"},
        {{"out", 7, true, "Bash", 80, 24, 3, 42, TerminalStatus::waiting_input},
         R"({"cols":80,"data":"out","exitCode":3,"name":"Bash","offset":7,"pid":42,"reset":true,"rows":24,)"
         R"("status":"waiting-input"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boost::json::serialize(record::write(c.read)), c.json);
}

TEST(TerminalJson, SnapshotOmitsWhatIsUnset)
{
    TerminalSnapshot snapshot;
    snapshot.id = "id-1";
    snapshot.workspace_id = "ws";
    snapshot.tab_id = "tab";
    snapshot.kind = "bash";
    snapshot.name = "Bash";
    // Exit code and pid are written as null and the output as an empty string even when unset; the
    // remaining optional members are left out altogether.
    EXPECT_EQ(boost::json::serialize(record::write(terminal_reply(snapshot))),
              R"({"exitCode":null,"id":"id-1","kind":"bash","name":"Bash","output":"","pid":null,)"
              R"("status":"starting","tabId":"tab","workspaceId":"ws"})");
    snapshot.agent_session_id = "s";
    snapshot.codex_update_available = true;
    snapshot.effort = "high";
    snapshot.exit_code = 2;
    snapshot.has_user_input = true;
    snapshot.model = "m";
    snapshot.pid = 9;
    snapshot.profile_id = "bash";
    snapshot.permission_mode = "yolo";
    snapshot.status = TerminalStatus::waiting_input;
    // The order is fixed but not quite alphabetical: profileId comes before permissionMode. The
    // comparison is on the text, so a reordering of the members fails here.
    EXPECT_EQ(boost::json::serialize(record::write(terminal_reply(snapshot))),
              R"({"agentSessionId":"s","codexUpdateAvailable":true,"effort":"high",)"
              R"("exitCode":2,"hasUserInput":true,"id":"id-1","kind":"bash","model":"m","name":"Bash","output":"",)"
              R"("pid":9,"profileId":"bash","permissionMode":"yolo","status":"waiting-input","tabId":"tab",)"
              R"("workspaceId":"ws"})");
}

}  // namespace
}  // namespace qm
