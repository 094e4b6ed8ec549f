// The run monitor on real pseudo-terminals: agent programs launched as agent
// runs, read by their monitor to the end.

#include "run_output/run_monitor.h"

#include "common/json/record.h"
#include "common/log_capture.h"
#include "run_events/output_framing.h"
#include "run_output/run_output_store.h"
#include "runs/run_fixture.h"
#include "runs/run_launch.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunMonitorTest : public RunStoreTest {
protected:
    void SetUp() override
    {
        RunStoreTest::SetUp();
        fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "run_output" / "monitored-agent", bin() / "cursor-agent",
                      fs::copy_options::overwrite_existing);
        ::chmod((bin() / "cursor-agent").c_str(), 0755);
        ::unsetenv("MONITORED_AGENT_MODE");
        add_repository_workspace();
    }

    std::string value(const std::string& sql) { return query_value(database(), sql).value_or("NULL"); }

    // The run's timeline event types in order.
    std::string timeline(const std::string& run_id)
    {
        return value("SELECT group_concat(type, ' ') FROM (SELECT type FROM events WHERE json_extract(payload_json, "
                     "'$.runId') = '" +
                     run_id + "' ORDER BY sequence)");
    }

    // Waits until the run's timeline holds an event of `type`: the monitor
    // records the outcome on the timeline after it wakes the run's waiters.
    bool wait_for_timeline(const std::string& run_id, const std::string& type)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (timeline(run_id).find(type) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits, on the store, until the statement gives `expected`.
    bool wait_for_value(const std::string& sql, const std::string& expected)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (value(sql) == expected)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(RunMonitorTest, AnAgentThatAsksAndQueriesTheCursorIsFollowedToItsEnd)
{
    auto task = create_task(task_request({AgentKind::cursor}));
    ASSERT_EQ(task.runs.size(), 1u);
    const auto id = task.runs[0].id;

    // The permission request raises the flag and marks the run unread.
    ASSERT_TRUE(wait_for_value("SELECT needs_input || unread FROM agent_runs WHERE id = '" + id + "'", "11"));
    ASSERT_TRUE(*services_->terminals().write_terminal_input(id, "yes\n"));

    auto finished = wait_for_agent_run(*services_, id, 30s);
    ASSERT_TRUE(finished);
    // `resize` got its answer: it would have exited 4 otherwise.
    EXPECT_EQ(finished->status, AgentRunStatus::completed);
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_FALSE(finished->needs_input);
    EXPECT_EQ(load_task(task.id).status, TaskStatus::completed);

    // The tool call and the request may arrive in one read, whose attention
    // is recorded before its tool calls.
    ASSERT_TRUE(wait_for_timeline(id, "filesystem.changed")) << timeline(id);
    auto types = timeline(id);
    EXPECT_TRUE(types == "agent.run.started agent.tool.completed agent.run.needs-input agent.run.input-resolved "
                         "agent.run.completed filesystem.changed" ||
                types == "agent.run.started agent.run.needs-input agent.tool.completed agent.run.input-resolved "
                         "agent.run.completed filesystem.changed")
        << types;
    EXPECT_EQ(value("SELECT json_extract(payload_json, '$.exitCode') || '/' || json_extract(payload_json, "
                    "'$.status') FROM events WHERE type = 'agent.run.completed'"),
              "0/completed");
    EXPECT_EQ(value("SELECT summary FROM events WHERE type = 'agent.tool.completed'"), "Ran command");

    // Events in order: the request, then the answer, and the unfinished last
    // line as the agent's response.
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + id +
                    "' AND kind = 'approval-requested'"),
              "1");
    EXPECT_EQ(value("SELECT kind || '/' || title || '/' || text FROM agent_run_events WHERE run_id = '" + id +
                    "' ORDER BY sequence DESC LIMIT 1"),
              "assistant-message/Agent response/all done");
    EXPECT_EQ(value("SELECT COUNT(DISTINCT sequence) = COUNT(*) AND MIN(sequence) = 1 FROM agent_run_events WHERE "
                    "run_id = '" +
                    id + "'"),
              "1");
    // The raw record keeps the queries as the terminal showed them.
    EXPECT_EQ(value("SELECT group_concat(text, '') LIKE '%' || char(27) || '[c%' || char(27) || '[6n%' FROM (SELECT "
                    "text FROM run_output WHERE run_id = '" +
                    id + "' ORDER BY sequence)"),
              "1");
    EXPECT_EQ(value("SELECT group_concat(text, '') LIKE '%all done' FROM (SELECT text FROM run_output WHERE "
                    "run_id = '" +
                    id + "' ORDER BY sequence)"),
              "1");
    // The terminal is gone.
    EXPECT_FALSE(services_->terminals().terminal_instance_id(id));
}

