/*
 * Points QUILLMARROW_VOICE_REQUIREMENTS at a regular file, a link, a FIFO and a missing path in
 * turn, and checks which text runtime_sources_from_environment() returns for each.
 */
#include "voice/runtime_sources.h"

#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace qm::voice {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

TEST(RuntimeSources, TheRequirementsSettingIsReadThroughALinkButNeverWaitsOnAFifo)
{
    TempDir temp;
    write_file(temp / "requirements.txt", "numpy==2.1.0 --hash=sha256:00\n");
    fs::create_symlink(temp / "requirements.txt", temp / "link.txt");
    // This FIFO has no writer, so a plain blocking open for reading would wait without end.
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string requirements;
    };
    const Case cases[] = {
        {"requirements.txt", "numpy==2.1.0 --hash=sha256:00\n"},
        {"link.txt", "numpy==2.1.0 --hash=sha256:00\n"},
        // Nothing read: setup then names the setting that is missing.
        {"fifo", ""},
        {"missing.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable variable("QUILLMARROW_VOICE_REQUIREMENTS", (temp / c.name).string());
        // The read gets its own thread so that the wait for it can have a limit.
        auto read = std::async(std::launch::async, [] { return runtime_sources_from_environment(); });
        if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // A reader stuck on the FIFO is let go, so that the test fails
            // instead of hanging.
            int writer = ::open((temp / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK the open fails at once if nobody is reading. Closing the sole writer
            // gives a waiting reader its end of file.
            if (writer >= 0)
                ::close(writer);
            ADD_FAILURE() << "the read waited";
        }
        EXPECT_EQ(read.get().requirements, c.requirements);
    }
}

}  // namespace
}  // namespace qm::voice
