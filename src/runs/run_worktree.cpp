/*
 * Prepares and clears away what an agent run keeps on disk, and builds the prompt that carries a
 * run on. A worktree's location is worked out from ids first, then created from the workspace's
 * current commit, and later removed together with its branch. Private run files hold the output
 * schema and the final output. When a run continues, its recorded output tells whether resuming
 * failed, and its events supply the context for a new prompt of limited size. Removal resolves
 * paths and checks them against their expected root before it deletes a folder.
 */
#include "runs/run_worktree.h"

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/text_characters.h"

#include "agent_launch/config_json.h"
#include "agent_launch/run_command_line.h"
#include "agents/agent_facts.h"
#include "common/folders.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/uuid.h"
#include "git/git.h"
#include "git/worktree.h"
#include "terminals/unicode_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr int LISTING_TIMEOUT = 30;
constexpr int CHANGE_TIMEOUT = 120;
constexpr std::size_t MAX_SCHEMA_BYTES = 65'536;
constexpr std::size_t CONTEXT_CHARACTERS = 12'000;
constexpr std::size_t TASK_PROMPT_CHARACTERS = 4'000;
// Counted in bytes, unlike the two limits above it, which count characters.
constexpr std::size_t CONTINUATION_BUDGET = 19'500;
constexpr std::size_t RECENT_OUTPUT_CHUNKS = 24;

constexpr std::string_view OPENING =
    "Continue the same Quillmarrow task using the preserved worktree.\n\nOriginal task:\n";
constexpr std::string_view CONTEXT_HEADER = "\n\nPrevious session context:\n";
constexpr std::string_view INSTRUCTION_HEADER = "\n\nNew instruction:\n";
constexpr std::string_view EMPTY_CONTEXT =
    "No structured provider transcript was available; continue from the preserved worktree.";

bool is_location_part(std::string_view text)
{
    return !text.empty() && text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

std::size_t character_count(std::string_view text)
{
    std::size_t pos = 0, n = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++n;
    }
    return n;
}

// At most `budget` bytes from the start of `text`, cut back to a character
// boundary.
std::string_view head_on_boundary(std::string_view text, std::size_t budget)
{
    if (text.size() <= budget)
        return text;
    // `last` is the start of the character being read, so when `pos` passes the budget the cut
    // falls before that character. For "aé" (3 bytes) and a budget of 2, `pos` goes 0, 1, 3 while
    // `last` ends at 1, and the result is "a".
    std::size_t pos = 0, last = 0;
    while (pos < text.size() && pos <= budget) {
        last = pos;
        next_code_point(text, pos);
    }
    return text.substr(0, pos <= budget ? pos : last);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts)
{
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

// Collects messages, tool results and failed turns from the newest event back, so that the limit
// is spent on the latest part of the session. If the newest lines have 7,000 and 4,000 characters,
// the third keeps its first 1,000 and the walk stops. The blank lines put between entries are not
// counted.
std::string context_text(const AgentRun& run)
{
    std::vector<std::string> lines;
    std::size_t used = 0;
    if (run.events) {
        for (auto it = run.events->rbegin(); it != run.events->rend() && used < CONTEXT_CHARACTERS; ++it) {
            auto kind = it->kind;
            if (kind != CanonicalEventKind::user_message && kind != CanonicalEventKind::assistant_message &&
                kind != CanonicalEventKind::tool_result && kind != CanonicalEventKind::turn_failed)
                continue;
            // A view into the stored text itself, never into a temporary copy.
            std::string_view text = it->text ? trim(*it->text) : std::string_view();
            if (text.empty())
                continue;
            auto line = it->role.value_or("agent") + ": " + std::string(text);
            auto cut = std::string(first_characters(line, CONTEXT_CHARACTERS - used));
            used += character_count(cut);
            lines.push_back(std::move(cut));
        }
    }
    if (lines.empty())
        return std::string(EMPTY_CONTEXT);
    std::string context;
    // The lines were gathered newest first; reading them backwards restores the order in which
    // they happened.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        context += (context.empty() ? "" : "\n\n") + *it;
    return context;
}

}  // namespace

