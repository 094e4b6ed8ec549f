#include "index/index_commands.h"

#include "common/log.h"
#include "common/text.h"
#include "editor/editor_workspace.h"
#include "index/index_store.h"
#include "index/repository_index.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr const char* STORAGE_FAILED = "repository index storage failed";

tl::unexpected<std::string> fail(const char* text) { return tl::unexpected(std::string(text)); }

bool is_valid_query(std::string_view query)
{
    return query.size() <= 200 && !trim(query).empty() && has_no_control_characters(query);
}

boost::json::object symbol_to_json(const StoredIndexSymbol& symbol)
{
    boost::json::object object;
    object.emplace("endColumn", symbol.end_column);
    object.emplace("endLine", symbol.end_line);
    object.emplace("kind", symbol.kind);
    object.emplace("name", symbol.name);
    object.emplace("relativePath", symbol.relative_path);
    object.emplace("startColumn", symbol.start_column);
    object.emplace("startLine", symbol.start_line);
    object.emplace("workspaceId", symbol.workspace_id);
    return object;
}

boost::json::object import_to_json(const StoredIndexImport& entry)
{
    boost::json::object object;
    object.emplace("kind", entry.kind);
    object.emplace("line", entry.line);
    object.emplace("relativePath", entry.relative_path);
    object.emplace("source", entry.source);
    object.emplace("workspaceId", entry.workspace_id);
    return object;
}

IndexCommandResult start_index(RepositoryIndex& index, const StartWorkspaceIndexRequest& request)
{
    auto [id, status] = TRY(index.start(request.workspace_id));
    boost::json::object reply;
    reply.emplace("workspaceId", id);
    reply.emplace("status", index_status_word(status));
    return reply;
}

IndexCommandResult poll_index(RepositoryIndex& index, const PollWorkspaceIndexRequest& request)
{
    std::size_t page = 32;
    if (request.page_size)
        page = std::clamp<std::size_t>(*request.page_size, 1, 64);
    TRY(load_index_workspace(index.database(), request.workspace_id));
    auto worker = TRY(index.find(request.workspace_id));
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
        worker->raise_rescan_flags();
        return tl::unexpected(state.error());
    }
    boost::json::array event_list;
    for (const auto& event : events)
        event_list.push_back(index_event_to_json(event));
    boost::json::object reply;
    reply.emplace("events", std::move(event_list));
    reply.emplace("imports", counts->imports);
    reply.emplace("indexedFiles", counts->files);
    reply.emplace("pendingPaths", state->pending);
    reply.emplace("rescanRequired", state->rescan_required);
    reply.emplace("status", index_status_word(state->status));
    reply.emplace("symbols", counts->symbols);
    if (state->error)
        reply.emplace("error", *state->error);
    else
        reply.emplace("error", nullptr);
    return reply;
}

IndexCommandResult stop_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request)
{
    TRY(check_index_workspace_id(request.workspace_id));
    return boost::json::value(TRY(index.stop(request.workspace_id)));
}

IndexCommandResult query_index(RepositoryIndex& index, const QueryWorkspaceIndexRequest& request)
{
    std::uint32_t limit = 50;
    if (request.limit)
        limit = std::clamp<std::uint32_t>(*request.limit, 1, 100);
    TRY(load_index_workspace(index.database(), request.workspace_id));
    if (!is_valid_query(request.query))
        return fail("invalid repository index query");
    auto matches = query_workspace_index(index.database(), request.workspace_id, index_like_pattern(request.query),
                                         limit);
    if (!matches) {
        log::warn("repository index", "the search failed: " + matches.error().debug_string());
        return fail(STORAGE_FAILED);
    }
    boost::json::array imports;
    for (const auto& entry : matches->imports)
        imports.push_back(import_to_json(entry));
    boost::json::array symbols;
    for (const auto& symbol : matches->symbols)
        symbols.push_back(symbol_to_json(symbol));
    boost::json::object reply;
    reply.emplace("imports", std::move(imports));
    reply.emplace("symbols", std::move(symbols));
    return reply;
}

IndexCommandResult invalidate_index(RepositoryIndex& index, const InvalidateWorkspaceIndexRequest& request)
{
    TRY(load_index_workspace(index.database(), request.workspace_id));
    if (request.rescan.value_or(false)) {
        TRY(index.enqueue(request.workspace_id, IndexInvalidation{}));
        return boost::json::value(true);
    }
    if (!request.relative_path)
        return fail("relativePath is required");
    if (!check_index_relative_path(*request.relative_path))
        return fail("invalid relativePath");
    TRY(index.enqueue(request.workspace_id, IndexInvalidation{*request.relative_path}));
    return boost::json::value(true);
}

}  // namespace

IndexCommandResult phase_five_start_workspace_index(RepositoryIndex& index, const StartWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index start failed", [&] { return start_index(index, request); });
}

IndexCommandResult phase_five_poll_workspace_index(RepositoryIndex& index, const PollWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index poll failed", [&] { return poll_index(index, request); });
}

IndexCommandResult phase_five_stop_workspace_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index stop failed", [&] { return stop_index(index, request); });
}

IndexCommandResult phase_five_query_workspace_index(RepositoryIndex& index, const QueryWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index query failed", [&] { return query_index(index, request); });
}

IndexCommandResult phase_five_invalidate_workspace_index(RepositoryIndex& index,
                                                         const InvalidateWorkspaceIndexRequest& request)
{
    return with_failure_text("repository index invalidation failed", [&] { return invalidate_index(index, request); });
}

}  // namespace qm
