#include "desktop_snapshot/desktop_snapshot.h"

#include "agents/agent_catalog.h"
#include "agents/agent_detection.h"

#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/shared_rounds.h"

#include "common/json/record.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "desktop_snapshot/snapshot_reading.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "platform/resources/process_resources.h"
#include "preferences/preferences.h"
#include "run_records/agent_usage.h"
#include "run_records/lifecycle_batch.h"
#include "run_records/lifecycle_text.h"
#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "team_run_store/team_run_store.h"
#include "thread_store/thread_store.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/parse.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace qm {

namespace {

// The tasks a snapshot reads: in the document's whole form, in the page's
// (without their runs' rows), or none.
enum class TaskForm { whole, page, none };

constexpr TaskForm tasks_in(DocumentForm form) { return form == DocumentForm::page ? TaskForm::page : TaskForm::whole; }

using namespace snapshot_parts;

// The members written at every read: from memory, or moving with time.
constexpr std::string_view ALWAYS_WRITTEN[] = {"agents",   "agentUsage", "checks",           "resources",
                                               "revision", "runtime",    "terminalProfiles", "usageLimits"};

// The members a reading writes: every one, or (with `since`) those of the
// parts changed after `since` and those written at every read.
struct MembersToWrite {
    std::optional<std::int64_t> since;
    std::vector<std::string> changed;

