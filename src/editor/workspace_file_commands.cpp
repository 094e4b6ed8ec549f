/*
 * Runs the editor's file commands, each complete in one call: the workspace id is resolved to a
 * root folder, and the workspace file functions do the work below it. Write checks its expected
 * time and revision, and search its mode, before the workspace is resolved, so a malformed request
 * ends early. Search gathers its hits in memory and returns them together.
 */
#include "editor/workspace_file_commands.h"

#include "common/text.h"
#include "editor/editor_services.h"
#include "git/git.h"
#include "workspace_commands/workspace_activation.h"
#include "workspace_files/search_engine.h"
#include "workspace_files/workspace_files.h"

#include <cmath>
#include <limits>

namespace qm {

namespace {

constexpr std::size_t QUERY_LIMIT = 200;

bool is_lowercase_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Halves away from zero; values past the largest 64-bit number saturate.
std::uint64_t round_millis(double value)
{
    // The value must be finite and not negative, which write_workspace_file_command checks first,
    // because converting NaN or a negative number to an unsigned integer is undefined. 2.5 gives
    // 3.
    auto rounded = std::round(value);
    // As a double this constant is 2^64, the first value that no longer fits, so whatever is below
    // it converts without overflow.
    if (rounded >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace

bool search_query_fits(std::string_view trimmed_query, WorkspaceSearchMode mode)
{
    // Only files mode takes an empty query. Sizes are in bytes, so a single "é" in UTF-8 counts as
    // two and is enough for content mode.
    std::size_t least = mode == WorkspaceSearchMode::Content ? 2 : mode == WorkspaceSearchMode::Mentions ? 1 : 0;
    return trimmed_query.size() >= least && trimmed_query.size() <= QUERY_LIMIT;
}

Result<WorkspaceFileContent, CommandError> read_workspace_file_command(EditorServices& services,
                                                                       const WorkspacePathRequest& request)
{
    auto root = TRY(resolve_workspace_root(services.database(), request.workspace_id));
    return read_workspace_file(root, request.relative_path);
}

Result<WorkspaceFileStat, CommandError> stat_workspace_file_command(EditorServices& services,
                                                                    const WorkspacePathRequest& request)
{
    auto root = TRY(resolve_workspace_root(services.database(), request.workspace_id));
    return stat_workspace_file(root, request.relative_path);
}

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_workspace_directory_command(
    EditorServices& services, const WorkspacePathRequest& request)
{
    auto root = TRY(resolve_workspace_root(services.database(), request.workspace_id));
    return list_workspace_directory(root, request.relative_path);
}

Result<WorkspaceFileContent, CommandError> write_workspace_file_command(EditorServices& services,
                                                                        const WorkspaceWriteRequest& request)
{
    // NaN needs the isfinite test, since NaN < 0 is false.
    if (!std::isfinite(request.expected_modified_at) || request.expected_modified_at < 0)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    if (request.expected_revision && !is_lowercase_hex_digest(*request.expected_revision))
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    auto root = TRY(resolve_workspace_root(services.database(), request.workspace_id));
    return write_workspace_file(root, request.relative_path, request.content, request.expected_revision,
                                round_millis(request.expected_modified_at));
}

Result<std::vector<WorkspaceSearchResult>, CommandError> search_workspace_files(EditorServices& services,
                                                                                const SearchWorkspaceRequest& request)
{
    auto mode = WorkspaceSearchMode::Content;
    // No mode means a content search, but an unknown one is refused rather than replaced by that
    // default.
    if (request.mode) {
        auto parsed = parse_search_mode(*request.mode);
        if (!parsed)
            return tl::unexpected(INVALID_DESKTOP_REQUEST);
        mode = *parsed;
    }
    auto root = TRY(resolve_workspace_root(services.database(), request.workspace_id));
    auto query = trim(request.query);
    std::vector<WorkspaceSearchResult> hits;
    // Tested after the root is resolved, so an unknown workspace is an error even when the query
    // is too short.
    if (!search_query_fits(query, mode))
        return hits;
    // The first callback asks whether to stop and here always says no; the second returns true to
    // keep the walk going.
    auto walk = search_workspace_tree(
        root, query, mode, [] { return false; },
        [&](WorkspaceSearchResult&& hit) {
            hits.push_back(std::move(hit));
            return true;
        });
    // Only a failed walk is an error; one that ended early at its limits still returns the hits it
    // found.
    if (walk.outcome == SearchWalkOutcome::Failed)
        return tl::unexpected(workspace_io_error(walk.error_number));
    return hits;
}

}  // namespace qm
