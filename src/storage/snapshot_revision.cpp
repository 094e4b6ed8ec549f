#include "storage/snapshot_revision.h"

#include "common/log.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace qm {

namespace {

using namespace snapshot_parts;

constexpr std::string_view COUNTED_PARTS[] = {
    PROJECTS, WORKSPACES,  WORKSPACE, EVENTS,    PREFERENCES,           TASKS,
    TEAMS,    TEAM_BOARDS, TEAM_RUNS, TERMINALS, RUNNING_WORKSPACE_IDS, THREADS,
};

constexpr std::string_view WORKSPACES_PARTS[] = {WORKSPACES, WORKSPACE};
constexpr std::string_view PROJECTS_PARTS[] = {PROJECTS};
constexpr std::string_view EVENTS_PARTS[] = {EVENTS};
constexpr std::string_view TASKS_PARTS[] = {TASKS};
constexpr std::string_view TEAMS_PARTS[] = {TEAMS, TEAM_BOARDS};
constexpr std::string_view TEAM_RUNS_PARTS[] = {TEAM_RUNS};
constexpr std::string_view TEAM_BOARDS_PARTS[] = {TEAM_BOARDS};
constexpr std::string_view THREADS_PARTS[] = {THREADS};

struct ShownTable {
    const char* table;
    std::span<const std::string_view> parts;
    // The task a row shows in, as an expression over the changed row (`{0}`
    // for NEW or OLD), for the tables the tasks show; none for the others.
    const char* task = nullptr;
    // The columns whose update is counted; none: every update.
    const char* updated_columns = nullptr;
};

constexpr const char* TASK_OF_RUN = "(SELECT task_id FROM agent_runs WHERE id = {0}.run_id)";

// Every table whose rows the page's document shows, with the parts that
// show them: its projects and workspaces, history events, tasks with their
// runs and the checks that verify a run, teams with their runs and boards,
// and the preferences and orders kept in runtime_meta (whose keys say
// nothing of which part reads them: all of them). Counting a change the
// document happens not to show costs nothing but one more revision.
// A run's output and events are not among them: the page reads those rows
// per run after the sequence it holds, and a run streaming thousands of
// lines a second would otherwise have every page read the document again
// for each of them. The run's own row changes with its state. Likewise a
// thread's row counts only the changes of what its list shows (made,
// renamed, moved, archived, removed), not the status and sequence that each
// of its events writes, which reach the pages as thread updates.
constexpr ShownTable SHOWN_TABLES[] = {
    {"projects", PROJECTS_PARTS},
    {"workspaces", WORKSPACES_PARTS},
    {"events", EVENTS_PARTS},
    {"tasks", TASKS_PARTS, "{0}.id"},
    {"agent_runs", TASKS_PARTS, "{0}.task_id"},
    {"teams", TEAMS_PARTS},
    {"team_runs", TEAM_RUNS_PARTS},
    {"team_board_items", TEAM_BOARDS_PARTS},
    {"team_board_sync", TEAM_BOARDS_PARTS},
    {"runtime_meta", COUNTED_PARTS},
    {"foundry_verifications", TASKS_PARTS, TASK_OF_RUN},
    {"foundry_check_results", TASKS_PARTS, TASK_OF_RUN},
    {"workspace_threads", THREADS_PARTS, nullptr, "workspace_id, tab_id, folder_id, title, archived_at"},
    {"workspace_thread_folders", THREADS_PARTS},
};

// Tables counted once, whose triggers an older store still holds.
constexpr const char* NO_LONGER_SHOWN_TABLES[] = {"run_output", "agent_run_events"};

constexpr const char* COUNTER =
    "CREATE TABLE IF NOT EXISTS snapshot_revision (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO snapshot_revision (id, revision) VALUES (1, 0);"
    "CREATE TABLE IF NOT EXISTS snapshot_part_revisions (part TEXT PRIMARY KEY, revision INTEGER NOT NULL);";

// Each task's last change, raised with the counter, so that a page reads
// only the tasks changed after the revision it shows. A task removed keeps
// its row until the next start: the list the page reads leaves it out.
constexpr const char* TASK_MARKS = "snapshot_task_revisions";
constexpr const char* TASK_MARKS_TABLE =
    "CREATE TABLE snapshot_task_revisions (task_id TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
    // Every task counts as changed when the marks begin.
    "INSERT INTO snapshot_task_revisions (task_id, revision) SELECT id, (SELECT revision FROM snapshot_revision "
    "WHERE id = 1) FROM tasks;";

// The parts as an SQL list of quoted names; the names are this file's own.
std::string quoted_parts(std::span<const std::string_view> parts)
{
    std::string list;
    for (auto part : parts)
        list += fmt::format("{}'{}'", list.empty() ? "" : ",", part);
    return list;
}

// The statement that marks `parts` changed at the revision just raised.
// Each part's row exists already, so that no conflict can arise inside a
// trigger, where the firing statement's conflict rule would apply.
std::string mark_parts_sql(std::span<const std::string_view> parts)
{
    if (parts.empty())
        return "";
    return fmt::format("UPDATE snapshot_part_revisions SET revision = (SELECT revision FROM snapshot_revision "
                       "WHERE id = 1) WHERE part IN ({});",
                       quoted_parts(parts));
}

// Rises whose stored copy could not be written (a full disk), per database
// file, kept until the process ends: the revision counts them on top of
// the stored one, so that the pages still learn of each change. Stored
// rises after them go on from the sum: it never falls.
struct UnstoredRises {
    std::int64_t count = 0;
    // How many rises came on top of each stored revision: a stored change
    // above it came after them, and its revision in the sum counts them.
    std::map<std::int64_t, std::int64_t> on_top_of;
    // Each part's revision at its last unstored rise, counted in the sum.
    std::map<std::string, std::int64_t, std::less<>> parts;

