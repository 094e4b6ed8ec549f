/*
 * Changes real files below a temporary folder and checks which raw events a recursive watch
 * reports for them. The watch hands its events to a recorder, which turns them into text lines
 * under a lock and wakes the waiting test. Most steps wait for their event before the next change,
 * so that later paths are reported against a settled tree.
 */
#include "platform/file_events/recursive_watch.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Raw events as "kind path [path]", relative to the temporary folder.
class Recorder {
public:
    explicit Recorder(fs::path base) : base_(std::move(base)) {}

    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // watch; the tests declare it first for that reason.
    RawFileEventHandler handler()
    {
        return [this](Result<RawFileEvent, std::string> event) {
            std::lock_guard lock(mutex_);
            if (!event) {
                lines_.push_back("error " + event.error());
            } else {
                // Indexed by the event's kind, so the order here must follow the enumerators. A
                // rename with both sides carries two paths and reads "rename-both ws/kept
                // ws/moved".
                static const char* names[] = {"create-file",     "create-folder", "modify-data",
                                              "modify-metadata", "rename-to",     "rename-from",
                                              "rename-both",     "remove",        "overflow"};
                std::string line = names[static_cast<int>(event->kind)];
                for (const auto& path : event->paths)
                    line += " " + path.lexically_relative(base_).string();
                lines_.push_back(line);
            }
            changed_.notify_all();
        };
    }

    // Waits until `line` has been recorded (10 s at most).
    bool wait_for(const std::string& line)
    {
        // Searches all lines so far, so an event that came before the call counts too. A line
        // recorded earlier would also satisfy a later wait, hence a fresh name for each step.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s,
                                 [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    fs::path base_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

TEST(RecursiveWatch, FollowsFoldersAsTheyAreMadeMovedAndLeft)
{
    TempDir temp;
    fs::create_directories(temp / "ws/kept");
    fs::create_directories(temp / "ws/skipped");
    fs::create_directories(temp / "outside");
    Recorder recorder(temp.path());
    // Moved into the handler below, which leaves the weak pointer as the test's only view of it:
    // it expires when the last copy of the handler is destroyed.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> handler_alive = held;
    auto watch = RecursiveWatch::open(
        temp / "ws", [](std::string_view name) { return name == "skipped"; },
        [record = recorder.handler(), held = std::move(held)](auto event) { record(std::move(event)); });
    ASSERT_TRUE(watch) << watch.error();

    write_file(temp / "ws/kept/a.txt", "a");
    EXPECT_TRUE(recorder.wait_for("create-file ws/kept/a.txt"));
    EXPECT_TRUE(recorder.wait_for("modify-data ws/kept/a.txt"));

    // A folder moved inside the tree is one rename and stays watched.
    fs::rename(temp / "ws/kept", temp / "ws/moved");
    EXPECT_TRUE(recorder.wait_for("rename-both ws/kept ws/moved"));
    // Reported under the new name only if the watch carried the rename over to its own paths.
    fs::remove(temp / "ws/moved/a.txt");
    EXPECT_TRUE(recorder.wait_for("remove ws/moved/a.txt"));

    // Out of the tree and into it: one side each.
    write_file(temp / "ws/leaving.txt", "x");
    fs::rename(temp / "ws/leaving.txt", temp / "outside/leaving.txt");
    EXPECT_TRUE(recorder.wait_for("rename-from ws/leaving.txt"));
    write_file(temp / "outside/in/b.txt", "b");
    fs::rename(temp / "outside/in", temp / "ws/in");
    EXPECT_TRUE(recorder.wait_for("rename-to ws/in"));
    write_file(temp / "ws/in/c.txt", "c");
    EXPECT_TRUE(recorder.wait_for("create-file ws/in/c.txt")) << ::testing::PrintToString(recorder.lines());

    // Nothing below a left-out folder is watched.
    write_file(temp / "ws/skipped/hidden.txt", "h");
    // Written after the hidden file, so once its event is here, one for the hidden file should
    // have been recorded as well.
    write_file(temp / "ws/last.txt", "l");
    EXPECT_TRUE(recorder.wait_for("create-file ws/last.txt"));
    for (const auto& line : recorder.lines())
        EXPECT_EQ(line.find("hidden.txt"), std::string::npos) << line;

    // Once the source is gone, so is its handler: nothing can be called.
    watch->reset();
    EXPECT_TRUE(handler_alive.expired());
}

TEST(RecursiveWatch, AMissingRootIsAnError)
{
    TempDir temp;
    auto watch = RecursiveWatch::open(
        temp / "gone", [](std::string_view) { return false; }, [](auto) {});
    EXPECT_FALSE(watch);
}

}  // namespace
}  // namespace qm
