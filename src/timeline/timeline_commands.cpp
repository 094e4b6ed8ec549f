#include "timeline/timeline_commands.h"

#include "app_state/application_state.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "common/uuid.h"
#include "preferences/preferences.h"
#include "preferences/preferences_update.h"
#include "storage/database.h"
#include "storage/migrations/timeline_search_migration.h"
#include "storage/runtime_meta.h"
#include "timeline/timeline_recording.h"
#include "workspace_files/search_text.h"
#include "workspaces/workspace_storage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

namespace {

constexpr const char* SIZE_EXPRESSION =
    "length(CAST(id AS BLOB))+COALESCE(length(CAST(workspace_id AS BLOB)),0)+length(CAST(occurred_at AS BLOB))+"
    "length(CAST(type AS BLOB))+length(CAST(source AS BLOB))+length(CAST(summary AS BLOB))+"
    "length(CAST(payload_json AS BLOB))";

tl::unexpected<CommandError> fail(const StorageError& error)
{
    return tl::unexpected(workspace_command_error_from_storage_error(error));
}

// The retention in days of the effective timeline preferences, when one is set.
Result<std::optional<std::int64_t>, StorageError> read_retention(Database& database)
{
    auto effective = TRY(load_effective_runtime_preferences(database));
    const auto* document = effective.if_object();
    const auto* timeline = document ? document->if_contains("blackbox") : nullptr;
    const auto* days = timeline && timeline->is_object() ? timeline->get_object().if_contains("retentionDays")
                                                         : nullptr;
    if (days && days->is_int64())
        return days->get_int64();
    if (days && days->is_uint64() && days->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(days->get_uint64());
    return std::nullopt;
}

// A top-level member of the stored payload. A payload text that is not JSON
// reads as no member instead of failing the whole listing.
std::string payload_field(const std::string& key)
{
    return "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$." + key + "') END)";
}

// A searched text that at least one event in this many holds is looked for
// by walking back from the newest event: a page of 200 is then found within
// about 13,000 rows.
constexpr std::int64_t SEARCH_WALK_DENSITY = 64;

// A text that may run on from the heads of at least one event in this many
// into the payload is looked for row by row: checking those events one by
// one through the heads' index would cost more than one pass over them all.
constexpr std::int64_t SEARCH_SCAN_SHARE = 8;

// The most heads a search lists in one statement (each is a bound value).
constexpr std::size_t SEARCH_HEADS_LIMIT = 2'000;

// A searched text whose payload matches reach this many, or one in
// SEARCH_WALK_DENSITY of the events, is common: reading all its matches
// through the index would cost more than reading the distinct members once
// (for a lone search) or checking a filter's rows one by one.
constexpr std::int64_t SEARCH_MEMBER_PROBE = 2'000;

// The text as one full-text phrase: every character literal.
std::string fts_phrase(std::string_view text)
{
    std::string phrase = "\"";
    for (char c : text) {
        phrase += c;
        if (c == '"')
            phrase += '"';
    }
    phrase += '"';
    return phrase;
}

// The rows whose payload holds the searched phrase.
constexpr const char* PAYLOAD_ROWS = "SELECT rowid FROM events_payload_search WHERE events_payload_search MATCH ?";

// A head compared with this many bound heads, through the heads' index (a
// list of values, which the index is used for, unlike a subquery).
std::string head_in(std::size_t heads)
{
    std::string text = QM_TIMELINE_HEAD_TEXT("") " IN (";
    for (std::size_t i = 0; i < heads; ++i)
        text += i ? ",?" : "?";
    return text + ")";
}

std::string head_rows_union(std::size_t heads)
{
    if (heads == 0)
        return {};
    return " UNION SELECT rowid FROM events INDEXED BY events_search_head_idx WHERE " + head_in(heads);
}

// The heads a searched text is looked for in: those that hold it, with their
// number of events, and those it may begin in and run on from into the
// payload (a part of the text before one of its spaces ends the head: the
// space after the head is the first character of the payload's text).
struct SearchHeads {
    std::vector<std::string> holding;
    std::int64_t holding_events = 0;
    std::vector<std::string> crossing;
    std::int64_t crossing_events = 0;
};

Result<SearchHeads, StorageError> read_search_heads(Connection& connection, const std::string& needle)
{
    // SQLite compares, as the row-by-row search does.
    std::string ends = "0";
    std::vector<std::string> prefixes;
    for (std::size_t k = 1; k < needle.size(); ++k) {
        if (needle[k] != ' ')
            continue;
        ends += " OR substr(CAST(head AS BLOB), -" + std::to_string(k) + ") = CAST(? AS BLOB)";
        prefixes.push_back(needle.substr(0, k));
    }
    auto statement = TRY(connection.prepare("SELECT head, events, instr(head, ?) > 0 FROM events_search_heads WHERE "
                                            "instr(head, ?) > 0 OR " +
                                            ends));
    statement.bind(1, needle).bind(2, needle);
    int index = 3;
    for (const auto& prefix : prefixes)
        statement.bind(index++, prefix);
    SearchHeads heads;
    while (TRY(statement.step())) {
        auto events = TRY(statement.int64(1));
        if (TRY(statement.int64(2))) {
            heads.holding.push_back(TRY(statement.text(0)));
            heads.holding_events += events;
        } else {
            heads.crossing.push_back(TRY(statement.text(0)));
            heads.crossing_events += events;
        }
    }
    return heads;
}

// The number of events whose payload, but not whose head, holds the text
// (in one workspace when one is given), from the member counts: exact when
// every member that holds it is in one slot (an event has at most one member
// per slot) and the text cannot run from one member into the next. None
// otherwise.
Result<std::optional<std::int64_t>, StorageError> count_member_matches(Connection& connection,
                                                                       const std::string& needle,
                                                                       const std::optional<std::string>& workspace)
{
    if (needle.find(",\"") != std::string::npos)
        return std::nullopt;
    // In one workspace the members that hold the text are found among the
    // distinct ones first, then their counts there read through the key.
    static const std::string everywhere = "SELECT COUNT(DISTINCT occurrence || ' ' || " QM_TIMELINE_MEMBER_LABEL(
        "member") "), "
                  "COALESCE(SUM(events), 0) FROM events_search_members WHERE instr(member, ?1) > 0 AND instr(head, ?1) = 0";
    static const std::string in_workspace = "SELECT COUNT(DISTINCT found.occurrence || ' ' || " QM_TIMELINE_MEMBER_LABEL(
        "found.member") "), "
                        "COALESCE(SUM(counted.events), 0) FROM events_search_members AS found CROSS JOIN "
                        "events_search_workspace_members AS counted ON counted.head = found.head AND counted.member = found.member "
                        "AND counted.occurrence = found.occurrence AND counted.workspace = ?2 "
                        "WHERE instr(found.member, ?1) > 0 AND instr(found.head, ?1) = 0";
    auto statement = TRY(connection.prepare_cached(workspace ? in_workspace : everywhere));
    statement.bind(1, needle);
    if (workspace)
        statement.bind(2, *workspace);
    TRY(statement.step());
    if (TRY(statement.int64(0)) > 1)
        return std::nullopt;
    return TRY(statement.int64(1));
}

// The number of events of a workspace whose head holds the text, or all its
// events for no text.
Result<std::int64_t, StorageError> count_workspace_heads(Connection& connection, const std::string& workspace,
                                                         const std::string& needle)
{
    auto statement = TRY(connection.prepare_cached("SELECT COALESCE(SUM(events), 0) FROM "
                                                   "events_search_workspace_heads WHERE workspace = ? AND "
                                                   "instr(head, ?) > 0"));
    statement.bind(1, workspace).bind(2, needle);
    TRY(statement.step());
    return statement.int64(0);
}

// The conditions of a listing's filters, each with its bound values.
struct ListingFilters {
    std::vector<std::string> conditions;
    std::vector<std::vector<std::string>> values;
    // The workspace, when it is the only filter.
    std::optional<std::string> workspace_only;
};

// A task's runs are compared as a list of values: a list, unlike a
// subquery, is looked up in the runs' indexes. A task with more runs than
// this is compared through a subquery.
constexpr std::size_t TASK_RUNS_LIMIT = 1'000;

Result<ListingFilters, StorageError> listing_filters(Connection& connection, const ListTimelineRequest& request)
{
    ListingFilters filters;
    if (request.workspace_id) {
        filters.conditions.push_back("workspace_id = ?");
        filters.values.push_back({*request.workspace_id});
        if (!request.run_id && !request.task_id)
            filters.workspace_only = request.workspace_id;
    }
    // A payload member compared on its own, through its index, as one set of
    // rows; an event matches when any of them does.
    auto rows_where = [](const std::vector<std::pair<const char*, std::string>>& comparisons) {
        std::string text = "rowid IN (";
        for (std::size_t i = 0; i < comparisons.size(); ++i)
            text += std::string(i ? " UNION " : "") + "SELECT rowid FROM events INDEXED BY " + comparisons[i].first +
                    " WHERE " + comparisons[i].second;
        return text + ")";
    };
    if (request.run_id) {
        filters.conditions.push_back(
            rows_where({{"events_run_id_idx", payload_field("runId") + " = ?"},
                        {"events_previous_run_id_idx", payload_field("previousRunId") + " = ?"},
                        {"events_replacement_run_id_idx", payload_field("replacementRunId") + " = ?"}}));
        filters.values.push_back({*request.run_id, *request.run_id, *request.run_id});
    } else if (request.task_id) {
        // An event of the task, or of one of its runs.
        std::vector<std::string> runs;
        auto listed = TRY(connection.prepare_cached("SELECT id FROM agent_runs WHERE task_id = ? LIMIT ?"));
        listed.bind(1, *request.task_id).bind(2, static_cast<std::int64_t>(TASK_RUNS_LIMIT) + 1);
        while (TRY(listed.step()))
            runs.push_back(TRY(listed.text(0)));
        std::vector<std::string> values{*request.task_id};
        std::string task_runs = " IN (SELECT id FROM agent_runs WHERE task_id = ?)";
        if (runs.size() <= TASK_RUNS_LIMIT) {
            task_runs = " IN (";
            for (std::size_t i = 0; i < runs.size(); ++i)
                task_runs += i ? ",?" : "?";
            task_runs += ")";
        } else {
            runs = {*request.task_id};
        }
        std::vector<std::pair<const char*, std::string>> comparisons{
            {"events_task_id_idx", payload_field("taskId") + " = ?"}};
        if (!runs.empty()) {
            for (auto [index, key] :
                 {std::pair{"events_run_id_idx", "runId"}, std::pair{"events_previous_run_id_idx", "previousRunId"},
                  std::pair{"events_replacement_run_id_idx", "replacementRunId"}}) {
                comparisons.emplace_back(index, payload_field(key) + task_runs);
                values.insert(values.end(), runs.begin(), runs.end());
            }
        }
        filters.conditions.push_back(rows_where(comparisons));
        filters.values.push_back(std::move(values));
    }
    return filters;
}

std::string where_clause(const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "WHERE " : " AND ") + part;
    return text;
}

int bind_groups(Statement& statement, int index, const std::vector<std::vector<std::string>>& values)
{
    for (const auto& group : values)
        for (const auto& value : group)
            statement.bind(index++, value);
    return index;
}

Result<std::int64_t, StorageError> count_rows(Connection& connection, const std::string& sql,
                                              const std::vector<std::vector<std::string>>& values)
{
    auto statement = TRY(connection.prepare(sql));
    bind_groups(statement, 1, values);
    TRY(statement.step());
    return statement.int64(0);
}

// The text looked for row by row: in the lower-cased summary, type, source
// and payload.
constexpr const char* ROW_SEARCH = "instr(" QM_TIMELINE_SEARCH_TEXT("") ", ?) > 0";

// How a listing looks for its text. From three characters on it is found
// through the head counts and the payload's trigram index; shorter texts are
// looked for row by row.
struct SearchPlan {
    // Lower-cased; empty for no search.
    std::string needle;
    // The heads to look in; none when the text is looked for row by row.
    std::optional<SearchHeads> heads;
    // From the first to the last sequence of all events.
    std::int64_t span = 0;
    // Whether many payloads hold the text: then its payload matches are too
    // many to read through the index.
    bool common = false;
    // The condition the total, and a page not found by walking back, add.
    std::string condition;
    std::vector<std::string> values;
};

Result<SearchPlan, StorageError> plan_search(Connection& connection, std::string needle, const ListingFilters& filters)
{
    SearchPlan plan;
    plan.needle = std::move(needle);
    if (plan.needle.empty())
        return plan;
    if (utf8_character_count(plan.needle) >= 3) {
        // Each bound alone, so that each is one look at the index.
        auto spanned = TRY(connection.prepare_cached("SELECT COALESCE((SELECT MAX(sequence) FROM events) - "
                                                     "(SELECT MIN(sequence) FROM events) + 1, 0)"));
        TRY(spanned.step());
        plan.span = TRY(spanned.int64(0));
        plan.heads = TRY(read_search_heads(connection, plan.needle));
        // A text that may run on from the heads of many events into their
        // payloads, or that so many heads hold, is found faster by reading
        // every row once.
        if (plan.heads->crossing_events * SEARCH_SCAN_SHARE >= plan.span ||
            plan.heads->holding.size() + plan.heads->crossing.size() > SEARCH_HEADS_LIMIT)
            plan.heads.reset();
    }
    if (plan.heads) {
        auto probe = TRY(connection.prepare_cached("SELECT COUNT(*) FROM (" + std::string(PAYLOAD_ROWS) + " LIMIT ?)"));
        auto enough = std::min(SEARCH_MEMBER_PROBE, plan.span / SEARCH_WALK_DENSITY + 1);
        probe.bind(1, fts_phrase(plan.needle)).bind(2, enough);
        TRY(probe.step());
        plan.common = TRY(probe.int64(0)) >= enough;
    }
    // With a filter, a common text is checked in the filter's rows.
    if (!plan.heads || (plan.common && !filters.conditions.empty())) {
        plan.condition = ROW_SEARCH;
        plan.values = {plan.needle};
        return plan;
    }
    auto candidates = plan.heads->holding;
    candidates.insert(candidates.end(), plan.heads->crossing.begin(), plan.heads->crossing.end());
    plan.values = {fts_phrase(plan.needle)};
    plan.values.insert(plan.values.end(), candidates.begin(), candidates.end());
    plan.values.push_back(plan.needle);
    plan.condition = "rowid IN (" + std::string(PAYLOAD_ROWS) + head_rows_union(candidates.size()) + ") AND " +
                     ROW_SEARCH;
    return plan;
}

// The number of events the filters and the text select, cursor aside.
Result<std::int64_t, StorageError> count_listing(Connection& connection, const ListingFilters& filters,
                                                 const SearchPlan& plan)
{
    const bool lone = filters.conditions.empty();
    // A text that many payloads hold, alone or in one workspace, is counted
    // from the head and member counts when it is in one slot.
    if (plan.common && plan.heads->crossing.empty() && (lone || filters.workspace_only)) {
        auto members = TRY(count_member_matches(connection, plan.needle, filters.workspace_only));
        if (members) {
            auto holding = lone ? plan.heads->holding_events
                                : TRY(count_workspace_heads(connection, *filters.workspace_only, plan.needle));
            return holding + *members;
        }
    }
    if (plan.heads && lone) {
        // Events whose head holds the text are counted from the heads; the
        // payload index and the heads the text may run on from give the
        // others.
        const auto& heads = *plan.heads;
        std::string found = "SELECT rowid AS found FROM events_payload_search WHERE events_payload_search MATCH ?";
        std::vector<std::string> values{fts_phrase(plan.needle)};
        if (!heads.crossing.empty()) {
            found += " UNION SELECT rowid FROM events INDEXED BY events_search_head_idx WHERE " +
                     head_in(heads.crossing.size()) + " AND " + ROW_SEARCH;
            values.insert(values.end(), heads.crossing.begin(), heads.crossing.end());
            values.push_back(plan.needle);
        }
        auto sql = "SELECT COUNT(*) FROM (" + found + ")";
        if (!heads.holding.empty()) {
            sql += " WHERE found NOT IN (SELECT rowid FROM events INDEXED BY events_search_head_idx WHERE " +
                   head_in(heads.holding.size()) + ")";
            values.insert(values.end(), heads.holding.begin(), heads.holding.end());
        }
        return heads.holding_events + TRY(count_rows(connection, sql, {values}));
    }
    // Every event has one head: their counts add up to all events, or to
    // those of one workspace.
    if (plan.needle.empty() && lone)
        return count_rows(connection, "SELECT COALESCE(SUM(events), 0) FROM events_search_heads", {});
    if (plan.needle.empty() && filters.workspace_only)
        return count_workspace_heads(connection, *filters.workspace_only, "");
    auto conditions = filters.conditions;
    auto values = filters.values;
    if (!plan.needle.empty()) {
        conditions.push_back(plan.condition);
        values.push_back(plan.values);
    }
    return count_rows(connection, "SELECT COUNT(*) FROM events " + where_clause(conditions), values);
}

// The totals of the latest listings, kept while no row changes: paging on
// through a million events counts them once, not once a page.
struct CountedListing {
    // Held weakly: a store closed and another opened at its address share
    // no figure.
    std::weak_ptr<const Database> database;
    std::string filters;
    StoreGeneration generation;
    std::int64_t total = 0;
};

constexpr std::size_t COUNTED_LISTINGS_KEPT = 8;

std::mutex counted_mutex;
std::vector<CountedListing> counted_listings;

// The filters of a listing as one text; each part is marked present or not.
std::string listing_key(const ListTimelineRequest& request, const std::string& needle)
{
    std::string key;
    for (const auto* part : {&request.workspace_id, &request.task_id, &request.run_id}) {
        key += *part ? '+' : '-';
        key += part->value_or("");
        key += '\0';
    }
    return key + needle;
}

std::optional<std::int64_t> counted_total(const Database& database, const std::string& filters,
                                          const StoreGeneration& generation)
{
    std::lock_guard lock(counted_mutex);
    for (const auto& counted : counted_listings)
        if (counted.database.lock().get() == &database && counted.filters == filters &&
            counted.generation == generation)
            return counted.total;
    return std::nullopt;
}

void remember_total(CountedListing counted)
{
    std::lock_guard lock(counted_mutex);
    auto database = counted.database.lock();
    std::erase_if(counted_listings, [&](const CountedListing& kept) {
        auto other = kept.database.lock();
        return !other || (other == database && kept.filters == counted.filters);
    });
    if (counted_listings.size() >= COUNTED_LISTINGS_KEPT)
        counted_listings.erase(counted_listings.begin());
    counted_listings.push_back(std::move(counted));
}

// The page of at most `limit` + 1 events older than the cursor, newest first.
Result<std::vector<TimelineEvent>, StorageError> read_listing_page(Connection& connection,
                                                                   const ListTimelineRequest& request,
                                                                   const ListingFilters& filters,
                                                                   const SearchPlan& plan, std::int64_t total)
{
    // The total is exact: none in all means none older than the cursor.
    if (total == 0)
        return std::vector<TimelineEvent>{};
    // A text that many events hold fills a page after a short walk back from
    // the newest event, checking each row; a rarer one is faster found
    // through the index.
    bool walk = !plan.heads || (filters.conditions.empty() && total * SEARCH_WALK_DENSITY >= plan.span);
    auto conditions = filters.conditions;
    auto values = filters.values;
    if (!plan.needle.empty()) {
        conditions.push_back(walk ? ROW_SEARCH : plan.condition);
        values.push_back(walk ? std::vector<std::string>{plan.needle} : plan.values);
    }
    if (request.before_sequence)
        conditions.insert(conditions.begin(), "sequence < ?");
    auto sql = std::string("SELECT id,workspace_id,sequence,occurred_at,type,source,summary,payload_json FROM "
                           "events ") +
               (walk && !plan.needle.empty() && filters.conditions.empty() ? "INDEXED BY events_sequence_idx " : "") +
               where_clause(conditions) + " ORDER BY sequence DESC LIMIT ?";
    auto page = TRY(connection.prepare(sql));
    int index = 1;
    if (request.before_sequence)
        page.bind(index++, *request.before_sequence);
    index = bind_groups(page, index, values);
    page.bind(index, request.limit + 1);
    std::vector<TimelineEvent> events;
    while (TRY(page.step()))
        events.push_back(TRY(map_timeline_event_row(page)));
    return events;
}

}  // namespace

