/*
 * Checks that git checkpoints record a work tree as a commit under refs/quillmarrow/checkpoints,
 * and that listing, previewing and restoring them leaves the user's repository state alone. Most
 * tests build a throwaway repository, change files, call the checkpoint functions directly and
 * then ask git itself what was stored. Where a call must not disturb the repository,
 * repository_state is taken after the edits and compared after the call. Smaller tests pin the
 * text rules for ref names, listing lines, label slugs and branch names, and the last test goes
 * through the command layer with its label limits and error codes.
 */
#include "git/checkpoints.h"
#include "git/git_errors.h"
#include "git/git_fixture.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace qm {
namespace {

using namespace testing;

// Git ends its output with a newline, which would spoil comparisons with bare hashes and names.
// The result is a string of its own, so it outlives the temporary that callers pass in.
std::string trimmed(const std::string& text) { return std::string(trim_end(text)); }

// The id is fixed at "ws-1", which the tests expect back in workspace_id and in the written JSON.
GitWorkspace workspace_at(const std::filesystem::path& folder) { return GitWorkspace{"ws-1", folder.string()}; }

// Temporary index folders of this process that are still around.
int leftover_index_folders()
{
    int count = 0;
    // The process id keeps folders of other test processes running at the same time out of the
    // count. The dashes on both sides stop a partial match: "-12-" is not found in "-123-".
    auto mine = "-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        auto name = entry.path().filename().string();
        if ((name.starts_with("quillmarrow-checkpoint") || name.starts_with("quillmarrow-preview")) &&
            name.find(mine) != std::string::npos)
            ++count;
    }
    return count;
}

// Each committed file has a part to play: .gitignore hides debug.log, edited.txt gets changed,
// gone.txt is deleted, moved.txt is renamed with its content unchanged, and sub/inner.txt shows
// that subfolders are recorded.
struct CheckpointRepo : testing::WorkspaceRepo {
    CheckpointRepo()
    {
        testing::commit_files(repo, {{".gitignore", "*.log\n"},
                                     {"kept.txt", "kept\n"},
                                     {"edited.txt", "before\n"},
                                     {"gone.txt", "gone\n"},
                                     {"moved.txt", "a fairly long line that survives the move unchanged\n"},
                                     {"sub/inner.txt", "inner\n"}});
    }
};

// A checkpoint that git cannot write for want of space names the cause in
// the command's reply.
TEST(CreateGitCheckpoint, AFullDiskIsNamed)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    auto repo = make_repo(disk.path() / "repo");
    commit_files(repo, {{"kept.txt", "kept\n"}});
    // The file has to be written before the disk is filled, because afterwards there would be no
    // room for it. Its 64 KiB are not in git yet, so the checkpoint has something new to store.
    write_file(repo / "new.txt", std::string(64 * 1024, 'n'));
    disk.fill();
    auto checkpoint = create_git_checkpoint(workspace_at(repo), "full", CheckpointReason::manual, new_cancel_flag());
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(git_error_to_command_error(checkpoint.error()), GIT_COMMAND_DISK_FULL);
    // The code is the one for a failed git command, so a caller that looks at the code alone does
    // not learn that the disk was full.
    EXPECT_EQ(std::string(GIT_COMMAND_DISK_FULL.code), "GIT_COMMAND_FAILED");
    // The same request succeeds once there is room. This shows that space was the only obstacle
    // and that the failed attempt left nothing behind that blocks the next one.
    disk.make_room();
    EXPECT_TRUE(create_git_checkpoint(workspace_at(repo), "roomy", CheckpointReason::manual, new_cancel_flag()));
}

// The scratch index is written in the data folder: a full data folder is
// named, though the repository's disk has room.
TEST(CreateGitCheckpoint, AFullDataFolderIsNamed)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    CheckpointRepo r;
    write_file(r.repo / "new.txt", std::string(64 * 1024, 'n'));
    // Declared after the disk, so it is destroyed before the disk is. It stays in place for both
    // attempts, and the second one therefore also writes its scratch index there.
    ScratchFoldersIn scratch(disk.path());
    disk.fill();
    auto checkpoint = create_git_checkpoint(workspace_at(r.repo), "full", CheckpointReason::manual, new_cancel_flag());
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(git_error_to_command_error(checkpoint.error()), GIT_COMMAND_DISK_FULL);
    disk.make_room();
    EXPECT_TRUE(create_git_checkpoint(workspace_at(r.repo), "roomy", CheckpointReason::manual, new_cancel_flag()));
}

