// Sessions, documents, diagnostics and feature requests against a small fake
// server started under the lua server's program name.

#include "lsp_fixture.h"

#include "common/uuid.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace qm::testing {
namespace {

using lsp::LspLanguage;

class FakeServerTest : public LspFixture {
protected:
    void SetUp() override
    {
        LspFixture::SetUp();
        bin = temp / "bin";
        fs::create_directories(bin);
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "lsp" / "fake-language-server",
                           bin / "lua-language-server");
        // The PATH is replaced and not extended, with `bin` in front, so a real Lua server
        // installed on the machine is not picked up.
        path_variable.emplace("PATH", bin.string() + ":/usr/bin:/bin");
        log_variable.emplace("FAKE_LSP_LOG", (temp / "server.log").string());
        mode_variable.emplace("FAKE_LSP_MODE", "normal");
        // The files must exist on disk, because an open or change of a missing file is refused.
        // There is no c.lua, and one test relies on that.
        write_file(workspace / "a.lua", "print(1)");
        write_file(workspace / "b.lua", "print(2)");
    }

    // Must be called before the open that starts the server: a process gets its environment when
    // it starts, so a server already running keeps its old mode.
    void set_mode(const std::string& mode) { mode_variable.emplace("FAKE_LSP_MODE", mode); }

    // The messages the server read, in order.
    std::vector<json::object> server_log()
    {
        // The log holds one JSON message per line and is read from the start on each call. Before
        // the server has created it the stream fails to open, and the result is simply empty.
        std::vector<json::object> messages;
        std::ifstream in(temp / "server.log");
        for (std::string line; std::getline(in, line);)
            messages.push_back(json::parse(line).as_object());
        return messages;
    }

