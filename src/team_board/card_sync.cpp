/*
 * Creates GitHub issues for a planned team run and records them as cards on the team's board. A
 * worker thread runs one pass, which loads the run, target and workspace, creates the shared
 * labels, compares the plan with the stored board and makes the cards it lacks. Markers in the
 * issue bodies tie cards to the run and its work items, and are how a later pass recognises them.
 * A failed pass ends as the board's error text, since no caller waits for a result.
 */
#include "team_board/card_sync.h"

#include "common/text.h"
#include "common/time.h"
#include "runs/run_frame.h"
#include "team_board/board_github.h"

#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm {

namespace {

// Names the run alone. The absence of a work item part is what tells the run's own card from its
// item cards in new_cards.
std::string run_marker(const std::string& run_id) { return "<!-- quillmarrow-run:" + run_id + " -->"; }

// Adds the work item's id to the run marker; new_cards compares the id parsed back from a card
// with each plan item to see whether that item already has one.
std::string work_item_marker(const std::string& run_id, const std::string& item_id)
{
    return "<!-- quillmarrow-run:" + run_id + ";work-item:" + item_id + " -->";
}

// The longest prefix of at most `chars` characters and `bytes` bytes.
std::string cut_text(std::string_view text, std::size_t chars, std::size_t bytes)
{
    // `pos` always rests on a character boundary, and a character that would cross the byte limit
    // is left out whole. With a limit of 2 bytes, "aéb" gives "a": the first step ends at 1, the
    // second would end at 3.
    std::size_t pos = 0;
    for (std::size_t count = 0; count < chars && pos < text.size(); ++count) {
        auto next = pos;
        next_code_point(text, next);
        if (next > bytes)
            break;
        pos = next;
    }
    return std::string(text.substr(0, pos));
}

// What one pass shares between its cards. The three references point at locals of sync_pass, so
// the struct must not outlive that call.
struct SyncPass {
    const TeamServices& services;
    const TeamRun& run;
    const GitHubBoardTarget& target;
    std::filesystem::path folder;
    // One timestamp for all cards of the pass, set just before new_cards runs.
    std::string now;
    std::vector<std::string> run_labels;

