// What the dispatcher does with server messages: the initialize answer,
// requests the server sends, feature responses and published diagnostics.

#include "lsp/paths.h"
#include "lsp/server_io.h"
#include "lsp/session.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resolved up front because document URIs are built from canonical paths. If the temporary
        // folder is reached through a symlink, an unresolved root would not be a prefix of them.
        root = fs::canonical(temp.path());
        testing::write_file(root / "a.ts", "x");
        session.workspace_id = "ws";
        session.session_id = "00000000-0000-4000-8000-000000000000";
        session.workspace_root = root;
        // The session keeps the sending end and the test the receiving end, so frames meant for a
        // server can be read back without starting a process.
        auto [producer, consumer] = Channel<std::string>::open(64);
        session.writer = std::move(producer);
        sent = std::move(consumer);
    }

    // The body of the next frame the session queued for the server.
    json::value next_sent()
    {
        // An empty queue gives JSON null, which is how a test checks that nothing was sent.
        // Otherwise the header is cut off: the body starts 4 characters after the start of the
        // blank-line separator.
        std::optional<std::string> frame;
        if (sent.try_receive(frame) != ReceiveStatus::item)
            return nullptr;
        return json::parse(frame->substr(frame->find("\r\n\r\n") + 4));
    }

    void dispatch(const std::string& text) { dispatch_lsp_message(session, json::parse(text)); }

    std::string uri() { return *lsp_document_uri(root / "a.ts"); }

    testing::TempDir temp;
    fs::path root;
    LspSession session;
    Channel<std::string>::Consumer sent;
};

TEST_F(DispatchTest, AnswersServerRequests)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    // The request asks for 150 settings and the expected answer holds 100 nulls, so the reply is
    // capped at 100 entries and the rest of the items go unanswered.
    std::string items = "[";
    for (int i = 0; i < 150; ++i)
        items += i ? ",{}" : "{}";
    items += "]";
    std::string nulls = "[";
    for (int i = 0; i < 100; ++i)
        nulls += i ? ",null" : "null";
    nulls += "]";
    const Case cases[] = {
        {R"({"id":1,"method":"workspace/configuration","params":{"items":)" + items + "}}",
         R"({"id":1,"jsonrpc":"2.0","result":)" + nulls + "}"},
        {R"({"id":2,"method":"workspace/applyEdit","params":{}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"applied":false,"failureReason":"workspace edits are not enabled for this language server"}})"},
        {R"({"id":3,"method":"client/registerCapability"})", R"({"id":3,"jsonrpc":"2.0","result":null})"},
        {R"({"id":4,"method":"window/showMessageRequest"})",
         R"({"error":{"code":-32601,"message":"language server method is not supported"},"id":4,"jsonrpc":"2.0"})"},
    };
    // Each reply is taken from the queue before the next request goes in, so a surplus frame would
    // show up as the wrong answer to the following case.
    for (const auto& c : cases) {
        dispatch(c.request);
        EXPECT_EQ(next_sent(), json::parse(c.reply)) << c.request;
    }
    // This method is answered when the id is a number, as in the first case. With a text id no
    // frame is queued at all, not even an error.
    dispatch(R"({"id":"text","method":"workspace/configuration"})");
    EXPECT_EQ(next_sent(), nullptr);
}

TEST_F(DispatchTest, TheInitializeAnswerSettlesTheSession)
{
    // An answer counts as the initialize answer when its id equals pending_initialize_id. An error
    // answer moves the session to crashed and keeps the server's message as last_error.
    session.pending_initialize_id = 1;
    dispatch(R"({"id":1,"error":{"code":1,"message":"no project"}})");
    EXPECT_EQ(session.state, LspSessionState::crashed);
    EXPECT_EQ(session.last_error, "no project");
    // The same session is put back to starting with a new pending id, so the success path can run
    // after the failure above.
    session.pending_initialize_id = 2;
    session.state = LspSessionState::starting;
    dispatch(R"({"id":2,"result":{"capabilities":{}}})");
    EXPECT_TRUE(session.initialized);
    EXPECT_EQ(session.state, LspSessionState::ready);
}

