/*
 * Checks how a full snapshot reply shrinks to what its reader does not hold yet. A scan of the
 * JSON text finds the span and id of each run; the encoder compares these with the earlier reply
 * the reader names by number, and writes an unchanged run as a "kept" marker and a changed one
 * with only its new rows where it can. Numbers count up per reader, so the order of the encode()
 * calls decides which base a later call may name. The tests read the reply back, or rebuild the
 * full snapshot from it and the held one.
 */
#include "platform/shell/snapshot_delta.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::shell::bridge {
namespace {

std::vector<std::string> run_ids(std::string_view text)
{
    auto runs = snapshot_runs(text);
    if (!runs)
        return {"<none>"};
    std::vector<std::string> ids;
    for (const auto& run : *runs) {
        // Each span is the run's whole object.
        auto part = text.substr(run.offset, run.size);
        // The braces catch a span that is off by a character at either end, which comparing the
        // ids alone would miss.
        EXPECT_EQ(part.front(), '{');
        EXPECT_EQ(part.back(), '}');
        ids.emplace_back(run.id);
    }
    return ids;
}

TEST(SnapshotRuns, FindsEachRunOfEachTask)
{
    struct Case {
        const char* text;
        std::vector<std::string> ids;
    };
    // The texts put braces, quotes and nested ids where a careless scan would trip: the first has
    // "}{" and an escaped "id" inside a string, and an "id" that comes after the run's events.
    // Broken or cut-off JSON must give no runs at all, not those found before the break.
    const Case cases[] = {
        {R"({"agents":[{"id":"x","tasks":[]}],"tasks":[{"id":"t1","runs":[{"id":"a","output":[{"id":"o","text":"}{\"id\":\"z\"]"}]},{"events":[{"id":"e"}],"id":"b"}]},{"id":"t2","runs":[]}],"terminalProfiles":[],"workspaces":[],"z":1})",
         {"a", "b"}},
        // A string ending in an escaped backslash ends at its quote.
        {" { \"tasks\" : [ { \"runs\" : [ { \"id\" : \"b\\\\\" } , { \"id\" : \"a\" } ] } ] , \"workspaces\":0,\"terminalProfiles\":0} ",
         {"a"}},
        // An id with an escape, an id that is not a string, a run without one: always sent.
        {R"({"tasks":[{"runs":[{"id":"a\"b"},{"id":7},{"x":1},"odd",{"id":"c"}]}],"workspaces":[],"terminalProfiles":[]})",
         {"c"}},
        {R"({"tasks":[{"runs":{"id":"a"}},null],"workspaces":[],"terminalProfiles":[]})", {}},
        {R"({"workspaces":[],"terminalProfiles":[]})", {"<none>"}},
        // Another reply with tasks is no snapshot.
        {R"({"tasks":[{"runs":[{"id":"a"}]}],"workspaces":[]})", {"<none>"}},
        {R"([{"tasks":[]}])", {"<none>"}},
        {R"({"tasks":[{"runs":[{"id":"a"}]}])", {"<none>"}},
        {R"({"tasks":[{"runs":[{"id":"a}]}]})", {"<none>"}},
        {R"({"tasks":[],"workspaces":[],"terminalProfiles":[]} trailing)", {"<none>"}},
        {"", {"<none>"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_ids(c.text), c.ids) << c.text;
}

// Here "output" is a plain string, not a row list, so a run is either kept or sent whole. Ids and
// outputs are pasted in unescaped and must hold no quotes or backslashes.
std::string snapshot(const std::vector<std::pair<std::string, std::string>>& runs)
{
    std::string text = R"({"tasks":[{"id":"t","runs":[)";
    for (std::size_t i = 0; i < runs.size(); ++i)
        text += (i ? "," : "") + std::string(R"({"id":")") + runs[i].first + R"(","output":")" + runs[i].second + "\"}";
    return text + R"(]}],"terminalProfiles":[],"workspaces":[]})";
}

