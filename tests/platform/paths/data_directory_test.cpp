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

TEST(DataDirectory, NewFoldersArePrivateAndExistingOnesKeepTheirMode)
{
    testing::TempDir temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    auto target = temp / "a" / "b" / "data";
    EXPECT_FALSE(create_private_directories(target));
    for (const auto& folder : {temp / "a", temp / "a" / "b", target}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
    struct stat status {};
    ASSERT_EQ(::stat(temp.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_FALSE(create_private_directories(target));

    testing::write_file(temp / "file", "x");
    EXPECT_EQ(create_private_directories(temp / "file"), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(create_private_directories(temp / "file" / "below"));
}

}  // namespace
}  // namespace qm