TEST_F(RunMonitorTest, TheOutcomeFollowsTheExitCodeAndReportedFailures)
{
    struct Case {
        const char* program;  // the agent the run starts
        const char* mode;
        const char* exit_code;
        AgentRunStatus status;
        const char* timeline_type;
    };
    const Case cases[] = {
        {"claude", "exit", "0", AgentRunStatus::completed, "agent.run.completed"},
        {"claude", "exit", "1", AgentRunStatus::failed, "agent.run.failed"},
        {"cursor", "error", nullptr, AgentRunStatus::failed, "agent.run.failed"},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_RUN_EXIT", c.exit_code ? c.exit_code : "0", 1);
        ::setenv("MONITORED_AGENT_MODE", c.mode, 1);
        auto agent = std::string(c.program) == "claude" ? AgentKind::claude : AgentKind::cursor;
        auto task = create_task(task_request({agent}));
        const auto id = task.runs.at(0).id;
        auto finished = wait_for_agent_run(*services_, id, 30s);
        ASSERT_TRUE(finished) << c.program << " " << c.mode;
        EXPECT_EQ(finished->status, c.status) << c.program << " " << c.mode;
        EXPECT_EQ(finished->exit_code, c.exit_code ? std::stoi(c.exit_code) : 0);
        EXPECT_TRUE(wait_for_timeline(id, c.timeline_type)) << timeline(id);
        // Nothing changed in the worktree, so no file changes are recorded.
        EXPECT_EQ(timeline(id).find("filesystem.changed"), std::string::npos);
    }
}

