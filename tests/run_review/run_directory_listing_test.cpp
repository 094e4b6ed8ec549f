// A run's worktree folder listed over a real store and real folders.

#include "run_review/run_directory_listing.h"
#include "storage/storage_fixture.h"
#include "team_run_store/team_run_store.h"
#include "teams/team_samples.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::TempDir;
using testing::write_file;

// Has the form of a UUID and is the id of the agent run that Fixture inserts. No team run has it.
constexpr const char* RUN_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A store with one workspace, one task and one agent run whose worktree is
// `worktree`.
struct Fixture {
    // Members are initialised in the order they are declared, and later ones use earlier ones: the
    // workspace needs folder, the worktree needs the workspace, and the database needs data. Keep
    // that order when adding members.
    TempDir data;
    TempDir folder;
    // Links in the temporary path are resolved first, so the stored paths and the absolute paths
    // expected in replies are spelled the same way.
    fs::path workspace = fs::canonical(folder.path());
    // Only a path at this point. The folder comes into being when a test writes files below it.
    fs::path worktree = workspace / "wt";
    std::shared_ptr<Database> database = testing::open_test_store(data.path());

    // The rows go in by dependence: the task names the workspace and the run names the task. The
    // run is completed and has no cleaned_at, so its folder can be listed.
    Fixture()
    {
        exec(*database, "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                        "VALUES ('w', '" +
                            workspace.string() + "', 'w', 'm', 'c', 'x')");
        exec(*database, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                        "VALUES ('t', 'w', 'p', 'completed', 'x', 'x')");
        exec(*database, std::string("INSERT INTO agent_runs (id, task_id, agent, status, worktree_path) VALUES ('") +
                            RUN_ID + "', 't', 'codex', 'completed', '" + worktree.string() + "')");
    }
};

// Returns a std::string so that comparing with a literal compares the text. It takes the error
// itself, so the result must have failed.
std::string code_of(const CommandError& error) { return error.code; }

// Keeps the order of the listing, as the tests check the order as well as the names.
std::vector<std::string> names_of(const std::vector<WorkspaceDirectoryEntry>& listing)
{
    std::vector<std::string> names;
    for (const auto& row : listing)
        names.push_back(row.name);
    return names;
}

TEST(RunDirectoryListing, RunFoldersAreListedFoldersFirstWithoutLeavingTheWorktree)
{
    Fixture f;
    const fs::path& worktree = f.worktree;
    write_file(worktree / "b.txt", "b");
    write_file(worktree / "A.txt", "a");
    write_file(worktree / "src" / "main.c", "m");
    fs::create_directories(worktree / "docs");
    fs::create_directory_symlink(worktree / "docs", worktree / "docs-link");
    TempDir outside;
    fs::create_directory_symlink(outside.path(), worktree / "escape");
    // The request holds the path first and the run id second. An empty path means the worktree
    // itself.
    auto listed = list_agent_run_directory(*f.database, {"", RUN_ID});
    ASSERT_TRUE(listed) << listed.error().code;
    // A link to a folder is sorted among the files and has the kind "file", so docs-link stands at
    // index 4, after docs, src, A.txt and b.txt. The link leading outside is listed too, but not
    // entered.
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"docs", "src", "A.txt", "b.txt", "docs-link", "escape"}));
    EXPECT_TRUE(listed->at(4).is_symbolic_link);
    EXPECT_EQ(listed->at(4).kind, "file");
    auto sub = list_agent_run_directory(*f.database, {"src", RUN_ID});
    ASSERT_TRUE(sub);
    // The relative path counts from the worktree, not from the folder that was listed.
    EXPECT_EQ(sub->at(0).relative_path, "src/main.c");
    // Each cause has its own code: a path climbing upwards, a link that resolves outside, a file
    // where a folder is needed, and an unknown run.
    EXPECT_EQ(code_of(list_agent_run_directory(*f.database, {"../x", RUN_ID}).error()), "INVALID_WORKSPACE_PATH");
    EXPECT_EQ(code_of(list_agent_run_directory(*f.database, {"escape", RUN_ID}).error()), "WORKSPACE_PATH_ESCAPE");
    EXPECT_EQ(code_of(list_agent_run_directory(*f.database, {"b.txt", RUN_ID}).error()), "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(list_agent_run_directory(*f.database, {"", "nope"}).error()), "PATH_UNAVAILABLE");
    // The folder is still on disk, so it is the cleaned_at mark in the row that makes it
    // unavailable.
    exec(*f.database, "UPDATE agent_runs SET cleaned_at = 'x'");
    EXPECT_EQ(code_of(list_agent_run_directory(*f.database, {"", RUN_ID}).error()), "PATH_UNAVAILABLE");
    // The id belongs to an agent run, and the lookup for team runs must not find it.
    EXPECT_EQ(code_of(list_team_run_directory(*f.database, {"", RUN_ID}).error()), "PATH_UNAVAILABLE");
}

