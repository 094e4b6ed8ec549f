/*
 * Checks how timeline events become rows: which are refused, how the payload is assembled from the
 * caller's entries and the event's references, how stored preferences filter it, and how sequences
 * are numbered. Apart from the last test, which calls lower-level functions directly, the tests
 * record events and then query the table. Payloads are compared as text, so key order and JSON
 * spelling count. The recording calls are made without looking at a result, so a dropped event
 * shows only as a missing row.
 */
#include "timeline/timeline_recording.h"

#include "timeline/timeline_fixture.h"

namespace qm::testing {
namespace {

using namespace std::string_literals;

class TimelineRecording : public TimelineStore {};

TEST_F(TimelineRecording, TheGateChecksNamesAndBuildsThePayload)
{
    EventRefs refs;
    refs.run_id = "run-1";
    refs.workspace_id = "ws-a";
    // Each of these two calls has one bad name and is otherwise well formed: first a capital in
    // the type, then a space in the source.
    record_timeline_event_entries(database(), refs, "Agent.run", "orchestrator", "x");
    record_timeline_event_entries(database(), refs, "agent.run", "orchestrator team", "x");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);

    // The caller's runId entry wins over refs.run_id, so run-2 is stored and run-1 is not. The
    // workspace goes to its own column and stays out of the payload. Finding the row at sequence 1
    // shows that the refused events used up no number.
    record_timeline_event_entries(
        database(), refs, "agent.run.started", "orchestrator", "Agent run started",
        {{"prompt", "do it"}, {"paths", boost::json::array{"a"}}, {"exitCode", 0}, {"runId", "run-2"}});
    EXPECT_EQ(text("SELECT payload_json FROM events WHERE sequence = 1"),
              R"({"exitCode":0,"paths":["a"],"prompt":"do it","runId":"run-2"})");
    EXPECT_EQ(text("SELECT workspace_id FROM events WHERE sequence = 1"), "ws-a");
    // YYYY-MM-DDTHH:MM:SS.mmmZ is 10 + 1 + 12 + 1 = 24 characters.
    EXPECT_EQ(text("SELECT occurred_at FROM events").size(), 24u);

