/*
 * Answers the phone's agent operations by turning loosely typed JSON records into bounded replies.
 * The handler validates the id, splits the operation into a kind and an action, and passes control
 * to one function per action, which reaches the agents through the access object's callbacks.
 * Reading and approving build their approvals with the same function, so an answer is matched
 * against what a reading of the conversation would show at that moment. No state is kept between
 * calls. Errors travel back as text, while a null value means that the agent or group is gone.
 */
#include "companion/companion_agents.h"

#include "common/json/json_member.h"
#include "common/text.h"
#include "common/uuid.h"
#include "companion/companion_views.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace qm::companion {

namespace {

namespace json = boost::json;

constexpr std::size_t LISTED_AGENTS = 750;
constexpr std::size_t LISTED_GROUPS = 250;
constexpr std::size_t GROUP_MEMBERS = 8;
constexpr std::size_t DETAIL_MESSAGES = 100;
// With the agent's own approval in front, an agent's conversation shows at most 32 approvals; a
// group's shows at most 31.
constexpr std::size_t RELATED_APPROVALS = 31;
constexpr std::size_t APPROVAL_OPTIONS = 16;
constexpr const char* DEFAULT_COLOR = "#79e2bb";
constexpr const char* INVALID_ID = "The agent identifier is invalid.";
constexpr const char* UNSUPPORTED = "Unsupported mobile agent action.";
constexpr const char* APPROVAL_GONE =
    "This approval is no longer available in this conversation. Refresh and try again.";

// Gives a null pointer both for a missing key and for a value that is not an object, so callers
// can probe records of unknown shape. The pointer refers into `value` and lasts no longer than it
// does.
const json::value* member(const json::value& value, std::string_view key)
{
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

std::string cut(const json::value& value, std::string_view key, std::size_t units)
{
    return cut_utf16(read_text(value, key), units);
}

// Accepts only version 4 UUIDs and returns the hyphenated form instead of the caller's text, so
// lookups and comparisons further on work with that one spelling.
Result<std::string, std::string> parse_agent_id(std::string_view text)
{
    auto uuid = parse_uuid(text);
    if (!uuid || uuid->version() != 4)
        return unexpected(std::string(INVALID_ID));
    return uuid->hyphenated();
}

// Trims first and then applies the limit, which counts bytes of the trimmed text. A missing field
// reads as empty and is refused like a blank one, and so is text with a NUL inside.
Result<std::string, std::string> read_text_field(const json::object& body, std::string_view key, std::size_t max)
{
    std::string_view text = trim(string_member(body, key).value_or(std::string_view()));
    if (text.empty() || text.size() > max || text.find('\0') != std::string_view::npos)
        return unexpected("Enter a valid " + std::string(key) + " (up to " + std::to_string(max) + " characters).");
    return std::string(text);
}

bool is_hex_color(std::string_view text)
{
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// Rebuilds the face from known values only: an unknown shape or eyes becomes "auto", and a color
// that is not "#" plus six hex digits becomes empty. Without a seed of its own, the face takes the
// record's id, so it stays the same from one reply to the next.
json::value face_json(const json::value& record)
{
    static const json::value empty = json::object{};
    const auto* face = member(record, "face");
    // Both branches name existing constant objects, so the reference binds without a copy; the
    // static empty object stands in for a missing or malformed face.
    const json::value& source = face && face->is_object() ? *face : empty;
    static constexpr std::array<std::string_view, 10> SHAPES{"bean",  "pill",   "drop",    "round",   "cloud",
                                                             "spark", "square", "diamond", "hexagon", "triangle"};
    static constexpr std::array<std::string_view, 3> EYES{"dots", "lines", "happy"};
    const auto* seed = member(source, "seed");
    auto color = read_text(source, "color");
    auto shape = read_text(source, "shape");
    auto eyes = read_text(source, "eyes");
    return json::object{{"seed",
                         seed && seed->is_string() ? cut_utf16(seed->get_string(), 256) : cut(record, "id", 256)},
                        {"color", is_hex_color(color) ? color : ""},
                        {"shape", std::find(SHAPES.begin(), SHAPES.end(), shape) != SHAPES.end() ? shape : "auto"},
                        {"eyes", std::find(EYES.begin(), EYES.end(), eyes) != EYES.end() ? eyes : "auto"}};
}

// `working` overrides the record's own status; otherwise a status outside the known ones becomes
// "idle". `agents` is searched only for a group's members, so callers may pass an empty list for a
// single agent.
json::value agent_entry(const json::value& record, bool group, bool working, const std::vector<json::value>& agents)
{
    auto status = read_text(record, "status");
    if (working)
        status = "working";
    else if (status != "working" && status != "waiting" && status != "error")
        status = "idle";
    auto face = face_json(record);
    // Copied out because `face` is moved into the reply below while the color is also needed for
    // the entry's own field, where an empty one gives way to the default.
    std::string face_color(face.at("color").as_string());
    json::array members;
    if (group)
        if (const auto* ids = member(record, "memberIds"); ids && ids->is_array())
            for (std::size_t i = 0; i < ids->get_array().size() && i < GROUP_MEMBERS; ++i)
                for (const auto& agent : agents)
                    if (const auto* id = member(agent, "id"); id && *id == ids->get_array()[i]) {
                        members.push_back(
                            json::object{{"id", *id}, {"name", cut(agent, "name", 80)}, {"face", face_json(agent)}});
                        break;
                    }
    return json::object{{"id", read_copy(record, "id")},
                        {"kind", group ? "group" : "agent"},
                        {"name", cut(record, "name", 80)},
                        {"title", cut(record, "title", 200)},
                        {"runtime", group ? json::value(nullptr) : json::value(cut(record, "runtime", 40))},
                        {"status", status},
                        {"preview", cut(record, "preview", 500)},
                        {"updatedAt", cut(record, "updatedAt", 80)},
                        {"color", face_color.empty() ? std::string(DEFAULT_COLOR) : face_color},
                        {"members", std::move(members)},
                        {"face", std::move(face)}};
}

// An unrecognised role is shown as "activity", and `streaming` is true only for a real boolean
// true. The text limits here go together with the truncation test in `detail`; change them in both
// places.
json::value message_json(const json::value& message)
{
    auto role = read_text(message, "role");
    if (role != "user" && role != "assistant" && role != "error" && role != "exchange")
        role = "activity";
    const auto* streaming = member(message, "streaming");
    json::value tool = nullptr;
    if (const auto* found = member(message, "tool"); found && found->is_object())
        tool = json::object{{"status", cut(*found, "status", 80)},
                            {"input", cut(*found, "input", 2'000)},
                            {"output", cut(*found, "output", 8'000)}};
    return json::object{{"id", cut(message, "id", 128)},
                        {"role", role},
                        {"text", cut(message, "text", 16'000)},
                        {"createdAt", cut(message, "createdAt", 80)},
                        {"authorName", cut(message, "authorName", 80)},
                        {"streaming", streaming && streaming->is_bool() && streaming->get_bool()},
                        {"tool", std::move(tool)}};
}

// An approval can be answered only when its title, option count and option names all fit their
// limits, so nobody consents to text that was cut. One with 17 options is still shown, with the
// first 16 of them and `canRespond` false.
json::value approval_json(const json::value& approval, const std::string& agent_id, const std::string& agent_name)
{
    const auto* options = member(approval, "options");
    const json::array* list = options ? options->if_array() : nullptr;
    bool answerable = utf16_length(read_text(approval, "title")) <= 4'000 && list && list->size() <= APPROVAL_OPTIONS;
    json::array shown;
    if (list)
        for (const auto& option : *list) {
            answerable = answerable && utf16_length(read_text(option, "name")) <= 200;
            if (shown.size() < APPROVAL_OPTIONS)
                shown.push_back(json::object{{"optionId", read_copy(option, "optionId")},
                                             {"name", cut(option, "name", 200)},
                                             {"kind", cut(option, "kind", 80)}});
        }
    return json::object{{"agentId", agent_id},
                        {"agentName", cut_utf16(agent_name, 80)},
                        {"id", read_copy(approval, "id")},
                        {"title", cut(approval, "title", 4'000)},
                        {"canRespond", answerable},
                        {"options", std::move(shown)}};
}

// An agent's own approval comes first under the conversation's id, followed by related ones that
// carry their own agent ids. A group has no approval of its own, so each entry names the member it
// belongs to.
json::array approvals_of(const json::value& detail, bool group, const std::string& id)
{
    json::array approvals;
    if (!group)
        if (const auto* own = member(detail, "approval"); own && own->is_object()) {
            const auto* agent = member(detail, "agent");
            approvals.push_back(approval_json(*own, id, agent ? read_text(*agent, "name") : std::string()));
        }
    const auto& related = read_list(detail, group ? "approvals" : "relatedApprovals");
    for (std::size_t i = 0; i < related.size() && i < RELATED_APPROVALS; ++i) {
        const auto* approval = member(related[i], "approval");
        // An item without an approval still yields an entry, but a null record has no option list,
        // so it comes out with `canRespond` false.
        approvals.push_back(approval_json(approval ? *approval : json::value(nullptr), read_text(related[i], "agentId"),
                                          read_text(related[i], "agentName")));
    }
    return approvals;
}

CompanionReply list_agents(const PersonalAgentAccess& access)
{
    auto agents = TRY(access.list_agents());
    std::vector<std::pair<std::string, json::value>> entries;
    for (std::size_t i = 0; i < agents.size() && i < LISTED_AGENTS; ++i)
        entries.emplace_back(read_text(agents[i], "updatedAt"), agent_entry(agents[i], false, false, {}));
    auto working = access.working_groups();
    // Fails the whole listing when the working set is unknown, since the groups would otherwise be
    // shown with a status that may be untrue.
    if (!working)
        return unexpected(std::string("Groups are unavailable."));
    auto groups = TRY(access.list_groups());
    // The limit counts records looked at, so a group skipped below still uses up one of the 250
    // places.
    for (std::size_t i = 0; i < groups.size() && i < LISTED_GROUPS; ++i) {
        const auto* id = member(groups[i], "id");
        // A group whose id is not a version 4 UUID is left out because the handler would refuse
        // that id in every later operation.
        if (!id || !id->is_string() || !parse_agent_id(id->get_string()))
            continue;
        bool busy = working->count(std::string(id->get_string())) > 0;
        entries.emplace_back(read_text(groups[i], "updatedAt"), agent_entry(groups[i], true, busy, agents));
    }
    // Sorts by the text of `updatedAt`, greatest first, so the order is by time only as far as the
    // texts sort that way. Equal keys keep their insertion order, agents before groups.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json::array list;
    for (auto& [key, entry] : entries)
        list.push_back(std::move(entry));
    return json::value(json::object{{"agents", std::move(list)}});
}

Result<json::value, std::string> load_detail(const PersonalAgentAccess& access, bool group, const std::string& id)
{
    return group ? access.group_detail(id) : access.agent_detail(id);
}

CompanionReply detail(const PersonalAgentAccess& access, bool group, const std::string& id)
{
    auto loaded = TRY(load_detail(access, group, id));
    if (loaded.is_null())
        return loaded;
    std::vector<json::value> agents;
    // The agent records are needed only for the names and faces of a group's members; if they
    // cannot be listed, the group's detail fails too.
    if (group)
        agents = TRY(access.list_agents());
    auto approvals = approvals_of(loaded, group, id);
    json::array messages;
    bool truncated = false;
    if (const auto* list = member(loaded, "messages"); list && list->is_array()) {
        const auto& all = list->get_array();
        truncated = all.size() > DETAIL_MESSAGES;
        // Keeps the newest end of the list, taking later messages to be last: with 130 messages it
        // starts at index 30. The size is compared before subtracting because 40 - 100 would wrap
        // around in an unsigned type.
        for (std::size_t i = all.size() > DETAIL_MESSAGES ? all.size() - DETAIL_MESSAGES : 0; i < all.size(); ++i) {
            const auto* tool = member(all[i], "tool");
            // Messages that are shown but cut also count as truncated history, by the same 16,000
            // and 8,000 unit limits that `message_json` applies.
            truncated = truncated || utf16_length(read_text(all[i], "text")) > 16'000 ||
                        (tool && tool->is_object() && utf16_length(read_text(*tool, "output")) > 8'000);
            messages.push_back(message_json(all[i]));
        }
    }
    const auto* record = member(loaded, group ? "group" : "agent");
    const auto* working = member(loaded, "working");
    auto entry = agent_entry(record ? *record : json::value(nullptr), group,
                             working && working->is_bool() && working->get_bool(), agents);
    // A pending approval outranks every other status, "working" included, because the turn needs
    // an answer from the user.
    if (!approvals.empty())
        entry.as_object()["status"] = "waiting";
    return json::value(json::object{{"agent", std::move(entry)},
                                    {"messages", std::move(messages)},
                                    {"approvals", std::move(approvals)},
                                    {"historyTruncated", truncated}});
}

CompanionReply accepted() { return json::value(json::object{{"accepted", true}}); }

CompanionReply send(const PersonalAgentAccess& access, bool group, const std::string& id, const json::object& body)
{
    // The first limit is in bytes and the second in characters: 8,000 characters of at most four
    // UTF-8 bytes each fit in 32,000 bytes, so the first bounds the input without refusing a
    // message the second would allow.
    auto message = TRY(read_text_field(body, "message", 32'000));
    if (character_count(message) > 8'000)
        return unexpected(std::string("Use a message of up to 8,000 characters."));
    auto sent = access.request(
        json::object{{"operation", group ? "send-group" : "send"}, {"id", id}, {"message", message}});
    if (!sent) {
        // A refusal for an agent that is gone says so.
        if (auto loaded = load_detail(access, group, id); loaded && loaded->is_null())
            return json::value(nullptr);
        return unexpected(std::move(sent.error()));
    }
    return accepted();
}

CompanionReply stop(const PersonalAgentAccess& access, bool group, const std::string& id)
{
    // Looked up before the request, so a vanished agent or group gives null and no stop operation
    // is issued.
    if (TRY(load_detail(access, group, id)).is_null())
        return json::value(nullptr);
    TRY(access.request(json::object{{"operation", group ? "stop-group" : "stop"}, {"id", id}}));
    return accepted();
}

// Reloads the conversation and accepts only a combination of agent, request and option found in
// its current approvals. An approval that was answered or withdrawn in the meantime is therefore
// refused, as is one marked as not answerable.
CompanionReply approve(const PersonalAgentAccess& access, bool group, const std::string& id, const json::object& body)
{
    auto loaded = TRY(load_detail(access, group, id));
    if (loaded.is_null())
        return loaded;
    auto approvals = approvals_of(loaded, group, id);
    const auto* agent_value = body.if_contains("agentId");
    auto agent_id = TRY(
        parse_agent_id(agent_value && agent_value->is_string() ? std::string_view(agent_value->get_string()) : ""));
    auto request_id = TRY(read_text_field(body, "requestId", 256));
    auto option_id = TRY(read_text_field(body, "optionId", 256));
    bool found = std::any_of(approvals.begin(), approvals.end(), [&](const json::value& approval) {
        // The id must itself be a string in the rebuilt approval, in addition to its text being
        // equal to the requested one.
        if (!approval.at("canRespond").as_bool() || read_text(approval, "agentId") != agent_id ||
            read_text(approval, "id") != request_id || !approval.at("id").is_string())
            return false;
        const auto& options = approval.at("options").as_array();
        return std::any_of(options.begin(), options.end(), [&](const json::value& option) {
            const auto* option_value = member(option, "optionId");
            return option_value && option_value->is_string() && option_value->get_string() == option_id;
        });
    });
    if (!found)
        return unexpected(std::string(APPROVAL_GONE));
    // The operation goes to the agent that asked, which in a group or for a related approval
    // differs from the conversation's `id`.
    TRY(access.request(
        json::object{{"operation", "approve"}, {"id", agent_id}, {"requestId", request_id}, {"optionId", option_id}}));
    return accepted();
}

}  // namespace

// Code points above 0xFFFF take a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3 units.
// The loop ends because `next_code_point` advances `pos`.
std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();)
        units += next_code_point(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

std::string cut_utf16(std::string_view text, std::size_t units)
{
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        std::size_t width = next_code_point(text, next) > 0xFFFF ? 2 : 1;
        // `pos` moves only once the whole code point fits, so none is split: cutting "a", U+1F600,
        // "b" to 2 units leaves "a", because 1 + 2 exceeds 2.
        if (used + width > units)
            break;
        used += width;
        pos = next;
    }
    return std::string(text.substr(0, pos));
}

CompanionReply companion_agents_handler(const PersonalAgentAccess& access, const std::string& operation,
                                        const std::string& id, const json::object& body)
{
    if (operation == "list")
        return list_agents(access);
    // Everything but "list" needs an id, and it is checked before the operation name, so a bad id
    // is reported even when the operation is unknown too.
    auto canonical = TRY(parse_agent_id(id));
    // Splits at the first dash: "group-send" gives "group" and "send". Without a dash the whole
    // text is the kind and the action is empty, which ends as unsupported.
    auto dash = operation.find('-');
    std::string kind = operation.substr(0, dash);
    std::string action = dash == std::string::npos ? std::string() : operation.substr(dash + 1);
    if (kind != "agent" && kind != "group")
        return unexpected(std::string(UNSUPPORTED));
    bool group = kind == "group";
    if (action == "detail")
        return detail(access, group, canonical);
    if (action == "send")
        return send(access, group, canonical, body);
    if (action == "stop")
        return stop(access, group, canonical);
    if (action == "approve")
        return approve(access, group, canonical, body);
    return unexpected(std::string(UNSUPPORTED));
}

CompanionCallbacks with_personal_agents(CompanionCallbacks callbacks, std::shared_ptr<const PersonalAgentAccess> access)
{
    if (!access)
        return callbacks;
    // The handler captures the shared pointer by value, so the access object lives at least as
    // long as any set of callbacks that holds this handler.
    return with_agents_handler(std::move(callbacks),
                               [access](const std::string& operation, const std::string& id, const json::object& body) {
                                   return companion_agents_handler(*access, operation, id, body);
                               });
}

}  // namespace qm::companion
