#pragma once
// The one gate every team definition passes before it is stored, started or
// used to check a plan, and the small text checks it shares with others.

#include "teams/team_model.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class TeamValidationError : std::uint8_t {
    Invalid,
    DuplicateMemberId,
    MissingOrchestrator,
    MultipleOrchestrators,
    OrchestratorDisabled,
    NoEnabledWorker,
    UnsupportedOrchestrator,
    UnsupportedWorker,
    TooManyMembers,
};

struct ValidatedTeam {
    TeamSummary team;
    std::string orchestrator_member_id;
    // Enabled workers in member order; never empty.
    std::vector<std::string> enabled_worker_ids;
};

Result<ValidatedTeam, TeamValidationError> validate_team_definition(const TeamSummary& team);
bool is_valid_team_definition(const TeamSummary& team);

// The trimmed text is min..max bytes and holds no NUL, DEL or control byte
// other than tab, line feed and carriage return.
bool is_valid_team_text(std::string_view text, std::size_t max, std::size_t min);
// Absent, or 1..400 bytes without white space, NUL or line breaks.
bool validate_model_name(const std::optional<std::string>& model);
// Absent, or at most 120 bytes, not blank, without NUL or line breaks.
bool validate_provider_id(const std::optional<std::string>& provider_id);

// The ids of the enabled workers, in team order.
std::vector<std::string> enabled_worker_ids(const std::vector<TeamMember>& members);

}  // namespace qm