TEST_F(RunMonitorTest, ARunCancelledWhileItRunsKeepsItsStatus)
{
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    auto task = create_task(task_request({AgentKind::claude}));
    const auto id = task.runs.at(0).id;
    ASSERT_TRUE(wait_for_output(id, "question"));
    ASSERT_EQ(outcome(cancel_task(*services_, {task.id}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_for_value("SELECT COUNT(*) FROM events WHERE type = 'agent.run.cancelled' AND "
                               "json_extract(payload_json, '$.runId') = '" +
                                   id + "'",
                               "1"))
        << timeline(id);
    EXPECT_EQ(load_run(id).status, AgentRunStatus::cancelled);
    EXPECT_EQ(value("SELECT status FROM tasks WHERE id = '" + task.id + "'"), "cancelled");
}

// The monitor's attention rules on recorded output of a generic agent, with
// no terminal behind the run.
// Lines Codex 0.171 printed against a local model server: one reconnect, then
// a turn that created hello.txt and ended well.
TEST_F(RunMonitorTest, ACodexRunThatReconnectedCompletesWithItsFileCounted)
{
    auto lines = temp_.path() / "codex.jsonl";
    write_file(
        lines,
        R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})"
        "\n"
        R"({"type":"turn.started"})"
        "\n"
        R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion: error sending request for url (http://127.0.0.1:41557/v1/responses))"})j"
        "\n"
        R"({"type":"item.completed","item":{"id":"item_0","type":"file_change","changes":[{"path":"@PWD@/hello.txt","kind":"add"}],"status":"completed"}})"
        "\n"
        R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Created hello.txt."}})"
        "\n"
        R"({"type":"turn.completed","usage":{"input_tokens":20,"cached_input_tokens":0,"output_tokens":12}})"
        "\n");
    ::setenv("FAKE_RUN_MODE", "lines", 1);
    ::setenv("FAKE_RUN_LINES", lines.c_str(), 1);
    ::setenv("FAKE_RUN_WRITE", "hello.txt", 1);
    auto task = create_task(task_request({AgentKind::codex}));
    ::unsetenv("FAKE_RUN_WRITE");
    const auto id = task.runs.at(0).id;
    auto finished = wait_for_agent_run(*services_, id, 30s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, AgentRunStatus::completed);
    EXPECT_EQ(finished->exit_code, 0);
    ASSERT_TRUE(wait_for_timeline(id, "filesystem.changed")) << timeline(id);
    EXPECT_EQ(value("SELECT summary || ' ' || json_extract(payload_json, '$.filePath') LIKE 'Edited file /%/hello.txt' "
                    "FROM events WHERE type = 'agent.tool.completed'"),
              "1");
    EXPECT_EQ(value("SELECT json_extract(payload_json, '$.item.changes[0].additions') || '/' || "
                    "json_extract(payload_json, '$.item.changes[0].deletions') FROM agent_run_events WHERE run_id = '" +
                    id + "' AND kind = 'file-change'"),
              "3/0");
    // Codex names the file by its absolute path; the run shows it inside the worktree.
    EXPECT_EQ(value(
                  "SELECT json_extract(payload_json, '$.item.changes[0].path') FROM agent_run_events WHERE run_id = '" +
                  id + "' AND kind = 'file-change'"),
              "hello.txt");
    EXPECT_EQ(value("SELECT json_extract(payload_json, '$.totalAdditions') FROM events WHERE type = "
                    "'filesystem.changed'"),
              "3");
}

// Every form of credential an agent may print: none of them is kept in any
// table or file of the data folder, in the task a snapshot sends, or in the
// log.
// A fake `claude` (no model can run here) prints recorded lines into its
// real terminal as fast as the terminal takes them, far faster than one read
// is stored; the terminal keeps only its last 80,000 bytes, and still every
// event reaches the store.
TEST_F(RunMonitorTest, AnAgentPrintingFasterThanTheStoreLosesNoEvent)
{
    const char* const TURN[] = {
        R"json({"type":"assistant","message":{"id":"msg_@","role":"assistant","content":[{"type":"text","text":"Looking at the failing test @ first."},{"type":"tool_use","id":"toolu_@","name":"Bash","input":{"command":"npm test -- --grep case-@"}}]},"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})json",
        R"json({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_@","content":"PASS case-@ (3 ms)","is_error":false}]},"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})json",
    };
    constexpr int LINES = 20'000;
    std::string lines;
    for (int i = 0; i < LINES; ++i) {
        std::string line = TURN[i % 2];
        for (auto at = line.find('@'); at != std::string::npos; at = line.find('@'))
            line.replace(at, 1, std::to_string(i / 2));
        lines += line + "\n";
    }
    ASSERT_GT(lines.size(), 20 * RETAINED_OUTPUT_BYTES);
    auto file = temp_.path() / "recorded-lines.jsonl";
    std::ofstream(file, std::ios::binary) << lines;
    fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "run_output" / "recorded-claude", bin() / "claude",
                  fs::copy_options::overwrite_existing);
    ::chmod((bin() / "claude").c_str(), 0755);
    ::setenv("RECORDED_AGENT_LINES", file.c_str(), 1);

    // The events the lines make, read as a terminal gives them.
    ProviderStreamState stream(AgentKind::claude);
    std::vector<CanonicalEvent> expected;
    for (std::size_t at = 0; at < lines.size(); at += 4'096) {
        auto events = feed_provider_output(stream, std::string_view(lines).substr(at, 4'096), "r",
                                           "2026-01-01T00:00:00.000Z");
        expected.insert(expected.end(), events.begin(), events.end());
    }
    auto last = finish_provider_output(stream, "r", "2026-01-01T00:00:00.000Z");
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_GT(expected.size(), static_cast<std::size_t>(RUN_EVENT_LIMIT));

    auto task = create_task(task_request({AgentKind::claude}));
    ASSERT_EQ(task.runs.size(), 1u);
    const auto id = task.runs[0].id;
    auto finished = wait_for_agent_run(*services_, id, 120s);
    ::unsetenv("RECORDED_AGENT_LINES");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, AgentRunStatus::completed);

    // Sequences count every event ever stored; the newest RUN_EVENT_LIMIT
    // stay, and they are the last events of the lines.
    EXPECT_EQ(value("SELECT MAX(sequence) FROM agent_run_events WHERE run_id = '" + id + "'"),
              std::to_string(expected.size()));
    std::string kinds;
    for (auto it = expected.end() - RUN_EVENT_LIMIT; it != expected.end(); ++it)
        kinds.append(kinds.empty() ? "" : " ").append(serialize_canonical_event_kind(it->kind));
    EXPECT_EQ(value("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM agent_run_events WHERE run_id = '" + id +
                    "' ORDER BY sequence)"),
              kinds);
    EXPECT_EQ(value("SELECT COUNT(*) FROM run_output WHERE run_id = '" + id + "' AND stream = 'system'"), "0");
}

