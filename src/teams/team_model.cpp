/*
 * Turns teams into JSON and back, and stores them as rows of the `teams` table. A row keeps the
 * plain fields in columns of their own, while the GitHub link, the members and the policy share
 * one JSON document in `definition_json`. `insert_team` and `update_team` build that document
 * through `team_definition_value`, and `load_team` takes it apart by the same three keys, so a key
 * changed on one side must change on the other. The functions given a `Connection` rely on the
 * caller's store lock; `list_teams` takes the lock itself and loads its rows through them.
 */
#include "teams/team_model.h"

#include "common/json/json_text.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace qm {

namespace {

// `load_team` reads these columns by position, so their order here must match the indices 0 to 6
// there.
constexpr const char* LOAD_TEAM_SQL =
    "SELECT created_at, description, id, name, definition_json, updated_at, workspace_id FROM teams WHERE id = ?";
constexpr const char* INSERT_TEAM_SQL =
    "INSERT INTO teams (id, workspace_id, name, description, definition_json, created_at, updated_at) VALUES (?, ?, "
    "?, ?, ?, ?, ?)";
// `created_at` is left out on purpose, which is what keeps a team's creation time through every
// rewrite.
constexpr const char* UPDATE_TEAM_SQL =
    "UPDATE teams SET workspace_id = ?, name = ?, description = ?, definition_json = ?, updated_at = ? WHERE id = ?";
constexpr const char* DELETE_TEAM_SQL = "DELETE FROM teams WHERE id = ?";

// Null stands both for a missing key and for a document that is not an object. A key that holds
// JSON null still gives a pointer. The pointer leads into `document`, which must outlive it.
const boost::json::value* member_of(const boost::json::value& document, std::string_view key)
{
    const auto* object = document.if_object();
    return object ? object->if_contains(key) : nullptr;
}

}  // namespace

std::string_view team_member_role_text(TeamMemberRole role)
{
    return role == TeamMemberRole::orchestrator ? "orchestrator" : "worker";
}