// Git's own words for a write that stored nothing name a full disk too,
// wherever the disk that filled up is.
TEST(FailedForWantOfSpace, ReadsGitsWordsAndTheSystemsWords)
{
    // The first text is git's own wording, the other two carry the system's messages for a full
    // disk and for an exhausted quota. The second argument is empty, so the words alone must
    // decide.
    for (const char* words :
         {"fatal: sha1 file '/d/scratch/index.lock' write error. Out of diskspace",
          "error: unable to write file x: No space left on device", "fatal: could not write: Disk quota exceeded"})
        EXPECT_TRUE(failed_for_want_of_space(words, {})) << words;
    EXPECT_FALSE(failed_for_want_of_space("fatal: not a git repository", {}));
}

TEST(CreateGitCheckpoint, RecordsTheWholeWorkTreeWithoutTouchingIt)
{
    CheckpointRepo r;
    // edited.txt ends up with three versions: "before" in HEAD, "staged" in the index and
    // "unstaged on top" in the work tree. The checkpoint must hold the last, which a commit made
    // from the user's own index would miss.
    write_file(r.repo / "edited.txt", "staged\n");
    git(r.repo, {"add", "edited.txt"});
    write_file(r.repo / "edited.txt", "unstaged on top\n");
    write_file(r.repo / "untracked.txt", "new\n");
    write_file(r.repo / "debug.log", "ignored\n");
    std::filesystem::remove(r.repo / "gone.txt");
    // Taken after all the edits, so a difference later can only come from creating the checkpoint.
    auto before = repository_state(r.repo);

    // A subfolder workspace still records the whole repository.
    auto workspace = workspace_at(r.repo / "sub");
    auto checkpoint = create_git_checkpoint(workspace, "my_label\twith tab", CheckpointReason::pre_apply,
                                            new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(repository_state(r.repo), before);
    EXPECT_EQ(leftover_index_folders(), 0);

    // In the ref name the tab and the space each become a dash while the underscore stays, and the
    // reason is spelled with a dash. Since a label may contain underscores, the reason and id can
    // only be split off from the end of the name.
    EXPECT_EQ(checkpoint->ref_name, "refs/quillmarrow/checkpoints/my_label-with-tab_pre-apply_" + checkpoint->id);
    EXPECT_EQ(checkpoint->label, "my_label\twith tab");
    EXPECT_EQ(checkpoint->reason, CheckpointReason::pre_apply);
    EXPECT_EQ(checkpoint->workspace_id, "ws-1");
    EXPECT_EQ(checkpoint->id.size(), 36u);
    EXPECT_EQ(trimmed(git(r.repo, {"rev-parse", checkpoint->ref_name})), checkpoint->commit);
    // The checkpoint's parent is the current HEAD commit, so it hangs off the user's history
    // without HEAD moving.
    EXPECT_EQ(trimmed(git(r.repo, {"rev-parse", checkpoint->commit + "^"})),
              trimmed(git(r.repo, {"rev-parse", "HEAD"})));
    // Author and committer are both the fixed checkpoint identity, not the one from the user's git
    // configuration.
    EXPECT_EQ(trimmed(git(r.repo, {"log", "-1", "--format=%an <%ae>|%cn", checkpoint->commit})),
              "Quillmarrow Checkpoint <checkpoint@quillmarrow.local>|Quillmarrow Checkpoint");

    // Untracked files are included, ignored ones (*.log) are not, and a file deleted from the work
    // tree is absent though HEAD still has it.
    auto files = git(r.repo, {"ls-tree", "-r", "--name-only", checkpoint->commit});
    EXPECT_NE(files.find("untracked.txt"), std::string::npos);
    EXPECT_NE(files.find("sub/inner.txt"), std::string::npos);
    EXPECT_EQ(files.find("debug.log"), std::string::npos);
    EXPECT_EQ(files.find("gone.txt"), std::string::npos);
    EXPECT_EQ(git(r.repo, {"show", checkpoint->commit + ":edited.txt"}), "unstaged on top\n");
}

TEST(CreateGitCheckpoint, UnbornHeadGivesARootCommit)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    write_file(repo / "a.txt", "a\n");
    auto checkpoint = create_git_checkpoint(workspace_at(repo), "first", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    // With --parents, rev-list prints a commit followed by its parents, so a line with nothing but
    // the commit's own hash means it has none.
    EXPECT_EQ(trimmed(git(repo, {"rev-list", "--parents", "-n", "1", checkpoint->commit})), checkpoint->commit);
    EXPECT_EQ(git(repo, {"ls-tree", "-r", "--name-only", checkpoint->commit}), "a.txt\n");
    // a.txt is still untracked afterwards, so recording it did not add it to the user's index.
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? a.txt\n");
}

TEST(CreateGitCheckpoint, OutsideARepositoryIsRefused)
{
    // The temporary folder must not lie inside a repository, because git also searches the parent
    // folders for one.
    TempDir dir;
    testing::isolate_git_config();
    auto created = create_git_checkpoint(workspace_at(dir.path()), "x", CheckpointReason::manual, new_cancel_flag());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, GitErrorKind::not_git_repository);
    EXPECT_EQ(list_git_checkpoints(workspace_at(dir.path()), new_cancel_flag()).error().kind,
              GitErrorKind::not_git_repository);
}

