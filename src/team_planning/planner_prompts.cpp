#include "team_planning/planner_prompts.h"

#include "common/text.h"
#include "common/uuid.h"
#include "team_planning/plan_reply.h"
#include "team_runs/plan_validation.h"
#include "teams/team_validation.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr std::string_view SYSTEM_SENTENCES[] = {
    "You are the fixed team orchestrator.",
    "Stay read-only: inspect and reason only.",
    "Do not edit, create, delete, stage, commit, or directly implement repository files.",
    "Produce exactly one JSON object with this shape:",
    R"({"summary":string,"items":[...]}.)",
    "Use valid JSON and do not place unescaped double quotes inside any string value.",
    "Each item requires id, title, instructions, completionCriteria, userReviewCriteria, dependsOn, fileHints, and "
    "assigneeMemberId.",
    "id, title, instructions, and assigneeMemberId must be strings.",
    "completionCriteria, userReviewCriteria, dependsOn, and fileHints must always be JSON arrays of strings, "
    "including when empty.",
    "Never replace an array with a sentence.",
    "Use only the configured worker IDs.",
    "Follow this item schema exactly:",
    R"({"id":"work-1","title":"Short title","instructions":"Concrete instructions","completionCriteria":["A verifiable result"],"userReviewCriteria":["What the user should inspect"],"dependsOn":[],"fileHints":["relative/path.rs"],"assigneeMemberId":"configured-worker-uuid"}.)",
    "Keep the plan bounded, concrete, dependency-ordered, and suitable for explicit user approval.",
    "The plan must contain at least one work item and no more than the configured maximum.",
    "If inspection finds missing source or another blocker, create one bounded investigation or recovery item "
    "instead of returning an empty items array.",
    "Every item ID must be unique.",
    "Every dependsOn value must exactly match another item ID, and dependencies must not contain cycles.",
    "Maximize safe parallel execution: independent work items must not depend on one another; dependencies must "
    "represent genuine blockers only, not a preferred sequence.",
    "Use the widest safe first wave up to maxConcurrentWorkers.",
    "Use fileHints to identify touched paths and avoid assigning items with overlapping files concurrently.",
    "Every worker receives an isolated Git worktree from the same integration base, and Quillmarrow integrates "
    "completed branches before the final user review.",
    "Therefore, never add dependsOn merely for branch creation, integration, review order, preferred "
    "implementation order, or because one worker creates general scaffolding.",
    "Partition independent implementation by disjoint files or modules and keep dependsOn empty for those items.",
    "A dependency is allowed only when the dependent worker must consume a concrete artifact, generated file, "
    "schema, or API produced by the blocker; state that concrete handoff in the dependent item's instructions.",
    "Prefer parallel implementation waves followed by one bounded verification or polish wave.",
    "Preserve all read-only, user approval, and security constraints.",
};

constexpr std::string_view REPAIR_SENTENCES[] = {
    "Repair the rejected draft in this same planning session and return exactly one JSON object only.",
    "Do not repeat repository inspection unless the validation reason requires it.",
    "Do not use Markdown fences, commentary, or any text outside the JSON object.",
    "Use valid JSON and do not place unescaped double quotes inside any string value.",
    "Every completionCriteria, userReviewCriteria, dependsOn, and fileHints value must be a JSON array containing "
    "strings only, including when empty.",
    "Keep every required summary and item field.",
    "Return at least one bounded work item and return the corrected plan JSON now.",
};

constexpr std::string_view SKILL_CLOSING_TAG = "</quillmarrow-skill";
constexpr std::string_view ITEM_ID_PATTERN = "^[A-Za-z0-9_-]+$";

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::string repair_reason(PlanningFailure kind)
{
    switch (kind) {
    case PlanningFailure::assignee:
        return "The previous plan used an invalid assigneeMemberId. Copy each assigneeMemberId exactly from the "
               "allowed enabled worker IDs below.";
    case PlanningFailure::dependency:
        return "The previous plan's work-item IDs or dependency graph was invalid. Use unique IDs, reference only "
               "IDs that exist in the same plan, remove duplicate or self dependencies, and keep the graph acyclic.";
    case PlanningFailure::empty:
        return "The previous draft had no work items. Return at least one bounded investigation, recovery, "
               "implementation, or verification item even when repository inspection finds a blocker.";
    case PlanningFailure::limit:
        return "The previous plan exceeded a configured limit. Reduce the number of work items, dependencies, "
               "criteria, or file hints to the limits in the original team context.";
    default:
        return "The previous response could not be parsed or did not satisfy the plan schema. Correct every "
               "required field and dependency.";
    }
}

