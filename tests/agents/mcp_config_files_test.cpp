/*
 * Checks how the browser server and a launch's connectors are merged into the MCP config file an
 * agent reads from its work tree, and how that file is put back afterwards. A successful write
 * returns extra command arguments and a guard; the merged file stays while a holder lives, and
 * letting go restores the earlier bytes or the earlier absence. The tests therefore close an inner
 * scope or reset the optional before they look at the disk again. They use real folders, links and
 * a real git repository, since the outcome is what lies on disk and what git reports.
 */
#include "agents/launch/mcp_config_files.h"

#include "git/git_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

const std::string SESSION = "3b241101-e2bb-4255-8caf-4136c566a962";

class ConfigFiles : public ::testing::Test {
protected:
    BrowserMcpLaunch launch(const fs::path& root, std::vector<PluginMcpServer> servers = {})
    {
        // fs::canonical throws for a path that does not exist, so root has to be created before
        // this helper is called.
        auto made = new_browser_mcp_launch("/opt/qm/quillmarrow", "/data/browser-broker.json", SESSION,
                                           fs::canonical(root).string());
        EXPECT_TRUE(made);
        made->servers = std::move(servers);
        return *made;
    }

    TempDir temp_;
};

PluginMcpServer connector(bool auto_approve)
{
    PluginMcpServer server;
    server.name = "quillmarrow_docs__0123456789abcdef0123";
    server.transport = "http";
    server.url = "https://docs.example/mcp";
    // The config may name this variable but not hold the token: the expected texts below contain
    // the variable's name, and "secret-token" appears in none of them.
    server.bearer_environment = "QUILLMARROW_MCP_BEARER_C1";
    server.bearer_token = "secret-token";
    server.auto_approve = auto_approve;
    return server;
}

TEST_F(ConfigFiles, AnExistingFileKeepsItsServersAndComesBackByteForByte)
{
    // The one-line layout and the final newline differ from what the writer produces, so a restore
    // that parsed and printed the JSON again would fail the last comparison.
    const std::string original = "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}, \"other\": 1}\n";
    write_file(temp_ / ".mcp.json", original);
    {
        auto config = write_project_mcp_configs(AgentKind::command_code, launch(temp_.path(), {connector(true)}));
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->arguments.empty());
        // Keys come out in alphabetical order, "args" before "command", and the merged text ends
        // without a newline. The user's "mine" and "other" entries survive the merge.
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
    EXPECT_EQ(first->arguments, std::vector<std::string>{"--approve-mcps"});
    auto second = write_project_mcp_configs(AgentKind::cursor, launch(temp_.path()));
    ASSERT_TRUE(second);
    // The same launch written twice shares one guard, which is what lets either holder go first.
    EXPECT_EQ(first->guard, second->guard);
    // Different content cannot share the file while it is held.
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::cursor, launch(temp_.path(), {connector(false)})));
    first.reset();
    EXPECT_TRUE(fs::exists(temp_ / ".cursor" / "mcp.json"));
    second.reset();
    EXPECT_FALSE(fs::exists(temp_ / ".cursor"));

    // One connector without auto approval is enough to drop --approve-mcps, although the launch
    // with the browser server alone had it.
    auto not_approved = write_project_mcp_configs(AgentKind::cursor, launch(temp_.path(), {connector(false)}));
    ASSERT_TRUE(not_approved);
    EXPECT_TRUE(not_approved->arguments.empty());
    // A foreign file in the created folder must survive the release, so only mcp.json goes and the
    // folder stays.
    write_file(temp_ / ".cursor" / "keep.txt", "mine");
    not_approved.reset();
    EXPECT_FALSE(fs::exists(temp_ / ".cursor" / "mcp.json"));
    EXPECT_TRUE(fs::exists(temp_ / ".cursor" / "keep.txt"));
}

TEST_F(ConfigFiles, AUserEditDuringTheRunIsLeftAlone)
{
    auto config = write_project_mcp_configs(AgentKind::droid, launch(temp_.path()));
    ASSERT_TRUE(config);
    // At release the file no longer holds what was written, so neither a delete nor a restore may
    // happen: either would lose the edit.
    write_file(temp_ / ".factory" / "mcp.json", "{\"edited\": true}");
    config.reset();
    EXPECT_EQ(read_file(temp_ / ".factory" / "mcp.json"), "{\"edited\": true}");
}

