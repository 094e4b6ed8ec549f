/*
 * Keeps groups of agents, each a folder with settings.json and chat.jsonl, and passes a user's
 * message to the members one after another. send_group_message checks the group, reserves it in
 * group_runs, logs the message and starts a thread, where run_group_turn works through the members
 * and then drops the reservation. That entry is what marks a group as working, and it holds the
 * stop flag that the thread and the stop functions share. Where several locks are held together
 * the order is store, group_runs, turns, as in delete_agent; another order could deadlock.
 */
#include "personal_agents/agent_groups.h"

#include "common/folders.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/agent_turns.h"
#include "personal_agents/chat_log.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

// The id is parsed before it becomes part of a path, so text that is not an identifier ends in an
// error and not in a folder name.
Result<fs::path, std::string> agent_group_folder_path(const fs::path& data_directory, std::string_view id)
{
    return data_directory / "agent-groups" / TRY(parse_agent_id(id));
}

namespace {

Result<json::object, std::string> read_group(const fs::path& data_directory, std::string_view id)
{
    auto record = TRY(read_settings_file(TRY(agent_group_folder_path(data_directory, id)) / "settings.json"));
    if (!record.is_object())
        return tl::unexpected(std::string("The saved settings are invalid."));
    return std::move(record.as_object());
}

// The members in stored order, each a valid identifier.
Result<std::vector<std::string>, std::string> group_members(const json::object& group)
{
    const auto* members = group.if_contains("memberIds");
    if (!members || !members->is_array())
        return tl::unexpected(std::string("The group members are invalid."));
    std::vector<std::string> ids;
    for (const auto& member : members->as_array()) {
        // One bad entry fails the whole list, so callers never work with only part of a group.
        if (!member.is_string())
            return tl::unexpected(std::string(AGENT_ID_INVALID));
        ids.push_back(TRY(parse_agent_id(member.as_string())));
    }
    return ids;
}

// Sets two kinds of flag: the group's own, which keeps the next member from starting, and that of
// each turn running for the group. Each lock is released before the next is taken. A poisoned lock
// is passed over, since the group's thread has nobody to report it to.
void raise_group_stop(AgentService& service, const std::string& id)
{
    if (auto runs = service.group_runs.lock(); !runs.poisoned())
        if (auto it = runs->find(id); it != runs->end() && it->second)
            *it->second = true;
    if (auto turns = service.turns.lock(); !turns.poisoned())
        for (auto& [agent, turn] : *turns)
            if (turn.group_id == id && turn.stop)
                *turn.stop = true;
}

// What the group's thread needs, held by value or shared pointer because the thread outlives the
// call that started it. `stop` is the same flag object that group_runs holds, so setting it there
// is seen here.
struct GroupJob {
    std::shared_ptr<AgentService> service;
    AgentEnvironment environment;
    std::vector<std::string> members;
    std::string message;
    std::string group_id;
    StopFlag stop;
};

// Runs on the group's thread. Members take their turns strictly in list order, each starting only
// when the one before has finished, and a stop or a shutdown is noticed before each start.
void run_group_turn(GroupJob& job)
{
    for (const auto& member : job.members) {
        if (job.stop->load() || job.service->shutting_down.load())
            break;
        auto turn = start_agent_turn(job.service, job.environment, member, job.message, job.group_id, 0, std::nullopt);
        if (turn) {
            // Waits in steps of 100 ms so that a stop is noticed during a turn. The stop is raised
            // again at every step until the turn ends, which also reaches a turn that was
            // registered only after stop_agent_group had looked through the list.
            while (turn->wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                if (job.stop->load())
                    raise_group_stop(*job.service, job.group_id);
            continue;
        }
        // A member that could not start does not end the run. The reason is recorded as an error
        // message under that member's name, and the next member follows; if its settings cannot be
        // loaded either, nothing is recorded.
        auto settings = load_agent_settings(job.environment.data_directory, member);
        if (!settings || !settings->is_object())
            continue;
        auto record = new_chat_message("error", turn.error(), &settings->as_object());
        if (auto logged = append_chat_record(*job.service, job.environment.data_directory, member, job.group_id,
                                             record);
            !logged)
            log::error("personal agent group", "a member's start failure could not be logged: " + logged.error());
    }
    // The entry goes before the announcement, so that whoever reloads the group on hearing it
    // finds it no longer working.
    job.service->group_runs.lock()->erase(job.group_id);
    job.service->announce_group_state(job.group_id);
}

}  // namespace

Result<json::array, std::string> list_agent_groups(const fs::path& data_directory)
{
    auto folder = data_directory / "agent-groups";
    std::error_code error;
    // A missing folder means that no group has been saved yet, which gives an empty list.
    if (!fs::exists(folder, error))
        return json::array();
    auto names = folder_entry_names(folder, 1'000);
    if (!names)
        return tl::unexpected(std::string("Groups could not be read."));
    json::array groups;
    for (const auto& name : *names)
        if (auto record = read_settings_file(folder / name / "settings.json"))
            groups.push_back(std::move(*record));
    return groups;
}

Result<json::value, std::string> agent_group_detail(AgentService& service, const fs::path& data_directory,
                                                    const std::string& id)
{
    // Builds the view from two sources: the saved record and log, and then the live state in the
    // service, which adds replies still being written, approvals waiting for an answer and the
    // latest presentation.
    auto group = TRY(read_group(data_directory, id));
    auto messages = TRY(read_chat_log(TRY(agent_group_folder_path(data_directory, id)) / "chat.jsonl"));
    json::array approvals;
    {
        // The lock stays held through the whole loop, because `turn` refers into the map. If it is
        // poisoned the view is returned without live replies or approvals.
        auto turns = service.turns.lock();
        if (!turns.poisoned())
            for (const auto& [agent_id, turn] : *turns) {
                if (turn.group_id != id)
                    continue;
                auto member = TRY(load_agent_settings(data_directory, agent_id));
                if (!member.is_object())
                    continue;
                // A message in the log with the turn's id means that the reply is already saved.
                // Adding the streaming text as well would show it twice.
                bool stored = std::any_of(messages.begin(), messages.end(), [&](const json::value& message) {
                    return message.is_object() && string_member_text(message.as_object(), "id") == turn.turn_id;
                });
                if (!turn.streaming_text.empty() && !stored) {
                    auto streaming = new_chat_message("assistant", turn.streaming_text, &member.as_object());
                    // Replaces the id of the new message with the turn's own, the one the check
                    // above looks for in the log.
                    streaming["id"] = turn.turn_id;
                    streaming["streaming"] = true;
                    messages.push_back(std::move(streaming));
                }
                if (turn.pending_approval) {
                    const auto* name = member.as_object().if_contains("name");
                    // The agent's id and name go with each approval, since several members can
                    // appear in one view; a missing name becomes null.
                    approvals.push_back(json::object{{"agentId", agent_id},
                                                     {"agentName", name ? *name : json::value(nullptr)},
                                                     {"approval", *turn.pending_approval}});
                }
            }
    }
    json::value presentation = nullptr;
    {
        auto presentations = service.presentations.lock();
        std::string newest;
        if (!presentations.poisoned())
            if (auto members = group_members(group))
                for (const auto& member : *members)
                    if (auto it = presentations->find(member); it != presentations->end() && it->second.is_object()) {
                        auto created = string_member_text(it->second.as_object(), "createdAt");
                        // Picks the presentation with the greatest createdAt, compared as text.
                        // The first one found is taken whatever its time, and on equal times the
                        // later member in the list wins.
                        if (presentation.is_null() || created >= newest) {
                            // Works on a copy, so the added agentId does not end up in the
                            // service's own presentation.
                            auto copy = it->second.as_object();
                            copy["agentId"] = member;
                            presentation = std::move(copy);
                            newest = created;
                        }
                    }
    }
    bool working = false;
    {
        auto runs = service.group_runs.lock();
        // Unlike the two lookups above, this one fails the request, because without the map there
        // is no answer to whether the group is working.
        if (runs.poisoned())
            return tl::unexpected(std::string("Groups are unavailable."));
        working = runs->contains(id);
    }
    // `group` is moved from here, so everything that reads its members has to come earlier.
    return json::object{{"approvals", std::move(approvals)},
                        {"group", std::move(group)},
                        {"messages", std::move(messages)},
                        {"presentation", std::move(presentation)},
                        {"working", working}};
}

// Creates a group when the request has no id as text, and otherwise replaces the record of an
// existing one.
Result<json::value, std::string> save_agent_group(AgentService& service, const fs::path& data_directory,
                                                  const json::object& request)
{
    auto fail = [](std::string text) -> Result<json::value, std::string> { return tl::unexpected(std::move(text)); };
    auto name = TRY(read_text_field(request, "name", 80));
    const auto* members_value = request.if_contains("memberIds");
    if (!members_value || !members_value->is_array())
        return fail("Choose group members.");
    std::vector<std::string> members;
    for (const auto& member : members_value->as_array()) {
        if (!member.is_string())
            return fail(std::string(AGENT_ID_INVALID));
        members.push_back(TRY(parse_agent_id(member.as_string())));
    }
    // std::unique removes only neighbours, so the list is sorted first: b, a, b becomes a, b and
    // counts as two. The sorted order is what gets stored, and so it is also the order in which
    // members take their turns.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() < 2 || members.size() > 8)
        return fail("Choose between two and eight agents.");
    std::string id;
    const auto* given = request.if_contains("id");
    // An id that is present but not a string, such as null, is treated like a missing one and gets
    // a fresh UUID.
    if (given && given->is_string()) {
        id = TRY(parse_agent_id(given->as_string()));
    } else {
        auto fresh = new_uuid_v4();
        if (!fresh)
            return fail("The group could not be created.");
        id = fresh->hyphenated();
    }
    {
        // This lock is released before the store's is taken below. Keeping it would reverse the
        // usual order, store before group_runs.
        auto runs = service.group_runs.lock();
        if (runs.poisoned())
            return fail("Groups are unavailable.");
        if (runs->contains(id))
            return fail("Stop the group before changing its members.");
    }
    auto store = service.store.lock();
    if (store.poisoned())
        return fail("Group storage is unavailable.");
    // Done under the store lock, which delete_agent also holds, so a member found here cannot be
    // deleted before the record is written.
    for (const auto& member : members)
        TRY(load_agent_settings(data_directory, member));
    auto folder = data_directory / "agent-groups" / id;
    // A given id must already have a readable record, so an unknown id is an error and does not
    // create a group.
    if (given && given->is_string())
        TRY(read_settings_file(folder / "settings.json"));
    if (!make_private_folders(folder))
        return fail("The group could not be created.");
    json::object record{{"id", id},
                        {"memberIds", json::array(members.begin(), members.end())},
                        {"name", name},
                        {"preview", ""},
                        {"updatedAt", agent_timestamp()}};
    TRY(write_settings_atomically(folder / "settings.json", record));
    return json::value(std::move(record));
}

// Only raises flags and returns at once, without waiting for the turns to end. A group that is not
// running matches nothing and still gets a successful reply.
Result<json::value, std::string> stop_agent_group(AgentService& service, const std::string& id)
{
    {
        auto runs = service.group_runs.lock();
        if (runs.poisoned())
            return tl::unexpected(std::string("Groups are unavailable."));
        if (auto it = runs->find(id); it != runs->end() && it->second)
            *it->second = true;
    }
    {
        // A turn that starts between the two locks can be missed here; run_group_turn then stops
        // it, since the group's flag is already set.
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return tl::unexpected(std::string("Agents are unavailable."));
        for (auto& [agent, turn] : *turns)
            if (turn.group_id == id && turn.stop)
                *turn.stop = true;
    }
    return json::value(nullptr);
}

Result<void, std::string> send_group_message(const std::shared_ptr<AgentService>& service,
                                             const AgentEnvironment& environment, const std::string& id,
                                             const std::string& message)
{
    auto fail = [](std::string text) -> Result<void, std::string> { return tl::unexpected(std::move(text)); };
    const auto& data = environment.data_directory;
    auto canonical = TRY(parse_agent_id(id));
    auto group = TRY(read_group(data, canonical));
    auto members = TRY(group_members(group));
    // A saved group starts with at least two members, but delete_agent can leave it with fewer.
    if (members.size() < 2)
        return fail("Add at least two agents to this group before sending a message.");
    // Every member must have a usable runtime before anything is logged or reserved, so one unfit
    // member refuses the whole message.
    for (const auto& member : members) {
        auto settings = TRY(load_agent_settings(data, member));
        auto runtime = settings.is_object() ? string_member_text(settings.as_object(), "runtime") : std::string();
        if (auto problem = check_runtime(runtime))
            return fail(*problem);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        // All three locks are held from the checks to the reservation. delete_agent holds the same
        // ones, so it either finishes before these checks or finds the group already running.
        auto store = service->store.lock();
        if (store.poisoned())
            return fail("Group storage is unavailable.");
        // The first read was made without the lock, so the members may have changed since.
        // `members` comes from that read and is valid only if both lists are equal, order
        // included.
        auto again = TRY(read_group(data, canonical));
        if (again.if_contains("memberIds") == nullptr || again.at("memberIds") != group.at("memberIds"))
            return fail("The group members changed. Try sending your message again.");
        for (const auto& member : members)
            TRY(load_agent_settings(data, member));
        auto runs = service->group_runs.lock();
        if (runs.poisoned())
            return fail("Groups are unavailable.");
        if (runs->contains(canonical))
            return fail("This group is already working.");
        auto turns = service->turns.lock();
        if (turns.poisoned())
            return fail("Agents are unavailable.");
        // An agent has at most one entry in turns, whether for a group or on its own, so a single
        // busy member refuses the message.
        for (const auto& member : members)
            if (turns->contains(member))
                return fail("A group member is already working. Wait for it to finish first.");
        (*runs)[canonical] = stop;
    }
    // The lambda gives each early return inside it one common exit, so that the reservation can be
    // undone in one place.
    auto logged = [&]() -> Result<void, std::string> {
        auto store = service->store.lock();
        if (store.poisoned())
            return fail("Group storage is unavailable.");
        auto folder = data / "agent-groups" / canonical;
        auto record = new_chat_message("user", message, nullptr);
        TRY(append_json_line(folder / "chat.jsonl", record));
        // Read again under this lock instead of reusing `group`, so that only the two fields below
        // change and other edits saved meanwhile survive.
        auto settings = TRY(read_group(data, canonical));
        settings["preview"] = first_characters(message, 160);
        settings["updatedAt"] = agent_timestamp();
        return write_settings_atomically(folder / "settings.json", settings);
    }();
    if (!logged) {
        // Once reserved, a group must be released on every failing path; an entry left behind
        // would have it answer that it is already working to each later message.
        service->group_runs.lock()->erase(canonical);
        service->announce_group_state(canonical);
        return logged;
    }
    // Announced before the run's thread can change it again; the group's
    // log has no record event for the message, so this brings it too.
    service->announce_group_state(canonical);
    // Holds copies of the arguments, because the references this function was given may not last
    // as long as the thread.
    auto job = std::make_shared<GroupJob>(GroupJob{service, environment, members, message, canonical, stop});
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([job, done] {
            name_this_thread("qm-agent-group");
            run_group_turn(*job);
            // Gives up the thread's hold on the service before `done` is set, so whoever sees
            // `done` knows that this job no longer keeps the service alive.
            job->service.reset();
            done->store(true);
        });
        service->adopt_turn_thread(std::move(thread), done);
    } catch (const std::system_error&) {
        service->group_runs.lock()->erase(canonical);
        service->announce_group_state(canonical);
        return fail("Groups are unavailable.");
    }
    // Success means that the run has started, not that the members have answered; their replies
    // and errors arrive through the chat logs.
    return {};
}

}  // namespace qm
