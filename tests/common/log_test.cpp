#include "common/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::log {
namespace {

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Log, FailuresGoToAPrivateFileWithTheirCause)
{
    testing::TempDir dir;
    auto folder = dir / "state" / "com.quillmarrow.desktop";
    ASSERT_TRUE(open_log_file(folder));
    error("storage", "Sqlite(database disk image is malformed)");
    try {
        throw std::runtime_error("pool exhausted");
    } catch (...) {
        warn("phase_five_snapshot", "the handler threw " + current_exception_text());
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(current_exception_text(), "an exception of unknown type");
    }

    auto file = folder / LOG_FILE_NAME;
    auto text = read_all(file);
    EXPECT_NE(text.find(" error "), std::string::npos) << text;
    EXPECT_NE(text.find("] storage: Sqlite(database disk image is malformed)"), std::string::npos) << text;
    EXPECT_NE(text.find("] phase_five_snapshot: the handler threw pool exhausted"), std::string::npos) << text;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(Log, AFolderThatCannotBeMadeIsAnError)
{
    testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    auto opened = open_log_file(dir / "file" / "logs");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("cannot create the log folder"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace qm::log
