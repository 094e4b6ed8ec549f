// Schedules: saving with its checks, the next firing in a time zone, and the
// runner's passes on an injected clock.

#include "agent_fixture.h"

#include "common/time.h"
#include "personal_agents/agent_schedules.h"
#include "routines/schedule_fire.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using TimePoint = std::chrono::system_clock::time_point;

// Checks schedule arithmetic, saving and firing against instants given as text, so expected times
// never depend on the real date. The fire helper flattens the result of next_schedule_instant to
// one string, while ScheduleFixture saves schedules for a created agent and hands the passes a
// runner that records requests instead of sending them. State travels through
// agent-schedules.json: a save writes the next run time, a pass reads it, fires what is due and
// writes back the outcome, so the passes in a test build on each other and their order matters.
// The last test drives the same passes from the ScheduleRunner thread.
TimePoint at(const std::string& text) { return TimePoint(parse_rfc3339(text)->time); }

// Folds three outcomes into one string: the error sentence, "none" when the kind has no next
// firing, or the instant in UTC. The error check must come first, because the optional inside may
// only be read from a successful result.
std::string fire(std::string_view kind, std::string_view value, std::string_view zone, const std::string& now)
{
    auto next = next_schedule_instant(kind, value, zone, at(now));
    if (!next)
        return next.error();
    if (!*next)
        return "none";
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(**next));
}

TEST(NextScheduleFire, FollowsTheLocalClockOfTheZone)
{
    // 90 counts minutes: 10:00 plus 90 minutes is 11:30.
    EXPECT_EQ(fire("interval", "90", "UTC", "2026-03-01T10:00:00Z"), "2026-03-01T11:30:00Z");
    EXPECT_EQ(fire("interval", "4", "UTC", "2026-03-01T10:00:00Z"), "Interval must be between 5 minutes and one year.");
    EXPECT_EQ(fire("interval", "x", "UTC", "2026-03-01T10:00:00Z"), "Interval must be a number of minutes.");
    // Paris is one hour ahead of UTC in March before the clocks change, so 09:00 there is 08:00Z.
    // That has passed at 10:00Z, and the firing moves to the next day.
    EXPECT_EQ(fire("daily", "09:00", "Europe/Paris", "2026-03-01T10:00:00Z"), "2026-03-02T08:00:00Z");
    // In July Paris is two hours ahead, so the same 09:00 is 07:00Z, still to come at 06:00Z on
    // the same day. A fixed offset would fail one of these two cases.
    EXPECT_EQ(fire("daily", "09:00", "Europe/Paris", "2026-07-01T06:00:00Z"), "2026-07-01T07:00:00Z");
    // 4 March 2026 is a Wednesday, so the next Monday is the 9th.
    EXPECT_EQ(fire("weekly", "mon@09:00", "UTC", "2026-03-04T10:00:00Z"), "2026-03-09T09:00:00Z");
    EXPECT_EQ(fire("weekly", "monday@09:00", "UTC", "2026-03-04T10:00:00Z"),
              "Weekly schedules must use values such as mon@09:00.");
    EXPECT_EQ(fire("daily", "09:00", "Mars/Base", "2026-03-04T10:00:00Z"),
              "Use a valid IANA timezone, such as Europe/London.");
    // A manual schedule is a success without an instant, not an error.
    EXPECT_EQ(fire("manual", "", "UTC", "2026-03-04T10:00:00Z"), "none");
}

struct ScheduleFixture : AgentFixture {
    std::string agent = create("Ada");
    std::vector<json::object> sent;
    // Records the request before looking at busy, so a refused send counts in sent as well. The
    // lambda holds this, so the fixture must stay where it was built.
    AgentRequestRunner runner = [this](const json::object& request) -> Result<json::value, std::string> {
        sent.push_back(request);
        if (busy)
            return tl::unexpected(std::string("Ada is already working. Wait or stop its current turn."));
        return json::value(nullptr);
    };
    bool busy = false;

    // Without an explicit time, saves happen at 10:00Z on 1 March 2026; the expected run times in
    // the tests count from there.
    Result<json::value, std::string> save(json::object request, const std::string& now = "2026-03-01T10:00:00Z")
    {
        return save_agent_schedule(*service, data.path(), request, at(now));
    }

    // Loads the file again on each call, so a test sees what a pass really wrote. An array taken
    // earlier does not follow later passes.
    json::array stored() { return *load_agent_schedules(data.path()); }
};

