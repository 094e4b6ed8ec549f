/*
 * Declares the requests and answers of background searches, which are used in order: a start gives
 * a search id, polls with that id fetch pages until one is done, and a cancel ends the search
 * early. Polls and cancels also carry the workspace id, which must be the one the search was
 * started with.
 */
#pragma once
// The commands of background searches; failures are bare message texts.

#include "common/result.h"
#include "editor/workspace_search_sessions.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class EditorServices;

struct StartWorkspaceSearchRequest {
    std::string workspace_id;
    std::string query;
    // Absent means a content search.
    std::optional<std::string> mode;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceSearchRequest, (), (workspace_id, query, mode))

struct PollWorkspaceSearchRequest {
    std::string workspace_id;
    std::string search_id;
    // How long to wait for a first hit; absent means no wait, and more than 30000 counts as 30000.
    std::optional<std::uint64_t> timeout_ms;
    // Brought into the range 1 to 100; absent means 100.
    std::optional<std::uint64_t> page_size;
};
BOOST_DESCRIBE_STRUCT(PollWorkspaceSearchRequest, (), (workspace_id, search_id, timeout_ms, page_size))

struct CancelWorkspaceSearchRequest {
    std::string workspace_id;
    std::string search_id;
};
BOOST_DESCRIBE_STRUCT(CancelWorkspaceSearchRequest, (), (workspace_id, search_id))

struct StartedWorkspaceSearch {
    std::string search_id;
};
BOOST_DESCRIBE_STRUCT(StartedWorkspaceSearch, (), (search_id))

Result<StartedWorkspaceSearch, std::string> start_workspace_search(EditorServices& services,
                                                                   const StartWorkspaceSearchRequest& request);
// A done page ends the session.
Result<WorkspaceSearchPage, std::string> poll_workspace_search(EditorServices& services,
                                                               const PollWorkspaceSearchRequest& request);
// true when a session of that workspace was stopped.
Result<bool, std::string> cancel_workspace_search(EditorServices& services,
                                                  const CancelWorkspaceSearchRequest& request);

}  // namespace qm
