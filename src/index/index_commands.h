/*
 * Declares the request and reply records of the repository index commands and the functions that
 * take them. Each record is a plain struct whose fields are listed again in a
 * BOOST_DESCRIBE_STRUCT line, which is how generic record code can go through them by name. The
 * handlers borrow the RepositoryIndex by reference, so it must outlive each call.
 */
#pragma once
// The five repository index commands. Their failures are bare message texts.

#include "common/json/record.h"
#include "common/result.h"
#include "index/index_store.h"
#include "index/repository_index.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct StartWorkspaceIndexRequest {
    std::string workspace_id;
};
// A field added to a struct must be added to its describe line as well, or code that walks the
// described members will not see it.
BOOST_DESCRIBE_STRUCT(StartWorkspaceIndexRequest, (), (workspace_id))

struct PollWorkspaceIndexRequest {
    std::string workspace_id;
    // Number of events wanted: 32 when absent, otherwise brought into 1 to 64.
    std::optional<std::uint16_t> page_size;
};
BOOST_DESCRIBE_STRUCT(PollWorkspaceIndexRequest, (), (workspace_id, page_size))

struct StopWorkspaceIndexRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(StopWorkspaceIndexRequest, (), (workspace_id))

struct QueryWorkspaceIndexRequest {
    std::string workspace_id;
    // At most 200 bytes and not blank; matched as plain text.
    std::string query;
    // Most matches to return: 50 when absent, otherwise brought into 1 to 100.
    std::optional<std::uint16_t> limit;
};
BOOST_DESCRIBE_STRUCT(QueryWorkspaceIndexRequest, (), (workspace_id, query, limit))

struct InvalidateWorkspaceIndexRequest {
    std::string workspace_id;
    // May be absent only when rescan is true; otherwise the command fails.
    std::optional<std::string> relative_path;
    // Absent counts as false. When true, relative_path is ignored.
    std::optional<bool> rescan;
};
BOOST_DESCRIBE_STRUCT(InvalidateWorkspaceIndexRequest, (), (workspace_id, relative_path, rescan))

// Every index request refuses keys it does not know.
template <>
struct RecordTraits<StartWorkspaceIndexRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<PollWorkspaceIndexRequest> : DefaultRecordTraits {
    // Strictness matters most where fields are optional: a misspelt page size would otherwise
    // count as absent and quietly give the default page.
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<StopWorkspaceIndexRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<QueryWorkspaceIndexRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<InvalidateWorkspaceIndexRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// The reply to a start: the id as the index returned it and the worker's status at that moment.
struct StartedWorkspaceIndex {
    std::string workspace_id;
    WorkspaceIndexStatus status = WorkspaceIndexStatus::Starting;
};
BOOST_DESCRIBE_STRUCT(StartedWorkspaceIndex, (), (workspace_id, status))

// The events taken, the stored row counts and the worker's state.
struct WorkspaceIndexPoll {
    // At most one page, already removed from the worker; a later poll does not return them again.
    std::vector<WorkspaceIndexEventRecord> events;
    std::uint64_t imports = 0;
    // This count and those of imports and symbols come from the stored rows, whereas
    // pending_paths, status, rescan_required and error come from the worker. The two are read one
    // after the other, so they can differ slightly while indexing runs.
    std::uint64_t indexed_files = 0;
    std::uint64_t pending_paths = 0;
    bool rescan_required = false;
    WorkspaceIndexStatus status = WorkspaceIndexStatus::Starting;
    std::uint64_t symbols = 0;
    // The worker's own error, carried inside a successful reply; a poll that itself fails returns
    // a message instead of this record.
    std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(WorkspaceIndexPoll, (),
                      (events, imports, indexed_files, pending_paths, rescan_required, status, symbols, error))

Result<StartedWorkspaceIndex, std::string> start_workspace_index(RepositoryIndex& index,
                                                                 const StartWorkspaceIndexRequest& request);
// Needs a worker for the workspace, so a poll before any start fails. Each call uses up the events
// it returns.
Result<WorkspaceIndexPoll, std::string> poll_workspace_index(RepositoryIndex& index,
                                                             const PollWorkspaceIndexRequest& request);
// true when a worker was stopped, false when the workspace had none.
Result<bool, std::string> stop_workspace_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request);
// Substring matches of the stored rows.
Result<WorkspaceIndexMatches, std::string> query_workspace_index_command(RepositoryIndex& index,
                                                                         const QueryWorkspaceIndexRequest& request);
// true once the path (or a full rescan) is queued.
Result<bool, std::string> invalidate_workspace_index(RepositoryIndex& index,
                                                     const InvalidateWorkspaceIndexRequest& request);

}  // namespace qm
