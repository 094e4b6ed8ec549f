#include "runs/run_records.h"

#include "common/json/json_text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"

#include <boost/json/parse.hpp>

#include <chrono>

namespace qm {

namespace {


Result<std::string, StorageError> new_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(storage_access_error("no random source: " + id.error()));
    return id->hyphenated();
}

constexpr const char* RUN_SQL =
    "SELECT id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, cleaned_at, model, "
    "provider_id, effort, unread, needs_input, pid, exit_code, started_at, finished_at FROM agent_runs WHERE id = ?";
constexpr const char* EVENTS_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json FROM "
    "(SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE run_id = ? ORDER BY sequence DESC LIMIT ?) ORDER BY sequence ASC";
constexpr const char* OUTPUT_SQL =
    "SELECT run_id, id, occurred_at, sequence, stream, text FROM (SELECT run_id, id, occurred_at, sequence, stream, "
    "text FROM run_output WHERE run_id = ? ORDER BY sequence DESC LIMIT ?) ORDER BY sequence ASC";

// The mappers of the lifecycle batch report an unknown vocabulary text as an
// access error; a stored text outside its vocabulary is a Json error here.
StorageError as_json_error(StorageError error)
{
    if (error.kind() == StorageError::Kind::Sqlite)
        if (auto cause = error.cause();
            cause && (cause->find("unknown ") != std::string::npos || cause->find("payload") != std::string::npos))
            return StorageError::json(*cause);
    return error;
}

Result<bool, StorageError> run_update(Database& database, const char* sql,
                                      const std::function<void(Statement&)>& bind)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(sql));
    bind(statement);
    TRY(statement.run());
    return guard->changes() > 0;
}

}  // namespace

std::string task_status_string(TaskStatus status) { return record::enum_name(status); }
std::string agent_run_status_text(AgentRunStatus status) { return record::enum_name(status); }

bool is_final_run_status(AgentRunStatus status)
{
    return status == AgentRunStatus::completed || status == AgentRunStatus::failed ||
           status == AgentRunStatus::cancelled;
}

Result<std::optional<FoundryVerification>, StorageError> load_foundry_verification(Connection& connection,
                                                                                   const std::string& run_id)
{
    auto row = TRY(connection.prepare_cached(
        "SELECT run_id, status, fingerprint, started_at, finished_at FROM foundry_verifications WHERE run_id = ?"));
    row.bind(1, run_id);
    if (!TRY(row.step()))
        return std::optional<FoundryVerification>();
    auto verification = TRY(map_verification_row(row).map_error(as_json_error));
    auto checks = TRY(connection.prepare_cached(
        "SELECT run_id, check_id, label, command, required, status, started_at, finished_at, exit_code, "
        "duration_ms, output FROM foundry_check_results WHERE run_id = ? ORDER BY rowid ASC"));
    checks.bind(1, run_id);
    while (TRY(checks.step()))
        verification.checks.push_back(TRY(map_check_row(checks).map_error(as_json_error)).second);
    return std::optional<FoundryVerification>(std::move(verification));
}

Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, const std::string& run_id)
{
    std::optional<AgentRun> run;
    {
        auto row = TRY(connection.prepare_cached(RUN_SQL));
        row.bind(1, run_id);
        if (!TRY(row.step()))
            return run;
        run = TRY(map_agent_run_row(row).map_error(as_json_error));
    }
    std::vector<AgentRunEvent> events;
    {
        auto rows = TRY(connection.prepare_cached(EVENTS_SQL));
        rows.bind(1, run_id).bind(2, RUN_EVENT_LIMIT);
        while (TRY(rows.step()))
            events.push_back(TRY(map_run_event_row(rows).map_error(as_json_error)));
    }
    if (!events.empty())
        run->events = std::move(events);
    {
        auto rows = TRY(connection.prepare_cached(OUTPUT_SQL));
        rows.bind(1, run_id).bind(2, RUN_OUTPUT_LIMIT);
        while (TRY(rows.step()))
            run->output.push_back(TRY(map_run_output_row(rows).map_error(as_json_error)).second);
    }
    run->verification = TRY(load_foundry_verification(connection, run_id));
    return run;
}

