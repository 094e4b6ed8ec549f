// Recorded sessions of every agent, fed through the framing as a monitor
// would: in one piece and in small pieces, with the same canonical events.

#include "run_events/output_framing.h"

#include "common/json/json_text.h"
#include "json_helpers.h"
#include "process/process.h"
#include "support/temp_dir.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::J;

const fs::path SESSIONS = fs::path(QM_TEST_FIXTURES_DIR) / "run_events" / "sessions";

struct Session {
    const char* name;
    AgentKind agent;
};

// Codex is listed twice because it has two recordings, exec and app server, that go through the
// same agent kind. A new row needs a non-empty .jsonl file; its .events file can be written by the
// test itself.
const Session SESSIONS_OF_EVERY_AGENT[] = {
    {"claude", AgentKind::claude},     {"codex_exec", AgentKind::codex}, {"codex_app_server", AgentKind::codex},
    {"opencode", AgentKind::opencode}, {"gemini", AgentKind::gemini},    {"cursor", AgentKind::cursor},
    {"copilot", AgentKind::copilot},   {"droid", AgentKind::droid},      {"amp", AgentKind::amp},
    {"goose", AgentKind::goose},
};

// Binary mode keeps the recorded bytes as they are, line endings included. A file that cannot be
// opened reads as an empty string rather than raising an error, so callers have to notice
// emptiness themselves.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Plays a whole recording through one state, as reads of at most piece bytes; the last one may be
// shorter. For non-empty output piece must be above zero, or the loop would never advance.
std::vector<CanonicalEvent> run(AgentKind agent, const std::string& output, std::size_t piece)
{
    ProviderStreamState state(agent);
    std::vector<CanonicalEvent> events;
    for (std::size_t at = 0; at < output.size(); at += piece)
        for (auto& e : feed_provider_output(state, output.substr(at, piece), "run-1", "2026-12-12T08:31:15.123Z"))
            events.push_back(std::move(e));
    // Without this call a last line that has no newline would stay in the state and be missing
    // from the result.
    for (auto& e : finish_provider_output(state, "run-1", "2026-12-12T08:31:15.123Z"))
        events.push_back(std::move(e));
    return events;
}

// One line per event: what a reader of the history sees.
std::string summary(const std::vector<CanonicalEvent>& events)
{
    std::string out;
    // A dash marks a field that is absent, which keeps it apart from one that is present but
    // empty.
    auto field = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    for (const auto& e : events) {
        std::string text = field(e.text);
        // A newline inside the text would break the rule of one line per event and make
        // differences hard to read.
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        // Payload keys are sorted, so the summary does not change when members are merely inserted
        // in another order.
        out += std::string(serialize_canonical_event_kind(e.kind)) + " | " + field(e.title) + " | " + field(e.status) +
               " | item " + field(e.item_id) + " | turn " + field(e.turn_id) + " | " + text + " | " +
               to_json_text(boost::json::value(e.payload), JsonKeyOrder::sorted) + "\n";
    }
    return out;
}

TEST(RecordedSessions, EveryAgentBecomesTheExpectedEvents)
{
    for (const auto& session : SESSIONS_OF_EVERY_AGENT) {
        SCOPED_TRACE(session.name);
        std::string output = read(SESSIONS / (std::string(session.name) + ".jsonl"));
        // An unreadable recording would otherwise pass the checks below with no events at all, and
        // its size of 0 would be used as the piece length. The assertion ends the whole test, so
        // later sessions are not run.
        ASSERT_FALSE(output.empty());
        // The result of a single read is the reference for the smaller pieces and for the stored
        // file.
        auto whole = run(session.agent, output, output.size());
        auto actual = summary(whole);
        // Pieces cut anywhere, also inside characters and values, change nothing.
        for (std::size_t piece : {1u, 7u, 4096u})
            EXPECT_EQ(summary(run(session.agent, output, piece)), actual) << "pieces of " << piece;
        for (const auto& e : whole) {
            // Searching the serialized event rather than chosen members finds the marker wherever
            // in the JSON it turns up.
            auto json = canonical_event_json_text(e);
            EXPECT_EQ(json.find("LEAKME"), std::string::npos) << json;
            EXPECT_EQ(e.run_id, "run-1");
        }
        fs::path expected_path = SESSIONS / (std::string(session.name) + ".events");
        // With this variable set, even to an empty value, the summary is stored as the new
        // expectation and the comparison is skipped. The checks above have run by then, but their
        // failures do not prevent the file from being written, so look at the test result before
        // keeping it.
        if (std::getenv("QM_UPDATE_RECORDED_SESSIONS")) {
            std::ofstream(expected_path, std::ios::binary) << actual;
            continue;
        }
        // A missing .events file reads as empty and so fails here.
        EXPECT_EQ(actual, read(expected_path));
    }
}