std::string_view agent_slug(AgentKind agent) { return agent_facts(agent).run.slug; }

std::optional<RunWorktreeLocation> run_worktree_location(std::string_view workspace_id, std::string_view task_id,
                                                         std::string_view slug, const fs::path& data_directory,
                                                         const std::optional<std::string>& run_id)
{
    if (!is_location_part(workspace_id) || !is_location_part(task_id) || !is_location_part(slug))
        return std::nullopt;
    // Without a suffix the folder is named by the slug alone.
    auto suffix = short_id_suffix(run_id).value_or("");
    auto folder = std::string(slug) + suffix;
    RunWorktreeLocation location;
    location.path = data_directory / "worktrees" / std::string(workspace_id) / std::string(task_id) / folder;
    // The same folder name ends both the path and the branch. A task id beginning "3f2a9c10-77"
    // with the slug "demo" and no suffix gives the branch prefix followed by "3f2a9c10/demo".
    location.branch = std::string(WORKTREE_BRANCH_PREFIX) + byte_prefix_checked(task_id, 8) + "/" + folder;
    return location;
}

Result<RunWorktree, std::string> create_run_worktree(const fs::path& workspace, const fs::path& worktrees_root,
                                                     const RunWorktreeLocation& location, const CancelFlag& cancel)
{
    // HEAD is resolved to a commit id once, and that id is the base handed on, so a commit made in
    // the workspace meanwhile does not move the starting point.
    auto head = run_git_command(workspace, {"rev-parse", "HEAD"}, LISTING_TIMEOUT, cancel);
    if (!head)
        return tl::unexpected("git rev-parse HEAD failed: " + head.error().message);
    // Git ends the id with a newline, which must not become part of the argument.
    auto base = std::string(trim_end(*head));
    auto added = add_git_worktree(workspace, worktrees_root, {location.branch, location.path}, base, cancel);
    if (!added)
        return tl::unexpected(added.error().kind == WorktreeError::Kind::invalid_input
                                  ? std::string("worktree path or branch refused")
                                  : "git worktree add failed: " + added.error().failure.message);
    return RunWorktree{added->path, added->branch, added->base};
}

Result<RemoveWorktreeOutcome, std::error_code> remove_run_worktree(const fs::path& workspace,
                                                                   const fs::path& worktrees_root,
                                                                   const fs::path& worktree_path,
                                                                   const std::string& branch, const CancelFlag& cancel)
{
    std::error_code error;
    // Both sides of the containment checks below are resolved paths; comparing an unresolved root
    // would go wrong if a link lay on the way to it.
    auto root = fs::canonical(worktrees_root, error);
    if (error)
        return RemoveWorktreeOutcome::refused;
    auto path = fs::canonical(worktree_path, error);
    if (error) {
        // A folder deleted by hand: its registration and branch are still
        // there. The lexical path must lie under the root, and no link on the
        // part of it that still exists may lead outside.
        if (fs::symlink_status(worktree_path, error).type() != fs::file_type::not_found)
            return RemoveWorktreeOutcome::refused;
        path = fs::weakly_canonical(worktree_path, error);
        if (error || !path_is_strictly_within(path, root))
            return RemoveWorktreeOutcome::refused;
    } else {
        // Strictly within: the root itself is refused too, since deleting it would take every
        // other run's worktree along.
        if (!path_is_strictly_within(path, root))
            return RemoveWorktreeOutcome::refused;
        (void)run_git_command(workspace, {"worktree", "remove", "--force", path.string()}, CHANGE_TIMEOUT, cancel);
        // Git's own result is ignored; what counts is whether the folder is gone. If git left it,
        // for instance because it no longer knows the worktree, it is deleted directly.
        if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
            fs::remove_all(path, error);
            if (error)
                return tl::unexpected(error);
        }
    }
    (void)run_git_command(workspace, {"worktree", "prune"}, LISTING_TIMEOUT, cancel);
    // Comes after the prune, because git refuses to delete a branch that a registered worktree
    // still has checked out. The prefix test keeps branches with other names out of reach of the
    // forced delete.
    if (branch.starts_with(WORKTREE_BRANCH_PREFIX))
        (void)run_git_command(workspace, {"branch", "-D", branch}, LISTING_TIMEOUT, cancel);
    // The task's and the workspace's folders go with their last worktree;
    // removing a folder that still holds anything fails and stops the walk.
    for (auto parent = path.parent_path(); path_is_strictly_within(parent, root); parent = parent.parent_path())
        if (!fs::remove(parent, error) || error)
            break;
    // Failures of the prune and of the branch deletion are not reported, so this result speaks for
    // the folder and not for the branch.
    return RemoveWorktreeOutcome::done;
}

