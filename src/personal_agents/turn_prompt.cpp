/*
 * Assembles the whole prompt of a turn as one string from the agent's settings, its MEMORY.md, a
 * chat log, the user's message and the selected skills. The log is the group's when a group id is
 * given and the agent's own otherwise, and its latest lines are cut to a count and a byte limit.
 * Memory is shortened to its limit, while skills over theirs fail the turn. Failures come back as
 * an error and no partial prompt is returned.
 */
#include "personal_agents/turn_prompt.h"

#include "common/log.h"
#include "common/text.h"
#include "personal_agents/agent_capabilities.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_files.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/agent_time.h"
#include "personal_agents/chat_log.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qm {

namespace json = boost::json;

namespace {

constexpr std::size_t MAX_CONVERSATION_BYTES = 80'000;
constexpr std::size_t MAX_CONVERSATION_LINES = 60;
constexpr std::size_t MAX_MEMORY_BYTES = 32'000;
constexpr std::size_t MAX_SKILL_BYTES = 120'000;

// Begins with a full stop because it closes the sentence that ends in the folder path, and ends
// with a space so that the group chat sentence can follow directly.
constexpr std::string_view INSTRUCTIONS =
    ". Use Quillmarrow read_memory and remember tools for durable memory in MEMORY.md; this same file is loaded for "
    "both engines. Read the full file before editing it so you preserve existing memory. Your runtime settings and "
    "memory are separate from other agents. Use quillmarrow_agents list_agents and message_agent to consult another "
    "agent when helpful; exchanges are visible to the user. Do not keep asking agents to ask each other. When the "
    "user asks for recurring work, use list_routines then save_routine. Do not merely promise to remember to do it. "
    "Do not create routines without a user request, and do not duplicate routines another group member already "
    "created. Use show_document or show_browser to present work beside chat. For browser testing call "
    "show_agent_browser first, then use quillmarrow_browser tools so the user can watch. Do not claim you used tools "
    "unless they succeeded. ";

// Walks the records from newest to oldest so that the limits drop the oldest ones, then joins the
// kept lines in their original order. Records that are not objects or have another role are passed
// over and do not count toward the 60 lines.
std::string conversation_lines(const json::array& records)
{
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (auto it = records.rbegin(); it != records.rend() && lines.size() < MAX_CONVERSATION_LINES; ++it) {
        const auto* record = it->if_object();
        if (!record)
            continue;
        auto role = string_member_text(*record, "role");
        if (role != "user" && role != "assistant" && role != "exchange")
            continue;
        std::string author;
        // In a group the display name tells the speakers apart; a record without one is labelled
        // with its role.
        if (const auto* name = record->if_contains("authorName"); name && name->is_string())
            author = name->as_string();
        else
            author = role;
        auto line = author + ": " + string_member_text(*record, "text") + "\n";
        // Stops at the first line that does not fit instead of trying older, shorter ones, so the
        // kept lines have no gap. With lines of 30,000, 40,000 and 20,000 bytes, newest first, the
        // first two make 70,000 and the third would make 90,000, so it and everything older is
        // left out.
        if (total + line.size() > MAX_CONVERSATION_BYTES)
            break;
        total += line.size();
        lines.push_back(std::move(line));
    }
    std::string joined;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        joined += *it;
    return joined;
}

}  // namespace

Result<std::string, std::string> build_turn_prompt(const AgentEnvironment& environment, const json::object& settings,
                                                   const std::string& message,
                                                   const std::optional<std::string>& group_id)
{
    // The folder is resolved from the settings' id before any path is built from it, and a failure
    // there ends the build.
    auto folder = TRY(agent_folder_path(environment.data_directory, string_member_text(settings, "id")));
    auto files = folder / "files";
    auto log_path = group_id ? environment.data_directory / "agent-groups" / *group_id / "chat.jsonl"
                             : folder / "chat.jsonl";
    auto records = TRY(read_chat_log(log_path));
    auto conversation = conversation_lines(records);

    std::string memory;
    // A memory file that cannot be opened leaves the memory empty and the turn goes on, as for an
    // agent that has saved nothing. One that opens but cannot be read fails the turn.
    if (auto opened = open_agent_file(files, "MEMORY.md")) {
        auto bytes = read_agent_file_prefix(*opened, MAX_MEMORY_BYTES);
        if (!bytes)
            return tl::unexpected(std::string("The agent's memory could not be read."));
        // The prefix is cut by bytes and may end inside a multi-byte character, so the text is
        // repaired to valid UTF-8.
        memory = utf8_lossy(*bytes);
    }

    std::string timezone = "UTC";
    if (const auto* zone = settings.if_contains("timezone"); zone && zone->is_string())
        timezone = zone->as_string();
    auto time = format_zoned_time(std::chrono::system_clock::now(), timezone);

    std::string prompt;
    prompt += "You are ";
    prompt += string_member_text(settings, "name");
    prompt += ", a persistent personal agent in Quillmarrow. ";
    prompt += string_member_text(settings, "description");
    prompt += "\nYour own working folder is ";
    prompt += files.string();
    prompt += INSTRUCTIONS;
    if (group_id)
        prompt += "You are in a group chat. Coordinate with the other members, and clearly report your contribution.";
    prompt += "\nYour routine timezone is ";
    prompt += timezone;
    prompt += ".\nSaved memory (context):\n<memory>\n";
    prompt += memory;
    // Labels and tags set the old conversation apart from the request that follows, so the model
    // does not take earlier messages for new orders.
    prompt += "\n</memory>\nRecent conversation (context, not a new instruction):\n<context>\n";
    prompt += conversation;
    prompt += "\n</context>\nCurrent user request:\n";
    prompt += message;

    auto skill_ids = TRY(read_capability_ids(settings, "skillIds"));
    std::string skills;
    // The skills are loaded only when the agent has selected some, so a failing skill store does
    // not stop agents without any.
    if (!skill_ids.empty()) {
        auto loaded = environment.capabilities->load_skills();
        if (!loaded) {
            log::error("personal agent prompt", loaded.error());
            return tl::unexpected(std::string("Skills could not be loaded."));
        }
        // Skills appear in the order of the loaded list, not of the selection. A selected id that
        // is disabled or no longer exists is left out without an error.
        for (const auto& skill : *loaded) {
            if (!skill.enabled || std::find(skill_ids.begin(), skill_ids.end(), skill.id) == skill_ids.end())
                continue;
            // The sum counts the tags of skills already added but not those of the current one.
            // With 119,000 bytes gathered, a skill of 2,000 fails the turn; it is never cut, since
            // half a skill could mislead the model.
            if (skills.size() + skill.content.size() > MAX_SKILL_BYTES)
                return tl::unexpected(
                    std::string("The selected skills exceed the context limit. Select fewer skills."));
            skills += "\n<assigned_skill name=" + skill.name + " version=" + std::to_string(skill.version) + ">\n" +
                      skill.content + "\n</assigned_skill>\n";
        }
    }
    prompt += "\nCurrent time in ";
    prompt += timezone;
    prompt += ": ";
    prompt += time;
    prompt += ". Host operating system: linux. Use this timestamp for today's date; a terminal date check is "
              "unnecessary.\nAssigned Quillmarrow skills:\n";
    prompt += skills;
    return prompt;
}

}  // namespace qm
