/*
 * Carries out the tool calls an agent makes during its turn. One dispatcher picks a handler by the
 * request's name, and the handler takes the caller's identity and group from the turn's context,
 * not from the arguments, so a call acts for the agent that made it. Failures come back as
 * sentences, many of them passed up by TRY. Memory lives in a file guarded by the store lock,
 * shown items in a map under the presentations lock, and consultations run as nested turns that
 * the calling tool waits for. Routine changes and consultations also leave records in the chat
 * logs.
 */
#include "personal_agents/agent_tools.h"

#include "common/ascii.h"
#include "common/descriptor_read.h"
#include "common/text.h"
#include "common/uuid.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_files.h"
#include "personal_agents/agent_groups.h"
#include "personal_agents/agent_schedules.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/agent_turns.h"
#include "personal_agents/chat_log.h"

#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qm {

namespace json = boost::json;
using Reply = Result<json::value, std::string>;

namespace {

Reply memory_tool(ToolContext& context, bool remember, const json::object& arguments)
{
    // Held until the function returns, so no other holder of the store lock can change the file
    // between the size check and the append.
    auto store = context.service->store.lock();
    if (store.poisoned())
        return tl::unexpected(std::string("Memory storage is unavailable."));
    auto folder = TRY(agent_folder_path(context.environment->data_directory, string_member_text(context.agent, "id")));
    auto file = TRY(open_agent_file(folder / "files", "MEMORY.md"));
    // Asking for one byte over the limit tells a file of exactly 128,000 bytes, which is accepted,
    // from a larger one.
    auto bytes = read_descriptor(file.get(), MAX_MEMORY_FILE + 1);
    if (!bytes || !is_valid_utf8(*bytes))
        return tl::unexpected(std::string("Memory could not be read."));
    if (bytes->size() > MAX_MEMORY_FILE)
        return tl::unexpected(std::string("Memory is too large. Read and organize MEMORY.md using file tools."));
    if (!remember)
        return json::value(json::object{{"content", *bytes}});
    auto note = TRY(read_text_field(arguments, "note", 4'000));
    // The leading newline puts the bullet on its own line even when the file does not end with
    // one. The framing is four bytes: a 10-byte note adds 14, so it still fits a memory of 127,986
    // bytes.
    std::string line = "\n- " + note + "\n";
    // The framing counts too, so that a note that fits leaves the memory
    // readable by both tools.
    if (bytes->size() + line.size() > MAX_MEMORY_FILE)
        return tl::unexpected(std::string("Organize MEMORY.md before adding more notes."));
    auto path = TRY(resolve_agent_file(folder / "files", "MEMORY.md"));
    // Without O_CREAT the file must already exist, O_NOFOLLOW refuses a symbolic link as the last
    // path component, and O_APPEND puts the bytes at the current end of the file.
    UniqueFd append(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    std::string_view rest = line;
    // A write may take only part of the line, so the loop goes on with the remainder and retries
    // after a signal. Any other failure leaves `rest` non-empty, which the check below reports.
    while (append && !rest.empty()) {
        auto written = ::write(append.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!append || !rest.empty() || ::fsync(append.get()) != 0)
        return tl::unexpected(std::string("Memory could not be saved."));
    return json::value(json::object{{"remembered", true}});
}

// Lists the agents the caller may consult: all but itself, or inside a group only the other
// members.
Reply list_agents_tool(ToolContext& context)
{
    // Unset means no group and no filter. An empty array means a group without a usable member
    // list, which hides everyone.
    std::optional<json::array> members;
    if (context.group_id) {
        auto group = TRY(read_settings_file(context.environment->data_directory / "agent-groups" /
                                            TRY(parse_agent_id(*context.group_id)) / "settings.json"));
        const auto* ids = group.is_object() ? group.as_object().if_contains("memberIds") : nullptr;
        members = ids && ids->is_array() ? ids->as_array() : json::array();
    }
    auto agents = TRY(list_agent_folders(*context.service, context.environment->data_directory));
    json::array selected;
    auto own = string_member_text(context.agent, "id");
    for (const auto& entry : agents) {
        const auto& agent = entry.as_object();
        auto id = string_member_text(agent, "id");
        if (id == own || (members && std::find(members->begin(), members->end(), json::value(id)) == members->end()))
            continue;
        // A field missing from the record becomes null, so each entry has the same four keys. The
        // rest of the settings stays out of the reply.
        auto field = [&](std::string_view key) { return agent.contains(key) ? agent.at(key) : json::value(nullptr); };
        selected.push_back(json::object{
            {"id", field("id")}, {"name", field("name")}, {"status", field("status")}, {"title", field("title")}});
    }
    return json::value(std::move(selected));
}

// Consults another agent: starts a turn for it one level deeper, waits for the answer and returns
// it, logging question and answer in the caller's own log. The other agent's log is written by
// start_agent_turn and its turn thread.
Reply message_agent_tool(ToolContext& context, const json::object& arguments)
{
    // Each consultation runs at depth + 1, so from depth 0 an agent can ask a second and that one
    // a third, but the third, at depth 2, is refused. Separately, one turn may start three
    // consultations.
    if (context.depth >= 2 || context.message_calls >= 3)
        return tl::unexpected(
            std::string("The collaboration limit for this turn has been reached. Report progress to the user."));
    auto other_id = TRY(read_text_field(arguments, "agentId", 36));
    if (other_id == string_member_text(context.agent, "id"))
        return tl::unexpected(std::string("Choose another agent."));
    const auto& data = context.environment->data_directory;
    auto other = TRY(load_agent_settings(data, other_id));
    auto other_object = other.is_object() ? other.as_object() : json::object();
    if (context.group_id) {
        auto group = TRY(
            read_settings_file(data / "agent-groups" / TRY(parse_agent_id(*context.group_id)) / "settings.json"));
        const auto* ids = group.is_object() ? group.as_object().if_contains("memberIds") : nullptr;
        // The id of the loaded record is compared, not the argument, because the argument may be
        // written in another form than the one the member list holds.
        bool member = ids && ids->is_array() && other_object.contains("id") &&
                      std::find(ids->as_array().begin(), ids->as_array().end(), other_object.at("id")) !=
                          ids->as_array().end();
        if (!member)
            return tl::unexpected(std::string("Choose an agent in this group."));
    }
    auto message = TRY(read_text_field(arguments, "message", MAX_AGENT_MESSAGE_BYTES));
    // Passing the caller's settings as peer makes the other agent log the message as an exchange,
    // not as a user's message.
    auto turn = TRY(start_agent_turn(context.service, *context.environment, other_id, message, context.group_id,
                                     context.depth + 1, context.agent));
    // Counted only once the turn has started, so a refused attempt, such as one to a busy agent,
    // does not use up the allowance.
    ++context.message_calls;
    auto own_id = string_member_text(context.agent, "id");
    auto asked = new_chat_message("exchange", message, &context.agent);
    asked["peerId"] = other_object.contains("id") ? other_object.at("id") : json::value(nullptr);
    asked["peerName"] = other_object.contains("name") ? other_object.at("name") : json::value(nullptr);
    TRY(append_chat_record(*context.service, data, own_id, std::nullopt, asked));
    // The steady clock keeps the ten-minute limit unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    // Waits in slices of 100 ms instead of blocking on the future, so that stopping the caller's
    // turn is noticed promptly.
    while (true) {
        if (context.turn_stop->load() || std::chrono::steady_clock::now() >= deadline) {
            // Only raises the other turn's stop flag and does not wait for it: that turn still
            // logs its result and unregisters itself on its own thread.
            if (auto turns = context.service->turns.lock(); !turns.poisoned())
                if (auto it = turns->find(TRY(parse_agent_id(other_id))); it != turns->end() && it->second.stop)
                    *it->second.stop = true;
            return tl::unexpected(std::string("The collaboration was stopped or timed out."));
        }
        if (turn.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready)
            break;
    }
    auto outcome = turn.get();
    if (!outcome)
        return tl::unexpected(outcome.error());
    // The mirror image of the question's record: the author is now the other agent and the peer is
    // the caller.
    auto answered = new_chat_message("exchange", *outcome, &other_object);
    answered["peerId"] = context.agent.contains("id") ? context.agent.at("id") : json::value(nullptr);
    answered["peerName"] = context.agent.contains("name") ? context.agent.at("name") : json::value(nullptr);
    TRY(append_chat_record(*context.service, data, own_id, std::nullopt, answered));
    return json::value(json::object{{"agent", other_object.contains("name") ? other_object.at("name") : nullptr},
                                    {"reply", *outcome}});
}

// Lists, saves or switches the routines of the current conversation. The handler first narrows the
// stored schedules to those of this target, and the later checks work on that subset.
Reply routine_tool(ToolContext& context, std::string_view name, const json::value* arguments_value)
{
    const auto& data = context.environment->data_directory;
    // In a group the routines belong to the group, not to the agent that asks, so its members
    // share one list.
    std::string target_kind = context.group_id ? "group" : "agent";
    std::string target_id = context.group_id ? *context.group_id : string_member_text(context.agent, "id");
    json::array kept;
    for (auto& schedule : TRY(load_agent_schedules(data)))
        if (schedule.is_object() && string_member_text(schedule.as_object(), "targetId") == target_id &&
            string_member_text(schedule.as_object(), "targetKind") == target_kind)
            kept.push_back(schedule);
    if (name == "list_routines")
        return json::value(std::move(kept));
    // Absent or null arguments count as an empty object. Listing has already returned by now and
    // ignores its arguments.
    if (arguments_value && !arguments_value->is_null() && !arguments_value->is_object())
        return tl::unexpected(std::string("Choose a routine belonging to this conversation."));
    json::object arguments = arguments_value && arguments_value->is_object() ? arguments_value->as_object()
                                                                             : json::object();
    // An id given as text must match a routine kept above, so that one of another conversation
    // cannot be changed by naming it.
    if (const auto* id = arguments.if_contains("id"); id && id->is_string()) {
        bool ours = std::any_of(kept.begin(), kept.end(),
                                [&](const json::value& schedule) { return schedule.at("id") == *id; });
        if (!ours)
            return tl::unexpected(std::string("Choose a routine belonging to this conversation."));
    }
    json::value value;
    std::string activity;
    if (name == "set_routine_enabled") {
        TRY(toggle_agent_schedule(*context.service, data, arguments));
        auto enabled = arguments.contains("enabled") ? arguments.at("enabled") : json::value(nullptr);
        value = json::object{{"enabled", enabled}, {"id", arguments.contains("id") ? arguments.at("id") : nullptr}};
        // Only the JSON value true reads as resumed; anything else is recorded as paused.
        activity = "Routine " + string_member_text(arguments, "id") + ": " + (enabled == true ? "resumed" : "paused");
    } else {
        // Overwrites any target in the arguments, which ties the saved routine to this
        // conversation.
        arguments["targetId"] = target_id;
        arguments["targetKind"] = target_kind;
        // The zone falls back from the argument to the agent's setting and then to UTC. This has
        // to come before the duplicate check, which compares the zone too.
        if (!arguments.contains("timezone") || !arguments.at("timezone").is_string())
            arguments["timezone"] = context.agent.contains("timezone") && context.agent.at("timezone").is_string()
                                        ? context.agent.at("timezone")
                                        : json::value("UTC");
        // Makes a repeated save harmless: without an id, an enabled routine equal in all five
        // compared fields is returned as it is, with no second copy and no activity record. If the
        // equal routine is paused, the save goes ahead.
        if (!(arguments.contains("id") && arguments.at("id").is_string()))
            for (const auto& schedule : kept) {
                const auto& existing = schedule.as_object();
                // A field absent on both sides counts as equal; absent on one side only, it counts
                // as different.
                auto same = [&](std::string_view key) {
                    return existing.contains(key) == arguments.contains(key) &&
                           (!existing.contains(key) || existing.at(key) == arguments.at(key));
                };
                if (same("name") && same("prompt") && same("scheduleKind") && same("scheduleValue") &&
                    same("timezone") && existing.contains("enabled") && existing.at("enabled") == true)
                    return schedule;
            }
        value = TRY(save_agent_schedule(*context.service, data, arguments, std::chrono::system_clock::now()));
        const auto& saved = value.as_object();
        activity = "Routine saved: " + string_member_text(saved, "name") + " \u00b7 " +
                   string_member_text(saved, "scheduleKind") + " " + string_member_text(saved, "scheduleValue") + " (" +
                   string_member_text(saved, "timezone") + ") \u00b7 next " + string_member_text(saved, "nextRunAt");
    }
    auto record = new_chat_message("activity", activity, &context.agent);
    TRY(append_chat_record(*context.service, data, string_member_text(context.agent, "id"), context.group_id, record));
    return value;
}

// Records what the agent wants shown. There is one entry per agent, so a new call replaces the
// previous one, and the fresh revision makes the entry differ even when the same target is shown
// again.
Reply show_tool(ToolContext& context, std::string_view kind, std::string target)
{
    auto revision = new_uuid_v4();
    if (!revision)
        return tl::unexpected(std::string("The presentation service is unavailable."));
    auto presentations = context.service->presentations.lock();
    if (presentations.poisoned())
        return tl::unexpected(std::string("The presentation service is unavailable."));
    (*presentations)[string_member_text(context.agent, "id")] = json::object{{"createdAt", agent_timestamp()},
                                                                             {"kind", kind},
                                                                             {"revision", revision->hyphenated()},
                                                                             {"target", target}};
    return json::value(json::object{{"shown", true}});
}

}  // namespace

Reply run_agent_tool(ToolContext& context, const json::value& request)
{
    const std::string unknown = "Unknown agent tool.";
    const auto* object = request.if_object();
    if (!object)
        return tl::unexpected(unknown);
    auto name = string_member_text(*object, "name");
    const auto* arguments_value = object->if_contains("arguments");
    // Static so that the reference below can bind to a lasting empty object without a copy.
    // Handlers then see missing arguments as missing fields and answer with their usual messages.
    static const json::object none;
    const auto& arguments = arguments_value && arguments_value->is_object() ? arguments_value->as_object() : none;
    if (name == "read_memory" || name == "remember")
        return memory_tool(context, name == "remember", arguments);
    if (name == "list_agents")
        return list_agents_tool(context);
    if (name == "message_agent")
        return message_agent_tool(context, arguments);
    // Takes the raw value, since this handler rejects arguments of a wrong type instead of reading
    // them as empty.
    if (name == "list_routines" || name == "save_routine" || name == "set_routine_enabled")
        return routine_tool(context, name, arguments_value);
    if (name == "show_agent_browser")
        return show_tool(context, "live-browser", "");
    if (name == "show_document") {
        auto path = TRY(read_text_field(arguments, "path", 2'000));
        auto folder = TRY(
            agent_folder_path(context.environment->data_directory, string_member_text(context.agent, "id")));
        // Called only for its failure: a path that does not resolve ends the call here, while the
        // entry keeps the path as the agent wrote it.
        TRY(resolve_agent_file(folder / "files", path));
        return show_tool(context, "file", path);
    }
    if (name == "show_browser") {
        auto url = TRY(read_text_field(arguments, "url", 2'048));
        // This grammar needs a scheme and allows no fragment, so a bare host name or a URL ending
        // in a # part fails here.
        auto parsed = boost::urls::parse_absolute_uri(url);
        if (!parsed)
            return tl::unexpected(std::string("Enter an HTTP or HTTPS URL."));
        // Schemes are case-insensitive, so HTTPS in capitals is accepted too.
        auto scheme = ascii_lower(std::string(parsed->scheme()));
        if ((scheme != "http" && scheme != "https") || parsed->has_userinfo())
            return tl::unexpected(std::string("Enter an HTTP or HTTPS URL without credentials."));
        return show_tool(context, "browser", url);
    }
    return tl::unexpected(unknown);
}

}  // namespace qm
