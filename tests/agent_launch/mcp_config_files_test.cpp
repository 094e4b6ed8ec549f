/*
 * Writes agents' configuration files into temporary work trees and checks their bytes, modes, git
 * exclusion and what remains afterwards. A successful write returns a result that holds a guard:
 * while it lives the file carries our servers, and when the last holder goes the earlier file
 * comes back or the created one disappears. Many tests therefore keep the result in an inner block
 * and look at the disk both inside and after it. Where a process dies without releasing its
 * guards, a journal folder takes over, and a later restore reads it. The journal setting outlives
 * the call that makes it, so a test that sets it in its own process must clear it again.
 */
#include "agent_launch/mcp_config_files.h"

#include "git/git_fixture.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

// A version-4 UUID, as launches demand. It also becomes part of the file names made for Cline and
// Pi.
const std::string SESSION = "3b241101-e2bb-4255-8caf-4136c566a962";

// GoogleTest builds a new fixture object for each test, so every test starts with a temporary
// folder of its own.
class ConfigFiles : public ::testing::Test {
protected:
    // The root must already exist, because fs::canonical throws otherwise. The connectors are
    // assigned directly, without the checks of attach_plugin_mcp_servers.
    BrowserMcpLaunch launch(const fs::path& root, std::vector<PluginMcpServer> servers = {})
    {
        auto made = new_browser_mcp_launch("/opt/qm/quillmarrow", "/data/browser-broker.json", SESSION,
                                           fs::canonical(root).string());
        EXPECT_TRUE(made);
        made->servers = std::move(servers);
        return *made;
    }

    // Outlives the locals of a test body, so guards are released while the folder is still there.
    TempDir temp_;
};

// The token's text is a marker: tests search written files for it to show that only the variable's
// name gets there.
PluginMcpServer connector(bool auto_approve)
{
    PluginMcpServer server;
    server.name = "quillmarrow_docs__0123456789abcdef0123";
    server.transport = "http";
    server.url = "https://docs.example/mcp";
    server.bearer_environment = "QUILLMARROW_MCP_BEARER_C1";
    server.bearer_token = "secret-token";
    server.auto_approve = auto_approve;
    return server;
}

TEST_F(ConfigFiles, AnExistingFileKeepsItsServersAndComesBackByteForByte)
{
    // Spacing and the final line break differ from what our writer produces, so getting this text
    // back proves that the old bytes were kept rather than parsed and written again.
    const std::string original = "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}, \"other\": 1}\n";
    write_file(temp_ / ".mcp.json", original);
    {
        auto config = write_project_mcp_configs(AgentKind::command_code, launch(temp_.path(), {connector(true)}));
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->arguments.empty());
        // The merge keeps the user's entries, sorts the keys and indents by two. The bearer token
        // appears as a reference to its environment variable, never as its value.
        EXPECT_EQ(read_file(temp_ / ".mcp.json"),
                  "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"x\"\n    },\n"
                  "    \"quillmarrow_browser\": {\n      \"args\": [\n        \"--quillmarrow-browser-mcp\"\n      ],\n"
                  "      \"command\": \"/opt/qm/quillmarrow\"\n    },\n"
                  "    \"quillmarrow_docs__0123456789abcdef0123\": {\n      \"headers\": {\n"
                  "        \"Authorization\": \"Bearer ${QUILLMARROW_MCP_BEARER_C1}\"\n      },\n"
                  "      \"type\": \"http\",\n      \"url\": \"https://docs.example/mcp\"\n    }\n  },\n"
                  "  \"other\": 1\n}");
    }
    EXPECT_EQ(read_file(temp_ / ".mcp.json"), original);
}

