// The payloads of the events pushed to pages, byte for byte: the page's
// listeners read them by the types generated from their records, so a
// member moved, renamed, or written as null where it was left out (or the
// reverse) is a change of the wire.

#include "app/application.h"
#include "browser_views/browser_view_manager.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "personal_agents/personal_agent_services.h"
#include "run_output/run_updates.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <limits>
#include <string>

namespace qm::testing {
namespace {

// Sets just some of the members. Those left alone, such as the item id, role and status, must
// appear in the output as null and not be dropped.
CanonicalEvent pushed_sample_event()
{
    CanonicalEvent event;
    event.id = "e1";
    event.run_id = "r1";
    event.sequence = 7;
    event.occurred_at = "2026-01-01T00:00:01.000Z";
    event.kind = CanonicalEventKind::tool_started;
    event.title = "Run tests";
    // The keys are deliberately out of alphabetical order: z has to come out before a, so the
    // payload keeps the order in which it was filled.
    event.payload = {{"z", 1}, {"a", "b"}};
    return event;
}

DesignSelection pushed_sample_selection()
{
    DesignSelection selection;
    selection.class_name = "button";
    selection.html = "<b>Go</b>";
    selection.id = "go";
    // The values go to height, width, x and y in that order. JSON has no NaN, so height is written
    // as null; the other three show how doubles are printed, 40 as 4E1 and 1.5 as 1.5E0.
    selection.rect = {std::numeric_limits<double>::quiet_NaN(), 40, 1.5, 2};
    selection.selector = "#go";
    selection.styles = {{"color", "red"}};
    selection.tag_name = "b";
    selection.text = "Go";
    selection.screenshot_data_url = "data:image/jpeg;base64,AA==";
    return selection;
}

// Compares serialized text and not parsed values, so member order, number format and the choice
// between null and absence are all part of the check.
TEST(EventPayloads, AreWrittenByteForByteAsPagesRead)
{
    RunOutputChunk chunk{"c1", "2026-01-01T00:00:00.000Z", 3, RunOutputStream::stderr, "compiling\n"};
    // Filled by position, so the order of members in the struct matters: the three leading flags
    // are canGoBack, canGoForward and designMode, and the one after the id is loading.
    BrowserViewState browser{true, false,      true, std::string("refused"), "v1", false, pushed_sample_selection(),
                             "Go", "http://x/"};
    // Both optionals are empty here and must be written as null, while the empty title stays an
    // empty string.
    BrowserViewState bare{false, false, false, std::nullopt, "v2", true, std::nullopt, "", "about:blank"};
    struct Case {
        const char* name;
        boost::json::value payload;
        std::string bytes;
    };
    // Neighbouring raw literals join into one string, and the \n inside them is the two-character
    // JSON escape for the newline in the chunk. A run's update without rows has null for output
    // and events, not empty arrays.
    const Case cases[] = {
        {"a run's update with rows",
         agent_run_update_json(
             {"r1", "t1", AgentRunStatus::running, true, StoredRunRead{{chunk}, {pushed_sample_event()}}}),
         R"({"runId":"r1","taskId":"t1","status":"running","needsInput":true,)"
         R"("output":[{"id":"c1","occurredAt":"2026-01-01T00:00:00.000Z","sequence":3,"stream":"stderr","text":"compiling\n"}],)"
         R"("events":[{"id":"e1","itemId":null,"kind":"tool-started","occurredAt":"2026-01-01T00:00:01.000Z",)"
         R"("payload":{"z":1,"a":"b"},"role":null,"runId":"r1","sequence":7,"status":null,"text":null,)"
         R"("title":"Run tests","turnId":null}]})"},
        {"a run's update without rows", agent_run_update_json({"r1", "t1", AgentRunStatus::completed, false, {}}),
         R"({"runId":"r1","taskId":"t1","status":"completed","needsInput":false,"output":null,"events":null})"},
        {"a revision", snapshot_revision_payload(42), R"({"revision":42})"},
        {"a browser view with a selection", browser_view_state_json(browser),
         R"({"canGoBack":true,"canGoForward":false,"designMode":true,"error":"refused","id":"v1","loading":false,)"
         R"("selection":{"className":"button","html":"<b>Go</b>","id":"go",)"
         R"("rect":{"height":null,"width":4E1,"x":1.5E0,"y":2E0},"selector":"#go","styles":{"color":"red"},)"
         R"("tagName":"b","text":"Go","screenshotDataUrl":"data:image/jpeg;base64,AA=="},"title":"Go","url":"http://x/"})"},
        {"a browser view without one", browser_view_state_json(bare),
         R"({"canGoBack":false,"canGoForward":false,"designMode":false,"error":null,"id":"v2","loading":true,)"
         R"("selection":null,"title":"","url":"about:blank"})"},
        {"the close question", app::main_window_close_request(true), R"({"trayAvailable":true})"},
        {"a personal agent's message in a group",
         personal_agent_message_payload("a1", std::string("g1"), {{"id", "m1"}, {"role", "user"}}),
         R"({"agentId":"a1","entry":{"id":"m1","role":"user"},"groupId":"g1"})"},
        {"a personal agent's message alone", personal_agent_message_payload("a1", std::nullopt, {}),
         R"({"agentId":"a1","entry":{},"groupId":null})"},
    };
    // The name goes into the failure message, as the payloads alone would be hard to tell apart.
    for (const auto& c : cases)
        EXPECT_EQ(boost::json::serialize(c.payload), c.bytes) << c.name;
}

}  // namespace
}  // namespace qm::testing