Result<EventStorageUsage, StorageError> estimate_timeline_storage(Database& database,
                                                                  const std::optional<std::string>& cutoff)
{
    static const std::string all = std::string("SELECT COUNT(*),COALESCE(SUM(") + SIZE_EXPRESSION +
                                   "),0),MIN(occurred_at),MAX(occurred_at) FROM events";
    static const std::string before = all + " WHERE occurred_at < ?";
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(cutoff ? before : all));
    if (cutoff)
        statement.bind(1, *cutoff);
    TRY(statement.step());
    return map_event_usage_row(statement);
}

std::string timeline_cleanup_cutoff(std::int64_t retention_days)
{
    using namespace std::chrono;
    // About ten thousand years either way is past every writable date.
    constexpr std::int64_t LIMIT_DAYS = 3'660'000;
    auto now = time_point_cast<milliseconds>(system_clock::now());
    auto clamped = std::clamp<std::int64_t>(retention_days, -LIMIT_DAYS, LIMIT_DAYS);
    auto cutoff = now - days(clamped);
    auto year_one = sys_days(year_month_day(year(1), month(1), day(1)));
    auto year_end = sys_days(year_month_day(year(9999), month(12), day(31))) + hours(24) - milliseconds(1);
    if (cutoff < year_one)
        return "0001-01-01T00:00:00.000Z";
    if (cutoff > year_end)
        return "9999-12-31T23:59:59.999Z";
    return format_rfc3339(cutoff, FractionDigits::Milliseconds);
}