TEST_F(ConfigFiles, ACreatedFileAndItsFolderGoWhenTheLastHolderLetsGo)
{
    auto first = write_project_mcp_configs(AgentKind::cursor, launch(temp_.path()));
    ASSERT_TRUE(first);
    // The flag is given here, where there are no connectors to approve. Further down a connector
    // without auto_approve makes it disappear.
    EXPECT_EQ(first->arguments, std::vector<std::string>{"--approve-mcps"});
    // The same launch gives the same content, so the second call joins the first one's guard
    // instead of being refused.
    auto second = write_project_mcp_configs(AgentKind::cursor, launch(temp_.path()));
    ASSERT_TRUE(second);
    EXPECT_EQ(first->guard, second->guard);
    // Different content cannot share the file while it is held.
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::cursor, launch(temp_.path(), {connector(false)})));
    // The second result still holds the shared guard, so the file has to stay. Only the next reset
    // removes it, along with the folder made for it.
    first.reset();
    EXPECT_TRUE(fs::exists(temp_ / ".cursor" / "mcp.json"));
    second.reset();
    EXPECT_FALSE(fs::exists(temp_ / ".cursor"));

    auto not_approved = write_project_mcp_configs(AgentKind::cursor, launch(temp_.path(), {connector(false)}));
    ASSERT_TRUE(not_approved);
    EXPECT_TRUE(not_approved->arguments.empty());
    // The folder was created by us but now holds something of the user's. Release removes our file
    // and must leave a folder that is not empty.
    write_file(temp_ / ".cursor" / "keep.txt", "mine");
    not_approved.reset();
    EXPECT_FALSE(fs::exists(temp_ / ".cursor" / "mcp.json"));
    EXPECT_TRUE(fs::exists(temp_ / ".cursor" / "keep.txt"));
}

TEST_F(ConfigFiles, AUserEditDuringTheRunIsLeftAlone)
{
    auto config = write_project_mcp_configs(AgentKind::droid, launch(temp_.path()));
    ASSERT_TRUE(config);
    // The content no longer matches what was written, so release must neither delete the file nor
    // put anything back, even though the file was ours to begin with.
    write_file(temp_ / ".factory" / "mcp.json", "{\"edited\": true}");
    config.reset();
    EXPECT_EQ(read_file(temp_ / ".factory" / "mcp.json"), "{\"edited\": true}");
}

TEST_F(ConfigFiles, RefusesUnsafeTargetsAndUnreadableContent)
{
    // Targets must be relative and stay below the root: climbing out with .. and absolute paths
    // both give no result.
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), "../escape.json"));
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), "/etc/passwd"));
    // A linked folder that leads out of the work tree gets no folders made
    // through it.
    qm::testing::TempDir outside;
    fs::create_symlink(outside.path(), temp_ / ".cursor");
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), ".cursor/deeper/mcp.json"));
    EXPECT_FALSE(fs::exists(outside.path() / "deeper"));
    fs::create_directories(temp_ / ".omp");
    // Here the link is the file itself, not a folder on the way to it.
    fs::create_symlink("/etc/hostname", temp_ / ".omp" / "mcp.json");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::omp, launch(temp_.path())));
    // Valid JSON, but an array has no place for a server entry. The file is refused and keeps its
    // content.
    write_file(temp_ / ".gemini" / "settings.json", "[1, 2]");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::gemini, launch(temp_.path())));
    EXPECT_EQ(read_file(temp_ / ".gemini" / "settings.json"), "[1, 2]");
    // A link anywhere on the way is refused, even one that stays inside.
    fs::create_directories(temp_ / "real");
    fs::create_symlink(temp_ / "real", temp_ / ".factory");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::droid, launch(temp_.path())));
    EXPECT_FALSE(fs::exists(temp_ / "real" / "mcp.json"));
    // Codex has no project file here; its servers travel as command-line overrides through
    // apply_mcp_cli_configuration.
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::codex, launch(temp_.path())));
}

TEST_F(ConfigFiles, AnExistingFileOfMoreThan32768BytesIsLeftAlone)
{
    // {"pad":"…"} of exactly 32,768 bytes is read; one byte more is refused.
    const std::string at_limit = "{\"pad\":\"" + std::string(32'768 - 10, 'x') + "\"}";
    // The frame around the padding takes 8 bytes in front and 2 behind, so 32,768 - 10 = 32,758
    // letters fill the text to the limit.
    ASSERT_EQ(at_limit.size(), 32'768u);
    write_file(temp_ / ".omp" / "mcp.json", at_limit);
    // Our servers make the file longer than a configuration text may be.
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::omp, launch(temp_.path())));
    // 32,000 letters and the frame make 32,010 bytes, which leaves 758 for the browser entry and
    // the indentation.
    const std::string small_enough = "{\"pad\":\"" + std::string(32'000, 'x') + "\"}";
    write_file(temp_ / ".omp" / "mcp.json", small_enough);
    {
        auto config = write_project_mcp_configs(AgentKind::omp, launch(temp_.path()));
        ASSERT_TRUE(config);
    }
    EXPECT_EQ(read_file(temp_ / ".omp" / "mcp.json"), small_enough);
    // One letter more than at_limit: 32,759 + 10 = 32,769 bytes, so the existing file is already
    // too long to be read.
    const std::string over = "{\"pad\":\"" + std::string(32'768 - 9, 'x') + "\"}";
    write_file(temp_ / ".omp" / "mcp.json", over);
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::omp, launch(temp_.path())));
    EXPECT_EQ(read_file(temp_ / ".omp" / "mcp.json"), over);
}

