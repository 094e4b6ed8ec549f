/*
 * Checks the upgrades that rewrite each workspace's stored terminal tabs, active tab and pane
 * layout. The fixture opens a bare connection and creates the tables with migrate_schema; a test
 * then seeds rows with add, runs the upgrade and reads the rows back through stored. Rows must be
 * added before the upgrade runs, since it works on what is in the table at that moment. The grid
 * default is a separate step with its own run-once marker, and the last test covers it through a
 * full open_store.
 */
#include "storage/migrations/terminal_layout_migration.h"

#include "storage/database.h"
#include "storage/migrations/upgrades.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace json = boost::json;

// Layout ids must have the UUID form, so the tests use fixed ids of that shape with first digits
// that are easy to tell apart in a failure message.
constexpr const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* B = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* P1 = "11111111-0000-4000-8000-000000000001";
constexpr const char* P2 = "22222222-0000-4000-8000-000000000002";
constexpr const char* S = "33333333-0000-4000-8000-000000000003";

// One workspace row after an upgrade. The layout is kept both as text, to prove that it was left
// untouched, and parsed, to look into it; layout stays a JSON null when the column is NULL.
struct Stored {
    json::value tabs;
    std::optional<std::string> active_tab;
    std::optional<std::string> layout_text;
    json::value layout;
};

class TerminalLayouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = open_connection(temp_ / "db.sqlite");
        ASSERT_TRUE(opened);
        connection_.emplace(std::move(*opened));
        ASSERT_TRUE(migrate_schema(*connection_));
    }

    // An empty optional is stored as NULL. The path is made from the id, so rows with different
    // ids also differ in path.
    void add(const std::string& id, const std::string& tabs, std::optional<std::string> active_tab,
             std::optional<std::string> layout)
    {
        auto insert = connection_->prepare(
            "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at, terminal_profiles_json, "
            "active_tab_id, pane_layout_json) VALUES (?, ?, 'w', 'm', 'c', 'x', ?, ?, ?)");
        ASSERT_TRUE(insert);
        insert->bind(1, id).bind(2, "/" + id).bind(3, tabs).bind(4, active_tab).bind(5, layout);
        ASSERT_TRUE(insert->run());
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. The tabs must be
    // valid JSON by now, as parse throws on anything else.
    Stored stored(const std::string& id)
    {
        auto select = connection_->prepare(
            "SELECT terminal_profiles_json, active_tab_id, pane_layout_json FROM workspaces WHERE id = ?");
        EXPECT_TRUE(select);
        select->bind(1, id);
        EXPECT_TRUE(select->step().value());
        Stored row;
        row.tabs = json::parse(select->text(0).value());
        row.active_tab = select->optional_text(1).value();
        row.layout_text = select->optional_text(2).value();
        if (row.layout_text)
            row.layout = json::parse(*row.layout_text);
        return row;
    }

    // A failed ASSERT leaves only this helper; the test goes on and its later checks run against
    // rows that were not upgraded.
    void migrate() { ASSERT_TRUE(migrate_terminal_layouts(*connection_)); }

    testing::TempDir temp_;
    std::optional<Connection> connection_;
};

std::string text_of(const json::value& value) { return std::string(value.as_string()); }

// The layout is one leaf listing `tab_ids` with `front` in front.
void expect_single_pane(const Stored& row, const std::vector<std::string>& tab_ids, const json::value& front)
{
    ASSERT_TRUE(row.layout.is_object()) << row.layout_text.value_or("NULL");
    const auto& root = row.layout.at("root");
    EXPECT_EQ(root.at("type"), "leaf");
    // The focused pane has to be the only leaf there is, so its id is compared with activePaneId
    // instead of a fixed value; the upgrade makes up the id.
    EXPECT_EQ(root.at("id"), row.layout.at("activePaneId"));
    EXPECT_EQ(root.at("activeTabId"), front);
    json::array expected;
    for (const auto& id : tab_ids)
        expected.emplace_back(id);
    EXPECT_EQ(root.at("tabIds"), json::value(expected));
}