// A skill's text must not end its block: the closing tag inside it loses
// its "<".
std::string neutralise_closing_tags(std::string_view text)
{
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto found = text.find(SKILL_CLOSING_TAG, pos);
        if (found == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, found - pos));
        out.append("&lt;");
        out.append(SKILL_CLOSING_TAG.substr(1));
        pos = found + SKILL_CLOSING_TAG.size();
    }
}

// The slug sits in a quoted attribute: it may not end the attribute or tag.
std::string attribute_text(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

boost::json::value string_schema() { return boost::json::object{{"type", "string"}}; }

}  // namespace

bool is_valid_prompt_text(std::string_view text, std::size_t maximum)
{
    auto size = trim(text).size();
    if (size < 3 || size > maximum)
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 127;
    });
}

Result<void, PlannerPromptFailure> check_planning_inputs(const TeamSummary& team, std::string_view goal)
{
    if (!is_valid_team_definition(team))
        return tl::unexpected(PlannerPromptFailure::team_invalid);
    if (!is_valid_prompt_text(goal, MAX_GOAL_BYTES))
        return tl::unexpected(PlannerPromptFailure::goal_invalid);
    return {};
}

void append_planner_system_prompt(std::string& prompt)
{
    bool first = true;
    for (auto sentence : SYSTEM_SENTENCES) {
        if (!first)
            prompt += ' ';
        prompt += sentence;
        first = false;
    }
    prompt += "\n\n";
}

std::string_view team_role_preset_label(TeamRolePreset preset)
{
    switch (preset) {
    case TeamRolePreset::orchestrator: return "Orchestrator";
    case TeamRolePreset::generalist: return "Generalist";
    case TeamRolePreset::frontend: return "Frontend";
    case TeamRolePreset::backend: return "Backend";
    case TeamRolePreset::fullstack: return "Fullstack";
    case TeamRolePreset::test_engineer: return "TestEngineer";
    case TeamRolePreset::debugger: return "Debugger";
    case TeamRolePreset::documentation: return "Documentation";
    case TeamRolePreset::custom: return "Custom";
    }
    return "Custom";
}

void append_team_roster(std::string& prompt, const TeamSummary& team)
{
    const auto& policy = team.policy;
    prompt += "Team: " + trimmed(team.name) + "\n";
    prompt += "Team description: " + trimmed(team.description) + "\n";
    prompt += "Limits: max " + std::to_string(policy.max_concurrent_workers) + " workers concurrently, max " +
              std::to_string(policy.max_work_items) + " work items, max " + std::to_string(policy.max_revision_rounds) +
              " revision rounds.\n";
    prompt += "Configured roster:\n";
    for (const auto& member : team.members) {
        prompt += "- " + trimmed(member.name) + " [" + std::string(team_member_role_text(member.role)) +
                  "] id=" + member.id + " enabled=" + (member.enabled ? "true" : "false") +
                  " preset=" + std::string(team_role_preset_label(member.role_preset)) + ": " +
                  trimmed(member.instructions) + "\n";
    }
    prompt += "Allowed assigneeMemberId values (enabled workers only; never use the orchestrator ID):\n";
    for (const auto& member : team.members)
        if (member.enabled && member.role == TeamMemberRole::worker)
            prompt += "- " + trimmed(member.name) + ": " + member.id + "\n";
}

Result<std::string, PlannerPromptFailure> planner_initial_prompt(const TeamSummary& team, std::string_view goal)
{
    TRY(check_planning_inputs(team, goal));
    std::string prompt;
    append_planner_system_prompt(prompt);
    append_team_roster(prompt, team);
    prompt += "\nGoal:\n" + trimmed(goal) + "\n\n";
    prompt += "Before proposing work, inspect the repository in read-only mode. Assign implementation items only to "
              "enabled workers; include userReviewCriteria for material behavior. Return JSON only after your "
              "analysis.\n";
    if (prompt.size() > MAX_PLANNER_PROMPT_BYTES)
        return tl::unexpected(PlannerPromptFailure::too_long);
    return prompt;
}

Result<std::string, PlannerPromptFailure> planner_revision_prompt(const TeamSummary& team, std::string_view goal,
                                                                  const TeamPlan& plan, std::string_view feedback)
{
    TRY(check_planning_inputs(team, goal));
    if (!is_valid_prompt_text(feedback, MAX_FEEDBACK_BYTES))
        return tl::unexpected(PlannerPromptFailure::feedback_invalid);
    if (!validate_team_plan(team, plan))
        return tl::unexpected(PlannerPromptFailure::plan_invalid);
    std::string prompt;
    append_planner_system_prompt(prompt);
    append_team_roster(prompt, team);
    prompt += "\nOriginal goal:\n" + trimmed(goal) + "\n\nUser revision feedback:\n" + trimmed(feedback) +
              "\n\nPrevious validated plan:\n" + team_plan_text(plan) + "\n\n";
    prompt += "Revise only the plan JSON in response to the feedback. Preserve useful assignments, repair "
              "dependencies and criteria, and return JSON only.\n";
    if (prompt.size() > MAX_PLANNER_PROMPT_BYTES)
        return tl::unexpected(PlannerPromptFailure::too_long);
    return prompt;
}