Result<std::optional<AgentRun>, StorageError> lock_and_load_agent_run(Database& database, const std::string& run_id)
{
    auto guard = TRY(lock_storage(database));
    return load_agent_run(*guard, run_id);
}

Result<std::optional<AgentTask>, StorageError> load_agent_task(Connection& connection, const std::string& task_id)
{
    std::optional<AgentTask> task;
    {
        auto row = TRY(connection.prepare_cached(
            "SELECT created_at, id, prompt, status, team_run_id, updated_at, workspace_id FROM tasks WHERE id = ?"));
        row.bind(1, task_id);
        if (!TRY(row.step()))
            return task;
        task = TRY(map_task_row(row).map_error(as_json_error));
    }
    std::vector<std::string> run_ids;
    {
        auto rows = TRY(connection.prepare_cached("SELECT id FROM agent_runs WHERE task_id = ? ORDER BY rowid ASC"));
        rows.bind(1, task_id);
        while (TRY(rows.step()))
            run_ids.push_back(TRY(rows.text(0)));
    }
    for (const auto& id : run_ids) {
        auto run = TRY(load_agent_run(connection, id));
        if (!run)
            return tl::unexpected(StorageError::validation());
        task->runs.push_back(std::move(*run));
    }
    return task;
}

Result<std::optional<AgentTask>, StorageError> lock_and_load_task(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    return load_agent_task(*guard, task_id);
}

Result<AgentTask, StorageError> insert_task_row(Database& database, const std::string& prompt,
                                                const std::string& workspace_id,
                                                const std::optional<std::string>& team_run_id)
{
    auto id = TRY(new_id());
    auto now = now_rfc3339();
    auto guard = TRY(lock_storage(database));
    {
        auto insert = TRY(guard->prepare_cached(
            "INSERT INTO tasks (id, workspace_id, team_run_id, prompt, status, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)"));
        insert.bind(1, id).bind(2, workspace_id).bind(3, team_run_id).bind(4, prompt).bind(5, "queued");
        insert.bind(6, now).bind(7, now);
        TRY(insert.run());
    }
    auto task = TRY(load_agent_task(*guard, id));
    if (!task)
        return tl::unexpected(StorageError::validation());
    return std::move(*task);
}

Result<AgentRun, StorageError> insert_agent_run_row(Database& database, const std::string& task_id, AgentKind agent,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& effort)
{
    auto id = TRY(new_id());
    auto guard = TRY(lock_storage(database));
    {
        auto insert = TRY(guard->prepare_cached(
            "INSERT INTO agent_runs (id, task_id, agent, status, model, provider_id, effort) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)"));
        insert.bind(1, id).bind(2, task_id).bind(3, std::string(agent_kind_id(agent))).bind(4, "queued");
        insert.bind(5, model).bind(6, provider_id).bind(7, effort);
        TRY(insert.run());
    }
    auto run = TRY(load_agent_run(*guard, id));
    if (!run)
        return tl::unexpected(StorageError::validation());
    return std::move(*run);
}

Result<bool, StorageError> mark_agent_run_preparing(Database& database, const std::string& run_id,
                                                    const std::string& worktree_path, const std::string& branch,
                                                    const std::string& base_commit)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'preparing', branch_name = ?, worktree_path = ?, "
                      "base_commit = ? WHERE id = ? AND status = 'queued'",
                      [&](Statement& s) { s.bind(1, branch).bind(2, worktree_path).bind(3, base_commit).bind(4, run_id); });
}

Result<bool, StorageError> mark_agent_run_running(Database& database, const std::string& run_id,
                                                  std::optional<std::int64_t> pid)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'running', pid = ?, started_at = COALESCE(started_at, ?) "
                      "WHERE id = ? AND status IN ('queued', 'preparing', 'hibernated')",
                      [&](Statement& s) {
                          if (pid)
                              s.bind(1, *pid);
                          else
                              s.bind(1, std::nullopt);
                          s.bind(2, now_rfc3339()).bind(3, run_id);
                      });
}