    // Waits until the server has read a message with `method`.
    bool wait_for_log(const std::string& method)
    {
        // Up to 500 rounds, 20 ms apart, give the server about ten seconds. It reads its input in
        // its own time, so a message just sent may not be in the log yet.
        for (int attempt = 0; attempt < 500; ++attempt) {
            for (const auto& message : server_log()) {
                // A message need not have a method, since a response carries only an ID and a
                // result or error; such a message is passed over.
                if (auto* found = message.if_contains("method"); found && found->as_string() == method)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Takes the first session in the registry, so it is meant for tests with exactly one open;
    // with an empty registry there would be no entry to read. Both locks are released on return,
    // before the caller sends its signal.
    std::uint32_t server_pid()
    {
        auto registry = manager->sessions.lock();
        auto session = registry->begin()->second->lock();
        return session->process ? session->process->pid() : 0;
    }

    // Builds a request about a.lua that passes the checks as long as `version` is the document's
    // present one. Session ID and generation are copied from the reply to the open. The tests of
    // refused requests start from this and spoil a single member.
    lsp::LspFeaturePositionRequest position_request(const json::value& session, const std::string& request_id,
                                                    std::uint64_t version = 1)
    {
        lsp::LspFeaturePositionRequest request;
        request.workspace_id = "ws";
        request.session_id = std::string(session.at("sessionId").as_string());
        request.language = LspLanguage::lua;
        request.relative_path = "a.lua";
        request.document_version = version;
        request.generation = session.at("generation").as_uint64();
        request.request_id = request_id;
        return request;
    }

    // Feature requests are refused unless their ID is a UUID, so a readable name would not do.
    static std::string new_id() { return new_uuid_v4()->hyphenated(); }

    fs::path bin;
    // These are optional so that they can be set in SetUp, once the paths are known, and so that
    // `set_mode` can replace one during a test.
    std::optional<ScopedVariable> path_variable;
    std::optional<ScopedVariable> log_variable;
    std::optional<ScopedVariable> mode_variable;
};

// Makes a test for `wait_for_diagnostics` that looks at the first diagnostic only and rejects an
// empty list. The fake server's message counts the lines of the text it holds, so "text has 2
// lines" tells which text it has seen. The wanted text is captured by value because the returned
// function outlives the argument.
auto message_is(const std::string& text)
{
    return [text](const json::object& event) {
        const auto& diagnostics = event.at("diagnostics").as_array();
        return !diagnostics.empty() && diagnostics[0].at("message").as_string() == text;
    };
}

// Follows one document from open to close. As it is the only one, closing it also stops the
// session: the state becomes "stopped", the generation goes from 1 to 2, and no bytes remain
// counted as open.
TEST_F(FakeServerTest, DocumentLifeCycleReachesTheServerAndTheEditor)
{
    auto opened = open(LspLanguage::lua, "a.lua", "print(1)");
    EXPECT_EQ(opened.at("state").as_string(), "ready");
    EXPECT_EQ(opened.at("generation").as_uint64(), 1u);
    EXPECT_EQ(opened.at("openedDocuments").as_uint64(), 1u);
    EXPECT_EQ(opened.at("executable").as_string(), (bin / "lua-language-server").string());

    auto first = wait_for_diagnostics(message_is("text has 1 lines"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("documentVersion").as_uint64(), 1u);
    EXPECT_EQ(first->at("relativePath").as_string(), "a.lua");
    EXPECT_EQ(first->at("diagnostics").as_array()[0].at("severity").as_uint64(), 2u);
    // The reply keeps the `code` member and sets it to null when there is no code.
    EXPECT_EQ(first->at("diagnostics").as_array()[0].at("code"), nullptr);

    expect_ok(lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", "x = 1\ny = 2", 2)));
    auto second = wait_for_diagnostics(message_is("text has 2 lines"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("documentVersion").as_uint64(), 2u);

    auto id = new_id();
    // The request has to name version 2, since the change above made version 1 stale.
    auto started = expect_ok(lsp::lsp_start_hover(*services, position_request(opened, id, 2)));
    EXPECT_EQ(started.at("status").as_string(), "running");
    auto hover = wait_for_feature(std::string(opened.at("sessionId").as_string()), id);
    EXPECT_EQ(hover.at("status").as_string(), "completed");
    // This is the first line of the changed text, so the answer was made from version 2 and not
    // from the text first opened.
    EXPECT_EQ(hover.at("result").at("contents").as_string(), "x = 1");

    auto closed = expect_ok(
        lsp::lsp_close_document(*services, request_of<lsp::LspCloseDocumentRequest>(
                                               R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws"})")));
    EXPECT_EQ(closed.at("state").as_string(), "stopped");
    EXPECT_EQ(closed.at("generation").as_uint64(), 2u);
    EXPECT_EQ(closed.at("openedDocuments").as_uint64(), 0u);
    EXPECT_EQ(manager->open_document_bytes.load(), 0u);

    // The server saw the handshake first and, at the end, a shutdown request
    // followed by exit.
    auto log = server_log();
    // Five is the least a full life needs: initialize, initialized, didOpen, shutdown and exit.
    // The change and the hover come in between, which is why the last two are counted from the
    // end.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].at("method").as_string(), "initialize");
    EXPECT_EQ(log[0].at("id").as_int64(), 1);
    EXPECT_EQ(log[1].at("method").as_string(), "initialized");
    EXPECT_EQ(log[2].at("method").as_string(), "textDocument/didOpen");
    EXPECT_EQ(log[2].at("params").at("textDocument").at("languageId").as_string(), "lua");
    const auto& shutdown = log[log.size() - 2];
    EXPECT_EQ(shutdown.at("method").as_string(), "shutdown");
    EXPECT_TRUE(shutdown.contains("id"));
    EXPECT_EQ(log.back().at("method").as_string(), "exit");
}

// A change may carry only its edits: the server is sent the whole text they
// make, and a change that is malformed leaves the document as it was.
TEST_F(FakeServerTest, AChangeOfEditsReachesTheServerAsTheWholeText)
{
    open(LspLanguage::lua, "a.lua", "print(1)\nprint(2)");
    // Builds the request from JSON text, as an editor would send it, with `changes` pasted in as a
    // ready array.
    auto edits = [](std::uint64_t version, const std::string& changes) {
        return request_of<lsp::LspChangeDocumentRequest>(
            R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws","version":)" + std::to_string(version) +
            R"(,"changes":)" + changes + "}");
    };
    expect_ok(lsp::lsp_change_document(
        *services,
        edits(2, R"([{"range":{"start":{"line":1,"character":6},"end":{"line":1,"character":7}},"text":"20"},)"
                 R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"text":"-- a\n"}])")));
    ASSERT_TRUE(wait_for_diagnostics(message_is("text has 3 lines")));

    const std::pair<lsp::LspChangeDocumentRequest, std::string> refused[] = {
        {edits(3, R"([{"range":{"start":{"line":9,"character":0},"end":{"line":9,"character":0}},"text":"x"}])"),
         "LSP change range is outside the document"},
        {edits(2, R"([{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"text":"x"}])"),
         "document version must increase monotonically"},
        {request_of<lsp::LspChangeDocumentRequest>(
             R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws","version":3,"text":"y","changes":[]})"),
         "a change carries either the whole text or the edits"},
        {request_of<lsp::LspChangeDocumentRequest>(
             R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws","version":3})"),
         "a change carries either the whole text or the edits"},
    };
    for (const auto& [request, message] : refused)
        EXPECT_EQ(expect_error(lsp::lsp_change_document(*services, request)), message);

    expect_ok(lsp::lsp_change_document(
        *services,
        edits(3, R"([{"range":{"start":{"line":2,"character":0},"end":{"line":2,"character":5}},"text":"error"}])")));
    // The text has three lines before and after this change, so the message cannot tell the two
    // apart and the version is checked instead. The wait also makes sure that the server has read
    // the change before its log is examined.
    ASSERT_TRUE(
        wait_for_diagnostics([](const json::object& event) { return event.at("documentVersion") == json::value(3); }));
    std::vector<std::string> texts;
    for (const auto& message : server_log())
        if (message.at("method").as_string() == "textDocument/didChange")
            texts.emplace_back(message.at("params").at("contentChanges").as_array()[0].at("text").as_string());
    // Exactly two changes reached the server, each as a whole text; the refused ones left no
    // trace.
    EXPECT_EQ(texts, (std::vector<std::string>{"-- a\nprint(1)\nprint(20)", "-- a\nprint(1)\nerror(20)"}));
    // The count follows the text now held: 5, 9 and 9 bytes for the three lines, 23 in all.
    EXPECT_EQ(manager->open_document_bytes.load(), std::string("-- a\nprint(1)\nerror(20)").size());
}

// Two pages hold a document, each counting its own versions: the server is
// sent every text with a higher version than the one before, whoever sent it.
TEST_F(FakeServerTest, TheBackEndKeepsADocumentsVersionsRisingWhicheverPageSends)
{
    // Kept open throughout so that closing a.lua does not close the session's last document. That
    // would stop the session, while the final case needs the same session to go on counting.
    open(LspLanguage::lua, "b.lua", "print(2)");
    open(LspLanguage::lua, "a.lua", "print(1)", 3);
    auto close_a = [&] {
        expect_ok(
            lsp::lsp_close_document(*services, request_of<lsp::LspCloseDocumentRequest>(
                                                   R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws"})")));
    };
    // Inserts a dash at the very start, a place that exists in any text, so only the version can
    // cause a refusal.
    auto edits = [](std::uint64_t version) {
        return request_of<lsp::LspChangeDocumentRequest>(
            R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws","version":)" + std::to_string(version) +
            R"(,"changes":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"text":"-"}]})");
    };
    struct Case {
        const char* name;
        std::function<lsp::Reply<lsp::LspDocumentSnapshot>()> send;
        std::uint64_t sent;  // the version the server is sent; 0 when refused
        bool named;          // whether the reply names it: it is not the one asked for
    };
    // Returns the call without making it, so that it runs when its turn comes in the loop. The
    // inner function copies the text pointer and the version, as the parameters are gone by then.
    auto whole = [&](const char* text, std::uint64_t version) {
        return [=, this] {
            return lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", text, version));
        };
    };
    // The cases build on one another and must stay in this order. With 3 held, a whole text sent
    // as 1 goes out as 4; one sent as 4 goes out as 5; one sent as 9 keeps its number. Edits sent
    // as 9 are refused and not renumbered, because they were made on a text other than the one
    // held. Edits sent as 10 pass, and opening again with 2 after a close gives 11.
    const Case cases[] = {
        {"whole text, lower", whole("a", 1), 4, true},
        {"whole text, same", whole("b", 4), 5, true},
        {"whole text, higher", whole("c", 9), 9, false},
        {"edits made on another text", [&] { return lsp::lsp_change_document(*services, edits(9)); }, 0, false},
        {"edits on the text held", [&] { return lsp::lsp_change_document(*services, edits(10)); }, 10, false},
        {"opened again after a close",
         [&] {
             close_a();
             return lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "d", 2));
         },
         11, true},
    };
    // Begins with the version of the open above; each accepted case adds its own.
    std::vector<std::uint64_t> expected{3};
    for (const auto& c : cases) {
        auto reply = c.send();
        if (c.sent == 0) {
            EXPECT_EQ(expect_error(reply), "document version must increase monotonically") << c.name;
            continue;
        }
        auto written = expect_ok(reply).as_object();
        // The reply names a version only when it differs from the one asked for, so a page can
        // tell that it has to move its own count.
        EXPECT_EQ(written.contains("documentVersion"), c.named) << c.name;
        if (c.named) {
            EXPECT_EQ(written.at("documentVersion"), json::value(c.sent)) << c.name;
        }
        expected.push_back(c.sent);
    }
    auto sent_versions = [&] {
        std::vector<std::uint64_t> versions;
        for (const auto& message : server_log()) {
            // Both the opens and the changes carry a version. The URI is compared by its end,
            // which leaves out b.lua, whose open is in the same log.
            auto method = message.at("method").as_string();
            if ((method == "textDocument/didOpen" || method == "textDocument/didChange") &&
                message.at("params").at("textDocument").at("uri").as_string().ends_with("/a.lua"))
                versions.push_back(message.at("params").at("textDocument").at("version").to_number<std::uint64_t>());
        }
        return versions;
    };
    // Waits up to about thirty seconds for as many versions as expected. The comparison afterwards
    // is of the whole list, so a wrong order or a wrong number still fails.
    for (int attempt = 0; attempt < 1500 && sent_versions().size() < expected.size(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent_versions(), expected);
}

// Every page polls after its own cursor and reads every event; a poll
// without one still takes what it returns.
TEST_F(FakeServerTest, EveryPageReadsEveryEventAfterItsOwnCursor)
{
    open(LspLanguage::lua, "a.lua", "print(1)");
    // `after` is the page's cursor, where 0 reads from the start and no value means a poll that
    // takes what it returns. With a timeout of 0 the poll only looks at what is already there.
    auto poll = [&](std::optional<std::uint64_t> after, std::uint64_t timeout_ms) {
        lsp::LspPollRequest request;
        request.workspace_id = "ws";
        request.timeout_ms = timeout_ms;
        request.after = after;
        return expect_ok(lsp::lsp_poll(*services, request)).as_object();
    };
    auto versions = [](const json::object& reply) {
        std::vector<std::uint64_t> found;
        for (const auto& event : reply.at("events").as_array())
            found.push_back(event.at("documentVersion").as_uint64());
        return found;
    };
    // Each text is answered before the next is sent; a poll after a cursor
    // waits for an event after it.
    auto first = poll(0, 30'000);
    ASSERT_EQ(versions(first), (std::vector<std::uint64_t>{1}));
    expect_ok(lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", "x\ny", 2)));
    auto second = poll(first.at("cursor").as_uint64(), 30'000);
    ASSERT_EQ(versions(second), (std::vector<std::uint64_t>{2}));
    auto cursor = second.at("cursor").as_uint64();
    const std::vector<std::uint64_t> both{1, 2};
    const std::vector<std::uint64_t> none;
    struct Read {
        const char* name;
        std::vector<std::uint64_t> read;
        // A reference to one of the two lists above, which outlive the table.
        const std::vector<std::uint64_t>& expected;
    };
    // The polls are made while the table is built, and a braced list is evaluated from first to
    // last, so the order of the rows is part of the test. A poll without a cursor takes the events
    // only from later polls of its own kind; those with a cursor still find them. A cursor far
    // beyond the newest event is treated as unknown and reads from the start.
    const Read reads[] = {
        {"another page from the start", versions(poll(0, 0)), both},
        {"a poll that takes them", versions(poll(std::nullopt, 0)), both},
        {"after a poll took them", versions(poll(0, 0)), both},
        {"a cursor from before a restart", versions(poll(cursor + 1'000'000, 0)), both},
        {"after the first page's cursor", versions(poll(cursor, 0)), none},
        {"a second poll that takes them", versions(poll(std::nullopt, 0)), none},
    };
    for (const auto& [name, read, expected] : reads)
        EXPECT_EQ(read, expected) << name;

    expect_ok(lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", "z", 3)));
    // The old cursor is still good after the other polls and yields just the new event.
    auto next = poll(cursor, 30'000);
    EXPECT_EQ(versions(next), (std::vector<std::uint64_t>{3}));
    EXPECT_GT(next.at("cursor").as_uint64(), cursor);
    // Nothing lies after the newest cursor, and a poll that was sent without a cursor gets none in
    // its reply.
    EXPECT_TRUE(poll(next.at("cursor").as_uint64(), 0).at("events").as_array().empty());
    EXPECT_FALSE(poll(std::nullopt, 0).contains("cursor"));
}

TEST_F(FakeServerTest, ADocumentWhoseFileWasDeletedCanStillBeClosed)
{
    open(LspLanguage::lua, "a.lua", "print(1)");
    // Two documents are open so that the session outlives the close of b.lua and its state can be
    // checked afterwards.
    open(LspLanguage::lua, "b.lua", "print(2)");
    // From here on the path no longer leads to a file, so the close has to find the document among
    // the open ones.
    fs::remove(workspace / "b.lua");
    auto closed = expect_ok(
        lsp::lsp_close_document(*services, request_of<lsp::LspCloseDocumentRequest>(
                                               R"({"language":"lua","relativePath":"b.lua","workspaceId":"ws"})")));
    EXPECT_EQ(closed.at("openedDocuments").as_uint64(), 1u);
    EXPECT_EQ(closed.at("state").as_string(), "ready");
    // Only the 8 bytes of a.lua are left in the count.
    EXPECT_EQ(manager->open_document_bytes.load(), std::string("print(1)").size());
    // A missing file that was never open is still refused.
    EXPECT_EQ(expect_error(
                  lsp::lsp_close_document(*services,
                                          request_of<lsp::LspCloseDocumentRequest>(
                                              R"({"language":"lua","relativePath":"b.lua","workspaceId":"ws"})"))),
              "workspace document was not found");
}

TEST_F(FakeServerTest, AServerThatExitsAtStartFailsTheOpenAndANewOneStartsLater)
{
    // A server whose words on standard error come after its output has
    // closed is named by those words all the same, however the readers run.
    for (const char* mode : {"exit-at-start", "late-stderr"}) {
        SCOPED_TRACE(mode);
        set_mode(mode);
        // The error is what the server wrote to standard error, with its line end kept.
        EXPECT_EQ(expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "x", 1))),
                  "fake server refuses to start\n");
    }
    set_mode("normal");
    auto opened = open(LspLanguage::lua, "a.lua", "x");
    EXPECT_EQ(opened.at("state").as_string(), "ready");
    // The session is a fresh one and begins at generation 1; the two failed starts have left
    // nothing behind.
    EXPECT_EQ(opened.at("generation").as_uint64(), 1u);
}

// The open accepts up to 8 MiB, one message to the server at most 2 MiB: a
// document between the two is refused at once, before a server starts, and
// not by a request that fails later.
TEST_F(FakeServerTest, ADocumentNoMessageCanCarryIsRefusedAtOpenWithTheLimit)
{
    // Three MiB lies between the two limits, so the open's own size check lets it through and only
    // the message limit can refuse it.
    const std::string large(3 * 1024 * 1024, 'x');
    EXPECT_EQ(expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", large, 1))),
              "language server request exceeds the 2MiB limit");
    // An empty list shows that no session was left behind for the refused document.
    auto status = expect_ok(lsp::lsp_status(*services, {"ws"}));
    EXPECT_TRUE(status.at("sessions").as_array().empty());

    // A change needs an open session, so a small document is opened first; the limit then holds
    // for changes too.
    open(LspLanguage::lua, "a.lua", "x");
    EXPECT_EQ(expect_error(lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", large, 2))),
              "language server request exceeds the 2MiB limit");
    // The document stays as it was and takes the next version.
    expect_ok(lsp::lsp_change_document(*services, whole_text(LspLanguage::lua, "a.lua", "y", 2)));
}

TEST_F(FakeServerTest, AnInitializeErrorEndsTheWaitAtOnce)
{
    set_mode("init-error");
    auto started = std::chrono::steady_clock::now();
    // The message comes from the error in the server's own answer to initialize.
    EXPECT_EQ(expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "x", 1))),
              "fake init failure");
    // The handshake's own deadline is ten seconds; a failed session is not
    // waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // A server that answers with an error loses its session, unlike one that merely stays silent,
    // whose session is kept as "starting".
    auto status = expect_ok(lsp::lsp_status(*services, {"ws"}));
    EXPECT_TRUE(status.at("sessions").as_array().empty());
}

// The two opens both wait out the full handshake deadline, so this test is slow by nature.
TEST_F(FakeServerTest, AnUnansweredInitializeTimesOutAndIsSentAgainAtTheNextOpen)
{
    set_mode("silent");
    EXPECT_EQ(expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "x", 1))),
              "language server initialization timed out");
    auto status = expect_ok(lsp::lsp_status(*services, {"ws"}));
    ASSERT_EQ(status.at("sessions").as_array().size(), 1u);
    EXPECT_EQ(status.at("sessions").as_array()[0].at("state").as_string(), "starting");
    // The same session asks again, with the next free id.
    expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "x", 1)));
    std::vector<std::int64_t> ids;
    for (const auto& message : server_log())
        if (message.at("method").as_string() == "initialize")
            ids.push_back(message.at("id").as_int64());
    // One log with both IDs shows that the session was kept and that the ID of the unanswered
    // request was not used again.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(FakeServerTest, AServerKilledFromOutsideIsReportedAndStartsAgain)
{
    auto opened = open(LspLanguage::lua, "a.lua", "print(1)");
    auto id = new_id();
    // The fake server never answers completion: the request is still running
    // when the server dies.
    expect_ok(lsp::lsp_start_completion(*services, position_request(opened, id)));
    // The signal gives the server no chance to say goodbye, so its end can only be noticed from
    // outside.
    ASSERT_EQ(::kill(static_cast<pid_t>(server_pid()), SIGKILL), 0);
    auto failed = wait_for_feature(std::string(opened.at("sessionId").as_string()), id);
    EXPECT_EQ(failed.at("status").as_string(), "error");
    EXPECT_EQ(failed.at("error").as_string(), "language server exited unexpectedly");

    // The failed session leaves the registry on the reader's thread, which
    // may still be finishing when the feature's failure is seen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json::value status;
    // Asks at least once and then every 10 ms until the list is empty or the deadline has passed;
    // the check after the loop decides which it was.
    do {
        status = expect_ok(lsp::lsp_status(*services, {"ws"}));
        if (status.at("sessions").as_array().empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(status.at("sessions").as_array().empty());
    auto again = open(LspLanguage::lua, "a.lua", "print(1)");
    EXPECT_EQ(again.at("state").as_string(), "ready");
    // A new session ID lets a page tell the new server from the one that died.
    EXPECT_NE(again.at("sessionId"), opened.at("sessionId"));
}

TEST_F(FakeServerTest, DocumentAndFeatureRequestsAreChecked)
{
    auto opened = open(LspLanguage::lua, "a.lua", "print(1)");
    struct Case {
        const char* name;
        std::function<std::string()> call;
        const char* message;
    };
    // Takes its arguments by value and copies them into the returned function, which runs only in
    // the loop below.
    auto change = [&](std::string path, std::string text, std::uint64_t version, LspLanguage language) {
        return [=, this] {
            return expect_error(lsp::lsp_change_document(*services, whole_text(language, path, text, version)));
        };
    };
    // Starts from a valid request with a new ID and lets `edit` spoil one member, so the message
    // can only be due to that member.
    auto hover = [&](std::function<void(lsp::LspFeaturePositionRequest&)> edit) {
        return [=, this] {
            auto request = position_request(opened, new_id());
            edit(request);
            return expect_error(lsp::lsp_start_hover(*services, request));
        };
    };
    // The fake server does not answer completion, so this ID stays in use while the cases run.
    std::string taken = new_id();
    expect_ok(lsp::lsp_start_completion(*services, position_request(opened, taken)));
    // a.lua is open at version 1, b.lua exists but is not open, and c.lua does not exist, which
    // gives three different messages. Sessions belong to a language, so the same file asked for as
    // SQL finds none. The text with a NUL is built with its length, 3, because a plain literal
    // would end at the NUL. None of the cases changes the document, so their order is free.
    const Case cases[] = {
        {"already open",
         [&] { return expect_error(lsp::lsp_open_document(*services, document(LspLanguage::lua, "a.lua", "x", 1))); },
         "document is already open"},
        {"version zero", change("a.lua", "y", 0, LspLanguage::lua), "document content or version is invalid"},
        {"NUL in text", change("a.lua", std::string("a\0b", 3), 5, LspLanguage::lua),
         "document content or version is invalid"},
        {"not open", change("b.lua", "y", 2, LspLanguage::lua), "document is not open"},
        {"no session", change("a.lua", "y", 2, LspLanguage::sql), "language server session is not open"},
        {"escaping path", change("../a.lua", "y", 2, LspLanguage::lua), "workspace file path is invalid"},
        {"missing file", change("c.lua", "y", 2, LspLanguage::lua), "workspace document was not found"},
        {"stale version", hover([](auto& r) { r.document_version = 7; }), "LSP document context is stale"},
        {"stale generation", hover([](auto& r) { r.generation = 2; }), "LSP document context is stale"},
        {"upper-case session", hover([](auto& r) {
             // The ID is compared letter by letter, so the same ID in capitals does not match.
             for (auto& c : r.session_id)
                 c = static_cast<char>(std::toupper(c));
         }),
         "language server session does not match the request"},
        {"request id not a UUID", hover([](auto& r) { r.request_id = "completion-1"; }),
         "LSP feature request ID is invalid"},
        {"request id in use", hover([&](auto& r) { r.request_id = taken; }), "feature request ID is already in use"},
        {"document not open", hover([](auto& r) { r.relative_path = "b.lua"; }), "LSP document is not open"},
        {"position out of bounds", hover([](auto& r) { r.position.line = 1'000'001; }),
         "LSP position is out of bounds"},
        {"unknown workspace", hover([](auto& r) { r.workspace_id = "other"; }), "workspace was not found"},
        {"slash in workspace", hover([](auto& r) { r.workspace_id = "a/b"; }), "workspace ID is invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.message) << c.name;

    // A finished request keeps its id until it is polled; a cancel of a
    // running one frees it at once.
    lsp::LspFeatureCancelRequest cancel{taken, std::string(opened.at("sessionId").as_string()), "ws"};
    // The first cancel finds the request and forgets it, so the second has nothing to cancel and
    // replies false, which is not an error.
    EXPECT_EQ(expect_ok(lsp::lsp_cancel_feature(*services, cancel)), json::value(true));
    EXPECT_EQ(expect_ok(lsp::lsp_cancel_feature(*services, cancel)), json::value(false));
    // The server is told as well, but reads the message in its own time, hence the wait.
    EXPECT_TRUE(wait_for_log("$/cancelRequest"));
}

// Each reply's exact text: members in their order, null where a value is
// missing, numbers as numbers.
TEST_F(FakeServerTest, RepliesAreWrittenMemberByMemberInTheirOrder)
{
    auto opened = open(LspLanguage::lua, "a.lua", "print(1)");
    auto session_id = std::string(opened.at("sessionId").as_string());
    auto request_id = new_id();
    // Puts the values that differ from run to run in place of their names. The search goes on
    // behind the inserted value, so a value that happened to contain a name could not keep the
    // loop going for ever.
    auto fill = [&](std::string text) {
        const std::pair<std::string, std::string> names[] = {{"$SESSION", session_id},
                                                             {"$EXE", (bin / "lua-language-server").string()},
                                                             {"$REQUEST", request_id}};
        for (const auto& [name, value] : names) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        }
        return text;
    };
    // The same text is expected from the open, the status and the poll. The close writes out its
    // own, as the generation, the state and the count of documents differ by then.
    const std::string session =
        R"({"executable":"$EXE","generation":1,"language":"lua","lastError":null,"openedDocuments":1,"sessionId":"$SESSION","state":"ready","workspaceId":"ws"})";
    // The only diagnostics event is read here, before the poll in the table, which therefore
    // expects an empty list of events.
    auto diagnostics = wait_for_diagnostics(message_is("text has 1 lines"));
    ASSERT_TRUE(diagnostics);
    auto poll_request = request_of<lsp::LspPollRequest>(R"({"workspaceId":"ws"})");
    auto started = lsp::lsp_start_hover(*services, position_request(opened, request_id));
    // Polling the request to its end also frees its ID, so the cancel in the table finds nothing
    // and gives false.
    auto polled = wait_for_feature(session_id, request_id);
    lsp::LspFeatureCancelRequest cancel{request_id, session_id, "ws"};
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The calls are made while the table is built, from top to bottom. The close has to follow the
    // status and the poll, which expect a ready session, and the stop comes last, where no session
    // is left and the reply is false.
    const Case cases[] = {
        {"open", json::serialize(opened), session},
        {"status", json::serialize(expect_ok(lsp::lsp_status(*services, {"ws"}))),
         R"({"sessions":[)" + session + R"(],"workspaceId":"ws"})"},
        {"diagnostics", json::serialize(*diagnostics),
         R"({"diagnostics":[{"code":null,"message":"text has 1 lines","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}},"severity":2,"source":"fake"}],"documentVersion":1,"generation":1,"language":"lua","relativePath":"a.lua","sessionId":"$SESSION","workspaceId":"ws"})"},
        {"poll", json::serialize(expect_ok(lsp::lsp_poll(*services, poll_request))),
         R"({"events":[],"sessions":[)" + session + R"(],"timedOut":false})"},
        {"start", json::serialize(expect_ok(started)),
         R"({"error":null,"feature":"hover","generation":1,"requestId":"$REQUEST","sessionId":"$SESSION","status":"running"})"},
        {"feature poll", json::serialize(polled),
         R"x({"done":true,"error":null,"feature":"hover","generation":1,"requestId":"$REQUEST","result":{"contents":"print(1)","feature":"hover","format":"markdown","range":null},"sessionId":"$SESSION","status":"completed","truncated":false})x"},
        {"cancel", json::serialize(expect_ok(lsp::lsp_cancel_feature(*services, cancel))), "false"},
        {"close",
         json::serialize(expect_ok(lsp::lsp_close_document(
             *services, request_of<lsp::LspCloseDocumentRequest>(
                            R"({"language":"lua","relativePath":"a.lua","workspaceId":"ws"})")))),
         R"({"executable":"$EXE","generation":2,"language":"lua","lastError":null,"openedDocuments":0,"sessionId":"$SESSION","state":"stopped","workspaceId":"ws"})"},
        {"stop", json::serialize(expect_ok(lsp::lsp_stop_workspace_server(*services, {"ws"}))), "false"},
    };
    // Compares the written text and not the parsed values, as two JSON objects with their members
    // in another order would count as equal.
    for (const auto& c : cases)
        EXPECT_EQ(c.text, fill(c.expected)) << c.name;
}

