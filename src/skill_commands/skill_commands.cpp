/*
 * Checks requests to save or remove a skill before they reach the skill store, and turns storage
 * errors into sentences for the user. Both commands follow the same path: validate, change the
 * store, then answer with a fresh connectors snapshot, so the caller sees the state after the
 * change.
 */
#include "skill_commands/skill_commands.h"

#include "app_state/application_state.h"
#include "common/text.h"
#include "skills/skill_store.h"
#include "storage/storage_error.h"

#include <algorithm>

namespace qm {

namespace {

constexpr const char* SKILL_INVALID =
    "The skill is invalid. Use a lowercase kebab-case slug and keep the SKILL.md body under 12,000 characters.";
constexpr const char* SKILL_ID_INVALID = "The skill id is invalid.";

std::string storage_message(const StorageError& error) { return storage_failure_sentence(error, "skills"); }

// Checks the characters alone; an empty slug would pass, and it is the length check in save_skill
// that rejects it.
bool is_kebab_slug(std::string_view slug)
{
    return std::all_of(slug.begin(), slug.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

ConnectorReply save_skill(ApplicationState& state, const SaveSkillRequest& request)
{
    // An absent id means a new skill. The description may be empty, and its limit counts bytes
    // before trimming.
    if ((request.id && !is_uuid_text(*request.id)) || !valid_text_field(request.name, 1, 100) ||
        !valid_text_field(request.slug, 1, 80) || !is_kebab_slug(request.slug) ||
        !valid_text_field(request.skill_markdown, 20, 12'000) || request.description.size() > 500)
        return tl::unexpected(std::string(SKILL_INVALID));
    // The slug names the skill's folder for every agent: one skill has it.
    if (TRY(skill_slug_taken(state.database(), request.slug, request.id).map_error(storage_message)))
        return tl::unexpected("Another skill has the slug “" + request.slug + "”: choose another slug.");
    // The markdown is stored untrimmed, so a change in its outer white space also counts as new
    // text.
    SkillText skill{request.id, request.slug, std::string(trim(request.name)), std::string(trim(request.description)),
                    request.skill_markdown};
    TRY(write_skill(state.database(), skill).map_error(storage_message));
    return connectors_snapshot_reply(state);
}

ConnectorReply remove_skill(ApplicationState& state, const IdRequest& request)
{
    if (!is_uuid_text(request.id))
        return tl::unexpected(std::string(SKILL_ID_INVALID));
    TRY(delete_skill(state.database(), request.id).map_error(storage_message));
    return connectors_snapshot_reply(state);
}

}  // namespace qm
