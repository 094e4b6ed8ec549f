/*
 * Checks how absolute paths under a worktree are shortened for display, first one path at a time
 * and then across a whole JSON payload. Both tests share ROOTS, which gives the same worktree
 * under two locations, so a path under either one must come out the same way.
 */
#include "run_events/change_paths.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

// The second root ends in a slash and the first does not; both must match.
const std::vector<std::string> ROOTS{"/data/worktrees/w/claude-1c23e748", "/real/worktrees/w/claude-1c23e748/"};

TEST(ChangePaths, APathInsideTheWorktreeReadsFromItsRoot)
{
    struct Case {
        std::string path;
        std::string shown;
    };
    // The "-2" row shares the root's leading characters but is a sibling directory, so a bare
    // prefix comparison would wrongly shorten it.
    const Case cases[] = {
        {"/data/worktrees/w/claude-1c23e748/x.txt", "x.txt"},
        {"/data/worktrees/w/claude-1c23e748/src/./a.cpp", "src/a.cpp"},
        {"/real/worktrees/w/claude-1c23e748/b.txt", "b.txt"},
        {"src/c.txt", "src/c.txt"},
        // Outside the worktree, or the worktree itself: as the agent gave it.
        {"/data/worktrees/w/claude-1c23e748", "/data/worktrees/w/claude-1c23e748"},
        {"/data/worktrees/w/claude-1c23e748/../other/y.txt", "/data/worktrees/w/claude-1c23e748/../other/y.txt"},
        {"/data/worktrees/w/claude-1c23e748-2/z.txt", "/data/worktrees/w/claude-1c23e748-2/z.txt"},
        {"/etc/passwd", "/etc/passwd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_inside_worktree(c.path, ROOTS), c.shown) << c.path;
}

TEST(ChangePaths, EveryPathAFileChangeNamesIsShownInsideTheWorktree)
{
    // The payload is edited in place. "command" keeps its full path, since it is text to run and
    // not a path field.
    auto payload = boost::json::parse(R"({"filePath":"/data/worktrees/w/claude-1c23e748/a.txt",
        "changes":[{"path":"/data/worktrees/w/claude-1c23e748/b.txt","movePath":"/data/worktrees/w/claude-1c23e748/c.txt"}],
        "item":{"changes":[{"path":"/real/worktrees/w/claude-1c23e748/d.txt","kind":"add"}]},
        "command":"/data/worktrees/w/claude-1c23e748/run.sh"})")
                       .as_object();
    make_change_paths_worktree_relative(payload, ROOTS);
    EXPECT_EQ(
        boost::json::serialize(payload),
        R"({"filePath":"a.txt","changes":[{"path":"b.txt","movePath":"c.txt"}],)"
        R"("item":{"changes":[{"path":"d.txt","kind":"add"}]},"command":"/data/worktrees/w/claude-1c23e748/run.sh"})");
}

}  // namespace
}  // namespace qm
