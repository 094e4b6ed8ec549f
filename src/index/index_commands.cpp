/*
 * Carries out the repository index commands in two layers. Each public function runs its inner
 * function through with_failure_text, along with a failure text of its own. The inner functions
 * check the request first, then turn either to the RepositoryIndex, which holds the workers, or to
 * the database behind it for stored rows. Polling uses both and is the delicate one, as it takes
 * events from the worker before the steps that can still fail.
 */
#include "index/index_commands.h"

#include "common/log.h"
#include "common/text.h"
#include "editor/editor_workspace.h"
#include "index/index_store.h"
#include "index/repository_index.h"

#include <algorithm>

namespace qm {

namespace {

constexpr const char* STORAGE_FAILED = "repository index storage failed";

tl::unexpected<std::string> fail(const char* text) { return tl::unexpected(std::string(text)); }

// At most 200 bytes, not blank and free of control characters. The blank test works on a trimmed
// view, but the query is searched for as it was written, spaces included.
bool is_valid_query(std::string_view query)
{
    return query.size() <= 200 && !trim(query).empty() && has_no_control_characters(query);
}

Result<StartedWorkspaceIndex, std::string> start_index(RepositoryIndex& index,
                                                       const StartWorkspaceIndexRequest& request)
{
    auto [id, status] = TRY(index.start(request.workspace_id));
    return StartedWorkspaceIndex{std::move(id), status};
}

Result<WorkspaceIndexPoll, std::string> poll_index(RepositoryIndex& index, const PollWorkspaceIndexRequest& request)
{
    // Without a page size 32 events are taken. A given one is brought into range instead of
    // refused: 0 becomes 1 and 500 becomes 64.
    std::size_t page = 32;
    if (request.page_size)
        page = std::clamp<std::size_t>(*request.page_size, 1, 64);
    // Only success matters here; the loaded workspace is not used. It comes before the drain, so a
    // bad id costs no events.
    TRY(load_index_workspace(index.database(), request.workspace_id));
    auto worker = TRY(index.find(request.workspace_id));
    // Draining removes the events from the worker. From here on, every failing exit has to raise
    // the rescan flags first.
    auto events = worker->drain_events(page);
    auto counts = count_workspace_index(index.database(), request.workspace_id);
    if (!counts) {
        // The events taken above are lost to the caller: the flags make the
        // next poll say so and the worker scan the workspace again.
        log::warn("repository index", "counting rows failed: " + counts.error().debug_string());
        worker->raise_rescan_flags();
        return fail(STORAGE_FAILED);
    }
    auto state = worker->read_state();
    if (!state) {
        // The events are gone in this case too, so the flags are needed just as above.
        worker->raise_rescan_flags();
        return tl::unexpected(state.error());
    }
    WorkspaceIndexPoll reply;
    for (const auto& event : events)
        reply.events.push_back(index_event_record(event));
    reply.imports = counts->imports;
    reply.indexed_files = counts->files;
    reply.pending_paths = state->pending;
    reply.rescan_required = state->rescan_required;
    reply.status = state->status;
    reply.symbols = counts->symbols;
    reply.error = state->error;
    return reply;
}

// Checks only the id and does not load the workspace from the database, unlike poll, query and
// invalidate. A worker can so be stopped without its stored workspace being found.
Result<bool, std::string> stop_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request)
{
    TRY(check_index_workspace_id(request.workspace_id));
    return index.stop(request.workspace_id);
}

Result<WorkspaceIndexMatches, std::string> query_index(RepositoryIndex& index,
                                                       const QueryWorkspaceIndexRequest& request)
{
    // Without a limit, 50 matches; a given one is brought into 1 to 100, so 0 gives 1 and 65535
    // gives 100.
    std::uint32_t limit = 50;
    if (request.limit)
        limit = std::clamp<std::uint32_t>(*request.limit, 1, 100);
    TRY(load_index_workspace(index.database(), request.workspace_id));
    if (!is_valid_query(request.query))
        return fail("invalid repository index query");
    auto matches = query_workspace_index(index.database(), request.workspace_id, index_like_pattern(request.query),
                                         limit);
    if (!matches) {
        // The database's own message goes to the log, while the caller gets only the fixed text.
        log::warn("repository index", "the search failed: " + matches.error().debug_string());
        return fail(STORAGE_FAILED);
    }
    return std::move(*matches);
}

Result<bool, std::string> invalidate_index(RepositoryIndex& index, const InvalidateWorkspaceIndexRequest& request)
{
    TRY(load_index_workspace(index.database(), request.workspace_id));
    // A rescan wins over a path: when both are given, the path is neither checked nor queued, as
    // the full scan covers it.
    if (request.rescan.value_or(false)) {
        // An invalidation without a path stands for the whole workspace.
        TRY(index.enqueue(request.workspace_id, IndexInvalidation{}));
        return true;
    }
    if (!request.relative_path)
        return fail("relativePath is required");
    // Checked before queueing, so that the caller hears of a bad path at once and the worker is
    // not handed it.
    if (!check_index_relative_path(*request.relative_path))
        return fail("invalid relativePath");
    TRY(index.enqueue(request.workspace_id, IndexInvalidation{*request.relative_path}));
    return true;
}

}  // namespace

// The public functions from here on add only the failure text; the rules of each command are in
// its inner function.
Result<StartedWorkspaceIndex, std::string> start_workspace_index(RepositoryIndex& index,
                                                                 const StartWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index start failed", [&] { return start_index(index, request); });
}

Result<WorkspaceIndexPoll, std::string> poll_workspace_index(RepositoryIndex& index,
                                                             const PollWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index poll failed", [&] { return poll_index(index, request); });
}

Result<bool, std::string> stop_workspace_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index stop failed", [&] { return stop_index(index, request); });
}

Result<WorkspaceIndexMatches, std::string> query_workspace_index_command(RepositoryIndex& index,
                                                                         const QueryWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index query failed", [&] { return query_index(index, request); });
}

Result<bool, std::string> invalidate_workspace_index(RepositoryIndex& index,
                                                     const InvalidateWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index invalidation failed", [&] { return invalidate_index(index, request); });
}

}  // namespace qm
