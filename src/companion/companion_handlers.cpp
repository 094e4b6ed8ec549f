/*
 * Answers the phone's requests about the desktop by reading stored documents, the database and the
 * live terminal registry, then shaping the result as companion JSON. The replies share one
 * convention: null means that the item is gone or not shown, while an error carries a fixed
 * sentence for the phone and the cause, where it is recorded, goes to the log. Terminal detail and
 * terminal input pass through the same visibility check before they touch a terminal. The
 * installer at the end wraps these functions in callbacks that share ownership of the services.
 */
#include "companion/companion_handlers.h"

#include "agents/agent_errors.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "companion/companion_details.h"
#include "companion/companion_router.h"
#include "companion/companion_views.h"
#include "companion/terminal_screen.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "run_records/lifecycle_text.h"
#include "storage/database.h"
#include "team_planning/plan_decisions.h"
#include "team_planning/team_services.h"
#include "threads/thread_companion.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

namespace qm::companion {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// How long the input handler waits between a pasted Codex line and the return that submits it.
constexpr auto CODEX_SUBMIT_PAUSE = 200ms;

// The cast gives the formatter nanosecond time points whatever the tick of the system clock is on
// this platform.
std::string now_text()
{
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                          FractionDigits::AsNeeded, UtcSuffix::Offset);
}

// The phone reads the whole document.
Result<json::value, CommandError> desktop_snapshot_value(const CompanionApplicationServices& services)
{
    // A failed load leaves through TRY with its CommandError intact, so the caller chooses the
    // wording that the phone sees.
    return desktop_snapshot_document(
        TRY(load_desktop_snapshot(*services.workspaces, std::nullopt, DocumentForm::whole)));
}

// What the summary reads: the document without its tasks, then a glance at
// the newest tasks (each run with only what the phone shows of it) and the
// counts of runs over the rest, so that stored work does not weigh on it.
// The glances go to `glances`, which the context then points to.
Result<json::value, std::string> summary_document(const CompanionApplicationServices& services,
                                                  SnapshotContext& context, std::vector<TaskGlance>& glances)
{
    // Both failure paths below answer with this one sentence; the code and message of the real
    // cause go only to the log.
    constexpr const char* UNAVAILABLE = "The companion snapshot is unavailable.";
    auto snapshot = load_desktop_snapshot_without_tasks(*services.workspaces, std::nullopt);
    if (!snapshot) {
        log::warn("companion snapshot", std::string(snapshot.error().code) + ": " + snapshot.error().message);
        return unexpected(std::string(UNAVAILABLE));
    }
    // The lambda is called at once so that TRY leaves the lambda and not the whole function, which
    // lets one check below log a StorageError from any of the three steps. Glances and counts are
    // read through the same connection, and the reading ends with the lambda, before the document
    // is built.
    auto counts = [&]() -> Result<TaskRunCounts, StorageError> {
        auto reading = TRY(begin_reading(services.state.database()));
        glances = TRY(newest_task_glances(reading.connection(), static_cast<int>(COMPANION_SNAPSHOT_TASKS)));
        return task_run_counts(reading.connection());
    }();
    if (!counts) {
        log::warn("companion snapshot", counts.error().message());
        return unexpected(std::string(UNAVAILABLE));
    }
    // The context holds a plain pointer, so the vector must outlive each use of the context. The
    // caller meets this by keeping both as locals until its reply is built.
    context.task_glances = &glances;
    context.active_task_runs = counts->active;
    context.task_runs_needing_input = counts->needs_input;
    return desktop_snapshot_document(std::move(*snapshot));
}

