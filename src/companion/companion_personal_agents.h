#pragma once
// The phone's access to the personal agents: the listings, details and
// operations of the personal-agent service that the companion's agents
// handler calls, over the same service and environment as the
// `phase_agents_request` command.

#include "companion/companion_agents.h"

#include <memory>

namespace qm {
struct PersonalAgentServices;
}

namespace qm::companion {

// None without services.
std::shared_ptr<const PersonalAgentAccess> personal_agent_access(std::shared_ptr<PersonalAgentServices> services);

}  // namespace qm::companion
