/*
 * Stores which skills and plugins are bound to a target, and separately whether that target's set
 * was chosen explicitly. The two loaders that take a Database lock it themselves, while the
 * functions that take a Connection neither lock nor open a transaction. Replacing a target's set
 * writes its selection row, clears its old bindings and inserts the new ones, so a failure partway
 * leaves the earlier statements for the caller to roll back. The routine functions work on the
 * same rows with the target kind fixed to "routine".
 */
#include "capabilities/capability_store.h"

#include "storage/database.h"
#include "storage/statement_rows.h"

namespace qm {

namespace {

// Columns are read by position, so this order must match the SELECT in load_capability_bindings.
// The first column that fails to read ends the call with its error.
Result<CapabilityBinding, StorageError> read_binding(const Statement& rows)
{
    CapabilityBinding binding;
    binding.id = TRY(rows.text(0));
    binding.capability_kind = TRY(rows.text(1));
    binding.capability_id = TRY(rows.text(2));
    binding.target_kind = TRY(rows.text(3));
    binding.target_id = TRY(rows.text(4));
    binding.mode = TRY(rows.text(5));
    binding.enabled = TRY(rows.int64(6)) != 0;
    binding.created_at = TRY(rows.text(7));
    return binding;
}

}  // namespace

Result<std::vector<CapabilityBinding>, StorageError> load_capability_bindings(Database& database)
{
    // The guard is declared before the statement, so the lock is still held while the rows are
    // read and until the statement is gone.
    auto guard = TRY(lock_storage(database));
    // Bindings written by one replace_target_capabilities call share a created_at; rowid settles
    // their order.
    auto rows = TRY(guard->prepare_cached(
        "SELECT id, capability_kind, capability_id, target_kind, target_id, mode, enabled, created_at "
        "FROM capability_bindings ORDER BY created_at, rowid"));
    return read_all_rows(rows, read_binding);
}

namespace {

// Column positions follow the SELECT in load_capability_selections.
Result<CapabilitySelection, StorageError> read_selection(const Statement& rows)
{
    CapabilitySelection selection;
    selection.target_kind = TRY(rows.text(0));
    selection.target_id = TRY(rows.text(1));
    selection.updated_at = TRY(rows.text(2));
    return selection;
}

}  // namespace

Result<std::vector<CapabilitySelection>, StorageError> load_capability_selections(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        "SELECT target_kind, target_id, updated_at FROM capability_selections ORDER BY updated_at, rowid"));
    return read_all_rows(rows, read_selection);
}

Result<void, StorageError> delete_capability_bindings(Connection& connection, std::string_view capability_kind,
                                                      const std::string& capability_id)
{
    // Selection rows stay, so a target that loses its last binding here still counts as explicitly
    // chosen.
    auto bindings = TRY(
        connection.prepare_cached("DELETE FROM capability_bindings WHERE capability_kind=? AND capability_id=?"));
    bindings.bind(1, capability_kind).bind(2, capability_id);
    return bindings.run();
}

Result<void, StorageError> replace_target_capabilities(Connection& connection, std::string_view target_kind,
                                                       const std::string& target_id, const std::string& now,
                                                       const std::vector<std::string>& skill_ids,
                                                       const std::vector<std::string>& plugin_ids,
                                                       const std::vector<std::string>& binding_ids)
{
    // Checked before the first write, because bind_all indexes binding_ids without a bounds check.
    // Two skills and one plugin need exactly three ids; two or four are refused with nothing
    // changed.
    if (binding_ids.size() != skill_ids.size() + plugin_ids.size())
        return tl::unexpected(StorageError::validation());
    // Runs even when both lists are empty, which is how an explicit choice of nothing is recorded.
    // The upsert needs a unique key on (target_kind, target_id).
    auto selection = TRY(connection.prepare_cached(
        "INSERT INTO capability_selections (target_kind, target_id, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(target_kind, target_id) DO UPDATE SET updated_at=excluded.updated_at"));
    selection.bind(1, target_kind).bind(2, target_id).bind(3, now);
    TRY(selection.run());
    // Filters by target alone, so disabled bindings and those of other kinds or modes go too.
    auto clear = TRY(connection.prepare_cached("DELETE FROM capability_bindings WHERE target_kind=? AND target_id=?"));
    clear.bind(1, target_kind).bind(2, target_id);
    TRY(clear.run());
    // Shared by both bind_all calls: with skills a, b and plugin p, they take ids 0, 1 and 2.
    // Swapping the calls would pair the ids differently.
    std::size_t next = 0;
    auto bind_all = [&](const std::vector<std::string>& list, const char* kind) -> Result<void, StorageError> {
        for (const auto& capability : list) {
            auto insert = TRY(connection.prepare_cached(
                "INSERT INTO capability_bindings (id, capability_kind, capability_id, target_kind, target_id, "
                "mode, enabled, created_at) VALUES (?, ?, ?, ?, ?, 'explicit', 1, ?)"));
            insert.bind(1, binding_ids[next++]).bind(2, kind).bind(3, capability).bind(4, target_kind);
            insert.bind(5, target_id).bind(6, now);
            TRY(insert.run());
        }
        return {};
    };
    TRY(bind_all(skill_ids, "skill"));
    return bind_all(plugin_ids, "plugin");
}

