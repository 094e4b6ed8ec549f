// The shared preview terminal: its refusals, an idle shell in the result's
// folder with the detected command only suggested, and one terminal per key.

#include "previews/run_previews.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Paths = std::vector<std::string>;

// A Vite-like app whose "dev" script would leave a marker if it ever ran.
void write_app(const fs::path& app)
{
    fs::create_directories(app / "src");
    // The script would touch its marker before it calls vite, so the marker would show even where
    // vite is not installed.
    write_file(app / "package.json",
               R"({"name":"web","packageManager":"pnpm@9.1.0","scripts":{"dev":"touch ran-dev && vite"}})");
    write_file(app / "src" / "main.ts", "console.log('hi')\n");
}

TEST(RunPreviewTerminal, RefusesBadKeysPathsPromptsNamesAndFolders)
{
    TempDir root;
    write_file(root / "file.txt", "x");
    TerminalRegistry terminals;
    const std::string folder = root.path().string();
    // One path more than the 500 a preview takes.
    Paths too_many(501, "a.ts");
    struct Case {
        std::string key;
        std::string folder;
        Paths paths;
        std::string prompt;
        std::string name;
    };
    // Each case spoils one argument and keeps the others valid, so a refusal can only come from
    // that one. "src/../../a" starts inside the folder but climbs out of it.
    const std::vector<Case> cases = {
        {"", folder, {}, "", "n"},
        {std::string(257, 'k'), folder, {}, "", "n"},
        {"k\n", folder, {}, "", "n"},
        {"k", folder, too_many, "", "n"},
        {"k", folder, {""}, "", "n"},
        {"k", folder, {"/src/a.ts"}, "", "n"},
        {"k", folder, {"../a"}, "", "n"},
        {"k", folder, {"src/../../a"}, "", "n"},
        {"k", folder, {"a\rb"}, "", "n"},
        {"k", folder, {std::string(4097, 'a')}, "", "n"},
        {"k", folder, {}, std::string(20'001, 'p'), "n"},
        {"k", folder, {}, std::string("a\0b", 3), "n"},
        {"k", folder, {}, "", "two\nlines"},
        {"k", (root / "missing").string(), {}, "", "n"},
        {"k", (root / "file.txt").string(), {}, "", "n"},
        {"k", "", {}, "", "n"},
    };
    for (const auto& c : cases) {
        auto started = start_preview_terminal(terminals, c.key, c.folder, c.paths, c.prompt, c.name);
        ASSERT_FALSE(started) << c.key << " " << c.folder;
        EXPECT_EQ(started.error(), AGENT_INVALID_ARGUMENT);
    }
    // The refusals come before anything is started: no case may leave a terminal behind.
    EXPECT_TRUE(terminals.snapshot_all_terminals().empty());
}

TEST(RunPreviewTerminal, StartsAnIdleShellInTheFolderAndSuggestsTheCommand)
{
    TempDir root;
    // zsh's startup files of this test's own: with none, zsh shows every
    // account but root its new-user menu, which takes the first typed line.
    TempDir startup;
    write_file(startup / ".zshrc", "");
    // zsh looks in ZDOTDIR for its startup files when it starts, so this has to be set before the
    // terminal is.
    testing::ScopedVariable zdotdir("ZDOTDIR", startup.path().string());
    write_app(root / "apps" / "web");
    TerminalRegistry terminals;
    // 500 changed paths are the most a preview takes; "." components are fine.
    Paths changed(498, "apps/web/src/main.ts");
    // These two bring the list to exactly 500. All of the paths lie under apps/web and one is
    // outside its src folder, so apps/web has the most hits and, being deeper than apps, wins.
    changed.push_back("./apps/web/package.json");
    changed.push_back("apps/web/./src/main.ts");

    auto started = start_preview_terminal(terminals, "agent-run-preview:r1", root.path().string(), changed,
                                          "Make the web app blue", "Preview terminal");
    ASSERT_TRUE(started) << started.error().code;
    EXPECT_EQ(started->command, "cd -- 'apps/web' && corepack pnpm dev");
    EXPECT_FALSE(started->url);
    const auto& terminal = started->terminal;
    EXPECT_EQ(terminal.workspace_id, "agent-run-preview:r1");
    EXPECT_EQ(terminal.name, "Preview terminal");
    // Which shell runs depends on the machine, so either is accepted.
    EXPECT_TRUE(terminal.kind == "zsh" || terminal.kind == "bash") << terminal.kind;
    EXPECT_EQ(terminal.profile_id, terminal.kind);
    EXPECT_EQ(terminals.terminal_size(terminal.id), (std::pair<std::uint16_t, std::uint16_t>{120, 30}));

    // The shell runs in the worktree and waits for the user.
    ASSERT_TRUE(terminals.write_terminal_input(terminal.id, "echo at-$(pwd)-end\n").value_or(false));
    // The terminal may echo the typed line, but that still holds "$(pwd)"; only the output of a
    // shell that ran it contains this text. The path is canonical because the request folder is
    // resolved through links.
    const std::string expected = "at-" + fs::canonical(root.path()).string() + "-end";
    // The shell answers in its own time, so the output is read until the line appears; on failure
    // what was read is printed.
    EXPECT_TRUE(testing::wait_until([&] {
        return terminals.read_terminal_output(terminal.id, 0, 0).data.find(expected) != std::string::npos;
    })) << terminals.read_terminal_output(terminal.id, 0, 0).data;
    // Looked at only after the shell has answered, so that a command given to it at the start
    // would have had its turn first.
    EXPECT_FALSE(fs::exists(root / "apps" / "web" / "ran-dev"));

    // A second start finds the same terminal, with the command detected again.
    write_file(root / "apps" / "web" / "package.json", R"({"scripts":{"start":"touch ran-start"}})");
    // The new manifest names no package manager and has only a start script, so the suggestion
    // changes to npm start while the shell stays the same.
    auto again = start_preview_terminal(terminals, "agent-run-preview:r1", root.path().string(), changed, "",
                                        "Preview terminal");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->terminal.id, terminal.id);
    EXPECT_EQ(again->command, "cd -- 'apps/web' && npm start");
    auto reply = record::write(preview_terminal_reply(*again)).as_object();
    EXPECT_EQ(reply.at("command"), "cd -- 'apps/web' && npm start");
    // A missing url is sent as null and not left out, so the reply has its three members either
    // way.
    EXPECT_TRUE(reply.at("url").is_null());
    EXPECT_EQ(reply.at("terminal").at("id").as_string(), terminal.id);
    EXPECT_TRUE(reply.at("terminal").at("status").is_string());
    EXPECT_EQ(reply.size(), 3u);
    // Two starts with one key leave one terminal.
    EXPECT_EQ(terminals.snapshot_all_terminals().size(), 1u);

    // The preview's key is also the terminal's workspace id, so removing that workspace's
    // terminals ends the preview.
    terminals.remove_workspace_terminals("agent-run-preview:r1");
    EXPECT_TRUE(terminals.snapshot_all_terminals().empty());
}

TEST(RunPreviewTerminal, TheRequestFolderIsResolvedThroughLinksToAnExistingFolder)
{
    TempDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    // The answer is the link's target, not the link as it was given.
    EXPECT_EQ(parse_absolute_request_path((root / "link").string()).value_or(""),
              fs::canonical(root / "real").string());
    // 4097 slashes would still name the root folder, which exists, so only the length can be the
    // reason to refuse.
    EXPECT_FALSE(parse_absolute_request_path(std::string(4097, '/')));
    EXPECT_FALSE(parse_absolute_request_path((root / "gone").string()));
}

}  // namespace
}  // namespace qm
