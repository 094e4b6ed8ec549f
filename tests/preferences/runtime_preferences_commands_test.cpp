/*
 * Runs the update command against a real store while a fake supplies the workspace list, the
 * running terminals and the reply snapshot. An accepted update first writes its rows in the
 * runtime_meta table, then, when terminals must not keep running, lists the visible workspaces and
 * closes the others, and last builds the snapshot it answers with. The cases stop this path at
 * different points and check what has already taken effect: refused input leaves no trace, while a
 * later failure leaves the stored rows in place. Reading the request is tested apart, since some
 * bad values pass that step and are refused only by the update.
 */
#include "preferences/runtime_preferences_commands.h"

#include "preferences/preferences.h"
#include "preferences/preferences_record.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace qm {
namespace {

namespace json = boost::json;

// The store is real; the workspace listing, the terminal registry and the
// snapshot are played by this fake.
class FakeServices : public RuntimePreferencesServices {
public:
    explicit FakeServices(std::shared_ptr<Database> database) : database_(std::move(database)) {}

    Database& database() override { return *database_; }

    Result<std::vector<WorkspaceOpening>, StorageError> list_visible_workspaces() override
    {
        // A failure here comes after the values are stored but before any terminal is closed, so
        // it separates the two effects.
        if (listing_fails)
            return tl::unexpected(StorageError::busy());
        return visible;
    }

    void close_inactive_workspace_terminals(const std::optional<std::string>& active_workspace_id) override
    {
        // Counts calls even when nothing ends up closed, so a test can tell "never asked" from
        // "asked, nothing to close".
        ++close_calls;
        close_workspaces_other_than(running, active_workspace_id,
                                    [this](const std::string& key) { closed.push_back(key); });
    }

    Result<json::value, CommandError> load_desktop_snapshot(DocumentForm) override
    {
        // A set error is returned in place of the document; otherwise the preferences are read
        // back from the database, so the reply shows what was stored and not what was sent.
        if (snapshot_error)
            return tl::unexpected(*snapshot_error);
        auto preferences = load_effective_runtime_preferences(*database_);
        if (!preferences)
            return tl::unexpected(to_command_error(preferences.error()));
        return json::object{{"preferences", std::move(*preferences)}};
    }

    bool listing_fails = false;
    std::optional<CommandError> snapshot_error;
    // A is both first and most recently opened, and the tests expect it to be the workspace in
    // front. B is left out here but has running terminals, so it must still be closed.
    std::vector<WorkspaceOpening> visible{{"A", "2024-05-02T00:00:00.000Z"}, {"C", "2024-05-01T00:00:00.000Z"}};
    // What running_terminal_workspace_ids gives: the global terminal and
    // agent runs are never among its keys.
    std::vector<std::string> running{"A", "B", "C"};
    std::vector<std::string> closed;
    int close_calls = 0;

private:
    std::shared_ptr<Database> database_;
};

class UpdateRuntimePreferences : public testing::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        services_ = std::make_unique<FakeServices>(database_);
    }

    // The request as the user interface sends it, with `keep` as the flag.
    static PhaseTenRuntimePreferencesRequest request(json::value keep)
    {
        auto document = default_runtime_preferences();
        document.as_object()["keepInactiveWorkspacesRunning"] = std::move(keep);
        // Two entries share agent and period and differ only in maxRuns, 5 then 7. The later one
        // must win, leaving a single entry with 7.
        document.as_object()["agentBudgets"] = json::parse(
            R"([{"agent":"codex","enabled":true,"maxRuns":5,"maxTokens":null,"period":"day"},)"
            R"({"agent":"codex","enabled":true,"maxRuns":7,"maxTokens":null,"period":"day"}])");
        // Dereferenced without a check, so the document must be readable as a request; a wrongly
        // typed flag still is.
        return *record::read<PhaseTenRuntimePreferencesRequest>(document);
    }

    // An absent key gives nullopt, which differs from a failed read: value() throws on that.
    std::optional<std::string> stored(const char* key) { return read_runtime_meta(*database_, key).value(); }

    std::unique_ptr<FakeServices> services_;
};

TEST_F(UpdateRuntimePreferences, StoresTheCompactTextAndAnswersWithTheSnapshot)
{
    auto reply = update_runtime_preferences(*services_, request(true), DocumentForm::whole);
    ASSERT_TRUE(reply);
    auto text = stored(runtime_meta_keys::RUNTIME_PREFERENCES);
    ASSERT_TRUE(text);
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // key order and the merged budget without spelling out the whole document.
    EXPECT_EQ(text->rfind(R"({"agentBudgets":[{"agent":"codex","enabled":true,"maxRuns":7,"maxTokens":null,)"
                          R"("period":"day"}],"blackbox":{"excludedWorkspaceIds":[],)",
                          0),
              0u);
    // Compact text has no space after a colon.
    EXPECT_EQ(text->find(": "), std::string::npos);
    EXPECT_EQ(stored(runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING), "true");
    EXPECT_EQ(reply->at("preferences").at("agentBudgets").as_array().size(), 1u);
    // Keeping terminals running touches none.
    EXPECT_EQ(services_->close_calls, 0);
}

