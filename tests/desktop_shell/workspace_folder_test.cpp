// Showing a workspace's folder, over a real store and folder, with a
// scripted desktop platform in place of the window shell.

#include "desktop_shell/desktop_store_fixture.h"
#include "desktop_shell/workspace_folder.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Fixture = testing::DesktopStoreFixture;
using testing::code_of;
using testing::exec;

TEST(WorkspaceFolder, TheFileManagerOpensTheCanonicalWorkspaceFolder)
{
    Fixture f;
    EXPECT_TRUE(show_workspace_in_explorer(f.services, {"w"}));
    ASSERT_EQ(f.platform->opened_paths.size(), 1u);
    EXPECT_EQ(f.platform->opened_paths[0], f.workspace.string());
    EXPECT_EQ(code_of(show_workspace_in_explorer(f.services, {"missing"}).error()), "PATH_UNAVAILABLE");
    exec(*f.services.database, "UPDATE workspaces SET is_visible = 0");
    EXPECT_EQ(code_of(show_workspace_in_explorer(f.services, {"w"}).error()), "PATH_UNAVAILABLE");
}

}  // namespace
}  // namespace qm