fs::path run_directory(const fs::path& data_directory, std::string_view run_id)
{
    return data_directory / "agent-sessions" / std::string(run_id);
}

bool create_private_directory(const fs::path& directory)
{
    std::error_code error;
    fs::create_directories(directory, error);
    // The status is taken without following links, so a link as the last part of the path is
    // rejected even when it points to a directory.
    if (error || !fs::is_directory(fs::symlink_status(directory, error)))
        return false;
    // Applied to a directory that already existed as well, whose mode create_directories leaves
    // alone.
    return ::chmod(directory.c_str(), 0700) == 0;
}

// Writes in place rather than through a temporary file, so a false result can leave the file empty
// or partly written.
bool write_private_file(const fs::path& path, std::string_view content)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // given here counts only for a newly created file, hence the fchmod below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write is continued from where it stopped; a return of zero counts as failure, so
        // the loop cannot spin without progress.
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    // The close stands first in the condition so that the descriptor is released even after a
    // failed write; its own failure also makes the result false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// No schema is a success with an empty optional. Error 0 means that the schema itself is unusable
// (not an object, or empty or above 65,536 bytes as text), and 4 that a file could not be put in
// order; these are the values of invalid_request and storage_failed in LaunchFailureKind.
Result<std::optional<RunFiles>, int> write_agent_run_files(const std::optional<boost::json::value>& schema,
                                                           const fs::path& directory)
{
    if (!schema)
        return std::optional<RunFiles>();
    if (!schema->is_object())
        return tl::unexpected(0);
    auto text = pretty_config_json(*schema);
    if (text.empty() || text.size() > MAX_SCHEMA_BYTES)
        return tl::unexpected(0);
    RunFiles files{directory / "quillmarrow-output-schema.json", directory / "quillmarrow-final-output.json"};
    std::error_code error;
    auto schema_status = fs::symlink_status(files.schema, error);
    if (schema_status.type() != fs::file_type::not_found && schema_status.type() != fs::file_type::regular)
        return tl::unexpected(4);
    // A new file renamed over the old one: an agent still reading the
    // schema of an earlier turn never sees it half-written.
    if (!write_file_atomically(files.schema, text, 0600))
        return tl::unexpected(4);
    // An earlier turn's final output is removed, so that whatever is found there afterwards was
    // written after this point.
    auto output_status = fs::symlink_status(files.final_output, error);
    if (output_status.type() == fs::file_type::regular) {
        if (!fs::remove(files.final_output, error) || error)
            return tl::unexpected(4);
    } else if (output_status.type() != fs::file_type::not_found ||
               (error && error != std::errc::no_such_file_or_directory)) {
        // Reached for a link, a directory or another special file, and for a status that failed
        // for a reason other than a missing file.
        return tl::unexpected(4);
    }
    return std::optional<RunFiles>(std::move(files));
}