TEST(ListGitCheckpoints, NewestFirstAndANewOneIsAlwaysFoundAmongMany)
{
    CheckpointRepo r;
    auto workspace = workspace_at(r.repo);
    EXPECT_TRUE(list_git_checkpoints(workspace, new_cancel_flag())->empty());

    // 120 older checkpoints whose labels sort after any new one.
    auto tree = trimmed(git(r.repo, {"write-tree"}));
    // All 120 refs share this one commit. Its 2001 committer date puts them behind a new
    // checkpoint in the newest-first order, and its subject line supplies their label.
    auto old_commit = trimmed(git(r.repo, {"commit-tree", tree, "-m", "Quillmarrow checkpoint: zzz old"},
                                  {{"GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z"}}));
    std::vector<std::string> old_ids;
    for (int i = 0; i < 120; ++i) {
        // Room for the 36 characters of a UUID and the closing zero: the fixed part is 24 long and
        // the padded number 12, so i = 7 ends in "000000000007".
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        old_ids.push_back(id);
        git(r.repo,
            {"update-ref", "refs/quillmarrow/checkpoints/zzz-" + std::to_string(i) + "_manual_" + id, old_commit});
    }

    auto first = create_git_checkpoint(workspace, "aaa first", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(first) << "a new checkpoint is found by its id";
    auto listed = list_git_checkpoints(workspace, new_cancel_flag());
    ASSERT_TRUE(listed);
    // There are 121 checkpoints by now, and the list stops at 100.
    EXPECT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->front().id, first->id);

    // An old checkpoint beyond the first 100 is still found by its id.
    auto last_old = old_ids.front();
    // Confirms the premise of the lookup below: the refs share one date, so it is worth checking
    // that this one really fell outside the list.
    EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [&](auto& c) { return c.id == last_old; }));
    auto found = find_git_checkpoint(workspace, last_old, new_cancel_flag());
    ASSERT_TRUE(found);
    // The label is read from the commit's subject; the ref name would have given "zzz-0".
    EXPECT_EQ(found->label, "zzz old");
    EXPECT_TRUE(preview_git_checkpoint(workspace, last_old, new_cancel_flag()));
}

