#pragma once
// Mirroring an approved team run on its team's GitHub project: one issue
// card for the run and one per work item, labelled and placed in a column,
// on a thread of its own that the approval does not wait for.

#include "team_planning/team_services.h"
#include "team_runs/team_run_pull_request.h"

#include <string>

namespace qm {

inline constexpr const char* CARD_SYNC_FAILED =
    "The swarm is running, but its GitHub Project cards could not be created. Sync the board to retry tracking.";

// Starts the pass on a thread; whether it starts does not matter to callers.
void spawn_team_board_sync(const TeamServices& services, const std::string& team_run_id);
// One pass, on the calling thread; failures show only as the board's error.
void sync_team_run_cards(const TeamServices& services, const std::string& team_run_id);

// The first non-blank line of the prompt, trimmed, cut to 160 characters and
// to 256 bytes at a character boundary.
std::string run_card_title(std::string_view prompt);

}  // namespace qm