    static MembersToWrite all() { return {}; }
    bool has(std::string_view member) const
    {
        if (!since)
            return true;
        if (std::find(std::begin(ALWAYS_WRITTEN), std::end(ALWAYS_WRITTEN), member) != std::end(ALWAYS_WRITTEN))
            return true;
        auto changed_part = [&](std::string_view part) {
            return std::find(changed.begin(), changed.end(), part) != changed.end();
        };
        // The workspace in front follows the list it is chosen from.
        if (member == WORKSPACE)
            return changed_part(WORKSPACE) || changed_part(WORKSPACES);
        // A pause is kept beside the terminals it closes and goes with the
        // start that opens them again.
        if (member == "pausedWorkspaceIds")
            return changed_part(RUNNING_WORKSPACE_IDS);
        return changed_part(member);
    }
};

// The stored members of `which` but the page's tasks, each read through
// `reading`.
Result<void, CommandError> load_stored_members(const WorkspaceServices& services, Connection& reading,
                                               const std::optional<std::string>& requested_workspace_id,
                                               const MembersToWrite& which, TaskForm task_form,
                                               DesktopSnapshot& snapshot)
{
    const auto& sources = services.snapshot_sources();
    if (which.has(WORKSPACES) || which.has(WORKSPACE)) {
        auto rows = TRY(list_visible_workspaces(reading).map_error(to_command_error));
        auto latest = most_recently_opened(rows);
        snapshot.workspaces.reserve(rows.size());
        for (auto& row : rows)
            snapshot.workspaces.push_back(TRY(decode_workspace_summary(std::move(row))));
        snapshot.workspace = workspace_in_front(snapshot.workspaces, requested_workspace_id, latest);
    }
    if (which.has(PROJECTS))
        snapshot.projects = TRY(list_projects_in_order(reading).map_error(to_command_error));
    if (which.has(TEAMS) || which.has(TEAM_BOARDS)) {
        snapshot.teams = TRY(list_teams(reading, sources).map_error(to_command_error));
        if (which.has(TEAM_BOARDS))
            snapshot.team_boards = TRY(
                load_snapshot_team_boards(reading, snapshot.teams, sources).map_error(to_command_error));
    }
    if (which.has(EVENTS))
        snapshot.events = snapshot_event_values(TRY(load_snapshot_events(reading).map_error(to_command_error)));
    if (which.has(PREFERENCES))
        snapshot.preferences = TRY(load_effective_runtime_preferences(reading).map_error(to_command_error));
    snapshot.agent_usage = TRY(recent_agent_usage_values(services.application().shared_database(), reading,
                                                         std::chrono::system_clock::now() - AGENT_USAGE_DAYS_KEPT)
                                   .map_error(to_command_error));
    if (which.has(TEAM_RUNS))
        snapshot.team_runs = TRY(
            list_recent_team_runs(reading, SNAPSHOT_TEAM_RUN_LIMIT, sources).map_error(to_command_error));
    // The page's tasks are written by the caller (see page_tasks_text); the
    // whole form's keep nothing and are read here.
    if (task_form == TaskForm::whole) {
        auto tasks = TRY(load_task_lifecycle_batch(reading).map_error(to_command_error));
        snapshot.tasks.reserve(tasks.size());
        for (const auto& task : tasks)
            snapshot.tasks.push_back(record::write(task));
    }
    return {};
}

// The members held in memory, read once the read transaction is let go: a
// store without readers reads through its writer, and what the registry and
// the agents' detection note of a change takes the writer's lock.
Result<void, CommandError> load_memory_members(const WorkspaceServices& services, DesktopSnapshot& snapshot)
{
    const auto& sources = services.snapshot_sources();
    auto sampled_at = now_rfc3339();
    auto terminals = services.terminals().snapshot_terminals_for_desktop();
    snapshot.running_workspace_ids = without_global_terminal(services.terminals().running_terminal_workspace_ids());
    snapshot.paused_workspace_ids = services.terminals().paused_workspace_ids();
    snapshot.terminals = TRY(terminal_snapshot_values(terminals));

    // One detection for both lists, shared with every snapshot of the same
    // two seconds.
    auto detection = cached_agent_detection();
    snapshot.agents = sources.agent_capability_catalog ? sources.agent_capability_catalog() : detection->catalog;
    auto pid = static_cast<std::int64_t>(::getpid());
    snapshot.resources = resources_object(pid, sampled_at, terminal_resource_entries(terminals));
    snapshot.runtime = runtime_object(pid);
    snapshot.terminal_profiles = agent_cli_catalog(detection->agents);
    snapshot.usage_limits = usage_limits_object(sampled_at);
    return {};
}

// The members of `which` but the page's tasks: those stored in one read
// transaction beside the writer, then those held in memory.
Result<DesktopSnapshot, CommandError> load_snapshot(const WorkspaceServices& services,
                                                    const std::optional<std::string>& requested_workspace_id,
                                                    const MembersToWrite& which, TaskForm task_form)
{
    DesktopSnapshot snapshot;
    {
        auto reading = TRY(begin_reading(services.database()).map_error(to_command_error));
        TRY(load_stored_members(services, reading.connection(), requested_workspace_id, which, task_form, snapshot));
    }
    TRY(load_memory_members(services, snapshot));
    return snapshot;
}

// Where the store stands on its writing connection, read in one holding of
// its lock: nothing else writes meanwhile.
struct WriterStart {
    ReadStart start;
    std::uint64_t memory_changes = 0;
};

Result<WriterStart, CommandError> writer_start(Database& database)
{
    auto guard = TRY(lock_storage(database).map_error(to_command_error));
    WriterStart begun;
    begun.start.generation = TRY(store_generation(*guard).map_error(to_command_error));
    begun.start.revision = TRY(read_snapshot_revision(*guard).map_error(to_command_error));
    begun.memory_changes = shown_memory_changes();
    return begun;
}

// The page's tasks, read in the caller's read transaction.
Result<std::string, CommandError> page_tasks_text(Connection& reading)
{
    return task_lifecycle_page_json(reading).map_error(to_command_error);
}

// The tasks changed after `since` as a reading of changes writes them: the
// page's form of those the list holds, then `taskIds`, the list's ids in
// order, from which the page makes its list with the tasks it holds. One
// run's change costs that task and the ids, not every task.
Result<std::string, CommandError> page_task_changes_text(Connection& reading, std::int64_t since)
{
    auto changed = TRY(read_tasks_changed_since(reading, since).map_error(to_command_error));
    auto tasks = TRY(task_lifecycle_page_changes_json(reading, changed).map_error(to_command_error));
    return tasks.changed_tasks + ",\"taskIds\":" + tasks.task_ids;
}

// A reading of the page's form (or of no tasks): the revision, the parts
// changed after `since`, the stored members and the page's tasks in one read
// transaction beside the writer, so all of them show the revision read and
// the writer's lock is not waited for, however fast the runs write. Then the
// members held in memory, whose changes are counted before anyone is told
// of them: they show the revision read or a later state.
struct PageReading {
    DesktopSnapshot snapshot;
    MembersToWrite which;
    // The page's tasks, or with `since` the changed ones and `taskIds`.
    std::string tasks;
    // With `since`, when the thread lists changed after it: the listed
    // threads (the page reads them through the threads' own commands
    // otherwise).
    std::optional<std::string> threads;
};

// The listed threads of every visible workspace, in the caller's read
// transaction, as the thread list command writes each.
Result<std::string, CommandError> listed_threads_text(Connection& reading)
{
    auto threads = TRY(list_listed_threads(reading).map_error(to_command_error));
    return to_json_text(record::write(threads));
}

// None when `since` is ahead of the store's revision.
Result<std::optional<PageReading>, CommandError> read_page(const WorkspaceServices& services,
                                                           const std::optional<std::string>& requested_workspace_id,
                                                           std::optional<std::int64_t> since, TaskForm task_form)
{
    PageReading page;
    {
        auto reading = TRY(begin_reading(services.database()).map_error(to_command_error));
        auto& connection = reading.connection();
        page.snapshot.revision = TRY(read_snapshot_revision(connection).map_error(to_command_error));
        if (since) {
            if (*since > page.snapshot.revision)
                return std::nullopt;
            page.which.since = since;
            page.which.changed = TRY(read_parts_changed_since(connection, *since).map_error(to_command_error));
        }
        TRY(load_stored_members(services, connection, requested_workspace_id, page.which, TaskForm::none,
                                page.snapshot));
        if (task_form == TaskForm::page && page.which.has(TASKS))
            page.tasks = since ? TRY(page_task_changes_text(connection, *since)) : TRY(page_tasks_text(connection));
        if (since && page.which.has(THREADS))
            page.threads = TRY(listed_threads_text(connection));
    }
    TRY(load_memory_members(services, page.snapshot));
    return page;
}

// Under the writer's lock, once a reading that began at `begun` is done:
// the revision its reply names, or none when it must read again. While
// nothing was committed since the start, the start's. When the stored tasks
// alone changed since (as while runs stream), the writer's own: the tasks
// are written under this lock and the agents' usage, which their runs
// give, is read again into `agent_usage`; every other member read shows
// that state too. Reading again would only meet the next run's write.
Result<std::optional<std::int64_t>, CommandError> revision_named(const WorkspaceServices& services, Connection& writer,
                                                                 const WriterStart& begun, const StoreGeneration& now,
                                                                 boost::json::array& agent_usage)
{
    const auto& start = begun.start;
    if (now == start.generation)
        return start.revision;
    // A change shown from memory may mark no part.
    if (shown_memory_changes() != begun.memory_changes)
        return std::nullopt;
    auto changed = TRY(read_parts_changed_since(writer, start.revision).map_error(to_command_error));
    if (std::any_of(changed.begin(), changed.end(), [](const std::string& part) { return part != TASKS; }))
        return std::nullopt;
    agent_usage = TRY(recent_agent_usage_values(services.application().shared_database(), writer,
                                                std::chrono::system_clock::now() - AGENT_USAGE_DAYS_KEPT)
                          .map_error(to_command_error));
    return TRY(read_snapshot_revision(writer).map_error(to_command_error));
}

Result<DesktopSnapshot, CommandError> load_snapshot_at_its_revision(const WorkspaceServices& services,
                                                                    const std::optional<std::string>& workspace_id,
                                                                    TaskForm task_form)
{
    if (task_form != TaskForm::whole) {
        // Read without `since`: there is always a reading.
        auto page = std::move(*TRY(read_page(services, workspace_id, std::nullopt, task_form)));
        if (task_form == TaskForm::page)
            page.snapshot.tasks = boost::json::parse(page.tasks).as_array();
        return std::move(page.snapshot);
    }
    auto& database = services.database();
    for (int attempt = 1;; ++attempt) {
        auto begun = TRY(writer_start(database));
        const auto& start = begun.start;
        auto snapshot = TRY(load_snapshot(services, workspace_id, MembersToWrite::all(), task_form));
        snapshot.revision = start.revision;
        // Nothing committed since the start: the reading saw its commit.
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        auto generation = TRY(store_generation(*guard).map_error(to_command_error));
        if (generation != start.generation && attempt < SNAPSHOT_READ_TRIES)
            continue;
        return snapshot;
    }
}

}  // namespace

