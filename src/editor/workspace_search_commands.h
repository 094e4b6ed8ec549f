#pragma once
// The commands of background searches; failures are bare message texts.

#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class EditorServices;

struct StartWorkspaceSearchRequest {
    std::string workspace_id;
    std::string query;
    std::optional<std::string> mode;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceSearchRequest, (), (workspace_id, query, mode))

struct PollWorkspaceSearchRequest {
    std::string workspace_id;
    std::string search_id;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> page_size;
};
BOOST_DESCRIBE_STRUCT(PollWorkspaceSearchRequest, (), (workspace_id, search_id, timeout_ms, page_size))

struct CancelWorkspaceSearchRequest {
    std::string workspace_id;
    std::string search_id;
};
BOOST_DESCRIBE_STRUCT(CancelWorkspaceSearchRequest, (), (workspace_id, search_id))

using SearchCommandResult = Result<boost::json::value, std::string>;

// {"searchId"}.
SearchCommandResult phase_five_start_workspace_search(EditorServices& services,
                                                      const StartWorkspaceSearchRequest& request);
// {"results", "status", "done", "error", "truncated"}; a done page ends the session.
SearchCommandResult phase_five_poll_workspace_search(EditorServices& services,
                                                     const PollWorkspaceSearchRequest& request);
// true when a session of that workspace was stopped.
SearchCommandResult phase_five_cancel_workspace_search(EditorServices& services,
                                                       const CancelWorkspaceSearchRequest& request);

}  // namespace qm
