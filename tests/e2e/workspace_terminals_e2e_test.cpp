// A workspace's terminals over the bridge: started, paused with their
// transcripts saved, and brought back after the application restarts.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the application twice over one data directory and checks that the second run picks up where
// the first left off. The first run creates a workspace with a shell and an agent, starts it,
// exchanges text with both, pauses it and quits. The second starts the same workspace by its id
// and compares the shell's screen and the agent's launch arguments with what the first run left.
// The ids and the first screen are carried between the runs in local variables, and the launch
// arguments come from files the fixture agent records.
void run_command(const std::vector<std::string>& command, const fs::path& directory)
{
    ASSERT_TRUE(run_in_directory(command, directory)) << command[0];
}

// Waits up to 20 seconds for the program's record to appear, because the agent is launched by the
// application and writes it in its own time.
std::vector<std::string> recorded_arguments(const fs::path& records, const std::string& program)
{
    auto file = records / program / "args";
    (void)wait_until([&] { return fs::exists(file); }, 20s, 20ms);
    std::vector<std::string> arguments;
    auto text = read_file(file);
    // Each argument ends with a NUL, so empty arguments and those with spaces or newlines survive.
    // For "--resume\0ab\0" the first pass takes 0 to 8, the second starts at 9 and takes "ab";
    // text after the last NUL is not returned.
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(text.substr(start, end - start));
    return arguments;
}

TEST(WorkspaceTerminals, SurviveARestartOfTheApplication)
{
    // Declared outside the inner block so that the directory outlives the first process and the
    // second one opens the same state.
    TempDir data;
    TempDir world;
    const auto home = world / "home";
    const auto bin = world / "bin";
    const auto records = world / "records";
    const auto repo = world / "repo";
    fs::create_directories(bin);
    fs::create_directories(records);
    fs::create_directories(repo);
    // The application looks up "claude" on the PATH, and since this directory comes first there,
    // the link leads it to the fixture agent.
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "fake-agent", bin / "claude");
    // The shell expands $$ to its process id, so the line a shell prints names that very shell and
    // can be told from a later shell's line.
    write_file(home / ".bash_profile", "echo \"shell-up-$$\"\nPS1='$ '\n");
    run_command({"git", "init", "-q", "-b", "main"}, repo);
    run_command({"git", "config", "user.name", "Test User"}, repo);
    run_command({"git", "config", "user.email", "test@example.invalid"}, repo);
    // HOME makes the shell read the profile written above, and the two git settings keep the
    // machine's own configuration out of the run.
    const std::map<std::string, std::string> environment{
        {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home.string()},
        {"FAKE_AGENT_RECORD_DIR", records.string()},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
    };

    std::string workspace_id;
    std::string shell_id;
    std::string claude_id;
    std::string first_screen;
    {
        AppProcess app(data.path(), environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto created = bridge.ok("phase_five_create_workspace",
                                 R"({"name":"E2E","path":)" + json_text(repo.string()) +
                                     R"(,"terminals":["bash","claude"],"initializeGit":false})");
        ASSERT_TRUE(created.is_object());
        const auto& workspace = created.at("workspace");
        workspace_id = std::string(workspace.at("id").as_string());
        const auto& terminals = workspace.at("tabs").at(0).at("terminals").as_array();
        // The terminals come back in the order they were requested, bash first, so the indexes
        // below depend on it.
        ASSERT_EQ(terminals.size(), 2u);
        shell_id = std::string(terminals.at(0).at("id").as_string());
        claude_id = std::string(terminals.at(1).at("id").as_string());

        auto started = bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
        ASSERT_TRUE(started.is_object());
        EXPECT_EQ(started.at("runningWorkspaceIds"), boost::json::array{boost::json::string(workspace_id)});
        EXPECT_EQ(started.at("terminals").as_array().size(), 2u);
        first_screen = bridge.terminal_output_until(shell_id, "shell-up-");
        ASSERT_NE(first_screen.find("shell-up-"), std::string::npos) << first_screen;
        ASSERT_NE(bridge.terminal_output_until(claude_id, "claude agent ready").find("ready"), std::string::npos);
        // Six arguments are expected: two options with one value each, then the session option and
        // its id. The value at index 3 is not compared.
        auto arguments = recorded_arguments(records, "claude");
        // The agent gets the browser tool server of the running broker, its
        // session the terminal's id.
        ASSERT_EQ(arguments.size(), 6u);
        EXPECT_EQ(arguments[0], "--mcp-config");
        auto config = boost::json::parse(arguments[1]);
        EXPECT_EQ(config.at("mcpServers").at("quillmarrow_browser").at("env").at("QUILLMARROW_BROWSER_SESSION"),
                  boost::json::value(claude_id));
        EXPECT_EQ(config.at("mcpServers").at("quillmarrow_browser").at("env").at("QUILLMARROW_BROWSER_STATE_FILE"),
                  boost::json::value((data.path() / "browser-broker.json").string()));
        EXPECT_EQ(arguments[2], "--allowedTools");
        EXPECT_EQ(std::vector<std::string>(arguments.begin() + 4, arguments.end()),
                  (std::vector<std::string>{"--session-id", claude_id}));

        // In the raw string \r stays two characters; JSON decoding turns them into the carriage
        // return that submits the line.
        bridge.ok("phase_six_write_terminal", R"({"terminalId":")" + claude_id + R"(","data":"hello\r"})");
        ASSERT_NE(bridge.terminal_output_until(claude_id, "claude heard: hello").find("heard"), std::string::npos);

        auto paused = bridge.ok("phase_six_pause_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
        ASSERT_TRUE(paused.is_object());
        EXPECT_EQ(paused.at("runningWorkspaceIds"), boost::json::array{});
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        // The first process must be gone before the second opens the same data directory, and a
        // zero status shows that it ended by itself in good order.
        EXPECT_EQ(app.wait_exit(30s), 0);
    }

    // Without this, recorded_arguments would find the first run's file at once and return its
    // arguments as the second run's.
    fs::remove_all(records);
    fs::create_directories(records);
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
    // The shell shows its saved screen before the new shell's own output;
    // the agent continues its conversation rather than replaying it.
    auto at = first_screen.find("shell-up-");
    // Keeps the first screen up to the end of the process id. "shell-up-" has 9 characters, so
    // with "shell-up-4321\r\n" at 0 the digits start at 9, the search stops at 13 and the marker
    // is "shell-up-4321".
    auto marker = first_screen.substr(0, first_screen.find_first_not_of("0123456789", at + 9));
    auto screen = bridge.terminal_output_until(shell_id, "shell-up-");
    // The marker holds the first shell's process id, so the output has to begin with the saved
    // screen and not merely with a similar line from the new shell.
    EXPECT_TRUE(screen.starts_with(marker)) << screen;
    auto resumed = recorded_arguments(records, "claude");
    ASSERT_EQ(resumed.size(), 6u);
    // The terminal's id was the session id at the first launch, which is why the same id names the
    // conversation to resume.
    EXPECT_EQ(std::vector<std::string>(resumed.begin() + 4, resumed.end()),
              (std::vector<std::string>{"--resume", claude_id}));
}

}  // namespace
}  // namespace qm::testing