// Lines the published programs printed against a local model server, each
// read wrongly once: the event a user reads and whether the run failed.
TEST(RecordedSessions, LinesOfThePublishedProgramsReadAsTheySay)
{
    // The expectation joins four fields with bars and writes a dash for a missing one. Item ids,
    // turn ids and payloads are not compared.
    struct Case {
        AgentKind agent;
        // Plain text takes one of two ways. Log lines, warnings and refusals of the program become
        // a runtime diagnostic whose status gives the severity. Text that merely starts with a
        // word such as ERROR or INFO stays an assistant message.
        const char* line;
        const char* expected;  // kind | title | status | text
        // Compared with state.failed, which is separate from the event's status: a diagnostic with
        // status "error" leaves it false.
        bool failed;
    };
    // The type of a line does not settle the outcome. Codex prints "error" both for a retry, which
    // is a runtime event, and for a final failure, which fails the turn; the wording of the
    // message tells them apart. For Claude the notice is put together from fields: attempt 1,
    // max_retries 3, error "server_error" and error_status 500 give "Reconnecting... 1/3
    // (server_error, HTTP 500)", and the bracket is left out when the last two are absent.
    const Case cases[] = {
        {AgentKind::codex,
         R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion: error sending request for url (http://127.0.0.1:41557/v1/responses))"})j",
         "runtime | Agent reconnecting | retrying | Reconnecting... 1/5 (stream disconnected before completion: error sending "
         "request for url (http://127.0.0.1:41557/v1/responses))",
         false},
        {AgentKind::codex, R"({"type":"error","message":"stream error: unexpected status 401 Unauthorized"})",
         "turn-failed | Agent error | failed | stream error: unexpected status 401 Unauthorized", true},
        {AgentKind::codex, R"({"type":"turn.failed","error":{"message":"exceeded retry limit"}})",
         "turn-failed | Agent error | failed | exceeded retry limit", true},
        {AgentKind::opencode,
         R"({"type":"error","timestamp":1765700000000,"sessionID":"ses_4f1c","error":{"name":"APIError","data":{"message":"Bad Request: model not found","statusCode":400,"isRetryable":false}}})",
         "turn-failed | Agent error | failed | Bad Request: model not found", true},
        // Claude Code 2.1.346 against an endpoint that answers 500: a retry
        // reads as Codex's reconnect notice, not as an empty provider event.
        {AgentKind::claude,
         R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":3,"retry_delay_ms":546,"error_status":500,"error":"server_error","session_id":"1dd43fc9-0a73-4e1c-ac14-19d15eb3b270","uuid":"8125cc6f-d74a-4782-8a94-289620188392","written_at":"2026-12-14T18:06:56.765Z"})",
         "runtime | Agent reconnecting | retrying | Reconnecting... 1/3 (server_error, HTTP 500)", false},
        {AgentKind::claude, R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10})",
         "runtime | Agent reconnecting | retrying | Reconnecting... 2/10", false},
        // Codex 0.171.0's log line when a patch does not apply, as its
        // terminal showed it (colours included): a diagnostic, not its reply.
        {AgentKind::codex,
         "\x1b[2m2026-12-14T18:10:47.724613Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mcodex_core::tools::router\x1b[0m\x1b[2m:"
         "\x1b[0m \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mapply_patch verification failed: Failed to read file to update "
         "/tmp/w/missing.txt: No such file or directory (os error 2)\r",
         "runtime | Agent diagnostic | error | 2026-12-14T18:10:47.724613Z ERROR codex_core::tools::router: "
         "error=apply_patch verification failed: Failed to read file to update /tmp/w/missing.txt: No such file or "
         "directory (os error 2)",
         false},
        {AgentKind::codex, "WARN codex_core::exec{call_id=c1 cwd=\"/tmp/a b\"}: codex_core::exec: slow command",
         "runtime | Agent diagnostic | warning | WARN codex_core::exec{call_id=c1 cwd=\"/tmp/a b\"}: "
         "codex_core::exec: slow command",
         false},
        // Codex's earlier wording of the same retry.
        {AgentKind::codex,
         R"({"type":"error","message":"stream disconnected before completion; retrying 2/5 in 412ms…"})",
         "runtime | Agent reconnecting | retrying | stream disconnected before completion; retrying 2/5 in 412ms…",
         false},
        // Claude Code run as root: its refusal is a diagnostic that reads as an
        // error, never the agent's response.
        {AgentKind::claude,
         "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons",
         "runtime | Agent diagnostic | error | --dangerously-skip-permissions cannot be used with root/sudo "
         "privileges for security reasons",
         false},
        // Claude Code told to resume a session it never saved says so in its
        // own terms; the run says it in words.
        {AgentKind::claude,
         R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
         R"("startup_failure_reason":"resume_target_not_found",)"
         R"("errors":["No conversation found with session ID: 0b6c0f4e-3c43-4a52-9d4c-6f1d2f7b8a02"]})",
         "turn-failed | Session not found | failed | The agent could not find the earlier session it was asked to "
         "resume, so it could not continue. Reply to the run to start it again with its task in the kept worktree.",
         true},
        {AgentKind::claude, "(node:4711) Warning: an experimental feature is in use",
         "runtime | Agent diagnostic | warning | (node:4711) Warning: an experimental feature is in use", false},
        {AgentKind::codex, "Reading prompt from stdin...",
         "runtime | Agent diagnostic | info | Reading prompt from stdin...", false},
        {AgentKind::opencode, "Error: Unauthorized: invalid API key",
         "runtime | Agent diagnostic | error | Error: Unauthorized: invalid API key", false},
        // Text that only looks like a log line stays the agent's words.
        {AgentKind::gemini, "ERROR handling: retry the request",
         "assistant-message | Agent response | completed | "
         "ERROR handling: retry the request",
         false},
        {AgentKind::gemini, "INFO the build::step passed",
         "assistant-message | Agent response | completed | "
         "INFO the build::step passed",
         false},
    };
    for (const auto& c : cases) {
        // A new state for each case keeps the failed flag and any remembered failure of one line
        // away from the next.
        ProviderStreamState state(c.agent);
        // The newline is what releases plain text; without it those cases would give no event yet.
        auto events = feed_provider_output(state, std::string(c.line) + "\n", "run-1", "2026-12-12T08:31:15.123Z");
        ASSERT_EQ(events.size(), 1u) << c.line;
        const auto& e = events[0];
        auto field = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
        EXPECT_EQ(std::string(serialize_canonical_event_kind(e.kind)) + " | " + field(e.title) + " | " +
                      field(e.status) + " | " + field(e.text),
                  c.expected)
            << c.line;
        EXPECT_EQ(state.failed, c.failed) << c.line;
    }
}