Result<DesktopSnapshot, CommandError> load_desktop_snapshot(const WorkspaceServices& services,
                                                            const std::optional<std::string>& requested_workspace_id,
                                                            DocumentForm form)
{
    return load_snapshot_at_its_revision(services, requested_workspace_id, tasks_in(form));
}

Result<DesktopSnapshot, CommandError> load_desktop_snapshot_without_tasks(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id)
{
    return load_snapshot_at_its_revision(services, requested_workspace_id, TaskForm::none);
}

Result<std::optional<boost::json::value>, CommandError> load_task_snapshot_document(const WorkspaceServices& services,
                                                                                    std::string_view task_id)
{
    auto& database = services.database();
    const auto& sources = services.snapshot_sources();
    boost::json::array team_runs;
    boost::json::value task;
    boost::json::array workspaces;
    {
        // One read transaction beside the writer, let go before the registry
        // is read (see load_snapshot).
        auto reading = TRY(begin_reading(database).map_error(to_command_error));
        auto& connection = reading.connection();
        auto found = TRY(load_task_in_lifecycle_batch(connection, task_id).map_error(to_command_error));
        if (!found)
            return std::nullopt;
        std::vector<std::string> run_ids;
        for (const auto& run : found->runs)
            run_ids.push_back(run.id);
        auto recent = TRY(recent_team_run_ids(connection, SNAPSHOT_TEAM_RUN_LIMIT).map_error(to_command_error));
        auto named = TRY(
            team_run_ids_naming(connection, recent, found->team_run_id, run_ids).map_error(to_command_error));
        if (sources.load_team_run)
            for (const auto& id : named)
                if (auto run = TRY(sources.load_team_run(connection, id).map_error(to_command_error)))
                    team_runs.push_back(std::move(*run));
        task = record::write(*found);
        for (auto& row : TRY(list_visible_workspaces(connection).map_error(to_command_error)))
            workspaces.push_back(workspace_summary_to_json(TRY(decode_workspace_summary(std::move(row)))));
    }
    auto terminals = TRY(terminal_snapshot_values(services.terminals().snapshot_terminals_for_desktop()));
    boost::json::object document;
    document.emplace("tasks", boost::json::array{std::move(task)});
    document.emplace("teamRuns", std::move(team_runs));
    document.emplace("terminals", std::move(terminals));
    document.emplace("workspaces", std::move(workspaces));
    return boost::json::value(std::move(document));
}

