#pragma once
// The phone's projections of the desktop snapshot (as its JSON value):
// terminals the phone can open, what a task is for the phone, team members
// and team run summaries, and the cleaner of agent and check output. All of
// them are pure: a missing or mistyped field falls back to a fixed default.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::companion {

inline constexpr const char* REMOVED_WORKSPACE = "Removed workspace";

// Field readers: the value under `key` when it has the reader's type, else
// the default ("" / null / false / 0 / empty).
std::string read_text(const boost::json::value& value, std::string_view key);
boost::json::value read_text_or_null(const boost::json::value& value, std::string_view key);
boost::json::value read_copy(const boost::json::value& value, std::string_view key);
bool read_flag(const boost::json::value& value, std::string_view key);
std::int64_t read_integer(const boost::json::value& value, std::string_view key);
const boost::json::array& read_list(const boost::json::value& value, std::string_view key);
boost::json::array read_text_list(const boost::json::value& value, std::string_view key);

// The `name` of the snapshot's first workspace whose `id` equals `id`, or
// "Removed workspace".
std::string workspace_name_in(const boost::json::value& snapshot, const boost::json::value& id);

// Terminals of Terminal tabs (with the live status) and of agent runs. An
// agent run's terminal is listed under the `workspaceId` of the task that
// holds the run: among the snapshot's tasks, or as `run_workspace` finds it
// (none when no task holds the run).
boost::json::array companion_terminals_json(const boost::json::value& snapshot);
using RunWorkspace = std::function<std::optional<boost::json::value>(std::string_view run_id)>;
boost::json::array companion_terminals_json(const boost::json::value& snapshot, const RunWorkspace& run_workspace);

struct CompanionTaskActivity {
    std::string kind;  // "agent-task", "swarm-work-item" or "swarm-orchestrator"
    std::string title;
    std::string detail;
    std::optional<std::string> team_name;
};
CompanionTaskActivity companion_task_activity(const boost::json::value& task, const boost::json::value& snapshot);
// The same from a task's prompt, its `teamRunId` value (none when it has no
// such member) and whether a run id is one of its runs'.
CompanionTaskActivity companion_task_activity(std::string_view prompt, const boost::json::value* team_run_id,
                                              const std::function<bool(std::string_view)>& own_run,
                                              const boost::json::value& snapshot);

// A short title: white space collapsed, a polite prefix dropped, cut at the
// first sentence or step, capitalised, at most 110 characters.
std::string activity_title(std::string_view text);
// The name after `Quillmarrow team "` in a prompt, if any.
std::optional<std::string> team_name_in_prompt(std::string_view prompt);

boost::json::value companion_team_member_json(const boost::json::value& member);
boost::json::object companion_team_run_summary_json(const boost::json::value& run);

// Without carriage returns, escape sequences and control characters (tab
// and line feed stay).
std::string clean_companion_text(std::string_view text);

// Characters (Unicode scalar values) of UTF-8 text, and cuts by them.
std::size_t character_count(std::string_view text);
std::string last_characters(std::string_view text, std::size_t count);

}  // namespace qm::companion