TEST_F(TerminalLayouts, LegacyProfileListsBecomeOneTerminalsTab)
{
    add("empty", "[]", std::nullopt, std::nullopt);
    add("two",
        std::string(R"([{"id":")") + P1 + R"(","kind":"zsh","name":"Zsh"},{"id":")" + P2 +
            R"(","kind":"bash","name":"Bash","extra":1}])",
        std::nullopt, std::nullopt);
    // Nothing in this row can be used: the tabs are not JSON, the layout lacks its closing brace
    // and the active tab names no tab. It must end up like the empty list.
    add("unreadable", "not json", "stale", R"({"activePaneId":"x")");
    migrate();

    for (const char* id : {"empty", "unreadable"}) {
        auto row = stored(id);
        ASSERT_EQ(row.tabs.as_array().size(), 1u) << id;
        const auto& tab = row.tabs.at(0);
        EXPECT_EQ(tab.at("type"), "terminal");
        EXPECT_EQ(tab.at("name"), "Terminals");
        EXPECT_EQ(tab.at("layout"), "tabs");
        ASSERT_EQ(tab.at("terminals").as_array().size(), 1u);
        const auto& profile = tab.at("terminals").at(0);
        // The profile's id is generated, so it is put into the expected JSON from the result
        // itself; the other fields are compared exactly, and an additional one would fail the
        // test.
        EXPECT_EQ(profile, json::parse(R"({"id":)" + json::serialize(profile.at("id")) +
                                       R"(,"kind":"powershell","name":"PowerShell 1"})"));
        EXPECT_EQ(tab.at("activeTerminalId"), profile.at("id"));
        EXPECT_EQ(row.active_tab, text_of(tab.at("id")));
        expect_single_pane(row, {text_of(tab.at("id"))}, tab.at("id"));
    }

    auto two = stored("two");
    ASSERT_EQ(two.tabs.as_array().size(), 1u);
    // The old list moves unchanged into the new tab's terminals, including the unknown field
    // "extra". Boost.JSON compares objects without regard to key order, so its place in the text
    // does not matter.
    EXPECT_EQ(two.tabs.at(0).at("terminals"),
              json::parse(std::string(R"([{"id":")") + P1 + R"(","kind":"zsh","name":"Zsh"},{"extra":1,"id":")" + P2 +
                          R"(","kind":"bash","name":"Bash"}])"));
    // With no active terminal recorded, the first profile of the list is chosen.
    EXPECT_EQ(two.tabs.at(0).at("activeTerminalId"), P1);
}

TEST_F(TerminalLayouts, RetiredTaskTabsAreDroppedAndTheActiveTabSettled)
{
    // A terminal tab A, a retired tasks tab and a browser tab B. Once the tasks tab is dropped, A
    // and B remain in that order.
    std::string mixed = std::string(R"([{"type":"terminal","id":")") + A +
                        R"(","layout":"grid","terminals":[]},{"type":"tasks","id":"t"},{"type":"browser","id":")" + B +
                        R"("}])";
    add("keeps-b", mixed, std::string(B), std::nullopt);
    add("falls-to-a", mixed, std::string("gone"), std::nullopt);
    add("only-tasks", R"([{"type":"tasks","id":"t"}])", std::string("t"), std::nullopt);
    // The first tab has no id and the second has B, which separates the choice of the active tab
    // from the choice of the pane's front tab.
    add("no-ids",
        R"([{"type":"terminal","layout":"grid","terminals":[]},{"type":"browser","id":")" + std::string(B) + R"("}])",
        std::nullopt, std::nullopt);
    migrate();

    auto keeps = stored("keeps-b");
    EXPECT_EQ(keeps.tabs.as_array().size(), 2u);
    EXPECT_EQ(keeps.active_tab, B);
    expect_single_pane(keeps, {A, B}, json::value(B));
    // The stored active tab "gone" matches no remaining tab, so the first one, A, takes its place.
    EXPECT_EQ(stored("falls-to-a").active_tab, A);

    auto only = stored("only-tasks");
    ASSERT_EQ(only.tabs.as_array().size(), 1u);
    // When dropping tasks tabs leaves nothing, the replacement terminal tab uses "grid", unlike
    // the tab built from an old profile list, which uses "tabs".
    EXPECT_EQ(only.tabs.at(0).at("layout"), "grid");
    EXPECT_EQ(only.tabs.at(0).at("terminals").as_array().size(), 1u);
    EXPECT_EQ(only.active_tab, text_of(only.tabs.at(0).at("id")));

    // No active tab, first tab without id: the tab stays NULL, the pane
    // shows the first id the list has.
    auto no_ids = stored("no-ids");
    EXPECT_EQ(no_ids.active_tab, std::nullopt);
    expect_single_pane(no_ids, {B}, json::value(B));
}