TEST_F(RunMonitorTest, NoPrintedCredentialIsKeptAnywhere)
{
    log::LineCapture logged;
    auto lines = temp_.path() / "claude.jsonl";
    write_file(
        lines,
        R"({"type":"system","subtype":"init","session_id":"5b0c"})"
        "\n"
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","api_key":"PLANTA1","token":"PLANTA2","password":"PLANTA3","secret":"PLANTA4","credential":"PLANTA5","cookie":"PLANTA6","authorization":"PLANTA7","accessKey":"PLANTA8","private_key":"PLANTA9","auth":{"user":"PLANTA10"},"x-api-key":"PLANTA11","refresh_token":"PLANTA12"}}]}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"{\"client_secret\":\"PLANTB1\"} curl -H 'Authorization: Bearer PLANTB2' GITHUB_TOKEN=PLANTB3 password=PLANTB4 api_key=PLANTB5 sk-PLANTB6 ghp_PLANTB7 github_pat_PLANTB8 xoxb-PLANTB9"}]}})"
        "\n"
        "export API_KEY=PLANTC1 and Bearer PLANTC2\n"
        // A model's message, its thinking and a tool's input, streamed
        // in pieces that split what they say from its value.
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}},"parent_tool_use_id":null})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Use Authorization: Bearer "}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"PLANTD1 and {\"api_key\": "}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"PLANTD2\"} and pass"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word=PLANTD3 done"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\",\"api_key\": "}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"PLANTD4\"}"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"the token is ghp"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"_PLANTD5 so"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"message_stop"}})"
        "\n"
        // A file written line by line: its lines start with secrets,
        // in the whole call and in the pieces that stream it (cut
        // inside an escape and inside a secret).
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Write","input":{"file_path":"/w/a.txt","content":"one\nsk-ant-api03-PLANTF1\nghp_PLANTF2\nAKIAPLANTF3ABCDEFGHI\nthree\n"}}]}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m3"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t3","name":"Write","input":{}}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"/w/b.txt\",\"content\":\"one\\"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"nsk-ant-api03-PLA"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"NTG1\\nghp_PLANTG2\\nAKIAPLANTG3ABCDEFGHI\\nthree\\n\"}"}}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})"
        "\n"
        R"({"type":"stream_event","event":{"type":"message_stop"}})"
        "\n"
        // A coloured YAML printer's line and a netrc entry.
        "\x1B[36mpassword\x1B[0m: \x1B[32mPLANTH1\x1B[0m\n"
        "machine example.com login me password PLANTH2\n"
        // The common forms of configuration files and commands.
        "-----BEGIN OPENSSH PRIVATE KEY-----\nPLANTE1\nPLANTE2\n-----END OPENSSH PRIVATE KEY-----\n"
        "export PASSWORD=\"PLANTE3\"\naws_secret_access_key = PLANTE4\n  password: PLANTE5\n"
        "{'password': 'PLANTE6'} Authorization: Basic PLANTE7 https://bob:PLANTE8@example.com/\n"
        R"({"type":"result","subtype":"success","result":"done","session_id":"5b0c"})"
        "\n");
    ::setenv("FAKE_RUN_MODE", "lines", 1);
    ::setenv("FAKE_RUN_LINES", lines.c_str(), 1);
    auto task = create_task(task_request({AgentKind::claude}));
    const auto id = task.runs.at(0).id;
    ASSERT_TRUE(wait_for_agent_run(*services_, id, 30s));
    ASSERT_TRUE(wait_for_timeline(id, "agent.run.completed")) << timeline(id);
    // The run's output and events were stored.
    EXPECT_EQ(value("SELECT COUNT(*) > 0 FROM run_output WHERE run_id = '" + id + "' AND text LIKE '%[redacted]%'"),
              "1");

    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data()))
        if (entry.is_regular_file() && read_file(entry.path()).find("PLANT") != std::string::npos)
            found.push_back(entry.path().string());
    EXPECT_TRUE(found.empty()) << found.front();
    auto snapshot = boost::json::serialize(record::write(load_task(task.id)));
    EXPECT_NE(snapshot.find("[redacted]"), std::string::npos);
    EXPECT_EQ(snapshot.find("PLANT"), std::string::npos) << snapshot;
    EXPECT_EQ(logged.text().find("PLANT"), std::string::npos) << logged.text();
}