TEST_F(UpdateRuntimePreferences, TurningKeepRunningOffClosesEveryWorkspaceButTheOneInFront)
{
    ASSERT_TRUE(update_runtime_preferences(*services_, request(false), DocumentForm::whole));
    EXPECT_EQ(stored(runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING), "false");
    // A is in front, so of the running A, B and C the last two close, in the order of the running
    // list.
    EXPECT_EQ(services_->closed, (std::vector<std::string>{"B", "C"}));

    // With no visible workspace, every workspace with live terminals closes.
    services_->visible.clear();
    // The fake keeps adding to this list, so without the reset B and C from the first update would
    // still be in it.
    services_->closed.clear();
    ASSERT_TRUE(update_runtime_preferences(*services_, request(false), DocumentForm::whole));
    EXPECT_EQ(services_->closed, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(UpdateRuntimePreferences, FailuresAfterStoringKeepTheStoredValues)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*arrange)(FakeServices&);
        CommandError expected;
    };
    const Case cases[] = {
        {"a busy workspace listing", [](FakeServices& s) { s.listing_fails = true; }, WORKSPACE_STORAGE_BUSY},
        {"a failing snapshot", [](FakeServices& s) { s.snapshot_error = WORKSPACE_STORAGE_FAILED; },
         WORKSPACE_STORAGE_FAILED},
    };
    for (const auto& c : cases) {
        // Without this the rows stored by the previous case would satisfy the checks even if this
        // update stored nothing.
        testing::exec(*database_, "DELETE FROM runtime_meta");
        // A new fake for each case keeps the failure switches and the closed list from carrying
        // over; the database is shared.
        FakeServices services(database_);
        c.arrange(services);
        auto reply = update_runtime_preferences(services, request(false), DocumentForm::whole);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.expected) << c.name;
        EXPECT_TRUE(stored(runtime_meta_keys::RUNTIME_PREFERENCES)) << c.name;
        EXPECT_EQ(stored(runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING), "false") << c.name;
        // The busy listing stops before closing, so the list is empty. The failing snapshot comes
        // after it, so B and C are already closed.
        EXPECT_EQ(services.closed.empty(), c.expected != WORKSPACE_STORAGE_FAILED) << c.name;
    }
}

TEST_F(UpdateRuntimePreferences, ARefusedUpdateStoresAndClosesNothing)
{
    // The string "false" gets through reading and is refused by the update itself.
    auto refused = request(json::string("false"));
    auto reply = update_runtime_preferences(*services_, refused, DocumentForm::whole);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (CommandError{"INVALID_ARGUMENT", "The desktop request is invalid."}));

    auto extra_terminal_key = request(false);
    // Set after reading, since terminal is held as raw JSON; its keys are checked by the update.
    extra_terminal_key.terminal.as_object()["bell"] = true;
    EXPECT_FALSE(update_runtime_preferences(*services_, extra_terminal_key, DocumentForm::whole));

    EXPECT_EQ(stored(runtime_meta_keys::RUNTIME_PREFERENCES), std::nullopt);
    EXPECT_EQ(stored(runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING), std::nullopt);
    EXPECT_EQ(services_->close_calls, 0);
}

TEST(RuntimePreferencesRequest, NeedsExactlyTheEightKeys)
{
    const auto full = default_runtime_preferences();
    struct Case {
        const char* name;
        json::value request;
        // Otherwise a fragment that the error message must contain.
        const char* error;  // empty: read
    };
    auto without_terminal = full;
    without_terminal.as_object().erase("terminal");
    auto with_extra = full;
    with_extra.as_object()["extra"] = 1;
    auto with_null = full;
    with_null.as_object()["terminal"] = nullptr;
    // The array form carries no names, so the values must come in the document's own key order.
    json::array by_position;
    for (const auto& member : full.as_object())
        by_position.push_back(member.value());
    auto seven = by_position;
    seven.pop_back();
    const Case cases[] = {
        {"the whole document", full, ""},
        {"a null member (refused later by the body)", with_null, ""},
        {"by position", by_position, ""},
        {"a key missing", without_terminal, "missing field `terminal`"},
        {"an extra key", with_extra, "unknown field `extra`, expected one of `agentBudgets`"},
        {"seven values", seven, "invalid length 7"},
    };
    for (const auto& c : cases) {
        auto read = record::read<PhaseTenRuntimePreferencesRequest>(c.request);
        if (std::string(c.error).empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful read.
            EXPECT_TRUE(read) << c.name << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }
}

}  // namespace
}  // namespace qm