// Falls back to the run's own id when the file cannot be read or does not hold a UUID, so the
// caller gets an id in either case.
std::string read_provider_session_id(const fs::path& directory, const std::string& run_id)
{
    auto text = read_small_file(directory / "provider-session-id", 1024);
    if (!text)
        return run_id;
    auto trimmed = std::string(trim(*text));
    return parse_uuid(trimmed) ? trimmed : run_id;
}

bool detect_resume_failure(const AgentRun& run)
{
    std::string recent;
    // Only the last 24 chunks are searched: with 30 chunks the loop starts at index 6. They are
    // joined without a separator, so a phrase split across two chunks is still found.
    auto first = run.output.size() > RECENT_OUTPUT_CHUNKS ? run.output.size() - RECENT_OUTPUT_CHUNKS : 0;
    for (auto i = first; i < run.output.size(); ++i)
        recent += run.output[i].text;
    // The phrases below are matched against lower-case text, so any added to them must be lower
    // case too.
    recent = ascii_lower(recent);
    static constexpr std::array<std::string_view, 7> PHRASES = {
        "error resuming session",     "failed to resume session", "unable to resume session",
        "no previous sessions found", "no conversation found",    "already has an active writer",
        "invalid session identifier"};
    static constexpr std::array<std::string_view, 4> SUBJECTS = {"session", "conversation", "chat", "thread"};
    static constexpr std::array<std::string_view, 7> MISSING = {"not found",      "does not exist", "could not find",
                                                                "cannot find",    "no saved",       "no matching",
                                                                "unknown session"};
    if (contains_any(recent, PHRASES))
        return true;
    if (contains(recent, "session id") && contains(recent, "already exists"))
        return true;
    // The loosest test: one word from each list, anywhere in the joined text and in either order.
    // "Chat 12 does not exist" matches through "chat" and "does not exist".
    return contains_any(recent, SUBJECTS) && contains_any(recent, MISSING);
}

bool agent_has_answered(const AgentRun& run)
{
    if (!run.events || run.events->empty())
        return false;
    // A loaded run holds only its newest events, in ascending order. A first sequence above 1 is
    // taken to mean that older events were left out, and a run that long counts as answered
    // without a look at the kinds.
    if (run.events->front().sequence > 1)
        return true;
    return std::any_of(run.events->begin(), run.events->end(), [](const AgentRunEvent& event) {
        return event.kind != CanonicalEventKind::runtime && event.kind != CanonicalEventKind::turn_started &&
               event.kind != CanonicalEventKind::user_message;
    });
}

// The start of this tag is what build_continuation_prompt searches for to avoid adding a skill
// twice; the two spellings must stay the same.
std::string skill_block(const AssignedSkillBlock& skill)
{
    return "\n\n<quillmarrow-skill name=\"" + skill.slug + "\" version=\"" + std::to_string(skill.version) + "\">\n" +
           skill.markdown + "\n</quillmarrow-skill>";
}

