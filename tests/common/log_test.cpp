/*
 * Tests the log file and the in-memory capture of log lines. The file test opens a log in a new
 * folder, logs plain and exception messages, then reads the text and permissions back from disk.
 * The capture test nests two captures and logs from a second thread.
 */
#include "common/log.h"

#include "common/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::log {
namespace {

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type but keeps the permission, set-id and sticky bits, so the
// comparisons below would notice those as well.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Log, FailuresGoToAPrivateFileWithTheirCause)
{
    testing::TempDir dir;
    // Neither level exists yet, so open_log_file has to create both.
    auto folder = dir / "state" / "com.quillmarrow.desktop";
    ASSERT_TRUE(open_log_file(folder));
    error("storage", "Sqlite(database disk image is malformed)");
    try {
        throw std::runtime_error("pool exhausted");
    } catch (...) {
        warn("phase_five_snapshot", "the handler threw " + current_exception_text());
    }
    try {
        // Not derived from std::exception, so there is no what() to take a text from.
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

TEST(Log, ACaptureKeepsEveryLineFromAnyThreadWhileItLives)
{
    warn("before", "not kept");
    std::vector<CapturedLine> kept;
    {
        LineCapture outer;
        {
            LineCapture inner;
            error("storage", "Sqlite(busy)");
            // Joined at once, so its line is certain to be there, and in second place, when the
            // text is compared.
            std::thread([] { infof("worker {} ended", 3); }).join();
            EXPECT_EQ(inner.text(), "storage: Sqlite(busy)\nworker 3 ended\n");
        }
        warnf("after the inner one: {}", "kept by the outer");
        // Copied out while the capture lives. The count is three because lines logged during the
        // inner capture reach the outer one too.
        kept = outer.lines();
    }
    warn("after", "not kept");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].level, Level::error);
    EXPECT_EQ(kept[1].level, Level::info);
    EXPECT_EQ(kept[2].level, Level::warn);
    EXPECT_EQ(kept[2].text, "after the inner one: kept by the outer");
}

TEST(Log, AFolderThatCannotBeMadeIsAnError)
{
    testing::TempDir dir;
    // A regular file in the parent's place makes creating the folder fail whatever the user's
    // permissions.
    std::ofstream(dir / "file") << "x";
    auto opened = open_log_file(dir / "file" / "logs");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("cannot create the log folder"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace qm::log
