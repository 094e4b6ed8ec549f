#include "threads/thread_records.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "run_review/run_review.h"
#include "storage/database.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json/value.hpp>

#include <array>
#include <variant>

namespace qm {

namespace {

// Column 22 of every thread query. A request counts until a later user
// message or completed turn, or until its own answer (same request key).
// Payloads that are not JSON count as having no request id.
constexpr const char* NEEDS_INPUT_EXPRESSION =
    "CASE WHEN workspace_threads.archived_at IS NULL AND (workspace_threads.status IN ('waiting-input', "
    "'\"waiting-input\"') OR EXISTS (SELECT 1 FROM workspace_thread_events requested WHERE requested.thread_id = "
    "workspace_threads.id AND requested.kind IN ('approval-requested', 'question-requested') AND NOT EXISTS "
    "(SELECT 1 FROM workspace_thread_events later WHERE later.thread_id = requested.thread_id AND later.sequence > "
    "requested.sequence AND (later.kind IN ('user-message', 'turn-completed') OR (later.kind = CASE requested.kind "
    "WHEN 'approval-requested' THEN 'approval-resolved' ELSE 'question-resolved' END AND COALESCE(CASE WHEN "
    "json_valid(later.payload_json) THEN json_extract(later.payload_json, '$.requestId') END, later.item_id, "
    "later.id) = COALESCE(CASE WHEN json_valid(requested.payload_json) THEN json_extract(requested.payload_json, "
    "'$.requestId') END, requested.item_id, requested.id)))))) THEN 1 ELSE 0 END AS needs_input";

const std::string& thread_columns()
{
    static const std::string columns =
        std::string("id, workspace_id, tab_id, folder_id, provider, title, model, provider_id, effort, "
                    "permission_mode, status, unread, worktree_path, branch_name, base_commit, provider_session_id, "
                    "created_at, COALESCE(last_activity_at, created_at) AS updated_at, applied_at, archived_at, "
                    "error, last_event_sequence, ") +
        NEEDS_INPUT_EXPRESSION;
    return columns;
}

constexpr const char* NOW_SQL = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// A stored enumeration: first as JSON text (a quoted name), then as a bare name.
template <class Enum, class FromName>
Result<Enum, StorageError> read_enum_column(const Statement& row, int column, FromName from_name)
{
    auto text = TRY(row.text(column));
    if (auto json = parse_optional_json(text); json && json->is_string())
        if (auto value = from_name(std::string_view(json->get_string())))
            return *value;
    if (auto value = from_name(std::string_view(text)))
        return *value;
    return tl::unexpected(StorageError::json("unknown variant `" + text + "`"));
}

Result<AgentKind, StorageError> read_thread_agent_column(const Statement& row, int column)
{
    auto text = TRY(row.text(column));
    if (auto json = parse_optional_json(text))
        if (auto agent = record::read<AgentKind>(*json))
            return *agent;
    if (auto agent = agent_kind_from_id(text))
        return *agent;
    return tl::unexpected(StorageError::json("unknown variant `" + text + "`"));
}

Result<WorkspaceThread, StorageError> map_workspace_thread_row(const Statement& row)
{
    WorkspaceThread thread;
    thread.needs_input = TRY(row.int64(22)) != 0;
    thread.id = TRY(row.text(0));
    thread.workspace_id = TRY(row.text(1));
    thread.tab_id = TRY(row.text(2));
    thread.folder_id = TRY(row.optional_text(3));
    thread.agent = TRY(read_thread_agent_column(row, 4));
    thread.title = TRY(row.text(5));
    thread.model = TRY(row.optional_text(6));
    thread.provider_id = TRY(row.optional_text(7));
    thread.effort = TRY(row.optional_text(8));
    thread.permission_mode = TRY(read_enum_column<ThreadPermissionMode>(row, 9, permission_mode_from_name));
    thread.status = TRY(read_enum_column<WorkspaceThreadStatus>(row, 10, thread_status_from_name));
    thread.unread = TRY(row.int64(11)) != 0;
    thread.worktree_path = TRY(row.text(12));
    thread.branch_name = TRY(row.text(13));
    thread.base_commit = TRY(row.text(14));
    thread.provider_session_id = TRY(row.optional_text(15));
    thread.created_at = TRY(row.text(16));
    thread.updated_at = TRY(row.text(17));
    thread.applied_at = TRY(row.optional_text(18));
    thread.archived_at = TRY(row.optional_text(19));
    thread.last_error = TRY(row.optional_text(20));
    thread.last_event_sequence = TRY(row.int64(21));
    return thread;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view thread_status_name(WorkspaceThreadStatus status)
{
    switch (status) {
    case WorkspaceThreadStatus::idle: return "idle";
    case WorkspaceThreadStatus::starting: return "starting";
    case WorkspaceThreadStatus::running: return "running";
    case WorkspaceThreadStatus::waiting_input: return "waiting-input";
    case WorkspaceThreadStatus::failed: return "failed";
    case WorkspaceThreadStatus::stopped: return "stopped";
    case WorkspaceThreadStatus::archived: return "archived";
    }
    return "idle";
}

std::optional<WorkspaceThreadStatus> thread_status_from_name(std::string_view name)
{
    for (auto status : {WorkspaceThreadStatus::idle, WorkspaceThreadStatus::starting, WorkspaceThreadStatus::running,
                        WorkspaceThreadStatus::waiting_input, WorkspaceThreadStatus::failed,
                        WorkspaceThreadStatus::stopped, WorkspaceThreadStatus::archived})
        if (thread_status_name(status) == name)
            return status;
    return std::nullopt;
}

std::string_view thread_permission_mode_name(ThreadPermissionMode mode)
{
    return mode == ThreadPermissionMode::yolo ? "yolo" : "standard";
}

std::optional<ThreadPermissionMode> permission_mode_from_name(std::string_view name)
{
    if (name == "standard")
        return ThreadPermissionMode::standard;
    if (name == "yolo")
        return ThreadPermissionMode::yolo;
    return std::nullopt;
}

bool is_thread_turn_active(WorkspaceThreadStatus status)
{
    return status == WorkspaceThreadStatus::starting || status == WorkspaceThreadStatus::running ||
           status == WorkspaceThreadStatus::waiting_input;
}

Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Connection& connection,
                                                                           std::string_view thread_id)
{
    auto row = TRY(connection.prepare_cached("SELECT " + thread_columns() + " FROM workspace_threads WHERE id = ?"));
    row.bind(1, thread_id);
    if (!TRY(row.step()))
        return std::nullopt;
    return TRY(map_workspace_thread_row(row));
}

Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Database& database,
                                                                           std::string_view thread_id)
{
    auto storage = TRY(lock_storage(database));
    return load_workspace_thread(*storage, thread_id);
}

Result<std::vector<WorkspaceThread>, StorageError> list_workspace_threads(Database& database,
                                                                          std::string_view workspace_id,
                                                                          const std::optional<std::string>& tab_id)
{
    auto storage = TRY(lock_storage(database));
    auto query = TRY(storage->prepare_cached(
        "SELECT " + thread_columns() + " FROM workspace_threads WHERE workspace_id = ?" +
        (tab_id ? " AND tab_id = ?" : "") + " AND archived_at IS NULL ORDER BY updated_at DESC, rowid DESC"));
    query.bind(1, workspace_id);
    if (tab_id)
        query.bind(2, *tab_id);
    std::vector<WorkspaceThread> threads;
    while (TRY(query.step()))
        threads.push_back(TRY(map_workspace_thread_row(query)));
    return threads;
}

Result<void, StorageError> insert_workspace_thread(Database& database, const WorkspaceThread& thread)
{
    if (!parse_uuid(thread.id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto insert = TRY(storage->prepare_cached(
        "INSERT INTO workspace_threads (id, workspace_id, tab_id, folder_id, provider, title, model, provider_id, "
        "effort, permission_mode, status, unread, worktree_path, branch_name, base_commit, provider_session_id, "
        "created_at, updated_at, applied_at, archived_at, error, last_event_sequence) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    insert.bind(1, thread.id)
        .bind(2, thread.workspace_id)
        .bind(3, thread.tab_id)
        .bind(4, thread.folder_id)
        .bind(5, agent_kind_id(thread.agent))
        .bind(6, thread.title)
        .bind(7, thread.model)
        .bind(8, thread.provider_id)
        .bind(9, thread.effort)
        .bind(10, thread_permission_mode_name(thread.permission_mode))
        .bind(11, thread_status_name(thread.status))
        .bind(12, thread.unread ? 1 : 0)
        .bind(13, thread.worktree_path)
        .bind(14, thread.branch_name)
        .bind(15, thread.base_commit)
        .bind(16, thread.provider_session_id)
        .bind(17, thread.created_at)
        .bind(18, thread.updated_at)
        .bind(19, thread.applied_at)
        .bind(20, thread.archived_at)
        .bind(21, thread.last_error)
        .bind(22, thread.last_event_sequence);
    return insert.run();
}

Result<bool, StorageError> clear_thread_applied(Database& database, std::string_view thread_id)
{
    if (!parse_uuid(thread_id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(
        std::string("UPDATE workspace_threads SET applied_at = NULL, updated_at = ") + NOW_SQL +
        " WHERE id = ? AND applied_at IS NOT NULL AND archived_at IS NULL AND status NOT IN ('starting', "
        "'running', 'waiting-input', 'archived')"));
    update.bind(1, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_status(Database& database, std::string_view thread_id,
                                                       WorkspaceThreadStatus status)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(std::string("UPDATE workspace_threads SET status = ?, updated_at = ") +
                                              NOW_SQL + " WHERE id = ?"));
    update.bind(1, thread_status_name(status)).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_error(Database& database, std::string_view thread_id,
                                                      const std::optional<std::string>& message)
{
    if (message && (message->empty() || message->size() > MAX_THREAD_ERROR_BYTES))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(std::string("UPDATE workspace_threads SET error = ?, updated_at = ") +
                                              NOW_SQL + " WHERE id = ?"));
    update.bind(1, message).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_provider_session(Database& database, std::string_view thread_id,
                                                                 const std::optional<std::string>& session_id)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(
        std::string("UPDATE workspace_threads SET provider_session_id = ?, updated_at = ") + NOW_SQL +
        " WHERE id = ?"));
    update.bind(1, session_id).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

std::string derive_thread_title(std::string_view text)
{
    std::string_view line = text;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!trim(piece).empty()) {
            line = piece;
            break;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // Control characters (a tab, a carriage return) would make the title
    // unstorable; they read as spaces in a heading.
    std::string cleaned;
    for (std::size_t pos = 0; pos < line.size();) {
        auto start = pos;
        auto c = next_code_point(line, pos);
        if (is_control(c))
            cleaned.push_back(' ');
        else
            cleaned.append(line.substr(start, pos - start));
    }
    auto trimmed = trim(cleaned);
    auto title = std::string(leading_characters(trimmed, 80));
    if (title.size() < trimmed.size())
        title += "\u2026";
    return title.empty() ? std::string(DEFAULT_THREAD_TITLE) : title;
}

std::string_view leading_characters(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; seen < count && end < text.size(); ++seen)
        next_code_point(text, end);
    return text.substr(0, end);
}

bool valid_stored_thread_title(std::string_view title)
{
    auto trimmed = trim(title);
    auto chars = character_count(trimmed);
    return chars >= 1 && chars <= 120 && has_no_control_characters(trimmed);
}

Result<bool, StorageError> store_derived_thread_title(Database& database, std::string_view thread_id,
                                                      std::string_view title)
{
    if (!valid_stored_thread_title(title))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(std::string("UPDATE workspace_threads SET title = ?, updated_at = ") +
                                              NOW_SQL + " WHERE id = ? AND title_is_custom = 0"));
    update.bind(1, trim(title)).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

boost::json::value write_workspace_thread_json(const WorkspaceThread& thread) { return record::write(thread); }

RunReviewSource thread_review_run(const WorkspaceThread& thread)
{
    RunReviewSource source;
    source.run_id = thread.id;
    source.base_commit = thread.base_commit;
    source.branch_name = thread.branch_name;
    source.worktree_path = thread.worktree_path;
    source.applied_at = thread.applied_at;
    source.status = is_thread_turn_active(thread.status) ? AgentRunStatus::running : AgentRunStatus::completed;
    return source;
}

bool valid_thread_workspace_id(std::string_view text)
{
    return !text.empty() && text.size() <= 200 && text.find_first_of(std::string_view("/\\\0", 3)) == text.npos &&
           has_no_control_characters(text);
}

Result<WorkspaceSummary, CommandError> load_thread_workspace(Database& database, std::string_view workspace_id)
{
    if (!valid_thread_workspace_id(workspace_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto row = TRY(load_workspace_row(database, workspace_id).map_error(thread_command_error));
    if (!row || !row->is_visible)
        return tl::unexpected(THREAD_NOT_FOUND);
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(THREAD_STORAGE_DATA_INVALID);
    return std::move(*summary);
}

Result<const TerminalTab*, CommandError> find_thread_tab(const WorkspaceSummary& workspace, std::string_view tab_id)
{
    if (!parse_uuid(tab_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    for (const auto& tab : workspace.tabs)
        if (const auto* terminal = std::get_if<TerminalTab>(&tab); terminal && terminal->id == tab_id)
            return terminal;
    return tl::unexpected(THREAD_INVALID_STATE);
}

bool valid_thread_text(const std::optional<std::string>& text, std::size_t max_bytes)
{
    if (!text)
        return true;
    auto trimmed = trim(*text);
    return !trimmed.empty() && trimmed.size() <= max_bytes && has_no_control_characters(trimmed);
}

Result<void, CommandError> validate_thread_model_and_effort(AgentKind agent, const std::optional<std::string>& model,
                                                            const std::optional<std::string>& effort)
{
    if (effort && (!valid_thread_text(effort, 32) || has_non_identifier_char(*effort)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    if (model) {
        if (model->empty() || model->size() > 400 || !has_no_control_characters(*model))
            return tl::unexpected(THREAD_INVALID_ARGUMENT);
        for (std::size_t pos = 0; pos < model->size();)
            if (is_white_space(next_code_point(*model, pos)))
                return tl::unexpected(THREAD_INVALID_ARGUMENT);
    }
    if (is_unsupported_agent(agent))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    const auto& capabilities = agent_cli_capabilities(agent);
    if ((model && !capabilities.model_selection) || (effort && !capabilities.effort_selection))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    return {};
}

bool is_thread_archived(const WorkspaceThread& thread)
{
    return thread.archived_at || thread.status == WorkspaceThreadStatus::archived;
}

Result<void, CommandError> check_thread_idle(const WorkspaceThread& thread)
{
    if (is_thread_archived(thread))
        return tl::unexpected(THREAD_INVALID_STATE);
    if (is_thread_turn_active(thread.status))
        return tl::unexpected(THREAD_BUSY);
    return {};
}

Result<WorkspaceThread, CommandError> load_requested_thread(Database& database, std::string_view thread_id)
{
    if (!parse_uuid(thread_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_workspace_thread(database, thread_id).map_error(thread_command_error));
    if (!thread)
        return tl::unexpected(THREAD_NOT_FOUND);
    return std::move(*thread);
}

Result<Uuid, CommandError> thread_preview_owner(std::string_view thread_id)
{
    static constexpr std::array<std::uint8_t, 6> MASK{0x5a, 0xc3, 0x96, 0x3c, 0xa5, 0x69};
    auto owner = parse_uuid(thread_id);
    if (!owner)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    for (std::size_t i = 0; i < MASK.size(); ++i)
        owner->bytes[10 + i] ^= MASK[i];
    return *owner;
}

}  // namespace qm
