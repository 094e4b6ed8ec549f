/*
 * Supplies both halves of an agent run for tests: the git side with its repository and worktree,
 * and the database side, which also serves as the services the commands call. RunWorktree comes
 * first, because RunStore copies its paths and base commit into rows. The database lies in the
 * tree's temporary folder, so the tree has to outlive the store. SQL is joined from plain strings,
 * so values passed in must not contain single quotes.
 */
#pragma once
// A repository with a run worktree made by git from a base commit, and a real
// store holding the workspace, a task and the run.

#include "common/uuid.h"
#include "git/git_fixture.h"
#include "run_review/review_commands.h"
#include "run_review/run_context.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

inline std::string new_id() { return new_uuid_v4()->hyphenated(); }

// A repository whose base commit holds `files`, and a worktree of it on a
// run branch.
struct RunWorktree {
    // Holds the repository, the worktree and the store's data folder side by side.
    TempDir dir;
    std::filesystem::path repo;
    std::filesystem::path worktree;
    std::string base;

    // The files must be committed before the base is read, and the worktree is then made from
    // exactly that commit. Later edits in the repository or the worktree therefore both start from
    // the same base.
    explicit RunWorktree(const std::vector<std::pair<std::string, std::string>>& files = {{"README.md", "hello\n"}})
    {
        repo = make_repo(dir / "repo");
        commit_files(repo, files);
        // git ends its output with a newline, which would otherwise become part of the commit
        // argument below and of the stored base_commit.
        base = trimmed(git(repo, {"rev-parse", "HEAD"}));
        worktree = dir / "worktree";
        git(repo, {"worktree", "add", "-q", "-b", "quillmarrow/task/run", worktree.string(), base});
    }

    // Removes newlines and spaces at the end only. Empty text comes back unchanged.
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }
};

// The store's side of one run: the workspace is the repository, the run's
// worktree is the one above.
class RunStore : public RunReviewServices {
public:
    explicit RunStore(const RunWorktree& tree)
    {
        database_ = open_test_store(tree.dir / "data");
        // Both ids are needed before the inserts, as the run's row refers to the task's. The
        // branch name stored there is the one RunWorktree created.
        run_id = new_id();
        task_id = new_id();
        exec(
            *database_,
            "INSERT INTO workspaces (id, path, name, branch, head_commit, active_tab_id, last_opened_at) VALUES ('ws', '" +
                tree.repo.string() + "', 'repo', 'main', 'c', 'tab', 'x')");
        exec(*database_, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('" +
                             task_id + "', 'ws', 'do it', 'completed', 'x', 'x')");
        exec(*database_, "INSERT INTO agent_runs (id, task_id, agent, status, branch_name, worktree_path, base_commit) "
                         "VALUES ('" +
                             run_id + "', '" + task_id + "', 'codex', 'completed', 'quillmarrow/task/run', '" +
                             tree.worktree.string() + "', '" + tree.base + "')");
    }

    // The text is placed in the SET clause as it is, so string values need their own quotes, as in
    // status = 'failed'. Only this run's row changes.
    void set(const std::string& assignments)
    {
        exec(*database_, "UPDATE agent_runs SET " + assignments + " WHERE id = '" + run_id + "'");
    }

    void set_workspace_path(const std::filesystem::path& path)
    {
        exec(*database_, "UPDATE workspaces SET path = '" + path.string() + "' WHERE id = 'ws'");
    }

    // A verification with one check per (id, status) pair.
    void verify(const std::string& status, const std::string& fingerprint,
                const std::vector<std::pair<std::string, std::string>>& checks = {})
    {
        exec(*database_, "INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('" + run_id + "', '" +
                             status + "', '" + fingerprint + "')");
        for (const auto& [id, check_status] : checks)
            exec(*database_, "INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status, "
                             "exit_code, output) VALUES ('" +
                                 run_id + "', '" + id + "', 'Unit tests', 'npm test', 1, '" + check_status +
                                 "', 1, 'boom')");
    }

    std::optional<std::string> value(const std::string& sql) { return query_value(*database_, sql); }

    Database& database() override { return *database_; }

    // Echoes the workspace id in place of a real snapshot, so a test can see which workspace the
    // command asked for.
    Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                          DocumentForm) override
    {
        return boost::json::value(workspace_id);
    }

    // Sends nothing and succeeds each time. The message is kept in sent, where tests count the
    // messages and read their text.
    Result<JsonReplyText, CommandError> reply_to_agent_run(const std::string& id, const std::string& message,
                                                           DocumentForm) override
    {
        sent.emplace_back(id, message);
        return JsonReplyText{std::make_shared<const std::string>("\"replied\"")};
    }

    std::string run_id;
    std::string task_id;
    std::vector<std::pair<std::string, std::string>> sent;

private:
    std::shared_ptr<Database> database_;
};

}  // namespace qm::testing
