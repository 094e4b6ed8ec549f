// The chat log: appends with their settings refresh and one announcement,
// the bounded reader that folds tool calls, and tool activity records.

#include "agent_fixture.h"

#include "personal_agents/chat_log.h"

#include <fstream>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Checks how chat records are written, read back and built from tool updates. Appending is judged
// by the raw lines on disk, the refreshed settings and the number of announcements, while reading
// is tried on files written by hand with broken, repeated and far too many lines. This helper
// returns the lines unparsed and unfolded, so a test sees what was really written.
std::vector<std::string> lines_of(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ChatLog, AppendsOneLineRefreshesThePreviewAndAnnouncesOnce)
{
    AgentFixture fixture;
    auto id = fixture.create("Ada");
    std::string long_text;
    // Each of these letters takes two bytes in UTF-8, so the text has 340 bytes. The preview of
    // 320 bytes checked below is 160 whole letters, with none cut in half.
    for (int i = 0; i < 170; ++i)
        long_text += "\u00e9";
    auto record = new_chat_message("user", long_text, nullptr);
    ASSERT_TRUE(append_chat_record(*fixture.service, fixture.data.path(), id, std::nullopt, record));
    auto folder = fixture.data / "agents" / id;
    auto lines = lines_of(folder / "chat.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    // The text itself has no spaces, so any space found would come from the JSON layout; records
    // are stored compactly.
    EXPECT_EQ(lines[0].find(' '), std::string::npos);
    EXPECT_EQ(json::parse(lines[0]), record);
    auto settings = json::parse(read_file(folder / "settings.json"));
    EXPECT_EQ(settings.at("preview").as_string().size(), 320u);
    // The settings take the record's own time rather than a second reading of the clock, so the
    // two match exactly.
    EXPECT_EQ(settings.at("updatedAt"), record.at("createdAt"));
    auto events = fixture.announced.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("groupId"), nullptr);
    EXPECT_EQ(events[0].at("entry"), record);
    EXPECT_EQ(record.at("authorId"), nullptr);
}

TEST(ChatLog, AGroupRecordGoesToBothLogsWithOneAnnouncement)
{
    AgentFixture fixture;
    auto id = fixture.create("Ada");
    const std::string group = "5b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b";
    auto group_folder = fixture.data / "agent-groups" / group;
    // The group is set up by hand. A folder and settings with just an id are enough for the append
    // to add the preview.
    fs::create_directories(group_folder);
    ASSERT_TRUE(write_settings_atomically(group_folder / "settings.json", json::object{{"id", group}}));
    auto record = new_chat_message("user", "hello group", nullptr);
    ASSERT_TRUE(append_chat_record(*fixture.service, fixture.data.path(), id, group, record));
    // Comparing the raw lines shows that both logs got the identical record, with the same id and
    // time.
    EXPECT_EQ(lines_of(group_folder / "chat.jsonl"), lines_of(fixture.data / "agents" / id / "chat.jsonl"));
    EXPECT_EQ(json::parse(read_file(group_folder / "settings.json")).at("preview"), "hello group");
    auto events = fixture.announced.snapshot();
    // Two files were written, yet listeners hear of the record once, under the group's id.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("groupId"), group.c_str());
}

