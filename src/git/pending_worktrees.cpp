/*
 * Keeps a small JSON record on disk for a worktree that is about to be made, and later uses
 * leftover records to clear up. mark_pending_worktree writes the record and returns an object
 * whose destructor deletes it; settle_pending_worktrees walks the folder, asks the caller's
 * callback about each readable record and has git remove worktrees without an owner. Both halves
 * share the folder and three JSON keys, so a key renamed on one side makes the other drop marks
 * without acting on them. Settle before new creations begin, because a fresh mark whose owner is
 * not stored yet looks just like a leftover.
 */
#include "git/pending_worktrees.h"

#include "common/atomic_file.h"
#include "common/small_file.h"
#include "git/git.h"

#include "common/log.h"
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace qm {

namespace {

// One mark per folder: the hex SHA-256 of its path.
std::string mark_name(const std::string& folder)
{
    // The buffer fits the largest digest OpenSSL offers; `length` says how much was filled, 32
    // bytes here. That gives 64 hex digits, a fixed-length name without slashes, and marking the
    // same folder again replaces its file.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(folder.data(), folder.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7". The digits must stay lower case, since
        // is_mark_temporary accepts no others.
        name.push_back(HEX[digest[i] >> 4]);
        name.push_back(HEX[digest[i] & 0x0F]);
    }
    return name + ".json";
}

std::optional<PendingWorktree> read_mark(const std::filesystem::path& file)
{
    // A mark names three paths: far below this limit.
    auto text = read_small_file(file, 64 * 1024);
    if (!text)
        return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    const auto* object = ec ? nullptr : value.if_object();
    if (!object)
        return std::nullopt;
    PendingWorktree worktree;
    for (auto [key, field] : {std::pair{"repository", &worktree.repository}, std::pair{"folder", &worktree.folder},
                              std::pair{"branch", &worktree.branch}}) {
        // Empty text counts as missing, because these values become git arguments and paths. One
        // bad member rejects the whole mark, which the caller then deletes without touching any
        // worktree.
        const auto* member = object->if_contains(key);
        if (!member || !member->is_string() || member->get_string().empty())
            return std::nullopt;
        *field = std::string(member->get_string());
    }
    return worktree;
}

// Removes the worktree and the branch its creation made; what git refuses
// stays, and the mark is dropped anyway so that it is not retried forever.
bool remove_left_worktree(const PendingWorktree& worktree)
{
    std::filesystem::path repository(worktree.repository);
    std::error_code error;
    if (!std::filesystem::is_directory(repository, error))
        return false;
    bool removed = false;
    if (std::filesystem::exists(worktree.folder, error)) {
        // Without --force git refuses a worktree that holds modified or untracked files.
        auto done = run_git_in_directory(repository, {"worktree", "remove", "--force", worktree.folder});
        removed = done && done->second;
        if (!removed)
            qm::log::warnf("the worktree {} left by an interrupted creation could not be removed", worktree.folder);
    }
    (void)run_git_in_directory(repository, {"worktree", "prune"});
    // The kill may have come before git made the branch, so it is looked up first. This has to
    // follow the removal and the prune: git will not delete a branch that a registered worktree
    // still has checked out.
    if (git_query_text(repository, {"rev-parse", "--verify", "--quiet", "refs/heads/" + worktree.branch}))
        (void)run_git_in_directory(repository, {"branch", "-D", worktree.branch});
    return removed;
}

// The temporary of a mark's atomic write (".<mark>.tmp-<16 hex>"), which a
// kill during the write leaves behind.
bool is_mark_temporary(const std::filesystem::directory_entry& entry)
{
    constexpr std::size_t HASH = 64;
    constexpr std::string_view EXTENSION = ".json";
    const auto target = atomic_write_target(entry.path().filename().string());
    std::error_code error;
    // The length, 64 + 5 = 69, is tested first so that `begin() + HASH` stays inside the string.
    // symlink_status does not follow links, so a link with a matching name is left alone.
    return target && target->size() == HASH + EXTENSION.size() && target->ends_with(EXTENSION) &&
           std::all_of(target->begin(), target->begin() + HASH,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           entry.symlink_status(error).type() == std::filesystem::file_type::regular;
}

}  // namespace

std::filesystem::path pending_worktree_marks_folder(const std::filesystem::path& data_directory)
{
    return data_directory / "pending-worktrees";
}

PendingWorktreeMark::~PendingWorktreeMark()
{
    // The path is empty after a move or keep(), and then there is nothing to delete.
    if (!file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
}

Result<PendingWorktreeMark, std::string> mark_pending_worktree(const std::filesystem::path& data_directory,
                                                               const PendingWorktree& worktree)
{
    auto folder = pending_worktree_marks_folder(data_directory);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The mode is set even when the folder already existed, so neither the umask nor an earlier
    // mode decides it.
    if (error || ::chmod(folder.c_str(), 0700) != 0)
        return tl::unexpected("cannot create " + folder.string() + (error ? ": " + error.message() : std::string()));
    boost::json::object mark;
    mark["repository"] = worktree.repository;
    mark["folder"] = worktree.folder;
    mark["branch"] = worktree.branch;
    auto file = folder / mark_name(worktree.folder);
    if (auto written = write_file_atomically(file, boost::json::serialize(mark), 0600); !written)
        return tl::unexpected("cannot write " + file.string() + ": " + written.error().message());
    return PendingWorktreeMark(file);
}

std::size_t settle_pending_worktrees(const std::filesystem::path& data_directory, const WorktreeRecorded& recorded)
{
    std::error_code error;
    std::filesystem::directory_iterator marks(pending_worktree_marks_folder(data_directory), error);
    if (error)
        return 0;
    std::size_t removed = 0;
    for (const auto& entry : marks) {
        // These names end in ".tmp-…", so the extension test below would skip them and they would
        // pile up.
        if (is_mark_temporary(entry)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
            continue;
        }
        if (entry.path().extension() != ".json")
            continue;
        if (auto worktree = read_mark(entry.path())) {
            auto held = recorded(worktree->folder);
            if (!held) {
                // The store cannot say whether the owner exists: keep the
                // worktree and the mark for the next start.
                qm::log::warnf("a pending worktree could not be checked: {}", held.error());
                continue;
            }
            if (!*held && remove_left_worktree(*worktree))
                ++removed;
        }
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
    return removed;
}

}  // namespace qm
