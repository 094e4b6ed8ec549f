/*
 * Turns raw text into thread titles, writes titles to storage, and checks the ids, texts and
 * settings that a thread request carries before they are used. Both title writers run through one
 * helper, which changes the thread row and its tabs in one transaction while the storage lock is
 * held. The loaders check the id's form first, then read the row, and turn a failure into a
 * command error that can be returned as it stands.
 */
#include "threads/thread_records.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "run_review/run_review.h"
#include "storage/database.h"
#include "threads/thread_errors.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_store.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json/value.hpp>

#include <array>
#include <variant>

namespace qm {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string derive_thread_title(std::string_view text)
{
    std::string_view line = text;
    // The bound includes text.size(), so a text ending in a newline still has its last, empty
    // piece looked at; find then gives npos and the loop ends. For "\n  \nFix it" the pieces are
    // "", "  " and "Fix it", and the third is taken.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!trim(piece).empty()) {
            line = piece;
            break;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // Control characters (a tab, a carriage return) would make the title
    // unstorable; they read as spaces in a heading.
    std::string cleaned;
    for (std::size_t pos = 0; pos < line.size();) {
        auto start = pos;
        auto c = next_code_point(line, pos);
        if (is_control(c))
            cleaned.push_back(' ');
        else
            cleaned.append(line.substr(start, pos - start));
    }
    auto trimmed = trim(cleaned);
    auto title = std::string(leading_characters(trimmed, 80));
    // leading_characters returns a prefix, so a smaller byte size means that something was cut. A
    // title of 100 characters becomes 80 plus the ellipsis, 81 in all, within the 120 that
    // valid_stored_thread_title allows.
    if (title.size() < trimmed.size())
        title += "\u2026";
    return title.empty() ? std::string(DEFAULT_THREAD_TITLE) : title;
}

std::string_view leading_characters(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; seen < count && end < text.size(); ++seen)
        next_code_point(text, end);
    return text.substr(0, end);
}

bool valid_stored_thread_title(std::string_view title)
{
    auto trimmed = trim(title);
    auto chars = utf8_character_count(trimmed);
    return chars >= 1 && chars <= 120 && has_no_control_characters(trimmed);
}

namespace {

using TitleWriter = Result<bool, StorageError> (*)(Connection&, std::string_view, std::string_view);

// The title and the name of every tab that shows the thread, in one
// transaction: a tab keeps its thread's title in the stored layout too.
Result<bool, StorageError> store_thread_title(Database& database, std::string_view thread_id, std::string_view title,
                                              TitleWriter write_title)
{
    auto storage = TRY(lock_storage(database));
    return with_transaction(*storage, [&](Connection& connection) -> Result<bool, StorageError> {
        // False from the writer means that no row changed, so the tabs are left as they are.
        if (!TRY(write_title(connection, thread_id, title)))
            return false;
        auto thread = TRY(load_workspace_thread(connection, thread_id));
        if (thread)
            TRY(rename_thread_tabs(connection, thread->workspace_id, thread_id, title));
        return true;
    });
}

}  // namespace

Result<bool, StorageError> store_derived_thread_title(Database& database, std::string_view thread_id,
                                                      std::string_view title)
{
    if (!valid_stored_thread_title(title))
        return tl::unexpected(StorageError::validation());
    // The check above trims a view of its own, so the title is trimmed again here to store exactly
    // the text that was checked.
    return store_thread_title(database, thread_id, trim(title), &write_derived_thread_title);
}

Result<bool, StorageError> store_custom_thread_title(Database& database, std::string_view thread_id,
                                                     std::string_view title)
{
    return store_thread_title(database, thread_id, title, &write_custom_thread_title);
}

boost::json::value write_workspace_thread_json(const WorkspaceThread& thread) { return record::write(thread); }

RunReviewSource thread_review_run(const WorkspaceThread& thread)
{
    RunReviewSource source;
    source.run_id = thread.id;
    source.base_commit = thread.base_commit;
    source.branch_name = thread.branch_name;
    source.worktree_path = thread.worktree_path;
    source.applied_at = thread.applied_at;
    // The review source carries a run status, so a thread with a turn under way reads as running
    // and every other state as completed.
    source.status = is_thread_turn_active(thread.status) ? AgentRunStatus::running : AgentRunStatus::completed;
    return source;
}

