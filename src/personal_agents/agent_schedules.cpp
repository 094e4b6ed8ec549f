/*
 * Keeps the schedules of agents and groups as records in one JSON file and sends their prompts
 * when they fall due. A background thread calls run_schedule_pass about every 15 s; for each due
 * record it first moves the next run forward in the file, then sends the prompt, then stores the
 * outcome. Changes load, edit and rewrite the whole list under the service's store lock, while
 * prompts are sent without it. A list read outside the lock may therefore be stale, and records
 * are looked up again by id before they are changed.
 */
#include "personal_agents/agent_schedules.h"

#include "common/log.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "common/uuid.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/chat_log.h"
#include "routines/schedule_fire.h"

#include <pthread.h>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;
using TimePoint = std::chrono::system_clock::time_point;
// Schedules fire by the routines' schedule rule, whose instants are these.
static_assert(std::is_same_v<TimePoint, SystemTime>);

namespace {

std::string utc_text(TimePoint time)
{
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time), FractionDigits::AsNeeded,
                          UtcSuffix::Offset);
}

fs::path schedules_path(const fs::path& data_directory) { return data_directory / "agent-schedules.json"; }

// The kind, value and zone a stored record fires by, with the defaults of
// older records.
Result<std::optional<TimePoint>, std::string> next_fire_of(const json::object& schedule, TimePoint now)
{
    std::string kind = schedule.contains("scheduleKind") ? string_member_text(schedule, "scheduleKind") : "interval";
    std::string value = string_member_text(schedule, "scheduleValue");
    // Records without a value carry whole hours, turned into minutes here: 6 gives "360". Missing,
    // non-integer, zero or negative hours give "1440", one day.
    if (!schedule.contains("scheduleValue")) {
        std::int64_t hours = 0;
        if (const auto* stored = schedule.if_contains("hours"); stored && stored->is_int64())
            hours = stored->as_int64();
        value = std::to_string(hours > 0 ? hours * 60 : 1'440);
    }
    std::string zone = schedule.contains("timezone") ? string_member_text(schedule, "timezone") : "UTC";
    return next_schedule_instant(kind, value, zone, now);
}

// Builds the request handed to the runner, for scheduled and manual runs alike. Any target kind
// other than "group" is sent to a single agent.
json::object send_request_of(const json::object& schedule)
{
    return json::object{{"operation", string_member_text(schedule, "targetKind") == "group" ? "send-group" : "send"},
                        {"id", string_member_text(schedule, "targetId")},
                        {"message", string_member_text(schedule, "prompt")}};
}

// Under the store lock: applies `change` to the first record with `id` and
// writes the file; false when there is no such record any more.
Result<bool, std::string> update_schedule(AgentService& service, const fs::path& data_directory, const std::string& id,
                                          const std::function<bool(json::object&)>& change)
{
    // Held from load to write, so two changes cannot overwrite each other's records.
    auto store = service.store.lock();
    if (store.poisoned())
        return tl::unexpected(std::string("Routine storage is unavailable."));
    auto schedules = TRY(load_agent_schedules(data_directory));
    for (auto& schedule : schedules)
        if (schedule.is_object() && string_member_text(schedule.as_object(), "id") == id) {
            // When `change` declines, the file is not written, and the caller sees the same false
            // as for a missing record.
            if (!change(schedule.as_object()))
                return false;
            TRY(write_settings_atomically(schedules_path(data_directory), schedules));
            return true;
        }
    return false;
}

}  // namespace

// Takes no lock itself. A caller that writes the list back must hold the store lock from before
// this call, or it could undo another change.
Result<json::array, std::string> load_agent_schedules(const fs::path& data_directory)
{
    auto path = schedules_path(data_directory);
    std::error_code error;
    // No file yet means no schedules. symlink_status does not follow links, so a dangling link
    // goes on to the read instead of passing for an empty list.
    if (!fs::exists(fs::symlink_status(path, error)))
        return json::array();
    auto value = TRY(read_settings_file(path));
    if (!value.is_array())
        return tl::unexpected(std::string("Saved schedules are invalid."));
    return std::move(value.as_array());
}

