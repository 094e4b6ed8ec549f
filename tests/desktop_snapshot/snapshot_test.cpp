// The desktop snapshot: its side queries, the choice of the workspace in
// front, and the document as sent.

#include "agents/agent_catalog.h"
#include "common/document_form.h"
#include "common/time.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "preferences/preferences.h"
#include "storage/database.h"
#include "storage/store.h"
#include "support/desktop_document_keys.h"
#include "workspaces/workspace_fixture.h"

#include <boost/json/parse.hpp>
#include <unistd.h>

namespace qm::testing {
namespace {

// Tests write rows with plain SQL through the base fixture and then read them back through a
// loaded snapshot, so they can also store values that do not fit. Events need a writer of their
// own because several tests want many of them.
class SnapshotTest : public WorkspaceStoreTest {
protected:
    // The id is made from the sequence ("e" and 3 give "e3"), so use a sequence once per test. The
    // payload is pasted into a quoted SQL literal without escaping and must not hold a single
    // quote. Without a workspace the column gets an unquoted NULL, not the text 'NULL'.
    void insert_event(int sequence, const std::string& payload, const char* workspace = nullptr)
    {
        sql("INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) VALUES ('e" +
            std::to_string(sequence) + "'," + (workspace ? std::string("'") + workspace + "'" : "NULL") + "," +
            std::to_string(sequence) + ",'2026-01-01T00:00:00.000Z','run.started','agent','s','" + payload + "')");
    }
};

// Comparing text rather than values also pins the number form (0.0 against 0) and the key order.
// Keys come out sorted at each level, so expected strings must list them alphabetically.
std::string text_of(const boost::json::value& value) { return ordered_json_text(value); }

TEST_F(SnapshotTest, AnEmptyStoreGivesTheFixedDocument)
{
    ::unsetenv("PATH");
    auto loaded = snapshot();
    auto document = desktop_snapshot_document(DesktopSnapshot(loaded)).as_object();
    // The keys are collected in the order the object holds them, so the comparison fails on a
    // moved key as well as on a missing or extra one.
    std::vector<std::string> keys;
    for (const auto& member : document)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, DESKTOP_DOCUMENT_KEYS);
    // Indexing a non-const object adds a null for an absent key. A missing list therefore reads
    // "null" here and fails, instead of passing as empty.
    for (const char* empty : {"agentUsage", "checks", "events", "pausedWorkspaceIds", "projects", "runningWorkspaceIds",
                              "teamRuns", "teamBoards", "teams", "tasks", "terminals", "workspaces"})
        EXPECT_EQ(text_of(document[empty]), "[]") << empty;
    // An absent key would pass this check too, because indexing adds a null. That the key is
    // really there is held by the key comparison above.
    EXPECT_TRUE(document["workspace"].is_null());
    EXPECT_EQ(document["preferences"], default_runtime_preferences());

    // The process id and the sample time differ from run to run, so both are read first and
    // spliced into the expected texts. Using the time from usageLimits inside the resources text
    // also proves that both parts carry the same one.
    auto pid = std::to_string(::getpid());
    auto sampled = std::string(document["usageLimits"].at("updatedAt").as_string());
    // The length of a UTC time with milliseconds, such as 2026-01-01T00:00:00.000Z: 10 for the
    // date, 1 for the T, 12 for the time and 1 for the Z.
    EXPECT_EQ(sampled.size(), 24u);
    EXPECT_EQ(text_of(document["resources"]),
              R"({"app":{"cpuPercent":0.0,"memoryBytes":0,"processCount":1},)"
              R"("memory":{"freeBytes":0,"percent":0.0,"totalBytes":0,"usedBytes":0},"quillmarrowCpuPercent":0.0,)"
              R"("runtime":{"pid":)" +
                  pid + R"(,"rssBytes":0},"sampledAt":")" + sampled + R"(","terminals":[]})");
    EXPECT_EQ(text_of(document["runtime"]), R"({"pid":)" + pid + R"(,"protocolVersion":71,"state":"connected"})");
    EXPECT_EQ(text_of(document["usageLimits"]), R"({"providers":[],"updatedAt":")" + sampled + R"("})");

