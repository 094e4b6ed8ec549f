/*
 * Builds the workspace and store that the index tests run on, and reads the index tables back as
 * text. SetUp has to run before the other helpers, because it fills the root folder and the
 * application state they use. Rows are read with plain SQL under the storage lock, so a test can
 * check what was stored without going through the index's own queries.
 */
#include "index_fixture.h"

#include "storage/database.h"
#include "support/wait.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <thread>

namespace qm::testing {

namespace fs = std::filesystem;

void IndexFixture::SetUp()
{
    // Resolved first, so that root holds no symbolic link even where the temporary folder is
    // reached through one.
    root = fs::canonical(temp.path()) / "project";
    fs::create_directories(root);
    // The store lies beside the project folder, not in it, so its own files are never part of the
    // indexed tree.
    auto opened = open_application_state(temp.path() / "data");
    ASSERT_TRUE(opened) << opened.error().debug_string();
    state.emplace(std::move(*opened));
    add_workspace(workspace_id, root);
}

void IndexFixture::add_workspace(const std::string& id, const fs::path& path, bool visible)
{
    StoredWorkspaceRow row;
    row.id = id;
    row.path = path.string();
    row.name = id;
    row.tabs = boost::json::array{};
    row.active_tab_id = "";
    // The row always goes in as visible; hide_workspace then changes it when asked.
    row.is_visible = true;
    row.last_opened_at = "2025-01-01T00:00:00Z";
    ASSERT_TRUE(upsert_workspace_row(database(), row));
    if (!visible)
        hide_workspace(id);
}

void IndexFixture::hide_workspace(const std::string& id)
{
    auto guard = lock_storage(database());
    ASSERT_TRUE(guard);
    auto hide = (*guard)->prepare("UPDATE workspaces SET is_visible = 0 WHERE id = ?");
    ASSERT_TRUE(hide);
    hide->bind(1, id);
    ASSERT_TRUE(hide->run());
}

void IndexFixture::write(const std::string& relative_path, const std::string& text)
{
    fs::create_directories((root / relative_path).parent_path());
    write_file(root / relative_path, text);
}

bool IndexFixture::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // The full name is needed because the member of the same name hides the free function. The
    // condition is checked about every 5 ms.
    return qm::testing::wait_until(done, limit, std::chrono::milliseconds(5));
}

bool IndexFixture::wait_settled(RepositoryIndexWorker& worker, std::chrono::milliseconds limit)
{
    // Ready alone is not enough while an invalidation is still queued. A worker that stays in
    // Error runs into the limit and gives false.
    return wait_until([&] { return worker.status() == WorkspaceIndexStatus::Ready && worker.pending.load() == 0; },
                      limit);
}

std::vector<std::string> IndexFixture::index_rows(const std::string& id)
{
    std::vector<std::string> rows;
    auto guard = lock_storage(database());
    EXPECT_TRUE(guard);
    // The leading word tells the three kinds of row apart. COALESCE is needed because joining a
    // NULL would turn the whole line into NULL.
    const char* queries[] = {
        "SELECT 'file|' || relative_path || '|' || revision || '|' || size || '|' || language || '|' || status || "
        "'|' || COALESCE(error, '') FROM workspace_index_files WHERE workspace_id = ?",
        "SELECT 'symbol|' || relative_path || '|' || symbol_id || '|' || kind || '|' || name || '|' || start_line || "
        "':' || start_column || '-' || end_line || ':' || end_column FROM workspace_index_symbols WHERE "
        "workspace_id = ?",
        "SELECT 'import|' || relative_path || '|' || import_id || '|' || kind || '|' || source || '|' || line FROM "
        "workspace_index_imports WHERE workspace_id = ?",
    };
    for (const char* sql : queries) {
        auto select = (*guard)->prepare(sql);
        EXPECT_TRUE(select);
        select->bind(1, id);
        while (*select->step())
            rows.push_back(*select->text(0));
    }
    // Makes the result independent of the query order and puts file lines before import lines, and
    // those before symbol lines.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> IndexFixture::indexed_paths(const std::string& id)
{
    std::vector<std::string> paths;
    // "file|" is 5 characters long, so in "file|a.rs|..." the next bar is at 9 and the path takes
    // 9 - 5 = 4 characters.
    for (const auto& row : index_rows(id))
        if (row.rfind("file|", 0) == 0)
            paths.push_back(row.substr(5, row.find('|', 5) - 5));
    return paths;
}

}  // namespace qm::testing