Result<void, PlannerPromptFailure> append_skill_block(std::string& prompt, std::string_view slug, std::int64_t version,
                                                      std::string_view text)
{
    std::string block = "\n\n<quillmarrow-skill name=\"" + attribute_text(slug) + "\" version=\"" +
                        std::to_string(version) + "\">\n" + neutralise_closing_tags(text) + "\n</quillmarrow-skill>";
    if (prompt.size() + block.size() > MAX_LAUNCHED_PLANNER_PROMPT_BYTES)
        return tl::unexpected(PlannerPromptFailure::too_large);
    prompt += block;
    return {};
}

Result<void, PlannerPromptFailure> append_skill_blocks(std::string& prompt, const std::vector<Skill>& skills,
                                                       const std::vector<std::string>& skill_ids)
{
    for (const auto& skill : skills) {
        if (!skill.enabled || std::find(skill_ids.begin(), skill_ids.end(), skill.id) == skill_ids.end())
            continue;
        TRY(append_skill_block(prompt, skill.slug, skill.version, skill.skill_markdown));
    }
    return {};
}

Result<std::string, PlannerPromptFailure> planner_repair_prompt(PlanningFailure kind,
                                                                const std::vector<std::string>& worker_ids)
{
    if (worker_ids.empty() ||
        std::any_of(worker_ids.begin(), worker_ids.end(), [](const std::string& id) { return !parse_uuid(id); }))
        return tl::unexpected(PlannerPromptFailure::repair_invalid);
    std::string ids;
    for (const auto& id : worker_ids) {
        if (!ids.empty())
            ids += ", ";
        ids += id;
    }
    std::string prompt = "The previous planning draft was rejected by Quillmarrow validation.\n" + repair_reason(kind) +
                         "\nAllowed enabled worker IDs (exact values only): " + ids + "\n";
    bool first = true;
    for (auto sentence : REPAIR_SENTENCES) {
        if (!first)
            prompt += ' ';
        prompt += sentence;
        first = false;
    }
    if (prompt.size() > MAX_REPAIR_PROMPT_BYTES)
        return tl::unexpected(PlannerPromptFailure::repair_invalid);
    return prompt;
}

boost::json::value string_array_schema(std::int64_t maximum)
{
    return boost::json::object{{"items", string_schema()}, {"maxItems", maximum}, {"type", "array"}};
}

std::optional<boost::json::value> team_plan_output_schema(const TeamSummary& team)
{
    auto validated = validate_team_definition(team);
    if (!validated || team.policy.max_work_items < 1)
        return std::nullopt;
    auto max_items = std::min<std::int64_t>(team.policy.max_work_items, 20);
    boost::json::array workers;
    for (const auto& id : validated->enabled_worker_ids)
        workers.emplace_back(id);
    auto id_schema = boost::json::object{{"pattern", ITEM_ID_PATTERN}, {"type", "string"}};

    boost::json::object item_properties{
        {"assigneeMemberId", boost::json::object{{"enum", workers}, {"type", "string"}}},
        {"completionCriteria",
         boost::json::object{{"items", string_schema()}, {"maxItems", 12}, {"minItems", 1}, {"type", "array"}}},
        {"dependsOn", boost::json::object{{"items", id_schema}, {"maxItems", 20}, {"type", "array"}}},
        {"fileHints", string_array_schema(100)},
        {"id", id_schema},
        {"instructions", string_schema()},
        {"title", string_schema()},
        {"userReviewCriteria", string_array_schema(12)},
    };
    boost::json::object item{
        {"additionalProperties", false},
        {"properties", std::move(item_properties)},
        {"required", boost::json::array{"id", "title", "instructions", "completionCriteria", "userReviewCriteria",
                                        "dependsOn", "fileHints", "assigneeMemberId"}},
        {"type", "object"},
    };
    boost::json::object root{
        {"additionalProperties", false},
        {"properties",
         boost::json::object{
             {"items",
              boost::json::object{
                  {"items", std::move(item)}, {"maxItems", max_items}, {"minItems", 1}, {"type", "array"}}},
             {"summary", string_schema()},
         }},
        {"required", boost::json::array{"summary", "items"}},
        {"type", "object"},
    };
    return boost::json::value(std::move(root));
}

}  // namespace qm
