#pragma once
// The members of the desktop snapshot document, in the order they are sent.

#include <string>
#include <vector>

namespace qm::testing {

inline const std::vector<std::string> DESKTOP_DOCUMENT_KEYS = {
    "agents",     "agentUsage", "checks",   "events",           "pausedWorkspaceIds",  "preferences",
    "projects",   "resources",  "revision", "runtime",          "runningWorkspaceIds", "teamRuns",
    "teamBoards", "teams",      "tasks",    "terminalProfiles", "terminals",           "usageLimits",
    "workspace",  "workspaces"};

}  // namespace qm::testing