// Checks the request before taking the lock, then adds a record or replaces the one with the given
// id. A failure at any step before the write leaves the file as it was.
Result<json::value, std::string> save_agent_schedule(AgentService& service, const fs::path& data_directory,
                                                     const json::object& request, TimePoint now)
{
    auto fail = [](std::string text) -> Result<json::value, std::string> { return tl::unexpected(std::move(text)); };
    // The id is parsed before it becomes part of a path below.
    auto target = TRY(parse_agent_id(TRY(read_text_field(request, "targetId", 36))));
    auto target_kind = string_member_text(request, "targetKind");
    if (target_kind != "agent" && target_kind != "group")
        return fail("Choose an agent or group.");
    // The target must have readable settings, so a schedule cannot be saved for an agent or group
    // that does not exist.
    if (target_kind == "agent")
        TRY(load_agent_settings(data_directory, target));
    else
        TRY(read_settings_file(data_directory / "agent-groups" / target / "settings.json"));
    auto prompt = TRY(read_text_field(request, "prompt", 8'000));
    // Without a text name, the first 80 characters of the prompt serve as one.
    std::string name = request.if_contains("name") && request.at("name").is_string()
                           ? TRY(read_text_field(request, "name", 100))
                           : first_characters(prompt, 80);
    std::string kind = request.contains("scheduleKind") && request.at("scheduleKind").is_string()
                           ? std::string(request.at("scheduleKind").as_string())
                           : "interval";
    std::string value;
    if (request.if_contains("scheduleValue") && request.at("scheduleValue").is_string()) {
        value = TRY(read_text_field(request, "scheduleValue", 40));
    } else {
        const auto* hours = request.if_contains("hours");
        // From one hour to 8,760, which is 365 days. The value is kept in minutes, so 6 hours are
        // stored as "360".
        if (!hours || !hours->is_int64() || hours->as_int64() < 1 || hours->as_int64() > 8'760)
            return fail("Choose a valid interval.");
        value = std::to_string(hours->as_int64() * 60);
    }
    std::string zone = string_member_text(request, "timezone");
    if (!request.contains("timezone") || !request.at("timezone").is_string())
        zone = "UTC";
    // This also validates kind, value and zone: an error means they cannot be read, an empty
    // result that the schedule has no next run.
    auto next = TRY(next_schedule_instant(kind, value, zone, now));
    if (!next)
        return fail("Choose a recurring schedule.");
    std::string next_text = utc_text(*next);
    // An explicit first run replaces only the first instant, and keeps the offset it was given in.
    // Once it has fired, run_schedule_pass works out the following one from the schedule itself.
    if (const auto* first = request.if_contains("nextRunAt"); first && first->is_string()) {
        auto parsed = parse_rfc3339(first->as_string());
        if (!parsed)
            return fail("Choose a valid first run time.");
        if (parsed->time <= now)
            return fail("Choose a first run time in the future.");
        next_text = format_rfc3339_with_offset(parsed->time, parsed->offset_minutes);
    }
    // `hours` is derived from a value made of digits, rounded down: "1440" gives 24 and "90" gives
    // 1. Any other value leaves 24. Firing does not depend on it, since next_fire_of reads `hours`
    // only when there is no scheduleValue.
    std::int64_t hours = 24;
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        hours = std::stoll(value) / 60;

    auto store = service.store.lock();
    if (store.poisoned())
        return fail("Schedule storage is unavailable.");
    // Asked again under the lock, because the agent may have been deleted since the first check.
    if (target_kind == "agent")
        TRY(load_agent_settings(data_directory, target));
    auto schedules = TRY(load_agent_schedules(data_directory));
    std::string id;
    // Points into `schedules`. It stays valid because the list grows only when nothing is
    // replaced.
    json::value* replaced = nullptr;
    if (const auto* given = request.if_contains("id"); given && given->is_string()) {
        id = TRY(parse_agent_id(given->as_string()));
        for (auto& schedule : schedules)
            if (!replaced && schedule.is_object() && string_member_text(schedule.as_object(), "id") == id)
                replaced = &schedule;
        if (!replaced)
            return fail("This schedule no longer exists.");
    } else {
        // The limit applies to new schedules only; a full list can still be edited.
        if (schedules.size() >= MAX_SCHEDULES)
            return fail("The schedule limit has been reached.");
        auto fresh = new_uuid_v4();
        if (!fresh)
            return fail("Schedule storage is unavailable.");
        id = fresh->hyphenated();
    }
    // Every field is written anew, so saving an existing schedule turns it on again, clears its
    // last error and drops its last run time.
    json::object record{{"enabled", true},
                        {"hours", hours},
                        {"id", id},
                        {"lastError", nullptr},
                        {"name", name},
                        {"nextRunAt", next_text},
                        {"prompt", prompt},
                        {"scheduleKind", kind},
                        {"scheduleValue", value},
                        {"targetId", target},
                        {"targetKind", target_kind},
                        {"timezone", zone}};
    if (replaced)
        *replaced = record;
    else
        schedules.push_back(record);
    TRY(write_settings_atomically(schedules_path(data_directory), schedules));
    return json::value(std::move(record));
}

Result<json::value, std::string> toggle_agent_schedule(AgentService& service, const fs::path& data_directory,
                                                       const json::object& request)
{
    auto store = service.store.lock();
    if (store.poisoned())
        return tl::unexpected(std::string("Schedule storage is unavailable."));
    auto schedules = TRY(load_agent_schedules(data_directory));
    const auto* id = request.if_contains("id");
    for (auto& schedule : schedules) {
        // Ids are compared as JSON values. A request without an id matches nothing and ends in the
        // "no longer exists" error.
        if (!schedule.is_object() || !id || !schedule.as_object().contains("id") || schedule.at("id") != *id)
            continue;
        const auto* enabled = request.if_contains("enabled");
        if (!enabled || !enabled->is_bool())
            return tl::unexpected(std::string("Choose whether the schedule is enabled."));
        // nextRunAt is left alone. A schedule that was off when its time went by is due in the
        // first pass after it is turned on.
        schedule.as_object()["enabled"] = enabled->as_bool();
        TRY(write_settings_atomically(schedules_path(data_directory), schedules));
        return json::value(nullptr);
    }
    return tl::unexpected(std::string("This schedule no longer exists."));
}

Result<json::value, std::string> remove_agent_schedule(AgentService& service, const fs::path& data_directory,
                                                       const std::string& id)
{
    auto store = service.store.lock();
    if (store.poisoned())
        return tl::unexpected(std::string("Schedule storage is unavailable."));
    auto schedules = TRY(load_agent_schedules(data_directory));
    json::array kept;
    // Entries that are not objects are kept, and an id that matches nothing is still a success.
    for (auto& schedule : schedules)
        if (!schedule.is_object() || string_member_text(schedule.as_object(), "id") != id)
            kept.push_back(std::move(schedule));
    TRY(write_settings_atomically(schedules_path(data_directory), kept));
    return json::value(nullptr);
}

// Sends a schedule's prompt at once, whether or not it is enabled. nextRunAt does not change, so
// the regular run still takes place.
Result<json::value, std::string> run_agent_schedule(AgentService& service, const fs::path& data_directory,
                                                    const std::string& id, const AgentRequestRunner& run)
{
    auto schedules = TRY(load_agent_schedules(data_directory));
    const json::object* found = nullptr;
    for (const auto& schedule : schedules)
        if (!found && schedule.is_object() && string_member_text(schedule.as_object(), "id") == id)
            found = &schedule.as_object();
    if (!found)
        return tl::unexpected(std::string("This routine no longer exists."));
    auto outcome = run(send_request_of(*found));
    // The record is looked up again by id, since the list may have changed during the run. If it
    // was deleted, nothing is recorded and the outcome is still returned.
    auto recorded = update_schedule(service, data_directory, id, [&](json::object& schedule) {
        schedule["lastRunAt"] = agent_timestamp();
        schedule["lastError"] = outcome ? json::value(nullptr) : json::value(outcome.error());
        return true;
    });
    // A failure to store the result hides the outcome of the run itself.
    if (!recorded)
        return tl::unexpected(recorded.error());
    return outcome;
}

// Goes through the list once and sends what is due at `now`, one record after another, so a slow
// send delays those behind it.
void run_schedule_pass(AgentService& service, const fs::path& data_directory, TimePoint now,
                       const AgentRequestRunner& run)
{
    // Read without the lock, so this list only names candidates; the claim below decides on the
    // current record. An unreadable file ends the pass.
    auto loaded = load_agent_schedules(data_directory);
    if (!loaded)
        return;
    for (const auto& entry : *loaded) {
        if (service.shutting_down.load())
            return;
        const auto* schedule = entry.if_object();
        if (!schedule)
            continue;
        const auto* enabled = schedule->if_contains("enabled");
        auto next_text = string_member_text(*schedule, "nextRunAt");
        auto next = parse_rfc3339(next_text);
        // A missing or malformed time or flag means not due. A time equal to `now` is due.
        if (!enabled || !enabled->is_bool() || !enabled->as_bool() || !next || next->time > now)
            continue;
        auto id = string_member_text(*schedule, "id");
        std::optional<json::object> firing;
        std::optional<std::string> cannot;
        auto claimed = update_schedule(service, data_directory, id, [&](json::object& current) {
            const auto* still = current.if_contains("enabled");
            // The claim holds only if the record is still enabled with the same nextRunAt text. An
            // edit, a pause or another claim made since the list was read therefore prevents this
            // send.
            if (!still || *still != true || string_member_text(current, "nextRunAt") != next_text)
                return false;
            // Reckoned from now instead of the missed time, so runs missed while the application
            // was closed are not made up one by one.
            auto following = next_fire_of(current, now);
            if (!following || !*following) {
                // A record edited by hand into something that cannot recur is
                // not run; it says why and the pass goes on.
                cannot = following ? std::string("Choose a recurring schedule.") : following.error();
                // Such a record stays due and comes back in each pass. Declining when the same
                // error is already stored spares a rewrite of the file every time.
                if (current.contains("lastError") && current["lastError"] == cannot->c_str())
                    return false;
                current["lastError"] = *cannot;
                return true;
            }
            // Written before the prompt is sent. If the application ends in between, one run is
            // lost instead of the same one being sent twice.
            current["nextRunAt"] = utc_text(**following);
            current["lastRunAt"] = utc_text(now);
            // Copies the record as it is now, so an edited prompt or target is used and not the
            // one read at the start of the pass.
            firing = current;
            return true;
        });
        // Without a stored claim the same run would be due again, so nothing is sent and the pass
        // ends.
        if (!claimed)
            return;
        if (!*claimed || cannot || !firing)
            continue;
        auto outcome = run(send_request_of(*firing));
        // Overwrites the last error with this run's, or clears it. A record deleted during the
        // send gives false, which is no reason to end the pass.
        auto recorded = update_schedule(service, data_directory, id, [&](json::object& current) {
            current["lastError"] = outcome ? json::value(nullptr) : json::value(outcome.error());
            return true;
        });
        if (!recorded)
            return;
    }
}

ScheduleRunner::ScheduleRunner(std::shared_ptr<AgentService> service, fs::path data_directory, AgentRequestRunner run,
                               ScheduleClock clock)
{
    // A caller may supply its own time; an empty clock means the system's.
    if (!clock)
        clock = [] { return std::chrono::system_clock::now(); };
    // Started in the body, after the members the thread reads exist. It uses `this` for stop_, so
    // the object must outlive it, which the join in stop() provides.
    thread_ = std::thread([this, service = std::move(service), data_directory = std::move(data_directory),
                           run = std::move(run), clock = std::move(clock)] {
        // Linux accepts thread names of at most 15 characters; this one has 14.
        name_this_thread("qm-agent-sched");
        while (!stop_.load() && !service->shutting_down.load()) {
            run_schedule_pass(*service, data_directory, clock(), run);
            // 150 steps of 100 ms make 15 s between the end of one pass and the next. The short
            // steps let a stop be noticed within about a tenth of a second.
            for (int step = 0; step < 150 && !stop_.load() && !service->shutting_down.load(); ++step)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

ScheduleRunner::~ScheduleRunner() { stop(); }

// May be called more than once: after the join the thread is no longer joinable. It does not
// interrupt a pass, which looks only at the service's shutting_down flag, so the join can wait for
// sends still under way.
void ScheduleRunner::stop()
{
    stop_ = true;
    // A thread that joins itself would deadlock, so a call from the schedule thread only sets the
    // flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

}  // namespace qm
