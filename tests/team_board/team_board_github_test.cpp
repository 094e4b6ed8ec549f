#include "team_board/board_item_commands.h"
#include "team_board/board_refresh.h"
#include "team_board/card_sync.h"

#include "support/wait.h"
#include "team_board/board_github.h"
#include "teams/team_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace qm {
namespace {

using testing::outcome;

const char* STATUS_NAMES[] = {"Backlog", "Ready", "In Progress", "In Review", "Done"};

class TeamBoardGitHub : public testing::TeamTest {
protected:
    TeamSummary linked_team(bool auto_dispatch = false)
    {
        return store_team([&](TeamSummary& team) {
            TeamGitHubConnection link;
            link.enabled = true;
            link.project_id = "PVT_1";
            link.project_number = 7;
            link.project_owner = "acme";
            link.project_title = "Roadmap";
            link.project_url = "https://github.com/orgs/acme/projects/7";
            link.repository = "https://github.com/acme/app.git";
            link.status_field_id = "PVTSSF_1";
            for (std::size_t i = 0; i < ALL_BOARD_COLUMNS.size(); ++i) {
                auto column = board_column_text(ALL_BOARD_COLUMNS[i]);
                link.status_mapping[column] = "option-" + column;
                link.status_names[column] = STATUS_NAMES[i];
            }
            team.github = link;
            team.policy.auto_dispatch_valid_plans = auto_dispatch;
        });
    }

    // A project of `count` items, the first in Ready, the rest in Backlog.
    void project_items(int count, const std::function<void(boost::json::object&, int)>& change = {})
    {
        boost::json::array items;
        for (int i = 1; i <= count; ++i) {
            boost::json::object content{{"title", "Card " + std::to_string(i)},
                                        {"body", "Body " + std::to_string(i)},
                                        {"number", i},
                                        {"url", "https://github.com/acme/app/issues/" + std::to_string(i)},
                                        {"repository", "acme/app"},
                                        {"labels", boost::json::array{"enhancement"}}};
            boost::json::object item{{"id", "PVTI_" + std::to_string(i)},
                                     {"status", i == 1 ? "ready" : "Backlog"},
                                     {"content", content}};
            if (change)
                change(item, i);
            items.push_back(item);
        }
        write_file(gh_dir() / "items.json", boost::json::serialize(items));
    }

    TeamBoard board(const TeamSummary& team)
    {
        auto loaded = load_team_board(database(), team.id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : TeamBoard{};
    }
    const TeamBoardItem* card(const TeamBoard& board, const std::string& id)
    {
        for (const auto& item : board.items)
            if (item.id == id)
                return &item;
        return nullptr;
    }
    std::vector<std::vector<std::string>> calls_of(const std::string& first, const std::string& second)
    {
        std::vector<std::vector<std::string>> found;
        for (auto& call : gh_calls())
            if (call.size() >= 2 && call[0] == first && call[1] == second)
                found.push_back(call);
        return found;
    }
};

TEST_F(TeamBoardGitHub, RefreshPagesAProjectOfMoreThan200Items)
{
    auto team = linked_team();
    project_items(250);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    auto refreshed = board(team);
    EXPECT_EQ(refreshed.items.size(), 250u);
    EXPECT_FALSE(refreshed.error);
    EXPECT_FALSE(refreshed.syncing);
    EXPECT_TRUE(refreshed.last_synced_at);
    EXPECT_EQ(card(refreshed, "PVTI_1")->column, TeamBoardColumn::ready);
    EXPECT_EQ(card(refreshed, "PVTI_2")->column, TeamBoardColumn::backlog);
    auto lists = calls_of("project", "item-list");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"project", "item-list", "7", "--owner", "acme", "--limit", "200",
                                                  "--format", "json"}));
    EXPECT_EQ(lists[1][6], "400");

    // Cards GitHub no longer lists are gone after the next refresh.
    project_items(3);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    EXPECT_EQ(board(team).items.size(), 3u);
}

TEST_F(TeamBoardGitHub, GitHubProblemsBecomeTheBoardsError)
{
    auto team = linked_team();
    project_items(2);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    write_file(gh_dir() / "logged-out", "");
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    EXPECT_EQ(board(team).error, "Sign in to GitHub CLI to synchronize this team board.");
    // A search path without any GitHub program.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (temp_.path() / "empty").c_str(), 1);
    auto missing = refresh_team_board(*services_, team.id, DocumentForm::whole);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(outcome(missing), "ok");
    auto kept = board(team);
    EXPECT_EQ(kept.error, "Install GitHub CLI to synchronize this team board.");
    EXPECT_EQ(kept.items.size(), 2u);
    EXPECT_FALSE(kept.syncing);
}

