// The replies of the git and checkpoint commands as the rows write them:
// every member, null where a value is missing, numbers as numbers.

#include "common/json/record.h"
#include "git/checkpoints.h"
#include "git/git_diff.h"
#include "git/git_status.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

namespace json = boost::json;

GitCheckpoint sample_checkpoint()
{
    GitCheckpoint checkpoint;
    checkpoint.commit = "c1";
    checkpoint.created_at = "2024-01-01T00:00:00+00:00";
    checkpoint.id = "id-1";
    checkpoint.label = "base";
    checkpoint.ref_name = "refs/quillmarrow/checkpoints/base_pre-apply_id-1";
    checkpoint.workspace_id = "ws-1";
    checkpoint.reason = CheckpointReason::pre_apply;
    return checkpoint;
}

TEST(GitReplies, AsTheRowsWriteThem)
{
    WorkspaceGitStatus status;
    status.ahead = 2;
    status.behind = 1;
    status.branch = "main";
    status.files.push_back({"M", "src/a.rs", " ", true});
    status.has_remote = true;
    status.has_upstream = true;
    status.head_commit = "abc";
    status.is_repository = true;
    status.remote_name = "origin";
    status.staged_count = 1;

    CheckpointPreview preview{sample_checkpoint(),
                              {{"a.txt", CheckpointFileStatus::added},
                               {"b.txt", CheckpointFileStatus::deleted},
                               {"c.txt", CheckpointFileStatus::renamed},
                               {"d.txt", CheckpointFileStatus::modified}}};
    const std::string checkpoint_json =
        R"({"commit":"c1","createdAt":"2024-01-01T00:00:00+00:00","id":"id-1","label":"base","reason":"pre-apply",)"
        R"("refName":"refs/quillmarrow/checkpoints/base_pre-apply_id-1","workspaceId":"ws-1"})";

    struct Case {
        const char* name;
        std::function<json::value()> reply;
        std::string expected;
    };
    const Case cases[] = {
        {"status", [&] { return record::write(status); },
         R"({"ahead":2,"behind":1,"branch":"main","files":[{"indexStatus":"M","path":"src/a.rs","staged":true,)"
         R"("workingTreeStatus":" "}],"hasRemote":true,"hasUpstream":true,"headCommit":"abc","isRepository":true,)"
         R"("remoteName":"origin","remoteUrl":null,"stagedCount":1,"unstagedCount":0,"untrackedCount":0})"},
        {"file diff",
         [] {
             return record::write(WorkspaceFileDiff{"@@ -1 +1 @@\n", "modified"});
         },
         R"({"diff":"@@ -1 +1 @@\n","status":"modified"})"},
        {"checkpoint", [] { return record::write(sample_checkpoint()); }, checkpoint_json},
        {"preview", [&] { return record::write(preview); },
         R"({"checkpoint":)" + checkpoint_json +
             R"(,"files":[{"path":"a.txt","status":"added"},{"path":"b.txt","status":"deleted"},)"
             R"({"path":"c.txt","status":"renamed"},{"path":"d.txt","status":"modified"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reply(), json::parse(c.expected)) << c.name;
}

}  // namespace
}  // namespace qm
