/*
 * Lists one folder of a run's worktree, for agent runs and team runs. Both load the stored run,
 * decide from its state whether there is a worktree to show, and hand its path to a shared routine
 * that resolves the requested folder, reads the entries and sorts them. A listing is answered
 * whole or not at all: an entry that cannot be read, or one too many, fails the call.
 */
#include "run_review/run_directory_listing.h"

#include "common/ascii.h"
#include "common/text.h"
#include "common/uuid.h"
#include "run_records/agent_run_store.h"
#include "run_review/review_commands.h"
#include "storage/database.h"
#include "team_run_store/team_run_store.h"
#include "workspace_files/file_errors.h"
#include "workspace_files/selected_root.h"

#include <unicase.h>
#include <unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qm {

namespace fs = std::filesystem;

namespace {

// The count is tested before a row is added, so a folder with exactly 10,000 entries is listed and
// one more fails the listing instead of cutting it short.
constexpr std::size_t MAX_LISTED_ENTRIES = 10'000;

tl::unexpected<CommandError> fail(CommandError error) { return tl::unexpected(error); }

// The name lower-cased by the full Unicode mapping, locale-independent (so
// "İ" becomes "i̇" and a word-final "Σ" becomes "ς"); a name that is not UTF-8
// is lower-cased in its ASCII letters only.
std::string lowered_name(const std::string& name)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // u8_check answers null for valid UTF-8. Given no buffer, u8_tolower allocates its result,
    // which is why it is freed here; if it returns none, the ASCII lowering below takes over.
    if (::u8_check(bytes, name.size()) == nullptr) {
        std::size_t length = 0;
        if (auto* lowered = ::u8_tolower(bytes, name.size(), nullptr, nullptr, nullptr, &length)) {
            std::string text(reinterpret_cast<const char*>(lowered), length);
            std::free(lowered);
            return text;
        }
    }
    return ascii_lower(name);
}

// Puts folders before files, each group by lowered name: files "B.txt" and "a.txt" and a folder
// "src" come out as src, a.txt, B.txt. Names that differ only in case are settled by their bytes,
// so "README" precedes "readme".
template <class Rows>
void sort_directory_rows(Rows& rows)
{
    // Each name is lowered once and sorted together with its row's index. The rows must stay put
    // until the sort ends, because the comparison reads them through those indexes.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keys.emplace_back(lowered_name(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const auto& ra = rows[a.second];
        const auto& rb = rows[b.second];
        if (ra.directory != rb.directory)
            return ra.directory;
        if (a.first != b.first)
            return a.first < b.first;
        return ra.name < rb.name;
    });
    Rows sorted;
    sorted.reserve(rows.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(rows[key.second]));
    rows = std::move(sorted);
}

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_run_directory(const std::string& root_text,
                                                                              const AgentRunDirectoryRequest& request)
{
    if (!parse_uuid(request.run_id))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    auto root = TRY(canonical_selected_root(root_text));
    auto relative = TRY(normalize_relative_request_path(request.relative_path, true));
    auto folder = TRY(canonical_path_inside_root(root, relative.empty() ? root : root / relative));
    std::error_code error;
    if (!fs::is_directory(folder, error) || error)
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    fs::directory_iterator entries(folder, error);
    if (error)
        return fail(FILE_OPERATION_FAILED);
    struct Row {
        bool directory;
        bool link;
        std::string name;
        std::string absolute;
    };
    std::vector<Row> rows;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return fail(FILE_OPERATION_FAILED);
        if (rows.size() >= MAX_LISTED_ENTRIES)
            return fail(DESKTOP_PAYLOAD_TOO_LARGE);
        // symlink_status looks at the link itself, so a link to a folder does not count as a
        // folder and sorts among the files.
        auto status = it->symlink_status(error);
        if (error)
            return fail(FILE_OPERATION_FAILED);
        rows.push_back({status.type() == fs::file_type::directory, status.type() == fs::file_type::symlink,
                        utf8_lossy(it->path().filename().native()), utf8_lossy(it->path().native())});
    }
    // A failed increment leaves the end iterator, so the loop stops without reaching its own
    // check. Without this one a partial listing would pass as complete.
    if (error)
        return fail(FILE_OPERATION_FAILED);
    sort_directory_rows(rows);
    std::vector<WorkspaceDirectoryEntry> listing;
    listing.reserve(rows.size());
    for (auto& row : rows) {
        // In folder "src" the entry "a.cpp" becomes "src/a.cpp"; at the root the name stands
        // alone. This has to happen before the name is moved out of the row.
        auto relative_path = relative.empty() ? row.name : relative + "/" + row.name;
        listing.push_back({std::move(row.absolute), row.link, row.directory ? "directory" : "file", std::move(row.name),
                           std::move(relative_path)});
    }
    return listing;
}

}  // namespace

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_team_run_directory(
    Database& database, const AgentRunDirectoryRequest& request)
{
    auto run = lock_and_load_team_run(database, request.run_id);
    if (!run)
        return fail(FILE_OPERATION_FAILED);
    if (!*run)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    const auto& team_run = **run;
    // A team run's integration worktree is shown in these two states only, even if a path is
    // stored in another one.
    bool listable = team_run.status == TeamRunStatus::awaiting_review ||
                    team_run.status == TeamRunStatus::ready_to_apply;
    if (!listable || !team_run.integration_worktree_path || trim(*team_run.integration_worktree_path).empty())
        return fail(DESKTOP_PATH_UNAVAILABLE);
    return list_run_directory(*team_run.integration_worktree_path, request);
}

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_agent_run_directory(
    Database& database, const AgentRunDirectoryRequest& request)
{
    // The lambda ends the hold on the store before any folder is read, and brings lock and load
    // failures back as one result.
    auto run = [&]() -> Result<std::optional<AgentRun>, StorageError> {
        auto storage = TRY(lock_storage(database));
        return load_agent_run(*storage, request.run_id);
    }();
    if (!run)
        return fail(FILE_OPERATION_FAILED);
    if (!*run)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    const auto& agent_run = **run;
    if (agent_run.cleaned_at || trim(agent_run.worktree_path).empty())
        return fail(DESKTOP_PATH_UNAVAILABLE);
    return list_run_directory(agent_run.worktree_path, request);
}

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_team_run_directory_command(
    RunReviewServices& services, const AgentRunDirectoryRequest& request)
{
    return list_team_run_directory(services.database(), request);
}

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_agent_run_directory_command(
    RunReviewServices& services, const AgentRunDirectoryRequest& request)
{
    return list_agent_run_directory(services.database(), request);
}

}  // namespace qm