TEST_F(TerminalLayouts, StoredLayoutsStayOnlyWhileTheyFitTheTabs)
{
    std::string tabs_ab = std::string(R"([{"type":"terminal","id":")") + A + R"("},{"type":"editor","id":")" + B +
                          R"("}])";
    std::string tabs_ba = std::string(R"([{"type":"editor","id":")") + B + R"("},{"type":"terminal","id":")" + A +
                          R"("}])";
    // Builds a one-pane layout listing A and then B. The front tab is passed as raw JSON, so a
    // case can give null as well as a quoted id.
    auto leaf = [](const std::string& front) {
        return std::string(R"({"root":{"type":"leaf","id":")") + S + R"(","tabIds":[")" + A + R"(",")" + B +
               R"("],"activeTabId":)" + front + R"(},"activePaneId":")" + S + R"("})";
    };
    // Builds two panes side by side in a split node S: P1 always shows A, and P2 shows the given
    // tab. Ratio and focused pane vary, so each case can spoil one thing.
    auto split = [](const std::string& second_leaf_tab, const std::string& ratio, const std::string& active_pane) {
        return std::string(R"({"activePaneId":")") + active_pane + R"(","root":{"type":"split","id":")" + S +
               R"(","direction":"vertical","ratio":)" + ratio + R"(,"children":[{"type":"leaf","id":")" + P1 +
               R"(","tabIds":[")" + A + R"("],"activeTabId":")" + A + R"("},{"type":"leaf","id":")" + P2 +
               R"(","tabIds":[")" + second_leaf_tab + R"("],"activeTabId":")" + second_leaf_tab + R"("}]}})";
    };
    struct Case {
        const char* id;
        std::string tabs;
        std::string layout;
        bool stays;
    };
    // A layout stays only if it fits the tabs. A single leaf must list the same ids in the same
    // order, with a front tab that is one of them or null. In a split, a tab that no longer
    // exists, a ratio of 1, focus on the split node S instead of a leaf, or a pane id that is not
    // a UUID each lead to a new layout. The third-tab case cuts the closing bracket off tabs_ab to
    // append a tab the leaf does not list.
    const Case cases[] = {
        {"leaf-same-order", tabs_ab, leaf(std::string("\"") + A + "\""), true},
        {"leaf-null-front", tabs_ab, leaf("null"), true},
        {"leaf-other-order", tabs_ba, leaf(std::string("\"") + A + "\""), false},
        {"leaf-unknown-front", tabs_ab, leaf("\"gone\""), false},
        {"leaf-third-tab", tabs_ab.substr(0, tabs_ab.size() - 1) + R"(,{"type":"browser","id":"c"}])", leaf("null"),
         false},
        {"split-valid", tabs_ab, split(B, "0.5", P2), true},
        {"split-removed-tab", tabs_ab, split("gone", "0.5", P2), false},
        {"split-bad-ratio", tabs_ab, split(B, "1", P2), false},
        {"split-focus-on-split", tabs_ab, split(B, "0.5", S), false},
        {"split-not-uuid-ids", tabs_ab, split(B, "0.5", P2).replace(split(B, "0.5", P2).find(P1), 36, "pane-1"), false},
    };
    for (const auto& c : cases)
        add(c.id, c.tabs, std::string(A), c.layout);
    migrate();

    for (const auto& c : cases) {
        auto row = stored(c.id);
        if (c.stays) {
            // Compared as text, so a layout that fits must not even be serialized again.
            EXPECT_EQ(row.layout_text, c.layout) << c.id;
        } else {
            // A refused layout is replaced by one pane holding the row's tabs in their stored
            // order. A is in front because it is the active tab of each seeded row.
            std::vector<std::string> ids;
            for (const auto& tab : row.tabs.as_array()) {
                if (tab.as_object().contains("id"))
                    ids.push_back(text_of(tab.at("id")));
            }
            expect_single_pane(row, ids, json::value(A));
        }
    }
}