    // A stored revision as the sum counts it.
    std::int64_t counted(std::int64_t stored) const
    {
        std::int64_t before = 0;
        for (auto it = on_top_of.begin(); it != on_top_of.end() && it->first < stored; ++it)
            before += it->second;
        return stored + before;
    }
};

std::mutex unstored_mutex;
std::atomic<bool> any_unstored{false};

std::map<std::string, UnstoredRises, std::less<>>& unstored_rises()
{
    static std::map<std::string, UnstoredRises, std::less<>> rises;
    return rises;
}

std::string file_of(Connection& connection)
{
    const char* name = sqlite3_db_filename(connection.handle(), "main");
    return name ? name : "";
}

// The count of rises kept in memory only, written beside the store's file
// (UNSTORED_RISES_SUFFIX) at each of them: a run that ends without storing
// them (a crash) leaves the count for the next start, whose revision must
// exceed every one the pages were told. Written in place over the file's
// own bytes, as a fixed-width number, so that a full disk takes it too.
constexpr std::size_t UNSTORED_RISES_WIDTH = 20;

std::string unstored_rises_text(std::int64_t count) { return fmt::format("{:0{}}\n", count, UNSTORED_RISES_WIDTH); }

std::string unstored_rises_file(const std::string& database_file)
{
    return database_file + std::string(UNSTORED_RISES_SUFFIX);
}

// Writes `number` over the first bytes of `file`, made private to the user
// where it is missing.
bool write_number_in_place(const std::string& file, std::int64_t number)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const auto text = unstored_rises_text(number);
    const bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The number write_number_in_place left in `file`; 0 when there is none or
// it cannot be read.
std::int64_t read_number_in_place(const std::string& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[UNSTORED_RISES_WIDTH] = {};
    const auto got = ::pread(fd, text, sizeof text, 0);
    ::close(fd);
    std::int64_t number = 0;
    if (got <= 0 || std::from_chars(text, text + got, number).ec != std::errc{} || number < 0)
        return 0;
    return number;
}

bool write_unstored_rises(const std::string& database_file, std::int64_t count)
{
    return write_number_in_place(unstored_rises_file(database_file), count);
}

// The count an earlier run left; 0 when there is none or it cannot be read.
std::int64_t read_unstored_rises(const std::string& database_file)
{
    return read_number_in_place(unstored_rises_file(database_file));
}

std::string shown_revision_file(const std::string& database_file)
{
    return database_file + std::string(SHOWN_REVISION_SUFFIX);
}

// The highest revision read of each database file, as its file beside the
// store holds it: read from there once, so that a run never writes a lower
// one over what an earlier run was shown.
std::mutex shown_mutex;

std::map<std::string, std::int64_t, std::less<>>& shown_revisions()
{
    static std::map<std::string, std::int64_t, std::less<>> shown;
    return shown;
}

// The highest revision shown of `database_file`; under shown_mutex.
std::int64_t& shown_revision_of(const std::string& database_file)
{
    auto [entry, fresh] = shown_revisions().try_emplace(database_file, 0);
    if (fresh)
        entry->second = read_number_in_place(shown_revision_file(database_file));
    return entry->second;
}

void note_revision_read(const std::string& database_file, std::int64_t revision)
{
    if (database_file.empty())
        return;
    std::lock_guard lock(shown_mutex);
    auto& shown = shown_revision_of(database_file);
    if (revision <= shown)
        return;
    shown = revision;
    if (!write_number_in_place(shown_revision_file(database_file), revision))
        log::warnf("the highest revision shown could not be written beside {}: {}", database_file,
                   std::strerror(errno));
}

// The unstored rises of the connection's file; none while no rise failed.
UnstoredRises unstored_of(Connection& connection)
{
    if (!any_unstored.load())
        return {};
    auto file = file_of(connection);
    std::lock_guard lock(unstored_mutex);
    auto found = unstored_rises().find(file);
    return found == unstored_rises().end() ? UnstoredRises{} : found->second;
}

Result<std::int64_t, StorageError> read_stored_revision(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("SELECT revision FROM snapshot_revision WHERE id = 1"));
    if (!TRY(statement.step()))
        return tl::unexpected(storage_access_error("no snapshot revision"));
    return TRY(statement.int64(0));
}

