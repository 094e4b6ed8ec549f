// The real executable, driven over its bridge.

#include "common/command_error.h"
#include "storage/storage_command_errors.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/damaged_store.h"
#include "support/event_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <memory>
#include <set>
#include <vector>

namespace qm::testing {
namespace {

TEST(Application, ServesTheInterfaceAndAnswersCommandsBehindItsToken)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());

    auto page = http_request(app.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");
    const auto& csp = page.headers["content-security-policy"];
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    auto no_token = http_request(app.port(), "POST", "/ipc/phase_one_diagnostic", {}, "{}");
    EXPECT_EQ(no_token.status, 401);
    auto wrong_token = http_request(app.port(), "POST", "/ipc/phase_one_diagnostic",
                                    {{"Authorization", "Bearer " + std::string(64, '0')}}, "{}");
    EXPECT_EQ(wrong_token.status, 401);

    auto unknown = app.invoke("no_such_command", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"("Command no_such_command not found")");

    auto missing = app.invoke("resolve_main_window_close", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(
        missing.body,
        R"("invalid args `request` for command `resolve_main_window_close`: command resolve_main_window_close missing required key request")");

    auto [status, probe] = app.call("phase_one_diagnostic", R"({"probeId":"e2e","renderer":"quillmarrow-webui1"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(boost::json::serialize(probe),
              R"({"probeId":"e2e","renderer":"quillmarrow-webui1","ready":true,"runtime":"beast"})");

    struct stat info {};
    ASSERT_EQ(::stat((data.path() / "bridge.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data.path() / "quillmarrow.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Application, TheTrayQuitEndsTheProcessWithStatusZero)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

// The application runs itself again as it starts; `ps`, `top` and
// `pgrep -x quillmarrow` still find it by its own name.
TEST(Application, TheProcessKeepsTheNameOfItsFile)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    std::ifstream comm("/proc/" + std::to_string(app.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "quillmarrow");
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(Application, QuitThroughTheCloseDecision)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    auto background = app.invoke("resolve_main_window_close", R"({"request":{"action":"background"}})");
    EXPECT_EQ(background.status, 200);
    auto quit = app.invoke("resolve_main_window_close", R"({"request":{"action":"quit"}})");
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(Application, AStoreThatCannotOpenEndsStartUpAndSaysWhy)
{
    TempDir data;
    TempDir logs;
    // A folder where the database file should be makes the store unusable.
    std::filesystem::create_directories(data.path() / "quillmarrow.sqlite");
    LaunchOptions launch;
    launch.stderr_file = logs / "stderr";
    AppProcess app(data.path(), {}, {}, launch);
    EXPECT_FALSE(app.started());
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    auto said = read_file(logs / "stderr");
    EXPECT_NE(said.find("Failed to setup app: storage is unavailable"), std::string::npos) << said;
    EXPECT_NE(said.find("could not be opened: Sqlite("), std::string::npos) << said;
}

// The log alone reaches nobody: the page's first read tells the person.
TEST(Application, APageLearnsAtStartThatTheStoreIsDamagedAndWhatToDo)
{
    TempDir data;
    {
        AppProcess app(data.path());
        ASSERT_TRUE(app.started());
        EXPECT_EQ(app.invoke("phase_three_first_run_status", R"({"request":{}})").body, R"({"completed":false})");
        ASSERT_EQ(app.action("quillmarrow-quit").status, 200);
        ASSERT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    }
    ASSERT_TRUE(damage_a_page_of(data.path() / "quillmarrow.sqlite"));
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    // The whole store is checked after the start; the page hears of it then
    // (and a page that reads later finds it in its first read).
    const auto expected = boost::json::serialize(
        boost::json::value{{"completed", false}, {"storeDamaged", STORE_DAMAGED_MESSAGE}});
    std::string answered;
    EXPECT_TRUE(wait_until(
        [&] {
            answered = app.invoke("phase_three_first_run_status", R"({"request":{}})").body;
            return answered == expected;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << answered;
}

// A write-ahead log damaged after a kill loses acknowledged writes when
// SQLite replays it: the next start says so in the page's first read and
// keeps the log beside the store. After a kill the kernel holds every byte
// written, so the last frame counts like any other. A log cut in its last
// frame may have lost the last write: the page is told that too.
TEST(Application, AWriteAheadLogDamagedAfterAKillIsNamedAndKept)
{
    const std::size_t frame_size = 24 + 4096;
    struct Case {
        const char* what;
        std::size_t from_the_end;  // the frame of the current generation damaged or cut
        bool cut;
        const char* notice;
        const char* logged;
        const char* kept_as;
    };
    const Case cases[] = {
        {"64 bytes of the third-last frame", 3, false,
         "Quillmarrow's stored data is damaged: changes saved shortly before Quillmarrow last stopped could not be "
         "read back and are missing.",
         "quillmarrow.sqlite-wal is damaged", "quillmarrow.sqlite-wal.damaged-"},
        {"64 bytes of the last frame", 1, false,
         "Quillmarrow's stored data is damaged: changes saved shortly before Quillmarrow last stopped could not be "
         "read back and are missing.",
         "quillmarrow.sqlite-wal is damaged", "quillmarrow.sqlite-wal.damaged-"},
        {"the log cut in the middle of its last frame", 1, true,
         "Quillmarrow's stored data may be missing its last change:", "quillmarrow.sqlite-wal is cut short",
         "quillmarrow.sqlite-wal.torn-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        {
            AppProcess app(data.path());
            ASSERT_TRUE(app.started());
            Bridge bridge(app);
            for (int i = 0; i < 5; ++i)
                bridge.ok("phase_twelve_save_skill", R"({"slug":"skill-)" + std::to_string(i) +
                                                         R"(","name":"Skill","description":"","skillMarkdown":"# )" +
                                                         std::string(3000, 'x') + R"("})");
            ::kill(app.pid(), SIGKILL);
            ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30)));
        }
        // A frame of the log's current generation (the frames that carry
        // the header's salts).
        const auto log_file = data.path() / "quillmarrow.sqlite-wal";
        const auto log = read_file(log_file);
        ASSERT_GT(log.size(), 32u);
        std::size_t frames = 0;
        while (32 + (frames + 1) * frame_size <= log.size() &&
               log.compare(32 + frames * frame_size + 8, 8, log, 16, 8) == 0)
            ++frames;
        ASSERT_GE(frames, 3u);
        const auto frame_at = 32 + (frames - c.from_the_end) * frame_size;
        if (c.cut) {
            std::filesystem::resize_file(log_file, frame_at + frame_size / 2);
        } else {
            std::fstream bytes(log_file, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekp(static_cast<std::streamoff>(frame_at + 24 + 700));
            bytes.write(std::string(64, '\x5a').data(), 64);
        }
        TempDir logs;
        AppProcess app(data.path(), {{"XDG_STATE_HOME", logs.path().string()}});
        ASSERT_TRUE(app.started());
        auto [status, answer] = app.call("phase_three_first_run_status", R"({"request":{}})");
        EXPECT_EQ(status, 200);
        ASSERT_TRUE(answer.as_object().contains("storeDamaged")) << boost::json::serialize(answer);
        std::string notice(answer.at("storeDamaged").as_string());
        EXPECT_TRUE(notice.starts_with(c.notice)) << notice;
        // The log names the damage, and SQLite's own word on its recovery.
        auto logged = [&] {
            std::string text;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path()))
                if (entry.is_regular_file())
                    text += read_file(entry.path());
            return text;
        };
        EXPECT_TRUE(wait_until([&] {
            auto text = logged();
            return text.find(c.logged) != std::string::npos && text.find("SQLite: recovered") != std::string::npos;
        })) << logged();
        std::string kept;
        for (const auto& entry : std::filesystem::directory_iterator(data.path()))
            if (entry.path().filename().string().starts_with(c.kept_as))
                kept = entry.path().filename().string();
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(notice.find(kept), std::string::npos) << notice;
    }
}

// The pages of the schema in the database file alone that the write-ahead
// log beside it does not hold (read in a copy: the log would be replayed).
std::vector<std::uint32_t> schema_pages_outside_the_log(const std::filesystem::path& data)
{
    TempDir alone;
    std::filesystem::copy_file(data / "quillmarrow.sqlite", alone / "quillmarrow.sqlite");
    std::vector<std::uint32_t> pages;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((alone / "quillmarrow.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            db, "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema' AND pageno > 1",
            [](void* into, int, char** values, char**) {
                static_cast<std::vector<std::uint32_t>*>(into)->push_back(std::stoul(values[0]));
                return 0;
            },
            &pages, nullptr);
    sqlite3_close(db);
    const auto log = read_file(data / "quillmarrow.sqlite-wal");
    std::erase_if(pages, [&](std::uint32_t page) {
        for (std::size_t at = 32; at + 24 + 4096 <= log.size(); at += 24 + 4096) {
            std::uint32_t in_frame = 0;
            for (std::size_t i = 0; i < 4; ++i)
                in_frame = in_frame << 8 | static_cast<unsigned char>(log[at + i]);
            if (in_frame == page)
                return true;
        }
        return false;
    });
    return pages;
}

// A killed run leaves its address, its browser broker's address and the
// store's running mark; a start that the damaged store then refuses keeps
// none of them, nor its own copy of the log: only what the refusal names.
TEST(Application, AStartRefusedForADamagedStoreLeavesNoFilesOfItsOwn)
{
    TempDir data;
    {
        AppProcess app(data.path());
        ASSERT_TRUE(app.started());
        ASSERT_EQ(app.action("quillmarrow-quit").status, 200);
        ASSERT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    }
    {
        AppProcess app(data.path());
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        bridge.ok("phase_twelve_save_skill",
                  R"({"slug":"skill-0","name":"Skill","description":"","skillMarkdown":"# )" + std::string(3000, 'x') +
                      R"("})");
        ::kill(app.pid(), SIGKILL);
        ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30)));
    }
    const auto left = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data.path()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto killed = left();
    for (const char* name : {"bridge.json", "browser-broker.json", "quillmarrow.running", "quillmarrow.sqlite-wal"})
        ASSERT_TRUE(killed.contains(name)) << name;
    // A page of the schema that only the file holds, as a failing disk
    // leaves it.
    const auto pages = schema_pages_outside_the_log(data.path());
    ASSERT_FALSE(pages.empty());
    {
        std::fstream bytes(data.path() / "quillmarrow.sqlite", std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(pages.back() - 1) * 4096);
        bytes.write(std::string(4096, '\x5a').data(), 4096);
    }

