/*
 * Opens databases with the legacy schema through open_store and checks how their workspaces are
 * tied to projects. The first test seeds workspaces before the opening and expects a project for
 * each folder. The second adds a workspace after the column exists and expects later openings to
 * leave it alone.
 */
#include "storage/migrations/projects_migration.h"

#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::query;

TEST(ProjectsImport, EachWorkspaceGetsTheProjectOfItsFolder)
{
    testing::TempDir temp;
    // The rows cover two folders sharing one repository, a folder without a repository path, and a
    // folder that already has a project.
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + R"sql(
      ALTER TABLE workspaces ADD COLUMN repository_path TEXT;
      INSERT INTO projects (id, path, name, repository_path, default_branch, created_at)
        VALUES ('p-existing', '/src/shared', 'Shared', '/src/shared', 'trunk', '2020-01-01T00:00:00.000Z');
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at, repository_path) VALUES
        ('api', '/src/repo-api', 'api', 'main', 'c', '2024-01-01T00:00:00.000Z', '/src/repo'),
        ('web', '/src/repo-web', 'web', 'feature', 'c', '2024-02-01T00:00:00.000Z', '/src/repo'),
        ('loose', '/src/loose', 'loose', 'dev', 'c', '2024-03-01T00:00:00.000Z', NULL),
        ('shared', '/src/shared', 'shared', 'main', 'c', '2024-04-01T00:00:00.000Z', '/src/shared');
    )sql");
    auto store = open_store(temp.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    auto& database = *store->database;

    auto projects = query(database, "SELECT p.path, p.name, p.repository_path, p.default_branch, p.created_at, p.kind "
                                    "FROM projects p ORDER BY p.path");
    // Projects follow the workspace's folder, not its repository, so 'api' and 'web' get one each
    // although both name /src/repo. An imported project takes the workspace's branch and
    // last_opened_at, and 'loose' falls back to its own path as repository. '/src/shared' keeps
    // its stored name, branch and date.
    EXPECT_EQ(projects,
              (std::vector<testing::Row>{
                  {"/src/loose", "Imported loose", "/src/loose", "dev", "2024-03-01T00:00:00.000Z", "git"},
                  {"/src/repo-api", "Imported api", "/src/repo", "main", "2024-01-01T00:00:00.000Z", "git"},
                  {"/src/repo-web", "Imported web", "/src/repo", "feature", "2024-02-01T00:00:00.000Z", "git"},
                  {"/src/shared", "Shared", "/src/shared", "trunk", "2020-01-01T00:00:00.000Z", "git"},
              }));
    auto links = query(database, "SELECT w.id, p.path FROM workspaces w JOIN projects p ON p.id = w.project_id "
                                 "ORDER BY w.id");
    EXPECT_EQ(links, (std::vector<testing::Row>{{"api", "/src/repo-api"},
                                                {"loose", "/src/loose"},
                                                {"shared", "/src/shared"},
                                                {"web", "/src/repo-web"}}));
    EXPECT_EQ(testing::query_value(database, "SELECT project_id FROM workspaces WHERE id = 'shared'"), "p-existing");
    for (const auto& row : query(database, "SELECT id FROM projects WHERE id != 'p-existing'")) {
        // New ids are version 4 UUIDs in text form: 36 characters, with the version digit at index
        // 14, after 8 + 1 + 4 + 1 characters.
        ASSERT_EQ(row[0]->size(), 36u);
        EXPECT_EQ((*row[0])[14], '4') << *row[0];
    }
}

TEST(ProjectsImport, RunsOnlyInTheOpeningThatAddsTheColumn)
{
    testing::TempDir temp;
    testing::write_legacy_database(temp.path(), testing::LEGACY_SCHEMA);
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(testing::query_value(*store->database, "SELECT COUNT(*) FROM projects"), "0");
    // This row arrives after the first opening has added project_id, so it has no project, just
    // like a row the import would have picked up.
    testing::exec(*store->database, "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                                    "VALUES ('later', '/later', 'later', 'm', 'c', 'x')");
    // The second opening finds the column present and skips the import: no project appears and
    // project_id stays NULL.
    store = open_store(temp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(testing::query_value(*store->database, "SELECT COUNT(*) FROM projects"), "0");
    EXPECT_EQ(testing::query_value(*store->database, "SELECT project_id FROM workspaces"), std::nullopt);
}

}  // namespace
}  // namespace qm