std::shared_ptr<const std::string> shared(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

// Sums up the reply's first task, one entry a run in the order sent: "kept a" for a marker, "a=1"
// for a run written out.
std::vector<std::string> sent_runs(const EncodedReply& reply)
{
    std::vector<std::string> runs;
    auto value = boost::json::parse(*reply.text);
    for (const auto& run : value.at("tasks").at(0).at("runs").as_array()) {
        const auto& object = run.as_object();
        if (object.contains("kept"))
            runs.push_back("kept " + std::string(object.at("kept").as_string()));
        else
            runs.push_back(std::string(object.at("id").as_string()) + "=" +
                           std::string(object.at("output").as_string()));
    }
    return runs;
}

TEST(SnapshotDeltas, LeavesOutTheRunsTheNamedReplyHeldTheSame)
{
    // A size limit of 0 lets even these tiny texts be numbered and compared.
    SnapshotDeltas deltas(0);
    auto first = deltas.encode({"page", std::nullopt}, shared(snapshot({{"a", "1"}, {"b", "2"}, {"c", "3"}})));
    EXPECT_EQ(first.generation, 1u);
    EXPECT_FALSE(first.base);
    EXPECT_EQ(sent_runs(first), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(first.header_lines(), "X-Quillmarrow-Snapshot: 1\r\n");

    // Names reply 1 as held. Run "d" is new and "b" differs, so both go in full; "a" and "c" are
    // matched by id although their positions moved. The order is that of the new snapshot.
    auto second = deltas.encode({"page", 1}, shared(snapshot({{"d", "4"}, {"a", "1"}, {"b", "changed"}, {"c", "3"}})));
    EXPECT_EQ(second.generation, 2u);
    EXPECT_EQ(second.base, 1u);
    EXPECT_EQ(sent_runs(second), (std::vector<std::string>{"d=4", "kept a", "b=changed", "kept c"}));
    EXPECT_EQ(second.header_lines(), "X-Quillmarrow-Snapshot: 2\r\nX-Quillmarrow-Snapshot-Base: 1\r\n");

    // Against the first again (a call sent before the second came back).
    auto third = deltas.encode({"page", 1}, shared(snapshot({{"a", "1"}, {"b", "changed"}})));
    EXPECT_EQ(sent_runs(third), (std::vector<std::string>{"kept a", "b=changed"}));
    // Another reader holds nothing yet.
    auto other = deltas.encode({"other", 1}, shared(snapshot({{"a", "1"}})));
    // Numbers are counted per reader, so "other" starts at 1 although "page" is already at 3. Its
    // base 1 names nothing it was sent.
    EXPECT_EQ(other.generation, 1u);
    EXPECT_FALSE(other.base);
    EXPECT_EQ(sent_runs(other), (std::vector<std::string>{"a=1"}));
}

TEST(SnapshotDeltas, SendsWholeWhatItCannotLeaveOutSafely)
{
    SnapshotDeltas deltas(0);
    auto text = snapshot({{"a", "1"}, {"b", "2"}});
    deltas.encode({"page", std::nullopt}, shared(text));
    // A reply number it never sent.
    auto unknown = deltas.encode({"page", 9}, shared(text));
    EXPECT_FALSE(unknown.base);
    // Equal length shows that the whole text went out. The reply still takes number 2, which the
    // next call names as its base.
    EXPECT_EQ(unknown.text->size(), text.size());
    // A run listed twice.
    auto twice = deltas.encode({"page", 2}, shared(snapshot({{"a", "1"}, {"a", "1"}, {"b", "2"}})));
    // A marker names a run by id alone, so with "a" listed twice it would be ambiguous. Both
    // copies go in full, while "b" can still be kept.
    EXPECT_EQ(sent_runs(twice), (std::vector<std::string>{"a=1", "a=1", "kept b"}));
    // A reply that is no snapshot goes as it is, without a number.
    auto plain = deltas.encode({"page", 3}, shared(R"({"ok":true})"));
    EXPECT_FALSE(plain.generation);
    EXPECT_EQ(*plain.text, R"({"ok":true})");
    // Below the size limit likewise.
    SnapshotDeltas sized(1 << 20);
    // The limit is 1,048,576 here and the text is far shorter, so it goes out without a number and
    // cannot serve as a base later.
    EXPECT_FALSE(sized.encode({"page", std::nullopt}, shared(text)).generation);
}

TEST(SnapshotDeltas, ForgetsOldRepliesAndReadersBeyondItsLimits)
{
    SnapshotDeltas deltas(0);
    auto text = snapshot({{"a", "1"}});
    // The loop runs one time more than the replies kept, which pushes reply 1 out.
    for (std::size_t i = 0; i <= SnapshotDeltas::REPLIES_KEPT_PER_READER; ++i)
        deltas.encode({"page", std::nullopt}, shared(text));
    EXPECT_FALSE(deltas.encode({"page", 1}, shared(text)).base);
    // The call above was numbered too, so reply 2 has gone by now and 3 is the oldest one still
    // held.
    EXPECT_EQ(deltas.encode({"page", 3}, shared(text)).base, 3u);

    // These new readers alone fill the limit, so "page", used before all of them, is dropped.
    for (std::size_t i = 0; i < SnapshotDeltas::READERS_KEPT; ++i)
        deltas.encode({"reader-" + std::to_string(i), std::nullopt}, shared(text));
    auto forgotten = deltas.encode({"page", 7}, shared(text));
    EXPECT_FALSE(forgotten.base);
    // Back at 1, the number shows that the reader's whole record went, not just the reply it
    // named.
    EXPECT_EQ(forgotten.generation, 1u);
}

// A run's row lists as text: "o2" is {"id":"o2"}.
std::string rows(const std::vector<std::string>& ids)
{
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? ",{\"id\":\"" : "{\"id\":\"") + ids[i] + "\"}";
    return text + "]";
}

// The status stands between the two lists, so the encoder has to replace two separate stretches of
// the run and carry over the text around them.
std::string run_with_rows(const std::string& id, const std::string& status, const std::vector<std::string>& output,
                          const std::vector<std::string>& events)
{
    return R"({"id":")" + id + R"(","output":)" + rows(output) + R"(,"status":")" + status + R"(","events":)" +
           rows(events) + "}";
}

std::string snapshot_of_runs(const std::vector<std::string>& runs)
{
    std::string text = R"({"tasks":[{"id":"t","runs":[)";
    for (std::size_t i = 0; i < runs.size(); ++i)
        text += (i ? "," : "") + runs[i];
    return text + R"(]}],"terminalProfiles":[],"workspaces":[]})";
}

// The reply as the reader puts it back from the reply it named.
boost::json::value restored(const EncodedReply& reply, const boost::json::value& held)
{
    auto value = boost::json::parse(*reply.text);
    for (auto& run : value.at("tasks").at(0).at("runs").as_array()) {
        auto& object = run.as_object();
        // Returns a reference into the held snapshot, which must outlive its use. A marker for a
        // run that was not held throws, so a wrong reply fails the test instead of restoring
        // something else.
        auto find_held = [&](std::string_view id) -> const boost::json::value& {
            for (const auto& candidate : held.at("tasks").at(0).at("runs").as_array())
                if (candidate.at("id").as_string() == id)
                    return candidate;
            throw std::runtime_error("no held run " + std::string(id));
        };
        if (object.contains("kept")) {
            run = find_held(object.at("kept").as_string());
            // The copied run is already complete and has no lists left to rebuild.
            continue;
        }
        for (const char* key : {"output", "events"}) {
            // A list sent whole is still an array; only a shortened one is an object with
            // "keptItems" and "more".
            if (!object.at(key).is_object())
                continue;
            // The pair is a start and a count, not a start and an end: [1,2] on o1, o2, o3 takes
            // o2 and o3, and "more" then adds o4.
            const auto& kept = object.at(key).at("keptItems").as_array();
            auto from = kept.at(0).to_number<std::size_t>();
            auto count = kept.at(1).to_number<std::size_t>();
            const auto& before = find_held(object.at("id").as_string()).at(key).as_array();
            boost::json::array list(before.begin() + static_cast<std::ptrdiff_t>(from),
                                    before.begin() + static_cast<std::ptrdiff_t>(from + count));
            for (const auto& item : object.at(key).at("more").as_array())
                list.push_back(item);
            // This comes last because it replaces the object that holds "keptItems" and "more",
            // which are read up to here.
            object[key] = std::move(list);
        }
    }
    return value;
}

TEST(SnapshotDeltas, AChangedRunKeepsTheRowsTheNamedReplyHeld)
{
    struct Case {
        const char* what;
        std::string next;
        // How run a's lists are written: "kept a", or each list's held rows ("1+2" for
        // from 1, count 2) or "whole".
        std::string written;
    };
    auto first = run_with_rows("a", "running", {"o1", "o2", "o3"}, {"e1"});
    auto other = run_with_rows("b", "completed", {"x"}, {});
    // Held rows are reused here only where they reach the end of the held list, as one unbroken
    // stretch: o2, o3, o4 on o1, o2, o3 gives 1+2. With o1, oX, o3, o4 or just o1, o2 that fails
    // and the list goes whole, while the other list is judged on its own.
    const Case cases[] = {
        {"rows trimmed from the front and added", run_with_rows("a", "running", {"o2", "o3", "o4"}, {"e1", "e2"}),
         "output 1+2 events 0+1"},
        {"only the status changed", run_with_rows("a", "completed", {"o1", "o2", "o3"}, {"e1"}),
         "output 0+3 events 0+1"},
        {"the same", first, "kept a"},
        {"no held row left", run_with_rows("a", "running", {"o9"}, {}), "output whole events whole"},
        {"a row between changed", run_with_rows("a", "running", {"o1", "oX", "o3", "o4"}, {"e1"}),
         "output whole events 0+1"},
        {"rows trimmed from the end", run_with_rows("a", "running", {"o1", "o2"}, {"e1"}), "output whole events 0+1"},
    };
    for (const auto& c : cases) {
        // A fresh encoder for each case makes the held snapshot reply 1, the base named below.
        SnapshotDeltas deltas(0);
        auto held_text = snapshot_of_runs({first, other});
        deltas.encode({"page", std::nullopt}, shared(held_text));
        auto next_text = snapshot_of_runs({c.next, other});
        auto reply = deltas.encode({"page", 1}, shared(next_text));
        // JSON objects compare equal whatever their key order, but arrays do not, so this checks
        // the order of runs and rows.
        EXPECT_EQ(restored(reply, boost::json::parse(held_text)), boost::json::parse(next_text)) << c.what;

        auto runs = boost::json::parse(*reply.text).at("tasks").at(0).at("runs").as_array();
        // Run "b" is the same in each case, so a change in its neighbour must not cost it its
        // marker.
        EXPECT_EQ(runs.at(1).at("kept"), "b") << c.what;
        std::string written;
        if (runs.at(0).as_object().contains("kept")) {
            written = "kept a";
        } else {
            for (const char* key : {"output", "events"}) {
                const auto& list = runs.at(0).at(key);
                written += std::string(written.empty() ? "" : " ") + key + " ";
                written += list.is_array() ? "whole"
                                           : std::to_string(list.at("keptItems").at(0).to_number<int>()) + "+" +
                                                 std::to_string(list.at("keptItems").at(1).to_number<int>());
            }
        }
        EXPECT_EQ(written, c.written) << c.what;
    }
}

TEST(SnapshotDeltas, RowsAreKeptAcrossRepliesThatKeptTheirRun)
{
    SnapshotDeltas deltas(0);
    auto one = snapshot_of_runs({run_with_rows("a", "running", {"o1"}, {"e1"})});
    deltas.encode({"page", std::nullopt}, shared(one));
    // The second keeps the run whole; the third writes against it.
    EXPECT_TRUE(deltas.encode({"page", 1}, shared(one)).base);
    auto three = snapshot_of_runs({run_with_rows("a", "running", {"o1", "o2"}, {"e1"})});
    auto reply = deltas.encode({"page", 2}, shared(three));
    EXPECT_EQ(reply.base, 2u);
    // Reply 1's text can stand for reply 2, as both held the same snapshot. That the rows are
    // found shows that a run sent as a bare marker is still remembered with its rows.
    EXPECT_EQ(restored(reply, boost::json::parse(one)), boost::json::parse(three));
    EXPECT_NE(reply.text->find(R"("output":{"keptItems":[0,1],"more":[{"id":"o2"}]})"), std::string::npos)
        << *reply.text;
}

// A bad name gives no reader at all, while a bad number only loses the base, so that reader still
// gets whole replies.
TEST(SnapshotReader, TakesOnlyAPlainNameAndNumber)
{
    EXPECT_FALSE(snapshot_reader(std::nullopt, "3"));
    EXPECT_FALSE(snapshot_reader("", std::nullopt));
    EXPECT_FALSE(snapshot_reader("a b", std::nullopt));
    EXPECT_FALSE(snapshot_reader(std::string(65, 'a'), std::nullopt));
    auto named = snapshot_reader("4f1c-aa_9", "12");
    // Stops the test here, as the lines below dereference the result.
    ASSERT_TRUE(named);
    EXPECT_EQ(named->id, "4f1c-aa_9");
    EXPECT_EQ(named->base, 12u);
    // The last number does not fit in 64 bits; it has to be refused, not wrapped round to some
    // other reply's number.
    for (const char* base : {"", "0", "-1", "1x", "99999999999999999999999"})
        EXPECT_FALSE(snapshot_reader("page", std::string_view(base))->base) << base;
}

}  // namespace
}  // namespace qm::shell::bridge
