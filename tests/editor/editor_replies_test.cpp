// The replies of the editor's commands as the command rows write them: every
// member, null where a value is missing, numbers as numbers.

#include "common/json/record.h"
#include "editor/editor_drafts.h"
#include "editor/editor_fixture.h"
#include "editor/workspace_file_commands.h"
#include "editor/workspace_search_commands.h"
#include "editor/workspace_watcher.h"
#include "editor/workspace_watcher_commands.h"
#include "support/wait.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

namespace qm {
namespace {

using namespace testing;
namespace json = boost::json;

// Runs editor commands against a small workspace and compares each JSON reply with an expected
// text. A table pairs a name with a function that produces the reply and the text it should match;
// the loop at the end calls the functions in table order, normalizes what they return and
// compares. Searches and watchers are started afresh by two lambdas whenever a case needs an id,
// whereas the draft cases share one stored draft and depend on their order.
constexpr std::int64_t FIXED_MTIME_SECONDS = 1'700'000'000;

template <class Reply, class Error>
json::value written(const Result<Reply, Error>& result)
{
    // A failed command becomes a plain string, which matches none of the expected texts, so the
    // case shows up as a mismatch under its name instead of ending the run.
    if (!result)
        return json::value("failed");
    return record::write(*result);
}

// Values that differ from run to run become fixed markers: the workspace
// folder "$ROOT", fresh ids "<id>" and the clock's times 0.
json::value normalized(json::value value, const std::string& root)
{
    // Works down through objects and arrays. The ids and times are recognised by member name at
    // whatever depth they sit, and their old value is not looked at.
    if (auto* object = value.if_object()) {
        for (auto& entry : *object) {
            if (entry.key() == "searchId" || entry.key() == "watcherId")
                entry.value() = "<id>";
            else if (entry.key() == "updatedAt")
                entry.value() = 0;
            else
                entry.value() = normalized(std::move(entry.value()), root);
        }
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array)
            element = normalized(std::move(element), root);
    } else if (auto* text = value.if_string()) {
        std::string_view view(*text);
        // substr shortens its range for texts smaller than the root, so they simply fail to match.
        // With root "/tmp/a/ws", "/tmp/a/ws/src" becomes "$ROOT/src".
        if (view.substr(0, root.size()) == root)
            return json::value("$ROOT" + std::string(view.substr(root.size())));
    }
    return value;
}

class EditorReplies : public EditorTest {
protected:
    void SetUp() override
    {
        // The base must run first: it creates the workspace folder and the services, and the file
        // below goes into that folder.
        EditorTest::SetUp();
        write_file(file("src/main.rs"), "fn main() {}\n");
        // The first entry is the access time and the second the modification time. Fixing the
        // latter lets the stat case expect an exact number: 1700000000 seconds are reported as
        // 1700000000000 milliseconds.
        struct timespec times[2] = {{FIXED_MTIME_SECONDS, 0}, {FIXED_MTIME_SECONDS, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file("src/main.rs").c_str(), times, 0), 0);
    }

    // Resolves links in the temporary path, so that the prefix is spelled like the resolved paths
    // in the replies.
    std::string root() const { return std::filesystem::canonical(root_).string(); }