// Puts together the task, the earlier context, the skills and the new instruction, in that order,
// and drops parts step by step when they exceed the byte budget.
std::string build_continuation_prompt(const AgentTask& task, const AgentRun& run,
                                      const std::vector<AssignedSkillBlock>& skills, const std::string& instruction)
{
    auto task_part = std::string(first_characters(task.prompt, TASK_PROMPT_CHARACTERS));
    auto head_of = [&](std::string_view task_text) {
        return std::string(OPENING) + std::string(task_text) + std::string(CONTEXT_HEADER);
    };
    auto head = head_of(task_part);
    std::string skill_part;
    for (const auto& skill : skills)
        if (!contains(task_part, "<quillmarrow-skill name=\"" + skill.slug + "\""))
            skill_part += skill_block(skill);
    const auto instruction_tail = std::string(INSTRUCTION_HEADER) + instruction;
    auto context = context_text(run);

    // Shortens the context from its beginning to what is left of the budget.
    auto with_context = [&](const std::string& start, const std::string& tail) {
        // The sizes are unsigned, so `start` and `tail` together must not exceed the budget or
        // this would wrap round; both callers test that first. A start of 5,000 bytes and a tail
        // of 1,500 leave 13,000 for the context.
        auto room = CONTINUATION_BUDGET - start.size() - tail.size();
        std::string_view kept = context;
        if (kept.size() > room)
            kept = tail_on_boundary(kept, room);
        return start + std::string(kept) + tail;
    };
    if (head.size() + skill_part.size() + instruction_tail.size() <= CONTINUATION_BUDGET)
        return with_context(head, skill_part + instruction_tail);
    // Too little room: the skills go first, then the task's text is cut; the
    // instruction itself is never shortened.
    if (head.size() + instruction_tail.size() <= CONTINUATION_BUDGET)
        return with_context(head, instruction_tail);
    // What is left once skills, context and task text are all gone. If this comes to 18,000 bytes,
    // the task text gets at most 1,500, and the context header stands with only the instruction
    // after it.
    auto fixed = OPENING.size() + CONTEXT_HEADER.size() + instruction_tail.size();
    if (fixed <= CONTINUATION_BUDGET)
        return head_of(head_on_boundary(task_part, CONTINUATION_BUDGET - fixed)) + instruction_tail;
    // Even the fixed wording does not fit, so the instruction goes alone, whatever its length.
    return instruction;
}

Result<void, CommandError> remove_isolated_run_state(const fs::path& data_directory, AgentKind agent,
                                                     std::string_view run_id)
{
    // Agents that keep no isolated state have nothing to remove, which counts as success.
    if (!agent_facts(agent).run.isolated_state)
        return {};
    switch (remove_opencode_run_dir(data_directory, run_id)) {
    case OpencodeRunDirRemoval::removed: return {};
    case OpencodeRunDirRemoval::refused:
        return tl::unexpected(refusal(AGENT_OPERATION_FAILED, "run cleanup",
                                      "the isolated state of run " + std::string(run_id) +
                                          " is not its own folder; it was left in place"));
    case OpencodeRunDirRemoval::failed: break;
    }
    return tl::unexpected(refusal(AGENT_OPERATION_FAILED, "run cleanup",
                                  "the isolated state of run " + std::string(run_id) + " could not be removed"));
}

OpencodeRunDirRemoval remove_opencode_run_dir(const fs::path& data_directory, std::string_view run_id)
{
    std::error_code error;
    const auto text = data_directory.string();
    // Requiring a version 4 UUID means that the id cannot hold a separator or a parent reference
    // when it is joined to the path below.
    if (text.empty() || text.front() != '/' || !fs::is_directory(data_directory, error) || !is_uuid_v4(run_id))
        return OpencodeRunDirRemoval::refused;
    auto base = data_directory / "opencode-runs";
    auto target = base / std::string(run_id);
    auto status = fs::symlink_status(target, error);
    // Tested before `error`, because looking up a missing path may set that as well. A folder
    // already gone counts as removed, so the cleanup can be repeated.
    if (status.type() == fs::file_type::not_found)
        return OpencodeRunDirRemoval::removed;
    if (error)
        return OpencodeRunDirRemoval::failed;
    if (status.type() != fs::file_type::directory)
        return OpencodeRunDirRemoval::refused;
    auto canonical_base = fs::canonical(base, error);
    if (error)
        return OpencodeRunDirRemoval::failed;
    auto canonical_target = fs::canonical(target, error);
    if (error)
        return OpencodeRunDirRemoval::failed;
    // With all links resolved, the target must still lie directly in the base folder; anything
    // else is left in place.
    if (!canonical_target.has_parent_path() || canonical_target.parent_path() != canonical_base)
        return OpencodeRunDirRemoval::refused;
    fs::remove_all(canonical_target, error);
    return error ? OpencodeRunDirRemoval::failed : OpencodeRunDirRemoval::removed;
}

}  // namespace qm