TEST_F(TerminalLayouts, ASecondRunChangesNothing)
{
    // This row receives generated ids in the first run. If the second run did not recognize its
    // own result, it would make new ones and the contents would differ.
    add("empty", "[]", std::nullopt, std::nullopt);
    add("mixed", std::string(R"([{"type":"tasks"},{"type":"browser","id":")") + B + R"(","url":"u"}])", std::nullopt,
        "[]");
    migrate();
    auto first = testing::database_content(temp_ / "db.sqlite");
    migrate();
    EXPECT_EQ(testing::database_content(temp_ / "db.sqlite"), first);
}

TEST_F(TerminalLayouts, GridDefaultRunsOncePerDatabase)
{
    // The step records under this key that it has run. With the row removed, the first call below
    // does its work and the second finds the mark again.
    ASSERT_TRUE(connection_->execute("DELETE FROM runtime_meta WHERE key = 'terminal_grid_default_v1'"));
    add("tabs", R"([{"type":"terminal","id":"t","layout":"tabs"},{"type":"browser","layout":"tabs"}])", std::nullopt,
        std::nullopt);
    add("grid", R"([{"type":"terminal","id":"t","layout":"grid","b":1,"a":2}])", std::nullopt, std::nullopt);
    add("broken", "{not json", std::nullopt, std::nullopt);
    ASSERT_TRUE(apply_terminal_grid_default(*connection_));

    auto text = [&](const char* id) {
        auto select = connection_->prepare("SELECT terminal_profiles_json FROM workspaces WHERE id = ?");
        select->bind(1, id);
        EXPECT_TRUE(select->step().value());
        return select->text(0).value();
    };
    // Only the terminal tab switches to "grid"; the browser tab keeps its "tabs". The rewritten
    // text has its keys in sorted order.
    EXPECT_EQ(text("tabs"), R"([{"id":"t","layout":"grid","type":"terminal"},{"layout":"tabs","type":"browser"}])");
    // A row with nothing to change is not written back, which shows in "b" still standing before
    // "a". Text that is not JSON is skipped without failing the step.
    EXPECT_EQ(text("grid"), R"([{"type":"terminal","id":"t","layout":"grid","b":1,"a":2}])");
    EXPECT_EQ(text("broken"), "{not json");

    // Puts a "tabs" layout back, as a user's later choice would. The second call must respect it,
    // because the mark is now set.
    ASSERT_TRUE(connection_->execute(
        R"(UPDATE workspaces SET terminal_profiles_json = '[{"type":"terminal","layout":"tabs"}]' WHERE id = 'tabs')"));
    ASSERT_TRUE(apply_terminal_grid_default(*connection_));
    EXPECT_EQ(text("tabs"), R"([{"type":"terminal","layout":"tabs"}])");
}

// The workspace is stored without any terminal profiles; after the opening it must still have a
// first tab, laid out as a grid.
TEST(TerminalLayoutUpgrade, TheFirstOpeningOfAnOldDatabaseShowsTerminalsAsAGrid)
{
    testing::TempDir temp;
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) +
                                                    "INSERT INTO workspaces (id, path, name, branch, head_commit, "
                                                    "last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x');");
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    auto tabs = json::parse(
        testing::query_value(*store->database, "SELECT terminal_profiles_json FROM workspaces").value());
    EXPECT_EQ(tabs.at(0).at("layout"), "grid");
}

}  // namespace
}  // namespace qm