// Whether the phone's terminal list shows a terminal with this id: agent
// runs' terminals, and those of the Terminal tabs of the listed workspaces.
Result<bool, CommandError> shown_on_phone(CompanionApplicationServices& services, const TerminalSnapshot& terminal)
{
    // An agent run's terminal, such as one whose workspace id is "agent-run:7", is accepted on the
    // prefix alone, without opening the database or looking for a tab.
    if (terminal.workspace_id.starts_with("agent-run:"))
        return true;
    // The database and decoding steps fail with different error types; map_error brings the
    // storage ones to CommandError so that TRY can return them all alike.
    auto reading = TRY(begin_reading(services.state.database()).map_error(to_command_error));
    // A workspace row that cannot be decoded ends the search with its error, even if a later
    // workspace would have listed the terminal. The row is moved into the decoder, so it must not
    // be read after that.
    for (auto& row : TRY(list_visible_workspaces(reading.connection()).map_error(to_command_error))) {
        auto workspace = TRY(decode_workspace_summary(std::move(row)));
        // Tabs are a variant, and get_if skips those that are not terminal tabs. A terminal counts
        // as listed when one of the tab's profiles has exactly its id.
        for (const auto& tab : workspace.tabs)
            if (const auto* terminals = std::get_if<TerminalTab>(&tab))
                for (const auto& profile : terminals->terminals)
                    if (profile.id == terminal.id)
                        return true;
    }
    return false;
}

// The terminal with this id, when the phone's terminal list shows it; none
// for one that is gone or not shown (a stale link).
Result<std::optional<TerminalSnapshot>, std::string> listed_terminal(CompanionApplicationServices& services,
                                                                     const std::string& terminal_id)
{
    // The registry is asked first because the visibility check needs the terminal's workspace id,
    // and a terminal that is gone then costs no database work.
    auto terminal = services.state.terminal_registry().get_terminal_snapshot(terminal_id);
    if (!terminal)
        return std::nullopt;
    auto shown = shown_on_phone(services, *terminal);
    if (!shown) {
        log::warn("companion terminal", std::string(shown.error().code) + ": " + shown.error().message);
        return unexpected(std::string("The companion terminal is unavailable."));
    }
    // A hidden terminal gives the same empty answer as a missing one, so the phone cannot tell the
    // two apart.
    if (!*shown)
        return std::nullopt;
    return std::optional<TerminalSnapshot>(std::move(*terminal));
}

// Builds the phone's summary in two stages: the summary document and run counts first, then the
// desktop name, time and thread lookup that the JSON builder takes from the context. The glances
// are declared here because the context points into them until the reply is complete.
CompanionReply snapshot_handler(CompanionApplicationServices& services)
{
    SnapshotContext context;
    std::vector<TaskGlance> glances;
    auto snapshot = TRY(summary_document(services, context, glances));
    // The name lookup is given access to the environment through this function. A variable that is
    // not valid UTF-8 is treated as unset, since its text could not go into a JSON reply.
    context.desktop_name = companion_desktop_name([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    });
    context.generated_at = now_text();
    // The thread lookup is handed over as a function so that the builder can ask for one workspace
    // at a time. It captures the services by reference and so must not be kept beyond this call.
    context.threads = [&services](const std::string& workspace_id,
                                  const std::string& workspace_name) -> Result<std::vector<json::value>, std::string> {
        // A failed listing is returned as an error and not as an empty list, which would read as a
        // workspace without threads.
        auto threads = list_workspace_threads(services.state.database(), workspace_id, std::nullopt);
        if (!threads)
            return unexpected(threads.error().debug_string());
        std::vector<json::value> entries;
        for (const auto& thread : *threads)
            entries.push_back(companion_thread_json(thread, workspace_name));
        return entries;
    };
    return companion_snapshot_json(snapshot, context);
}

// A task the snapshot does not list answers null: the phone is told that it
// no longer exists.
CompanionReply task_handler(CompanionApplicationServices& services, const std::string& task_id)
{
    // Three outcomes are kept apart: a load error is logged and reported, an empty result answers
    // null, and a document goes on to be searched for the task.
    auto snapshot = load_task_snapshot_document(*services.workspaces, task_id);
    if (!snapshot) {
        log::warn("companion task", std::string(snapshot.error().code) + ": " + snapshot.error().message);
        return unexpected(std::string("The companion task is unavailable."));
    }
    if (!*snapshot)
        return json::value(nullptr);
    // The document can load and still yield no task for this id, which also answers null.
    auto task = companion_task_json(**snapshot, task_id);
    if (!task)
        return json::value(nullptr);
    return std::move(*task);
}

// Loads the whole desktop document and picks the one run out of it. A run that is not there
// answers null, unlike after an approval or revision, where its absence is an error.
CompanionReply team_run_handler(CompanionApplicationServices& services, const std::string& run_id)
{
    auto snapshot = desktop_snapshot_value(services);
    if (!snapshot)
        return unexpected(std::string("The companion team run is unavailable."));
    auto run = companion_team_run_json(*snapshot, run_id);
    if (!run)
        return json::value(nullptr);
    return std::move(*run);
}