TEST(RunDirectoryListing, AListingKeepsItsWrittenForm)
{
    Fixture f;
    write_file(f.worktree / "src" / "main.c", "m");
    fs::create_directory_symlink(f.worktree / "src", f.worktree / "link");
    auto listed = list_agent_run_directory(*f.database, {"", RUN_ID});
    ASSERT_TRUE(listed) << listed.error().code;
    const auto root = f.worktree.string();
    // The link keeps its own path in absolutePath rather than that of its target. The root is
    // pasted into the JSON as it stands, so it must not contain characters that JSON escapes.
    EXPECT_EQ(boost::json::serialize(record::write(*listed)),
              R"([{"absolutePath":")" + root +
                  R"(/src","isSymbolicLink":false,"kind":"directory","name":"src",)"
                  R"("relativePath":"src"},{"absolutePath":")" +
                  root +
                  R"(/link","isSymbolicLink":true,"kind":"file",)"
                  R"("name":"link","relativePath":"link"}])");
}

// The folder and its stored path stay the same throughout the loop, so the status alone decides
// whether it is listed.
TEST(RunDirectoryListing, ATeamRunsIntegrationWorktreeIsListedOnlyWhileItAwaitsReview)
{
    Fixture f;
    fs::path integration = f.workspace / "integration";
    write_file(integration / "merged.txt", "m");
    auto run = insert_team_run(*f.database, "p", testing::sample_team(), "w");
    ASSERT_TRUE(run);
    // There is no WHERE clause because the store holds a single team run. The same goes for the
    // updates below.
    exec(*f.database, "UPDATE team_runs SET integration_worktree_path = '" + integration.string() + "'");
    struct Case {
        std::string status;
        std::string code;  // empty where the folder is listed
    };
    const Case cases[] = {
        {"integrating", "PATH_UNAVAILABLE"},
        {"awaiting-review", ""},
        {"ready-to-apply", ""},
        {"completed", "PATH_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        exec(*f.database, "UPDATE team_runs SET status = '" + c.status + "'");
        auto listed = list_team_run_directory(*f.database, {"", run->id});
        if (c.code.empty()) {
            ASSERT_TRUE(listed) << c.status << ": " << listed.error().code;
            EXPECT_EQ(names_of(*listed), std::vector<std::string>{"merged.txt"}) << c.status;
        } else {
            ASSERT_FALSE(listed) << c.status;
            EXPECT_EQ(code_of(listed.error()), c.code) << c.status;
        }
    }
    // A status that permits listing is not enough: without a stored path there is no folder to
    // show.
    exec(*f.database, "UPDATE team_runs SET status = 'awaiting-review', integration_worktree_path = NULL");
    EXPECT_EQ(code_of(list_team_run_directory(*f.database, {"", run->id}).error()), "PATH_UNAVAILABLE");
}

TEST(RunDirectoryListing, ListingsOrderNamesByTheirFullUnicodeLowerCase)
{
    Fixture f;
    const fs::path& worktree = f.worktree;
    // Lower-cased, "Ärger" sorts after "äpfel" and "Σb" after "σa"; by their
    // upper-case bytes they would come first.
    for (const char* name : {"Ärger.txt", "äpfel.txt", "Σb.txt", "σa.txt", "Zebra.txt", "zebra.txt"})
        write_file(worktree / name, "x");
    auto listed = list_agent_run_directory(*f.database, {"", RUN_ID});
    ASSERT_TRUE(listed) << listed.error().code;
    EXPECT_EQ(names_of(*listed),
              (std::vector<std::string>{"Zebra.txt", "zebra.txt", "äpfel.txt", "Ärger.txt", "σa.txt", "Σb.txt"}));
}

}  // namespace
}  // namespace qm