    // Without PATH every agent is missing and both shells are available.
    const auto& agents = document["agents"].as_array();
    ASSERT_EQ(agents.size(), 15u);
    for (const auto& agent : agents)
        EXPECT_EQ(agent.at("availability"), "missing");
    const auto& profiles = document["terminalProfiles"].as_array();
    ASSERT_EQ(profiles.size(), 17u);
    // The shell is available although executablePath is null: its command is already an absolute
    // path and does not depend on PATH.
    EXPECT_EQ(text_of(profiles[0]),
              R"({"args":[],"availability":"available","builtIn":true,"command":"/bin/zsh","environment":{},)"
              R"("executablePath":null,"icon":"terminal","id":"zsh","kind":"zsh","name":"zsh"})");
    EXPECT_EQ(text_of(profiles[13]),
              R"({"args":[],"availability":"missing","builtIn":true,"command":"cursor-agent","environment":{},)"
              R"("executablePath":null,"icon":"robot","id":"cursor","kind":"cursor","name":"Cursor Agent"})");
    // Starts at 2 because the two shells come first; the other 15 profiles match the 15 agents
    // counted above.
    for (std::size_t i = 2; i < profiles.size(); ++i)
        EXPECT_EQ(profiles[i].at("availability"), "missing");
}

TEST_F(SnapshotTest, ExecutablesAreFoundInAbsolutePathEntriesOnly)
{
    install_agent("claude");
    install_agent("agy");
    auto relative = temp_.path() / "relative";
    std::filesystem::create_directories(relative / "rel");
    // This file does get its execute bit, so the only thing that can keep codex from being found
    // is the relative PATH entry leading to it.
    write_file(relative / "rel" / "codex", "#!/bin/sh\n");
    ::chmod((relative / "rel" / "codex").c_str(), 0755);
    // The opposite case to codex: the folder is an absolute entry, but the file has no execute
    // bit.
    write_file(bin() / "amp", "not executable");
    // The folder as seen from the working folder: an entry that would find
    // codex if relative entries were searched.
    auto rel = std::filesystem::relative(relative / "rel", std::filesystem::current_path()).string();
    // Guards the test itself. If the relative path did not lead to codex, the failed lookup below
    // would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(rel) / "codex"));
    ::setenv("PATH", (rel + "::" + bin().string() + "/").c_str(), 1);

    // PATH now has three entries: the relative folder, an empty one between the two colons, and
    // bin with a trailing slash. The search must get past the first two and join the last with a
    // single slash.
    EXPECT_EQ(find_executable_on_path("claude"), (bin() / "claude").string());
    EXPECT_FALSE(find_executable_on_path("codex"));
    EXPECT_FALSE(find_executable_on_path("amp"));
    auto catalog = agent_cli_catalog(detect_agent_clis());
    // The catalog is checked by position, so an entry added or moved ahead of these shifts the
    // indexes 2, 7 and 16.
    EXPECT_EQ(catalog[7].at("id"), "claude");
    EXPECT_EQ(catalog[7].at("executablePath").as_string(), (bin() / "claude").string());
    EXPECT_EQ(catalog[7].at("availability"), "available");
    EXPECT_EQ(catalog[16].at("availability"), "available");
    EXPECT_EQ(catalog[2].at("availability"), "missing");
    EXPECT_EQ(agent_cli_executable("cursor"), "cursor-agent");
    // Shells and ids that are not in the list of agent commands give nothing. The match is exact,
    // so "Claude" with a capital fails as well.
    for (const char* none : {"zsh", "bash", "gemini", "aider", "deepseek", "Claude"})
        EXPECT_FALSE(agent_cli_executable(none)) << none;
}

TEST_F(SnapshotTest, TerminalsAsSent)
{
    std::string long_output(19'999, 'x');
    long_output.insert(0, "\xe2\x82\xac");  // a three-byte character at the front
    // 20,000 bytes in all. The last 16,000 are kept, so the expected output is exactly the b part,
    // with no a left in front.
    std::string ascii = std::string(4'000, 'a') + std::string(16'000, 'b');
    terminals_->add("t1", "agent-run:r1", ascii).exit_code = -2;
    // 3 + 15,998 = 16,001 bytes, one over the limit. Keeping the last 16,000 would start at the
    // second byte of the three-byte character and send broken UTF-8.
    terminals_->add("t2", "agent-run-preview:r1", "\xe2\x82\xac" + std::string(15'998, 'y'));
    // A plain workspace terminal, unlike the two agent-run ones. Its text must not appear in the
    // snapshot, which the expected empty output below checks.
    terminals_->add("t3", "w1", "secret shell output").has_user_input = true;
    terminals_->add("t4", "global-terminal");
    auto loaded = snapshot();

    const auto& terminals = loaded.terminals;
    ASSERT_EQ(terminals.size(), 4u);
    EXPECT_EQ(terminals[0].at("output").as_string(), std::string(16'000, 'b'));
    // A negative exit code is passed on unchanged, while a terminal that has none is sent with
    // null.
    EXPECT_EQ(terminals[0].at("exitCode"), -2);
    // The cut moves forward to the next character: 15,998 bytes are kept.
    EXPECT_EQ(terminals[1].at("output").as_string().size(), 15'998u);
    EXPECT_EQ(text_of(terminals[2]),
              R"({"exitCode":null,"hasUserInput":true,"id":"t3","kind":"bash","name":"Bash 1","output":"","pid":4242,)"
              R"("profileId":"bash","status":"running","tabId":"","workspaceId":"w1"})");
    // Of the four terminals only t3 contributes an id. The preview's "agent-run-preview:r1" and
    // "global-terminal" stand in the same field but are not workspaces.
    EXPECT_EQ(loaded.running_workspace_ids, (std::vector<std::string>{"w1"}));
    // The resources list keeps the terminals' order, so index 2 is t3 again, but with fewer
    // fields: no output, exit code, tab or profile.
    EXPECT_EQ(text_of(loaded.resources.at("terminals").at(2)),
              R"({"id":"t3","kind":"bash","name":"Bash 1","pid":4242,"status":"running","workspaceId":"w1"})");
    // Removes the one special id and keeps the order of the rest.
    EXPECT_EQ(without_global_terminal({"a", "global-terminal", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SnapshotTest, EventsNewestFirstWithObjectPayloads)
{
    // Keys are stored out of order at both levels, so the last check below shows that sorting
    // reaches nested objects.
    insert_event(1, R"({"b":1,"a":{"d":2,"c":1}})");
    // Valid JSON, but not an object. It is replaced by {} just as the unreadable payload of the
    // next event is, and neither fails the load.
    insert_event(2, "[1,2]");
    insert_event(3, "not json");
    // Adds 122 events to the three above, 125 in all, which is five more than a snapshot carries.
    for (int i = 4; i <= 125; ++i)
        insert_event(i, "{}");
    auto events = snapshot().events;
    ASSERT_EQ(events.size(), 120u);
    EXPECT_EQ(events[0].at("sequence"), 125);
    // 120 events counted down from 125 end at 6; sequences 1 to 5 fall off.
    EXPECT_EQ(events[119].at("sequence"), 6);
    // Brings the three odd payloads back within the limit. Newest first, index 0 is then e3, index
    // 1 is e2 and index 2 is e1.
    sql("DELETE FROM events WHERE sequence > 3");
    events = snapshot().events;
    EXPECT_EQ(text_of(events[0]),
              R"({"id":"e3","occurredAt":"2026-01-01T00:00:00.000Z","payload":{},"sequence":3,"source":"agent",)"
              R"("summary":"s","type":"run.started","workspaceId":null})");
    EXPECT_EQ(text_of(events[1].at("payload")), "{}");
    EXPECT_EQ(text_of(events[2].at("payload")), R"({"a":{"c":1,"d":2},"b":1})");
}

TEST_F(SnapshotTest, TheWorkspaceInFront)
{
    auto a = add_workspace("a");
    auto b = add_workspace("b");
    auto c = add_workspace("c");
    // Gives the three rows one common time before a and c are moved to a later one. b stays
    // behind, so the tie is between a and c alone.
    sql("UPDATE workspaces SET last_opened_at = '2026-01-01T00:00:00.000Z'");
    sql("UPDATE workspaces SET last_opened_at = '2026-02-01T00:00:00.000Z' WHERE id = '" + a + "'");
    sql("UPDATE workspaces SET last_opened_at = '2026-02-01T00:00:00.000Z' WHERE id = '" + c + "'");
    // The stored order is c, b, a, the reverse of creation. With equal times a wins over c because
    // it stands later in this list.
    sql("INSERT INTO runtime_meta (key,value) VALUES ('workspace_order','[\"" + c + "\",\"" + b + "\",\"" + a +
        "\"]')");

    struct Case {
        std::optional<std::string> requested;
        std::string expected;
    };
    // b is hidden but still stored, so asking for it tests visibility and not a missing row.
    sql("UPDATE workspaces SET is_visible = 0 WHERE id = '" + b + "'");
    const Case cases[] = {
        {std::nullopt, a},  // equal times: the later one in the user's order
        {c, c},             // the requested visible workspace
        {b, a},             // hidden
        {"missing", a},     // not stored
    };
    for (const auto& c_ : cases) {
        // A request that cannot be met is no error: the choice falls back to the one made without
        // a request, which is a in three of the four cases.
        auto loaded = snapshot(c_.requested);
        ASSERT_TRUE(loaded.workspace);
        EXPECT_EQ(loaded.workspace->id, c_.expected) << c_.requested.value_or("none");
    }
}

TEST_F(SnapshotTest, WorkspaceRowsThatDoNotFit)
{
    auto a = add_workspace("a");
    auto b = add_workspace("b");
    // Text in a number column makes this one row unreadable. The row is dropped and the load goes
    // on, so the list holds b alone.
    sql("UPDATE workspaces SET dirty_files = 'x' WHERE id = '" + a + "'");
    EXPECT_EQ(ids_of(snapshot().workspaces), std::vector<std::string>{b});
    // b is the row that still reads, and an unknown profile type in its JSON is treated more
    // strictly: the whole load fails instead of dropping the row.
    sql("UPDATE workspaces SET terminal_profiles_json = '[{\"type\":\"bogus\"}]' WHERE id = '" + b + "'");
    EXPECT_EQ(outcome(load_desktop_snapshot(*services_, std::nullopt, DocumentForm::whole)),
              "STORAGE_DATA_INVALID Stored workspace data is invalid.");
}

TEST_F(SnapshotTest, TheDocumentLeavesOutWhatIsAbsent)
{
    auto id = add_workspace("plain");
    // A NULL here must remove the paneLayout key altogether, whereas a workspace without a
    // repository keeps repositoryPath with a null. Readers of the document see the two
    // differently.
    sql("UPDATE workspaces SET pane_layout_json = NULL");
    auto document = desktop_snapshot_document(snapshot()).as_object();
    const auto& workspace = document["workspace"].as_object();
    EXPECT_FALSE(workspace.contains("projectId"));
    EXPECT_FALSE(workspace.contains("paneLayout"));
    EXPECT_TRUE(workspace.at("repositoryPath").is_null());
    // The workspace in front is sent twice, on its own and in the list, and both copies must be
    // equal.
    EXPECT_EQ(document["workspaces"].as_array()[0], document["workspace"]);
    auto loaded = snapshot();
    // Both forms are built from one loaded snapshot, since two loads could carry different sample
    // times. Each call gets its own copy because loaded is read again below.
    EXPECT_EQ(boost::json::parse(serialize_desktop_snapshot(DesktopSnapshot(loaded))),
              desktop_snapshot_document(DesktopSnapshot(loaded)));
    EXPECT_EQ(loaded.workspace->id, id);
}

TEST_F(SnapshotTest, TasksWithTheirRuns)
{
    auto id = add_workspace("w");
    sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + id +
        "','Fix it','running','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')");
    // No started_at is given, so this run shows up under its task but not in the usage figures.
    sql("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','running')");
    auto tasks = snapshot().tasks;
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].at("status"), "running");
    EXPECT_EQ(tasks[0].at("runs").at(0).at("agent"), "claude");
    // A run without stored events has no events key at all, rather than an empty list.
    EXPECT_FALSE(tasks[0].at("runs").at(0).as_object().contains("events"));
    // The usage budgets count the runs of the last month; that task's run is older.
    EXPECT_TRUE(snapshot().agent_usage.empty());
    // Started now, so it falls within the period counted. The usage list then has one entry, codex
    // with one run, and nothing for claude.
    sql("INSERT INTO agent_runs (id,task_id,agent,status,started_at) VALUES ('recent','task','codex','running','" +
        now_rfc3339() + "')");
    auto usage = snapshot().agent_usage;
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].at("agent"), "codex");
    EXPECT_EQ(usage[0].at("runs"), 1);
    // An unknown run status fails the whole load. Unlike the bad workspace profile, it is reported
    // with the general storage code.
    sql("UPDATE agent_runs SET status = 'bogus'");
    EXPECT_EQ(outcome(load_desktop_snapshot(*services_, std::nullopt, DocumentForm::whole)),
              "STORAGE_FAILED Persistent workspace storage could not be updated.");
}

// The two times a reply is sampled at, made equal so that two replies can be
// compared byte for byte.
std::string with_sample_time_of(std::string text, const std::string& other)
{
    // Gives the first sampledAt value in the reply, or an empty string if there is none, in which
    // case the text is returned unchanged.
    auto time_in = [](const std::string& reply) {
        // The key includes the opening quote of the value, so the time starts right after the
        // match and runs to the next quote.
        static constexpr std::string_view KEY = "\"sampledAt\":\"";
        auto at = reply.find(KEY);
        return at == std::string::npos
                   ? std::string()
                   : reply.substr(at + KEY.size(), reply.find('"', at + KEY.size()) - at - KEY.size());
    };
    auto from = time_in(text);
    auto to = time_in(other);
    if (from.empty() || to.empty())
        return text;
    // Replaces each occurrence, because the same time also stands in usageLimits. The search
    // resumes behind the inserted text; if it resumed at the same place, two equal times would be
    // found there without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(SnapshotTest, TheReplyTextIsTheDocumentByteForByteAndIsAnsweredAgainUntilSomethingChanges)
{
    auto id = add_workspace("w", "Wörk \"quoted\" \\");
    terminals_->add("term-1", id, "out\tput é");
    // Quotes, a backslash, characters of two, three and four bytes, and control characters: the
    // places where two JSON writers are likely to differ. It has no single quote because it is
    // pasted into SQL literals.
    const std::string awkward = "say \"hi\" \\ é 漢字 🙂 \x01\x1f\x7f";
    // One task has a NULL team run and an awkward prompt, the other a team run and an empty
    // prompt, so that absent and empty values both pass through the writer.
    sql("INSERT INTO tasks (id,workspace_id,prompt,status,team_run_id,created_at,updated_at) VALUES "
        "('task-a','" +
        id + "','" + awkward +
        "','running',NULL,'2026-01-01T00:00:00.000Z','u'),"
        "('task-b','" +
        id + "','','completed','team-run','2026-01-02T00:00:00.000Z','u')");
    // The two runs mirror each other: NULL against empty effort, a pid without an exit code, and
    // an exit code of 0, which must not be taken for absent.
    sql("INSERT INTO agent_runs (id,task_id,agent,status,model,effort,pid,exit_code) VALUES "
        "('run-1','task-a','claude','running','" +
        awkward +
        "',NULL,42,NULL),"
        "('run-2','task-a','codex','completed',NULL,'',NULL,0)");
    sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES "
        "('o1','run-1',1,'t','stdout','" +
        awkward + "'),('o2','run-1',2,'t','stderr','')");
    // The second payload is stored with spaces, keys out of order and an escaped é. Copying it as
    // it stands would not match the text written from the parsed value.
    sql("INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,text,payload_json) VALUES "
        "('e1','run-1',1,'t','assistant-delta','" +
        awkward +
        "','{\"tool\":\"bash\",\"list\":[],\"n\":null}'),"
        "('e2','run-1',2,'t','tool-result',NULL,'{ \"x\" : 1.5, \"u\": \"\\u00e9\" }')");
    sql("INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('run-2','passed','f')");
    sql("INSERT INTO foundry_check_results (run_id,check_id,label,command,required,status,exit_code,output) "
        "VALUES ('run-2','c','Build','make',1,'passed',0,'ok\n')");
    insert_event(1, "{\"k\":\"é\"}", id.c_str());

    // Hands back the shared pointer itself, so callers can tell a reused text from an equal one
    // built anew. On failure it gives an empty text, and the later checks fail instead of
    // dereferencing nothing.
    auto reply = [&] {
        auto text = desktop_snapshot_reply_text(*services_, id, DocumentForm::whole);
        EXPECT_TRUE(text) << (text ? "" : text.error().code);
        return text ? *text : std::make_shared<const std::string>();
    };
    // Builds the expected text the long way, by loading a snapshot and serializing it, then gives
    // it the reply's sample time, the one part allowed to differ.
    auto through_value = [&](const std::string& text) {
        auto value = serialize_desktop_snapshot(snapshot(id));
        return with_sample_time_of(value, text);
    };
    auto first = reply();
    // Makes sure the control character really reached the reply in escaped form before the two
    // texts are compared.
    ASSERT_NE(first->find("\\u0001"), std::string::npos);
    EXPECT_EQ(*first, through_value(*first));

    // Nothing changed: the same text.
    EXPECT_EQ(reply().get(), first.get());

    // A terminal changed, not the store: a new text.
    terminals_->add("term-2", id);
    auto second = reply();
    // first still owns its text, so a new text cannot land at the same address and the pointer
    // comparison is reliable.
    EXPECT_NE(second.get(), first.get());
    EXPECT_NE(second->find("term-2"), std::string::npos);
    EXPECT_EQ(*second, through_value(*second));

    // A run's row changed.
    sql("UPDATE run_output SET text = 'changed' WHERE id = 'o2'");
    // The changed row is output of run-1, two levels below the task. A reply that kept that run's
    // earlier text would differ from the one built from the store.
    auto third = reply();
    EXPECT_NE(third.get(), second.get());
    EXPECT_EQ(*third, through_value(*third));

    // Another connection wrote: a new text.
    auto other = open_connection(temp_ / "data" / DATABASE_FILE_NAME);
    ASSERT_TRUE(other);
    // This write does not go through the connection that the services use, so the change has to be
    // noticed from the database itself.
    ASSERT_TRUE(other->execute("UPDATE tasks SET prompt = 'elsewhere' WHERE id = 'task-b'"));
    auto fourth = reply();
    EXPECT_NE(fourth->find("elsewhere"), std::string::npos);
    EXPECT_EQ(*fourth, through_value(*fourth));
}

TEST_F(SnapshotTest, ThePageFormWritesEachRunsStoredFiguresInPlaceOfItsRows)
{
    auto id = add_workspace("w");
    sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + id +
        "','p','running','2026-01-01T00:00:00.000Z','u')");
    sql("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('busy','task','claude','running'),"
        "('quiet','task','codex','completed')");
    // The sequences 3 and 7 have a gap, so the count (2) and the last sequence (7) cannot be
    // mistaken for each other.
    sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES "
        "('o1','busy',3,'t','stdout','one'),('o2','busy',7,'t','stderr','two')");
    sql("INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,text,payload_json) VALUES "
        "('e1','busy',4,'t','assistant-delta','hi','{}')");
    sql("INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('quiet','passed','f')");

    auto page_text = [&] {
        auto text = desktop_snapshot_reply_text(*services_, id, DocumentForm::page);
        EXPECT_TRUE(text) << (text ? "" : text.error().code);
        return text ? **text : std::string();
    };
    auto page_value = [&](const std::string& text) {
        return with_sample_time_of(serialize_desktop_snapshot(snapshot(id, DocumentForm::page)), text);
    };
    // Returns a copy of the array, since the parsed document ends with the call.
    auto runs_of = [](const std::string& text) {
        return boost::json::parse(text).at("tasks").at(0).at("runs").as_array();
    };

    auto first = page_text();
    EXPECT_EQ(first, page_value(first));
    auto runs = runs_of(first);
    ASSERT_EQ(runs.size(), 2u);
    // The two kinds of rows are left out differently: output stays as an empty list, while the
    // events key is missing.
    EXPECT_EQ(text_of(runs[0].at("output")), "[]");
    EXPECT_FALSE(runs[0].as_object().contains("events"));
    EXPECT_EQ(text_of(runs[0].at("storedRows")),
              R"({"eventCount":1,"lastEventSequence":4,"lastOutputSequence":7,"outputCount":2})");
    // A run without rows still gets its figures, all zero, so a reader need not handle their
    // absence.
    EXPECT_EQ(text_of(runs[1].at("storedRows")),
              R"({"eventCount":0,"lastEventSequence":0,"lastOutputSequence":0,"outputCount":0})");
    EXPECT_EQ(runs[1].at("verification").at("status"), "passed");
    // Apart from the rows, a run reads as in the whole form.
    auto whole = runs_of(*desktop_snapshot_reply_text(*services_, id, DocumentForm::whole).value());
    // Runs are paired by index, which relies on both forms listing them in the same order. Taking
    // out the figures on one side and the rows on the other must leave equal objects.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto page_run = runs[i].as_object();
        auto whole_run = whole[i].as_object();
        page_run.erase("storedRows");
        whole_run.erase("events");
        whole_run["output"] = boost::json::array();
        EXPECT_EQ(page_run, whole_run);
    }
    // Shows that the whole form did carry rows; otherwise the comparison above could pass with
    // nothing left out.
    EXPECT_NE(whole[0].at("output").as_array().size(), 0u);

    // A stored row changes the run's figures: its kept text is not reused.
    sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES ('o3','busy',8,'t','stdout','x')");
    auto second = page_text();
    // The new row has sequence 8, so the count goes from 2 to 3 and the last sequence from 7 to 8.
    EXPECT_EQ(runs_of(second)[0].at("storedRows").at("outputCount"), 3);
    EXPECT_EQ(runs_of(second)[0].at("storedRows").at("lastOutputSequence"), 8);
    EXPECT_EQ(second, page_value(second));
    // The whole form is still answered whole after a page-form reply.
    EXPECT_EQ(runs_of(*desktop_snapshot_reply_text(*services_, id, DocumentForm::whole).value())[0]
                  .at("output")
                  .as_array()
                  .size(),
              3u);
}

TEST_F(SnapshotTest, APageFormReplyDoesNotGrowWithStoredOutput)
{
    auto id = add_workspace("w");
    sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + id +
        "','p','completed','2026-01-01T00:00:00.000Z','u')");
    for (int run = 0; run < 3; ++run)
        sql("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('r" + std::to_string(run) +
            "','task','claude','completed')");
    auto page_size = [&] { return (*desktop_snapshot_reply_text(*services_, id, DocumentForm::page))->size(); };
    // Measured while the runs exist but have no output, so the later difference comes from the
    // stored rows alone.
    auto empty = page_size();
    // 3 runs of 200 chunks of 8 KiB each: about 4.7 MB of stored output.
    const std::string chunk(8 * 1024, 'x');
    for (int run = 0; run < 3; ++run)
        for (int sequence = 1; sequence <= 200; ++sequence)
            sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES ('r" + std::to_string(run) +
                "-" + std::to_string(sequence) + "','r" + std::to_string(run) + "'," + std::to_string(sequence) +
                ",'t','stdout','" + chunk + "')");
    auto stored = page_size();
    // Only the figures' digits grow.
    EXPECT_LE(stored, empty + 3 * 8);
    // The counterpart: the whole form must exceed 3 × 200 × 8,192 = 4,915,200 bytes, which proves
    // the rows were there to be left out.
    EXPECT_GT((*desktop_snapshot_reply_text(*services_, id, DocumentForm::whole))->size(), 3u * 200 * chunk.size());
}

TEST_F(SnapshotTest, ListsOfOtherSubsystemsComeFromTheirLoaders)
{
    // Alpha and alpha tie when case is ignored, and the earlier created_at puts t-alpha2 first. A
    // comparison by bytes would put t-alpha ahead. t-none would sort before them all by name, but
    // has no workspace and is not asked for.
    sql("INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES "
        "('t-beta','w','beta','{}','2026-01-01','x'),('t-alpha','w','Alpha','{}','2026-01-02','x'),"
        "('t-alpha2','w','alpha','{}','2026-01-01','x'),('t-none',NULL,'aaa','{}','2026-01-01','x')");
    auto sources = std::make_shared<SnapshotSources>();
    std::vector<std::string> asked;
    // Records the ids it is asked for and answers with one object for each. It captures asked by
    // reference, so asked must outlive the services that hold this loader.
    sources->load_teams_by_ids = [&](Connection&, const std::vector<std::string>& ids) {
        asked = ids;
        boost::json::array teams;
        for (const auto& id : ids)
            teams.push_back(boost::json::object{{"id", id}});
        return Result<boost::json::array, StorageError>(std::move(teams));
    };
    // Succeeds with an empty optional: the loader reports that there is no such run, not that
    // reading failed.
    sources->load_team_run = [](Connection&, const std::string& id) {
        return Result<std::optional<boost::json::value>, StorageError>(std::optional<boost::json::value>());
    };
    // Separate services over the same state and terminals. The fixture's own services_ keep
    // working without these loaders, which the last checks need.
    WorkspaceServices services(*state_, terminals_, sources);
    auto loaded = load_desktop_snapshot(services, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(asked, (std::vector<std::string>{"t-alpha2", "t-alpha", "t-beta"}));
    EXPECT_EQ(loaded->teams.size(), 3u);

    // A team run that is listed but cannot be loaded is a validation failure.
    add_workspace("w");
    // The workspace id is looked up because the one returned above was not kept; the store has a
    // single workspace, so the query is unambiguous.
    sql("INSERT INTO team_runs (id,team_id,workspace_id,prompt,status,team_snapshot_json,created_at,updated_at) "
        "SELECT 'r1','t','" +
        *value("SELECT id FROM workspaces") + "','p','planning','{}','2026','2026'");
    EXPECT_EQ(outcome(load_desktop_snapshot(services, std::nullopt, DocumentForm::whole)),
              "INVALID_ARGUMENT Persistent workspace storage could not be updated.");
    // Without loaders the lists stay empty.
    EXPECT_TRUE(snapshot().teams.empty());
    // The row r1 that failed the load above is still stored. Without a loader it is not looked up,
    // so the load succeeds and the list is empty.
    EXPECT_TRUE(snapshot().team_runs.empty());
}

}  // namespace
}  // namespace qm::testing
