/*
 * Checks opening the application state over real temporary folders, both directly by path and
 * through the start-up entry that picks the folder from an environment. Values written through one
 * state are read back through a copy or through a later opening of the same folder, which covers
 * sharing as well as persistence. Failed starts are judged by their error text.
 */
#include "app_state/application_state.h"

#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_command_errors.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ApplicationState, CopiesShareOneStoreAndOneSwitch)
{
    testing::TempDir temp;
    auto state = open_application_state(temp / "data");
    ASSERT_TRUE(state) << state.error().debug_string();
    EXPECT_EQ(state->data_directory(), temp / "data");
    EXPECT_FALSE(state->background_runner_enabled());

    // Addresses are compared rather than contents, because two equal but separate stores would
    // also pass a comparison of values. The writes below go in through the copy and are read
    // through the original.
    ApplicationState copy = *state;
    EXPECT_EQ(&copy.database(), &state->database());
    EXPECT_EQ(&copy.workspace_runtime_locks(), &state->workspace_runtime_locks());
    copy.set_background_runner_enabled(true);
    EXPECT_TRUE(state->background_runner_enabled());
    ASSERT_TRUE(write_runtime_meta(copy.database(), "k", "v"));
    EXPECT_EQ(read_runtime_meta(state->database(), "k").value(), "v");
}

TEST(ApplicationState, OnlyTheExactTextTrueSwitchesTheBackgroundRunnerOn)
{
    struct Case {
        const char* stored;
        bool enabled;
    };
    const Case cases[] = {{"true", true}, {"True", false},  {"TRUE", false},
                          {"yes", false}, {"true ", false}, {"false", false}};
    for (const auto& c : cases) {
        // Each case gets a new folder, so a value stored by an earlier case cannot decide this
        // one.
        testing::TempDir temp;
        {
            // The first state ends with this scope, so the second opening has to take the switch
            // from the stored text and not from memory.
            auto first = open_application_state(temp.path());
            ASSERT_TRUE(first);
            ASSERT_TRUE(write_runtime_meta(first->database(), runtime_meta_keys::BACKGROUND_RUNNER_ENABLED, c.stored));
        }
        auto state = open_application_state(temp.path());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->background_runner_enabled(), c.enabled) << c.stored;
    }
}

TEST(ApplicationState, AStartOnAFullDiskSaysSo)
{
    testing::SmallDisk disk(4);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    DataDirectoryEnvironment environment;
    environment.home = (disk.path() / "home").string();
    environment.quillmarrow_data_dir = (disk.path() / "data").string();
    {
        // The first start needs room to create its store. It is closed again before the disk is
        // filled, so the failure below belongs to the second start alone.
        auto first = open_application_state_for_start(environment);
        ASSERT_TRUE(first) << first.error();
    }
    disk.fill();
    auto full = open_application_state_for_start(environment);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), DISK_FULL_MESSAGE);
    // The same environment must open again once there is room, which shows that the failed start
    // left nothing behind that blocks a later one.
    disk.make_room();
    EXPECT_TRUE(open_application_state_for_start(environment));
}

TEST(ApplicationState, StartUpChoosesTheDataDirectoryAndReportsTheStoreErrorText)
{
    testing::TempDir temp;
    DataDirectoryEnvironment environment;
    environment.home = (temp / "home").string();
    environment.quillmarrow_data_dir = (temp / "chosen").string();
    auto chosen = open_application_state_for_start(environment);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->data_directory(), temp / "chosen");
    EXPECT_TRUE(std::filesystem::exists(temp / "chosen" / DATABASE_FILE_NAME));

    // A relative path is not an error: the start passes over it and uses the folder under home.
    environment.quillmarrow_data_dir = "relative/data";
    auto fallback = open_application_state_for_start(environment);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->data_directory(), temp / "home" / ".local" / "share" / "com.quillmarrow.desktop");

    // An absolute path is taken as chosen even when it names a plain file, so this start fails
    // instead of falling back to home.
    testing::write_file(temp / "a-file", "x");
    environment.quillmarrow_data_dir = (temp / "a-file").string();
    auto failed = open_application_state_for_start(environment);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "storage directory could not be prepared");

    // A home is required even though the data folder given here is absolute and already opened
    // successfully above.
    DataDirectoryEnvironment homeless;
    homeless.quillmarrow_data_dir = (temp / "chosen").string();
    auto no_home = open_application_state_for_start(homeless);
    ASSERT_FALSE(no_home);
    EXPECT_NE(no_home.error().find("no home folder"), std::string::npos) << no_home.error();
}

}  // namespace
}  // namespace qm
