/*
 * Ties request records to the functions that carry them out: a caller passes the shared services,
 * the request and the document form, and gets back finished JSON text or a CommandError. The
 * records are plain structs described to Boost.Describe, so generic code can walk their fields by
 * name. Commands that need no more than an id take RunIdRequest or TaskIdRequest from run_frame.h,
 * while refresh_agents takes the raw JSON value. reply_to_agent_run takes its fields loose and the
 * services as const, so a reply can be sent without building a record.
 */
#pragma once
// The commands that act on an existing task or run: reply, retry, hibernate,
// resume, cancel, remove, clean up, the unread mark and the agents refresh.
// Each answers with the agents snapshot reply or one error of the agent
// table.

#include "runs/run_frame.h"

#include <boost/describe/class.hpp>

namespace qm {

struct ReplyRunRequest {
    std::string run_id;
    std::string message;
    // Absent means a reply without a screenshot. When present, fields other than
    // screenshot_data_url are refused, because BrowserContextRequest denies unknown fields.
    std::optional<BrowserContextRequest> browser_context;
};
// A member left out of this list stays invisible to Boost.Describe, so a new field has to be added
// here as well.
BOOST_DESCRIBE_STRUCT(ReplyRunRequest, (), (run_id, message, browser_context))

struct RetryRunRequest {
    std::string run_id;
    std::string prompt;
};
BOOST_DESCRIBE_STRUCT(RetryRunRequest, (), (run_id, prompt))

struct AttentionRequest {
    std::vector<std::string> run_ids;
    bool unread = false;
};
BOOST_DESCRIBE_STRUCT(AttentionRequest, (), (run_ids, unread))

// ---- bodies ----
Result<JsonReplyText, CommandError> reply_to_agent_run(const RunServices& services, const std::string& run_id,
                                                       const std::string& message,
                                                       const std::optional<BrowserContextRequest>& context,
                                                       DocumentForm form);

// ---- commands ----
Result<JsonReplyText, CommandError> refresh_agents(RunServices& services, const boost::json::value& request,
                                                   DocumentForm form);
Result<JsonReplyText, CommandError> update_agent_run_attention(RunServices& services, const AttentionRequest& request,
                                                               DocumentForm form);
Result<JsonReplyText, CommandError> reply_agent_run(RunServices& services, const ReplyRunRequest& request,
                                                    DocumentForm form);
Result<JsonReplyText, CommandError> retry_agent_run(RunServices& services, const RetryRunRequest& request,
                                                    DocumentForm form);
Result<JsonReplyText, CommandError> hibernate_agent_run(RunServices& services, const RunIdRequest& request,
                                                        DocumentForm form);
Result<JsonReplyText, CommandError> resume_agent_run(RunServices& services, const RunIdRequest& request,
                                                     DocumentForm form);
Result<JsonReplyText, CommandError> cancel_task(RunServices& services, const TaskIdRequest& request, DocumentForm form);
Result<JsonReplyText, CommandError> remove_task(RunServices& services, const TaskIdRequest& request, DocumentForm form);
Result<JsonReplyText, CommandError> remove_agent_run(RunServices& services, const RunIdRequest& request,
                                                     DocumentForm form);
Result<JsonReplyText, CommandError> cleanup_agent_run(RunServices& services, const RunIdRequest& request,
                                                      DocumentForm form);

}  // namespace qm
