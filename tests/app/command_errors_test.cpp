// The command errors of every domain's table, taken together as callers see
// them.
#include "agents/agent_errors.h"
#include "common/command_error.h"
#include "desktop_update/update_errors.h"
#include "git/git_errors.h"
#include "integrations/integration_errors.h"
#include "storage/storage_command_errors.h"
#include "terminals/terminal_errors.h"
#include "threads/thread_errors.h"
#include "workspace_files/file_errors.h"
#include "workspaces/workspace_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

namespace qm {
namespace {

// clang-format off
constexpr CommandErrorRow ROWS[] = {
    QM_COMMAND_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_FILE_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_STORAGE_COMMAND_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_GIT_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_WORKSPACE_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_TERMINAL_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_AGENT_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_THREAD_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_INTEGRATION_ERRORS(QM_COMMAND_ERROR_ROW)
    QM_UPDATE_ERRORS(QM_COMMAND_ERROR_ROW)
};
// clang-format on

const CommandErrorRow* find_row(std::string_view name)
{
    for (const auto& row : ROWS)
        if (row.name == name)
            return &row;
    return nullptr;
}

// Codes that several families share, each with the text its family answers.
TEST(CommandErrorTable, SharedCodesKeepTheTextOfTheirFamily)
{
    struct Case {
        const char* name;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"AGENT_UNAVAILABLE", "AGENT_UNAVAILABLE", "A requested coding agent is not installed or compatible."},
        {"THREAD_AGENT_UNAVAILABLE", "AGENT_UNAVAILABLE",
         "The selected agent is not installed as a directly executable application."},
        {"EDITOR_CONTEXT_STALE", "EDITOR_CONTEXT_STALE",
         "The editor file changed before this action was submitted. Reopen it and try again."},
        {"THREAD_FILE_FAILED", "THREAD_FILE_FAILED", "The isolated thread file could not be opened or saved."},
        {"AGENT_OPERATION_FAILED", "OPERATION_FAILED", "The agent operation could not be completed."},
        {"INTEGRATION_OPERATION_FAILED", "OPERATION_FAILED", "The integration operation could not be completed."},
        {"AGENT_STORAGE_FAILED", "STORAGE_FAILED", "Persistent agent state could not be updated."},
        {"THREAD_STORAGE_FAILED", "STORAGE_FAILED", "Persistent workspace thread state could not be updated."},
    };
    for (const auto& c : cases) {
        const auto* row = find_row(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(std::string(row->error.code), c.code) << c.name;
        EXPECT_EQ(std::string(row->error.message), c.text) << c.name;
    }
}

TEST(CommandErrorTable, NoErrorIsNamedTwiceInItsFamily)
{
    std::set<std::tuple<CommandErrorFamily, std::string, std::string>> seen;
    for (const auto& row : ROWS)
        EXPECT_TRUE(seen.emplace(row.family, row.error.code, row.error.message).second)
            << row.name << " repeats another error of its family";
}

}  // namespace
}  // namespace qm