// The statements that mark the task `task` (an expression) changed at the
// revision just raised. The row is updated, else inserted where none is:
// no conflict can arise inside the trigger.
std::string mark_task_sql(const std::string& task)
{
    return fmt::format("UPDATE snapshot_task_revisions SET revision = (SELECT revision FROM snapshot_revision "
                       "WHERE id = 1) WHERE task_id = {0};"
                       "INSERT INTO snapshot_task_revisions (task_id, revision) SELECT {0}, revision FROM "
                       "snapshot_revision WHERE id = 1 AND {0} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                       "snapshot_task_revisions WHERE task_id = {0});",
                       task);
}

// The marks of the tasks a change of `shown` touches: those of the row
// before and after an update.
std::string mark_tasks_sql(const ShownTable& shown, std::string_view change)
{
    if (!shown.task)
        return "";
    auto of = [&](const char* row) { return mark_task_sql(fmt::format(fmt::runtime(shown.task), row)); };
    if (change == "insert")
        return of("NEW");
    if (change == "delete")
        return of("OLD");
    return of("OLD") + of("NEW");
}

Result<bool, StorageError> table_exists(Connection& connection, const char* table)
{
    auto statement = TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    statement.bind(1, table);
    return TRY(statement.step());
}

}  // namespace

std::span<const std::string_view> counted_snapshot_parts() { return COUNTED_PARTS; }

std::span<const std::string_view> snapshot_parts_of_table(std::string_view table)
{
    for (const auto& shown : SHOWN_TABLES)
        if (table == shown.table)
            return shown.parts;
    return {};
}