TEST_F(FakeServerTest, StoppingAWorkspaceStopsItsSessionsOnce)
{
    open(LspLanguage::lua, "a.lua", "print(1)");
    fs::create_directories(temp / "hidden");
    // Added with false, the workspace is answered as if it did not exist, although its directory
    // does.
    add_workspace("hidden", temp / "hidden", false);
    EXPECT_EQ(expect_error(lsp::lsp_status(*services, {"hidden"})), "workspace was not found");
    // True means that something was stopped. A second stop finds no session and gives false.
    EXPECT_EQ(expect_ok(lsp::lsp_stop_workspace_server(*services, {"ws"})), json::value(true));
    EXPECT_EQ(expect_ok(lsp::lsp_stop_workspace_server(*services, {"ws"})), json::value(false));
    EXPECT_EQ(manager->open_document_bytes.load(), 0u);
}

TEST_F(FakeServerTest, AHundredDocumentsPerSessionAtMost)
{
    for (int i = 0; i < 101; ++i) {
        auto name = "d" + std::to_string(i) + ".lua";
        // Each document needs its file on disk, or the open would be refused for that reason and
        // not for the limit.
        write_file(workspace / name, "x");
        auto opened = lsp::lsp_open_document(*services, document(LspLanguage::lua, name, "x", 1));
        // Numbers 0 to 99 are the hundred allowed; number 100 is the first too many.
        if (i < 100)
            EXPECT_TRUE(opened) << i << ": " << opened.error();
        else
            EXPECT_EQ(expect_error(opened), "language server document limits were reached");
    }
    // One byte for each of the hundred documents; the refused one is not counted.
    EXPECT_EQ(manager->open_document_bytes.load(), 100u);
}

TEST_F(FakeServerTest, SixteenSessionsAtMost)
{
    // Each workspace gets a session of its own, so w0 to w15 fill the sixteen places and w16 is
    // refused.
    for (int i = 0; i < 17; ++i) {
        auto id = "w" + std::to_string(i);
        fs::create_directories(temp / id);
        write_file(temp / id / "a.lua", "x");
        add_workspace(id, temp / id, true);
        auto request = document(LspLanguage::lua, "a.lua", "x", 1);
        // `document` makes its request for the usual workspace, so the ID is replaced here.
        request.workspace_id = id;
        auto opened = lsp::lsp_open_document(*services, request);
        if (i < 16)
            EXPECT_TRUE(opened) << i << ": " << opened.error();
        else
            EXPECT_EQ(expect_error(opened), "language server session limit was reached");
    }
    // Stopping any one workspace frees a place, and w16, refused a moment ago, can now be opened.
    EXPECT_EQ(expect_ok(lsp::lsp_stop_workspace_server(*services, {"w3"})), json::value(true));
    auto request = document(LspLanguage::lua, "a.lua", "x", 1);
    request.workspace_id = "w16";
    EXPECT_TRUE(lsp::lsp_open_document(*services, request));
}

}  // namespace
}  // namespace qm::testing