TEST(CheckpointRefName, EveryLabelGivesANameGitAccepts)
{
    testing::isolate_git_config();
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000001";
    // The outer spaces are dropped, and the colon and the space after it each turn into a dash,
    // hence the two dashes after "Fix". Case and the exclamation mark are kept, unlike in the slug
    // used for restore branches.
    EXPECT_EQ(checkpoint_ref_name(" Fix: Login Page! ", CheckpointReason::manual, id),
              "refs/quillmarrow/checkpoints/Fix--Login-Page!_manual_" + id);
    for (const std::string& label :
         std::vector<std::string>{"a/b..c", "@{x}", ".dot", "ctrl\x01", "what?*[~^\\", std::string(130, 'l')}) {
        auto ref = checkpoint_ref_name(label, CheckpointReason::pre_apply, id);
        // Git is the judge here: check-ref-format exits with an error for a bad name, which the
        // helper turns into an exception. The command needs no repository, so it can run in "/".
        EXPECT_NO_THROW(git("/", {"check-ref-format", ref})) << ref;
        EXPECT_TRUE(ref.ends_with("_pre-apply_" + id));
    }
}

TEST(ParseCheckpointLine, KeepsOnlyWellFormedRefs)
{
    auto workspace = workspace_at("/repo");
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000001";
    struct Case {
        std::string line;
        bool kept;
    };
    // A line holds ref name, commit, date and subject, separated by tabs. The subject may be
    // missing, as in the second case, but the date may not, as in the last. The others fail on the
    // reason's case, the id's form, the ref prefix and a ".." in the name.
    const Case cases[] = {
        {"refs/quillmarrow/checkpoints/a_b_manual_" + id +
             "\tc1\t2024-01-01T00:00:00+00:00\tQuillmarrow checkpoint: a_b",
         true},
        {"refs/quillmarrow/checkpoints/x_pre-restore_" + id + "\tc1\tdate", true},
        {"refs/quillmarrow/checkpoints/x_Manual_" + id + "\tc1\tdate\ts", false},
        {"refs/quillmarrow/checkpoints/x_manual_not-a-uuid\tc1\tdate\ts", false},
        {"refs/other/x_manual_" + id + "\tc1\tdate\ts", false},
        {"refs/quillmarrow/checkpoints/a..b_manual_" + id + "\tc1\tdate\ts", false},
        {"refs/quillmarrow/checkpoints/x_manual_" + id + "\tc1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_checkpoint_line(workspace, c.line).has_value(), c.kept) << c.line;
    auto parsed = parse_checkpoint_line(workspace, cases[0].line);
    EXPECT_EQ(parsed->label, "a_b");
    EXPECT_EQ(parsed->id, id);
    // Comparing the serialized text also pins the order of the keys, which comparing parsed values
    // would not.
    EXPECT_EQ(boost::json::serialize(record::write(*parsed)),
              R"({"commit":"c1","createdAt":"2024-01-01T00:00:00+00:00","id":")" + id +
                  R"(","label":"a_b","reason":"manual","refName":"refs/quillmarrow/checkpoints/a_b_manual_)" + id +
                  R"(","workspaceId":"ws-1"})");
}

TEST(PreviewGitCheckpoint, ListsHowTheWorkTreeDiffersWithoutTouchingIt)
{
    CheckpointRepo r;
    auto workspace = workspace_at(r.repo);
    auto checkpoint = create_git_checkpoint(workspace, "base", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    auto fresh = preview_git_checkpoint(workspace, checkpoint->id, new_cancel_flag());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->files.empty());

    write_file(r.repo / "edited.txt", "after\n");
    // Git normally prints a name with a tab or quotes in an escaped, quoted form; the preview must
    // give the real name.
    write_file(r.repo / "tab\tand \"quote\".txt", "added\n");
    std::filesystem::remove(r.repo / "gone.txt");
    std::filesystem::rename(r.repo / "moved.txt", r.repo / "sub" / "moved-here.txt");
    // Only this change is staged. It must be reported like the unstaged ones, and the user's index
    // must still hold it afterwards.
    git(r.repo, {"add", "edited.txt"});
    auto before = repository_state(r.repo);

    auto preview = preview_git_checkpoint(workspace, checkpoint->id, new_cancel_flag());
    ASSERT_TRUE(preview);
    EXPECT_EQ(repository_state(r.repo), before);
    EXPECT_EQ(leftover_index_folders(), 0);
    std::map<std::string, std::string> statuses;
    auto json = record::write(*preview).as_object();
    EXPECT_EQ(json.at("checkpoint").as_object().at("id").as_string(), checkpoint->id);
    for (const auto& file : json.at("files").as_array())
        statuses[std::string(file.at("path").as_string())] = file.at("status").as_string();
    // The whole map is compared, so the move has to appear once under its new path, with no
    // separate deletion of moved.txt.
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"edited.txt", "modified"},
                                                            {"gone.txt", "deleted"},
                                                            {"sub/moved-here.txt", "renamed"},
                                                            {"tab\tand \"quote\".txt", "added"}}));
}