// Turns the outcome of a plan approval or revision into the reply. On success the result is a
// desktop document, from which the run is extracted just as for a plain team run request. The
// caller passes the sentence to show for failures other than a missing run.
CompanionReply team_run_after(const Result<json::value, CommandError>& result, const std::string& run_id,
                              const char* failure)
{
    // A run that no longer exists answers null (a stale link).
    if (!result && result.error() == AGENT_NOT_FOUND)
        return json::value(nullptr);
    if (!result) {
        log::warn("companion team run", std::string(result.error().code) + ": " + result.error().message);
        return unexpected(std::string(failure));
    }
    // The decision has succeeded by now, so a document without the run is reported as an error and
    // not as a stale link.
    auto run = companion_team_run_json(*result, run_id);
    if (!run)
        return unexpected(std::string("The companion team run was not found."));
    return std::move(*run);
}

}  // namespace

// Combines three sources: the registry's snapshot for identity and status, its output buffer for
// the screen, and the stored workspace row for the tab's name.
CompanionReply companion_terminal_handler(CompanionApplicationServices& services, const std::string& terminal_id)
{
    auto listed = TRY(listed_terminal(services, terminal_id));
    if (!listed)
        return json::value(nullptr);
    const auto& terminal = *listed;
    auto read = services.state.terminal_registry().read_terminal_output(terminal_id, 0, 0);
    // Only a failed read ends the request. A workspace without a row, or whose tabs are not an
    // array, goes on and gets its tab name from the fallback below.
    auto row = load_workspace_row(services.state.database(), terminal.workspace_id);
    if (!row)
        return unexpected(std::string("The companion workspace is unavailable."));
    // Stays empty unless the matching tab has a name that is a string. The test for an "id" member
    // makes sure that a tab without one cannot match, whatever read_text gives for it.
    std::optional<std::string> tab_name;
    if (*row && (*row)->tabs.is_array())
        for (const auto& tab : (*row)->tabs.get_array())
            if (read_text(tab, "id") == terminal.tab_id && tab.is_object() && tab.get_object().contains("id")) {
                if (const auto* name = tab.get_object().if_contains("name"); name && name->is_string())
                    tab_name = std::string(name->get_string());
                // The search stops at the first tab with this id even when its name is unusable;
                // the fallback then supplies one.
                break;
            }
    // Agent runs get a fixed label, and other terminals without a usable tab name show their own
    // name.
    if (!tab_name)
        tab_name = terminal.workspace_id.size() >= 10 && terminal.workspace_id.starts_with("agent-run:")
                       ? std::string("Agent task")
                       : terminal.name;
    // Without a known size the screen is 120 by 40. A known size is held within 24 to 240 columns
    // and 8 to 100 rows, so a terminal of 300 by 5 is drawn as 240 by 8.
    std::size_t columns = read.cols ? std::clamp<std::size_t>(*read.cols, 24, 240) : 120;
    std::size_t rows = read.rows ? std::clamp<std::size_t>(*read.rows, 8, 100) : 40;
    // The columns and rows reported are the clamped ones used to draw the output, so the phone
    // lays the text out on the same grid. An exit code or process id that is not known is sent as
    // null, keeping the member present.
    json::object reply{{"columns", columns},
                       {"exitCode", terminal.exit_code ? json::value(*terminal.exit_code) : json::value(nullptr)},
                       {"generatedAt", now_text()},
                       {"id", terminal.id},
                       {"kind", terminal.kind},
                       {"name", terminal.name},
                       {"output", render_terminal_screen(read.data, columns, rows)},
                       {"pid", terminal.pid ? json::value(*terminal.pid) : json::value(nullptr)},
                       {"rows", rows},
                       {"status", terminal_status_text(terminal.status)},
                       {"tabId", terminal.tab_id},
                       {"tabName", *tab_name},
                       {"workspaceId", terminal.workspace_id}};
    return filter_companion_reply(std::move(reply));
}