Result<bool, StorageError> finish_agent_run(Database& database, const std::string& run_id, AgentRunStatus status,
                                            std::optional<std::int64_t> exit_code)
{
    auto text = agent_run_status_text(status);
    return run_update(database,
                      "UPDATE agent_runs SET status = ?, pid = NULL, exit_code = ?, "
                      "finished_at = COALESCE(finished_at, ?), "
                      "unread = CASE WHEN ? = 'cancelled' THEN unread ELSE 1 END "
                      "WHERE id = ? AND (status NOT IN ('completed', 'failed', 'cancelled') OR status = ?)",
                      [&](Statement& s) {
                          s.bind(1, text);
                          if (exit_code)
                              s.bind(2, *exit_code);
                          else
                              s.bind(2, std::nullopt);
                          s.bind(3, now_rfc3339()).bind(4, text).bind(5, run_id).bind(6, text);
                      });
}

Result<bool, StorageError> mark_agent_run_hibernated(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'hibernated', pid = NULL, exit_code = NULL, finished_at = NULL, "
                      "needs_input = 0 WHERE id = ? AND status IN ('completed', 'failed', 'hibernated') "
                      "AND cleaned_at IS NULL AND worktree_path != ''",
                      [&](Statement& s) { s.bind(1, run_id); });
}

Result<bool, StorageError> hibernate_agent_run_row(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'hibernated', pid = NULL WHERE id = ? "
                      "AND status IN ('queued', 'preparing', 'running')",
                      [&](Statement& s) { s.bind(1, run_id); });
}

Result<bool, StorageError> mark_agent_run_cleaned(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET cleaned_at = COALESCE(cleaned_at, ?), pid = NULL WHERE id = ? "
                      "AND status IN ('completed', 'failed', 'cancelled')",
                      [&](Statement& s) { s.bind(1, now_rfc3339()).bind(2, run_id); });
}

Result<void, StorageError> cancel_task_rows(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    auto now = now_rfc3339();
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        auto task = TRY(connection.prepare_cached("UPDATE tasks SET status = 'cancelled', updated_at = ? WHERE id = ?"));
        task.bind(1, now).bind(2, task_id);
        TRY(task.run());
        auto runs = TRY(connection.prepare_cached(
            "UPDATE agent_runs SET status = 'cancelled', pid = NULL, finished_at = ? WHERE task_id = ? "
            "AND status NOT IN ('completed', 'failed', 'cancelled')"));
        runs.bind(1, now).bind(2, task_id);
        return runs.run();
    });
}

Result<bool, StorageError> delete_task_row(Database& database, const std::string& task_id)
{
    return run_update(database, "DELETE FROM tasks WHERE id = ?", [&](Statement& s) { s.bind(1, task_id); });
}

Result<bool, StorageError> delete_agent_run_row(Database& database, const std::string& run_id)
{
    return run_update(database, "DELETE FROM agent_runs WHERE id = ?", [&](Statement& s) { s.bind(1, run_id); });
}

Result<void, StorageError> set_agent_runs_unread(Database& database, const std::vector<std::string>& run_ids,
                                                 bool unread)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        for (const auto& id : run_ids) {
            auto update = TRY(connection.prepare_cached("UPDATE agent_runs SET unread = ? WHERE id = ?"));
            update.bind(1, unread ? 1 : 0).bind(2, id);
            TRY(update.run());
        }
        return {};
    });
}

std::optional<EventRefs> resolve_run_event_refs(Database& database, const std::string& task_id,
                                                const std::optional<std::string>& run_id)
{
    auto task = lock_and_load_task(database, task_id);
    if (!task || !*task)
        return std::nullopt;
    EventRefs refs;
    refs.run_id = run_id;
    refs.task_id = (*task)->id;
    refs.team_run_id = (*task)->team_run_id;
    refs.workspace_id = (*task)->workspace_id;
    // Work items belong to team runs, which keep them in their own store;
    // until team runs exist no work item can name the run.
    return refs;
}

void record_timeline_event(Database& database, const EventRefs& refs, std::string_view type,
                           std::string_view source, std::string_view summary, boost::json::object payload)
{
    TimelinePayloadEntries entries;
    for (auto& entry : payload)
        entries.emplace_back(std::string(entry.key()), std::move(entry.value()));
    record_timeline_event_entries(database, refs, std::string(type), std::string(source), std::string(summary),
                                  std::move(entries));
}

