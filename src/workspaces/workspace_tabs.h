#pragma once
// The tabs of a workspace: terminal, browser, editor and result tabs, and the
// reference that says what a result tab shows.

#include "common/result.h"
#include "workspaces/terminal_profiles.h"

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

enum class TerminalLayout : std::uint8_t { tabs, split_horizontal, split_vertical, grid };
enum class TerminalViewMode : std::uint8_t { terminals, threads };
enum class BrowserViewport : std::uint8_t { responsive, desktop, tablet, mobile };
enum class EditorViewMode : std::uint8_t { source, preview, split };
enum class ResultPanel : std::uint8_t { overview, output, changes, files, terminal, thread };

struct TerminalTab {
    std::string active_terminal_id;
    std::string id;
    TerminalLayout layout = TerminalLayout::grid;
    std::string name;
    std::vector<TerminalProfile> terminals;
    std::optional<TerminalGridSizes> sizes;
    std::optional<TerminalViewMode> view_mode;

    friend bool operator==(const TerminalTab&, const TerminalTab&) = default;
};

struct BrowserTab {
    std::string id;
    std::string name;
    std::string url;
    std::optional<BrowserViewport> viewport;

    friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

struct EditorTab {
    std::string id;
    std::string name;
    std::string relative_path;
    std::optional<std::string> source_thread_id;
    EditorViewMode view_mode = EditorViewMode::source;

    friend bool operator==(const EditorTab&, const EditorTab&) = default;
};

struct TaskReference {
    std::string task_id;
    friend bool operator==(const TaskReference&, const TaskReference&) = default;
};
struct ThreadReference {
    std::string thread_id;
    friend bool operator==(const ThreadReference&, const ThreadReference&) = default;
};
struct TeamRunReference {
    std::string team_run_id;
    friend bool operator==(const TeamRunReference&, const TeamRunReference&) = default;
};
struct RoutineReference {
    std::string routine_id;
    std::optional<std::string> routine_run_id;
    friend bool operator==(const RoutineReference&, const RoutineReference&) = default;
};

using WorkspaceResultReference = std::variant<TaskReference, ThreadReference, TeamRunReference, RoutineReference>;

struct ResultTab {
    std::string id;
    std::string name;
    ResultPanel panel = ResultPanel::overview;
    WorkspaceResultReference reference;

    friend bool operator==(const ResultTab&, const ResultTab&) = default;
};

using WorkspaceTab = std::variant<TerminalTab, BrowserTab, EditorTab, ResultTab>;

const std::string& workspace_tab_id(const WorkspaceTab& tab);

// The list must be an array; the first tab that does not read fails it.
Result<std::vector<WorkspaceTab>, std::string> read_workspace_tabs(const boost::json::value& value);
Result<WorkspaceTab, std::string> read_workspace_tab(const boost::json::value& value);

// Each tab as an object with `type` first and the variant's members in
// declared order, absent optional members left out.
boost::json::array workspace_tabs_to_json(const std::vector<WorkspaceTab>& tabs);

}  // namespace qm