namespace {

// The document's text before and after its tasks.
struct TextAroundTasks {
    std::string head;
    std::string tail;
};

// Only the members of `which`, with `since` after the revision when it is
// a reading of changes; there the tasks go under `changedTasks`, followed
// by the list's ids (see page_task_changes_text). Without the tasks among
// them, the tail is empty.
TextAroundTasks text_around_tasks(DesktopSnapshot&& snapshot, const MembersToWrite& which = MembersToWrite::all())
{
    snapshot.tasks.clear();
    auto document = desktop_snapshot_document(std::move(snapshot));
    TextAroundTasks text;
    std::string* out = &text.head;
    *out += '{';
    bool first = true;
    auto put_key = [&](std::string_view key) {
        if (!first)
            *out += ',';
        first = false;
        append_json_string(*out, key);
        *out += ':';
    };
    for (const auto& member : document.get_object()) {
        if (!which.has(member.key()))
            continue;
        const bool tasks = member.key() == "tasks";
        put_key(tasks && which.since ? "changedTasks" : member.key());
        if (tasks)
            out = &text.tail;
        else
            append_json_text(*out, member.value());
        if (member.key() == "revision" && which.since) {
            put_key("since");
            append_json_text(*out, boost::json::value(*which.since));
        }
    }
    *out += '}';
    return text;
}

}  // namespace

