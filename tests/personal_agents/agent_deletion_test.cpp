// Deleting an agent: its groups and schedules follow, a failed rewrite puts
// everything back, and folders outside the managed place are refused.

#include "agent_fixture.h"

#include "personal_agents/agent_deletion.h"
#include "personal_agents/agent_groups.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Builds three agents, a pair and a trio that share two of them, and a schedule for one agent and
// for each group, then deletes agents and reads back what is left on disk. The tests cover a full
// deletion, a rewrite that fails midway, the states in which deletion is refused, and a link
// inside an agent's folder. The order of setup matters: the base fixture provides the service and
// data directory, the member initialisers create the agents, and only then can the constructor
// body save groups that name them.
struct DeletionFixture : AgentFixture {
    std::string a = create("A");
    std::string b = create("B");
    std::string c = create("C");
    std::string pair;
    std::string trio;

    DeletionFixture()
    {
        pair = std::string(
            save_agent_group(*service, data.path(), json::object{{"name", "Pair"}, {"memberIds", json::array{a, b}}})
                ->at("id")
                .as_string());
        trio = std::string(
            save_agent_group(*service, data.path(), json::object{{"name", "Trio"}, {"memberIds", json::array{a, b, c}}})
                ->at("id")
                .as_string());
        // All three start enabled, so a flag found changed later comes from the deletion.
        json::array schedules{
            json::object{{"id", "s-agent"}, {"targetKind", "agent"}, {"targetId", a}, {"enabled", true}},
            json::object{{"id", "s-pair"}, {"targetKind", "group"}, {"targetId", pair}, {"enabled", true}},
            json::object{{"id", "s-trio"}, {"targetKind", "group"}, {"targetId", trio}, {"enabled", true}},
        };
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(write_settings_atomically(data / "agent-schedules.json", schedules));
    }

    json::value group(const std::string& id)
    {
        // Reads the file anew at each call, so a test sees what is on disk and not what the
        // service remembers.
        return json::parse(read_file(data / "agent-groups" / id / "settings.json"));
    }
};

TEST(AgentDeletion, RemovesTheAgentFromGroupsAndSchedules)
{
    DeletionFixture fixture;
    // Success answers a JSON null; value_or turns a failure into a text, which differs from
    // nullptr.
    ASSERT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.a).value_or("failed"), nullptr);
    EXPECT_FALSE(fs::exists(fixture.data / "agents" / fixture.a));
    // A folder left under this name would block the next deletion of the same agent, as
    // RefusesWhatItMustNotTouch shows.
    EXPECT_FALSE(fs::exists(fixture.data / "agents" / ("deleting-" + fixture.a)));
    EXPECT_EQ(fixture.group(fixture.pair).at("memberIds").as_array().size(), 1u);
    EXPECT_EQ(fixture.group(fixture.trio).at("memberIds").as_array().size(), 2u);
    auto schedules = json::parse(read_file(fixture.data / "agent-schedules.json")).as_array();
    // The agent's own schedule is gone. The pair's stays but is switched off, as one member is
    // left; the trio's, with two left, stays enabled.
    ASSERT_EQ(schedules.size(), 2u);
    EXPECT_EQ(schedules[0].at("id"), "s-pair");
    EXPECT_EQ(schedules[0].at("enabled"), false);
    EXPECT_EQ(schedules[1].at("enabled"), true);
}

TEST(AgentDeletion, AFailedRewriteRestoresEverything)
{
    DeletionFixture fixture;
    auto pair_before = read_file(fixture.data / "agent-groups" / fixture.pair / "settings.json");
    auto trio_before = read_file(fixture.data / "agent-groups" / fixture.trio / "settings.json");
    auto schedules_before = read_file(fixture.data / "agent-schedules.json");
    // Writes group settings for real and fails only on the schedules file, so a group already
    // rewritten by then has to be put back.
    auto failing = [](const fs::path& path, const json::value& value) -> Result<void, std::string> {
        if (path.filename() == "agent-schedules.json")
            return tl::unexpected(std::string("The settings could not be saved."));
        return write_settings_atomically(path, value);
    };
    auto deleted = delete_agent(*fixture.service, fixture.data.path(), fixture.a, failing);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "The settings could not be saved.");
    EXPECT_TRUE(fs::exists(fixture.data / "agents" / fixture.a / "settings.json"));
    EXPECT_FALSE(fs::exists(fixture.data / "agents" / ("deleting-" + fixture.a)));
    // Groups are compared as parsed JSON, so a restored file may be formatted differently. The
    // schedules, whose write failed, must match byte for byte.
    EXPECT_EQ(json::parse(read_file(fixture.data / "agent-groups" / fixture.pair / "settings.json")),
              json::parse(pair_before));
    EXPECT_EQ(json::parse(read_file(fixture.data / "agent-groups" / fixture.trio / "settings.json")),
              json::parse(trio_before));
    EXPECT_EQ(read_file(fixture.data / "agent-schedules.json"), schedules_before);
}

TEST(AgentDeletion, RefusesWhatItMustNotTouch)
{
    DeletionFixture fixture;
    (*fixture.service->group_runs.lock())[fixture.pair] = std::make_shared<std::atomic<bool>>(false);
    // The flag stored for the pair is false, yet the entry alone is enough to refuse the deletion.
    EXPECT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.a).error(),
              "Stop this agent's group and wait for it to finish before deleting the agent.");
    // Agent b is in the pair too, so a run left here could be the reason for its refusal further
    // down.
    fixture.service->group_runs.lock()->clear();

    fs::create_directories(fixture.data / "agents" / ("deleting-" + fixture.c));
    EXPECT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.c).error(),
              "A previous deletion needs cleanup before this agent can be deleted.");
    EXPECT_TRUE(fs::exists(fixture.data / "agents" / fixture.c));

    // An agent folder that is a link to a folder elsewhere is refused, and
    // what it points to is left alone.
    auto elsewhere = fixture.data / "elsewhere";
    // Moving the folder keeps its settings readable through the link, so the refusal comes from
    // where the folder lies and not from a missing agent.
    fs::rename(fixture.data / "agents" / fixture.b, elsewhere);
    fs::create_directory_symlink(elsewhere, fixture.data / "agents" / fixture.b);
    EXPECT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.b).error(),
              "The agent folder points outside its managed location.");
    EXPECT_TRUE(fs::exists(elsewhere / "settings.json"));

    ASSERT_TRUE(archive_agent(*fixture.service, fixture.data.path(), json::object{{"id", fixture.a}}));
    EXPECT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.a).error(), "This agent is archived.");
}

TEST(AgentDeletion, NeverFollowsLinksWhileRemoving)
{
    DeletionFixture fixture;
    auto outside = fixture.data / "outside";
    write_file(outside / "keep.txt", "keep");
    // The link leads to a folder, since a recursive removal that followed it would delete
    // keep.txt.
    fs::create_directory_symlink(outside, fixture.data / "agents" / fixture.c / "files" / "link");
    ASSERT_EQ(delete_agent(*fixture.service, fixture.data.path(), fixture.c).value_or("failed"), nullptr);
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace qm::testing
