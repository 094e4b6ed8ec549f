/*
 * Holds the steps that task and run commands go through before and after their own work: checking
 * ids and text, loading the records, building up the prompt, noting timeline events and answering
 * with the snapshot. Failures are turned into the fixed agent errors here, so callers can pass
 * them on with TRY. A prompt grows in stages, and the byte limit is checked again as the browser
 * note and the skill blocks are added.
 */
#include "runs/run_frame.h"

#include "desktop_snapshot/desktop_snapshot.h"

#include "agent_launch/run_command_line.h"
#include "agents/agent_errors.h"
#include "common/jpeg_data_url.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "runs/run_worktree.h"
#include "storage/storage_command_errors.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

namespace qm {

namespace {

// The file name in this text has to match DESIGN_CONTEXT_FILE in run_launch.cpp, which is where
// the image is written; otherwise the agent is sent to a file that does not exist.
constexpr std::string_view BROWSER_CONTEXT_NOTE =
    "\n\nQuillmarrow browser context: inspect the supplied browser screenshot alongside the task details. The "
    "validated reference image is available at `.quillmarrow-design-context.jpg` in this run worktree. Use it only "
    "as visual context; do not modify, delete, or commit that temporary file.";

}  // namespace

// Works on the runs as the caller loaded them, so a run added to the task since then is not
// stopped. A run's id is also the id of its terminal.
void stop_run_terminals(const RunServices& services, const AgentTask& task)
{
    for (const auto& run : task.runs)
        (void)services.terminals().stop_terminal(run.id);
}

std::vector<TimelineRow> prepare_run_timeline_event(const RunServices& services, const std::string& task_id,
                                                    const std::optional<std::string>& run_id, std::string_view type,
                                                    std::string_view summary, boost::json::object payload)
{
    auto refs = resolve_run_event_refs(services.database(), task_id, run_id);
    // An empty list is a normal answer here: record_run_timeline_event passes it on as it is, and
    // the event is dropped without an error.
    if (!refs)
        return {};
    std::vector<TimelineEventDraft> drafts;
    drafts.push_back({std::string(type), std::string(summary), timeline_payload_entries(std::move(payload))});
    return prepare_timeline_events(services.database(), *refs, "orchestrator", std::move(drafts));
}

void record_run_timeline_event(const RunServices& services, const std::string& task_id,
                               const std::optional<std::string>& run_id, std::string_view type,
                               std::string_view summary, boost::json::object payload)
{
    // Prepares and stores in one go. A launch that must not show history before the agent runs
    // keeps the prepared rows apart and stores them after the start.
    record_timeline_rows(services.database(),
                         prepare_run_timeline_event(services, task_id, run_id, type, summary, std::move(payload)));
}

Result<std::string, CommandError> decode_browser_context(const BrowserContextRequest& context)
{
    auto bytes = decode_jpeg_data_url(context.screenshot_data_url);
    if (!bytes)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return std::move(*bytes);
}

// The prompt with one block per skill, refused when it would pass the limit.
Result<std::string, CommandError> with_skill_blocks(std::string prompt, const std::vector<AssignedSkillBlock>& skills)
{
    for (const auto& skill : skills) {
        auto block = skill_block(skill);
        // A sum of exactly the limit passes: 19,000 bytes and a block of 1,000 make 20,000, while
        // one byte more refuses the whole prompt instead of cutting it. With no skills the prompt
        // comes back unchecked.
        if (prompt.size() + block.size() > MAX_AGENT_PROMPT_BYTES)
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        prompt += block;
    }
    return prompt;
}

CommandError agent_error_from_launch_failure(LaunchFailureKind kind)
{
    switch (kind) {
    case LaunchFailureKind::invalid_request: return AGENT_INVALID_ARGUMENT;
    case LaunchFailureKind::agent_unavailable: return AGENT_UNAVAILABLE;
    case LaunchFailureKind::worktree_failed: return AGENT_WORKTREE_FAILED;
    case LaunchFailureKind::process_failed: return AGENT_PROCESS_FAILED;
    case LaunchFailureKind::storage_failed: return AGENT_STORAGE_FAILED;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return AGENT_OPERATION_FAILED;
}

bool is_valid_agent_message(std::string_view text, std::size_t minimum)
{
    // The size is taken after trimming, so with a minimum of 1 a text of blanks is refused, and
    // with 0 it passes. The NUL search covers the untrimmed text.
    auto trimmed = trim(text);
    return trimmed.size() >= minimum && trimmed.size() <= MAX_AGENT_PROMPT_BYTES &&
           text.find('\0') == std::string_view::npos;
}

Result<std::string, CommandError> append_browser_context_note(const std::string& prompt, bool has_context)
{
    if (!has_context)
        return prompt;
    // The note counts towards the limit, so a prompt that passed is_valid_agent_message can still
    // be refused here. Without a screenshot the prompt is returned untrimmed.
    auto text = std::string(trim(prompt)) + std::string(BROWSER_CONTEXT_NOTE);
    if (text.size() > MAX_AGENT_PROMPT_BYTES)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return text;
}

Result<WorkspaceSummary, CommandError> load_workspace_for_agent_request(const RunServices& services,
                                                                        const std::string& workspace_id)
{
    // Refuses ids with path separators before they reach the database; a launch later hands the
    // workspace id to run_worktree_location. 256 bytes pass, 257 do not.
    if (workspace_id.empty() || workspace_id.size() > 256 || workspace_id.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto row = TRY(agent_result(load_workspace_row(services.database(), workspace_id)));
    // A hidden workspace gets the same answer as one that does not exist.
    if (!row || !row->is_visible)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return std::move(*summary);
}

// Follows the chain from run to task to workspace, since each record names the next. The result
// therefore meets the id check at the top of launch_agent_run.
Result<AgentRunContext, CommandError> load_agent_run_context(const RunServices& services, const std::string& run_id)
{
    if (!is_uuid_text(run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(agent_result(lock_and_load_agent_run(services.database(), run_id)));
    if (!run)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto task = TRY(agent_result(lock_and_load_task(services.database(), run->task_id)));
    if (!task)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto workspace = TRY(load_workspace_for_agent_request(services, task->workspace_id));
    return AgentRunContext{std::move(*run), std::move(*task), std::move(workspace)};
}

Result<boost::json::value, CommandError> agent_command_snapshot_reply(const RunServices& services,
                                                                      const std::optional<std::string>& workspace_id,
                                                                      DocumentForm form)
{
    // The first argument selects the overload that takes the workspace services, so this is no
    // recursion.
    return agent_command_snapshot_reply(services.workspaces(), workspace_id, form);
}

Result<JsonReplyText, CommandError> agent_command_snapshot_text(const RunServices& services,
                                                                const std::optional<std::string>& workspace_id,
                                                                DocumentForm form)
{
    return agent_command_snapshot_text(services.workspaces(), workspace_id, form);
}

}  // namespace qm