namespace {

// The last reply written for a store and a requested workspace. It is
// answered again while no row has changed and the rest of the snapshot
// reads the same, its sampling time aside, so that callers polling an
// unchanged desktop share one text.
struct FinishedReply {
    const WorkspaceServices* services = nullptr;
    DocumentForm form = DocumentForm::whole;
    std::optional<std::string> workspace_id;
    StoreGeneration generation;
    std::string members;
    std::weak_ptr<const std::string> text;
};

constexpr std::size_t FINISHED_REPLIES_KEPT = 8;

std::mutex finished_mutex;
std::vector<FinishedReply> finished_replies;

std::shared_ptr<const std::string> finished_reply(const WorkspaceServices& services, DocumentForm form,
                                                  const std::optional<std::string>& workspace_id,
                                                  const StoreGeneration& generation, const std::string& members)
{
    std::lock_guard lock(finished_mutex);
    std::erase_if(finished_replies, [](const FinishedReply& reply) { return reply.text.expired(); });
    for (const auto& reply : finished_replies)
        if (reply.services == &services && reply.form == form && reply.workspace_id == workspace_id &&
            reply.generation == generation && reply.members == members)
            return reply.text.lock();
    return nullptr;
}

void remember_finished_reply(FinishedReply reply)
{
    std::lock_guard lock(finished_mutex);
    std::erase_if(finished_replies, [&](const FinishedReply& other) {
        return other.text.expired() || (other.services == reply.services && other.form == reply.form &&
                                        other.workspace_id == reply.workspace_id);
    });
    if (finished_replies.size() >= FINISHED_REPLIES_KEPT)
        finished_replies.erase(finished_replies.begin());
    finished_replies.push_back(std::move(reply));
}

// Texts from this size on give the allocator's free pages back when their
// last holder lets them go: glibc serves buffers below its mmap threshold
// (which rises to the size of the largest one freed, up to 32 MiB) from its
// heaps, and keeps what they free there.
constexpr std::size_t TRIMMED_REPLY_BYTES = 1024 * 1024;

std::shared_ptr<const std::string> released_with_its_pages(std::string text)
{
    return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* done) {
        bool large = done->capacity() >= TRIMMED_REPLY_BYTES;
        delete done;
        if (large)
            return_free_memory();
    });
}

// The text of every member but the tasks, with the sampling time left out.
std::string members_without_sampling_time(DesktopSnapshot snapshot)
{
    if (snapshot.resources.is_object())
        snapshot.resources.get_object()["sampledAt"] = "";
    if (snapshot.usage_limits.is_object())
        snapshot.usage_limits.get_object()["updatedAt"] = "";
    auto around = text_around_tasks(std::move(snapshot));
    return around.head + around.tail;
}

}  // namespace

namespace {

// The page's reply text, read as read_page reads it. An unchanged page
// (its sampling time aside) is answered with the text written before.
Result<std::shared_ptr<const std::string>, CommandError> write_page_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id,
    std::optional<std::int64_t> since)
{
    auto page = TRY(read_page(services, requested_workspace_id, since, TaskForm::page));
    if (!page)
        return nullptr;
    // A reading of changes is not answered again: its members depend on
    // `since`. The text is compared whole: a run's stored figures change
    // without a revision.
    std::string members;
    if (!since) {
        members = members_without_sampling_time(page->snapshot) + page->tasks;
        if (auto same = finished_reply(services, DocumentForm::page, requested_workspace_id, {}, members))
            return same;
    }
    auto around = text_around_tasks(std::move(page->snapshot), page->which);
    std::string out;
    out.reserve(around.head.size() + page->tasks.size() + around.tail.size());
    out += around.head;
    out += page->tasks;
    out += around.tail;
    if (page->threads) {
        out.pop_back();
        out += ",\"threads\":" + *page->threads + '}';
    }
    auto text = released_with_its_pages(std::move(out));
    if (!since)
        remember_finished_reply({&services, DocumentForm::page, requested_workspace_id, {}, std::move(members), text});
    return text;
}

