/*
 * Turns one prompt into a stored task with one run per requested agent, then launches those runs.
 * start_agent_task first checks the request, the workspace and the capability ids, then writes the
 * task, its bindings and its run rows, and last launches the runs in request order; a request that
 * fails a check therefore leaves no task row. Two texts travel side by side: the task stores the
 * trimmed prompt, while the agents get the assembled one with the browser note and skill blocks.
 * create_agent_task answers with a workspace snapshot, and create_task_command calls it with
 * connector auto-approval on.
 */
#include "runs/task_creation.h"

#include "agent_launch/run_command_line.h"
#include "agents/agent_errors.h"
#include "common/text.h"
#include "runs/run_worktree.h"
#include "terminals/unicode_text.h"
#include "workspaces/workspace_errors.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_AGENTS = 9;
// Applied to skill ids and plugin ids separately, so one request may carry up to 128 ids.
constexpr std::size_t MAX_CAPABILITY_IDS = 64;

bool is_valid_configuration(const AgentConfigurationRequest& c)
{
    if (is_unsupported_agent(c.agent))
        return false;
    const auto& adapter = agent_cli_adapter(c.agent);
    // A model or effort given for an agent whose adapter cannot select one fails the request
    // instead of being dropped silently.
    if ((c.model && !adapter.capabilities.model_selection) || (c.effort && !adapter.capabilities.effort_selection))
        return false;
    if (c.effort && (c.effort->empty() || c.effort->size() > 32 || has_non_identifier_char(*c.effort)))
        return false;
    if (c.model && (c.model->empty() || c.model->size() > 400 || contains_white_space(*c.model)))
        return false;
    // Comparing the sizes before and after trimming rejects outer white space but lets inner
    // spaces pass: "a b" is accepted, " ab" is not.
    if (c.provider_id &&
        (c.provider_id->empty() || c.provider_id->size() > 120 || trim(*c.provider_id).size() != c.provider_id->size()))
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
    // With two configurations for an agent listed three times, occurrences 0 and 1 take their own
    // and occurrence 2 falls back to the first.
    return occurrence < of_agent.size() ? *of_agent[occurrence] : *of_agent.front();
}

}  // namespace