// Codex 0.171.0 against an endpoint that refuses every request: after its
// retries one failure is printed twice, as "error" and as "turn.failed". It
// is one event; a failure of the next turn is shown again.
TEST(RecordedSessions, OneCodexFailureIsOneEvent)
{
    std::string busy = "We\u2019re currently experiencing high demand, which may cause temporary errors.";
    // Each turn has four lines: the start, a retry notice that quotes the busy text, the same text
    // as an error, and again as turn.failed. The notice must not count as the first showing of the
    // failure, or the real one would be taken for a repeat. One raw string needs the delimiter x
    // because its content begins with a bracket and a quote, which would end a plain raw string.
    std::string turn = R"({"type":"turn.started"})"
                       "\n"
                       R"({"type":"error","message":"Reconnecting... 5/5 ()" +
                       busy +
                       R"x()"})x"
                       "\n"
                       R"({"type":"error","message":")" +
                       busy +
                       R"("})"
                       "\n"
                       R"({"type":"turn.failed","error":{"message":")" +
                       busy +
                       R"("}})"
                       "\n";
    // Two equal turns print four failure lines but give two events. A repeat is dropped only
    // within its turn, so the second turn shows the same text again.
    std::string output = R"({"type":"thread.started","thread_id":"01a275bf-0d18-7ad2-a477-3e283dae921a"})"
                         "\n" +
                         turn + turn;
    std::vector<std::string> failures;
    for (const auto& e : run(AgentKind::codex, output, output.size()))
        if (e.kind == CanonicalEventKind::turn_failed)
            failures.push_back(e.text.value_or("-"));
    EXPECT_EQ(failures, std::vector<std::string>(2, "We\u2019re currently experiencing high demand, which may cause "
                                                    "temporary errors."));
    // A different failure in the same turn is shown.
    output = turn + R"({"type":"turn.failed","error":{"message":"exceeded retry limit"}})"
                    "\n";
    // The turn gives one failure and the added line another, because its text differs: two in all,
    // although both belong to the same turn.
    failures.clear();
    for (const auto& e : run(AgentKind::codex, output, output.size()))
        if (e.kind == CanonicalEventKind::turn_failed)
            failures.push_back(e.text.value_or("-"));
    EXPECT_EQ(failures.size(), 2u);
}