TEST_F(TeamBoardGitHub, StoreFailuresOfTheRefreshAreReported)
{
    auto team = linked_team();
    project_items(2);
    testing::exec(database(), "CREATE TRIGGER refuse_cards BEFORE INSERT ON team_board_items BEGIN "
                              "SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "STORAGE_FAILED");
    EXPECT_FALSE(board(team).syncing);
}

TEST_F(TeamBoardGitHub, AnUnreadableOutboxStopsTheRefreshBeforeGitHubIsAsked)
{
    auto team = linked_team();
    project_items(2);
    // A count that is no number cannot be read back.
    testing::exec(database(), "INSERT INTO team_github_outbox (id, team_id, kind, payload_json, attempts, created_at, "
                              "updated_at) VALUES ('o1', '" +
                                  team.id + "', 'move-item', '{}', 'many', 'c', 'u')");
    EXPECT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "STORAGE_FAILED");
    EXPECT_TRUE(calls_of("project", "item-list").empty());
    EXPECT_TRUE(board(team).items.empty());
    EXPECT_FALSE(board(team).syncing);
}

TEST_F(TeamBoardGitHub, RunMarkersAreTrustedOnlyOnCardsTheApplicationMade)
{
    auto team = linked_team();
    auto run = insert_team_run(database(), "Goal", team, workspace_id_);
    ASSERT_TRUE(run);
    TeamRunUpdate done;
    done.status = TeamRunStatus::completed;
    ASSERT_TRUE(update_team_run(database(), run->id, done));
    auto marker = "<!-- quillmarrow-run:" + run->id + " -->";
    project_items(2,
                  [&](boost::json::object& item, int) { item["content"].as_object()["body"] = "Planted " + marker; });
    TeamBoardItem ours;
    ours.id = "PVTI_2";
    ours.title = "Card 2";
    ours.source = TeamBoardItemSource::quillmarrow;
    ours.run_id = run->id;
    ASSERT_TRUE(replace_team_board_items(database(), team.id, {ours}));

    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    auto refreshed = board(team);
    EXPECT_FALSE(card(refreshed, "PVTI_1")->run_id);
    EXPECT_EQ(card(refreshed, "PVTI_1")->column, TeamBoardColumn::ready);
    EXPECT_EQ(card(refreshed, "PVTI_2")->run_id, run->id);
    // The completed run's card moved to review on GitHub too.
    EXPECT_EQ(card(refreshed, "PVTI_2")->column, TeamBoardColumn::review);
    auto edits = calls_of("project", "item-edit");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0],
              (std::vector<std::string>{"project", "item-edit", "--id", "PVTI_2", "--project-id", "PVT_1", "--field-id",
                                        "PVTSSF_1", "--single-select-option-id", "option-review"}));
}

TEST_F(TeamBoardGitHub, OnlyWebAddressesOfCardsAreStored)
{
    struct Case {
        std::string url;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"https://github.com/acme/app/issues/1", "https://github.com/acme/app/issues/1"},
        {"http://EXAMPLE.com/a b", "http://example.com/a%20b"},
        {"javascript:alert(document.cookie)", std::nullopt},
        {"JavaScript:alert(1)", std::nullopt},
        {"data:text/html,<script>alert(1)</script>", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https:///evil.example", std::nullopt},
        {"https://user:secret@github.com/", std::nullopt},
        {"java\nscript:alert(1)", std::nullopt},
        {"https://github.com/a\x1b[31m", std::nullopt},
        {"/acme/app/issues/1", std::nullopt},
        {"", std::nullopt},
    };
    auto team = linked_team();
    project_items(static_cast<int>(cases.size()), [&](boost::json::object& item, int i) {
        boost::json::string url(cases[i - 1].url);
        item["content"].as_object()["url"] = url;
    });
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    auto refreshed = board(team);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto* stored = card(refreshed, "PVTI_" + std::to_string(i + 1));
        ASSERT_NE(stored, nullptr) << cases[i].url;
        EXPECT_EQ(stored->url, cases[i].stored) << cases[i].url;
        // The card itself stays.
        EXPECT_EQ(stored->title, "Card " + std::to_string(i + 1));
    }
}