TEST(AgentSchedules, SaveChecksAndStoresTheRecord)
{
    ScheduleFixture fixture;
    // An identifier in capitals must be stored in its lower-case form.
    std::string upper = fixture.agent;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto saved = fixture.save(
        json::object{{"targetId", upper}, {"targetKind", "agent"}, {"prompt", std::string(200, 'p')}, {"hours", 2}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("targetId"), fixture.agent.c_str());
    EXPECT_EQ(saved->at("scheduleKind"), "interval");
    // The two hours are also kept as minutes: 2 * 60 = 120.
    EXPECT_EQ(saved->at("scheduleValue"), "120");
    EXPECT_EQ(saved->at("hours"), 2);
    // No name was given, so it comes from the 200-byte prompt, cut to 80.
    EXPECT_EQ(saved->at("name").as_string().size(), 80u);
    // 10:00 plus 120 minutes. Stored times end in +00:00, unlike the Z that fire returns, and the
    // comparison is on text.
    EXPECT_EQ(saved->at("nextRunAt"), "2026-03-01T12:00:00+00:00");
    auto daily = fixture.save(json::object{{"targetId", fixture.agent},
                                           {"targetKind", "agent"},
                                           {"prompt", "p"},
                                           {"scheduleKind", "daily"},
                                           {"scheduleValue", "09:00"}});
    EXPECT_EQ(daily->at("hours"), 24);

    struct Case {
        json::object request;
        std::string error;
    };
    // The second case names no scheduleKind and still gets the interval message, so interval is
    // the default. The fourth asks for a first run an hour before the save. The fifth passes a
    // well-formed identifier that belongs to no schedule.
    std::vector<Case> cases{
        {{{"targetId", fixture.agent}, {"targetKind", "team"}, {"prompt", "p"}, {"hours", 1}},
         "Choose an agent or group."},
        {{{"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "p"}, {"scheduleValue", "4"}},
         "Interval must be between 5 minutes and one year."},
        {{{"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "p"}}, "Choose a valid interval."},
        {{{"targetId", fixture.agent},
          {"targetKind", "agent"},
          {"prompt", "p"},
          {"hours", 1},
          {"nextRunAt", "2026-03-01T09:00:00Z"}},
         "Choose a first run time in the future."},
        {{{"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "p"}, {"hours", 1}, {"id", fixture.agent}},
         "This schedule no longer exists."},
        {{{"targetId", "nope"}, {"targetKind", "agent"}, {"prompt", "p"}, {"hours", 1}},
         "The agent identifier is invalid."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixture.save(c.request).error(), c.error) << json::serialize(c.request);

    // Two schedules exist already, so this adds the rest up to MAX_SCHEDULES. The assertion also
    // ends the loop if a save fails, since the size would then stop growing.
    while (fixture.stored().size() < MAX_SCHEDULES)
        ASSERT_TRUE(fixture.save(
            json::object{{"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "p"}, {"hours", 1}}));
    EXPECT_EQ(
        fixture.save(json::object{{"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "p"}, {"hours", 1}})
            .error(),
        "The schedule limit has been reached.");
    // With an id the save replaces a record and the count stays the same, so editing must still
    // work at the limit.
    EXPECT_TRUE(fixture.save(json::object{{"targetId", fixture.agent},
                                          {"targetKind", "agent"},
                                          {"prompt", "edited"},
                                          {"hours", 1},
                                          {"id", saved->at("id")}}));
}

TEST(AgentSchedules, TheRunnerFiresWhatIsDueOnceAndRecordsTheOutcome)
{
    ScheduleFixture fixture;
    auto saved = fixture.save(json::object{
        {"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "hello"}, {"scheduleValue", "30"}});
    ASSERT_TRUE(saved);
    // A broken record is skipped with a reason and does not end the pass.
    auto schedules = fixture.stored();
    // A copy of the good record, so it shares its run time of 10:30. Changing it to a daily
    // schedule makes the next firing depend on the unknown zone.
    json::object broken = schedules[0].as_object();
    broken["id"] = "broken";
    broken["timezone"] = "Mars/Base";
    broken["scheduleKind"] = "daily";
    broken["scheduleValue"] = "09:00";
    // Placed first, so the pass has to get beyond it to reach the good record.
    schedules.insert(schedules.begin(), broken);
    ASSERT_TRUE(write_settings_atomically(fixture.data / "agent-schedules.json", schedules));

    // 10:10 is before the 10:30 run, so nothing may be sent.
    run_schedule_pass(*fixture.service, fixture.data.path(), at("2026-03-01T10:10:00Z"), fixture.runner);
    EXPECT_TRUE(fixture.sent.empty());
    run_schedule_pass(*fixture.service, fixture.data.path(), at("2026-03-01T10:31:00Z"), fixture.runner);
    // Both records were due at 10:31, but the broken one must not reach the runner.
    ASSERT_EQ(fixture.sent.size(), 1u);
    EXPECT_EQ(fixture.sent[0], (json::object{{"operation", "send"}, {"id", fixture.agent}, {"message", "hello"}}));
    auto after = fixture.stored();
    EXPECT_EQ(after[0].at("lastError"), "Use a valid IANA timezone, such as Europe/London.");
    // The next run counts from the pass, not from the planned time: 10:31 plus 30 minutes is
    // 11:01, not 11:00.
    EXPECT_EQ(after[1].at("nextRunAt"), "2026-03-01T11:01:00+00:00");
    EXPECT_EQ(after[1].at("lastError"), nullptr);

    // Again later (as after a restart): a busy agent is recorded, then cleared.
    fixture.busy = true;
    // 11:05 is past the 11:01 run, so the schedule is due again and meets the busy agent.
    run_schedule_pass(*fixture.service, fixture.data.path(), at("2026-03-01T11:05:00Z"), fixture.runner);
    EXPECT_EQ(fixture.stored()[1].at("lastError"), "Ada is already working. Wait or stop its current turn.");
    fixture.busy = false;
    run_schedule_pass(*fixture.service, fixture.data.path(), at("2026-03-01T12:00:00Z"), fixture.runner);
    // One send at 10:31, the refused one at 11:05 and one at 12:00.
    EXPECT_EQ(fixture.sent.size(), 3u);
    EXPECT_EQ(fixture.stored()[1].at("lastError"), nullptr);

    // Disabled schedules do not fire; toggling needs a boolean.
    EXPECT_EQ(toggle_agent_schedule(*fixture.service, fixture.data.path(),
                                    json::object{{"id", saved->at("id")}, {"enabled", "no"}})
                  .error(),
              "Choose whether the schedule is enabled.");
    ASSERT_TRUE(toggle_agent_schedule(*fixture.service, fixture.data.path(),
                                      json::object{{"id", saved->at("id")}, {"enabled", false}}));
    // A day later the run time has long passed, so only the disabled flag keeps the count at
    // three.
    run_schedule_pass(*fixture.service, fixture.data.path(), at("2026-03-02T12:00:00Z"), fixture.runner);
    EXPECT_EQ(fixture.sent.size(), 3u);
}

TEST(AgentSchedules, TheRunnerThreadPassesOnItsClockAndAfterARestart)
{
    ScheduleFixture fixture;
    ASSERT_TRUE(fixture.save(json::object{
        {"targetId", fixture.agent}, {"targetKind", "agent"}, {"prompt", "hello"}, {"scheduleValue", "30"}}));
    // Atomic because the runner's thread adds to it while the test thread reads it. It is declared
    // before the runners, so it outlives them.
    std::atomic<int> fired{0};
    AgentRequestRunner counting = [&](const json::object&) -> Result<json::value, std::string> {
        ++fired;
        return json::value(nullptr);
    };
    // Polls every 20 milliseconds and returns as soon as the count is reached. The 30-second limit
    // uses the real steady clock, since the injected clock stands still.
    auto wait_fired = [&](int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fired.load() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fired.load() >= count;
    };
    {
        // The clock is fixed one minute after the 10:30 run. The inner scope destroys this runner
        // before the next one starts, so the two never work on the file together.
        ScheduleRunner runner(fixture.service, fixture.data.path(), counting,
                              [] { return at("2026-03-01T10:31:00Z"); });
        EXPECT_TRUE(wait_fired(1));
    }
    // The second runner learns of the 11:01 run only from the file; at 11:02 it is due. The
    // counter carries on, hence a total of two.
    ScheduleRunner restarted(fixture.service, fixture.data.path(), counting, [] { return at("2026-03-01T11:02:00Z"); });
    EXPECT_TRUE(wait_fired(2));
}

}  // namespace
}  // namespace qm::testing