TEST(PreviewGitCheckpoint, IdsMatchExactly)
{
    CheckpointRepo r;
    auto workspace = workspace_at(r.repo);
    auto checkpoint = create_git_checkpoint(workspace, "base", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    auto upper = checkpoint->id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An id that differs only in case counts as unknown and is refused as invalid input.
    auto missing = preview_git_checkpoint(workspace, upper, new_cancel_flag());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GitErrorKind::invalid_git_input);
}

TEST(RestoreGitCheckpoint, MakesAFreshBranchAtTheCheckpointAndNothingElse)
{
    CheckpointRepo r;
    auto workspace = workspace_at(r.repo);
    write_file(r.repo / "edited.txt", "work in progress\n");
    auto checkpoint = create_git_checkpoint(workspace, "Fix: Login Page!", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    auto before = repository_state(r.repo);
    // The branch name joins the label's slug, here lower-cased and without the trailing "!", with
    // the first 8 characters of the checkpoint id.
    auto expected = "quillmarrow/restore/fix--login-page-" + checkpoint->id.substr(0, 8);
    // Restoring the same checkpoint again never reuses or moves an existing branch: the second and
    // third times get "-2" and "-3".
    for (auto suffix : {"", "-2", "-3"}) {
        auto restored = restore_git_checkpoint(workspace, checkpoint->id, std::nullopt, new_cancel_flag());
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->branch_name, expected + suffix);
        EXPECT_EQ(trimmed(git(r.repo, {"rev-parse", "refs/heads/" + restored->branch_name})), checkpoint->commit);
    }
    EXPECT_EQ(repository_state(r.repo), before);

    // A name the caller asks for is treated the same way when it is taken. Three branches exist by
    // now, so the next free suffix is "-4".
    auto named = restore_git_checkpoint(workspace, checkpoint->id, expected, new_cancel_flag());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->branch_name, expected + "-4");

    // A requested name must lie under quillmarrow/restore/, and an empty one is refused, not read
    // as "choose a name". The last is too long by one: the prefix has 20 characters, and 20 + 181
    // = 201 exceeds the limit of 200.
    for (const std::string& refused :
         std::vector<std::string>{"feature/x", "", "quillmarrow/restore/a b", "quillmarrow/restore/a..b",
                                  "quillmarrow/restore/" + std::string(181, 'x')}) {
        auto result = restore_git_checkpoint(workspace, checkpoint->id, refused, new_cancel_flag());
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error().kind, GitErrorKind::invalid_git_input) << refused;
    }
}

TEST(RestoreGitCheckpoint, DottedLabelsStillMakeAValidBranch)
{
    CheckpointRepo r;
    auto workspace = workspace_at(r.repo);
    auto checkpoint = create_git_checkpoint(workspace, "..env...fix..", CheckpointReason::manual, new_cancel_flag());
    ASSERT_TRUE(checkpoint);
    auto restored = restore_git_checkpoint(workspace, checkpoint->id, std::nullopt, new_cancel_flag());
    ASSERT_TRUE(restored);
    // Leading dots are dropped and each run of dots shrinks to one, as git allows neither a part
    // starting with a dot nor "..". The single dot left at the end is harmless because the dash
    // and id follow it.
    EXPECT_EQ(restored->branch_name, "quillmarrow/restore/env.fix.-" + checkpoint->id.substr(0, 8));
}