// Claude Code 2.1.346 streamed the input of a Write of 24 KB in 24-byte
// pieces: over a thousand lines that once became as many events, so that the
// session and the first reply fell out of the run's 500 kept events.
TEST(RecordedSessions, StreamedToolInputDoesNotCrowdOutTheEventsAUserReads)
{
    std::string output =
        R"({"type":"system","subtype":"init","session_id":"5b0c","model":"claude-sonnet-4-5"})"
        "\n"
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}},"parent_tool_use_id":null,"session_id":"5b0c"})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Writing the file."}},"parent_tool_use_id":null,"session_id":"5b0c"})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"Write","input":{}}},"parent_tool_use_id":null,"session_id":"5b0c"})"
        "\n";
    // These 1,020 lines carry fragments of the tool's input, which are of no use to a reader one
    // by one.
    for (int i = 0; i < 1'020; ++i)
        output +=
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"line line line line lin"}},"parent_tool_use_id":null,"session_id":"5b0c"})"
            "\n";
    // The finished message repeats the tool call under the same id with its complete input. The
    // file change can be built from this line alone, so dropping the fragments loses nothing.
    output +=
        R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"toolu_1","name":"Write","input":{"file_path":"hello.txt","content":"a\nb\nc\n"}}]},"session_id":"5b0c"})"
        "\n";
    auto events = run(AgentKind::claude, output, output.size());
    // Only five other lines were fed, so a count below 20 is possible only if the fragments give
    // next to no events. The bound leaves room for small changes in what those five lines produce.
    ASSERT_LT(events.size(), 20u);
    EXPECT_EQ(events[0].title, "Provider session");
    EXPECT_EQ(events[2].text, "Writing the file.");
    EXPECT_EQ(events.back().kind, CanonicalEventKind::file_change);
}

// --- line counts against git ------------------------------------------------

struct Repo {
    testing::TempDir dir;

    // Runs git inside the temporary directory. When run_process reports an error, the test is
    // marked as failed and an empty string is returned, so the caller carries on with no output.
    std::string git(const std::vector<std::string>& arguments, const std::string& input_file = {})
    {
        auto out = run_process("git", arguments, process_request_new(dir.path()), new_cancel_flag());
        EXPECT_TRUE(out.has_value()) << arguments[0] << ": " << (out ? "" : out.error().output.stderr_text);
        return out ? out->stdout_text : std::string();
    }

    // The commit is the base that numstat compares with. Git refuses to commit without an
    // identity, so name and email are set for this repository only, and the test does not depend
    // on the settings of the machine.
    Repo()
    {
        git({"init", "-q"});
        git({"config", "user.email", "t@example.invalid"});
        git({"config", "user.name", "Test"});
        testing::write_file(dir / "greet.txt", "Hello\nWorld\n");
        git({"add", "-A"});
        git({"commit", "-qm", "start"});
    }

    // path -> {additions, deletions} of everything changed since the commit.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> numstat()
    {
        // New files must be staged first, because git diff leaves untracked files out. With
        // --cached the index is then compared with the commit.
        git({"add", "-A"});
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
        std::istringstream lines(git({"diff", "--cached", "--numstat"}));
        std::int64_t added, deleted;
        std::string path;
        // Each line is read as two numbers and a path, split at white space. This suits text files
        // and paths without spaces: git prints a dash instead of a count for a binary file, which
        // would end the loop there.
        while (lines >> added >> deleted >> path)
            out[path] = {added, deleted};
        return out;
    }
};

