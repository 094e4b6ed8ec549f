// The workspace record with its tabs, terminal profiles, grid sizes and pane
// tree: reading, writing back and the checks a submitted tab set must pass.

#include "desktop_snapshot/desktop_snapshot.h"
#include "storage/stored_json.h"
#include "workspaces/terminal_profiles.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

// T1 and T2 serve as tab ids and P1 to P3 as pane ids. All have the shape of a UUID, because the
// validity checks refuse an id such as "not-a-uuid". T1 is also the default terminal id in the
// grid size cases.
constexpr const char* T1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* T2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* P1 = "33333333-3333-4333-8333-333333333333";
constexpr const char* P2 = "44444444-4444-4444-8444-444444444444";
constexpr const char* P3 = "55555555-5555-4555-8555-555555555555";

// Malformed text makes boost::json::parse throw, so a typing slip in a case ends the test with an
// exception and is not mistaken for a refusal by the reader under test.
boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

// The expected strings are compared as whole text, so member order and number form (1.0 against 1)
// count as much as the values.
std::string sent(const boost::json::value& value) { return ordered_json_text(value); }

// Both arguments are pasted in as raw JSON. The extra text follows the tabs directly, so it must
// begin with its own comma, as in `,"extra":{"x":1}`.
std::string workspace_json(const std::string& tabs, const std::string& extra = "")
{
    return R"({"activeTabId":"t","branch":"main","dirtyFiles":-3,"headCommit":"abc","id":"w","isGitRepository":true,)"
           R"("name":"W","path":"/w","tabs":)" +
           tabs + extra + "}";
}

