#include "runs/run_commands.h"

#include "agents/launch/run_command_line.h"
#include "common/text.h"
#include "common/uuid.h"
#include "runs/run_worktree.h"
#include "storage/database.h"
#include "terminals/unicode_text.h"
#include "workspaces/snapshot.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_AGENTS = 9;
constexpr std::size_t MAX_CAPABILITY_IDS = 64;
constexpr std::size_t MAX_ATTENTION_IDS = 500;
constexpr std::size_t MAX_DATA_URL = 14'000'000;
constexpr std::size_t MAX_IMAGE_BYTES = 10'485'760;
constexpr std::string_view JPEG_PREFIX = "data:image/jpeg;base64,";
constexpr std::string_view BROWSER_CONTEXT_NOTE =
    "\n\nQuillmarrow browser context: inspect the supplied browser screenshot alongside the task details. The "
    "validated reference image is available at `.quillmarrow-design-context.jpg` in this run worktree. Use it only "
    "as visual context; do not modify, delete, or commit that temporary file.";

template <class T>
Result<T, CommandError> mapped(Result<T, StorageError> result)
{
    return std::move(result).map_error([](const StorageError& error) {
        spdlog::warn("agent storage step failed: {}", error.debug_string());
        return agent_error_from_storage_error(error);
    });
}

bool is_uuid_text(std::string_view text) { return parse_uuid(text).has_value(); }

bool is_valid_configuration(const AgentConfigurationRequest& c)
{
    if (is_unsupported_agent(c.agent))
        return false;
    const auto& adapter = agent_cli_adapter(c.agent);
    if ((c.model && !adapter.model_selection) || (c.effort && !adapter.effort_selection))
        return false;
    if (c.effort && (c.effort->empty() || c.effort->size() > 32 || has_non_identifier_char(*c.effort)))
        return false;
    if (c.model && (c.model->empty() || c.model->size() > 400 || contains_white_space(*c.model)))
        return false;
    if (c.provider_id && (c.provider_id->empty() || c.provider_id->size() > 120 ||
                          trim(*c.provider_id).size() != c.provider_id->size()))
        return false;
    return true;
}

// The k-th configuration of the agent for its k-th run, else its first.
std::optional<AgentConfigurationRequest> matched_configuration(const std::vector<AgentConfigurationRequest>& all,
                                                               AgentKind agent, std::size_t occurrence)
{
    std::vector<const AgentConfigurationRequest*> of_agent;
    for (const auto& c : all)
        if (c.agent == agent)
            of_agent.push_back(&c);
    if (of_agent.empty())
        return std::nullopt;
    return occurrence < of_agent.size() ? *of_agent[occurrence] : *of_agent.front();
}

void stop_run_terminals(const RunServices& services, const AgentTask& task)
{
    for (const auto& run : task.runs)
        (void)services.terminals().stop_terminal(run.id);
}

void record_event(const RunServices& services, const std::string& task_id, const std::optional<std::string>& run_id,
                  std::string_view type, std::string_view summary, boost::json::object payload)
{
    if (auto refs = resolve_run_event_refs(services.database(), task_id, run_id))
        record_timeline_event(services.database(), *refs, type, "orchestrator", summary, std::move(payload));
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
        if (prompt.size() + block.size() > MAX_AGENT_PROMPT_BYTES)
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        prompt += block;
    }
    return prompt;
}

// A run that a failed launch left queued never gets a process: it is failed
// with the reason, so that nothing waits for it.
void fail_queued_run(const RunServices& services, const std::string& task_id, const std::string& run_id,
                     LaunchFailureKind kind)
{
    auto run = lock_and_load_agent_run(services.database(), run_id);
    if (!run || !*run || (*run)->status != AgentRunStatus::queued)
        return;
    auto code = kind == LaunchFailureKind::worktree_failed ? "worktree-unavailable" : "launch-failed";
    (void)finish_agent_run(services.database(), run_id, AgentRunStatus::failed, std::nullopt);
    (void)append_run_output(services.database(), run_id, RunOutputStream::system,
                            "Quillmarrow could not start the agent (stage: worktree; code: " + std::string(code) +
                                ").");
    (void)refresh_task_status(services.database(), task_id);
    services.monitors().notify();
}

