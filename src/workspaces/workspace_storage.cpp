#include "workspaces/workspace_storage.h"

#include "common/command_error.h"
#include "common/text.h"
#include "git/git.h"
#include "storage/database.h"
#include "storage/stored_json.h"

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t MAX_IDENTIFIER_BYTES = 256;

const std::string STORED_WORKSPACE_BY_ID_SQL = std::string("SELECT ") + WORKSPACE_COLUMNS + " FROM workspaces WHERE id = ?";
const std::string WORKSPACE_BY_PATH_SQL =
    std::string("SELECT ") + WORKSPACE_COLUMNS + " FROM workspaces WHERE path = ?";
const std::string UPSERT_SQL =
    "INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,is_git_repository,repository_path,"
    "project_id,terminal_profiles_json,active_tab_id,pane_layout_json,is_visible,last_opened_at) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET name=excluded.name,"
    "branch=excluded.branch,dirty_files=excluded.dirty_files,head_commit=excluded.head_commit,"
    "is_git_repository=excluded.is_git_repository,repository_path=excluded.repository_path,"
    "project_id=excluded.project_id,terminal_profiles_json=excluded.terminal_profiles_json,"
    "active_tab_id=excluded.active_tab_id,pane_layout_json=excluded.pane_layout_json,is_visible=1,"
    "last_opened_at=excluded.last_opened_at";

// Drops the terminals that can no longer be run; a tab that lost one also
// loses its saved grid, which no longer matches its terminals.
Result<void, CommandError> drop_retired_terminals(TerminalTab& tab)
{
    auto before = tab.terminals.size();
    std::erase_if(tab.terminals, [](const TerminalProfile& p) { return is_retired_terminal_kind(p.kind); });
    if (tab.terminals.size() == before)
        return {};
    tab.sizes.reset();
    if (tab.terminals.empty()) {
        tab.active_terminal_id = TRY(new_workspace_identifier());
        return {};
    }
    bool active_remains = std::any_of(tab.terminals.begin(), tab.terminals.end(),
                                      [&](const TerminalProfile& p) { return p.id == tab.active_terminal_id; });
    if (!active_remains)
        tab.active_terminal_id = tab.terminals.front().id;
    return {};
}

}  // namespace

bool valid_identifier(std::string_view text)
{
    if (text.empty() || text.size() > MAX_IDENTIFIER_BYTES)
        return false;
    if (text.find_first_of("/\\") != std::string_view::npos)
        return false;
    return has_no_control_characters(text);
}

namespace {

Result<std::optional<StoredWorkspaceRow>, StorageError> load_one_row(Database& database, const std::string& sql,
                                                                     std::string_view key)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(sql));
    statement.bind(1, key);
    if (!TRY(statement.step()))
        return std::optional<StoredWorkspaceRow>();
    return std::optional<StoredWorkspaceRow>(TRY(map_workspace_row(statement)));
}

}  // namespace

Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row(Database& database, std::string_view id)
{
    return load_one_row(database, STORED_WORKSPACE_BY_ID_SQL, id);
}

Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row_by_path(Database& database,
                                                                                   std::string_view path)
{
    return load_one_row(database, WORKSPACE_BY_PATH_SQL, path);
}

Result<StoredWorkspaceRow, CommandError> load_visible_workspace_record(Database& database, std::string_view id)
{
    if (!valid_identifier(id))
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto row = TRY(load_workspace_row(database, id).map_error(to_command_error));
    if (!row || !row->is_visible)
        return unexpected(WORKSPACE_NOT_FOUND);
    return std::move(*row);
}

Result<WorkspaceSummary, CommandError> decode_workspace_summary(StoredWorkspaceRow row)
{
    // The same reading rules as visit_workspace_summary over the row's
    // members, without building the intermediate object.
    if (!row.active_tab_id)
        return unexpected(STORAGE_DATA_INVALID);
    WorkspaceSummary summary;
    auto tabs = read_workspace_tabs(row.tabs);
    if (!tabs)
        return unexpected(STORAGE_DATA_INVALID);
    if (row.pane_layout) {
        auto layout = pane_layout_from_json(*row.pane_layout);
        if (!layout)
            return unexpected(STORAGE_DATA_INVALID);
        summary.pane_layout = std::move(*layout);
    }
    summary.active_tab_id = std::move(*row.active_tab_id);
    summary.branch = std::move(row.branch);
    summary.dirty_files = row.dirty_files;
    summary.head_commit = std::move(row.head_commit);
    summary.id = std::move(row.id);
    summary.is_git_repository = row.is_git_repository;
    summary.name = std::move(row.name);
    summary.path = std::move(row.path);
    summary.project_id = std::move(row.project_id);
    summary.repository_path = std::move(row.repository_path);
    summary.tabs = std::move(*tabs);
    for (auto& tab : summary.tabs)
        if (auto* terminal_tab = std::get_if<TerminalTab>(&tab))
            TRY(drop_retired_terminals(*terminal_tab));
    return summary;
}

Result<WorkspaceSummary, CommandError> load_workspace_summary(Database& database, std::string_view id)
{
    return decode_workspace_summary(TRY(load_visible_workspace_record(database, id)));
}

Result<void, CommandError> save_workspace_summary(Database& database, const WorkspaceSummary& summary)
{
    auto written = workspace_summary_to_json(summary);
    StoredWorkspaceRow row;
    row.id = summary.id;
    row.path = summary.path;
    row.name = summary.name;
    row.branch = summary.branch;
    row.head_commit = summary.head_commit;
    row.dirty_files = summary.dirty_files;
    row.is_git_repository = summary.is_git_repository;
    row.repository_path = summary.repository_path;
    row.project_id = summary.project_id;
    row.active_tab_id = summary.active_tab_id;
    row.tabs = std::move(written["tabs"]);
    if (auto* layout = written.if_contains("paneLayout"))
        row.pane_layout = std::move(*layout);
    row.last_opened_at = now_rfc3339();
    row.is_visible = true;
    return upsert_workspace_row(database, row).map_error(to_command_error);
}

Result<void, StorageError> upsert_workspace_row(Database& database, const StoredWorkspaceRow& row)
{
    auto tabs_text = to_stored_json_text(row.tabs);
    std::optional<std::string> layout_text;
    if (row.pane_layout)
        layout_text = to_stored_json_text(*row.pane_layout);

    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(UPSERT_SQL));
    statement.bind(1, row.id)
        .bind(2, row.path)
        .bind(3, row.name)
        .bind(4, row.branch)
        .bind(5, row.dirty_files)
        .bind(6, row.head_commit)
        .bind(7, row.is_git_repository ? 1 : 0)
        .bind(8, row.repository_path)
        .bind(9, row.project_id)
        .bind(10, tabs_text)
        .bind(11, row.active_tab_id)
        .bind(12, layout_text)
        .bind(13, row.is_visible ? 1 : 0)
        .bind(14, row.last_opened_at);
    return statement.run();
}

}  // namespace qm