// path -> counts that the session's file-change events report.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> reported(const std::vector<CanonicalEvent>& events)
{
    // A path that is reported more than once keeps the counts of the last event; they are not
    // added up.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& e : events) {
        if (e.kind != CanonicalEventKind::file_change)
            continue;
        // Some payloads hold the list of changes directly, others inside "item", so the place is
        // chosen for each event.
        const boost::json::object& holder = e.payload.contains("item") ? e.payload.at("item").as_object() : e.payload;
        for (const auto& change : holder.at("changes").as_array())
            out[std::string(change.at("path").as_string())] = {change.at("additions").to_number<std::int64_t>(),
                                                               change.at("deletions").to_number<std::int64_t>()};
    }
    return out;
}

// The expected counts come from git itself and not from a stored list. The test repeats the file
// changes of a recording in a real repository and then compares git's numbers with those in the
// events for the same recording.
TEST(RecordedSessions, FileChangeLineCountsEqualGitNumstat)
{
    const Session sessions[] = {{"claude", AgentKind::claude},
                                {"codex_app_server", AgentKind::codex},
                                {"opencode", AgentKind::opencode}};
    for (const auto& [name, agent] : sessions) {
        SCOPED_TRACE(name);
        // Each session starts from a fresh commit, so changes of one agent are not counted for the
        // next.
        Repo repo;
        std::string output = read(SESSIONS / (std::string(name) + ".jsonl"));
        // Make the very changes the session describes in a real repository.
        std::istringstream lines(output);
        // Lines are applied in recorded order, since an edit relies on the file content that
        // earlier lines left behind.
        for (std::string line; std::getline(lines, line);) {
            auto v = J(line);
            // Follows a path of object keys and gives null as soon as a key is absent or a step is
            // not an object. Lines of another shape are thus skipped without an exception. The
            // result points into v and is valid only while this line is handled.
            auto at = [&](std::initializer_list<std::string_view> path) -> const boost::json::value* {
                const boost::json::value* cur = &v;
                for (auto key : path) {
                    cur = cur->is_object() ? cur->as_object().if_contains(key) : nullptr;
                    if (!cur)
                        return nullptr;
                }
                return cur;
            };
            // The three blocks below fit the line shapes of Claude, Codex and OpenCode. The shape
            // of the line picks the block, not the agent kind.
            if (const auto* content = at({"message", "content"}); content && content->is_array()) {
                for (const auto& block : content->as_array()) {
                    // The presence of "type" is tested before at() reads it, because at() throws
                    // for a missing key.
                    if (!block.is_object() || block.as_object().if_contains("type") == nullptr ||
                        block.at("type") != "tool_use")
                        continue;
                    const auto& input = block.at("input");
                    // Other tools are not repeated here, so a recording that changed files by
                    // another tool would not match git's counts.
                    if (block.at("name") != "Write" && block.at("name") != "Edit")
                        continue;
                    fs::path file = repo.dir / std::string(input.at("file_path").as_string());
                    if (block.at("name") == "Write") {
                        testing::write_file(file, std::string(input.at("content").as_string()));
                    } else if (block.at("name") == "Edit") {
                        std::string text = testing::read_file(file);
                        std::string old_string(input.at("old_string").as_string());
                        // Replaces the first place where old_string occurs. It has to be in the
                        // file: when find returns npos, replace throws std::out_of_range.
                        text.replace(text.find(old_string), old_string.size(),
                                     std::string(input.at("new_string").as_string()));
                        testing::write_file(file, text);
                    }
                }
            }
            // Codex describes a change as a diff, so git apply makes it instead of a direct write.
            if (const auto* changes = at({"params", "item", "changes"}); changes && changes->is_array()) {
                for (const auto& change : changes->as_array()) {
                    testing::write_file(repo.dir / "change.diff", std::string(change.at("diff").as_string()));
                    repo.git({"apply", "change.diff"});
                    // The helper file must be gone before numstat stages everything, or it would
                    // be counted as a change of the session.
                    fs::remove(repo.dir / "change.diff");
                }
            }
            // The tool name is looked up only when the line has an input, and such a line must
            // then carry the name as well, since the result is used without a null test.
            if (const auto* input = at({"part", "state", "input"});
                input && at({"part", "tool"})->as_string() == "write")
                testing::write_file(repo.dir / std::string(input->at("filePath").as_string()),
                                    std::string(input->at("content").as_string()));
        }
        auto expected = repo.numstat();
        // Two empty maps would be equal, so without this check the comparison would pass even if
        // no change had been recognised.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(reported(run(agent, output, output.size())), expected);
    }
}

}  // namespace
}  // namespace qm
