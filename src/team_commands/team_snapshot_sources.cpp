/*
 * Fills a SnapshotSources with three loaders that read teams, boards and team runs and serialize
 * them to JSON. The loaders capture nothing and work on the connection they are handed, so locking
 * is left to whoever calls them. The board loader takes a JSON array of teams, shaped like the one
 * the team loader returns, and reads the ids back out of it.
 */
#include "team_commands/team_snapshot_sources.h"

#include "storage/database.h"
#include "team_runs/team_run_record.h"
#include "teams/team_board.h"
#include "teams/team_model.h"

namespace qm {

// The snapshot's teams, boards and team runs, in their sent forms.
std::shared_ptr<const SnapshotSources> team_snapshot_sources()
{
    auto sources = std::make_shared<SnapshotSources>();
    sources->load_teams_by_ids = [](Connection& connection,
                                    const std::vector<std::string>& ids) -> Result<boost::json::array, StorageError> {
        boost::json::array teams;
        for (const auto& team : TRY(qm::load_teams_by_ids(connection, ids)))
            teams.push_back(serialize_team_summary(team));
        return teams;
    };
    sources->load_team_boards = [](Connection& connection,
                                   const boost::json::array& teams) -> Result<boost::json::array, StorageError> {
        boost::json::array boards;
        for (const auto& team : teams) {
            const auto* id = team.is_object() ? team.get_object().if_contains("id") : nullptr;
            // One entry that is no object, or has no string id, fails the whole array, so the
            // boards that are returned match the teams one for one and in order.
            if (!id || !id->is_string())
                return tl::unexpected(StorageError::validation());
            boards.push_back(serialize_team_board(TRY(load_team_board(connection, std::string(id->get_string())))));
        }
        return boards;
    };
    sources->load_team_run = [](Connection& connection,
                                const std::string& id) -> Result<std::optional<boost::json::value>, StorageError> {
        auto run = TRY(qm::load_team_run(connection, id));
        // A missing run is a success holding none, which keeps it apart from a storage error.
        if (!run)
            return std::optional<boost::json::value>{};
        return std::optional<boost::json::value>(serialize_team_run(*run));
    };
    return sources;
}

}  // namespace qm
