#pragma once
// The commands that look into a finished agent run and act on its result:
// review, one file, one diff, apply to the workspace, and repair of a failed
// check. Each loads its run through the stored records and answers with a
// fixed command error.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_snapshot/written_snapshot_document.h"
#include "run_review/run_files.h"
#include "run_review/run_review.h"
#include "run_review/worktree_transfer.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>

namespace qm {

class Database;

// What the commands need beyond the store.
class RunReviewServices {
public:
    virtual ~RunReviewServices() = default;
    virtual Database& database() = 0;
    // The agents snapshot reply for the workspace.
    virtual Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                                  DocumentForm form) = 0;
    // Sends a follow-up message to a finished run through the reply path
    // (the run is reopened in its worktree and its agent resumed) and answers
    // with that path's reply text.
    virtual Result<JsonReplyText, CommandError> reply_to_agent_run(const std::string& run_id,
                                                                   const std::string& message, DocumentForm form) = 0;
};

namespace run_records {
struct RunIdRequest {
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(RunIdRequest, (), (run_id))
}  // namespace run_records

struct RunFileRequest {
    std::string run_id;
    std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(RunFileRequest, (), (run_id, relative_path))

struct RunPathRequest {
    std::string run_id;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(RunPathRequest, (), (run_id, path))

struct ApplyRunRequest {
    std::string run_id;
    std::optional<ConflictStrategy> conflict_strategy;
    bool allow_unverified = false;
};
BOOST_DESCRIBE_STRUCT(ApplyRunRequest, (), (run_id, conflict_strategy, allow_unverified))
template <>
struct RecordTraits<ApplyRunRequest> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member) { return member == "allow_unverified"; }
};

struct RepairRunRequest {
    std::string run_id;
    std::string check_id;
};
BOOST_DESCRIBE_STRUCT(RepairRunRequest, (), (run_id, check_id))

// What an apply of a run's changes answers, for an agent run and a team run.
struct RunApplyReply {
    std::vector<std::string> conflicts;
    std::string outcome;
    WrittenSnapshotDocument snapshot;
};
BOOST_DESCRIBE_STRUCT(RunApplyReply, (), (conflicts, outcome, snapshot))

Result<RunReview, CommandError> review_agent_run(RunReviewServices& services, const run_records::RunIdRequest& request);
Result<WorkspaceFileContent, CommandError> get_agent_run_file(RunReviewServices& services,
                                                              const RunFileRequest& request);
Result<RunDiff, CommandError> get_agent_run_diff(RunReviewServices& services, const RunPathRequest& request);
Result<RunApplyReply, CommandError> apply_agent_run(RunReviewServices& services, const ApplyRunRequest& request,
                                                    DocumentForm form);
Result<JsonReplyText, CommandError> repair_agent_run(RunReviewServices& services, const RepairRunRequest& request,
                                                     DocumentForm form);

// At start: every apply of a run that the application's end cut off before
// it was marked has its workspace put back to the checkpoint taken before
// it. How many were settled.
std::size_t settle_interrupted_run_applies(Database& database);

}  // namespace qm