Result<void, StorageError> ensure_snapshot_revision(Connection& connection)
{
    struct Change {
        const char* name;
        const char* event;
    };
    constexpr Change CHANGES[] = {{"insert", "INSERT"}, {"update", "UPDATE"}, {"delete", "DELETE"}};
    std::string sql = COUNTER;
    if (!TRY(table_exists(connection, TASK_MARKS)))
        sql += TASK_MARKS_TABLE;
    else
        // Removed tasks' marks, which nothing reads.
        sql += "DELETE FROM snapshot_task_revisions WHERE task_id NOT IN (SELECT id FROM tasks);";
    for (auto part : COUNTED_PARTS)
        sql += fmt::format("INSERT OR IGNORE INTO snapshot_part_revisions (part, revision) "
                           "SELECT '{}', revision FROM snapshot_revision WHERE id = 1;",
                           part);
    for (const char* table : NO_LONGER_SHOWN_TABLES)
        for (const auto& change : CHANGES)
            sql += fmt::format("DROP TRIGGER IF EXISTS snapshot_revision_{0}_{1};", table, change.name);
    // Written again each time: a store of an earlier version holds triggers
    // that raise the counter alone.
    for (const auto& shown : SHOWN_TABLES)
        for (const auto& change : CHANGES) {
            std::string event = change.event;
            if (shown.updated_columns && event == "UPDATE")
                event += fmt::format(" OF {}", shown.updated_columns);
            sql += fmt::format("DROP TRIGGER IF EXISTS snapshot_revision_{0}_{1};"
                               "CREATE TRIGGER snapshot_revision_{0}_{1} AFTER {2} ON {0} BEGIN "
                               "UPDATE snapshot_revision SET revision = revision + 1 WHERE id = 1; {3}{4} END;",
                               shown.table, change.name, event, mark_parts_sql(shown.parts),
                               mark_tasks_sql(shown, change.name));
        }
    return connection.execute(sql.c_str());
}

Result<void, StorageError> keep_snapshot_revision(Connection& connection, std::int64_t revision)
{
    auto statement = TRY(connection.prepare("UPDATE snapshot_revision SET revision = ? WHERE id = 1"));
    statement.bind(1, revision);
    TRY(statement.run());
    auto parts = TRY(connection.prepare("UPDATE snapshot_part_revisions SET revision = ?1 WHERE revision > ?1"));
    parts.bind(1, revision);
    TRY(parts.run());
    auto tasks = TRY(connection.prepare("UPDATE snapshot_task_revisions SET revision = ?1 WHERE revision > ?1"));
    tasks.bind(1, revision);
    return tasks.run();
}

Result<void, StorageError> raise_snapshot_revision(Connection& connection, std::span<const std::string_view> parts)
{
    // One commit: a reader that saw the raised revision without its parts
    // marked would take the parts for unchanged, and no later rise would
    // tell it otherwise.
    auto sql = "SAVEPOINT raise_snapshot_revision;"
               "UPDATE snapshot_revision SET revision = revision + 1 WHERE id = 1;" +
               mark_parts_sql(parts) + "RELEASE raise_snapshot_revision;";
    auto raised = connection.execute(sql.c_str());
    if (raised)
        return raised;
    (void)connection.execute("ROLLBACK TO raise_snapshot_revision; RELEASE raise_snapshot_revision;");
    // The change happened all the same: it is counted in memory.
    auto stored = read_stored_revision(connection);
    if (!stored)
        return raised;
    {
        std::lock_guard lock(unstored_mutex);
        const auto file = file_of(connection);
        auto& unstored = unstored_rises()[file];
        ++unstored.count;
        ++unstored.on_top_of[*stored];
        for (auto part : parts)
            unstored.parts[std::string(part)] = *stored + unstored.count;
        any_unstored = true;
        if (!write_unstored_rises(file, unstored.count))
            log::warnf("the count of revisions kept in memory could not be written beside {}: {}", file,
                       std::strerror(errno));
    }
    return raised;
}

Result<void, StorageError> carry_unstored_snapshot_rises(Connection& connection)
{
    const auto file = file_of(connection);
    if (file.empty())
        return {};
    if (const auto count = read_unstored_rises(file); count > 0) {
        // One more than the rises themselves: the start's state (no live
        // terminals) is newer than the last the pages were told of.
        auto raise = TRY(connection.prepare("UPDATE snapshot_revision SET revision = revision + ? WHERE id = 1"));
        raise.bind(1, count + 1);
        TRY(with_transaction(connection, [&](Connection& inside) -> Result<void, StorageError> {
            TRY(raise.run());
            return inside.execute("UPDATE snapshot_part_revisions SET revision = (SELECT revision FROM "
                                  "snapshot_revision WHERE id = 1)");
        }));
        log::warnf("the store {} is started {} revisions above its stored one: an earlier run counted {} changes in "
                   "memory that it could not store",
                   file, count + 1, count);
    } else if (::access(unstored_rises_file(file).c_str(), F_OK) == 0) {
        return {};
    }
    // The file stands from now on, so that a full disk still takes the count.
    if (!write_unstored_rises(file, 0))
        log::warnf("the count of revisions kept in memory could not be readied beside {}: {}", file,
                   std::strerror(errno));
    return {};
}