TEST(WorkspaceRecord, ReadsAndWritesBackWithItsOmissions)
{
    // An unknown member is skipped here, and a null paneLayout reads the same as an absent one.
    auto read = visit_workspace_summary(parse(workspace_json("[]", R"(,"extra":{"x":1},"paneLayout":null)")));
    ASSERT_TRUE(read) << read.error();
    // The count is signed and is not clamped, so -3 has to come through unchanged.
    EXPECT_EQ(read->dirty_files, -3);
    EXPECT_FALSE(read->project_id);
    EXPECT_FALSE(read->pane_layout);
    // projectId and paneLayout are left out; repositoryPath is written as null.
    EXPECT_EQ(sent(workspace_summary_to_json(*read)),
              R"({"activeTabId":"t","branch":"main","dirtyFiles":-3,"headCommit":"abc","id":"w",)"
              R"("isGitRepository":true,"name":"W","path":"/w","repositoryPath":null,"tabs":[]})");
    // Reading the written form again shows that the members left out, and the null repositoryPath,
    // lead back to an equal record.
    auto again = visit_workspace_summary(workspace_summary_to_json(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
}

TEST(WorkspaceRecord, RefusesWhatDoesNotFit)
{
    struct Case {
        std::string json;
        std::string error;
    };
    // The error texts are matched exactly. Member names are case-sensitive: `Id` is passed over as
    // unknown, so the refusal is about the missing `id`. Numbers are not converted either: 2.0 is
    // no integer although its value is whole, and 1 is no boolean.
    const Case cases[] = {
        {R"({"activeTabId":"t","branch":"b","dirtyFiles":2,"headCommit":"h","Id":"w","isGitRepository":true,"name":"n","path":"/p","tabs":[]})",
         "missing field `id`"},
        {R"({"activeTabId":"t","branch":"b","dirtyFiles":2.0,"headCommit":"h","id":"w","isGitRepository":true,"name":"n","path":"/p","tabs":[]})",
         "invalid type: floating point `2.0`, expected i64 at field `dirtyFiles`"},
        {R"({"activeTabId":"t","branch":"b","dirtyFiles":2,"headCommit":"h","id":"w","isGitRepository":1,"name":"n","path":"/p","tabs":[]})",
         "invalid type: integer `1`, expected a boolean at field `isGitRepository`"},
        {R"({"activeTabId":"t","branch":"b","dirtyFiles":2,"headCommit":"h","id":"w","isGitRepository":true,"name":"n","path":"/p","tabs":null})",
         "invalid type: null, expected a sequence at field `tabs`"},
        {R"(["t","b",1,"h","w",true,"n",null,"/p",null,null])",
         "invalid length 11, expected struct WorkspaceSummary with 12 elements"},
        {R"("w")", "invalid type: string \"w\", expected struct WorkspaceSummary"},
    };
    // ASSERT_FALSE leaves the test at the first input that is wrongly accepted, since there would
    // be no error to compare. A differing message only marks its case as failed, and the loop goes
    // on.
    for (const auto& c : cases) {
        auto read = visit_workspace_summary(parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    // A record may also come as an array whose places follow the alphabetical order of the member
    // names. All twelve must be there, with null for an absent optional, so the eleventh value,
    // "/r", is repositoryPath. The eleven-element array among the cases above is refused.
    auto positional = visit_workspace_summary(parse(R"(["t","b",1,"h","w",true,"n",null,"/p",null,"/r",[]])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->repository_path, "/r");
}

TEST(WorkspaceTabs, ReadsEveryVariantAndWritesItBackInItsOrder)
{
    // The input uses loose spellings on purpose: layout as a one-member map, a reference kind
    // given by its index, integer sizes, an unknown `icon` in a profile, a null viewport, and a
    // last tab written as an array with its type first. The written text must bring each to one
    // form: "grid", "swarm" for 2, 1.0 for 1, no icon, no viewport, and an object for the array.
    auto tabs =
        std::string(R"([)") +
        R"({"type":"terminal","id":"a","name":"Terminals","activeTerminalId":"x","layout":{"grid":null},)"
        R"("terminals":[{"id":"x","kind":"claude","name":"Claude Code 1","icon":"ignored","profileId":"claude",)"
        R"("permissionMode":"yolo","nameSource":"manual","model":"m","effort":"high"}],)"
        R"("sizes":{"columns":[1,2],"rows":[0.5]}},)"
        R"({"type":"browser","id":"b","name":"Docs","url":"https://x","viewport":null},)"
        R"({"type":"editor","id":"c","name":"main.c","relativePath":"src/main.c","viewMode":"split"},)"
        R"({"type":"result","id":"d","name":"Run","panel":"changes","reference":{"kind":2,"teamRunId":"r"}},)"
        R"(["browser","e","Blank","about:blank"])"
        R"(])";
    auto read = read_workspace_tabs(parse(tabs));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 5u);
    EXPECT_EQ(
        sent(workspace_tabs_to_json(*read)),
        std::string("[") +
            R"({"type":"terminal","activeTerminalId":"x","id":"a","layout":"grid","name":"Terminals",)"
            R"("terminals":[{"nameSource":"manual","effort":"high","id":"x","kind":"claude","model":"m",)"
            R"("name":"Claude Code 1","permissionMode":"yolo","profileId":"claude"}],)"
            R"("sizes":{"columns":[1.0,2.0],"rows":[0.5]}},)"
            R"({"type":"browser","id":"b","name":"Docs","url":"https://x"},)"
            R"({"type":"editor","id":"c","name":"main.c","relativePath":"src/main.c","viewMode":"split"},)"
            R"({"type":"result","id":"d","name":"Run","panel":"changes","reference":{"kind":"swarm","teamRunId":"r"}},)"
            R"({"type":"browser","id":"e","name":"Blank","url":"about:blank"}])");
    // The written spellings differ from the ones first read, so equality here means both spellings
    // lead to the same tabs.
    auto again = read_workspace_tabs(workspace_tabs_to_json(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
}

TEST(WorkspaceTabs, RefusesTabsThatBreakTheirRules)
{
    // This opening ends in a comma and leaves the object open, so each case that uses it adds
    // `terminals` and the closing brace.
    const std::string terminal_head =
        R"({"type":"terminal","id":"a","name":"T","activeTerminalId":"x","layout":"tabs",)";
    struct Case {
        std::string tab;
        std::string error;
    };
    // An unknown member is an error in a browser tab and in a grid pane, unlike in the workspace
    // record or a terminal profile. A null viewMode and a missing one give different messages. A
    // map that names a variant must have exactly one member, which is why `grid` together with
    // `tabs` fails. Variant indexes start at 0, so 4 is the first one past the four reference
    // kinds.
    const Case cases[] = {
        {R"({"id":"a"})", "missing field `type`"},
        {R"({"type":"Terminal","id":"a"})",
         "unknown variant `Terminal`, expected one of `terminal`, `browser`, `editor`, `result`"},
        {terminal_head + R"("terminals":[],"viewMode":"terminal"})",
         "unknown variant `terminal`, expected `terminals` or `threads`"},
        {R"({"type":"terminal","id":"a","name":"T","activeTerminalId":"x","layout":3,"terminals":[]})",
         "invalid type: integer `3`, expected string or map at field `layout`"},
        {R"({"type":"terminal","id":"a","name":"T","activeTerminalId":"x","layout":{"grid":null,"tabs":null},"terminals":[]})",
         "invalid type: map, expected string or map at field `layout`"},
        {R"({"type":"editor","id":"c","name":"n","relativePath":"p","viewMode":null})",
         "invalid type: null, expected string or map at field `viewMode`"},
        {R"({"type":"editor","id":"c","name":"n","relativePath":"p"})", "missing field `viewMode`"},
        {R"({"type":"browser","id":"b","name":"n","url":"u","title":"t"})",
         "unknown field `title`, expected one of `id`, `name`, `url`, `viewport`"},
        {R"({"type":"result","id":"d","name":"n","panel":"output","reference":{"taskId":"t"}})",
         "missing field `kind`"},
        {R"({"type":"result","id":"d","name":"n","panel":"output","reference":{"kind":4,"taskId":"t"}})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {terminal_head +
             R"("terminals":[],"sizes":{"columns":[1],"rows":[1],"panes":[{"terminalId":"x","x":0,"y":0,"width":1,"height":1,"z":0}]}})",
         "unknown field `z`, expected one of `terminalId`, `x`, `y`, `width`, `height`"},
        {terminal_head + R"("terminals":[{"id":"x","kind":"claude","name":"n","permissionMode":"Standard"}]})",
         "unknown variant `Standard`, expected `standard` or `yolo`"},
        {terminal_head + R"("terminals":[["automatic",null,"x"]]})",
         "invalid length 3, expected struct TerminalProfile with 8 elements"},
        {R"([])", "missing field `type`"},
    };
    for (const auto& c : cases) {
        auto read = read_workspace_tab(parse(c.tab));
        ASSERT_FALSE(read) << c.tab;
        EXPECT_EQ(read.error(), c.error) << c.tab;
    }
}

TEST(WorkspaceTabs, OptionalMembersReadAsNoneAndStayOut)
{
    auto read = read_workspace_tab(parse(
        R"({"type":"result","id":"d","name":"n","panel":"thread","reference":{"kind":"routine","routineId":"r"}})"));
    ASSERT_TRUE(read) << read.error();
    // A null permissionMode reads as not set and is then left out of the written profile, not
    // written back as null.
    auto profile = read_terminal_profile(parse(R"({"id":"x","kind":"gemini","name":"n","permissionMode":null})"));
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(sent(terminal_profile_to_json(*profile)), R"({"id":"x","kind":"gemini","name":"n"})");
    boost::json::object tab;
    // Grid sizes in array form are columns and then rows; the panes may be left off the end.
    auto sizes = read_terminal_grid_sizes(parse(R"([[1],[1]])"));
    ASSERT_TRUE(sizes) << sizes.error();
    // The writer adds a `sizes` member to the tab object it is handed and returns nothing to
    // assign, so the test starts from an empty object and looks at the whole of it.
    terminal_grid_sizes_to_json(tab, *sizes);
    EXPECT_EQ(sent(tab), R"({"sizes":{"columns":[1.0],"rows":[1.0]}})");
}

// The shells are the terminal's own; the agents' kinds follow the agent table,
// so a new agent is a terminal kind without a second list.
TEST(TerminalKinds, ShellsThenEveryAgentOfTheTable)
{
    EXPECT_EQ(terminal_kind_names().size(), TERMINAL_KIND_COUNT);
    EXPECT_EQ(terminal_kind_name(TerminalKind::powershell), "powershell");
    EXPECT_EQ(terminal_kind_name(TerminalKind::git_bash), "git-bash");
    EXPECT_EQ(terminal_kind_name(TerminalKind::custom), "custom");
    // Each agent is checked in both directions: its kind must give the agent's id as name, and
    // that id must lead back to the same kind.
    for (auto agent : ALL_AGENT_KINDS) {
        auto kind = agent_terminal_kind(agent);
        EXPECT_EQ(terminal_kind_name(kind), agent_kind_id(agent));
        EXPECT_EQ(terminal_kind_from_name(agent_kind_id(agent)), kind);
    }
    // A retired kind keeps its name and can still be read: a profile of kind "gemini" passes the
    // reader in the test of optional members.
    EXPECT_TRUE(is_retired_terminal_kind(agent_terminal_kind(AgentKind::gemini)));
    EXPECT_FALSE(is_retired_terminal_kind(agent_terminal_kind(AgentKind::claude)));
    // An unknown name gives an empty result and does not fall back to a shell or to `custom`.
    EXPECT_FALSE(terminal_kind_from_name("fish"));
}

TEST(TerminalGridSizes, ValidityRules)
{
    // The pane fills the full height, so only its horizontal extent can break a rule.
    // std::to_string writes six decimals, so a width of 0.049 goes into the text as 0.049000.
    auto pane = [](double x, double width, const char* id = T1) {
        return std::string(R"({"terminalId":")") + id + R"(","x":)" + std::to_string(x) + R"(,"y":0,"width":)" +
               std::to_string(width) + R"(,"height":1})";
    };
    // The counter fills the first eight digits, giving ids from 00000000-1111-... upwards, so the
    // rule against repeated terminals cannot interfere. Each id has 36 characters and fits the
    // buffer with its terminator. The panes all lie on the same spot, so only their number decides
    // the result.
    auto panes = [&](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "%08d-1111-4111-8111-111111111111", i);
            list += (i ? "," : "") + pane(0, 0.5, id);
        }
        return list;
    };
    struct Case {
        std::string sizes;
        bool valid;
    };
    // Empty `rows` pass, but a size of zero or below does not. A pane must end within the grid:
    // 0.5 + 0.51 = 1.01 is refused. A width of 0.049 is too narrow. Two panes side by side still
    // fail when they show the same terminal. Nine panes are allowed and ten are not, and overlap
    // is no reason for refusal.
    const Case cases[] = {
        {R"({"columns":[0.5,0.5],"rows":[1],"panes":[]})", true},
        {R"({"columns":[1],"rows":[]})", true},
        {R"({"columns":[0],"rows":[1]})", false},
        {R"({"columns":[-1],"rows":[1]})", false},
        {R"({"columns":[1],"rows":[1],"panes":[)" + pane(0.5, 0.5000005) + "]}", true},
        {R"({"columns":[1],"rows":[1],"panes":[)" + pane(0.5, 0.51) + "]}", false},
        {R"({"columns":[1],"rows":[1],"panes":[)" + pane(0, 0.049) + "]}", false},
        {R"({"columns":[1],"rows":[1],"panes":[)" + pane(0, 0.5, "not-a-uuid") + "]}", false},
        {R"({"columns":[1],"rows":[1],"panes":[)" + pane(0, 0.5) + "," + pane(0.5, 0.5) + "]}", false},
        {R"({"columns":[1],"rows":[1],"panes":[)" + panes(9) + "]}", true},
        {R"({"columns":[1],"rows":[1],"panes":[)" + panes(10) + "]}", false},
    };
    for (const auto& c : cases) {
        // Reading checks only the shape, so the invalid sizes must be read without error too; the
        // limits belong to valid_terminal_grid_sizes, which has to be called separately.
        auto sizes = read_terminal_grid_sizes(parse(c.sizes));
        ASSERT_TRUE(sizes) << c.sizes << ": " << sizes.error();
        EXPECT_EQ(valid_terminal_grid_sizes(*sizes), c.valid) << c.sizes;
    }
    EXPECT_TRUE(valid_terminal_grid_sizes(TerminalGridSizes{{1}, {1}, std::nullopt}));
    // JSON has no way to write NaN, so the struct is built directly. Comparisons with NaN are
    // false, so a check that only refuses values at or below zero would let it through.
    EXPECT_FALSE(valid_terminal_grid_sizes(TerminalGridSizes{{std::nan("")}, {1}, std::nullopt}));
}

// The tabs are raw JSON, already quoted and joined by commas. A null active tab leaves the member
// out altogether; it does not write null.
std::string leaf(const char* id, const std::string& tabs, const char* active)
{
    return std::string(R"({"type":"leaf","id":")") + id + R"(","tabIds":[)" + tabs + "]" +
           (active ? std::string(R"(,"activeTabId":")") + active + "\"" : "") + "}";
}

// The ratio is passed as text so that a value such as 1e-300 reaches the parser exactly as
// written. The default id P3 differs from the leaves' ids, as pane ids must not repeat.
std::string split(const std::string& first, const std::string& second, const std::string& ratio, const char* id = P3)
{
    return std::string(R"({"type":"split","id":")") + id + R"(","direction":"vertical","ratio":)" + ratio +
           R"(,"children":[)" + first + "," + second + "]}";
}

TEST(PaneLayout, ValidityRules)
{
    const std::vector<std::string> tabs{T1, T2};
    const std::string t1 = std::string("\"") + T1 + "\"";
    const std::string t2 = std::string("\"") + T2 + "\"";
    struct Case {
        std::string active;
        std::string root;
        bool valid;
    };
    // An empty leaf must have no active tab, and a leaf with tabs must name one. A tab may not
    // repeat within a leaf but may appear in two leaves. The ratio lies strictly between 0 and 1,
    // so 1e-300 passes while 0 and 1 do not. The active pane must be a leaf: P3, the id of the
    // split, is refused. The two leaves of a split may not share an id.
    const Case cases[] = {
        {P1, leaf(P1, "", nullptr), true},
        {P1, leaf(P1, t1, nullptr), false},
        {P1, leaf(P1, "", T1), false},
        {P1, leaf(P1, t1 + "," + t1, T1), false},
        {P1, leaf(P1, "\"33333333-0000-4000-8000-000000000000\"", nullptr), false},
        {P1, split(leaf(P1, t1, T1), leaf(P2, t1, T1), "0.5"), true},
        {P1, split(leaf(P1, t1, T1), leaf(P2, t2, T2), "1"), false},
        {P1, split(leaf(P1, t1, T1), leaf(P2, t2, T2), "0"), false},
        {P1, split(leaf(P1, t1, T1), leaf(P2, t2, T2), "1e-300"), true},
        {P3, split(leaf(P1, t1, T1), leaf(P2, t2, T2), "0.5"), false},
        {P1, split(leaf(P1, t1, T1), leaf(P1, t2, T2), "0.5"), false},
        {"not-a-uuid", leaf("not-a-uuid", "", nullptr), false},
    };
    for (const auto& c : cases) {
        auto text = R"({"activePaneId":")" + c.active + R"(","root":)" + c.root + "}";
        auto layout = pane_layout_from_json(parse(text));
        // The result has two levels: whether reading succeeded, and whether a layout was present.
        // Both are checked before the double dereference below.
        ASSERT_TRUE(layout && *layout) << text;
        EXPECT_EQ(valid_pane_layout(**layout, tabs), c.valid) << text;
    }
    // The single leaf lists T1 25 times while the workspace has just that one tab, so it holds
    // more entries than there are tabs.
    std::string many;
    for (int i = 0; i < 25; ++i)
        many += (i ? "," : "") + t1;
    auto crowded = pane_layout_from_json(
        parse(R"({"activePaneId":")" + std::string(P1) + R"(","root":)" + leaf(P1, many, T1) + "}"));
    ASSERT_TRUE(crowded && *crowded);
    EXPECT_FALSE(valid_pane_layout(**crowded, std::vector<std::string>(1, T1)));
}

TEST(PaneLayout, ReaderRefusalsAndTheSentForm)
{
    struct Case {
        std::string root;
        std::string error;
    };
    // The reader insists on exactly two children, a type in the right case and an id on each node.
    // It does not look at the form of the ids: the short "a" and "s" used in this test would fail
    // valid_pane_layout.
    const Case cases[] = {
        {R"({"type":"split","id":"s","direction":"vertical","ratio":0.5,"children":[{"type":"leaf","id":"a","tabIds":[]}]})",
         "invalid length 1, expected an array of length 2"},
        {R"({"id":"a","tabIds":[]})", "missing field `type`"},
        {R"({"type":"Leaf","id":"a","tabIds":[]})", "unknown variant `Leaf`, expected `leaf` or `split`"},
        {R"({"type":"leaf","tabIds":[]})", "missing field `id`"},
    };
    for (const auto& c : cases) {
        auto layout = pane_layout_from_json(parse(R"({"activePaneId":"a","root":)" + c.root + "}"));
        ASSERT_FALSE(layout) << c.root;
        EXPECT_EQ(layout.error(), c.error) << c.root;
    }
    // A ratio of 1 is read and written as 1.0, although the validity check refuses it. The unknown
    // `extra` and `z` are dropped. The second child is a leaf in array form: type, active tab, id,
    // tab ids.
    auto layout = pane_layout_from_json(parse(
        R"({"activePaneId":"a","extra":1,"root":{"type":"split","id":"s","direction":"horizontal","ratio":1,)"
        R"("children":[{"type":"leaf","id":"a","tabIds":["t"],"activeTabId":"t","z":1},["leaf",null,"b",[]]]}})"));
    // The error may be asked for only when reading failed; a successful read without a layout also
    // fails this assertion, hence the choice in the message.
    ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error());
    boost::json::object record;
    // The writer puts the layout into the record under `paneLayout`. In the sent text a node's
    // type comes first, ahead of its other members.
    pane_layout_to_json(record, **layout);
    EXPECT_EQ(
        sent(record),
        R"({"paneLayout":{"activePaneId":"a","root":{"type":"split","children":[)"
        R"({"type":"leaf","activeTabId":"t","id":"a","tabIds":["t"]},{"type":"leaf","activeTabId":null,"id":"b","tabIds":[]}],)"
        R"("direction":"horizontal","id":"s","ratio":1.0}}})");
    // Stored text sorts every object's keys.
    EXPECT_EQ(
        to_stored_json_text(record["paneLayout"]),
        R"({"activePaneId":"a","root":{"children":[{"activeTabId":"t","id":"a","tabIds":["t"],"type":"leaf"},)"
        R"({"activeTabId":null,"id":"b","tabIds":[],"type":"leaf"}],"direction":"horizontal","id":"s","ratio":1.0,"type":"split"}})");
}

TEST(PaneLayout, DeepTreesAreRefusedNotRecursedInto)
{
    // The tree is built as a value, not parsed from text, because the JSON parser has a nesting
    // limit of its own and would stop such text before the reader saw it.
    boost::json::value node = boost::json::parse(R"({"type":"leaf","id":"a","tabIds":[]})");
    for (int i = 0; i < 500; ++i) {
        boost::json::object split;
        split["type"] = "split";
        split["id"] = "s";
        split["direction"] = "vertical";
        split["ratio"] = 0.5;
        // The tree so far becomes the first child, which adds an object and an array around it.
        // After 500 rounds the leaf lies about 1000 JSON levels deep. The array takes its copy of
        // the node before the node is replaced below.
        split["children"] = boost::json::array{node, boost::json::parse(R"({"type":"leaf","id":"b","tabIds":[]})")};
        node = std::move(split);
    }
    boost::json::object layout;
    layout["activePaneId"] = "a";
    layout["root"] = std::move(node);
    auto read = pane_layout_from_json(layout);
    // The depth must come back as an ordinary error; a reader that followed the tree without a
    // limit could exhaust the stack.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "recursion limit exceeded");
}

}  // namespace
}  // namespace qm
