/*
 * Starts, polls and cancels searches that run in the background, each known by a search id. Start
 * checks the query and hands a canonical root to the search service, which answers with the id. A
 * poll finds the session by that id, checks that it belongs to the workspace and drains one page;
 * a page marked done also removes the session. Start and poll run inside with_failure_text, so an
 * exception there becomes a fixed sentence.
 */
#include "editor/workspace_search_commands.h"

#include "common/text.h"
#include "editor/editor_services.h"
#include "editor/editor_workspace.h"
#include "editor/workspace_file_commands.h"
#include "editor/workspace_search_sessions.h"
#include "workspace_files/workspace_paths.h"

#include <algorithm>

namespace qm {

namespace {

constexpr std::uint64_t POLL_WAIT_LIMIT_MS = 30000;
constexpr std::uint64_t PAGE_LIMIT = 100;

Result<StartedWorkspaceSearch, std::string> start_search(EditorServices& services,
                                                         const StartWorkspaceSearchRequest& request)
{
    auto path = TRY(load_ide_workspace_root(services.database(), request.workspace_id));
    // Trimmed before the checks, so surrounding blanks do not count towards the limits.
    auto query = std::string(trim(request.query));
    auto mode = WorkspaceSearchMode::Content;
    if (request.mode) {
        auto parsed = parse_search_mode(*request.mode);
        if (!parsed)
            return tl::unexpected(std::string("search mode is invalid"));
        mode = *parsed;
    }
    // Together with the next check these are the bounds of search_query_fits, but a query outside
    // them is an error here, where the one-shot search gives no hits.
    if (query.size() > 200 || (query.empty() && mode != WorkspaceSearchMode::Files))
        return tl::unexpected(std::string("search query must be between 1 and 200 bytes, or empty in files mode"));
    if (mode == WorkspaceSearchMode::Content && query.size() == 1)
        return tl::unexpected(std::string("content search queries must contain at least two bytes"));
    auto root = canonical_workspace_root(path);
    if (!root)
        return tl::unexpected(std::string(root.error().message));
    auto search_id = TRY(services.searches().start(request.workspace_id, *root, query, mode));
    return StartedWorkspaceSearch{std::move(search_id)};
}

Result<WorkspaceSearchPage, std::string> poll_search(EditorServices& services,
                                                     const PollWorkspaceSearchRequest& request)
{
    TRY(load_ide_workspace_root(services.database(), request.workspace_id));
    if (!is_valid_editor_session_id(request.search_id))
        return tl::unexpected(std::string("workspace search id is invalid"));
    auto session = TRY(services.searches().get(request.search_id));
    // Also the answer once a session has ended through a done page, a cancel or the sweep in
    // start.
    if (!session)
        return tl::unexpected(std::string("workspace search was not found"));
    if (session->workspace_id() != request.workspace_id)
        return tl::unexpected(std::string("workspace search does not belong to this workspace"));
    // Marked before the wait, so that a start sweeping old sessions meanwhile does not take this
    // one for never polled.
    session->mark_polled();
    // Without a timeout the poll does not wait; 60000 is cut to 30000.
    auto wait = std::min(request.timeout_ms.value_or(0), POLL_WAIT_LIMIT_MS);
    // 0 becomes 1 and 500 becomes 100; a size of 0 would leave the drain no room for a hit.
    auto page_size = request.page_size ? std::clamp<std::uint64_t>(*request.page_size, 1, PAGE_LIMIT) : PAGE_LIMIT;
    auto page = TRY(drain_search_results(*session, wait, static_cast<std::size_t>(page_size)));
    // By now the worker has set its final status, so the join waits only for its last steps. The
    // local `session` keeps the object alive after its removal.
    if (page.done) {
        services.searches().remove(request.search_id);
        session->join_worker();
    }
    return page;
}

}  // namespace

Result<StartedWorkspaceSearch, std::string> start_workspace_search(EditorServices& services,
                                                                   const StartWorkspaceSearchRequest& request)
{
    return with_failure_text("workspace search start failed", [&] { return start_search(services, request); });
}

Result<WorkspaceSearchPage, std::string> poll_workspace_search(EditorServices& services,
                                                               const PollWorkspaceSearchRequest& request)
{
    return with_failure_text("workspace search poll failed", [&] { return poll_search(services, request); });
}

Result<bool, std::string> cancel_workspace_search(EditorServices& services, const CancelWorkspaceSearchRequest& request)
{
    // Only the form of the id is checked, so a search can still be cancelled after its workspace
    // was hidden or deleted.
    TRY(validate_ide_workspace_id(request.workspace_id));
    if (!is_valid_editor_session_id(request.search_id))
        return tl::unexpected(std::string("workspace search id is invalid"));
    return services.searches().cancel(request.workspace_id, request.search_id);
}

}  // namespace qm
