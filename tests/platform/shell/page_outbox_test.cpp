// What the outbox hands a window's page: every event in order, folded only
// where its emitter declared it replaceable (newest) or appendable (rows).

#include "platform/shell/page_outbox.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::shell {
namespace {

// One add() call as data. The payload is kept as JSON text and parsed just before it is added, so
// a malformed literal throws in the helper instead of failing a comparison.
struct Emitted {
    // Without a label the event goes to every window: the third tick of the first case has none
    // and still appears in the batch for "main".
    std::optional<std::string> label;
    std::string event;
    std::string payload;
};

// The batch the window `label` gets after `emitted`, with the revision
// replaceable and the run update appendable.
std::string batch_after(const std::vector<Emitted>& emitted, std::string_view label = "main")
{
    PageOutbox outbox;
    // Newest drops the queued event and queues the new one at the end, so revision 1, tick,
    // revision 2 leaves tick, then revision 2.
    outbox.set_merge("revision", {PageEventMerge::Kind::newest, {}});
    // The named fields are the arrays whose rows may join. The rest of the payload has to match:
    // rows [1] and [2,3] of run "r" become [1,2,3], while a different id or status keeps the
    // events apart.
    outbox.set_merge("run", {PageEventMerge::Kind::append, {"output", "events"}});
    for (const auto& e : emitted)
        outbox.add(e.label, e.event, boost::json::parse(e.payload));
    // take() empties the outbox for all windows, and batch_for() then picks out what one window
    // gets. The result is compared as exact text, so key order and spacing count; with nothing for
    // the window it is an empty string, not "[]".
    return PageOutbox::batch_for(outbox.take(), label);
}

TEST(PageOutboxTest, FoldsOnlyWhatItsEmitterDeclared)
{
    struct Case {
        std::string what;
        std::vector<Emitted> emitted;
        std::string batch;
    };
    const std::string main = "main";
    std::vector<Case> cases = {
        {"events of no declared kind go each as they came",
         {{main, "tick", "1"}, {main, "tick", "1"}, {std::nullopt, "tick", "2"}},
         R"([{"event":"tick","payload":1},{"event":"tick","payload":1},{"event":"tick","payload":2}])"},
        {"a newer revision replaces the older one and takes its own place",
         {{main, "revision", R"({"revision":1})"}, {main, "tick", "1"}, {main, "revision", R"({"revision":2})"}},
         R"([{"event":"tick","payload":1},{"event":"revision","payload":{"revision":2}}])"},
        {"a revision for another window replaces none of this one's",
         {{main, "revision", R"({"revision":1})"}, {"other", "revision", R"({"revision":2})"}},
         R"([{"event":"revision","payload":{"revision":1}}])"},
        {"a run's rows in a row join, in order",
         {{main, "run", R"({"id":"r","status":"running","output":[1],"events":[]})"},
          {main, "run", R"({"id":"r","status":"running","output":[2,3],"events":["e"]})"}},
         R"([{"event":"run","payload":{"id":"r","status":"running","output":[1,2,3],"events":["e"]}}])"},
        {"another run's rows, a new status or unknown rows stay apart",
         {{main, "run", R"({"id":"r","status":"running","output":[1],"events":[]})"},
          {main, "run", R"({"id":"s","status":"running","output":[2],"events":[]})"},
          {main, "run", R"({"id":"s","status":"completed","output":[3],"events":[]})"},
          {main, "run", R"({"id":"s","status":"completed","output":null,"events":null})"}},
         R"([{"event":"run","payload":{"id":"r","status":"running","output":[1],"events":[]}},)"
         R"({"event":"run","payload":{"id":"s","status":"running","output":[2],"events":[]}},)"
         R"({"event":"run","payload":{"id":"s","status":"completed","output":[3],"events":[]}},)"
         R"({"event":"run","payload":{"id":"s","status":"completed","output":null,"events":null}}])"},
        {"rows with another event between them stay apart",
         {{main, "run", R"({"id":"r","output":[1],"events":[]})"},
          {main, "tick", "1"},
          {main, "run", R"({"id":"r","output":[2],"events":[]})"}},
         R"([{"event":"run","payload":{"id":"r","output":[1],"events":[]}},{"event":"tick","payload":1},)"
         R"({"event":"run","payload":{"id":"r","output":[2],"events":[]}}])"},
        {"another window's events are not this one's", {{"other", "tick", "1"}}, ""},
    };
    // Each case gets a fresh outbox through batch_after(), so no queued event leaks from one case
    // into the next.
    for (const auto& c : cases)
        EXPECT_EQ(batch_after(c.emitted), c.batch) << c.what;
}

// A hand-over is asked for once each time the outbox fills anew, however
// many events come before it is taken.
TEST(PageOutboxTest, AsksForAHandOverOnceEachTimeItFillsAnew)
{
    PageOutbox outbox;
    std::vector<bool> asked;
    // add() returns true only for the event that finds the outbox empty, here n = 0. The caller
    // can then ask for one hand-over and let the later events ride along.
    for (int n = 0; n < 3; ++n)
        asked.push_back(outbox.add("main", "tick", n));
    // Three messages come back because "tick" has no merge declared here.
    EXPECT_EQ(outbox.take().size(), 3U);
    EXPECT_TRUE(outbox.take().empty());
    // The outbox was emptied above, so this add asks again, and an event for every window counts
    // like a labelled one.
    asked.push_back(outbox.add(std::nullopt, "tick", 3));
    EXPECT_EQ(asked, (std::vector<bool>{true, false, false, true}));
}

}  // namespace
}  // namespace qm::shell