std::string_view team_role_preset_text(TeamRolePreset preset)
{
    switch (preset) {
    case TeamRolePreset::orchestrator: return "orchestrator";
    case TeamRolePreset::generalist: return "generalist";
    case TeamRolePreset::frontend: return "frontend";
    case TeamRolePreset::backend: return "backend";
    case TeamRolePreset::fullstack: return "fullstack";
    case TeamRolePreset::test_engineer: return "test-engineer";
    case TeamRolePreset::debugger: return "debugger";
    case TeamRolePreset::documentation: return "documentation";
    case TeamRolePreset::custom: return "custom";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number, since each
    // named preset returns above.
    return "custom";
}

Result<TeamSummary, std::string> deserialize_team_summary(const boost::json::value& value)
{
    return record::read<TeamSummary>(value);
}

Result<TeamPolicy, std::string> deserialize_team_policy(const boost::json::value& value)
{
    return record::read<TeamPolicy>(value);
}

// Reads the whole member array, not a single member.
Result<std::vector<TeamMember>, std::string> deserialize_team_member(const boost::json::value& value)
{
    return record::read<std::vector<TeamMember>>(value);
}

Result<std::optional<TeamGitHubConnection>, std::string> deserialize_team_github_connection(
    const boost::json::value& value)
{
    return record::read<std::optional<TeamGitHubConnection>>(value);
}

boost::json::value serialize_team_summary(const TeamSummary& team) { return record::write(team); }

boost::json::value team_policy_value(const TeamPolicy& policy) { return record::write(policy); }

boost::json::value team_member_value(const std::vector<TeamMember>& members) { return record::write(members); }

boost::json::value team_github_connection_value(const TeamGitHubConnection& connection)
{
    return record::write(connection);
}

boost::json::value team_definition_value(const TeamSummary& team)
{
    boost::json::object document;
    // A team without a link writes `"github": null` rather than dropping the key; on load both
    // forms give no connection.
    document.emplace("github", team.github ? team_github_connection_value(*team.github) : boost::json::value(nullptr));
    document.emplace("members", team_member_value(team.members));
    document.emplace("policy", team_policy_value(team.policy));
    return document;
}

std::string json_value_text(const boost::json::value& value) { return to_json_text(value); }

Result<boost::json::value, StorageError> parse_stored_json_value(std::string_view text)
{
    boost::system::error_code error;
    // With an error code given, `parse` reports bad text through it instead of throwing, so the
    // failure can travel as a `StorageError`.
    auto value = boost::json::parse(text, error);
    if (error)
        return tl::unexpected(StorageError::json(error.message()));
    return value;
}

Result<std::optional<TeamSummary>, StorageError> load_team(Connection& connection, const std::string& team_id)
{
    auto statement = TRY(connection.prepare_cached(LOAD_TEAM_SQL));
    statement.bind(1, team_id);
    // An unknown id is an empty optional, not an error; `load_teams_by_ids` is the one that turns
    // it into a failure.
    if (!TRY(statement.step()))
        return std::optional<TeamSummary>{};
    TeamSummary team;
    team.created_at = TRY(statement.text(0));
    team.description = TRY(statement.text(1));
    team.id = TRY(statement.text(2));
    team.name = TRY(statement.text(3));
    auto definition_text = TRY(statement.text(4));
    team.updated_at = TRY(statement.text(5));
    // The column may be NULL, and a team without a workspace fails with Validation here.
    // `list_teams` filters such rows out first, so one of them does not fail the whole list.
    auto workspace_id = TRY(statement.optional_text(6));
    if (!workspace_id)
        return tl::unexpected(StorageError::validation());
    team.workspace_id = std::move(*workspace_id);

    auto definition = TRY(parse_stored_json_value(definition_text));
    // The JSON readers fail with a plain string; this lifts it into the error type that
    // `load_team` returns, so `TRY` can pass it on.
    auto as_json_error = [](std::string error) { return StorageError::json(std::move(error)); };
    if (const auto* github = member_of(definition, "github"))
        team.github = TRY(deserialize_team_github_connection(*github).map_error(as_json_error));
    // A document without `members` is read as an empty array, giving a team with no members, which
    // loads here though `validate_team_definition` would refuse it.
    const auto* members = member_of(definition, "members");
    team.members = TRY(deserialize_team_member(members ? *members : boost::json::value(boost::json::array()))
                           .map_error(as_json_error));
    const auto* policy = member_of(definition, "policy");
    // A missing policy is read from an empty object, so the policy reader decides what absent
    // fields mean.
    team.policy = TRY(
        deserialize_team_policy(policy ? *policy : boost::json::value(boost::json::object())).map_error(as_json_error));
    return std::optional<TeamSummary>(std::move(team));
}

Result<void, StorageError> insert_team(Connection& connection, const TeamSummary& team)
{
    auto statement = TRY(connection.prepare_cached(INSERT_TEAM_SQL));
    statement.bind(1, team.id)
        .bind(2, team.workspace_id)
        .bind(3, team.name)
        .bind(4, team.description)
        .bind(5, json_value_text(team_definition_value(team)))
        .bind(6, team.created_at)
        .bind(7, team.updated_at);
    return statement.run();
}

Result<void, StorageError> update_team(Connection& connection, const TeamSummary& team)
{
    auto statement = TRY(connection.prepare_cached(UPDATE_TEAM_SQL));
    // The id is bound last, as parameter 6, because it belongs to the WHERE clause; in
    // `insert_team` it comes first.
    statement.bind(1, team.workspace_id)
        .bind(2, team.name)
        .bind(3, team.description)
        .bind(4, json_value_text(team_definition_value(team)))
        .bind(5, team.updated_at)
        .bind(6, team.id);
    return statement.run();
}

Result<bool, StorageError> delete_team(Connection& connection, const std::string& team_id)
{
    auto statement = TRY(connection.prepare_cached(DELETE_TEAM_SQL));
    statement.bind(1, team_id);
    TRY(statement.run());
    // Read straight after the delete, because another write on this connection would replace the
    // count.
    return connection.changes() > 0;
}

Result<std::vector<TeamSummary>, StorageError> load_teams_by_ids(Connection& connection,
                                                                 const std::vector<std::string>& ids)
{
    std::vector<TeamSummary> teams;
    teams.reserve(ids.size());
    // Runs one query for each id, so the result follows the order of `ids`, and an id given twice
    // yields its team twice.
    for (const auto& id : ids) {
        auto team = TRY(load_team(connection, id));
        if (!team)
            return tl::unexpected(StorageError::validation());
        teams.push_back(std::move(*team));
    }
    return teams;
}

Result<std::vector<TeamSummary>, StorageError> list_teams(Database& database)
{
    // Held until the function returns, so the ids and the rows come from one state of the store.
    // Were it released in between, a team deleted meanwhile would make the second step fail with
    // Validation.
    auto guard = TRY(lock_storage(database));
    std::vector<std::string> ids;
    {
        // NOCASE puts "alpha" before "Beta", where plain byte order would put the capital first.
        // The enclosing scope ends this statement before the teams are loaded on the same
        // connection.
        auto statement = TRY(guard->prepare_cached(
            "SELECT id FROM teams WHERE workspace_id IS NOT NULL ORDER BY name COLLATE NOCASE, created_at"));
        ids = TRY(first_column_texts(statement));
    }
    return load_teams_by_ids(*guard, ids);
}

}  // namespace qm
