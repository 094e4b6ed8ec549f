#include "desktop_snapshot/desktop_snapshot.h"

#include "agents/agent_catalog.h"
#include "agents/agent_detection.h"

#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/json_text.h"
#include "common/log.h"

#include "common/json/record.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "desktop_snapshot/snapshot_reading.h"
#include "platform/resources/process_resources.h"
#include "preferences/preferences.h"
#include "run_records/agent_usage.h"
#include "run_records/lifecycle_batch.h"
#include "run_records/lifecycle_text.h"
#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "team_run_store/team_run_store.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/parse.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <charconv>
#include <cmath>

namespace qm {

namespace {

// The tasks a snapshot reads: in the document's whole form, in the page's
// (without their runs' rows), or none.
enum class TaskForm { whole, page, none };

constexpr TaskForm tasks_in(DocumentForm form) { return form == DocumentForm::page ? TaskForm::page : TaskForm::whole; }

Result<DesktopSnapshot, CommandError> load_snapshot(const WorkspaceServices& services,
                                                    const std::optional<std::string>& requested_workspace_id,
                                                    TaskForm task_form)
{
    auto& database = services.database();
    const auto& sources = services.snapshot_sources();
    DesktopSnapshot snapshot;

    auto rows = TRY(list_visible_workspaces(database).map_error(to_command_error));
    auto latest = most_recently_opened(rows);
    snapshot.workspaces.reserve(rows.size());
    for (auto& row : rows)
        snapshot.workspaces.push_back(TRY(decode_workspace_summary(std::move(row))));
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        snapshot.projects = TRY(list_projects_in_order(*guard).map_error(to_command_error));
    }
    snapshot.workspace = workspace_in_front(snapshot.workspaces, requested_workspace_id, latest);

    snapshot.teams = TRY(list_teams(database, sources).map_error(to_command_error));
    snapshot.team_boards = TRY(
        load_snapshot_team_boards(database, snapshot.teams, sources).map_error(to_command_error));
    snapshot.events = snapshot_event_values(TRY(load_snapshot_events(database).map_error(to_command_error)));
    snapshot.preferences = TRY(load_effective_runtime_preferences(database).map_error(to_command_error));
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        snapshot.agent_usage = TRY(recent_agent_usage_values(services.application().shared_database(), *guard,
                                                             std::chrono::system_clock::now() - AGENT_USAGE_DAYS_KEPT)
                                       .map_error(to_command_error));
    }

    auto sampled_at = now_rfc3339();
    // The registry is read after the store lock was released: the two are
    // never held together.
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

    snapshot.team_runs = TRY(
        list_recent_team_runs(database, SNAPSHOT_TEAM_RUN_LIMIT, sources).map_error(to_command_error));
    if (task_form == TaskForm::page) {
        // The page's text keeps each run's part until the run changes; it is
        // small, and read here with the store lock let go.
        std::string text;
        {
            auto guard = TRY(lock_storage(database).map_error(to_command_error));
            text = TRY(task_lifecycle_page_json(*guard).map_error(to_command_error));
        }
        snapshot.tasks = boost::json::parse(text).as_array();
    } else if (task_form == TaskForm::whole) {
        auto tasks = TRY(load_task_lifecycle_batch(database).map_error(to_command_error));
        snapshot.tasks.reserve(tasks.size());
        for (const auto& task : tasks)
            snapshot.tasks.push_back(record::write(task));
    }
    snapshot.terminal_profiles = agent_cli_catalog(detection->agents);
    snapshot.usage_limits = usage_limits_object(sampled_at);
    return snapshot;
}

}  // namespace

