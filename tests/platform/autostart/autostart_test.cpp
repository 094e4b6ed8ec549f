// The XDG autostart entry that starts the application at login.
#include "platform/autostart/autostart.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules)
{
    struct Case {
        const char* argument;
        const char* written;
    };
    // The third row passes through two layers of escaping: within the quotes a double quote,
    // dollar sign, backquote or backslash gets a backslash before it, then each backslash is
    // doubled as in any desktop entry string, so the one backslash of the path is written as four.
    // A percent sign is doubled because a single one starts a field code.
    const Case cases[] = {
        {"/usr/bin/quillmarrow", "/usr/bin/quillmarrow"},
        {"/opt/my apps/quillmarrow", R"("/opt/my apps/quillmarrow")"},
        {"/opt/a\"b$c`d\\e", R"("/opt/a\\"b\\$c\\`d\\\\e")"},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"", R"("")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

TEST(Autostart, TheEntryComesAndGoes)
{
    TempDir temp;
    xdg::XdgEnvironment environment;
    environment.data.home = (temp / "home").string();
    environment.executable = "/opt/my apps/quillmarrow";
    const auto entry = temp / "home" / ".config" / "autostart" / "com.quillmarrow.desktop.desktop";
    EXPECT_EQ(autostart_entry_path(environment), entry);
    ASSERT_TRUE(enable_launch_at_login(environment));
    EXPECT_TRUE(launch_at_login_enabled(environment));
    EXPECT_NE(read_file(entry).find("\nExec=\"/opt/my apps/quillmarrow\" --background\n"), std::string::npos);
    ASSERT_TRUE(disable_launch_at_login(environment));
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Disabling with no entry left still succeeds.
    EXPECT_TRUE(disable_launch_at_login(environment));

    environment.xdg_config_home = (temp / "config").string();
    EXPECT_EQ(autostart_entry_path(environment), temp / "config" / "autostart" / "com.quillmarrow.desktop.desktop");
    // A line break would end the Exec line and start a key of its own, so enabling must fail.
    environment.executable = "/opt/q\nX-Injected=1";
    EXPECT_FALSE(enable_launch_at_login(environment));
    // With neither folder set, there is no place for the entry.
    environment.xdg_config_home.reset();
    environment.data.home.reset();
    EXPECT_FALSE(enable_launch_at_login(environment));
}

}  // namespace
}  // namespace qm::testing