    // An empty type passes the name check that refused a capital letter, and the row takes
    // sequence 2.
    record_timeline_event_entries(database(), EventRefs{.team_run_id = "team-run-1"}, "", "team", "empty type");
    EXPECT_EQ(text("SELECT payload_json FROM events WHERE sequence = 2"), R"({"teamRunId":"team-run-1"})");
    // With neither references nor entries the payload is an empty object, not null.
    record_timeline_event_entries(database(), EventRefs{}, "task.created", "orchestrator", "Agent task created");
    EXPECT_EQ(text("SELECT payload_json FROM events WHERE sequence = 3"), "{}");
}

TEST_F(TimelineRecording, PreferencesDecideWhatIsKept)
{
    struct Case {
        const char* preferences;
        const char* stored;
    };
    // `changedPaths` only looks like a path key: it is a structured payload.
    const Case cases[] = {
        {R"({"recordPrompts":false,"recordFilePaths":true,"recordStructuredPayloads":true})",
         R"({"changedPaths":["x"],"exitCode":1,"reason":"r","taskId":"t","worktreePath":"/w"})"},
        {R"({"recordPrompts":true,"recordFilePaths":true,"recordStructuredPayloads":false})",
         R"({"prompt":"p","reason":"r","taskId":"t","worktreePath":"/w"})"},
        {R"({"recordPrompts":false,"recordFilePaths":false,"recordStructuredPayloads":false})",
         R"({"reason":"r","taskId":"t"})"},
        {R"({"recordPrompts":true,"recordFilePaths":false,"recordStructuredPayloads":true})",
         R"({"changedPaths":["x"],"exitCode":1,"prompt":"p","reason":"r","taskId":"t"})"},
    };
    // Rows of earlier cases stay in the table, so the first case is read at sequence 1 and the
    // fourth at 4.
    std::int64_t sequence = 0;
    for (const auto& c : cases) {
        // The store stays open between cases, so each new preference must take effect on the very
        // next event.
        set_timeline_preferences(c.preferences);
        // The same event is recorded for each case. Its taskId comes from the references, and both
        // it and reason survive all four settings; prompt, worktreePath and exitCode each follow
        // one flag.
        record_timeline_event_entries(database(), EventRefs{.task_id = "t"}, "agent.run.finished", "orchestrator",
                                      "done",
                                      {{"prompt", "p"},
                                       {"worktreePath", "/w"},
                                       {"exitCode", 1},
                                       {"reason", "r"},
                                       {"changedPaths", boost::json::array{"x"}}});
        ++sequence;
        EXPECT_EQ(text("SELECT payload_json FROM events WHERE sequence = " + std::to_string(sequence)), c.stored)
            << c.preferences;
    }
}

TEST_F(TimelineRecording, ExcludedWorkspacesAreNotRecordedAndSequencesRestart)
{
    set_timeline_preferences(R"({"excludedWorkspaceIds":["ws-a"],"recordStructuredPayloads":true})");
    record_timeline_event_entries(database(), EventRefs{.workspace_id = "ws-a"}, "task.created", "orchestrator", "a");
    record_timeline_event_entries(database(), EventRefs{}, "task.created", "orchestrator", "none");
    record_timeline_event_entries(database(), EventRefs{.workspace_id = "ws-b"}, "task.created", "orchestrator", "b");
    // A workspace that names no row is refused by the store and dropped.
    record_timeline_event_entries(database(), EventRefs{.workspace_id = "ws-gone"}, "task.created", "orchestrator",
                                  "c");
    // Four events were offered and two kept. The excluded one came first, yet the kept rows end at
    // 2, so it left no gap.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
    EXPECT_EQ(count("SELECT MAX(sequence) FROM events"), 2);

    {
        // The block releases the storage guard before the next event is recorded.
        auto guard = lock_storage(database());
        ASSERT_TRUE((*guard)->execute("DELETE FROM events"));
    }
    // Numbering follows the rows present: once the table is empty the next event is 1 again, not
    // 3.
    record_timeline_event_entries(database(), EventRefs{}, "task.created", "orchestrator", "again");
    EXPECT_EQ(count("SELECT sequence FROM events"), 1);
}

TEST_F(TimelineRecording, SeveralEventsAreStoredTogetherInOrder)
{
    set_timeline_preferences(R"({"excludedWorkspaceIds":["ws-a"],"recordStructuredPayloads":true})");
    record_timeline_event_entries(database(), EventRefs{}, "task.created", "orchestrator", "first");
    // The middle draft has an invalid type. It is dropped alone, and its neighbours take the
    // consecutive numbers 2 and 3 after the event already stored.
    auto drafts = [] {
        return std::vector<TimelineEventDraft>{{"agent.tool.completed", "Ran command", {{"tool", "bash"}}},
                                               {"Not.Valid", "dropped", {}},
                                               {"agent.tool.failed", "Edited file", {{"tool", "edit"}}}};
    };
    record_timeline_events(database(), EventRefs{.run_id = "run-1", .workspace_id = "ws-b"}, "orchestrator", drafts());
    // Joining the ordered rows into one string lets a single comparison cover sequence, summary
    // and payload.
    EXPECT_EQ(
        text("SELECT group_concat(sequence || ':' || summary || ':' || payload_json, ' ') FROM (SELECT * FROM "
             "events ORDER BY sequence)"),
        R"(1:first:{} 2:Ran command:{"runId":"run-1","tool":"bash"} 3:Edited file:{"runId":"run-1","tool":"edit"})");
    // An excluded workspace keeps none of them; a bad source drops them all.
    record_timeline_events(database(), EventRefs{.workspace_id = "ws-a"}, "orchestrator", drafts());
    // These references name no excluded workspace, so the capital in the source is the only reason
    // for the drop.
    record_timeline_events(database(), EventRefs{}, "Orchestrator", drafts());
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
}

TEST_F(TimelineRecording, WithoutABlackboxSectionNothingIsRecorded)
{
    // An empty exclusion list and three true flags, passed in directly rather than read from the
    // stored preferences.
    TimelineRecordingSettings all{{}, true, true, true};
    EXPECT_TRUE(append_timeline_event(database(), "e1", std::nullopt, now_rfc3339(), "x", "y", "z", {}, all).value());
    // A root that is not an object and a blackbox value that is not an object both yield no
    // settings.
    EXPECT_FALSE(timeline_recording_settings(boost::json::value("not an object")));
    EXPECT_FALSE(timeline_recording_settings(boost::json::object{{"blackbox", 1}}));
}

}  // namespace
}  // namespace qm::testing