bool valid_thread_workspace_id(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop before it and hold only the two slashes. The limit of 200 is in bytes.
    return !text.empty() && text.size() <= 200 && text.find_first_of(std::string_view("/\\\0", 3)) == text.npos &&
           has_no_control_characters(text);
}

Result<WorkspaceSummary, CommandError> load_thread_workspace(Database& database, std::string_view workspace_id)
{
    if (!valid_thread_workspace_id(workspace_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto row = TRY(load_workspace_row(database, workspace_id).map_error(thread_command_error));
    if (!row || !row->is_visible)
        return tl::unexpected(THREAD_NOT_FOUND);
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(THREAD_STORAGE_DATA_INVALID);
    return std::move(*summary);
}

// The pointer refers into workspace.tabs, so the workspace must outlive it and its tabs must stay
// unchanged while it is used. A tab of another kind is passed over even if it has this id.
Result<const TerminalTab*, CommandError> find_thread_tab(const WorkspaceSummary& workspace, std::string_view tab_id)
{
    if (!parse_uuid(tab_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    for (const auto& tab : workspace.tabs)
        if (const auto* terminal = std::get_if<TerminalTab>(&tab); terminal && terminal->id == tab_id)
            return terminal;
    return tl::unexpected(THREAD_INVALID_STATE);
}

bool valid_thread_text(const std::optional<std::string>& text, std::size_t max_bytes)
{
    if (!text)
        return true;
    auto trimmed = trim(*text);
    return !trimmed.empty() && trimmed.size() <= max_bytes && has_no_control_characters(trimmed);
}

Result<void, CommandError> validate_thread_model_and_effort(AgentKind agent, const std::optional<std::string>& model,
                                                            const std::optional<std::string>& effort)
{
    if (effort && (!valid_thread_text(effort, 32) || has_non_identifier_char(*effort)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    if (model) {
        if (model->empty() || model->size() > 400 || !has_no_control_characters(*model))
            return tl::unexpected(THREAD_INVALID_ARGUMENT);
        // White space is refused anywhere in the name, not just at its ends, and is tested by code
        // point rather than by byte.
        for (std::size_t pos = 0; pos < model->size();)
            if (is_white_space(next_code_point(*model, pos)))
                return tl::unexpected(THREAD_INVALID_ARGUMENT);
    }
    if (is_unsupported_agent(agent))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    const auto& capabilities = agent_cli_capabilities(agent);
    // An absent model or effort needs no capability; only a value that was given has to be
    // supported by the agent.
    if ((model && !capabilities.model_selection) || (effort && !capabilities.effort_selection))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    return {};
}

bool is_thread_archived(const WorkspaceThread& thread)
{
    return thread.archived_at || thread.status == WorkspaceThreadStatus::archived;
}

Result<void, CommandError> check_thread_idle(const WorkspaceThread& thread)
{
    // Tested first, so an archived thread whose status still shows an active turn gives
    // THREAD_INVALID_STATE rather than THREAD_BUSY.
    if (is_thread_archived(thread))
        return tl::unexpected(THREAD_INVALID_STATE);
    if (is_thread_turn_active(thread.status))
        return tl::unexpected(THREAD_BUSY);
    return {};
}

Result<WorkspaceThread, CommandError> load_requested_thread(Database& database, std::string_view thread_id)
{
    if (!parse_uuid(thread_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_workspace_thread(database, thread_id).map_error(thread_command_error));
    if (!thread)
        return tl::unexpected(THREAD_NOT_FOUND);
    return std::move(*thread);
}

Result<Uuid, CommandError> thread_preview_owner(std::string_view thread_id)
{
    static constexpr std::array<std::uint8_t, 6> MASK{0x5a, 0xc3, 0x96, 0x3c, 0xa5, 0x69};
    auto owner = parse_uuid(thread_id);
    if (!owner)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    // Bytes 10 to 15 change. No mask byte is zero, so each of the six differs from the original:
    // 0x00 at byte 10 becomes 0x5a. A second XOR with the mask would give the thread id back.
    for (std::size_t i = 0; i < MASK.size(); ++i)
        owner->bytes[10 + i] ^= MASK[i];
    return *owner;
}

}  // namespace qm