// The whole form's reply text. The members but the tasks are read beside
// the writer in one read transaction; the tasks are written through the
// writing connection, whose kept texts make an unchanged run cost a copy,
// once the generations read on it before and after show that no commit
// came between.
Result<std::shared_ptr<const std::string>, CommandError> write_whole_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id)
{
    auto& database = services.database();
    for (int attempt = 1;; ++attempt) {
        auto begun = TRY(writer_start(database));
        const auto& start = begun.start;
        const auto which = MembersToWrite::all();
        auto snapshot = TRY(load_snapshot(services, requested_workspace_id, which, TaskForm::none));
        snapshot.revision = start.revision;
        auto members = members_without_sampling_time(snapshot);
        std::optional<LifecycleTextPlan> plan;
        bool unchanged = false;
        bool keepable = false;
        StoreGeneration generation;
        {
            auto guard = TRY(lock_storage(database).map_error(to_command_error));
            generation = TRY(store_generation(*guard).map_error(to_command_error));
            unchanged = generation == start.generation;
            if (!unchanged && attempt < SNAPSHOT_READ_TRIES) {
                auto named = TRY(revision_named(services, *guard, begun, generation, snapshot.agent_usage));
                if (!named)
                    continue;
                snapshot.revision = *named;
            }
            if (auto same = finished_reply(services, DocumentForm::whole, requested_workspace_id, generation, members))
                return same;
            plan = TRY(plan_task_lifecycle_json(*guard).map_error(to_command_error));
            // A rollback would take back what a text written inside a
            // transaction shows, without a change to count; a text whose
            // revision is older than its rows is not answered again.
            keepable = unchanged && sqlite3_get_autocommit(guard->handle());
        }
        auto around = text_around_tasks(std::move(snapshot), which);
        // The runs that did not change are copied from their last text
        // with the store lock let go: a run monitor waits for it.
        std::string out;
        out.reserve(around.head.size() + plan->size() + around.tail.size());
        out += around.head;
        plan->append_to(out);
        out += around.tail;
        auto text = released_with_its_pages(std::move(out));
        // The text held before goes once the lock is let go.
        std::shared_ptr<const std::string> earlier;
        if (auto guard = lock_storage(database))
            earlier = keep_task_lifecycle_text(**guard, std::move(*plan), text, around.head.size());
        if (keepable)
            remember_finished_reply(
                {&services, DocumentForm::whole, requested_workspace_id, generation, std::move(members), text});
        return text;
    }
}

// The one writer of the reply's text, of every member or (with `since`, in
// the page's form) of those changed after it. None when `since` is ahead of
// the store's revision.
Result<std::shared_ptr<const std::string>, CommandError> write_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form,
    std::optional<std::int64_t> since)
{
    if (form == DocumentForm::page)
        return write_page_reply_text(services, requested_workspace_id, since);
    return write_whole_reply_text(services, requested_workspace_id);
}

// Which reply: the store's services, the form, the requested workspace and
// the revision a reading of changes follows.
using ReplyKey = std::tuple<std::uintptr_t, DocumentForm, std::optional<std::string>, std::optional<std::int64_t>>;

SharedRounds<ReplyKey, Result<std::shared_ptr<const std::string>, CommandError>> reply_rounds;

// Many pages ask at once while runs write, and each reading would queue for
// the writer's lock behind the others and the monitors: one reading at a
// time answers every caller of the same reply that asked before it began.
Result<std::shared_ptr<const std::string>, CommandError> shared_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form,
    std::optional<std::int64_t> since)
{
    ReplyKey key{reinterpret_cast<std::uintptr_t>(&services), form, requested_workspace_id, since};
    return reply_rounds.answer(key, [&] { return write_reply_text(services, requested_workspace_id, form, since); });
}

}  // namespace

Result<std::shared_ptr<const std::string>, CommandError> desktop_snapshot_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form)
{
    return shared_reply_text(services, requested_workspace_id, form, std::nullopt);
}

Result<std::shared_ptr<const std::string>, CommandError> desktop_snapshot_changes_reply_text(
    const WorkspaceServices& services, std::int64_t since)
{
    if (auto text = TRY(shared_reply_text(services, std::nullopt, DocumentForm::page, since)))
        return text;
    return desktop_snapshot_reply_text(services, std::nullopt, DocumentForm::page);
}

Result<JsonReplyText, CommandError> shared_desktop_snapshot_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form)
{
    return JsonReplyText{TRY(desktop_snapshot_reply_text(services, requested_workspace_id, form))};
}

boost::json::object project_summary_to_json(const ProjectSummary& project)
{
    boost::json::object object;
    object.reserve(7);
    object.emplace("kind", project.kind);
    object.emplace("createdAt", project.created_at);
    object.emplace("defaultBranch", project.default_branch);
    object.emplace("id", project.id);
    object.emplace("name", project.name);
    object.emplace("path", project.path);
    object.emplace("repositoryPath", project.repository_path);
    return object;
}

