#pragma once
// What a user sets on a routine: the save request takes these and the store
// keeps them, so both extend this one record. Each adds its own agent, as its
// type differs: the request names a known agent, while a stored routine keeps
// the agent's id as text, so that one whose agent is no longer known still
// loads and shows, and its launch refuses it.

#include <optional>
#include <string>
#include <vector>

namespace qm {

struct RoutineSettings {
    std::string name;
    std::string prompt;
    std::string workspace_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string execution_mode;
    std::optional<std::string> thread_folder_id;
    std::string schedule_kind;
    std::string schedule_value;
    std::string timezone;
    std::string permission_mode;
    std::string overlap_policy;
    std::string catchup_policy;
    bool enabled = true;
    // A stored routine's come from its enabled bindings, oldest first.
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};

}  // namespace qm
