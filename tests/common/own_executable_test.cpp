// The path of the running program file, recorded as it starts, through an
// upgrade that replaces the file, its removal and a move, in a real process
// whose file is changed while it runs; a file that another account may have
// put at the path is never answered.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST(OwnExecutable, AnswersTheStartedPathWhileARunnableFileIsThere)
{
    struct Case {
        const char* action;
        const char* moved_to;
        // Relative to the folder; "none" when nothing can be run.
        const char* answer;
    };
    const Case cases[] = {
        {"keep", "", "probe"},      {"replace", "", "probe"},      {"remove", "", "none"},
        {"move", "moved", "moved"}, {"plant-foreign", "", "none"}, {"replace-in-shared-folder", "", "none"},
    };
    for (const auto& c : cases) {
        // Only root can give the planted file to another account.
        if (std::string_view(c.action) == "plant-foreign" && ::geteuid() != 0)
            continue;
        TempDir temp;
        // As the kernel names it: without links.
        const auto folder = fs::canonical(temp.path());
        const auto probe = folder / "probe";
        fs::copy_file(QM_OWN_EXECUTABLE_PROBE, probe);
        auto ran = run_program({probe.string(), c.action, (folder / c.moved_to).string()});
        ASSERT_EQ(ran.status, 0) << c.action << ": " << ran.output;
        std::string expected = std::string_view(c.answer) == "none" ? "none" : (folder / c.answer).string();
        EXPECT_EQ(ran.output, expected + "\n") << c.action;
    }
}

}  // namespace
}  // namespace qm::testing