// Writes the phone's text to a terminal that its list shows. A stale link answers null, while a
// terminal that has exited or is unavailable is an error, so the phone can tell a missing terminal
// from one that refuses input.
CompanionReply companion_terminal_input_handler(CompanionApplicationServices& services, const std::string& terminal_id,
                                                const std::string& input)
{
    constexpr const char* WRITE_FAILED = "Terminal input could not be written.";
    auto listed = TRY(listed_terminal(services, terminal_id));
    if (!listed)
        return json::value(nullptr);
    const auto& terminal = *listed;
    if (terminal.status == TerminalStatus::exited || terminal.status == TerminalStatus::unavailable)
        return unexpected(std::string("That terminal is not accepting input."));
    auto& registry = services.state.terminal_registry();
    // The registry can report an error or answer false; both count as a failed write here.
    auto write = [&](std::string_view text) {
        auto written = registry.write_terminal_input(terminal_id, text);
        return written && *written;
    };
    // Codex takes a pasted line and its return as a paste; the return is
    // sent on its own a moment later so that it submits.
    if (terminal.kind == "codex" && input.ends_with('\r')) {
        // Strips every trailing return, not just one: "run\r\r" is written as "run" and then
        // followed by a single return. Returns inside the text stay where they are.
        std::string_view text(input);
        while (text.ends_with('\r'))
            text.remove_suffix(1);
        if (!write(text))
            return unexpected(std::string(WRITE_FAILED));
        // The wait blocks the calling thread, so the reply to Codex input ending in a return comes
        // at least 200 ms later.
        std::this_thread::sleep_for(CODEX_SUBMIT_PAUSE);
        if (!write("\r"))
            return unexpected(std::string(WRITE_FAILED));
    } else if (!write(input)) {
        return unexpected(std::string(WRITE_FAILED));
    }
    // Acceptance means that the registry took the text, not that the program in the terminal has
    // acted on it.
    return json::value(json::object{{"accepted", true}});
}

// Each step moves the callbacks in and takes back the set with one more handler, so the result
// must be assigned before the next step. The lambdas copy the shared pointer, which keeps the
// services alive as long as any installed handler exists.
CompanionCallbacks with_application_handlers(CompanionCallbacks callbacks,
                                             std::shared_ptr<CompanionApplicationServices> services)
{
    callbacks = with_snapshot_handler(std::move(callbacks), [services] { return snapshot_handler(*services); });
    callbacks = with_task_handler(std::move(callbacks),
                                  [services](const std::string& id) { return task_handler(*services, id); });
    callbacks = with_team_run_handler(std::move(callbacks),
                                      [services](const std::string& id) { return team_run_handler(*services, id); });
    callbacks = with_terminal_handler(std::move(callbacks), [services](const std::string& id) {
        return companion_terminal_handler(*services, id);
    });
    callbacks = with_terminal_input_handler(std::move(callbacks),
                                            [services](const std::string& id, const std::string& input) {
                                                return companion_terminal_input_handler(*services, id, input);
                                            });
    // Thread requests go straight to the thread services, whose replies are returned unchanged.
    callbacks = with_thread_handler(std::move(callbacks), [services](const std::string& id) -> CompanionReply {
        return companion_thread_detail(*services->threads, id);
    });
    callbacks = with_thread_message_handler(std::move(callbacks),
                                            [services](const std::string& id, const std::string& message) {
                                                return send_companion_thread_message(*services->threads, id, message);
                                            });
    // Approval asks for the whole document because the reply is then cut from it by run id,
    // without a second load.
    callbacks = with_plan_approval_handler(std::move(callbacks), [services](const std::string& id) {
        return team_run_after(approve_team_plan(*services->teams, ApproveTeamPlanRequest{std::nullopt, id},
                                                DocumentForm::whole),
                              id, "The team plan could not be approved.");
    });
    // The revision differs from approval only in carrying the phone's feedback; both share the
    // same handling of stale links and failures.
    callbacks = with_plan_revision_handler(std::move(callbacks), [services](const std::string& id,
                                                                            const std::string& feedback) {
        return team_run_after(revise_team_plan(*services->teams, ReviseTeamPlanRequest{feedback, id},
                                               DocumentForm::whole),
                              id, "The team plan could not be revised.");
    });
    return callbacks;
}

}  // namespace qm::companion
