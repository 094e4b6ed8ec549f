// The agent store: identifiers, required texts, the ordered checks of save,
// the files it writes and their permissions, list and archive.

#include "agent_fixture.h"

#include "personal_agents/agent_store.h"

#include <sys/stat.h>

#include <fstream>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs the agent store against real files and compares refusals with their exact sentences. A
// draft goes through save_agent, which checks it and writes a folder named by the agent's
// identifier under agents; the tests then read that folder back, change it or plant entries beside
// it before saving, listing or archiving again. Running turns live in the service's shared map,
// which a test fills by hand to block edits. Permissions are read without following symbolic
// links, so a link would show its own mode and not its target's.
mode_t mode_of(const fs::path& path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // The mask drops the file type but keeps the set-user, set-group and sticky bits, so a
    // comparison with 0700 also proves that those are unset.
    return status.st_mode & 07777;
}

// Refused are a version 1 identifier, an empty text, a relative path and a leading space, so the
// input is not trimmed first.
TEST(AgentIdentifiers, AcceptTheFourFormsOfAVersionFourUuid)
{
    const std::string canonical = "0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b";
    for (std::string text : {canonical, std::string("{0B0A8A2E-6A3C-4E7F-9D7B-1C2D3E4F5A6B}"),
                             std::string("0b0a8a2e6a3c4e7f9d7b1c2d3e4f5a6b"),
                             std::string("urn:uuid:0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b")}) {
        auto parsed = parse_agent_id(text);
        ASSERT_TRUE(parsed) << text;
        // Every accepted form must give the same text, because the identifier names the agent's
        // folder.
        EXPECT_EQ(*parsed, canonical);
    }
    for (std::string text :
         {"0b0a8a2e-6a3c-1e7f-9d7b-1c2d3e4f5a6b", "", "../x", " 0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b"})
        EXPECT_EQ(parse_agent_id(text).error(), "The agent identifier is invalid.") << text;
}

TEST(RequiredTexts, AreTrimmedAndMeasuredInBytes)
{
    struct Case {
        json::value value;
        bool accepted;
    };
    // The euro sign takes three bytes in UTF-8, so 27 of them make 81 bytes: far fewer than 80
    // characters, yet one byte over the limit.
    std::string three_bytes;
    for (int i = 0; i < 27; ++i)
        three_bytes += "\u20ac";
    // 80 bytes fit and 81 do not. Spaces alone leave nothing after trimming, and the explicit
    // length of 3 keeps the zero byte inside the text, which would otherwise end at "a".
    std::vector<Case> cases{{json::value(std::string(80, 'a')), true},
                            {json::value(std::string(81, 'a')), false},
                            {json::value(three_bytes), false},
                            {json::value("   "), false},
                            {json::value(std::string("a\0b", 3)), false},
                            {json::value(7), false}};
    for (const auto& c : cases) {
        auto read = read_text_field(json::object{{"name", c.value}}, "name", 80);
        EXPECT_EQ(bool(read), c.accepted) << json::serialize(c.value);
        if (!read) {
            EXPECT_EQ(read.error(), "Enter a valid name (up to 80 characters).");
        }
    }
    EXPECT_EQ(*read_text_field(json::object{{"name", "  Ada  "}}, "name", 80), "Ada");
}

TEST(SavingAnAgent, RefusesInvalidDraftsWithTheirSentence)
{
    AgentFixture fixture;
    // The key names the one draft field that value replaces.
    struct Case {
        std::string key;
        json::value value;
        std::string error;
    };
    // The face cases go one step further each time: not an object, an unknown shape, then a valid
    // shape and eyes with a bad color. A color needs more than three hex digits, and a color name
    // is refused. "High" and "Hermes" fail because values are compared with their case.
    std::vector<Case> cases{
        {"title", json::value(std::string(121, 't')), "The title is invalid."},
        {"model", json::value(std::string(201, 'm')), "The model is invalid."},
        {"face", json::value("round"), "The face settings are invalid."},
        {"face", json::object{{"locked", false}, {"shape", "blob"}, {"eyes", "dots"}},
         "The face settings are invalid."},
        {"face", json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}, {"color", "#abc"}},
         "The face color is invalid."},
        {"face", json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}, {"color", "red"}},
         "The face color is invalid."},
        {"reasoningEffort", json::value(3), "The reasoning effort is invalid."},
        {"reasoningEffort", json::value("High"), "Choose a supported reasoning effort for Hermes."},
        {"timezone", json::value("Mars/Base"), "Choose a valid timezone."},
        {"runtime", json::value("Hermes"), "Choose Hermes Agent or Goose."},
    };
    for (const auto& c : cases) {
        // A fresh draft for each case, so just one field is wrong and the sentence can only come
        // from that field.
        auto draft = AgentFixture::draft("Ada");
        draft[c.key] = c.value;
        auto saved = save_agent(*fixture.service, fixture.environment, json::object{{"draft", draft}});
        ASSERT_FALSE(saved) << c.key;
        EXPECT_EQ(saved.error(), c.error) << c.key;
    }
    auto goose = AgentFixture::draft("Ada", "goose");
    // The next test saves "high" for its default draft, so the refusal here comes from the runtime
    // and not from the value.
    goose["reasoningEffort"] = "high";
    EXPECT_EQ(save_agent(*fixture.service, fixture.environment, json::object{{"draft", goose}}).error(),
              "Choose a supported reasoning effort for Hermes.");
    goose["reasoningEffort"] = "";
    EXPECT_TRUE(save_agent(*fixture.service, fixture.environment, json::object{{"draft", goose}}));
    EXPECT_FALSE(fs::exists(fixture.data / "agents" / "x"));
}

