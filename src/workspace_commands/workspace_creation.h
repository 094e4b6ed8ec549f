#pragma once
// Opening a folder as a new workspace with its first terminals, and the
// pieces that the workspaces made inside a project share with it: terminal
// selections, the profile catalogue, the identifier of a folder and the
// git state of a new workspace.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "workspaces/terminal_profiles.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One requested terminal: a profile id alone (a JSON string), or an object
// with `profileId` and optionally a model and an effort (other keys ignored).
struct TerminalSelection {
    std::string profile_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};
BOOST_DESCRIBE_STRUCT(TerminalSelection, (), (profile_id, model, effort))

template <>
struct UntaggedTraits<TerminalSelection> {
    using alternatives = boost::mp11::mp_list<std::string, TerminalSelection>;
    static constexpr std::string_view name = "TerminalSelection";
    static TerminalSelection make(std::string&& profile_id) { return {std::move(profile_id), {}, {}}; }
};

struct CreateWorkspaceRequest {
    bool initialize_git = false;
    std::optional<bool> create_initial_commit;
    std::string name;
    std::string path;
    std::optional<std::string> permission_mode;
    std::optional<bool> start_workspace;
    std::vector<TerminalSelection> terminals;
};
BOOST_DESCRIBE_STRUCT(CreateWorkspaceRequest, (),
                      (initialize_git, create_initial_commit, name, path, permission_mode, start_workspace, terminals))

enum class ProfileStatus : std::uint8_t { available, missing };

struct ResolvedTerminalProfile {
    ProfileStatus status = ProfileStatus::available;
    std::string id;
    std::string kind;
    std::string display_name;
};

// One entry per distinct profile id, in order of first appearance, with its
// availability on PATH; INVALID_ARGUMENT for an id outside the catalogue.
Result<std::vector<ResolvedTerminalProfile>, CommandError> resolve_terminal_profiles(
    const std::vector<TerminalSelection>& selections);

// One new terminal per selection, numbered per profile ("Claude Code 2");
// INVALID_WORKSPACE_REQUEST for a bad model or effort,
// TERMINAL_PROFILE_UNAVAILABLE for a profile whose program is not installed.
Result<std::vector<TerminalProfile>, CommandError> build_new_workspace_terminals(
    const std::vector<TerminalSelection>& selections, const std::vector<ResolvedTerminalProfile>& resolved,
    PermissionMode mode);

// 20 lower-case hexadecimal digits from the SHA-256 digest of the path text.
// Case is kept: on a case-sensitive file system, folders whose names differ
// only in case are different workspaces.
std::string workspace_id_for_path(const std::filesystem::path& path);

// The lines of `text` ("\n"-separated, a final "\n" starting no line); 0 for
// none or the empty text.
std::int64_t count_output_lines(const std::optional<std::string>& text);

// The new workspace's single Terminals tab (grid layout) holding `terminals`,
// shown in a one-leaf pane layout.
Result<WorkspaceSummary, CommandError> new_workspace_summary(std::vector<TerminalProfile> terminals);

// After a new workspace was saved: its stored row found by its folder (the
// store may keep an older identifier for it); WORKSPACE_NOT_FOUND when it is
// not there and visible.
Result<std::string, CommandError> saved_workspace_id(Database& database, const std::string& path);

// Starts the saved workspace's terminals when asked (a failure to start is
// not the command's failure) and answers with the snapshot in which it is in
// front, even when the user's order lists a hundred other workspaces first.
Result<DesktopSnapshot, CommandError> answer_new_workspace(const WorkspaceServices& services,
                                                           const std::string& workspace_id, bool start_workspace,
                                                           DocumentForm form);

Result<DesktopSnapshot, CommandError> create_workspace(const WorkspaceServices& services,
                                                       const CreateWorkspaceRequest& request, DocumentForm form);

}  // namespace qm