TEST_F(DispatchTest, DiagnosticsAreReadAndQueued)
{
    // The open document has version 4. The published message names no version, so the event is
    // expected to carry this one.
    session.documents["a.ts"] = LspOpenDocument{"x", uri(), 4};
    // The four entries cover the cleaning of fields. Severity 0 and a missing severity become 1,
    // and 7 becomes 4. The numeric code 5 turns into null while the text code E1 is kept. The
    // entry with line -1 is dropped without losing its neighbours.
    dispatch(R"({"method":"textDocument/publishDiagnostics","params":{"uri":")" + uri() + R"(","diagnostics":[
        {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":"m0","severity":0,"code":5,"source":"ts"},
        {"range":{"start":{"line":-1,"character":0},"end":{"line":0,"character":1}},"message":"skipped"},
        {"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}},"message":"m7","severity":7,"code":"E1"},
        {"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}},"message":"none"}]}})");
    // A file outside the workspace and a URI that is not a file URI are both ignored, which is why
    // the queue holds a single event after three messages.
    dispatch(R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///etc/passwd","diagnostics":[]}})");
    dispatch(R"({"method":"textDocument/publishDiagnostics","params":{"uri":"https://x/a.ts"}})");
    ASSERT_EQ(session.diagnostics_queue.size(), 1u);
    auto event = record::write(diagnostics_report(session.diagnostics_queue.front()));
    auto expected = json::parse(R"({"diagnostics":[
        {"code":null,"message":"m0","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}},"severity":1,"source":"ts"},
        {"code":"E1","message":"m7","range":{"end":{"character":3,"line":1},"start":{"character":2,"line":1}},"severity":4,"source":null},
        {"code":null,"message":"none","range":{"end":{"character":3,"line":1},"start":{"character":2,"line":1}},"severity":1,"source":null}],
        "documentVersion":4,"generation":1,"language":"typescript","relativePath":"a.ts",
        "sessionId":"00000000-0000-4000-8000-000000000000","workspaceId":"ws"})");
    EXPECT_EQ(event, expected);
}

// Diagnostics may come after a newer text was sent: the version the server
// names, when the document had it, says which text they describe.
TEST_F(DispatchTest, DiagnosticsTellTheVersionTheServerNames)
{
    session.documents["a.ts"] = LspOpenDocument{"x", uri(), 4};
    // The document is at version 4. Version 2 is not above it and is taken as named. Version 9 is
    // newer than anything sent, 0 is no valid version, and "2" is text, so these fall back to 4,
    // as does a missing member.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {R"(,"version":2)", 2}, {R"(,"version":4)", 4}, {"", 4},
        {R"(,"version":9)", 4}, {R"(,"version":0)", 4}, {R"(,"version":"2")", 4},
    };
    for (const auto& [member, version] : cases) {
        dispatch(R"({"method":"textDocument/publishDiagnostics","params":{"uri":")" + uri() + R"(","diagnostics":[])" +
                 member + "}}");
        EXPECT_EQ(session.diagnostics_queue.back().document_version, version) << member;
    }
    // Sequence numbers grow with arrival, so the oldest event at the front has a smaller one than
    // the newest at the back.
    EXPECT_LT(session.diagnostics_queue.front().sequence, session.diagnostics_queue.back().sequence);
}

TEST_F(DispatchTest, OldDiagnosticEventsAreEvictedWithinTheBudget)
{
    // Publishes count equal diagnostics in one message, which makes one queued event however large
    // count is.
    auto publish = [&](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i)
            list += std::string(i ? "," : "") +
                    R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"message":"m"})";
        dispatch(R"({"method":"textDocument/publishDiagnostics","params":{"uri":")" + uri() + R"(","diagnostics":)" +
                 list + "]}}");
    };
    for (int i = 0; i < 4; ++i)
        publish(600);  // each event keeps 500
    // 600 entries are cut to 500 per event, so four events make 4 x 500 = 2000, and that total
    // still fits.
    EXPECT_EQ(session.queued_diagnostics, 2000u);
    publish(300);
    // Adding 300 would make 2300, over the budget. The oldest event goes as a whole, leaving 2300
    // - 500 = 1800 diagnostics in 3 + 1 = 4 events.
    EXPECT_EQ(session.queued_diagnostics, 1800u);
    EXPECT_EQ(session.diagnostics_queue.size(), 4u);
}

TEST_F(DispatchTest, FeatureResponsesAreShapedOnceAndTheEndOfOutputFailsTheRest)
{
    session.feature_requests["r1"] = LspFeatureRequest{"hover", "running", {}, {}, 1, 10, 0, false};
    session.feature_requests["r2"] = LspFeatureRequest{"completion", "running", {}, {}, 1, 11, 0, false};
    // A response carries just its numeric id. This map leads from 10 and 11 to the records r1 and
    // r2.
    session.feature_request_ids = {{10, "r1"}, {11, "r2"}};
    dispatch(R"({"id":10,"result":{"contents":[{"language":"ts","value":"a"},"b"]}})");
    // A second answer to id 10 must not change the finished request: contents stays as the first
    // answer shaped it, and its bytes are counted once.
    dispatch(R"({"id":10,"result":{"contents":"again"}})");
    const auto& hover = session.feature_requests["r1"];
    EXPECT_EQ(hover.status, "completed");
    // The object contributes its value and the plain string itself, joined by a blank line.
    EXPECT_EQ(hover.result->at("contents"), "a\n\nb");
    EXPECT_EQ(session.feature_result_bytes, hover.result_bytes);

    // The output closes while r2 is still running. The session crashes, r2 ends with an error so
    // that whoever polls it does not wait for an answer that cannot come, and the id map is
    // emptied.
    apply_lsp_incoming(session, LspIncoming{LspIncoming::Kind::closed, nullptr, {}});
    EXPECT_EQ(session.state, LspSessionState::crashed);
    EXPECT_EQ(session.feature_requests["r2"].status, "error");
    EXPECT_EQ(session.feature_requests["r2"].error, "language server exited unexpectedly");
    EXPECT_TRUE(session.feature_request_ids.empty());

    // After a shutdown the dying server's end of output changes nothing.
    shutdown_lsp_session(session);
    apply_lsp_incoming(session, LspIncoming{LspIncoming::Kind::closed, nullptr, {}});
    EXPECT_EQ(session.state, LspSessionState::stopped);
    // A fresh session reports generation 1, as the event in DiagnosticsAreReadAndQueued shows.
    // Crash, shutdown and the late close together raise it by one.
    EXPECT_EQ(session.generation, 2u);
}

}  // namespace
}  // namespace qm::lsp
