#pragma once
// The five repository index commands. Their failures are bare message texts.

#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class RepositoryIndex;

struct StartWorkspaceIndexRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceIndexRequest, (), (workspace_id))

struct PollWorkspaceIndexRequest {
    std::string workspace_id;
    std::optional<std::uint16_t> page_size;
};
BOOST_DESCRIBE_STRUCT(PollWorkspaceIndexRequest, (), (workspace_id, page_size))

struct StopWorkspaceIndexRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(StopWorkspaceIndexRequest, (), (workspace_id))

struct QueryWorkspaceIndexRequest {
    std::string workspace_id;
    std::string query;
    std::optional<std::uint16_t> limit;
};
BOOST_DESCRIBE_STRUCT(QueryWorkspaceIndexRequest, (), (workspace_id, query, limit))

struct InvalidateWorkspaceIndexRequest {
    std::string workspace_id;
    std::optional<std::string> relative_path;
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

using IndexCommandResult = Result<boost::json::value, std::string>;

// {"workspaceId", "status"}.
IndexCommandResult phase_five_start_workspace_index(RepositoryIndex& index, const StartWorkspaceIndexRequest& request);
// {"events", "imports", "indexedFiles", "pendingPaths", "rescanRequired",
// "status", "symbols", "error"}.
IndexCommandResult phase_five_poll_workspace_index(RepositoryIndex& index, const PollWorkspaceIndexRequest& request);
// true when a worker was stopped, false when the workspace had none.
IndexCommandResult phase_five_stop_workspace_index(RepositoryIndex& index, const StopWorkspaceIndexRequest& request);
// {"imports", "symbols"}: substring matches of the stored rows.
IndexCommandResult phase_five_query_workspace_index(RepositoryIndex& index, const QueryWorkspaceIndexRequest& request);
// true once the path (or a full rescan) is queued.
IndexCommandResult phase_five_invalidate_workspace_index(RepositoryIndex& index,
                                                         const InvalidateWorkspaceIndexRequest& request);

}  // namespace qm