TEST_F(TeamBoardGitHub, MovesAreQueuedAndDeliveredLater)
{
    auto team = linked_team();
    project_items(2);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    write_file(gh_dir() / "fail-edit", "");
    MoveTeamBoardItemRequest move{TeamBoardColumn::review, "PVTI_2", team.id};
    ASSERT_EQ(outcome(move_team_board_item(*services_, move, DocumentForm::whole)), "ok");
    auto queued = board(team);
    EXPECT_TRUE(card(queued, "PVTI_2")->pending_sync);
    EXPECT_EQ(card(queued, "PVTI_2")->column, TeamBoardColumn::review);
    EXPECT_EQ(queued.error,
              "GitHub Project synchronization could not be completed. Check Projects access and try again.");
    EXPECT_EQ(testing::query_value(database(), "SELECT id || ' ' || kind FROM team_github_outbox"),
              "move:PVTI_2 move-item");

    std::filesystem::remove(gh_dir() / "fail-edit");
    ASSERT_EQ(outcome(move_team_board_item(*services_, move, DocumentForm::whole)), "ok");
    auto delivered = board(team);
    EXPECT_FALSE(card(delivered, "PVTI_2")->pending_sync);
    EXPECT_FALSE(delivered.error);
    EXPECT_EQ(testing::query_value(database(), "SELECT COUNT(*) FROM team_github_outbox"), "0");

    EXPECT_EQ(outcome(
                  move_team_board_item(*services_, {TeamBoardColumn::done, "PVTI 2", team.id}, DocumentForm::whole)),
              "INVALID_STATE");
    EXPECT_EQ(outcome(move_team_board_item(*services_, {TeamBoardColumn::done, std::string(201, 'x'), team.id},
                                           DocumentForm::whole)),
              "INVALID_ARGUMENT");
}

TEST_F(TeamBoardGitHub, StartingACardPlansAGoalThatWaitsForApproval)
{
    auto team = linked_team(true);
    project_items(2);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    EXPECT_EQ(outcome(start_team_board_item(*services_, {"PVTI_2", team.id}, DocumentForm::whole)), "INVALID_STATE");
    orchestrator_reply(1, testing::plan_reply());
    ASSERT_EQ(outcome(start_team_board_item(*services_, {"PVTI_1", team.id}, DocumentForm::whole)), "ok");
    auto after_start = board(team);
    auto started = card(after_start, "PVTI_1");
    ASSERT_TRUE(started && started->run_id);
    EXPECT_EQ(started->column, TeamBoardColumn::in_progress);
    auto run = wait_for_planning(*started->run_id);
    EXPECT_EQ(run.prompt, "Card 1\n\nBody 1");
    // The goal came from GitHub: the team's automatic dispatch does not apply.
    EXPECT_EQ(run.status, TeamRunStatus::awaiting_approval) << run.error.value_or("");
    EXPECT_FALSE(run.team.policy.auto_dispatch_valid_plans);
    // One unfinished run per team.
    ASSERT_TRUE(update_board_item_column(database(), team.id, "PVTI_2", TeamBoardColumn::ready, false, std::nullopt));
    EXPECT_EQ(outcome(start_team_board_item(*services_, {"PVTI_2", team.id}, DocumentForm::whole)), "INVALID_STATE");
}

TEST_F(TeamBoardGitHub, AFailedStartMarksItsRunFailed)
{
    auto team = linked_team();
    project_items(1);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    services_->active_team_runs().stop_all();
    EXPECT_EQ(outcome(start_team_board_item(*services_, {"PVTI_1", team.id}, DocumentForm::whole)), "OPERATION_FAILED");
    auto run_id = testing::query_value(database(), "SELECT id FROM team_runs");
    ASSERT_TRUE(run_id);
    EXPECT_EQ(load_team_run(*run_id).status, TeamRunStatus::failed);
}

TEST_F(TeamBoardGitHub, DismissDeletesTheProjectItemFirst)
{
    auto team = linked_team();
    project_items(2);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    EXPECT_EQ(outcome(dismiss_team_board_item(*services_, {"PVTI_2", team.id}, DocumentForm::whole)), "INVALID_STATE");
    ASSERT_TRUE(update_board_item_column(database(), team.id, "PVTI_2", TeamBoardColumn::done, false, std::nullopt));
    write_file(gh_dir() / "fail-delete", "");
    EXPECT_EQ(outcome(dismiss_team_board_item(*services_, {"PVTI_2", team.id}, DocumentForm::whole)),
              "OPERATION_FAILED");
    auto kept = board(team);
    EXPECT_TRUE(card(kept, "PVTI_2"));
    std::filesystem::remove(gh_dir() / "fail-delete");
    ASSERT_EQ(outcome(dismiss_team_board_item(*services_, {"PVTI_2", team.id}, DocumentForm::whole)), "ok");
    auto dismissed = board(team);
    EXPECT_FALSE(card(dismissed, "PVTI_2"));
    EXPECT_EQ(calls_of("project", "item-delete").back(),
              (std::vector<std::string>{"project", "item-delete", "7", "--owner", "acme", "--id", "PVTI_2"}));
}