    // Each GitHub step needs the result of the one before: the issue's address to add it to the
    // project, then the project item's id to set its column. The card is built only when all three
    // have succeeded.
    Result<TeamBoardItem, GitHubSyncFailure> create_card(const std::string& title, const std::string& body,
                                                         const std::vector<std::string>& labels, TeamBoardColumn column,
                                                         const std::optional<std::string>& assignee) const
    {
        auto issue = TRY(gh_create_issue(folder, target.repository, title, body, labels));
        auto item_id = TRY(gh_add_project_item(folder, target, issue.url));
        TRY(gh_set_project_item_status(folder, target, item_id, column));
        TeamBoardItem card;
        // The assignee is kept only on the stored card; gh_create_issue is not given it.
        card.assignee = assignee;
        card.body = body;
        card.column = column;
        card.github_updated_at = now;
        // The card's id is that of the project item, not the issue, because later column changes
        // address the project item.
        card.id = item_id;
        card.issue_number = issue.number;
        card.labels = labels;
        card.repository = target.repository;
        card.run_id = run.id;
        // This source value is what makes a board refresh accept the run marker in the card's
        // body.
        card.source = TeamBoardItemSource::quillmarrow;
        card.team_id = run.team_id;
        card.title = title;
        card.url = issue.url;
        return card;
    }
};

// Returns only the cards it makes. Those the given board already holds are skipped, so a pass over
// a complete board creates nothing. The run must have a plan, which sync_pass checks first.
Result<std::vector<TeamBoardItem>, GitHubSyncFailure> new_cards(const SyncPass& pass,
                                                                const std::vector<TeamBoardItem>& board)
{
    const auto& run = pass.run;
    // A card without a run id never matches, as an empty optional is not equal to any string.
    auto ours = [&](const TeamBoardItem& card) { return card.run_id == run.id; };
    std::vector<TeamBoardItem> created;
    bool run_card = std::any_of(board.begin(), board.end(), [&](const TeamBoardItem& card) {
        return ours(card) && !parse_work_item_marker(card.body);
    });
    if (!run_card) {
        auto body = run.prompt + "\n\n" + run_marker(run.id) + "\n\nManaged by Quillmarrow team **" + run.team.name +
                    "**.";
        created.push_back(TRY(pass.create_card(run_card_title(run.prompt), body, pass.run_labels,
                                               TeamBoardColumn::in_progress, std::nullopt)));
    }
    for (const auto& item : run.plan->items) {
        bool exists = std::any_of(board.begin(), board.end(), [&](const TeamBoardItem& card) {
            return ours(card) && parse_work_item_marker(card.body) == item.id;
        });
        if (exists)
            continue;
        auto member = std::find_if(run.team.members.begin(), run.team.members.end(),
                                   [&](const TeamMember& m) { return m.id == item.assignee_member_id; });
        // A plan item may name a member the team no longer has. Its card is still made, with the
        // label "worker:worker" and no assignee.
        bool known = member != run.team.members.end();
        auto worker_label = "worker:" + (known ? slugify(member->name) : std::string("worker"));
        TRY(gh_create_label(pass.folder, pass.target.repository, worker_label, "0E8A16"));
        // Builds a list with no trailing newline: criteria "a" and "b" become "- a" and "- b" on
        // two lines, the break being added before each one but the first.
        std::string criteria;
        for (const auto& criterion : item.completion_criteria)
            criteria += (criteria.empty() ? "- " : "\n- ") + criterion;
        auto body = item.instructions + "\n\n### Completion criteria\n" + criteria + "\n\n" +
                    work_item_marker(run.id, item.id);
        // A copy, so that one item's worker label does not carry over to the next item's card.
        auto labels = pass.run_labels;
        labels.push_back(worker_label);
        created.push_back(
            TRY(pass.create_card(cut_text(item.title, 160, MAX_ISSUE_TITLE_BYTES), body, labels, TeamBoardColumn::ready,
                                 known ? std::optional<std::string>(member->name) : std::nullopt)));
    }
    return created;
}

// True means there is nothing to report, false that the board should show the sync error.
bool sync_pass(const TeamServices& services, const std::string& team_run_id)
{
    auto loaded = lock_and_load_team_run(services.database(), team_run_id);
    if (!loaded)
        return false;
    // A run that is gone counts as done: no cards are needed and there is no team to put an error
    // on.
    if (!*loaded)
        return true;
    const auto& run = **loaded;
    if (!run.plan)
        return false;
    auto target = github_board_target(run.team);
    if (!target)
        return false;
    auto workspace = load_workspace_for_agent_request(services.runs(), run.workspace_id);
    if (!workspace)
        return false;
    SyncPass pass{services, run, *target, workspace->path, {}, {}};
    pass.run_labels = {"quillmarrow", "team:" + slugify(run.team.name), "run:" + short_id_prefix(run.id)};
    // Matched by index with the three run labels above; a fourth label needs a fourth colour, or
    // the loop reads past the end of the array.
    const char* colors[] = {"5FE1B3", "4B82C3", "6F42C1"};
    for (std::size_t i = 0; i < pass.run_labels.size(); ++i)
        if (auto made = gh_create_label(pass.folder, target->repository, pass.run_labels[i], colors[i]); !made) {
            log::warn("teams",
                      fmt::format("team run {}: label failed: {}", run.id, github_sync_failure_message(made.error())));
            return false;
        }
    // Read after the label calls, so that the comparison in new_cards uses as recent a board as
    // possible.
    auto board = load_team_board(services.database(), run.team_id);
    if (!board)
        return false;
    pass.now = now_rfc3339();
    auto created = new_cards(pass, board->items);
    if (!created) {
        log::warn("teams",
                  fmt::format("team run {}: cards failed: {}", run.id, github_sync_failure_message(created.error())));
        return false;
    }
    // Only the new cards are written: the board may have changed while
    // GitHub made them (a card dismissed or moved meanwhile stays so).
    return add_team_board_items(services.database(), run.team_id, *created).has_value();
}

}  // namespace

std::string run_card_title(std::string_view prompt)
{
    std::size_t start = 0;
    // The test allows `start` to equal the size, which happens after a trailing newline; substr
    // then gives an empty line and the loop ends. For a prompt of a blank line and then "  Fix
    // login  ", the first round finds nothing and the second returns "Fix login". An empty or
    // blank prompt gets the fixed title.
    while (start <= prompt.size()) {
        auto end = prompt.find('\n', start);
        auto line = trim(prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty())
            return cut_text(line, 160, MAX_ISSUE_TITLE_BYTES);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return "Quillmarrow agent swarm run";
}

void sync_team_run_cards(const TeamServices& services, const std::string& team_run_id)
{
    if (sync_pass(services, team_run_id))
        return;
    // The run is loaded again because sync_pass keeps its copy to itself and the team id is needed
    // to find the board. If this load fails too, no error is recorded.
    auto run = lock_and_load_team_run(services.database(), team_run_id);
    if (run && *run)
        (void)save_board_sync_state(services.database(), (*run)->team_id, std::optional<std::string>(CARD_SYNC_FAILED),
                                    false);
}

void spawn_team_board_sync(const TeamServices& services, const std::string& team_run_id)
{
    // The worker holds shared ownership of the services and its own copy of the run id, since the
    // thread can outlast the caller and its references.
    auto shared = services.shared_from_this();
    bool started = services.active_team_runs().start_worker("qm-team-board", [shared, team_run_id] {
        sync_team_run_cards(*shared, team_run_id);
    });
    if (!started)
        log::warn("teams", fmt::format("the board sync of team run {} did not start", team_run_id));
}

}  // namespace qm