Result<std::int64_t, StorageError> read_snapshot_revision(Connection& connection)
{
    const auto revision = TRY(read_stored_revision(connection)) + unstored_of(connection).count;
    note_revision_read(file_of(connection), revision);
    return revision;
}

Result<void, StorageError> carry_shown_snapshot_revision(Connection& connection, bool after_loss)
{
    const auto file = file_of(connection);
    if (file.empty())
        return {};
    std::int64_t shown = 0;
    {
        std::lock_guard lock(shown_mutex);
        shown = shown_revision_of(file);
    }
    const auto stored = TRY(read_snapshot_revision(connection));
    if (shown <= stored && !after_loss)
        return {};
    // Above every revision shown and the stored one: a page that shows one
    // of them reads every part again, whatever the start kept.
    const auto revision = std::max(shown, stored) + 1;
    TRY(with_transaction(connection, [&](Connection& inside) -> Result<void, StorageError> {
        auto raise = TRY(inside.prepare("UPDATE snapshot_revision SET revision = revision + ? WHERE id = 1"));
        raise.bind(1, revision - stored);
        TRY(raise.run());
        return inside.execute("UPDATE snapshot_part_revisions SET revision = (SELECT revision FROM snapshot_revision "
                              "WHERE id = 1); UPDATE snapshot_task_revisions SET revision = (SELECT revision FROM "
                              "snapshot_revision WHERE id = 1);");
    }));
    log::warnf("the store {} is started at revision {}, above every one shown before ({}): {}", file,
               TRY(read_snapshot_revision(connection)), shown,
               after_loss ? "the start found its store damaged or emptied" : "the stored one was below it");
    return {};
}

std::int64_t unstored_snapshot_rises(Connection& connection) { return unstored_of(connection).count; }

Result<std::vector<std::string>, StorageError> read_parts_changed_since(Connection& connection, std::int64_t since)
{
    std::vector<std::string> changed;
    const auto unstored = unstored_of(connection);
    if (unstored.count == 0) {
        auto statement = TRY(connection.prepare_cached("SELECT part FROM snapshot_part_revisions WHERE revision > ?"));
        statement.bind(1, since);
        changed = TRY(first_column_texts(statement));
    } else {
        // The stored revisions do not count the rises kept in memory: each
        // is counted here as the sum counts it.
        auto statement = TRY(connection.prepare_cached("SELECT part, revision FROM snapshot_part_revisions"));
        while (TRY(statement.step()))
            if (unstored.counted(TRY(statement.int64(1))) > since)
                changed.push_back(TRY(statement.text(0)));
        for (const auto& [part, revision] : unstored.parts)
            if (revision > since)
                changed.push_back(part);
    }
    std::vector<std::string> ordered;
    for (auto part : COUNTED_PARTS)
        if (std::find(changed.begin(), changed.end(), part) != changed.end())
            ordered.emplace_back(part);
    return ordered;
}

Result<std::vector<std::string>, StorageError> read_tasks_changed_since(Connection& connection, std::int64_t since)
{
    const auto unstored = unstored_of(connection);
    if (unstored.count == 0) {
        auto statement = TRY(
            connection.prepare_cached("SELECT task_id FROM snapshot_task_revisions WHERE revision > ?"));
        statement.bind(1, since);
        return first_column_texts(statement);
    }
    // A task's stored mark counts no rise kept in memory: compare it as the
    // sum counts it.
    std::vector<std::string> changed;
    auto statement = TRY(connection.prepare_cached("SELECT task_id, revision FROM snapshot_task_revisions"));
    while (TRY(statement.step()))
        if (unstored.counted(TRY(statement.int64(1))) > since)
            changed.push_back(TRY(statement.text(0)));
    return changed;
}

}  // namespace qm