class MonitorAttentionTest : public StoreTest, public RunMonitorHost {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        set_up_run();
    }

    void set_up_run()
    {
        exec(*database_, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
                         "('t', 'w', 'p', 'running', 'x', 'x');"
                         "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r', 't', 'droid', 'running');");
    }

    Database& database() const override { return *database_; }
    TerminalRegistry& terminals() const override { return terminals_; }
    std::optional<EventRefs> run_event_refs(const std::string& task_id, const std::string& run_id) const override
    {
        EventRefs refs;
        refs.run_id = run_id;
        refs.task_id = task_id;
        refs.workspace_id = "w";
        return refs;
    }
    void finish_run(const std::string&, AgentRunStatus status, std::optional<std::int64_t>) const override
    {
        finished_ = status;
    }
    // The outcome the monitor gave the run, when it gave one.
    mutable std::optional<AgentRunStatus> finished_;
    void run_changed() const override {}

    std::string value(const std::string& sql) { return query_value(*database_, sql).value_or("NULL"); }
    std::string attention_events()
    {
        return value("SELECT COALESCE(group_concat(type, ' '), '') FROM (SELECT type FROM events WHERE type LIKE "
                     "'agent.run.%' ORDER BY sequence)");
    }

    mutable TerminalRegistry terminals_;
};

constexpr const char* ASKS = R"({"type":"permission_request","id":"p1","message":"May I?"})"
                             "\n";
constexpr const char* ANSWERS = R"({"type":"message","text":"Going on"})"
                                "\n";
constexpr const char* USAGE_ONLY = R"({"type":"reasoning","text":"thinking"})"
                                   "\n";

TEST_F(MonitorAttentionTest, TheNewestEventOfAReadDecides)
{
    struct Case {
        std::vector<std::string> reads;
        std::string flag;
        std::string events;
    };
    const Case cases[] = {
        {{std::string(ASKS) + ANSWERS}, "0", ""},
        {{std::string(ANSWERS) + ASKS}, "1", "agent.run.needs-input"},
        {{ASKS, ASKS}, "1", "agent.run.needs-input"},
        {{ASKS, USAGE_ONLY}, "1", "agent.run.needs-input"},
        {{ASKS, ANSWERS}, "0", "agent.run.needs-input agent.run.input-resolved"},
        // Half a line waits for its rest.
        {{std::string(ASKS).substr(0, 20), std::string(ASKS).substr(20)}, "1", "agent.run.needs-input"},
    };
    for (const auto& c : cases) {
        exec(*database_, "DELETE FROM events; UPDATE agent_runs SET needs_input = 0");
        AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
        for (const auto& read : c.reads)
            monitor.process_output(read);
        EXPECT_EQ(value("SELECT needs_input FROM agent_runs"), c.flag) << c.reads.front();
        EXPECT_EQ(attention_events(), c.events) << c.reads.front();
    }
}

TEST_F(MonitorAttentionTest, TheTerminalRaisesTheFlagOnlyUntilAnEventHasResolvedIt)
{
    {
        AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
        monitor.apply_terminal_status(TerminalStatus::waiting_input);
        EXPECT_EQ(value("SELECT needs_input || unread FROM agent_runs"), "11");
        // Running lowers it again, without a timeline event.
        monitor.apply_terminal_status(TerminalStatus::running);
        EXPECT_EQ(value("SELECT needs_input || unread FROM agent_runs"), "01");
        EXPECT_EQ(attention_events(), "agent.run.needs-input");
        monitor.process_output(ANSWERS);
        monitor.apply_terminal_status(TerminalStatus::waiting_input);
        EXPECT_FALSE(monitor.needs_input());
    }
    {
        // Once an event asked, a running terminal leaves the flag to the events.
        AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
        monitor.process_output(ASKS);
        monitor.apply_terminal_status(TerminalStatus::running);
        EXPECT_TRUE(monitor.needs_input());
    }
}