TEST_F(ConfigFiles, GrokGetsOneBrowserSectionAndItsConnectors)
{
    write_file(temp_ / ".grok" / "config.toml", "model = \"x\"");
    {
        auto config = write_project_mcp_configs(AgentKind::grok, launch(temp_.path(), {connector(true)}));
        ASSERT_TRUE(config);
        // The old text had no final line break, so one is added, then a blank line before each
        // section. Grok gets the name of the token's variable, not the token.
        EXPECT_EQ(read_file(temp_ / ".grok" / "config.toml"),
                  "model = \"x\"\n\n[mcp_servers.quillmarrow_browser]\ncommand = \"/opt/qm/quillmarrow\"\n"
                  "args = [\"--quillmarrow-browser-mcp\"]\nenabled = true\nstartup_timeout_sec = 30\n"
                  "\n[mcp_servers.quillmarrow_docs__0123456789abcdef0123]\nurl = \"https://docs.example/mcp\"\n"
                  "enabled = true\nbearer_token_env_var = \"QUILLMARROW_MCP_BEARER_C1\"\n");
    }
    // A section with our argument counts as ours, even without a command. It is used as it stands:
    // adding a second table of that name would make the TOML invalid.
    const std::string ours = "[mcp_servers.quillmarrow_browser]\nargs = [\"--quillmarrow-browser-mcp\"]\n";
    write_file(temp_ / ".grok" / "config.toml", ours);
    {
        auto config = write_project_mcp_configs(AgentKind::grok, launch(temp_.path()));
        ASSERT_TRUE(config);
        EXPECT_EQ(read_file(temp_ / ".grok" / "config.toml"), ours);
    }
    // The same section name with a foreign command cannot be taken as ours, nor can a second
    // section be added, so the write is refused.
    write_file(temp_ / ".grok" / "config.toml", "[mcp_servers.quillmarrow_browser]\ncommand = \"other\"\n");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::grok, launch(temp_.path())));
}

TEST_F(ConfigFiles, CreatedFilesStayOutOfGitWhileTheyExist)
{
    auto repo = make_repo(temp_ / "repo");
    commit_files(repo, {{"README.md", "hello\n"}});
    // The user's own exclude lines must stay in front and untouched while ours come and go.
    write_file(repo / ".git" / "info" / "exclude", "# mine\n*.log\n");
    fs::create_directories(repo / "sub dir");
    // Lists untracked files that no ignore rule covers, so an empty answer means that our files
    // are hidden.
    auto untracked = [&] { return git(repo, {"ls-files", "--others", "--exclude-standard"}); };
    {
        auto top = write_project_mcp_configs(AgentKind::cline, launch(repo));
        auto nested = write_project_mcp_configs(AgentKind::cursor, launch(repo / "sub dir"));
        ASSERT_TRUE(top && nested);
        EXPECT_TRUE(fs::exists(repo / ".quillmarrow" / "cline" / ("mcp-" + SESSION + ".json")));
        EXPECT_TRUE(fs::exists(repo / "sub dir" / ".cursor" / "mcp.json"));
        EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(untracked(), "");
        EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"),
                  "# mine\n*.log\n/.quillmarrow/cline/mcp-" + SESSION + ".json\n/sub\\ dir/.cursor/mcp.json\n");
    }
    // Releasing both guards takes out exactly the two added lines.
    EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"), "# mine\n*.log\n");

    // A file the user already had is theirs: it is not hidden from git.
    write_file(repo / ".mcp.json", "{}");
    {
        auto config = write_project_mcp_configs(AgentKind::command_code, launch(repo));
        ASSERT_TRUE(config);
        EXPECT_EQ(untracked(), ".mcp.json\n");
    }
    EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"), "# mine\n*.log\n");
}