namespace {

Result<DesktopSnapshot, CommandError> load_snapshot_at_its_revision(const WorkspaceServices& services,
                                                                    const std::optional<std::string>& workspace_id,
                                                                    TaskForm task_form)
{
    for (int attempt = 1;; ++attempt) {
        ReadStart start;
        DesktopSnapshot snapshot;
        bool one_commit = false;
        {
            // One read transaction beside the writer: the steps see one
            // commit, whatever is written meanwhile.
            ReadingScope reading(services.database());
            one_commit = reading.sees_one_commit();
            start = TRY(read_start(services.database()));
            snapshot = TRY(load_snapshot(services, workspace_id, task_form));
        }
        snapshot.revision = start.revision;
        if (attempt == SNAPSHOT_READ_TRIES)
            return snapshot;
        if (TRY(read_unchanged_since(services.database(), start, one_commit)))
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
    ReadingScope reading(database);
    boost::json::array team_runs;
    boost::json::value task;
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        auto found = TRY(load_task_in_lifecycle_batch(*guard, task_id).map_error(to_command_error));
        if (!found)
            return std::nullopt;
        std::vector<std::string> run_ids;
        for (const auto& run : found->runs)
            run_ids.push_back(run.id);
        auto recent = TRY(recent_team_run_ids(*guard, SNAPSHOT_TEAM_RUN_LIMIT).map_error(to_command_error));
        auto named = TRY(team_run_ids_naming(*guard, recent, found->team_run_id, run_ids).map_error(to_command_error));
        if (sources.load_team_run)
            for (const auto& id : named)
                if (auto run = TRY(sources.load_team_run(*guard, id).map_error(to_command_error)))
                    team_runs.push_back(std::move(*run));
        task = record::write(*found);
    }
    boost::json::array workspaces;
    for (auto& row : TRY(list_visible_workspaces(database).map_error(to_command_error)))
        workspaces.push_back(workspace_summary_to_json(TRY(decode_workspace_summary(std::move(row)))));
    // The registry is read after the store lock was released: the two are
    // never held together.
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

TextAroundTasks text_around_tasks(DesktopSnapshot&& snapshot)
{
    snapshot.tasks.clear();
    auto document = desktop_snapshot_document(std::move(snapshot));
    TextAroundTasks text;
    std::string* out = &text.head;
    *out += '{';
    bool first = true;
    for (const auto& member : document.get_object()) {
        if (!first)
            *out += ',';
        first = false;
        append_json_string(*out, member.key());
        *out += ':';
        if (member.key() == "tasks")
            out = &text.tail;
        else
            append_json_text(*out, member.value());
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

Result<std::shared_ptr<const std::string>, CommandError> desktop_snapshot_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form)
{
    for (int attempt = 1;; ++attempt) {
        auto start = TRY(read_start(services.database()));
        // Read beside the writer; the generations read around it on the
        // writing connection tell whether a commit came between.
        auto loaded = [&] {
            ReadingScope reading(services.database());
            return load_snapshot(services, requested_workspace_id, TaskForm::none);
        }();
        auto snapshot = TRY(std::move(loaded));
        snapshot.revision = start.revision;
        auto members = members_without_sampling_time(snapshot);
        auto around = text_around_tasks(std::move(snapshot));
        std::optional<LifecycleTextPlan> plan;
        // The page's form writes its tasks at once: they hold no rows.
        std::string page_tasks;
        bool unchanged = false;
        bool keepable = false;
        StoreGeneration generation;
        {
            auto guard = TRY(lock_storage(services.database()).map_error(to_command_error));
            generation = TRY(store_generation(*guard).map_error(to_command_error));
            unchanged = generation == start.generation;
            if (!unchanged && attempt < SNAPSHOT_READ_TRIES)
                continue;
            if (auto same = finished_reply(services, form, requested_workspace_id, generation, members))
                return same;
            if (form == DocumentForm::page)
                page_tasks = TRY(task_lifecycle_page_json(*guard).map_error(to_command_error));
            else
                plan = TRY(plan_task_lifecycle_json(*guard).map_error(to_command_error));
            // A rollback would take back what a text written inside a
            // transaction shows, without a change to count; a text whose
            // revision is older than its rows is not answered again.
            keepable = unchanged && sqlite3_get_autocommit(guard->handle());
        }
        // The runs that did not change are copied from their last text
        // with the store lock let go: a run monitor waits for it.
        std::string out;
        out.reserve(around.head.size() + (plan ? plan->size() : page_tasks.size()) + around.tail.size());
        out += around.head;
        if (plan)
            plan->append_to(out);
        else
            out += page_tasks;
        out += around.tail;
        auto text = released_with_its_pages(std::move(out));
        // The text held before goes once the lock is let go.
        std::shared_ptr<const std::string> earlier;
        if (plan) {
            if (auto guard = lock_storage(services.database()))
                earlier = keep_task_lifecycle_text(**guard, std::move(*plan), text, around.head.size());
        }
        if (keepable)
            remember_finished_reply({&services, form, requested_workspace_id, generation, std::move(members), text});
        return text;
    }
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
