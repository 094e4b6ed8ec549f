/*
 * Decides whether a team definition may be used, and names the first reason why not.
 * `validate_team_definition` checks the team's own fields and policy, then each member by itself,
 * and last the rules that span members: exactly one orchestrator, enabled and able to plan, and at
 * least one enabled worker. The order of the checks fixes which error is reported when several
 * apply. The text, model and provider checks can also be called on their own.
 */
#include "teams/team_validation.h"

#include "agents/agent_facts.h"
#include "common/text.h"
#include "common/uuid.h"

#include <set>

namespace qm {

namespace {

constexpr std::size_t MIN_MEMBERS = 2;
constexpr std::size_t MAX_MEMBERS = 9;
constexpr std::size_t MAX_MEMBER_INSTRUCTIONS = 12'000;

bool is_accepted_text_byte(unsigned char byte)
{
    if (byte == '\t' || byte == '\n' || byte == '\r')
        return true;
    // Bytes from 0x80 up pass, so UTF-8 text is accepted without being decoded.
    return byte >= 0x20 && byte != 0x7F;
}

bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

bool has_white_space(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Works on code points rather than bytes, so white space that takes several bytes in UTF-8
        // is found too. `next_code_point` moves `pos` on, which is what ends the loop.
        if (is_white_space(next_code_point(text, pos)))
            return true;
    }
    return false;
}

bool valid_effort(const std::optional<std::string>& effort)
{
    // No effort is fine, but an empty one is not: a given effort needs 1 to 32 bytes.
    return !effort || (!effort->empty() && effort->size() <= 32 && !has_non_identifier_char(*effort));
}

// Step 10 of a member: settings the member's agent cannot honour.
bool agent_supports_settings(const TeamMember& member)
{
    // Only settings the member really carries count, so an agent without a capability still passes
    // when the matching field is unset or empty.
    const auto& capabilities = agent_cli_capabilities(member.agent);
    if (member.model && !capabilities.model_selection)
        return false;
    if (member.effort && !capabilities.effort_selection)
        return false;
    if (!member.skill_ids.empty() && !capabilities.skills)
        return false;
    if (!member.plugin_ids.empty() && !capabilities.plugins)
        return false;
    return true;
}

TeamValidationError unsupported_for(const TeamMember& member)
{
    return member.role == TeamMemberRole::orchestrator ? TeamValidationError::UnsupportedOrchestrator
                                                       : TeamValidationError::UnsupportedWorker;
}

// `seen` is shared by all members of one team and collects their ids as they are checked. Disabled
// members are held to the same rules as enabled ones.
std::optional<TeamValidationError> check_member(const TeamMember& member, std::set<std::string>& seen)
{
    if (!parse_uuid(member.id))
        return TeamValidationError::Invalid;
    if (!seen.insert(member.id).second)
        return TeamValidationError::DuplicateMemberId;
    if (!is_valid_team_text(member.name, 80, 1))
        return TeamValidationError::Invalid;
    // Measured in bytes without trimming. Empty instructions pass, and NUL is the only character
    // refused.
    if (member.instructions.size() > MAX_MEMBER_INSTRUCTIONS || member.instructions.find('\0') != std::string::npos)
        return TeamValidationError::Invalid;
    if (!in_range(member.sort_order, 0, 100) || !valid_effort(member.effort) || !validate_model_name(member.model) ||
        !validate_provider_id(member.provider_id))
        return TeamValidationError::Invalid;
    if (is_unsupported_agent(member.agent) || !agent_supports_settings(member))
        return unsupported_for(member);
    // The opposite mismatch, an orchestrator with another preset, is caught in
    // `validate_team_definition`.
    if (member.role == TeamMemberRole::worker && member.role_preset == TeamRolePreset::orchestrator)
        return TeamValidationError::UnsupportedWorker;
    return std::nullopt;
}

}  // namespace