TEST_F(MonitorAttentionTest, CredentialsSplitBetweenReadsAreStillScanned)
{
    AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
    monitor.process_output("export API_TOKEN=Bearer abc");
    monitor.process_output("def0123456789\nnext line\n");
    monitor.output_quiet();
    EXPECT_EQ(value("SELECT instr(group_concat(text, ''), 'def0123') FROM run_output"), "0");
    EXPECT_EQ(value("SELECT instr(group_concat(text, ''), 'next line') > 0 FROM run_output"), "1");
}

// Output the tap had to drop is said on the run (and in the log), with its
// size, and what did fit is still stored.
TEST_F(MonitorAttentionTest, OutputTheTapDroppedIsNotedOnTheRunAndLogged)
{
    auto tap = std::make_shared<TerminalOutputTap>(100);
    tap->append(ANSWERS);
    tap->append(std::string(500, 'x'));
    tap->close();
    std::atomic<bool> stop = false;
    // The run has no terminal (it reads as exited): the loop takes what the
    // tap holds and finishes.
    monitor_agent_run(*this, RunMonitorInput{"r", "t", std::nullopt, tap}, stop);

    EXPECT_EQ(value("SELECT text FROM run_output WHERE stream = 'system'"),
              "[500 bytes of this run's output were lost: the agent wrote faster than they could be stored]\n");
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_run_events WHERE text = 'Going on'"), "1");
}

// The monitors stop before the terminals end at quit: a run whose program
// had already ended still gets its outcome from all of its output, instead of
// being left running for the next start to call cut off.
TEST_F(MonitorAttentionTest, AStopAfterTheProgramEndedStillFinishesTheRun)
{
    auto tap = std::make_shared<TerminalOutputTap>(1'000'000);
    tap->append(ANSWERS);
    tap->close();
    std::atomic<bool> stop = true;
    // The run has no terminal: it reads as ended.
    monitor_agent_run(*this, RunMonitorInput{"r", "t", std::nullopt, tap}, stop);

    EXPECT_EQ(finished_, AgentRunStatus::failed);
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_run_events WHERE text = 'Going on'"), "1");
}

// Output that found no room on the disk is said on the run, in its place,
// once the store takes writes again.
TEST_F(MonitorAttentionTest, OutputThatFoundNoRoomOnTheDiskIsNotedOnTheRun)
{
    SmallDisk disk(4);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    auto store = open_store(disk.path() / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    database_ = store->database;
    // The run needs no workspace row here, as in the other tests' stores.
    exec(*database_, "PRAGMA foreign_keys = OFF");
    set_up_run();
    AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
    disk.fill();
    const std::string line = std::string(2'000, 'x') + "\n";
    // A few reads may still fit in pages the store holds already.
    std::size_t sent = 0;
    auto stored = [&] { return std::stoul(value("SELECT COALESCE(SUM(length(text)), 0) FROM run_output")); };
    for (int n = 0; n < 2'000 && stored() == sent; ++n) {
        monitor.process_output(line);
        monitor.flush();
        sent += line.size();
    }
    ASSERT_LT(stored(), sent) << "every read found room";
    auto lost = sent - stored();
    disk.make_room();
    monitor.process_output("after\n");
    monitor.flush();
    EXPECT_EQ(value("SELECT text FROM run_output WHERE stream = 'system'"),
              "[" + std::to_string(lost) +
                  " bytes of this run's output were lost: they could not be stored, no space was left on the disk "
                  "that holds Quillmarrow's data]\n");
    EXPECT_EQ(value("SELECT stream FROM run_output WHERE sequence = (SELECT MAX(sequence) - 1 FROM run_output)"),
              "system");
}

TEST_F(MonitorAttentionTest, ReadsAreStoredTogetherWhenTheirFlushComes)
{
    AgentRunMonitor monitor(*this, RunMonitorInput{"r", "t", std::nullopt});
    EXPECT_FALSE(monitor.flush_deadline());
    monitor.process_output(ANSWERS);
    monitor.process_output(USAGE_ONLY);
    ASSERT_TRUE(monitor.flush_deadline());
    EXPECT_EQ(value("SELECT COUNT(*) FROM run_output"), "0");
    monitor.flush();
    EXPECT_FALSE(monitor.flush_deadline());
    EXPECT_EQ(value("SELECT COUNT(*) || '/' || group_concat(text, '') FROM run_output"),
              "1/" + std::string(ANSWERS) + USAGE_ONLY);
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_run_events WHERE text = 'Going on'"), "1");
}

}  // namespace
}  // namespace qm::testing