TEST(ChatLog, ReadsTheLastWholeLinesOfItsWindowAndFoldsToolCalls)
{
    TempDir folder;
    auto path = folder / "chat.jsonl";
    // A log that does not exist yet reads as empty, not as an error.
    EXPECT_EQ(read_chat_log(path)->size(), 0u);
    {
        std::ofstream out(path);
        out << R"({"id":"a","role":"activity","tool":{"id":"t1","status":"pending"},"text":"Read file"})"
            << "\n";
        out << "not json\n";
        out << R"({"id":"m","role":"user","text":"hi"})"
            << "\n";
        out << R"({"id":"a","role":"activity","tool":{"id":"t1","status":"completed"},"text":"Read file"})"
            << "\n";
        out << R"({"id":"m","role":"user","text":"again"})"
            << "\n";
    }
    auto records = read_chat_log(path);
    ASSERT_TRUE(records);
    // Five lines give three records. The broken line is skipped and the two versions of activity
    // "a" become one, while both "m" records stay although they share an id, because only tool
    // calls are folded.
    ASSERT_EQ(records->size(), 3u);
    // The newer version takes the place of the older one, so the call stays where it first
    // appeared.
    EXPECT_EQ(records->at(0).at("tool").at("status"), "completed");
    EXPECT_EQ(records->at(2).at("text"), "again");

    {
        std::ofstream out(path, std::ios::trunc);
        for (int i = 0; i < 450; ++i)
            out << R"({"id":")" << i << R"(","role":"user","text":"x"})"
                << "\n";
    }
    records = read_chat_log(path);
    ASSERT_EQ(records->size(), 400u);
    // Of 450 records the newest 400 are kept, so the first one left is 450 - 400 = 50.
    EXPECT_EQ(records->at(0).at("id"), "50");

    // 3 MiB: only whole records of the last 2 MiB.
    {
        std::ofstream out(path, std::ios::trunc);
        std::string filler(1'000, 'f');
        // Writes 3,144 records of a little over 1,000 bytes. The last 2 MiB hold about 2,000 of
        // them, so the limit of 400 still decides the count, and the window may begin in the
        // middle of a record.
        for (int i = 0; i < 3 * 1'048; ++i)
            out << R"({"id":")" << i << R"(","role":"user","text":")" << filler << "\"}\n";
    }
    records = read_chat_log(path);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 400u);
    // Ids start at 0, so the last is 3,143; the newest record must survive the cut at the front.
    EXPECT_EQ(records->back().at("id"), std::to_string(3 * 1'048 - 1).c_str());
}

TEST(ToolActivity, BuildsVersionsOfOneToolCall)
{
    json::object settings{{"id", "agent-1"}, {"name", "Ada"}};
    // Without a toolCallId an update cannot be matched to a call, so no record is made.
    EXPECT_FALSE(record_tool_activity(nullptr, json::object{{"title", "x"}}, settings));
    auto first = record_tool_activity(nullptr,
                                      json::object{{"toolCallId", "t1"},
                                                   {"title", "Read file"},
                                                   {"rawInput", json::object{{"path", "a.md"}}}},
                                      settings);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("role"), "activity");
    EXPECT_EQ(first->at("authorName"), "Ada");
    // Structured input is stored as its JSON text.
    EXPECT_EQ(first->at("tool").at("input"), R"({"path":"a.md"})");
    // Passing the previous version makes this an update: the record keeps its id, and the title
    // missing from this update is carried over.
    auto second = record_tool_activity(&*first,
                                       json::object{{"toolCallId", "t1"},
                                                    {"status", "completed"},
                                                    {"content", json::array{json::object{{"type", "diff"},
                                                                                         {"path", "a.md"},
                                                                                         {"oldText", "x"},
                                                                                         {"newText", "y"}}}}},
                                       settings);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("id"), first->at("id"));
    EXPECT_EQ(second->at("text"), "Read file");
    EXPECT_EQ(second->at("tool").at("status"), "completed");
    // A diff is flattened into plain text: the path, then the old and the new content under their
    // own headings.
    EXPECT_EQ(second->at("tool").at("output"), "a.md\nBefore:\nx\nAfter:\ny");

    auto clipped = record_tool_activity(nullptr, json::object{{"toolCallId", "t2"}, {"title", std::string(2'001, 'z')}},
                                        settings);
    // One character over the limit. The first 2,000 are kept and the marker is added after them,
    // so the stored text is slightly longer than the limit.
    EXPECT_EQ(clipped->at("text"), (std::string(2'000, 'z') + "\n\u2026 truncated").c_str());
}

}  // namespace
}  // namespace qm::testing