bool is_valid_team_text(std::string_view text, std::size_t max, std::size_t min)
{
    // Limits count bytes of the trimmed text, so with a maximum of 80 a name of 41 two-byte
    // letters is too long at 82. The caller's text is not changed and keeps its outer white space.
    auto trimmed = trim(text);
    if (trimmed.size() < min || trimmed.size() > max)
        return false;
    for (unsigned char byte : trimmed)
        if (!is_accepted_text_byte(byte))
            return false;
    return true;
}

bool validate_model_name(const std::optional<std::string>& model)
{
    if (!model)
        return true;
    return !model->empty() && model->size() <= 400 && !has_white_space(*model) && !has_nul_or_line_break(*model);
}

bool validate_provider_id(const std::optional<std::string>& provider_id)
{
    if (!provider_id)
        return true;
    // Unlike a model name, a provider id may contain spaces, as long as it is not blank. Its
    // length is taken before trimming.
    return provider_id->size() <= 120 && !trim(*provider_id).empty() && !has_nul_or_line_break(*provider_id);
}

std::vector<std::string> enabled_worker_ids(const std::vector<TeamMember>& members)
{
    std::vector<std::string> ids;
    for (const auto& member : members)
        if (member.enabled && member.role == TeamMemberRole::worker)
            ids.push_back(member.id);
    return ids;
}

Result<ValidatedTeam, TeamValidationError> validate_team_definition(const TeamSummary& team)
{
    using E = TeamValidationError;
    if (team.members.size() < MIN_MEMBERS)
        return tl::unexpected(E::Invalid);
    if (team.members.size() > MAX_MEMBERS)
        return tl::unexpected(E::TooManyMembers);
    if (!is_valid_team_text(team.name, 80, 1))
        return tl::unexpected(E::Invalid);
    // A blank description is allowed, so the text check runs only when something is left after
    // trimming.
    if (!trim(team.description).empty() && !is_valid_team_text(team.description, 2000, 1))
        return tl::unexpected(E::Invalid);
    if (trim(team.workspace_id).empty() || team.workspace_id.size() > 256 ||
        !has_no_control_characters(team.workspace_id))
        return tl::unexpected(E::Invalid);
    const auto& policy = team.policy;
    if (!in_range(policy.max_concurrent_workers, 1, 4) || !in_range(policy.max_revision_rounds, 0, 2) ||
        !in_range(policy.max_work_items, 1, 20))
        return tl::unexpected(E::Invalid);

    std::set<std::string> seen;
    // All members pass before orchestrators are counted, so a team with two orchestrators, one of
    // them with an empty name, is reported as Invalid and not as MultipleOrchestrators.
    for (const auto& member : team.members)
        if (auto failure = check_member(member, seen))
            return tl::unexpected(*failure);

    const TeamMember* orchestrator = nullptr;
    for (const auto& member : team.members) {
        if (member.role != TeamMemberRole::orchestrator)
            continue;
        // A disabled orchestrator counts too, so it cannot stand beside an enabled one.
        if (orchestrator)
            return tl::unexpected(E::MultipleOrchestrators);
        orchestrator = &member;
    }
    if (!orchestrator)
        return tl::unexpected(E::MissingOrchestrator);
    if (!orchestrator->enabled)
        return tl::unexpected(E::OrchestratorDisabled);
    // Being a supported agent was settled in `check_member`; leading a team asks for this further
    // fact about the agent.
    bool planner_agent = agent_facts(orchestrator->agent).team_orchestrator;
    if (!planner_agent || orchestrator->role_preset != TeamRolePreset::orchestrator)
        return tl::unexpected(E::UnsupportedOrchestrator);

    auto workers = enabled_worker_ids(team.members);
    // The minimum of two members does not ensure this: an orchestrator with one disabled worker
    // gets this far and fails here.
    if (workers.empty())
        return tl::unexpected(E::NoEnabledWorker);
    return ValidatedTeam{team, orchestrator->id, std::move(workers)};
}

bool is_valid_team_definition(const TeamSummary& team) { return validate_team_definition(team).has_value(); }

}  // namespace qm
