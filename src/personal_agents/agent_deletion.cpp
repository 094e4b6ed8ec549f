/*
 * Removes one agent in three stages: check everything and collect the new records in memory, move
 * the agent's folder aside and write the records, then delete the moved folder. Nothing on disk
 * changes until the checks are done, so an early return needs no undoing. The locks on store,
 * group_runs and turns are taken in that order and held together until the records are written,
 * which keeps a turn or group run from being registered meanwhile. send_group_message takes them
 * in the same order, and code that reversed it could deadlock.
 */
#include "personal_agents/agent_deletion.h"

#include "personal_agents/agent_groups.h"
#include "personal_agents/agent_schedules.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <set>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One pending write. The old value is kept beside the new one so that a later failure can be
// undone from memory.
struct Rewrite {
    fs::path path;
    json::value next;
    json::value previous;
};

}  // namespace

Result<json::value, std::string> delete_agent(AgentService& service, const fs::path& data_directory,
                                              const std::string& id_text, const SettingsWriter& write)
{
    auto fail = [](std::string text) -> Result<json::value, std::string> { return tl::unexpected(std::move(text)); };
    // An empty function, which is the header's default argument, selects the normal atomic writer.
    SettingsWriter writer = write ? write : SettingsWriter(write_settings_atomically);
    auto id = TRY(parse_agent_id(id_text));
    auto agents = data_directory / "agents";
    auto parked = agents / ("deleting-" + id);
    {
        auto store = service.store.lock();
        if (store.poisoned())
            return fail("Agent storage is unavailable.");
        auto runs = service.group_runs.lock();
        if (runs.poisoned())
            return fail("Groups are unavailable.");
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return fail("Agents are unavailable.");
        if (turns->contains(id))
            return fail("Stop the agent and wait for it to finish before deleting it.");
        // Loaded only for its failure: an id without readable settings ends the deletion here.
        TRY(load_agent_settings(data_directory, id));
        std::error_code error;
        auto canonical_agents = fs::canonical(agents, error);
        auto canonical_folder = error ? fs::path() : fs::canonical(agents / id, error);
        if (error)
            return fail("The agent folder is unavailable.");
        // Both paths are resolved first, so an agent folder that is itself a link to another place
        // compares unequal and is refused.
        if (canonical_folder != canonical_agents / id)
            return fail("The agent folder points outside its managed location.");

        std::vector<Rewrite> rewrites;
        std::set<std::string> shrunk;
        for (auto& group_value : TRY(list_agent_groups(data_directory))) {
            if (!group_value.is_object())
                continue;
            auto& group = group_value.as_object();
            const auto* members = group.if_contains("memberIds");
            // An unreadable member list stops the whole deletion, because it cannot show whether
            // the group refers to this agent.
            if (!members || !members->is_array())
                return fail("The group members are invalid.");
            json::array remaining;
            bool member = false;
            for (const auto& entry : members->as_array()) {
                if (entry.is_string() && entry.as_string() == id)
                    member = true;
                else
                    remaining.push_back(entry);
            }
            if (!member)
                continue;
            auto group_id = TRY(parse_agent_id(string_member_text(group, "id")));
            if (runs->contains(group_id))
                return fail("Stop this agent's group and wait for it to finish before deleting the agent.");
            json::object next = group;
            next["memberIds"] = remaining;
            next["updatedAt"] = agent_timestamp();
            // A group of two that loses one member has one left, and send_group_message refuses
            // fewer than two. Its id is remembered so that its schedules are disabled below.
            if (remaining.size() < 2)
                shrunk.insert(group_id);
            rewrites.push_back(
                {data_directory / "agent-groups" / group_id / "settings.json", std::move(next), group_value});
        }
        auto schedules = TRY(load_agent_schedules(data_directory));
        json::array changed;
        for (const auto& schedule : schedules) {
            const auto* object = schedule.if_object();
            // Schedules aimed at the agent itself are dropped, by not being copied to the new
            // list.
            if (object && string_member_text(*object, "targetKind") == "agent" &&
                string_member_text(*object, "targetId") == id)
                continue;
            // Schedules of a group that became too small are kept but switched off. Groups that
            // still have two members or more keep theirs unchanged.
            if (object && string_member_text(*object, "targetKind") == "group" &&
                shrunk.contains(string_member_text(*object, "targetId"))) {
                auto disabled = *object;
                disabled["enabled"] = false;
                changed.push_back(std::move(disabled));
                continue;
            }
            changed.push_back(schedule);
        }
        if (changed != schedules)
            rewrites.push_back({data_directory / "agent-schedules.json", std::move(changed), std::move(schedules)});

        // symlink_status looks at the entry itself, so even a dangling link at this name counts as
        // a leftover.
        if (fs::exists(fs::symlink_status(parked, error)))
            return fail("A previous deletion needs cleanup before this agent can be deleted.");
        // From here the agent is gone from its usual path, so a failed write below has to rename
        // the folder back.
        if (std::rename((agents / id).c_str(), parked.c_str()) != 0)
            return fail("The agent's files are in use. Close them and try again.");
        for (std::size_t k = 0; k < rewrites.size(); ++k) {
            auto written = writer(rewrites[k].path, rewrites[k].next);
            if (written)
                continue;
            bool restored = true;
            // Undoes only the writes that succeeded, newest first: if the write at index 2 fails,
            // 1 and then 0 are restored. The call stands before `&& restored` so that one failed
            // restore does not skip the others.
            for (std::size_t back = k; back-- > 0;)
                restored = writer(rewrites[back].path, rewrites[back].previous).has_value() && restored;
            restored = std::rename(parked.c_str(), (agents / id).c_str()) == 0 && restored;
            if (!restored)
                return fail(
                    "Deletion stopped while restoring agent storage. Check the local agent folder before retrying.");
            return tl::unexpected(written.error());
        }
        if (auto presentations = service.presentations.lock(); !presentations.poisoned())
            presentations->erase(id);
    }
    // remove_all removes links themselves and never follows them.
    std::error_code error;
    // Runs after the locks are released, so removing a large folder does not hold up other agents.
    // A failure here no longer brings the agent back.
    fs::remove_all(parked, error);
    if (error)
        return fail("The agent was removed, but some local files are in use. Close them and remove its deleting- "
                    "folder from the agents directory.");
    return json::value(nullptr);
}

}  // namespace qm