Result<std::string, CommandError> start_agent_task(const RunServices& services, const CreateTaskRequest& request,
                                                   bool connector_auto_approval, const TaskRowCompanion& link)
{
    if (!is_valid_agent_message(request.prompt, 3) || request.agents.empty() || request.agents.size() > MAX_AGENTS ||
        request.configurations.size() > MAX_AGENTS || request.skill_ids.size() > MAX_CAPABILITY_IDS ||
        request.plugin_ids.size() > MAX_CAPABILITY_IDS)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    if (!std::all_of(request.configurations.begin(), request.configurations.end(), is_valid_configuration))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // The whole prompt must fit in one argument of each agent's command line
    // (skills and a screenshot note are checked when they are added).
    const auto trimmed_prompt = trim(request.prompt);
    if (std::any_of(request.agents.begin(), request.agents.end(),
                    [&](AgentKind agent) { return !prompt_fits_command_line(agent, trimmed_prompt); }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // An absent permission mode compares unequal to yolo, so it counts as standard.
    const bool yolo = request.permission_mode == TaskPermissionMode::yolo;
    if (yolo && std::any_of(request.agents.begin(), request.agents.end(), [](AgentKind agent) {
            return agent_cli_adapter(agent).full_access == FullAccessControl::unsupported;
        }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    auto loaded = load_workspace_for_agent_request(services, request.workspace_id);
    // What is gone is the workspace, not a task or a run.
    if (!loaded && loaded.error() == AGENT_NOT_FOUND)
        return tl::unexpected(WORKSPACE_NOT_FOUND);
    auto workspace = TRY(std::move(loaded));
    std::error_code error;
    // Each run's worktree branches from the workspace's HEAD, so a repository without a commit
    // gives it nothing to start from. The error_code overload makes a path that cannot be examined
    // count as no directory instead of throwing.
    if (!workspace.is_git_repository || workspace.head_commit == "No commits" ||
        !fs::is_directory(workspace.path, error))
        return tl::unexpected(AGENT_INVALID_STATE);

    std::optional<std::string> image;
    if (request.browser_context)
        image = TRY(decode_browser_context(*request.browser_context));
    auto assembled = TRY(append_browser_context_note(request.prompt, image.has_value()));

    auto& database = services.database();
    auto skills = TRY(agent_result(load_skills(database)));
    auto plugins = TRY(agent_result(load_plugin_connection_ids(database)));
    // An unknown id fails the request, whereas a known but disabled skill passes here and is
    // merely left out of the blocks below.
    for (const auto& id : request.skill_ids)
        if (std::none_of(skills.begin(), skills.end(), [&](const Skill& s) { return s.id == id; }))
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
    for (const auto& id : request.plugin_ids)
        if (std::find(plugins.begin(), plugins.end(), id) == plugins.end())
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // Walking the loaded skills rather than the requested ids gives the blocks the store's name
    // order, and an id sent twice still yields one block.
    std::vector<AssignedSkillBlock> blocks;
    for (const auto& skill : skills)
        if (skill.enabled &&
            std::find(request.skill_ids.begin(), request.skill_ids.end(), skill.id) != request.skill_ids.end())
            blocks.push_back({skill.slug, skill.version, skill.skill_markdown});
    assembled = TRY(with_skill_blocks(std::move(assembled), blocks));
    // Checked a second time because the browser note and the skill blocks may have lengthened the
    // text since the first check.
    if (std::any_of(request.agents.begin(), request.agents.end(),
                    [&](AgentKind agent) { return !prompt_fits_command_line(agent, trim(assembled)); }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    auto task = TRY(
        agent_result(insert_task_row(database, std::string(trim(request.prompt)), workspace.id, std::nullopt, link)));
    // Binds all requested ids, including those of disabled skills whose text is not in the prompt.
    TRY(agent_result(save_capability_bindings(database, "task", task.id, request.skill_ids, request.plugin_ids)));
    std::map<AgentKind, std::size_t> occurrences;
    for (auto agent : request.agents) {
        // A map entry starts at zero, so the first run of an agent asks for index 0 and the
        // increment prepares its next one.
        auto configuration = matched_configuration(request.configurations, agent, occurrences[agent]++);
        std::optional<std::string> model, provider, effort;
        if (configuration) {
            model = configuration->model;
            provider = configuration->provider_id;
            effort = configuration->effort;
        }
        // All run rows are stored before the first launch, so task.runs is complete for the
        // event's agent count and for the clean-up after a failed launch.
        task.runs.push_back(TRY(agent_result(insert_agent_run_row(database, task.id, agent, model, provider, effort))));
    }
    record_run_timeline_event(services, task.id, std::nullopt, "task.created", "Agent task created",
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
        // The first failed launch gives up the whole task: the remaining runs are not launched.
        // The rows are cancelled here only when end_runs_cut_off_by_quit returns false; stopping
        // the terminals and notifying the monitors happens either way.
        if (!launched) {
            if (!end_runs_cut_off_by_quit(services))
                (void)cancel_task_rows(database, task.id);
            stop_run_terminals(services, task);
            services.monitors().notify();
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
        }
    }
    return task.id;
}

Result<JsonReplyText, CommandError> create_agent_task(const RunServices& services, const CreateTaskRequest& request,
                                                      bool connector_auto_approval, DocumentForm form)
{
    TRY(start_agent_task(services, request, connector_auto_approval));
    // Read after the launches, so the snapshot is taken with the new task already stored; the
    // task's id itself is not returned.
    return agent_command_snapshot_text(services, request.workspace_id, form);
}

Result<JsonReplyText, CommandError> create_task_command(RunServices& services, const CreateTaskRequest& request,
                                                        DocumentForm form)
{
    return create_agent_task(services, request, true, form);
}

}  // namespace qm