Result<void, CommandError> clean_agent_run_files(const RunServices& services, const AgentRun& loaded,
                                                 const std::string& repository)
{
    auto& database = services.database();
    AgentRun run = loaded;
    // A hibernated run is cancelled before its files go: only a finished run
    // can carry the cleaned mark, and its task must not stay hibernated.
    if (run.status == AgentRunStatus::hibernated) {
        (void)services.terminals().stop_terminal(run.id);
        TRY(mapped(finish_agent_run(database, run.id, AgentRunStatus::cancelled, run.exit_code)));
        run.status = AgentRunStatus::cancelled;
        services.monitors().notify();
    }
    if (run.agent == AgentKind::opencode &&
        remove_opencode_run_dir(services.data_directory(), run.id) != OpencodeRunDirRemoval::removed)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    if (run.worktree_path.empty() || run.cleaned_at)
        return {};
    auto removed = remove_run_worktree(repository, services.data_directory() / "worktrees", run.worktree_path,
                                       run.branch_name, new_cancel_flag());
    if (!removed || *removed != RemoveWorktreeOutcome::done) {
        spdlog::warn("worktree of agent run {} not removed", run.id);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    if (!TRY(mapped(mark_agent_run_cleaned(database, run.id))))
        return tl::unexpected(AGENT_INVALID_STATE);
    return {};
}

Result<AgentTask, CommandError> load_task_for_request(const RunServices& services, const std::string& task_id)
{
    if (!is_uuid_text(task_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto task = TRY(mapped(lock_and_load_task(services.database(), task_id)));
    if (!task)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(*task);
}

// Keeps two commands from starting a run's agent and deleting its worktree
// at the same time: the second is refused.
Result<RunClaim, CommandError> claim_run(const RunServices& services, const std::string& run_id)
{
    if (!services.monitors().claim(run_id))
        return tl::unexpected(AGENT_INVALID_STATE);
    return RunClaim(services.monitors(), run_id);
}

bool accepts_finished_run_command(AgentRunStatus status)
{
    return status == AgentRunStatus::hibernated || is_final_run_status(status);
}

AgentLaunchOptions continuing_options()
{
    AgentLaunchOptions options;
    options.resume = true;
    options.connector_auto_approval = true;
    return options;
}

// Puts a run that was hibernated before it ever started back in the queue.
Result<bool, StorageError> requeue_unstarted_run(Database& database, const std::string& run_id)
{
    auto guard = TRY(lock_storage(database));
    auto update = TRY(guard->prepare_cached(
        "UPDATE agent_runs SET status = 'queued', pid = NULL WHERE id = ? AND status = 'hibernated' "
        "AND worktree_path = '' AND cleaned_at IS NULL"));
    update.bind(1, run_id);
    TRY(update.run());
    return guard->changes() > 0;
}

std::optional<std::uint8_t> base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return std::nullopt;
}

}  // namespace

CommandError agent_error_from_storage_error(const StorageError& error)
{
    switch (error.kind()) {
    case StorageError::Kind::Busy: return AGENT_STORAGE_BUSY;
    case StorageError::Kind::Validation: return AGENT_INVALID_ARGUMENT;
    default: return AGENT_STORAGE_FAILED;
    }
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
    return AGENT_OPERATION_FAILED;
}

bool is_valid_agent_message(std::string_view text, std::size_t minimum)
{
    auto trimmed = trim(text);
    return trimmed.size() >= minimum && trimmed.size() <= MAX_AGENT_PROMPT_BYTES &&
           text.find('\0') == std::string_view::npos;
}

Result<std::string, std::string> decode_jpeg_data_url(std::string_view text)
{
    if (text.size() > MAX_DATA_URL)
        return tl::unexpected(std::string("data URL is too large"));
    if (!text.starts_with(JPEG_PREFIX))
        return tl::unexpected(std::string("expected JPEG data URL"));
    auto body = text.substr(JPEG_PREFIX.size());
    std::string bytes;
    bytes.reserve(body.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : body) {
        if (c == '=') {
            ++padding;
            continue;
        }
        auto value = base64_value(c);
        if (!value || padding > 0)
            return tl::unexpected(std::string("invalid base64"));
        buffer = (buffer << 6) | *value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    const auto digits = body.size() - padding;
    if (padding > 2 || digits % 4 == 1 || (padding > 0 && body.size() % 4 != 0))
        return tl::unexpected(std::string("invalid base64"));
    if (bytes.size() < 4 || bytes.size() > MAX_IMAGE_BYTES)
        return tl::unexpected(std::string("decoded image is out of bounds"));
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (u(0) != 0xFF || u(1) != 0xD8 || u(bytes.size() - 2) != 0xFF || u(bytes.size() - 1) != 0xD9)
        return tl::unexpected(std::string("image is not JPEG"));
    return bytes;
}

Result<std::string, CommandError> append_browser_context_note(const std::string& prompt, bool has_context)
{
    if (!has_context)
        return prompt;
    auto text = std::string(trim(prompt)) + std::string(BROWSER_CONTEXT_NOTE);
    if (text.size() > MAX_AGENT_PROMPT_BYTES)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return text;
}

Result<WorkspaceSummary, CommandError> load_workspace_for_agent_request(const RunServices& services,
                                                                        const std::string& workspace_id)
{
    if (workspace_id.empty() || workspace_id.size() > 256 || workspace_id.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto row = TRY(mapped(load_workspace_row(services.database(), workspace_id)));
    if (!row || !row->is_visible)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return std::move(*summary);
}

Result<AgentRunContext, CommandError> load_agent_run_context(const RunServices& services, const std::string& run_id)
{
    if (!is_uuid_text(run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(mapped(lock_and_load_agent_run(services.database(), run_id)));
    if (!run)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto task = TRY(mapped(lock_and_load_task(services.database(), run->task_id)));
    if (!task)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto workspace = TRY(load_workspace_for_agent_request(services, task->workspace_id));
    return AgentRunContext{std::move(*run), std::move(*task), std::move(workspace)};
}

Result<boost::json::value, CommandError> agent_command_snapshot_reply(const RunServices& services,
                                                                      const std::optional<std::string>& workspace_id)
{
    auto snapshot = load_desktop_snapshot(services.workspaces(), workspace_id);
    if (!snapshot) {
        spdlog::warn("agents snapshot reply failed: {}", snapshot.error().code);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return desktop_snapshot_to_value(*snapshot);
}

Result<boost::json::value, CommandError> create_agent_task(const RunServices& services,
                                                           const CreateTaskRequest& request,
                                                           bool connector_auto_approval)
{
    if (!is_valid_agent_message(request.prompt, 3) || request.agents.empty() || request.agents.size() > MAX_AGENTS ||
        request.configurations.size() > MAX_AGENTS || request.skill_ids.size() > MAX_CAPABILITY_IDS ||
        request.plugin_ids.size() > MAX_CAPABILITY_IDS)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    if (!std::all_of(request.configurations.begin(), request.configurations.end(), is_valid_configuration))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    const bool yolo = request.permission_mode == TaskPermissionMode::yolo;
    if (yolo && std::any_of(request.agents.begin(), request.agents.end(), [](AgentKind agent) {
            return agent_cli_adapter(agent).full_access == FullAccessControl::unsupported;
        }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    auto workspace = TRY(load_workspace_for_agent_request(services, request.workspace_id));
    std::error_code error;
    if (!workspace.is_git_repository || workspace.head_commit == "No commits" ||
        !fs::is_directory(workspace.path, error))
        return tl::unexpected(AGENT_INVALID_STATE);

    std::optional<std::string> image;
    if (request.browser_context)
        image = TRY(decode_browser_context(*request.browser_context));
    auto assembled = TRY(append_browser_context_note(request.prompt, image.has_value()));

    auto& database = services.database();
    auto skills = TRY(mapped(load_skills(database)));
    auto plugins = TRY(mapped(load_plugin_connection_ids(database)));
    for (const auto& id : request.skill_ids)
        if (std::none_of(skills.begin(), skills.end(), [&](const StoredSkill& s) { return s.id == id; }))
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
    for (const auto& id : request.plugin_ids)
        if (std::find(plugins.begin(), plugins.end(), id) == plugins.end())
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
    std::vector<AssignedSkillBlock> blocks;
    for (const auto& skill : skills)
        if (skill.enabled &&
            std::find(request.skill_ids.begin(), request.skill_ids.end(), skill.id) != request.skill_ids.end())
            blocks.push_back({skill.slug, skill.version, skill.markdown});
    assembled = TRY(with_skill_blocks(std::move(assembled), blocks));

    auto task = TRY(mapped(insert_task_row(database, std::string(trim(request.prompt)), workspace.id, std::nullopt)));
    TRY(mapped(save_capability_bindings(database, "task", task.id, request.skill_ids, request.plugin_ids)));
    std::map<AgentKind, std::size_t> occurrences;
    for (auto agent : request.agents) {
        auto configuration = matched_configuration(request.configurations, agent, occurrences[agent]++);
        std::optional<std::string> model, provider, effort;
        if (configuration) {
            model = configuration->model;
            provider = configuration->provider_id;
            effort = configuration->effort;
        }
        task.runs.push_back(TRY(mapped(insert_agent_run_row(database, task.id, agent, model, provider, effort))));
    }
    record_event(services, task.id, std::nullopt, "task.created", "Agent task created",
                 {{"prompt", task.prompt},
                  {"status", "queued"},
                  {"agentCount", static_cast<std::int64_t>(task.runs.size())}});

    AgentLaunchOptions options;
    options.design_context_image = image;
    options.yolo = yolo;
    options.connector_auto_approval = connector_auto_approval;
    const auto prompt = std::string(trim(assembled));
    for (const auto& run : task.runs) {
        auto launched = launch_agent_run(services, task, run, workspace, prompt, options);
        if (!launched) {
            (void)cancel_task_rows(database, task.id);
            stop_run_terminals(services, task);
            services.monitors().notify();
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
        }
    }
    return agent_command_snapshot_reply(services, workspace.id);
}

Result<boost::json::value, CommandError> reply_to_agent_run(const RunServices& services, const std::string& run_id,
                                                            const std::string& message,
                                                            const std::optional<BrowserContextRequest>& context)
{
    if (!is_valid_agent_message(message, 1))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    std::optional<std::string> image;
    if (context)
        image = TRY(decode_browser_context(*context));
    auto prompt = TRY(append_browser_context_note(message, image.has_value()));
    auto loaded = TRY(load_agent_run_context(services, run_id));
    const auto& run = loaded.run;
    const auto trimmed = std::string(trim(message));

    if (run.status == AgentRunStatus::preparing || run.status == AgentRunStatus::running) {
        if (image)
            return tl::unexpected(AGENT_INVALID_STATE);
        auto written = services.terminals().write_terminal_input(run.id, trimmed + "\r\n");
        if (!written)
            return tl::unexpected(AGENT_OPERATION_FAILED);
        if (!*written)
            return tl::unexpected(AGENT_INVALID_STATE);
    } else {
        auto claim = TRY(claim_run(services, run.id));
        if (!TRY(mapped(mark_agent_run_hibernated(services.database(), run.id))))
            return tl::unexpected(AGENT_INVALID_STATE);
        auto options = continuing_options();
        options.design_context_image = image;
        auto launched =
            launch_agent_run(services, loaded.task, run, loaded.workspace, std::string(trim(prompt)), options);
        if (!launched)
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    }
    record_event(services, loaded.task.id, run.id, "agent.message.sent", "Message sent to agent",
                 {{"message", trimmed}});
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_create_task(RunServices& services,
                                                                 const CreateTaskRequest& request)
{
    return create_agent_task(services, request, true);
}

Result<boost::json::value, CommandError> phase_seven_refresh_agents(RunServices& services,
                                                                    const boost::json::value& request)
{
    if (!request.is_object())
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return agent_command_snapshot_reply(services, std::nullopt);
}

Result<boost::json::value, CommandError> phase_seven_update_agent_run_attention(RunServices& services,
                                                                                const AttentionRequest& request)
{
    if (request.run_ids.size() > MAX_ATTENTION_IDS ||
        !std::all_of(request.run_ids.begin(), request.run_ids.end(), [](const auto& id) { return is_uuid_text(id); }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    TRY(mapped(set_agent_runs_unread(services.database(), request.run_ids, request.unread)));
    return agent_command_snapshot_reply(services, std::nullopt);
}

Result<boost::json::value, CommandError> phase_seven_reply_agent_run(RunServices& services,
                                                                     const ReplyRunRequest& request)
{
    return reply_to_agent_run(services, request.run_id, request.message, request.browser_context);
}

Result<boost::json::value, CommandError> phase_seven_retry_agent_run(RunServices& services,
                                                                     const RetryRunRequest& request)
{
    if (!is_valid_agent_message(request.prompt, 3))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    const auto& old = loaded.run;
    if (!accepts_finished_run_command(old.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto& database = services.database();
    const auto trimmed = std::string(trim(request.prompt));
    auto skills = TRY(mapped(load_assigned_skills(database, "task", loaded.task.id)));
    auto prompt = TRY(with_skill_blocks(trimmed, skills));
    auto replacement =
        TRY(mapped(insert_agent_run_row(database, loaded.task.id, old.agent, old.model, old.provider_id, old.effort)));
    AgentLaunchOptions options;
    options.connector_auto_approval = true;
    auto launched = launch_agent_run(services, loaded.task, replacement, loaded.workspace, prompt, options);
    if (!launched) {
        fail_queued_run(services, loaded.task.id, replacement.id, launched.error());
        return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    }
    record_event(services, loaded.task.id, replacement.id, "agent.run.retried", "Agent run retried",
                 {{"previousRunId", old.id}, {"replacementRunId", replacement.id}, {"prompt", trimmed}});
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_hibernate_agent_run(RunServices& services,
                                                                         const RunIdRequest& request)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    if (!TRY(mapped(hibernate_agent_run_row(services.database(), loaded.run.id))))
        return tl::unexpected(AGENT_INVALID_STATE);
    (void)services.terminals().stop_terminal(loaded.run.id);
    services.monitors().notify();
    TRY(mapped(refresh_task_status(services.database(), loaded.task.id)));
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_resume_agent_run(RunServices& services,
                                                                      const RunIdRequest& request)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    const auto& run = loaded.run;
    if (run.status != AgentRunStatus::hibernated || run.cleaned_at)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, run.id));
    if (run.worktree_path.empty()) {
        // Hibernated before it ever started: there is no session to continue,
        // so the run starts afresh with its task's prompt.
        if (!TRY(mapped(requeue_unstarted_run(services.database(), run.id))))
            return tl::unexpected(AGENT_INVALID_STATE);
        auto skills = TRY(mapped(load_assigned_skills(services.database(), "task", loaded.task.id)));
        auto prompt = with_skill_blocks(loaded.task.prompt, skills).value_or(loaded.task.prompt);
        auto queued = TRY(mapped(lock_and_load_agent_run(services.database(), run.id)));
        if (!queued)
            return tl::unexpected(AGENT_NOT_FOUND);
        AgentLaunchOptions options;
        options.connector_auto_approval = true;
        auto launched = launch_agent_run(services, loaded.task, *queued, loaded.workspace, prompt, options);
        if (!launched) {
            fail_queued_run(services, loaded.task.id, run.id, launched.error());
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
        }
        return agent_command_snapshot_reply(services, loaded.workspace.id);
    }
    auto launched = launch_agent_run(services, loaded.task, run, loaded.workspace, std::string(RESUME_PROMPT),
                                     continuing_options());
    if (!launched)
        return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_cancel_task(RunServices& services, const TaskIdRequest& request)
{
    auto task = TRY(load_task_for_request(services, request.task_id));
    TRY(mapped(cancel_task_rows(services.database(), task.id)));
    stop_run_terminals(services, task);
    services.monitors().notify();
    record_event(services, task.id, std::nullopt, "task.cancelled", "Agent task cancelled", {{"status", "cancelled"}});
    return agent_command_snapshot_reply(services, task.workspace_id);
}

Result<boost::json::value, CommandError> phase_seven_remove_task(RunServices& services, const TaskIdRequest& request)
{
    auto task = TRY(load_task_for_request(services, request.task_id));
    auto workspace = TRY(load_workspace_for_agent_request(services, task.workspace_id));
    auto& database = services.database();
    if (task.status == TaskStatus::queued || task.status == TaskStatus::running) {
        stop_run_terminals(services, task);
        TRY(mapped(cancel_task_rows(database, task.id)));
        services.monitors().notify();
    }
    const auto repository = workspace.path;
    for (const auto& listed : task.runs) {
        auto claim = TRY(claim_run(services, listed.id));
        auto fresh = TRY(mapped(lock_and_load_agent_run(database, listed.id)));
        TRY(clean_agent_run_files(services, fresh ? *fresh : listed, repository));
    }
    if (!TRY(mapped(delete_task_row(database, task.id))))
        return tl::unexpected(AGENT_NOT_FOUND);
    services.monitors().notify();
    return agent_command_snapshot_reply(services, workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_remove_agent_run(RunServices& services,
                                                                      const RunIdRequest& request)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    if (!accepts_finished_run_command(loaded.run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, loaded.run.id));
    TRY(clean_agent_run_files(services, loaded.run, loaded.workspace.path));
    if (!TRY(mapped(delete_agent_run_row(services.database(), loaded.run.id))))
        return tl::unexpected(AGENT_NOT_FOUND);
    services.monitors().notify();
    TRY(mapped(refresh_task_status(services.database(), loaded.task.id)));
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

Result<boost::json::value, CommandError> phase_seven_cleanup_agent_run(RunServices& services,
                                                                       const RunIdRequest& request)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    if (!accepts_finished_run_command(loaded.run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, loaded.run.id));
    (void)services.terminals().stop_terminal(loaded.run.id);
    TRY(clean_agent_run_files(services, loaded.run, loaded.workspace.path));
    if (loaded.run.status == AgentRunStatus::hibernated)
        TRY(mapped(refresh_task_status(services.database(), loaded.task.id)));
    record_event(services, loaded.task.id, loaded.run.id, "agent.run.cleaned", "Agent run files cleaned up",
                 {{"status", "cleaned"}});
    return agent_command_snapshot_reply(services, loaded.workspace.id);
}

}  // namespace qm