// lstat looks at a link itself rather than at its target. The mask drops the file type and keeps
// the permission bits together with setuid, setgid and sticky. If lstat fails, the zeroed struct
// gives mode 0.
mode_t mode_of(const fs::path& path)
{
    struct ::stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The umask is cleared first, so the modes seen are those the code asks for and not ones narrowed
// by the caller's mask. It belongs to the whole process, so it is put back at the end.
TEST_F(ConfigFiles, FilesArePrivateAndAnEarlierModeComesBack)
{
    ::mode_t old_mask = ::umask(0);
    {
        auto config = write_project_mcp_configs(AgentKind::omp, launch(temp_.path()));
        ASSERT_TRUE(config);
        EXPECT_EQ(mode_of(temp_ / ".omp"), 0700u);
        EXPECT_EQ(mode_of(temp_ / ".omp" / "mcp.json"), 0600u);
    }
    EXPECT_FALSE(fs::exists(temp_ / ".omp"));
    write_file(temp_ / ".mcp.json", "{}");
    ::chmod((temp_ / ".mcp.json").c_str(), 0640);
    {
        auto config = write_project_mcp_configs(AgentKind::command_code, launch(temp_.path()));
        ASSERT_TRUE(config);
        // An existing 0640 file is narrowed to 0600 while it is held, and release must restore the
        // mode as well as the content.
        EXPECT_EQ(mode_of(temp_ / ".mcp.json"), 0600u);
    }
    EXPECT_EQ(read_file(temp_ / ".mcp.json"), "{}");
    EXPECT_EQ(mode_of(temp_ / ".mcp.json"), 0640u);
    ::umask(old_mask);
}

TEST_F(ConfigFiles, GeminiNamesItsServersWithHyphens)
{
    auto config = write_project_mcp_configs(AgentKind::gemini, launch(temp_.path(), {connector(false)}));
    ASSERT_TRUE(config);
    // Each underscore becomes one hyphen, so the double underscore turns into two. The names
    // allowed here must equal the keys in settings.json, which are checked next.
    EXPECT_EQ(config->arguments,
              (std::vector<std::string>{"--allowed-mcp-server-names",
                                        "quillmarrow-browser,quillmarrow-docs--0123456789abcdef0123"}));
    auto document = boost::json::parse(read_file(temp_ / ".gemini" / "settings.json"));
    const auto& servers = document.at("mcpServers").as_object();
    EXPECT_TRUE(servers.contains("quillmarrow-browser"));
    EXPECT_TRUE(servers.contains("quillmarrow-docs--0123456789abcdef0123"));
    EXPECT_FALSE(servers.at("quillmarrow-browser").as_object().contains("env"));
}

TEST_F(ConfigFiles, ClineGetsAFileOfItsOwnThatKeepsItsUsersServers)
{
    // Stands in for the user's home. It is handed over through the lookup map below, so the real
    // HOME is not consulted.
    qm::testing::TempDir home;
    write_file(home / ".cline" / "data" / "settings" / "cline_mcp_settings.json",
               R"({"mcpServers": {"mine": {"command": "my-server"}}, "extra": true})");
    // The session is part of the name, so each session has its own file. The path is canonical
    // because the launch root is, and the environment value below is compared as text.
    const fs::path file = fs::canonical(temp_.path()) / ".quillmarrow" / "cline" / ("mcp-" + SESSION + ".json");
    {
        auto config = write_project_mcp_configs(AgentKind::cline, launch(temp_.path(), {connector(true)}),
                                                {{"HOME", home.path().string()}});
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->arguments.empty());
        // Cline is pointed at its file by an environment variable instead of an argument.
        EXPECT_EQ(config->environment,
                  (std::map<std::string, std::string>{{"CLINE_MCP_SETTINGS_PATH", file.string()}}));
        auto document = boost::json::parse(read_file(file));
        EXPECT_EQ(document.at("extra"), true);
        const auto& servers = document.at("mcpServers").as_object();
        EXPECT_EQ(servers.at("mine").at("command"), "my-server");
        EXPECT_TRUE(servers.contains("quillmarrow_browser"));
        EXPECT_TRUE(servers.contains("quillmarrow_docs__0123456789abcdef0123"));
        EXPECT_EQ(read_file(file).find("secret-token"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(temp_ / ".quillmarrow"));
    // The user's own file is only read.
    EXPECT_EQ(read_file(home / ".cline" / "data" / "settings" / "cline_mcp_settings.json"),
              R"({"mcpServers": {"mine": {"command": "my-server"}}, "extra": true})");
}

TEST_F(ConfigFiles, PiGetsItsExtensionModuleWithTheLaunchFilledIn)
{
    const fs::path file = fs::canonical(temp_.path()) / ".quillmarrow" / "browser" / ("pi-" + SESSION + ".mjs");
    {
        auto config = write_project_mcp_configs(AgentKind::pi, launch(temp_.path(), {connector(true)}));
        ASSERT_TRUE(config);
        EXPECT_EQ(config->arguments, (std::vector<std::string>{"--extension", file.string()}));
        auto module = read_file(file);
        // The marker has to be gone, which shows that the configuration was put in its place.
        EXPECT_EQ(module.find("/* QUILLMARROW_CONFIGURATION */"), std::string::npos);
        EXPECT_NE(module.find("\"bearerEnvironment\":\"QUILLMARROW_MCP_BEARER_C1\""), std::string::npos);
        EXPECT_EQ(module.find("secret-token"), std::string::npos);
        // Node is optional here. With --check it only parses the module, so the filled-in text is
        // tested as JavaScript without running it.
        if (std::system("node --version >/dev/null 2>&1") == 0) {
            auto check = "node --check '" + file.string() + "'";
            EXPECT_EQ(std::system(check.c_str()), 0);
        }
    }
    EXPECT_FALSE(fs::exists(temp_ / ".quillmarrow"));
}

TEST_F(ConfigFiles, AFileHeldByAKilledProcessComesBackAtTheNextStart)
{
    const std::string original = "{\"mcpServers\": {}, \"mine\": 1}\n";
    write_file(temp_ / ".mcp.json", original);
    auto repo = make_repo(temp_ / "repo");
    commit_files(repo, {{"README.md", "hello\n"}});
    auto journal = temp_ / "journal";
    // Both launches are built before the fork, so the child inherits them and only has to set the
    // journal and write.
    auto the_launch = launch(temp_.path());
    auto repo_launch = launch(repo);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the setting exists in the child's memory alone.
        set_config_file_journal(journal);
        // Two cases for the journal: a file that existed and must be put back, and a created one
        // that must go together with its folder and its git exclude line.
        auto kept = write_project_mcp_configs(AgentKind::command_code, the_launch);
        auto created = write_project_mcp_configs(AgentKind::cursor, repo_launch);
        ::kill(::getpid(), SIGKILL);
        ::_exit(kept && created ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // SIGKILL runs no destructors, so neither guard is released. Had the child got as far as
    // _exit, this check would fail.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(read_file(temp_ / ".mcp.json"), original);
    EXPECT_TRUE(fs::exists(repo / ".cursor" / "mcp.json"));
    EXPECT_NE(read_file(repo / ".git" / "info" / "exclude").find("/.cursor/mcp.json"), std::string::npos);
    EXPECT_EQ(mode_of(journal), 0700u);

    // One entry for each file the child held. Restoring uses the entries up, so a second call
    // finds none and returns 0.
    EXPECT_EQ(restore_journaled_config_files(journal), 2u);
    EXPECT_EQ(read_file(temp_ / ".mcp.json"), original);
    EXPECT_FALSE(fs::exists(repo / ".cursor"));
    EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude").find("/.cursor/mcp.json"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(journal));
    EXPECT_EQ(restore_journaled_config_files(journal), 0u);
}

TEST_F(ConfigFiles, ALargeGuardedFileIsJournaledAndPutBack)
{
    // The old 200,000 and the new 250,000 bytes both exceed the 32,768 of a configuration text but
    // fit the limit of 256 * 1024 = 262,144 passed below.
    const std::string original(200'000, 'o');
    write_file(temp_ / "skills" / "SKILL.md", original);
    auto journal = temp_ / "journal";
    auto target = resolve_worktree_config_path(temp_.path(), "skills/SKILL.md");
    ASSERT_TRUE(target);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        set_config_file_journal(journal);
        auto guard = write_guarded_config_file(*target, std::string(250'000, 'n'), true, 256 * 1024);
        ::kill(::getpid(), SIGKILL);
        ::_exit(guard ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Shows that the child had written the new content before it died, so the restore has
    // something to undo.
    EXPECT_EQ(read_file(temp_ / "skills" / "SKILL.md"), std::string(250'000, 'n'));
    EXPECT_EQ(restore_journaled_config_files(journal), 1u);
    EXPECT_EQ(read_file(temp_ / "skills" / "SKILL.md"), original);
}

TEST_F(ConfigFiles, AReleasedGuardLeavesNoJournalEntry)
{
    auto journal = temp_ / "journal";
    // This time the journal is set in the test process itself, so it has to be cleared after the
    // guard is gone, or later tests would write to it.
    set_config_file_journal(journal);
    {
        auto config = write_project_mcp_configs(AgentKind::droid, launch(temp_.path()));
        ASSERT_TRUE(config);
        // The entry must exist for as long as the file is held, since the process could die at any
        // moment in between.
        EXPECT_FALSE(fs::is_empty(journal));
    }
    set_config_file_journal({});
    EXPECT_TRUE(fs::is_empty(journal));
}

}  // namespace
}  // namespace qm