TEST(CheckpointLabelSlug, FollowsTheBranchNameRules)
{
    struct Case {
        std::string label;
        std::string slug;
    };
    // In the first case the colon and both spaces become dashes and the one from "!" is cut from
    // the end. The second label has no usable character, so the slug falls back to "checkpoint".
    // The third is cut to 48 characters.
    const Case cases[] = {
        {"Fix: Login Page!", "fix--login-page"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "checkpoint"},
        {std::string(60, 'a'), std::string(48, 'a')},
        {"v1..2...3", "v1.2.3"},
        {".hidden", "hidden"},
        {"under_score-ok", "under_score-ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkpoint_label_slug(c.label), c.slug) << c.label;
        // The slug is tried in a full restore name. Even the longest stays far below the 200
        // limit: 20 for the prefix, 48 for the slug and 9 for the dash and short id make 77.
        EXPECT_TRUE(validate_branch_name("quillmarrow/restore/" + checkpoint_label_slug(c.label) + "-3f2a9c1e"));
    }
}

TEST(ValidateBranchName, RefusesWhatGitWouldMisread)
{
    // A leading dash could be taken for an option, and the characters after it have a meaning in
    // git's revision or pattern syntax. The last name is one character over the limit that the
    // check after the loop just meets.
    for (const std::string& bad : std::vector<std::string>{"", "-x", "a..b", "a b", "a~b", "a^b", "a:b", "a?b", "a*b",
                                                           "a[b", "a\\b", std::string(201, 'a')})
        EXPECT_FALSE(validate_branch_name(bad)) << bad;
    EXPECT_TRUE(validate_branch_name(std::string(200, 'a')));
}

TEST(CheckpointCommands, CreateListPreviewAndRestoreThroughTheWorkspace)
{
    CheckpointRepo r;
    auto& workspaces = r.workspaces;
    auto id = r.id;
    // A label of nothing but spaces and one of 121 characters are both refused at the command
    // layer.
    for (const std::string& label : std::vector<std::string>{"   ", std::string(121, 'x')}) {
        auto refused = create_git_checkpoint_command(workspaces, {label, id});
        ASSERT_FALSE(refused);
        EXPECT_EQ(testing::code_of(refused.error()), "INVALID_ARGUMENT");
    }
    auto accepted = create_git_checkpoint_command(workspaces, {std::string(40, 'x') + "  ", id});
    ASSERT_TRUE(accepted);
    std::string label;
    // The euro sign takes 3 bytes in UTF-8, so 40 of them make 120 bytes, exactly the longest
    // label accepted.
    for (int i = 0; i < 40; ++i)
        label += "\xE2\x82\xAC";  // 120 bytes
    auto wide = create_git_checkpoint_command(workspaces, {label, id});
    ASSERT_TRUE(wide);
    auto checkpoint_id = wide->id;

    auto listed = list_git_checkpoints_command(workspaces, {id});
    ASSERT_TRUE(listed);
    // Only the two accepted labels are there, so the refused requests created nothing.
    ASSERT_EQ(listed->size(), 2u);

    auto preview = preview_git_checkpoint_command(workspaces, {checkpoint_id, id});
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->files.empty());

    auto restored = restore_git_checkpoint_command(workspaces, {std::nullopt, checkpoint_id, id}, DocumentForm::whole);
    ASSERT_TRUE(restored);
    // Kept in a variable because the reference taken next points into it.
    auto written = record::write(*restored);
    auto& reply = written.as_object();
    EXPECT_EQ(reply.begin()->key(), "branchName");
    EXPECT_EQ(reply.size(), 3u);
    EXPECT_TRUE(reply.at("branchName").is_string());
    EXPECT_EQ(reply.at("checkpoint").at("id").as_string(), checkpoint_id);
    EXPECT_EQ(reply.at("snapshot").at("selectedWorkspaceId").as_string(), id);

    // The checkpoint id is a real one, so the error comes from the workspace. The restore after it
    // turns this round, with a known workspace and an unknown checkpoint.
    auto unknown = preview_git_checkpoint_command(workspaces, {checkpoint_id, "ws-missing"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(testing::code_of(unknown.error()), "WORKSPACE_NOT_FOUND");
    auto wrong = restore_git_checkpoint_command(workspaces, {std::nullopt, "no-such-id", id}, DocumentForm::whole);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(testing::code_of(wrong.error()), "INVALID_GIT_INPUT");
}

}  // namespace
}  // namespace qm
