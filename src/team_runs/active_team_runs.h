#pragma once
// The runs that a background thread owns right now, each with the flag that
// cancels it. One registry holds team runs (owned by a planning or run
// thread); another of the same shape holds the agent runs under verification.

#include "process/process.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class ActiveTeamRunRegistry {
public:
    // A fresh flag (false) for a run not yet present; nothing when another
    // owner holds the run.
    std::optional<CancelFlag> register_run(const std::string& run_id);
    // Drops the registry's share of the flag; a missing id is no error.
    void unregister_run(std::string_view run_id);
    // The owner's flag, when the run is present.
    std::optional<CancelFlag> flag(std::string_view run_id) const;
    // Sets the run's flag; whether the run was present.
    bool cancel(std::string_view run_id) const;
    bool contains(std::string_view run_id) const { return flag(run_id).has_value(); }

private:
    mutable std::mutex mutex_;
    std::map<std::string, CancelFlag, std::less<>> runs_;
};

using ActiveFoundryVerificationRegistry = ActiveTeamRunRegistry;

inline std::optional<CancelFlag> register_active_team_run(ActiveTeamRunRegistry& registry, const std::string& run_id)
{
    return registry.register_run(run_id);
}

inline void unregister_active_team_run(ActiveTeamRunRegistry& registry, std::string_view run_id)
{
    registry.unregister_run(run_id);
}

}  // namespace qm