Result<TargetCapabilities, StorageError> load_routine_capabilities(Connection& connection,
                                                                   const std::string& routine_id)
{
    // An empty result doesn't tell whether nothing was ever chosen or nothing was chosen on
    // purpose; has_capability_selection does.
    auto bindings = TRY(connection.prepare_cached(
        "SELECT capability_kind, capability_id FROM capability_bindings WHERE target_kind='routine' AND target_id=? "
        "AND enabled != 0 ORDER BY created_at, rowid"));
    bindings.bind(1, routine_id);
    TargetCapabilities capabilities;
    // Each list keeps the query's order, but the order between skills and plugins is lost.
    while (TRY(bindings.step())) {
        auto kind = TRY(bindings.text(0));
        if (kind == "skill")
            capabilities.skill_ids.push_back(TRY(bindings.text(1)));
        else if (kind == "plugin")
            capabilities.plugin_ids.push_back(TRY(bindings.text(1)));
    }
    return capabilities;
}

Result<void, StorageError> replace_routine_capabilities(Connection& connection, const std::string& routine_id,
                                                        const std::string& now,
                                                        const std::vector<std::string>& skill_ids,
                                                        const std::vector<std::string>& plugin_ids,
                                                        const std::vector<std::string>& binding_ids)
{
    // The literal must match the one in the SQL that loads and deletes routine bindings.
    return replace_target_capabilities(connection, "routine", routine_id, now, skill_ids, plugin_ids, binding_ids);
}

Result<void, StorageError> delete_routine_capabilities(Connection& connection, const std::string& routine_id)
{
    // Both statements take the routine id as their one parameter. Deleting the selection too makes
    // the routine count as never chosen, unlike replacing its set with empty lists.
    for (const char* sql : {"DELETE FROM capability_bindings WHERE target_kind='routine' AND target_id=?",
                            "DELETE FROM capability_selections WHERE target_kind='routine' AND target_id=?"}) {
        auto statement = TRY(connection.prepare_cached(sql));
        statement.bind(1, routine_id);
        TRY(statement.run());
    }
    return {};
}

Result<bool, StorageError> has_capability_selection(Connection& connection, std::string_view target_kind,
                                                    const std::string& target_id)
{
    auto selection = TRY(connection.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM capability_selections WHERE target_kind = ? AND target_id = ?)"));
    selection.bind(1, target_kind).bind(2, target_id);
    // SELECT EXISTS yields exactly one row holding 0 or 1, so only a step error matters, not
    // whether a row came.
    TRY(selection.step());
    return TRY(selection.int64(0)) != 0;
}

Result<std::vector<std::string>, StorageError> load_enabled_plugin_binding_ids(Connection& connection,
                                                                               std::string_view target_kind,
                                                                               const std::string& target_id)
{
    // Returns capability_id values, not the binding rows' own ids.
    auto rows = TRY(connection.prepare_cached(
        "SELECT capability_id FROM capability_bindings WHERE capability_kind = 'plugin' AND enabled = 1 "
        "AND target_kind = ? AND target_id = ?"));
    rows.bind(1, target_kind).bind(2, target_id);
    return first_column_texts(rows);
}

}  // namespace qm
