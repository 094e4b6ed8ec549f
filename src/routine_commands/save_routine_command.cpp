// Saving a routine: its checks in their order, then the one routine writer.
#include "routine_commands/routine_commands.h"

#include "agents/agent_kind.h"
#include "app_state/application_state.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "plugins/plugin_store.h"
#include "routines/routine_store.h"
#include "routines/schedule_fire.h"
#include "skills/skill_store.h"
#include "storage/storage_error.h"
#include "threads/thread_folders.h"
#include "workspaces/workspace_storage.h"

#include <algorithm>
#include <chrono>

namespace qm {

namespace {

constexpr const char* NO_THREADS = "The selected agent does not support Quillmarrow Threads.";
constexpr const char* FOLDER_ELSEWHERE = "The selected thread folder does not belong to this workspace.";
constexpr const char* FOLDER_WITHOUT_THREAD = "Only thread routines can target a thread folder.";
constexpr const char* ROUTINE_INVALID = "The routine configuration is invalid.";
constexpr const char* UNKNOWN_CAPABILITY = "The routine references an unknown capability.";
constexpr const char* WORKSPACE_UNREADABLE = "Quillmarrow could not inspect the routine workspace.";
constexpr const char* WORKSPACE_GONE = "The routine workspace no longer exists.";
constexpr const char* NOT_GIT = "Routines require a Git workspace with at least one commit.";
constexpr const char* TOO_LARGE =
    "The routine task and selected skills are too large to launch together. Shorten the task or select fewer skills.";

// What an agent's launch carries beside the prompt for each skill.
constexpr std::size_t SKILL_OVERHEAD = 90;
// Counted in bytes over the prompt and the selected skills. A prompt of 18'000 bytes leaves 1'500:
// one skill with a slug of 10 and a text of 1'400 bytes adds 10 + 1'400 + 90 = 1'500 and just
// fits, and one byte more is refused.
constexpr std::size_t MAX_LAUNCH_SIZE = 19'500;

bool one_of(std::string_view value, std::initializer_list<std::string_view> choices)
{
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Turns absent text and text that trims to nothing into nullopt, so that a blank model or effort
// counts as not chosen. Other text comes back as it was given, with its outer spaces.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text)
{
    return text && !trim(*text).empty() ? text : std::nullopt;
}

// For every enabled selected skill its slug, its text and the launch's
// framing.
std::size_t routine_skill_size(const std::vector<Skill>& skills, const std::vector<std::string>& skill_ids)
{
    std::size_t size = 0;
    // The walk goes over the stored skills and not over the ids, so an id listed twice is counted
    // once and an id without a skill adds nothing.
    for (const auto& skill : skills)
        if (skill.enabled && std::find(skill_ids.begin(), skill_ids.end(), skill.id) != skill_ids.end())
            size += skill.slug.size() + skill.skill_markdown.size() + SKILL_OVERHEAD;
    return size;
}

}  // namespace

// Creates a routine, or replaces the stored one with the same id. The first check that fails
// decides the message, and the routine is written only after the last one has passed, so a refused
// request leaves the stored routine as it was.
ConnectorReply save_routine(ApplicationState& state, const SaveRoutineRequest& request)
{
    auto fail = [](std::string message) -> ConnectorReply { return tl::unexpected(std::move(message)); };
    auto& database = state.database();
    auto storage = [](const StorageError& error) { return storage_failure_sentence(error, "routines"); };

    // These checks come before the general one below, so their messages win: an unknown execution
    // mode together with a folder is answered with FOLDER_WITHOUT_THREAD, not with
    // ROUTINE_INVALID.
    if (request.execution_mode == "thread") {
        if (!agent_cli_capabilities(request.agent).thread)
            return fail(NO_THREADS);
        if (request.thread_folder_id) {
            // The workspace id has not been checked yet at this point. If the list for it lacks
            // the folder, the answer is FOLDER_ELSEWHERE.
            auto folders = TRY(list_workspace_thread_folders(database, request.workspace_id).map_error(storage));
            if (std::none_of(folders.begin(), folders.end(),
                             [&](const auto& folder) { return folder.id == *request.thread_folder_id; }))
                return fail(FOLDER_ELSEWHERE);
        }
    } else if (request.thread_folder_id) {
        return fail(FOLDER_WITHOUT_THREAD);
    }
    // One message covers all of these fields. An absent id is fine and means a new routine; a
    // given one must be a UUID.
    if ((request.id && !is_uuid_text(*request.id)) || !valid_text_field(request.name, 1, 100) ||
        !valid_text_field(request.prompt, 3, 18'000) || !valid_text_field(request.workspace_id, 1, 500) ||
        !one_of(request.permission_mode, {"review", "selected", "full-access"}) ||
        !one_of(request.execution_mode, {"terminal", "thread"}) ||
        !one_of(request.overlap_policy, {"skip", "queue-one"}) ||
        !one_of(request.catchup_policy, {"coalesce", "skip"}) || !valid_id_list(request.skill_ids) ||
        !valid_id_list(request.plugin_ids))
        return fail(ROUTINE_INVALID);

    auto skills = TRY(load_skills(database).map_error(storage));
    auto plugins = TRY(load_plugin_connections(database).map_error(storage));
    // Only the skill's existence counts here; a disabled skill passes and is left out of the size
    // below.
    bool unknown_skill = std::any_of(request.skill_ids.begin(), request.skill_ids.end(), [&](const std::string& id) {
        return std::none_of(skills.begin(), skills.end(), [&](const Skill& skill) { return skill.id == id; });
    });
    if (unknown_skill || has_unknown_plugin_id(request.plugin_ids, plugins))
        return fail(UNKNOWN_CAPABILITY);

    // Two levels of result: an error means the row could not be read, while a success holding no
    // value means there is no such row.
    auto workspace = load_workspace_row(database, request.workspace_id);
    if (!workspace)
        return fail(WORKSPACE_UNREADABLE);
    // A removed workspace keeps its row, hidden.
    if (!*workspace || !(*workspace)->is_visible)
        return fail(WORKSPACE_GONE);
    // A repository without commits is recognized by the text "No commits" in head_commit, so that
    // text must stay the same as the one stored for the workspace.
    if (!(*workspace)->is_git_repository || (*workspace)->head_commit == "No commits")
        return fail(NOT_GIT);

    // Loaded a second time, so the size is measured on the skill texts as stored now and not on
    // the list read before the workspace checks.
    skills = TRY(load_skills(database).map_error(storage));
    if (request.prompt.size() + routine_skill_size(skills, request.skill_ids) > MAX_LAUNCH_SIZE)
        return fail(TOO_LARGE);

    const auto now = std::chrono::system_clock::now();
    // A disabled routine is saved without a next fire time. Its schedule is not worked out here,
    // so an error from next_schedule_fire can stop only an enabled routine.
    std::optional<std::string> next_fire_at;
    if (request.enabled)
        next_fire_at = TRY(next_schedule_fire(request.schedule_kind, request.schedule_value, request.timezone, now));

    Routine routine;
    if (request.id) {
        routine.id = *request.id;
    } else {
        auto id = new_uuid_v4();
        if (!id)
            return fail(StorageError::io(std::make_error_code(std::errc::io_error)).message());
        routine.id = id->hyphenated();
    }
    const auto now_text = capability_timestamp();
    auto routines = TRY(load_routines(database).map_error(storage));
    // An id from the request that is not stored leaves this at end(), and the routine is then
    // created under that id.
    auto stored = std::find_if(routines.begin(), routines.end(), [&](const Routine& r) { return r.id == routine.id; });
    // Copies only the settings part of the request. It has to come before the lines below, which
    // replace name, prompt, model and effort with their cleaned forms; placed after them it would
    // bring the raw texts back.
    static_cast<RoutineSettings&>(routine) = request;
    routine.name = std::string(trim(request.name));
    routine.prompt = std::string(trim(request.prompt));
    routine.agent = std::string(agent_kind_id(request.agent));
    routine.model = non_blank_text(request.model);
    routine.effort = non_blank_text(request.effort);
    routine.next_fire_at = next_fire_at;
    // The request does not carry these three values, so they are taken from the stored routine.
    // Editing a routine with 2 failures in a row keeps the count at 2 and its creation time; a new
    // one starts with 0 and the current time.
    routine.last_fire_at = stored != routines.end() ? stored->last_fire_at : std::nullopt;
    routine.consecutive_failures = stored != routines.end() ? stored->consecutive_failures : 0;
    routine.created_at = stored != routines.end() ? stored->created_at : now_text;
    routine.updated_at = now_text;
    TRY(write_routine(database, routine).map_error(storage));
    return connectors_snapshot_reply(state);
}

}  // namespace qm