    TempDir logs;
    LaunchOptions launch;
    launch.stderr_file = logs / "stderr";
    AppProcess app(data.path(), {{"XDG_STATE_HOME", logs.path().string()}}, {}, launch);
    EXPECT_FALSE(app.started());
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    auto said = read_file(logs / "stderr");
    EXPECT_NE(said.find(std::string("Failed to setup app: ") + STORE_DAMAGED_MESSAGE), std::string::npos) << said;
    // The next start checks the store all the same: no finished check is on record.
    auto after = left();
    EXPECT_FALSE(after.contains("quillmarrow.checked"));
    for (const auto& name : after) {
        EXPECT_FALSE(name == "bridge.json" || name == "browser-broker.json" || name == "quillmarrow.running" ||
                     name.starts_with("quillmarrow.sqlite-wal.start-"))
            << name;
    }
}

// A data folder of its own, with the welcome's marker and the workspaces
// elsewhere: a store emptied there is named all the same.
TEST(Application, AStoreEmptiedInItsOwnDataFolderIsNamed)
{
    TempDir data;
    {
        AppProcess app(data.path());
        ASSERT_TRUE(app.started());
        ASSERT_EQ(app.action("quillmarrow-quit").status, 200);
        ASSERT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    }
    std::filesystem::resize_file(data.path() / "quillmarrow.sqlite", 0);
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    auto [status, answer] = app.call("phase_three_first_run_status", R"({"request":{}})");
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(answer.as_object().contains("storeDamaged")) << boost::json::serialize(answer);
    std::string notice(answer.at("storeDamaged").as_string());
    EXPECT_TRUE(notice.starts_with("Quillmarrow's stored data was found empty")) << notice;
}

