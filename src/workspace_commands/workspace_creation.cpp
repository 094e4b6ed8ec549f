/*
 * Turns a folder into a saved workspace with its first terminals. A request is checked first:
 * terminal profiles are resolved against the catalogue and PATH, then the folder, name, terminal
 * count, permission mode, models and efforts are examined. Only then may git be changed, by
 * initialising a repository or making a first commit. The git state and the terminals are gathered
 * into one summary, which is saved, read back by path for its stored identifier and answered as a
 * snapshot. The functions outside the unnamed namespace can also be used one by one.
 */
#include "workspace_commands/workspace_creation.h"

#include "agents/agent_detection.h"

#include "agents/agent_catalog.h"
#include "common/command_error.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "git/git.h"
#include "git/git_errors.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_storage.h"

#include <openssl/evp.h>

#include <map>

namespace qm {

namespace {

// Counted in UTF-8 characters after trimming, not in bytes.
constexpr std::size_t MAX_WORKSPACE_NAME = 80;
constexpr std::size_t MAX_NEW_TERMINALS = 9;
constexpr std::size_t MAX_MODEL_CHARACTERS = 400;
// Compared with the byte length, unlike the limits for names and models.
constexpr std::size_t MAX_EFFORT_CHARACTERS = 32;

bool contains_white_space(std::string_view text)
{
    // The loop has no increment of its own: next_code_point moves i past the character it reads,
    // so white space outside ASCII is tested as a whole character.
    for (std::size_t i = 0; i < text.size();)
        if (is_white_space(next_code_point(text, i)))
            return true;
    return false;
}

// An absent model stays absent, while one that is present but blank after trimming is an error,
// not a request for the default.
Result<std::optional<std::string>, CommandError> checked_model(const std::optional<std::string>& model)
{
    if (!model)
        return std::optional<std::string>();
    auto trimmed = trim(*model);
    // Besides the length, this refuses inner white space and text that reads as a command-line
    // option.
    if (trimmed.empty() || utf8_character_count(trimmed) > MAX_MODEL_CHARACTERS || contains_white_space(trimmed) ||
        reads_as_option(trimmed))
        return unexpected(INVALID_WORKSPACE_REQUEST);
    return std::optional<std::string>(std::string(trimmed));
}

// Follows the same absent-or-valid rule as checked_model, but with a narrower set of characters.
Result<std::optional<std::string>, CommandError> checked_effort(const std::optional<std::string>& effort)
{
    if (!effort)
        return std::optional<std::string>();
    auto trimmed = trim(*effort);
    if (trimmed.empty() || trimmed.size() > MAX_EFFORT_CHARACTERS || has_non_identifier_char(trimmed) ||
        reads_as_option(trimmed))
        return unexpected(INVALID_WORKSPACE_REQUEST);
    return std::optional<std::string>(std::string(trimmed));
}

// The folder's repository root: found, or initialised on request, or none.
Result<std::optional<std::filesystem::path>, CommandError> find_repository_root(const std::filesystem::path& folder,
                                                                                bool initialize_git)
{
    std::filesystem::path root;
    // Git is asked first, so a folder inside a repository uses that repository's top level: for
    // /a/b within /a the root is /a, and no second repository is initialised below it.
    if (auto toplevel = git_query_text(folder, {"rev-parse", "--show-toplevel"})) {
        root = *toplevel;
    } else if (initialize_git) {
        auto [output, succeeded] = TRY(run_git_in_directory(folder, {"init", "-b", "main"}));
        if (!succeeded)
            return unexpected(GIT_OPERATION_FAILED_ERROR);
        root = folder;
    } else {
        // No repository is a valid result, not an error; the workspace is then created without
        // git.
        return std::optional<std::filesystem::path>();
    }
    auto canonical = canonical_path(root);
    if (!canonical)
        return unexpected(GIT_OPERATION_FAILED_ERROR);
    return canonical;
}

// Leaves a repository that has a commit unchanged, and otherwise makes an empty first commit. It
// fails when there is no repository at all.
Result<void, CommandError> make_initial_commit(const std::optional<std::filesystem::path>& root)
{
    if (!root)
        return unexpected(GIT_OPERATION_FAILED_ERROR);
    // HEAD resolves only once a commit exists, so success here means there is nothing to do.
    if (git_query_text(*root, {"rev-parse", "--verify", "HEAD"}))
        return {};
    // Porcelain status lists untracked files too, so a newly initialised folder that already has
    // files git does not ignore is refused here.
    if (auto status = git_query_text(*root, {"status", "--porcelain=v1"}); status && !status->empty())
        return unexpected(INITIAL_COMMIT_REQUIRES_CLEAN_TREE);
    // The -c options give an identity for this one command, so the commit does not depend on the
    // user's git configuration and does not alter it. --allow-empty is needed because nothing is
    // staged.
    auto [output,
          succeeded] = TRY(run_git_in_directory(*root, {"-c", std::string("user.name=") + APPLICATION_GIT_NAME, "-c",
                                                        std::string("user.email=") + APPLICATION_GIT_EMAIL, "commit",
                                                        "--allow-empty", "-m", "Initial commit"}));
    if (!succeeded)
        return unexpected(GIT_OPERATION_FAILED_ERROR);
    return {};
}

std::string text_or_no_commits(const std::optional<std::string>& text)
{
    return text && !text->empty() ? *text : std::string("No commits");
}

}  // namespace

Result<std::vector<ResolvedTerminalProfile>, CommandError> resolve_terminal_profiles(
    const std::vector<TerminalSelection>& selections)
{
    std::vector<ResolvedTerminalProfile> resolved;
    for (const auto& selection : selections) {
        // A linear search keeps the order of first appearance and also spares a repeated profile a
        // second PATH lookup.
        bool seen = std::any_of(resolved.begin(), resolved.end(),
                                [&](const auto& entry) { return entry.id == selection.profile_id; });
        if (seen)
            continue;
        const auto* profile = find_built_in_terminal_profile(selection.profile_id);
        if (!profile)
            return unexpected(INVALID_DESKTOP_REQUEST);
        auto status = ProfileStatus::available;
        // A profile without an agent program has nothing to look for and stays available. A
        // missing program is recorded, not refused, here; build_new_workspace_terminals turns it
        // into an error.
        if (auto executable = agent_cli_executable(profile->id); executable && !find_executable_on_path(*executable))
            status = ProfileStatus::missing;
        resolved.push_back({status, std::string(profile->id), std::string(profile->id), std::string(profile->name)});
    }
    return resolved;
}

Result<std::vector<TerminalProfile>, CommandError> build_new_workspace_terminals(
    const std::vector<TerminalSelection>& selections, const std::vector<ResolvedTerminalProfile>& resolved,
    PermissionMode mode)
{
    // Numbers run per profile id: two terminals of one profile and one of another get the suffixes
    // 1, 2 and 1.
    std::map<std::string, int> counters;
    std::vector<TerminalProfile> terminals;
    terminals.reserve(selections.size());
    for (const auto& selection : selections) {
        std::string id(trim(selection.profile_id));
        auto model = TRY(checked_model(selection.model));
        auto effort = TRY(checked_effort(selection.effort));
        // Matching on the status as well makes an installed-but-missing program and an unresolved
        // id end in the same error.
        auto found = std::find_if(resolved.begin(), resolved.end(), [&](const auto& entry) {
            return entry.id == id && entry.status == ProfileStatus::available;
        });
        if (found == resolved.end())
            return unexpected(TERMINAL_PROFILE_UNAVAILABLE);
        auto kind = terminal_kind_from_name(found->kind);
        if (!kind)
            return unexpected(INVALID_DESKTOP_REQUEST);
        TerminalProfile terminal;
        terminal.id = TRY(new_workspace_identifier());
        terminal.kind = *kind;
        // The counter starts at zero and is raised before use, so the first terminal of a profile
        // is number 1.
        terminal.name = found->display_name + " " + std::to_string(++counters[id]);
        terminal.permission_mode = mode;
        terminal.profile_id = id;
        terminal.model = std::move(model);
        terminal.effort = std::move(effort);
        terminals.push_back(std::move(terminal));
    }
    return terminals;
}

std::string workspace_id_for_path(const std::filesystem::path& path)
{
    auto text = path_text(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    // Only the first 10 of the digest's 32 bytes are used, which gives the 20 digits. Changing the
    // length or the hash would give existing folders different identifiers.
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 10));
}