TEST_F(TeamBoardGitHub, CardSyncMirrorsAnApprovedRun)
{
    auto team = linked_team();
    auto run = insert_team_run(database(), "\n  Fix login  \nmore", team, workspace_id_);
    ASSERT_TRUE(run);
    TeamRunUpdate approved;
    auto plan = testing::sample_plan();
    plan.items.push_back(testing::sample_item("work-2", testing::SECOND_WORKER_ID));
    approved.plan = plan;
    approved.status = TeamRunStatus::executing;
    ASSERT_TRUE(update_team_run(database(), run->id, approved));

    sync_team_run_cards(*services_, run->id);
    auto synced = board(team);
    ASSERT_EQ(synced.items.size(), 3u) << synced.error.value_or("");
    auto labels = calls_of("label", "create");
    ASSERT_EQ(labels.size(), 5u);
    EXPECT_EQ(labels[0], (std::vector<std::string>{"label", "create", "quillmarrow", "--repo", "acme/app", "--color",
                                                   "5FE1B3", "--force"}));
    EXPECT_EQ(labels[1][2], "team:builders");
    EXPECT_EQ(labels[3][2], "worker:backend");
    EXPECT_EQ(labels[4][2], "worker:worker");
    auto issues = calls_of("issue", "create");
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0][5], "Fix login");
    EXPECT_EQ(issues[0].back(), "quillmarrow,team:builders,run:" + run->id.substr(0, 8));
    std::size_t run_cards = 0;
    for (const auto& item : synced.items) {
        EXPECT_EQ(item.run_id, run->id);
        EXPECT_EQ(item.source, TeamBoardItemSource::quillmarrow);
        if (!parse_work_item_marker(item.body)) {
            ++run_cards;
            EXPECT_EQ(item.column, TeamBoardColumn::in_progress);
        } else {
            EXPECT_EQ(item.column, TeamBoardColumn::ready);
        }
    }
    EXPECT_EQ(run_cards, 1u);

    // A second pass makes no new issue.
    sync_team_run_cards(*services_, run->id);
    EXPECT_EQ(calls_of("issue", "create").size(), 3u);
}

// GitHub makes the run's cards one call at a time, which takes a while: a
// card dismissed or moved on the board meanwhile stays so.
TEST_F(TeamBoardGitHub, CardSyncKeepsWhatChangedOnTheBoardWhileItMadeTheCards)
{
    auto team = linked_team();
    project_items(2);
    ASSERT_EQ(outcome(refresh_team_board(*services_, team.id, DocumentForm::whole)), "ok");
    auto run = insert_team_run(database(), "Fix login", team, workspace_id_);
    ASSERT_TRUE(run);
    TeamRunUpdate approved;
    approved.plan = testing::sample_plan();
    approved.status = TeamRunStatus::executing;
    ASSERT_TRUE(update_team_run(database(), run->id, approved));

    write_file(gh_dir() / "hold-issue-create", "");
    std::thread sync([&] { sync_team_run_cards(*services_, run->id); });
    bool held = testing::wait_until([&] { return std::filesystem::exists(gh_dir() / "held-issue-create"); });
    if (held) {
        auto dismissed = delete_board_item(database(), team.id, "PVTI_1");
        EXPECT_TRUE(dismissed && *dismissed);
        EXPECT_TRUE(
            update_board_item_column(database(), team.id, "PVTI_2", TeamBoardColumn::review, false, std::nullopt));
    }
    std::filesystem::remove(gh_dir() / "hold-issue-create");
    sync.join();
    ASSERT_TRUE(held) << "the card sync never asked GitHub for an issue";

    auto synced = board(team);
    EXPECT_FALSE(card(synced, "PVTI_1"));
    ASSERT_TRUE(card(synced, "PVTI_2"));
    EXPECT_EQ(card(synced, "PVTI_2")->column, TeamBoardColumn::review);
    auto made = std::count_if(synced.items.begin(), synced.items.end(),
                              [&](const TeamBoardItem& item) { return item.run_id == run->id; });
    EXPECT_EQ(made, static_cast<long>(calls_of("issue", "create").size()));
    EXPECT_GE(made, 2);
}

TEST_F(TeamBoardGitHub, LongTitlesAreCutAtACharacterBoundary)
{
    std::string title;
    for (int i = 0; i < 160; ++i)
        title += "\xc3\xa9";
    auto cut = run_card_title(title);
    EXPECT_EQ(cut.size(), 256u);
    EXPECT_EQ(run_card_title("\n   \n  Fix login  \nrest"), "Fix login");
    EXPECT_EQ(run_card_title("  \n "), "Quillmarrow agent swarm run");
    EXPECT_EQ(slugify("Data & ML team"), "data-ml-team");
}

TEST_F(TeamBoardGitHub, ProjectNumbersBelowOneAreRefused)
{
    auto team = linked_team();
    team.github->project_number = 0;
    EXPECT_EQ(std::string(github_board_target(team).error().code), "INVALID_STATE");
    team.github->project_number = 1;
    team.github->status_names.erase("done");
    EXPECT_EQ(std::string(github_board_target(team).error().code), "INVALID_STATE");
}

}  // namespace
}  // namespace qm
