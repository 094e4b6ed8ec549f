/*
 * Builds the valid team and plan that the model, validation and fixture code share. The helpers
 * nest: a team is made of sample members and a plan of sample items, and both default to the same
 * worker id, so the sample plan fits the sample team.
 */
#pragma once
// Teams and plans that pass every check, for tests to start from and break
// one field at a time.

#include "teams/team_model.h"
#include "teams/team_plan.h"

#include <string>

namespace qm::testing {

inline constexpr const char* ORCHESTRATOR_ID = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* WORKER_ID = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* SECOND_WORKER_ID = "33333333-3333-4333-8333-333333333333";

inline TeamMember sample_member(const std::string& id, TeamMemberRole role, const std::string& name)
{
    TeamMember member;
    member.agent = AgentKind::claude;
    member.enabled = true;
    member.id = id;
    member.name = name;
    member.role = role;
    // The preset follows the role because validation refuses a mismatch on either side.
    member.role_preset = role == TeamMemberRole::orchestrator ? TeamRolePreset::orchestrator : TeamRolePreset::backend;
    return member;
}

// An enabled claude orchestrator and one enabled worker.
inline TeamSummary sample_team(const std::string& workspace_id = "w")
{
    TeamSummary team;
    team.created_at = "2026-12-13T10:00:00.000Z";
    team.updated_at = team.created_at;
    team.id = "44444444-4444-4444-8444-444444444444";
    team.name = "Builders";
    team.workspace_id = workspace_id;
    team.members = {sample_member(ORCHESTRATOR_ID, TeamMemberRole::orchestrator, "Lead"),
                    sample_member(WORKER_ID, TeamMemberRole::worker, "Backend")};
    team.members[1].sort_order = 1;
    // In order: no automatic dispatch, 2 workers at once, 1 revision round and 5 work items.
    team.policy = TeamPolicy{false, 2, 1, 5};
    return team;
}

// Dependencies, file hints and review criteria stay empty, so the item can start at once.
inline TeamPlanWorkItem sample_item(const std::string& id, const std::string& assignee = WORKER_ID)
{
    TeamPlanWorkItem item;
    item.assignee_member_id = assignee;
    item.completion_criteria = {"The tests pass"};
    item.id = id;
    item.instructions = "Implement the parser";
    item.title = "Parser";
    return item;
}

inline TeamPlan sample_plan()
{
    TeamPlan plan;
    plan.summary = "Build the parser";
    plan.items = {sample_item("work-1")};
    return plan;
}

}  // namespace qm::testing