TEST(Application, ASecondStartOnTheSameDataFolderBringsTheFirstForwardAndEnds)
{
    TempDir data;
    AppProcess first(data.path());
    ASSERT_TRUE(first.started());
    const auto address = read_file(data.path() / "bridge.json");
    // Hidden, as "Keep running in the tray" leaves it; headless there is
    // nothing to show, and the second start still succeeds.
    EXPECT_EQ(first.invoke("resolve_main_window_close", R"({"request":{"action":"background"}})").status, 200);

    {
        AppProcess second(data.path());
        EXPECT_FALSE(second.started());
        EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
        EXPECT_NE(second.output().find(
                      "Quillmarrow is already running at http://127.0.0.1:" + std::to_string(first.port()) +
                      " with the data directory " + data.path().string() + "; its window was brought forward.\n"),
                  std::string::npos)
            << second.output();
        EXPECT_EQ(second.output().find(first.token()), std::string::npos);
    }
    EXPECT_EQ(read_file(data.path() / "bridge.json"), address);
    EXPECT_EQ(first.call("phase_one_diagnostic", R"({"probeId":"e2e","renderer":"quillmarrow-webui1"})").first, 200);

    // Once the first has quit, the folder is free again.
    EXPECT_EQ(first.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bridge.json"));
    AppProcess third(data.path());
    EXPECT_TRUE(third.started());
}

// A process that holds the folder's lock but never answers (here: the test
// itself) is named, and the second start ends with a failure.
TEST(Application, ASecondStartThatCannotReachTheFirstSaysWhyAndFails)
{
    TempDir data;
    TempDir logs;
    int lock = ::open((data.path() / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    LaunchOptions launch;
    launch.stderr_file = logs / "stderr";
    AppProcess second(data.path(), {}, {}, launch);
    EXPECT_FALSE(second.started());
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 1);
    auto said = read_file(logs / "stderr");
    EXPECT_NE(said.find("Quillmarrow is already running with the data directory " + data.path().string() +
                        "; quit it first, or start this one with another QUILLMARROW_DATA_DIR\n"
                        "It could not be asked to show its window: it has not published its address in " +
                        (data.path() / "bridge.json").string()),
              std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(data.path() / "bridge.json"));
    ::close(lock);
}

TEST(Application, TheCloseRequestTellsThePageThatNoTrayHostShowsTheTray)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    EventSocket events(app.port(), app.token());
    auto close = http_request(app.port(), "POST", "/ipc/plugin:window%7Cclose",
                              {{"Authorization", "Bearer " + app.token()}, {"X-Quillmarrow-Window", "main"}}, "{}");
    EXPECT_EQ(close.status, 200);
    EXPECT_EQ(boost::json::serialize(events.next("main-window-close-requested")), R"({"trayAvailable":false})");
}

TEST(Application, ItsFoldersArePrivateWhateverTheUmask)
{
    TempDir data;
    ASSERT_EQ(::chmod(data.path().c_str(), 0777), 0);
    LaunchOptions launch;
    launch.umask = 0;
    AppProcess app(data.path(), {}, {}, launch);
    ASSERT_TRUE(app.started());
    for (const auto& folder : {data.path(), data.path() / "browser-profiles"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

// With the usual open-file limit lowered, more connections than the
// process may open send a partial header and keep trickling; calls with the
// token are still answered.
TEST(Application, AFloodOfTricklingConnectionsDoesNotLockOutCalls)
{
    // The test itself holds one socket per connection.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_cur, 1024u);

    TempDir data;
    LaunchOptions launch;
    launch.open_file_limit = 256;
    AppProcess app(data.path(), {}, {}, launch);
    ASSERT_TRUE(app.started());
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 600; ++i) {
        flood.push_back(std::make_unique<RawConnection>(app.port()));
        ASSERT_TRUE(flood.back()->connected());
        flood.back()->send("POST /ipc/phase_one_diagnostic HTTP/1.1\r\nHo");
    }
    const std::string probe = R"({"probeId":"e2e","renderer":"quillmarrow-webui1"})";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(app.call("phase_one_diagnostic", probe).first, 200);
        for (auto& connection : flood)
            connection->send("s");
    }
    flood.clear();
    EXPECT_EQ(app.call("phase_one_diagnostic", probe).first, 200);
}

}  // namespace
}  // namespace qm::testing