TEST_F(ConfigFiles, RefusesUnsafeTargetsAndUnreadableContent)
{
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), "../escape.json"));
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), "/etc/passwd"));
    // A linked folder that leads out of the work tree gets no folders made
    // through it.
    qm::testing::TempDir outside;
    fs::create_symlink(outside.path(), temp_ / ".cursor");
    EXPECT_FALSE(resolve_worktree_config_path(temp_.path(), ".cursor/deeper/mcp.json"));
    EXPECT_FALSE(fs::exists(outside.path() / "deeper"));
    fs::create_directories(temp_ / ".omp");
    // Here the folder is real and the last component is the link. Writing through it would change
    // a file outside the work tree.
    fs::create_symlink("/etc/hostname", temp_ / ".omp" / "mcp.json");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::omp, launch(temp_.path())));
    // Valid JSON, but an array has no place for an "mcpServers" member. The refusal must leave the
    // file as it was.
    write_file(temp_ / ".cline" / "mcp.json", "[1, 2]");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::cline, launch(temp_.path())));
    EXPECT_EQ(read_file(temp_ / ".cline" / "mcp.json"), "[1, 2]");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::codex, launch(temp_.path())));
}

TEST_F(ConfigFiles, GrokGetsOneBrowserSectionAndItsConnectors)
{
    // The file ends without a newline. One has to be added before the section header, because a
    // TOML table header must start on its own line; a second one gives the blank line.
    write_file(temp_ / ".grok" / "config.toml", "model = \"x\"");
    {
        auto config = write_project_mcp_configs(AgentKind::grok, launch(temp_.path(), {connector(true)}));
        ASSERT_TRUE(config);
        EXPECT_EQ(read_file(temp_ / ".grok" / "config.toml"),
                  "model = \"x\"\n\n[mcp_servers.quillmarrow_browser]\ncommand = \"/opt/qm/quillmarrow\"\n"
                  "args = [\"--quillmarrow-browser-mcp\"]\nenabled = true\nstartup_timeout_sec = 30\n"
                  "\n[mcp_servers.quillmarrow_docs__0123456789abcdef0123]\nurl = \"https://docs.example/mcp\"\n"
                  "enabled = true\nbearer_token_env_var = \"QUILLMARROW_MCP_BEARER_C1\"\n");
    }
    // A section with our name and our argument counts as already present, even without a command.
    // Adding another would define the same TOML table twice, so the file stays unchanged.
    const std::string ours = "[mcp_servers.quillmarrow_browser]\nargs = [\"--quillmarrow-browser-mcp\"]\n";
    write_file(temp_ / ".grok" / "config.toml", ours);
    {
        auto config = write_project_mcp_configs(AgentKind::grok, launch(temp_.path()));
        ASSERT_TRUE(config);
        EXPECT_EQ(read_file(temp_ / ".grok" / "config.toml"), ours);
    }
    // The same name with a foreign command can be neither kept as ours nor joined by a second
    // table, so the write is refused.
    write_file(temp_ / ".grok" / "config.toml", "[mcp_servers.quillmarrow_browser]\ncommand = \"other\"\n");
    EXPECT_FALSE(write_project_mcp_configs(AgentKind::grok, launch(temp_.path())));
}

TEST_F(ConfigFiles, CreatedFilesStayOutOfGitWhileTheyExist)
{
    auto repo = make_repo(temp_ / "repo");
    commit_files(repo, {{"README.md", "hello\n"}});
    write_file(repo / ".git" / "info" / "exclude", "# mine\n*.log\n");
    fs::create_directories(repo / "sub dir");
    // Lists files that are untracked and not ignored, so a path named in info/exclude drops out of
    // the result.
    auto untracked = [&] { return git(repo, {"ls-files", "--others", "--exclude-standard"}); };
    {
        // Both configs are held at once, so the exclude file has to carry two entries, and both
        // must be gone after the scope.
        auto top = write_project_mcp_configs(AgentKind::cline, launch(repo));
        auto nested = write_project_mcp_configs(AgentKind::cursor, launch(repo / "sub dir"));
        ASSERT_TRUE(top && nested);
        EXPECT_TRUE(fs::exists(repo / ".cline" / "mcp.json"));
        EXPECT_TRUE(fs::exists(repo / "sub dir" / ".cursor" / "mcp.json"));
        EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(untracked(), "");
        // Entries are relative to the repository's root, not to the launch folder, and start with
        // a slash so that they match that one path only. The space in "sub dir" is escaped with a
        // backslash.
        EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"),
                  "# mine\n*.log\n/.cline/mcp.json\n/sub\\ dir/.cursor/mcp.json\n");
    }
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

}  // namespace
}  // namespace qm
