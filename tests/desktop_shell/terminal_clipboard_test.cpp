// The terminal clipboard over a real store, with a scripted desktop platform
// in place of the window shell.

#include "desktop_shell/desktop_store_fixture.h"
#include "desktop_shell/terminal_clipboard.h"
#include "storage/runtime_meta.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Fixture = testing::DesktopStoreFixture;
using testing::code_of;

// Every write goes through one fixture whose stored preference changes from absent to unparsable
// to enabled, so the order of the steps matters. Only the enabled preference lets text through,
// and the text must then also pass the checks on length and control characters.
TEST(TerminalClipboard, TheClipboardTakesTerminalTextOnlyWhenThePreferenceAllowsIt)
{
    Fixture f;
    EXPECT_EQ(code_of(write_terminal_clipboard(f.services, {"hello"}).error()), "INVALID_ARGUMENT");
    ASSERT_TRUE(write_runtime_meta(*f.services.database, "runtime_preferences_v2", "not json"));
    EXPECT_EQ(code_of(write_terminal_clipboard(f.services, {"hello"}).error()), "INVALID_ARGUMENT");
    ASSERT_TRUE(write_runtime_meta(*f.services.database, "runtime_preferences_v2",
                                   R"({"terminal":{"osc52ClipboardWrite":true}})"));
    EXPECT_TRUE(*write_terminal_clipboard(f.services, {std::string(65'536, 'x')}));
    EXPECT_TRUE(*write_terminal_clipboard(f.services, {""}));
    // One past the accepted 65,536 characters is refused whole, not cut to fit.
    EXPECT_EQ(code_of(write_terminal_clipboard(f.services, {std::string(65'537, 'x')}).error()), "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(write_terminal_clipboard(f.services, {"a\x1b[2J"}).error()), "INVALID_ARGUMENT");
    // Two entries mean that none of the refused writes reached the platform, and the empty text
    // did.
    ASSERT_EQ(f.platform->clipboard.size(), 2u);
    EXPECT_EQ(f.platform->clipboard[1], "");
}

}  // namespace
}  // namespace qm
