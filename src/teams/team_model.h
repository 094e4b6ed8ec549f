#pragma once
// Teams: members with roles and presets, the policy that bounds a team's
// runs and the optional link to a GitHub project; their one JSON form (in
// requests, in the `teams` table, in team-run snapshots and in the desktop
// snapshot) and the loaders of the `teams` table.
//
// Fields are declared in the alphabetical order of their JSON keys, which is
// the order every writer emits. The readers accept any value of the right
// JSON type; limits live in team_validation.h.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

enum class TeamMemberRole : std::uint8_t { orchestrator, worker };
BOOST_DESCRIBE_ENUM(TeamMemberRole, orchestrator, worker)

enum class TeamRolePreset : std::uint8_t {
    orchestrator,
    generalist,
    frontend,
    backend,
    fullstack,
    test_engineer,
    debugger,
    documentation,
    custom,
};
BOOST_DESCRIBE_ENUM(TeamRolePreset, orchestrator, generalist, frontend, backend, fullstack, test_engineer, debugger,
                    documentation, custom)
template <>
struct EnumTraits<TeamRolePreset> {
    static constexpr NameStyle style = NameStyle::kebab;
};

struct TeamMember {
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> effort;
    bool enabled = false;
    std::string id;
    std::string instructions;
    std::optional<std::string> model;
    std::string name;
    std::vector<std::string> plugin_ids;
    std::optional<std::string> provider_id;
    TeamMemberRole role = TeamMemberRole::worker;
    TeamRolePreset role_preset = TeamRolePreset::generalist;
    std::vector<std::string> skill_ids;
    std::int64_t sort_order = 0;
    friend bool operator==(const TeamMember&, const TeamMember&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamMember, (),
                      (agent, effort, enabled, id, instructions, model, name, plugin_ids, provider_id, role,
                       role_preset, skill_ids, sort_order))
template <>
struct RecordTraits<TeamMember> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member)
    {
        return member == "plugin_ids" || member == "skill_ids";
    }
};

struct TeamPolicy {
    bool auto_dispatch_valid_plans = false;
    std::int64_t max_concurrent_workers = 0;
    std::int64_t max_revision_rounds = 0;
    std::int64_t max_work_items = 0;
    friend bool operator==(const TeamPolicy&, const TeamPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamPolicy, (),
                      (auto_dispatch_valid_plans, max_concurrent_workers, max_revision_rounds, max_work_items))

// The two maps are keyed by board column text; std::map keeps them in byte
// order of the key, the order they are written in.
struct TeamGitHubConnection {
    bool enabled = false;
    std::string project_id;
    std::int64_t project_number = 0;
    std::string project_owner;
    std::string project_title;
    std::string project_url;
    std::string repository;
    std::string status_field_id;
    std::map<std::string, std::string> status_mapping;
    std::map<std::string, std::string> status_names;
    friend bool operator==(const TeamGitHubConnection&, const TeamGitHubConnection&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamGitHubConnection, (),
                      (enabled, project_id, project_number, project_owner, project_title, project_url, repository,
                       status_field_id, status_mapping, status_names))

struct TeamSummary {
    std::string created_at;
    std::string description;
    std::optional<TeamGitHubConnection> github;
    std::string id;
    std::vector<TeamMember> members;
    std::string name;
    TeamPolicy policy;
    std::string updated_at;
    std::string workspace_id;
    friend bool operator==(const TeamSummary&, const TeamSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamSummary, (),
                      (created_at, description, github, id, members, name, policy, updated_at, workspace_id))

std::string_view team_member_role_text(TeamMemberRole role);
std::string_view team_role_preset_text(TeamRolePreset preset);

// ---- readers: a failure carries the reader's description of the first problem ----
Result<TeamSummary, std::string> deserialize_team_summary(const boost::json::value& value);
Result<TeamPolicy, std::string> deserialize_team_policy(const boost::json::value& value);
Result<std::vector<TeamMember>, std::string> deserialize_team_member(const boost::json::value& value);
// Null reads as no connection.
Result<std::optional<TeamGitHubConnection>, std::string> deserialize_team_github_connection(
    const boost::json::value& value);

// ---- writers ----
boost::json::value serialize_team_summary(const TeamSummary& team);
boost::json::value team_policy_value(const TeamPolicy& policy);
boost::json::value team_member_value(const std::vector<TeamMember>& members);
boost::json::value team_github_connection_value(const TeamGitHubConnection& connection);
// {"github": …, "members": […], "policy": {…}}: the stored definition document.
boost::json::value team_definition_value(const TeamSummary& team);
// Compact JSON text of a value.
std::string json_value_text(const boost::json::value& value);

// A stored JSON text parsed; text that is not JSON is StorageError Json.
Result<boost::json::value, StorageError> parse_stored_json_value(std::string_view text);

// ---- the `teams` table; the caller holds the store lock ----
Result<std::optional<TeamSummary>, StorageError> load_team(Connection& connection, const std::string& team_id);
// Teams in the order of the ids; an id without a row is Validation.
Result<std::vector<TeamSummary>, StorageError> load_teams_by_ids(Connection& connection,
                                                                 const std::vector<std::string>& ids);
// Writes a new team's row.
Result<void, StorageError> insert_team(Connection& connection, const TeamSummary& team);
// Rewrites the row of `team.id` (its creation time stays).
Result<void, StorageError> update_team(Connection& connection, const TeamSummary& team);
// Whether a row was removed.
Result<bool, StorageError> delete_team(Connection& connection, const std::string& team_id);

// The teams attached to a workspace, by name without regard to case, then
// by creation; takes the store lock itself. The first failure fails the list.
Result<std::vector<TeamSummary>, StorageError> list_teams(Database& database);

}  // namespace qm
