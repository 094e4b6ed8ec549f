/*
 * Builds each checkpoint from plain git commands: a throwaway index is filled from the work tree,
 * written as a tree, wrapped in a commit and pinned by a ref. Listings read everything back from
 * those refs, with id and reason taken from the ref name and the label from the commit subject, so
 * checkpoint_ref_name and parse_checkpoint_line must agree on the format. Preview stages the
 * current work tree in the same way and compares it with the checkpoint's commit, while restore
 * only adds a branch.
 */
#include "git/checkpoints.h"

#include "common/ascii.h"
#include "common/disk_full.h"
#include "common/scratch_folders.h"
#include "common/text_characters.h"

#include "common/uuid.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qm {

namespace {

constexpr const char* CHECKPOINT_IDENTITY_NAME = "Quillmarrow Checkpoint";
constexpr const char* CHECKPOINT_IDENTITY_EMAIL = "checkpoint@quillmarrow.local";
// parse_checkpoint_line strips this again, so after a change here the labels of checkpoints
// already recorded would show the old prefix.
constexpr std::string_view CHECKPOINT_SUBJECT_PREFIX = "Quillmarrow checkpoint: ";
constexpr std::size_t DASHED_LABEL_CHARACTERS = 120;
constexpr std::size_t SLUG_CHARACTERS = 48;
constexpr std::size_t BRANCH_NAME_LIMIT = 200;
// Newest first; within one second (the resolution of commit dates) by ref
// name. The last sort key is the primary one.
const std::vector<std::string> LIST_ARGUMENTS = {
    "for-each-ref", "--sort=-refname", "--sort=-creatordate",
    "--format=%(refname)%09%(objectname)%09%(creatordate:iso-strict)%09%(subject)",
    std::string(CHECKPOINT_REF_PREFIX.substr(0, CHECKPOINT_REF_PREFIX.size() - 1))};

// The label as it appears in the ref name: tabs and line ends as spaces,
// trimmed, the first 120 characters, spaces as "-". Characters that git
// refuses in a ref name also become "-" (and runs of dots one dot), so that
// every label can be recorded; the listing reads the label from the commit
// subject, never from the ref name.
std::string dashed_label(std::string_view label)
{
    std::string spaced(label);
    for (auto& c : spaced)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    auto trimmed = trim(spaced);
    std::size_t characters = 0;
    std::size_t end = 0;
    while (end < trimmed.size()) {
        // Only the first byte of a character counts, so the cut falls between characters: the
        // first byte of the 121st stops the loop, while the remaining bytes of the 120th still
        // pass.
        if (!is_utf8_continuation(trimmed[end]) && characters++ == DASHED_LABEL_CHARACTERS)
            break;
        ++end;
    }
    std::string dashed;
    for (auto c : trimmed.substr(0, end)) {
        auto byte = static_cast<unsigned char>(c);
        // "{" is refused only straight after "@", because git reads "@{" as reflog syntax, and "."
        // only at the start, where a ref component may not have one. The bytes of non-ASCII
        // characters pass unchanged.
        bool refused = byte < 0x20 || byte == 0x7F ||
                       std::string_view(" ~^:?*[\\/").find(c) != std::string_view::npos ||
                       (c == '{' && !dashed.empty() && dashed.back() == '@') || (c == '.' && dashed.empty());
        // "a...b" becomes "a.b". In "..x" the first dot has already turned into "-", so the second
        // stays and gives "-.x".
        if (c == '.' && !dashed.empty() && dashed.back() == '.')
            continue;
        dashed.push_back(refused ? '-' : c);
    }
    return dashed;
}

Result<std::filesystem::path, GitError> require_toplevel(const GitWorkspace& workspace, const CancelFlag& cancel)
{
    // git_toplevel gives no reason when it fails, so each failure is reported as a folder outside
    // a repository.
    auto top = git_toplevel(workspace.path, cancel);
    if (!top)
        return tl::unexpected(not_git_repository());
    return *top;
}

// Every checkpoint line of the repository, in listing order.
Result<std::vector<GitCheckpoint>, GitError> read_checkpoints(const GitWorkspace& workspace,
                                                              const std::filesystem::path& top, std::size_t limit,
                                                              const CancelFlag& cancel)
{
    auto output = TRY(run_git(top, LIST_ARGUMENTS, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    std::vector<GitCheckpoint> checkpoints;
    for (auto line : split_lines(output)) {
        // The limit counts parsed checkpoints, so lines that are skipped do not use it up.
        if (checkpoints.size() >= limit)
            break;
        if (auto checkpoint = parse_checkpoint_line(workspace, line))
            checkpoints.push_back(std::move(*checkpoint));
    }
    return checkpoints;
}

Result<GitCheckpoint, GitError> find_in_repository(const GitWorkspace& workspace, const std::filesystem::path& top,
                                                   std::string_view id, const CancelFlag& cancel)
{
    // No limit here, so a checkpoint too old for the listing of 100 can still be found, previewed
    // and restored.
    auto all = TRY(read_checkpoints(workspace, top, SIZE_MAX, cancel));
    for (auto& checkpoint : all)
        if (checkpoint.id == id)
            return std::move(checkpoint);
    return tl::unexpected(invalid_git_input());
}

// Stages the whole work tree into `index`, starting from HEAD's tree (or the
// empty tree), and returns the tree and the HEAD commit when there is one.
struct StagedTree {
    std::string tree;
    // Empty when HEAD names no commit; the checkpoint then gets no parent.
    std::optional<std::string> head;
};

Result<StagedTree, GitError> stage_work_tree(const std::filesystem::path& top, const EnvironmentPairs& staging,
                                             const CancelFlag& cancel)
{
    StagedTree staged;
    // A failure is no error here: in a repository without commits HEAD resolves to nothing, and
    // the index starts empty.
    staged.head = run_git_text(top, {"rev-parse", "--verify", "HEAD"}, cancel);
    std::vector<std::string> read_tree{"read-tree"};
    // Starting from HEAD's tree matters for tracked files that match an ignore rule: "add -A"
    // passes over ignored files unless the index already holds them.
    read_tree.push_back(staged.head ? *staged.head : "--empty");
    TRY(run_git(top, read_tree, GIT_QUERY_TIMEOUT_SECONDS, staging, cancel));
    // "-A" also records deletions. The command runs at the top level, so "." covers the whole
    // repository.
    TRY(run_git(top, {"add", "-A", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, staging, cancel));
    // run_git trims the line end, so the tree id can go straight into commit-tree or diff.
    staged.tree = TRY(run_git(top, {"write-tree"}, GIT_QUERY_TIMEOUT_SECONDS, staging, cancel));
    return staged;
}

}  // namespace

std::string_view checkpoint_reason_name(CheckpointReason reason)
{
    // The enum value is the index, so names() must keep the order of the enum.
    return EnumTraits<CheckpointReason>::names()[static_cast<std::size_t>(reason)];
}

std::optional<CheckpointReason> parse_checkpoint_reason(std::string_view name)
{
    // A new reason must be added to this list too, or listings will skip its checkpoints.
    for (auto reason : {CheckpointReason::manual, CheckpointReason::pre_apply, CheckpointReason::pre_restore})
        if (checkpoint_reason_name(reason) == name)
            return reason;
    return std::nullopt;
}

TemporaryGitIndex::~TemporaryGitIndex()
{
    // A moved-from value has an empty path and owns no folder.
    if (directory_.empty())
        return;
    // The error code keeps remove_all from throwing on a failed deletion, which a destructor must
    // not let out.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

Result<TemporaryGitIndex, GitError> create_temporary_git_index(std::string_view prefix)
{
    auto folder = make_scratch_folder(prefix);
    if (!folder) {
        // A full disk is named like git's own failure for want of space.
        GitError error;
        error.cause = "the scratch folder of a git index could not be made: " + folder.error().message();
        error.disk_full = is_disk_full_error(folder.error());
        // git_error_to_command_error looks at disk_full before the kind, so the kind is set only
        // for other failures.
        if (!error.disk_full)
            error.kind = GitErrorKind::invalid_git_input;
        return tl::unexpected(std::move(error));
    }
    return TemporaryGitIndex(std::move(*folder));
}

std::string checkpoint_ref_name(std::string_view label, CheckpointReason reason, std::string_view id)
{
    // Reason and id come last so that the name can be split from the right: a label may contain
    // "_", but neither the reason names nor a hyphenated uuid do. The id at the end also keeps the
    // name from ending in "." or ".lock", which git refuses.
    return std::string(CHECKPOINT_REF_PREFIX) + dashed_label(label) + "_" +
           std::string(checkpoint_reason_name(reason)) + "_" + std::string(id);
}

Result<GitCheckpoint, GitError> create_git_checkpoint(const GitWorkspace& workspace, const std::string& label,
                                                      CheckpointReason reason, const CancelFlag& cancel)
{
    auto top = TRY(require_toplevel(workspace, cancel));
    auto uuid = new_uuid_v4();
    if (!uuid)
        return tl::unexpected(GitError{});
    auto id = uuid->hyphenated();
    // The folder lasts until this function returns, so the index file outlives every git command
    // that uses it.
    auto index = TRY(create_temporary_git_index("quillmarrow-checkpoint"));
    auto ref_name = checkpoint_ref_name(label, reason, id);
    // The fixed identity lets commit-tree work where the user has configured no name or email.
    // GIT_INDEX_FILE makes git use the scratch index in place of the repository's own.
    EnvironmentPairs staging = {
        {"GIT_AUTHOR_EMAIL", CHECKPOINT_IDENTITY_EMAIL},    {"GIT_AUTHOR_NAME", CHECKPOINT_IDENTITY_NAME},
        {"GIT_COMMITTER_EMAIL", CHECKPOINT_IDENTITY_EMAIL}, {"GIT_COMMITTER_NAME", CHECKPOINT_IDENTITY_NAME},
        {"GIT_INDEX_FILE", index.index_file().string()},
    };
    auto staged = TRY(stage_work_tree(top, staging, cancel));
    std::vector<std::string> commit_tree{"commit-tree", staged.tree};
    if (staged.head) {
        commit_tree.push_back("-p");
        commit_tree.push_back(*staged.head);
    }
    commit_tree.push_back("-m");
    commit_tree.push_back(std::string(CHECKPOINT_SUBJECT_PREFIX) + label);
    auto commit = TRY(run_git(top, commit_tree, GIT_QUERY_TIMEOUT_SECONDS, staging, cancel));
    // The ref is written last: until it exists nothing reaches the new commit, so a failure before
    // this point leaves no checkpoint to list, only unreferenced objects that git can prune.
    TRY(run_git(top, {"update-ref", ref_name, commit}, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    // Reading the checkpoint back supplies the creation date as git recorded it.
    return find_in_repository(workspace, top, id, cancel);
}

Result<std::vector<GitCheckpoint>, GitError> list_git_checkpoints(const GitWorkspace& workspace,
                                                                  const CancelFlag& cancel)
{
    auto top = TRY(require_toplevel(workspace, cancel));
    return read_checkpoints(workspace, top, CHECKPOINT_LIST_LIMIT, cancel);
}

Result<GitCheckpoint, GitError> find_git_checkpoint(const GitWorkspace& workspace, std::string_view id,
                                                    const CancelFlag& cancel)
{
    auto top = TRY(require_toplevel(workspace, cancel));
    return find_in_repository(workspace, top, id, cancel);
}

std::optional<GitCheckpoint> parse_checkpoint_line(const GitWorkspace& workspace, std::string_view line)
{
    std::string_view pieces[4];
    std::size_t count = 0;
    std::size_t start = 0;
    // Only the first three tabs split the line, so later tabs stay in the subject. Two tabs make
    // three pieces and an empty label; with fewer the line is rejected.
    while (count < 3) {
        auto tab = line.find('\t', start);
        if (tab == std::string_view::npos)
            break;
        pieces[count++] = line.substr(start, tab - start);
        start = tab + 1;
    }
    pieces[count++] = line.substr(start);
    if (count < 3)
        return std::nullopt;
    auto ref_name = pieces[0];
    if (!ref_name.starts_with(CHECKPOINT_REF_PREFIX) || ref_name.find("..") != std::string_view::npos ||
        ref_name.find('\0') != std::string_view::npos)
        return std::nullopt;

    // For a name ending in "my_fix_pre-apply_" and a uuid, the last "_" separates the uuid and the
    // one before it the reason "pre-apply"; the "_" inside the label is never reached.
    auto id_start = ref_name.rfind('_');
    if (id_start == std::string_view::npos)
        return std::nullopt;
    auto id = ref_name.substr(id_start + 1);
    if (!parse_uuid(id))
        return std::nullopt;
    auto before_id = ref_name.substr(0, id_start);
    auto reason_start = before_id.rfind('_');
    // With no second "_" the whole remainder is tried, which starts with the ref prefix and so
    // matches no reason.
    auto reason = parse_checkpoint_reason(reason_start == std::string_view::npos ? before_id
                                                                                 : before_id.substr(reason_start + 1));
    if (!reason)
        return std::nullopt;

    auto subject = count == 4 ? pieces[3] : std::string_view();
    // A subject without the prefix becomes the label as it is.
    if (subject.starts_with(CHECKPOINT_SUBJECT_PREFIX))
        subject.remove_prefix(CHECKPOINT_SUBJECT_PREFIX.size());
    GitCheckpoint checkpoint;
    checkpoint.commit = pieces[1];
    checkpoint.created_at = pieces[2];
    checkpoint.id = id;
    checkpoint.label = subject;
    checkpoint.ref_name = ref_name;
    checkpoint.workspace_id = workspace.id;
    checkpoint.reason = *reason;
    return checkpoint;
}

Result<CheckpointPreview, GitError> preview_git_checkpoint(const GitWorkspace& workspace,
                                                           std::string_view checkpoint_id, const CancelFlag& cancel)
{
    auto top = TRY(require_toplevel(workspace, cancel));
    auto checkpoint = TRY(find_in_repository(workspace, top, checkpoint_id, cancel));
    auto index = TRY(create_temporary_git_index("quillmarrow-preview"));
    // No identity is needed, as only a tree is written and no commit.
    EnvironmentPairs staging = {{"GIT_INDEX_FILE", index.index_file().string()}};
    // This tree is the new side of the diff and the checkpoint the old one, so "added" means a
    // file that exists now but was not in the checkpoint.
    auto staged = TRY(stage_work_tree(top, staging, cancel));
    // NUL-separated output keeps every path as it is, quotes and tabs included.
    auto diff = TRY(
        run_git(top, {"diff", "--name-status", "-z", "--find-renames", checkpoint.commit, staged.tree, "--", "."},
                GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    return CheckpointPreview{std::move(checkpoint), parse_checkpoint_diff(diff)};
}

std::vector<CheckpointFileChange> parse_checkpoint_diff(std::string_view output)
{
    std::vector<CheckpointFileChange> changes;
    auto pieces = split_nul(output);
    std::size_t i = 0;
    while (i < pieces.size()) {
        auto status = pieces[i++];
        // Renames and copies name the old path, then the new one.
        bool two_paths = status.starts_with('R') || status.starts_with('C');
        // Steps over the old path: the pieces R100, old.txt, new.txt, M, a.c give new.txt as
        // renamed and a.c as modified.
        if (two_paths)
            ++i;
        // A status without its path ends the parse; the changes read so far are kept.
        if (i >= pieces.size())
            break;
        CheckpointFileChange change;
        change.path = pieces[i++];
        // Only the first letter counts, since renames carry a score, as in R100. Copies, type
        // changes and all other letters are listed as modified.
        change.status = status.starts_with('A')   ? CheckpointFileStatus::added
                        : status.starts_with('D') ? CheckpointFileStatus::deleted
                        : status.starts_with('R') ? CheckpointFileStatus::renamed
                                                  : CheckpointFileStatus::modified;
        changes.push_back(std::move(change));
    }
    return changes;
}

std::string checkpoint_label_slug(std::string_view label)
{
    std::string slug;
    for (std::size_t i = 0; i < label.size(); ++i) {
        auto c = label[i];
        // A non-ASCII character yields a single "-", made from its first byte; the rest of its
        // bytes are skipped here.
        if (is_utf8_continuation(c))
            continue;
        c = ascii_lower(c);
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed)
            c = '-';
        // ".." can never be part of a branch name.
        if (c == '.' && !slug.empty() && slug.back() == '.')
            continue;
        slug.push_back(c);
    }
    // git refuses a name component that begins with ".".
    auto first = slug.find_first_not_of("-.");
    auto last = slug.find_last_not_of('-');
    // The character at first is neither "-" nor ".", so last is found too and never lies before
    // it. For example ".-nit-a-" becomes "nit-a", and a label of dots alone becomes empty.
    slug = first == std::string::npos ? std::string() : slug.substr(first, last - first + 1);
    // The slug is pure ASCII by now, so a cut at 48 bytes cannot split a character.
    if (slug.size() > SLUG_CHARACTERS)
        slug.resize(SLUG_CHARACTERS);
    return slug.empty() ? "checkpoint" : slug;
}

std::string default_restore_branch_name(const GitCheckpoint& checkpoint)
{
    // The label "Fix UI" with an id starting 1234abcd gives "quillmarrow/restore/fix-ui-1234abcd";
    // the id piece tells checkpoints with equal labels apart.
    return std::string(RESTORE_BRANCH_PREFIX) + checkpoint_label_slug(checkpoint.label) + "-" +
           checkpoint.id.substr(0, 8);
}

bool validate_branch_name(std::string_view name)
{
    // git would read a leading "-" as an option. The limit of 200 counts bytes.
    if (name.empty() || name.size() > BRANCH_NAME_LIMIT || name.front() == '-')
        return false;
    return name.find("..") == std::string_view::npos && name.find_first_of(" ~^:?*[\\") == std::string_view::npos;
}

Result<CheckpointRestore, GitError> restore_git_checkpoint(const GitWorkspace& workspace,
                                                           std::string_view checkpoint_id,
                                                           const std::optional<std::string>& branch_name,
                                                           const CancelFlag& cancel)
{
    auto top = TRY(require_toplevel(workspace, cancel));
    auto checkpoint = TRY(find_in_repository(workspace, top, checkpoint_id, cancel));
    auto base = branch_name ? *branch_name : default_restore_branch_name(checkpoint);
    // A name given by the caller must carry the prefix as well, so a restore cannot create a
    // branch outside that group.
    if (!base.starts_with(RESTORE_BRANCH_PREFIX) || !validate_branch_name(base))
        return tl::unexpected(invalid_git_input());
    auto candidate = base;
    // Any failure of show-ref ends the loop as if the name were free. The branch command below
    // refuses a name that exists, so no branch is overwritten.
    for (std::uint64_t counter = 2;
         run_git_text(top, {"show-ref", "--verify", "refs/heads/" + candidate}, cancel).has_value(); ++counter) {
        // The number goes onto the base and not onto the last candidate: fix, fix-2, fix-3. It can
        // lengthen the name past the limit, hence the second check.
        candidate = base + "-" + std::to_string(counter);
        if (!validate_branch_name(candidate))
            return tl::unexpected(invalid_git_input());
    }
    TRY(run_git(top, {"branch", candidate, checkpoint.commit}, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    return CheckpointRestore{std::move(candidate), std::move(checkpoint)};
}

}  // namespace qm
