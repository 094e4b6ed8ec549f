/*
 * Checks how the data folder is chosen from three environment values and how it is then made
 * private on disk. The first test passes its values in a struct, so it sets no real variable. The
 * second creates folders under a temporary directory and reads their modes back with stat.
 */
#include "platform/paths/data_directory.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm {
namespace {

TEST(DataDirectory, QuillmarrowDataDirCountsOnlyWhenAbsolute)
{
    struct Case {
        std::optional<std::string> data_dir;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const std::string app = "/com.quillmarrow.desktop";
    // A relative or empty value falls through to the next: "data" ends at /home/me/.local/share
    // plus the app folder. An absolute data_dir is taken as it stands, without the app folder. The
    // row with /srv/qm alone still fails, while the same value beside /xdg succeeds.
    const Case cases[] = {
        {"/srv/qm", std::nullopt, "/home/me", "/srv/qm"},
        {"data", std::nullopt, "/home/me", "/home/me/.local/share" + app},
        {"", std::nullopt, "/home/me", "/home/me/.local/share" + app},
        {std::nullopt, "/xdg", "/home/me", "/xdg" + app},
        {std::nullopt, "relative-xdg", "/home/me", "/home/me/.local/share" + app},
        {std::nullopt, "", "/home/me", "/home/me/.local/share" + app},
        {"/srv/qm", "/xdg", std::nullopt, "/srv/qm"},
        {"/srv/qm", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        DataDirectoryEnvironment environment{c.data_dir, c.xdg, c.home};
        auto chosen = choose_data_directory(environment);
        if (c.expected) {
            ASSERT_TRUE(chosen) << chosen.error().message;
            EXPECT_EQ(chosen->string(), *c.expected);
        } else {
            EXPECT_FALSE(chosen) << chosen->string();
        }
    }
}

TEST(DataDirectory, NewFoldersArePrivateWhateverTheUmaskAndTheTargetIsTightened)
{
    testing::TempDir temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    auto mode_of = [](const std::filesystem::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    // Mask 0777 takes every permission bit from a plain mkdir, so mode 0700 cannot come from mkdir
    // alone.
    for (mode_t mask : {022, 0, 0777}) {
        // to_string writes the mask in decimal, so 022 gives "umask-18".
        auto base = temp / ("umask-" + std::to_string(mask));
        auto target = base / "b" / "data";
        // The umask belongs to the whole process, so it is put back right after the call.
        auto previous = ::umask(mask);
        auto made = create_private_directories(target);
        ::umask(previous);
        // The result is an error code, so false means success.
        EXPECT_FALSE(made) << made.message();
        for (const auto& folder : {base, base / "b", target})
            EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(temp.path()), 0755u) << "an existing parent keeps its mode";

    // A data folder left open to everyone is closed again; a parent is not.
    auto loose = temp / "loose";
    std::filesystem::create_directories(loose / "data");
    ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((loose / "data").c_str(), 0777), 0);
    EXPECT_FALSE(create_private_directories(loose / "data"));
    EXPECT_EQ(mode_of(loose / "data"), 0700u);
    EXPECT_EQ(mode_of(loose), 0777u);

    testing::write_file(temp / "file", "x");
    EXPECT_EQ(create_private_directories(temp / "file"), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(create_private_directories(temp / "file" / "below"));
}

}  // namespace
}  // namespace qm