std::int64_t count_output_lines(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return 0;
    auto lines = static_cast<std::int64_t>(std::count(text->begin(), text->end(), '\n'));
    // Text without a final newline has one more line than it has newlines: "a\nb" has one newline
    // and two lines, and "a\nb\n" also has two.
    return text->back() == '\n' ? lines : lines + 1;
}

Result<WorkspaceSummary, CommandError> new_workspace_summary(std::vector<TerminalProfile> terminals)
{
    TerminalTab tab;
    tab.id = TRY(new_workspace_identifier());
    tab.name = "Terminals";
    tab.layout = TerminalLayout::grid;
    // Must be read before the terminals are moved into the tab below. Without terminals the tab
    // has no active one.
    if (!terminals.empty())
        tab.active_terminal_id = terminals.front().id;
    tab.terminals = std::move(terminals);
    auto pane_id = TRY(new_workspace_identifier());

    WorkspaceSummary summary;
    summary.active_tab_id = tab.id;
    // The layout and the active tab refer to the tab by its id, so both are filled in before the
    // tab is moved into the summary.
    summary.pane_layout = WorkspacePaneLayout{pane_id, WorkspacePaneNode{PaneLeaf{tab.id, pane_id, {tab.id}}}};
    summary.tabs.push_back(std::move(tab));
    return summary;
}