boost::json::value desktop_snapshot_document(DesktopSnapshot&& snapshot)
{
    boost::json::object document;
    document.reserve(20);
    document.emplace("agents", std::move(snapshot.agents));
    document.emplace("agentUsage", std::move(snapshot.agent_usage));
    document.emplace("checks", std::move(snapshot.checks));
    document.emplace("events", std::move(snapshot.events));
    document.emplace("pausedWorkspaceIds", id_array(std::move(snapshot.paused_workspace_ids)));
    document.emplace("preferences", std::move(snapshot.preferences));
    boost::json::array projects;
    projects.reserve(snapshot.projects.size());
    for (const auto& project : snapshot.projects)
        projects.push_back(project_summary_to_json(project));
    document.emplace("projects", std::move(projects));
    document.emplace("resources", std::move(snapshot.resources));
    document.emplace("revision", snapshot.revision);
    document.emplace("runtime", std::move(snapshot.runtime));
    document.emplace("runningWorkspaceIds", id_array(std::move(snapshot.running_workspace_ids)));
    document.emplace("teamRuns", std::move(snapshot.team_runs));
    document.emplace("teamBoards", std::move(snapshot.team_boards));
    document.emplace("teams", std::move(snapshot.teams));
    document.emplace("tasks", std::move(snapshot.tasks));
    document.emplace("terminalProfiles", std::move(snapshot.terminal_profiles));
    document.emplace("terminals", std::move(snapshot.terminals));
    document.emplace("usageLimits", std::move(snapshot.usage_limits));
    if (snapshot.workspace)
        document.emplace("workspace", workspace_summary_to_json(*snapshot.workspace));
    else
        document.emplace("workspace", nullptr);
    boost::json::array workspaces;
    workspaces.reserve(snapshot.workspaces.size());
    for (const auto& workspace : snapshot.workspaces)
        workspaces.push_back(workspace_summary_to_json(workspace));
    document.emplace("workspaces", std::move(workspaces));
    return document;
}

std::string ordered_json_text(const boost::json::value& value) { return to_json_text(value); }

std::string serialize_desktop_snapshot(DesktopSnapshot&& snapshot)
{
    return ordered_json_text(desktop_snapshot_document(std::move(snapshot)));
}

boost::json::value workspace_runtime_document(DesktopSnapshot&& snapshot)
{
    boost::json::array workspaces;
    workspaces.reserve(snapshot.workspaces.size());
    for (const auto& workspace : snapshot.workspaces)
        workspaces.push_back(workspace_summary_to_json(workspace));
    boost::json::object reply;
    reply.reserve(8);
    reply.emplace("event", nullptr);
    reply.emplace("pausedWorkspaceIds", id_array(std::move(snapshot.paused_workspace_ids)));
    reply.emplace("resources", std::move(snapshot.resources));
    reply.emplace("revision", snapshot.revision);
    reply.emplace("runningWorkspaceIds", id_array(std::move(snapshot.running_workspace_ids)));
    reply.emplace("terminals", std::move(snapshot.terminals));
    if (snapshot.workspace)
        reply.emplace("workspace", workspace_summary_to_json(*snapshot.workspace));
    else
        reply.emplace("workspace", nullptr);
    reply.emplace("workspaces", std::move(workspaces));
    return reply;
}

Result<boost::json::value, CommandError> agent_command_snapshot_reply(const WorkspaceServices& services,
                                                                      const std::optional<std::string>& workspace_id,
                                                                      DocumentForm form)
{
    auto snapshot = load_desktop_snapshot(services, workspace_id, form);
    if (!snapshot) {
        qm::log::warnf("agent snapshot reply failed: {}", snapshot.error().code);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    // The snapshot's agent catalogue is already a fresh detection.
    return desktop_snapshot_document(std::move(*snapshot));
}

Result<JsonReplyText, CommandError> agent_command_snapshot_text(const WorkspaceServices& services,
                                                                const std::optional<std::string>& workspace_id,
                                                                DocumentForm form)
{
    auto text = shared_desktop_snapshot_reply_text(services, workspace_id, form);
    if (!text) {
        qm::log::warnf("agent snapshot reply failed: {}", text.error().code);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return std::move(*text);
}

}  // namespace qm