Result<std::vector<std::string>, StorageError> load_plugin_connection_ids(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached("SELECT id FROM plugin_connections ORDER BY lower(name), id"));
    std::vector<std::string> ids;
    while (TRY(rows.step()))
        ids.push_back(TRY(rows.text(0)));
    return ids;
}

Result<std::vector<AssignedSkillBlock>, StorageError> load_assigned_skills(Database& database,
                                                                          std::string_view target_kind,
                                                                          const std::string& target_id)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        "SELECT s.slug, COALESCE(v.version, 0), COALESCE(v.skill_markdown, '') FROM capability_bindings b "
        "JOIN skills s ON s.id = b.capability_id LEFT JOIN skill_versions v ON v.id = s.current_version_id "
        "WHERE b.capability_kind = 'skill' AND b.enabled = 1 AND s.enabled = 1 AND b.target_kind = ? "
        "AND b.target_id = ? ORDER BY lower(s.name), s.id"));
    rows.bind(1, target_kind).bind(2, target_id);
    std::vector<AssignedSkillBlock> skills;
    while (TRY(rows.step()))
        skills.push_back({TRY(rows.text(0)), TRY(rows.int64(1)), TRY(rows.text(2))});
    return skills;
}

Result<void, StorageError> save_capability_bindings(Database& database, std::string_view target_kind,
                                                    const std::string& target_id,
                                                    const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& plugin_ids)
{
    auto now = format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < skill_ids.size() + plugin_ids.size(); ++i)
        ids.push_back(TRY(new_id()));
    auto guard = TRY(lock_storage(database));
    TRY(guard->execute("BEGIN"));
    auto body = [&](Connection& connection) -> Result<void, StorageError> {
        auto exists = [&](const char* sql, const std::string& id) -> Result<bool, StorageError> {
            auto row = TRY(connection.prepare_cached(sql));
            row.bind(1, id);
            TRY(row.step());
            return TRY(row.int64(0)) != 0;
        };
        for (const auto& id : skill_ids)
            if (!TRY(exists("SELECT EXISTS(SELECT 1 FROM skills WHERE id = ?1)", id)))
                return tl::unexpected(StorageError::validation());
        for (const auto& id : plugin_ids)
            if (!TRY(exists("SELECT EXISTS(SELECT 1 FROM plugin_connections WHERE id = ?1)", id)))
                return tl::unexpected(StorageError::validation());
        auto selection = TRY(connection.prepare_cached(
            "INSERT INTO capability_selections (target_kind, target_id, updated_at) VALUES (?, ?, ?) "
            "ON CONFLICT(target_kind, target_id) DO UPDATE SET updated_at=excluded.updated_at"));
        selection.bind(1, target_kind).bind(2, target_id).bind(3, now);
        TRY(selection.run());
        auto clear = TRY(connection.prepare_cached("DELETE FROM capability_bindings WHERE target_kind=? AND target_id=?"));
        clear.bind(1, target_kind).bind(2, target_id);
        TRY(clear.run());
        std::size_t next = 0;
        auto bind_all = [&](const std::vector<std::string>& list, const char* kind) -> Result<void, StorageError> {
            for (const auto& capability : list) {
                auto insert = TRY(connection.prepare_cached(
                    "INSERT INTO capability_bindings (id, capability_kind, capability_id, target_kind, target_id, "
                    "mode, enabled, created_at) VALUES (?, ?, ?, ?, ?, 'explicit', 1, ?)"));
                insert.bind(1, ids[next++]).bind(2, kind).bind(3, capability).bind(4, target_kind);
                insert.bind(5, target_id).bind(6, now);
                TRY(insert.run());
            }
            return {};
        };
        TRY(bind_all(skill_ids, "skill"));
        return bind_all(plugin_ids, "plugin");
    };
    auto outcome = body(*guard);
    if (!outcome) {
        guard->rollback_if_open();
        return outcome;
    }
    return guard->finish_transaction();
}

}  // namespace qm