Result<TimelinePage, CommandError> list_blackbox_timeline(ApplicationState& state, const ListTimelineRequest& request)
{
    auto query = request.query ? std::optional<std::string>(std::string(trim(*request.query))) : std::nullopt;
    if (request.limit < 1 || request.limit > 200 || (request.before_sequence && *request.before_sequence < 1) ||
        (query && query->size() > 200) || (request.workspace_id && !valid_identifier(*request.workspace_id)) ||
        (request.run_id && !parse_uuid(*request.run_id)) || (request.task_id && !parse_uuid(*request.task_id)))
        return tl::unexpected(INVALID_DESKTOP_REQUEST);

    // The page and the total under one hold of the lock: they describe the
    // same table.
    auto read = [&]() -> Result<std::pair<std::vector<TimelineEvent>, std::int64_t>, StorageError> {
        auto guard = TRY(lock_storage(state.database()));
        auto filters = TRY(listing_filters(*guard, request));
        auto plan = TRY(plan_search(*guard, query ? lowercase_text(*query) : std::string(), filters));
        auto generation = TRY(store_generation(*guard));
        auto key = listing_key(request, plan.needle);
        auto total = counted_total(state.database(), key, generation);
        if (!total) {
            total = TRY(count_listing(*guard, filters, plan));
            remember_total({state.shared_database(), std::move(key), generation, *total});
        }
        auto events = TRY(read_listing_page(*guard, request, filters, plan, *total));
        return std::pair{std::move(events), *total};
    }();
    if (!read)
        return fail(read.error());

    auto& [events, total] = *read;
    bool has_more = static_cast<std::int64_t>(events.size()) > request.limit;
    if (has_more)
        events.resize(static_cast<std::size_t>(request.limit));
    TimelinePage page;
    page.has_more = has_more;
    if (!events.empty())
        page.next_before_sequence = events.back().sequence;
    page.total = total;
    page.events.assign(std::make_move_iterator(events.rbegin()), std::make_move_iterator(events.rend()));
    return page;
}