    // The last page, holding the hits of every page.
    json::value poll_until_done(const std::string& search_id)
    {
        json::value page;
        // Hits may be spread over several polls, and how they are spread depends on timing, so
        // they are gathered here across pages.
        json::array hits;
        wait_until([&] {
            page = written(poll_workspace_search(services(), {"w", search_id, 1000, std::nullopt}));
            // A failed poll gives the string from written, which has no members to read; stopping
            // here returns it as it is.
            if (!page.is_object())
                return true;
            for (const auto& hit : page.at("results").as_array())
                hits.push_back(hit);
            return page.at("done").as_bool();
        });
        // Puts the gathered hits into the last page, whose other members already describe the
        // finished search. If waiting ends early, "done" is still false and the comparison fails.
        if (page.is_object())
            page.as_object()["results"] = std::move(hits);
        return page;
    }
};

TEST_F(EditorReplies, AsTheRowsWriteThem)
{
    // Every call starts another search, so the cases for paging and cancelling do not disturb each
    // other.
    auto search_id = [&] {
        auto started = start_workspace_search(services(), {"w", "main", std::string("content")});
        return started ? started->search_id : std::string();
    };
    auto watcher_id = [&] {
        auto started = start_workspace_watcher(services(), {"w", 0});
        return started ? started->watcher_id : std::string();
    };
    // Line and column count from 1: "main" begins after the three characters "fn ", hence column
    // 4. The preview leaves out the newline.
    const std::string hit = R"({"column":4,"line":1,"name":"main.rs","preview":"fn main() {}",)"
                            R"("relativePath":"src/main.rs"})";
    struct Case {
        const char* name;
        std::function<json::value()> reply;
        std::string expected;
    };
    // The functions run only in the loop below, not while the table is built. Keep the draft cases
    // in sequence: save, load, delete, then load again expecting null. Moved around, they would
    // find the wrong state.
    const Case cases[] = {
        {"stat of a file",
         [&] {
             // The size is 13: twelve characters of "fn main() {}" and the newline.
             return written(stat_workspace_file_command(services(), {"w", "src/main.rs"}));
         },
         R"({"exists":true,"modifiedAt":1700000000000,"size":13})"},
        {"stat of nothing",
         [&] {
             // A missing file is a successful answer with "exists" false, not a failure.
             return written(stat_workspace_file_command(services(), {"w", "gone"}));
         },
         R"({"exists":false,"modifiedAt":null,"size":null})"},
        {"folder listing",
         [&] {
             // The empty path stands for the workspace folder itself. Only its direct children are
             // listed, so main.rs inside src does not appear.
             return written(list_workspace_directory_command(services(), {"w", ""}));
         },
         R"([{"absolutePath":"$ROOT/src","isSymbolicLink":false,"kind":"directory","name":"src",)"
         R"("relativePath":"src"}])"},
        {"content search",
         [&] {
             // With no mode given the search looks at contents, which is why the same hit as in
             // the paged search is expected.
             return written(search_workspace_files(services(), {std::nullopt, "main", "w"}));
         },
         "[" + hit + "]"},
        {"file search",
         [&] {
             // Matches file names, so there is no position or preview and those members are null.
             return written(search_workspace_files(services(), {std::string("files"), "main", "w"}));
         },
         R"([{"column":null,"line":null,"name":"main.rs","preview":null,"relativePath":"src/main.rs"}])"},
        {"search started",
         [&] {
             return json::value{{"searchId", search_id()}};
         },
         R"({"searchId":"<id>"})"},
        {"search page", [&] { return poll_until_done(search_id()); },
         R"({"results":[)" + hit + R"(],"status":"completed","done":true,"error":null,"truncated":false})"},
        {"search cancelled",
         [&] {
             return written(cancel_workspace_search(services(), {"w", search_id()}));
         },
         "true"},
        {"draft saved",
         [&] {
             return written(save_editor_draft(services(), {"w", "src/main.rs", "x", std::nullopt, 5}));
         },
         R"({"workspaceId":"w","relativePath":"src/main.rs","content":"x","baseRevision":null,"baseModifiedAt":5,)"
         R"("updatedAt":0})"},
        {"draft loaded",
         [&] {
             return written(load_editor_draft(services(), {"w", "src/main.rs"}));
         },
         R"({"workspaceId":"w","relativePath":"src/main.rs","content":"x","baseRevision":null,"baseModifiedAt":5,)"
         R"("updatedAt":0})"},
        {"draft deleted",
         [&] {
             return written(delete_editor_draft(services(), {"w", "src/main.rs"}));
         },
         "true"},
        {"no draft",
         [&] {
             return written(load_editor_draft(services(), {"w", "src/main.rs"}));
         },
         "null"},
        {"watcher started",
         [&] {
             return written(start_workspace_watcher(services(), {"w", 0}));
         },
         R"({"watcherId":"<id>","workspacePath":"$ROOT"})"},
        {"watcher polled",
         [&] {
             // No changes are made after the watcher starts, and the zero wait ends at once, so
             // the reply is an empty, timed-out page.
             return written(poll_workspace_watcher(services(), {"w", watcher_id(), 0}));
         },
         R"({"events":[],"timedOut":true,"stopped":false,"error":null,"rescanRequired":false})"},
        {"watcher stopped",
         [&] {
             return written(stop_workspace_watcher(services(), {"w", watcher_id()}));
         },
         "true"},
        {"watcher events",
         [] {
             // Built by hand rather than by changing files, so the result does not hang on how or
             // when the system reports changes.
             WorkspaceWatcherPollResult result;
             // A rename carries the old path and is written with "from"; the removal below has
             // none, and the member is left out instead of being null.
             result.events.push_back({"b.txt", {WatcherChangeKind::Type::Renamed, "a.txt"}, "abc"});
             result.events.push_back({"c", {WatcherChangeKind::Type::Removed, {}}, std::nullopt});
             result.error = "lost";
             result.rescan_required = true;
             return record::write(result);
         },
         R"({"events":[{"path":"b.txt","kind":{"type":"renamed","from":"a.txt"},"revision":"abc"},)"
         R"({"path":"c","kind":{"type":"removed"},"revision":null}],"timedOut":false,"stopped":false,)"
         R"("error":"lost","rescanRequired":true})"},
    };
    // Both sides are compared as JSON values, so spacing and the order of members do not count.
    // Only the reply is normalized; the expected texts already hold the markers.
    for (const auto& c : cases)
        EXPECT_EQ(normalized(c.reply(), root()), json::parse(c.expected)) << c.name;
}

}  // namespace
}  // namespace qm