TEST(SavingAnAgent, CreatesAPrivateFolderWithMemoryAndSettings)
{
    AgentFixture fixture;
    // The configuration must be in the home folder before the save, which copies it into the
    // agent's own runtime folder. It is made readable by everyone to show that the copy does not
    // take over that mode.
    fs::create_directories(fixture.runtimes.home / ".hermes");
    write_file(fixture.runtimes.home / ".hermes" / "config.yaml", "provider: test\n");
    ::chmod((fixture.runtimes.home / ".hermes" / "config.yaml").c_str(), 0644);
    // The spaces around the name must be gone in the saved record.
    auto draft = AgentFixture::draft("  Ada  ");
    draft["timezone"] = "Europe/Paris";
    draft["reasoningEffort"] = "high";
    auto saved = save_agent(*fixture.service, fixture.environment, json::object{{"draft", draft}});
    ASSERT_TRUE(saved) << saved.error();
    auto id = std::string(saved->at("id").as_string());
    auto folder = fixture.data / "agents" / id;
    EXPECT_EQ(saved->at("name"), "Ada");
    EXPECT_EQ(saved->at("status"), "idle");
    EXPECT_EQ(saved->at("preview"), "");
    EXPECT_EQ(saved->at("title"), nullptr);
    EXPECT_EQ(saved->at("skillIds"), json::array());
    EXPECT_EQ(saved->at("folder"), folder.string().c_str());
    EXPECT_EQ(read_file(folder / "files" / "MEMORY.md"), std::string(INITIAL_MEMORY));
    // The line above compares with the constant itself and would pass after any change to it; the
    // byte count notices a change in length.
    EXPECT_EQ(read_file(folder / "files" / "MEMORY.md").size(), 69u);
    // Only the owner may enter the folders, down to the runtime's own.
    for (const auto& path : {folder, folder / "files", folder / "runtime", folder / "runtime" / "hermes"})
        EXPECT_EQ(mode_of(path), 0700u) << path;
    // The copied configuration started as 0644 and must end as 0600, like the files the store
    // creates.
    for (const auto& path :
         {folder / "settings.json", folder / "files" / "MEMORY.md", folder / "runtime" / "hermes" / "config.yaml"})
        EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(read_file(folder / "runtime" / "hermes" / "config.yaml"), "provider: test\n");
    // Indented, keys sorted, no final line break.
    auto text = read_file(folder / "settings.json");
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_NE(text.back(), '\n');
    // The returned record is what the file holds, with nothing added only for the caller.
    EXPECT_EQ(json::parse(text), *saved);

    // An update keeps what it does not set and refuses a missing agent.
    auto stored = json::parse(text).as_object();
    // A key that no draft sets, written straight into the file. It shows that an update merges
    // into the stored record instead of building a new one.
    stored["extra"] = "kept";
    ASSERT_TRUE(write_settings_atomically(folder / "settings.json", stored));
    auto renamed = AgentFixture::draft("Grace");
    // The identifier is given in braces, so the update must normalize it to find the existing
    // folder.
    auto updated = save_agent(*fixture.service, fixture.environment,
                              json::object{{"draft", renamed}, {"id", "{" + id + "}"}});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->at("extra"), "kept");
    EXPECT_EQ(updated->at("id"), id.c_str());
    // An update keeps the creation time along with the identifier.
    EXPECT_EQ(updated->at("createdAt"), saved->at("createdAt"));
    // The identifier is well formed but has no folder. An update must fail then, not create an
    // agent under an identifier chosen by the caller.
    auto missing = save_agent(*fixture.service, fixture.environment,
                              json::object{{"draft", renamed}, {"id", "0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b"}});
    EXPECT_EQ(missing.error(), "The saved agent could not be read.");
}