Result<std::string, CommandError> saved_workspace_id(Database& database, const std::string& path)
{
    auto row = TRY(load_workspace_row_by_path(database, path).map_error(to_command_error));
    // A row that exists but is hidden is treated like one that is absent.
    if (!row || !row->is_visible)
        return unexpected(WORKSPACE_NOT_FOUND);
    return std::move(row->id);
}

Result<DesktopSnapshot, CommandError> answer_new_workspace(const WorkspaceServices& services,
                                                           const std::string& workspace_id, bool start_workspace,
                                                           DocumentForm form)
{
    if (start_workspace)
        (void)services.terminals().start_workspace_terminals(workspace_id);
    auto snapshot = TRY(load_desktop_snapshot(services, workspace_id, form));
    // The snapshot may have no workspace in front, or a different one; the new workspace's own
    // summary then takes that place.
    if (!snapshot.workspace || snapshot.workspace->id != workspace_id)
        snapshot.workspace = TRY(load_workspace_summary(services.database(), workspace_id));
    return snapshot;
}

// Checks the request fully before git or the database is changed, so a refused name, terminal or
// mode leaves the folder as it was. Later failures do not undo earlier steps: a repository
// initialised here stays if the first commit is refused.
Result<DesktopSnapshot, CommandError> create_workspace(const WorkspaceServices& services,
                                                       const CreateWorkspaceRequest& request, DocumentForm form)
{
    const auto& selections = request.terminals;
    auto resolved = TRY(resolve_terminal_profiles(selections));
    auto folder = canonical_directory(request.path);
    if (!folder)
        return unexpected(WORKSPACE_DIRECTORY_MISSING);
    auto name = trim(request.name);
    if (name.empty() || utf8_character_count(name) > MAX_WORKSPACE_NAME)
        return unexpected(INVALID_WORKSPACE_REQUEST);
    if (selections.empty() || selections.size() > MAX_NEW_TERMINALS)
        return unexpected(INVALID_WORKSPACE_REQUEST);
    // An absent mode means standard, while unknown text gives no mode and is refused below.
    auto mode = request.permission_mode ? permission_mode_from_text(*request.permission_mode)
                                        : std::optional(PermissionMode::standard);
    if (!mode)
        return unexpected(INVALID_WORKSPACE_REQUEST);
    auto terminals = TRY(build_new_workspace_terminals(selections, resolved, *mode));

    auto root = TRY(find_repository_root(*folder, request.initialize_git));
    // Asking for a commit without a repository, and without initialising one, fails inside this
    // call.
    if (request.create_initial_commit.value_or(false))
        TRY(make_initial_commit(root));

    auto summary = TRY(new_workspace_summary(std::move(terminals)));
    // Derived from the canonical folder, not from the path as typed, so the same canonical path
    // gives the same identifier.
    summary.id = workspace_id_for_path(*folder);
    summary.name = std::string(name);
    summary.path = path_text(*folder);
    if (root) {
        summary.repository_path = path_text(*root);
        summary.is_git_repository = true;
        summary.branch = text_or_no_commits(git_query_text(*root, {"branch", "--show-current"}));
        // In a repository without commits HEAD does not resolve, so the query gives nothing and
        // the placeholder text is stored.
        summary.head_commit = text_or_no_commits(
            git_query_text(*root, {"rev-parse", "--verify", "--short=12", "HEAD"}));
        // Porcelain status prints one line per changed or untracked entry; an untracked folder can
        // count as a single one.
        summary.dirty_files = count_output_lines(git_query_text(*root, {"status", "--porcelain=v1"}));
    } else {
        summary.branch = "Git not initialized";
        summary.head_commit = "No commits";
    }

    auto& database = services.database();
    TRY(save_workspace_summary(database, summary));
    // The answer uses the identifier read back from storage, because the one computed above need
    // not be the one kept.
    auto id = TRY(saved_workspace_id(database, summary.path));
    return answer_new_workspace(services, id, request.start_workspace.value_or(true), form);
}

}  // namespace qm