Result<TimelineStorageDiagnostics, CommandError> get_blackbox_storage_diagnostics(ApplicationState& state,
                                                                                  const PhaseTenEmptyRequest&)
{
    auto& database = state.database();
    auto retention = read_retention(database);
    if (!retention)
        return fail(retention.error());
    EventStorageUsage eligible;
    if (*retention) {
        auto estimate = estimate_timeline_storage(database, timeline_cleanup_cutoff(**retention));
        if (!estimate)
            return fail(estimate.error());
        eligible = *estimate;
    }

    // One reading of every event gives each workspace's figures and, added
    // up, the totals.
    EventStorageUsage totals;
    auto usage = [&]() -> Result<std::vector<TimelineWorkspaceUsage>, StorageError> {
        static const std::string sql = std::string("SELECT workspace_id,COUNT(*),COALESCE(SUM(") + SIZE_EXPRESSION +
                                       "),0),MIN(occurred_at),MAX(occurred_at) FROM events GROUP BY workspace_id "
                                       "ORDER BY COUNT(*) DESC, workspace_id ASC";
        auto guard = TRY(lock_storage(database));
        auto statement = TRY(guard->prepare_cached(sql));
        std::vector<TimelineWorkspaceUsage> rows;
        while (TRY(statement.step())) {
            auto workspace = TRY(statement.optional_text(0));
            auto count = TRY(statement.int64(1));
            auto bytes = TRY(statement.int64(2));
            auto oldest = TRY(statement.text(3));
            auto newest = TRY(statement.text(4));
            totals.event_count += count;
            totals.estimated_bytes += bytes;
            if (!totals.oldest_occurred_at || oldest < *totals.oldest_occurred_at)
                totals.oldest_occurred_at = oldest;
            if (!totals.newest_occurred_at || newest > *totals.newest_occurred_at)
                totals.newest_occurred_at = newest;
            rows.push_back({bytes, count, std::move(newest), std::move(oldest), std::move(workspace)});
        }
        return rows;
    }();
    if (!usage)
        return fail(usage.error());
    auto last_cleanup = read_runtime_meta(database, runtime_meta_keys::TIMELINE_LAST_CLEANUP_AT);
    if (!last_cleanup)
        return fail(last_cleanup.error());

    return TimelineStorageDiagnostics{
        .eligible_bytes = eligible.estimated_bytes,
        .eligible_event_count = eligible.event_count,
        .estimated_bytes = totals.estimated_bytes,
        .event_count = totals.event_count,
        .last_cleanup_at = std::move(*last_cleanup),
        .newest_at = std::move(totals.newest_occurred_at),
        .oldest_at = std::move(totals.oldest_occurred_at),
        .retention_days = *retention,
        .workspace_usage = std::move(*usage),
    };
}

Result<TimelineCleanup, CommandError> cleanup_blackbox_history(ApplicationState& state, const PhaseTenEmptyRequest&)
{
    auto& database = state.database();
    auto retention = read_retention(database);
    if (!retention)
        return fail(retention.error());
    auto finished_at = now_rfc3339();
    TimelineCleanup reply{.finished_at = finished_at};
    if (!*retention)
        return reply;

    auto cutoff = timeline_cleanup_cutoff(**retention);
    auto estimate = estimate_timeline_storage(database, cutoff);
    if (!estimate)
        return fail(estimate.error());
    auto guard = lock_storage(database);
    if (!guard)
        return fail(guard.error());
    auto deleted = with_transaction(**guard, [&](Connection& connection) -> Result<std::int64_t, StorageError> {
        auto count = TRY(delete_timeline_events_before(connection, cutoff));
        TRY(write_timeline_last_cleanup_at(connection, finished_at));
        return count;
    });
    if (!deleted)
        return fail(deleted.error());
    note_runtime_meta_change();
    reply.deleted_events = *deleted;
    reply.estimated_bytes_reclaimed = estimate->estimated_bytes;
    return reply;
}

}  // namespace qm