TEST(SavingAnAgent, IsRefusedWhileItsTurnRuns)
{
    AgentFixture fixture;
    auto id = fixture.create("Ada");
    (*fixture.service->turns.lock())[id] = RunningAgentTurn{};
    // The map entry alone marks the agent as running; no turn was started. The lock taken to add
    // it was a temporary and is gone by now, so the save can take it.
    auto saved = save_agent(*fixture.service, fixture.environment,
                            json::object{{"draft", AgentFixture::draft("Ada")}, {"id", id}});
    EXPECT_EQ(saved.error(), "Wait for this agent to finish before editing its settings.");
    // Archiving looks at the same entry but answers with its own sentence.
    EXPECT_EQ(archive_agent(*fixture.service, fixture.data.path(), json::object{{"id", id}}).error(),
              "Stop the agent before archiving it.");
}

TEST(SavingAnAgent, RefusesARuntimeThatFailsItsCheck)
{
    AgentFixture fixture;
    // Set before the save, because the save itself runs the check. As the last declared of the two
    // objects it is destroyed before the fixture.
    ScopedVariable failing("FAKE_ACP_CHECK_FAIL", "1");
    auto saved = save_agent(*fixture.service, fixture.environment,
                            json::object{{"draft", AgentFixture::draft("Ada", "goose")}});
    EXPECT_EQ(saved.error(), "Goose's agent protocol is unavailable. Update Goose, then check again.");
}

TEST(ListingAgents, SkipsWhatIsNotALiveAgentAndArchivingIsFinal)
{
    AgentFixture fixture;
    // With no agent created yet, the list is empty and not an error.
    EXPECT_EQ(list_agent_folders(*fixture.service, fixture.data.path())->size(), 0u);
    auto kept = fixture.create("Kept");
    auto archived = fixture.create("Archived");
    auto agents = fixture.data / "agents";
    // Entries that listing must pass over: a name with a prefix before the identifier, a version 1
    // identifier, a valid identifier without settings, and a plain file. None of them may turn the
    // whole list into an error.
    fs::create_directories(agents / ("deleting-" + kept));
    fs::create_directories(agents / "0b0a8a2e-6a3c-1e7f-9d7b-1c2d3e4f5a6b");
    fs::create_directories(agents / "0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b");
    write_file(agents / "stray.txt", "x");
    ASSERT_TRUE(archive_agent(*fixture.service, fixture.data.path(), json::object{{"id", archived}}));
    // A second archive is refused, so the first one is not silently repeated.
    EXPECT_EQ(archive_agent(*fixture.service, fixture.data.path(), json::object{{"id", archived}}).error(),
              "This agent is archived.");
    auto listed = list_agent_folders(*fixture.service, fixture.data.path());
    ASSERT_TRUE(listed);
    // Only the kept agent remains, so the archived one is left out too.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).at("id"), kept.c_str());
    EXPECT_EQ(listed->at(0).at("status"), "idle");
    // The key is present and null while no turn runs.
    EXPECT_EQ(listed->at(0).at("progress"), nullptr);
}

TEST(SettingsFiles, AreCappedAt256000Bytes)
{
    TempDir folder;
    auto path = folder / "settings.json";
    // Two quotes and 255,998 letters make exactly 256,000 bytes, the largest file that is read.
    std::string exact = "\"" + std::string(256'000 - 2, 'x') + "\"";
    write_file(path, exact);
    EXPECT_TRUE(read_settings_file(path));
    // The added space leaves the JSON valid but brings the file to 256,001 bytes, so the limit
    // counts raw bytes, not the parsed value.
    write_file(path, exact + " ");
    EXPECT_EQ(read_settings_file(path).error(), "The saved settings are too large.");
    write_file(path, "{nope");
    EXPECT_EQ(read_settings_file(path).error(), "The saved settings are invalid.");
    write_file(path, "{\"a\":1}");
    // The text has 256,000 bytes and its quotes add two, so the limit applies to the serialized
    // form.
    auto refused = write_settings_atomically(path, json::value(std::string(256'000, 'y')));
    EXPECT_EQ(refused.error(),
              "The saved settings limit has been reached. Shorten the content or remove unused schedules.");
    // A refused write must leave the earlier content untouched.
    EXPECT_EQ(read_file(path), "{\"a\":1}");
    // One entry in the folder means that the refused write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::testing
