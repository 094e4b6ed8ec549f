// The language-server commands over the bridge of the real executable, with
// a small fake server on PATH under the lua server's name, and two pages on
// one document with the real clangd.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Yields the text with its surrounding quotes and with escapes inside, so callers splice the
// result straight into a raw JSON literal and add no quotes of their own. A line break in "a\nb"
// thus travels as a backslash and an n.
std::string json_string(const std::string& text) { return json::serialize(json::value(text)); }

// A world folder with the fake server on a private PATH and a workspace
// folder "ws" holding a.lua.
fs::path make_world(const TempDir& world)
{
    // Resolving the temporary path first means that the PATH entry and the workspace path built
    // from it contain no symbolic links.
    auto folder = fs::canonical(world.path());
    fs::create_directories(folder / "bin");
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "lsp" / "fake-language-server",
                       folder / "bin" / "lua-language-server");
    write_file(folder / "ws" / "a.lua", "print(1)");
    return folder;
}

// Registers the folder "ws" as a workspace; its id.
std::string create_workspace(AppProcess& app, const fs::path& folder)
{
    // A direct app.call passes the arguments nested under "request". Calls through Bridge in the
    // tests below pass the bare object instead.
    auto created = app.call("phase_five_create_workspace",
                            R"({"request":{"name":"ws","path":)" + json_string((folder / "ws").string()) +
                                R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false}})");
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // here and the empty id tells the caller to stop.
    EXPECT_EQ(created.first, 200) << json::serialize(created.second);
    return created.first == 200 ? std::string(created.second.at("workspace").at("id").as_string()) : std::string();
}

TEST(LspCommands, EveryCommandAnswersOverTheBridge)
{
    TempDir data;
    TempDir world;
    auto folder = make_world(world);
    // The private folder comes first on PATH, so the link made by make_world wins over a lua
    // server installed in the system folders.
    AppProcess app(data.path(), {{"PATH", (folder / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_LSP_MODE", "normal"}});
    ASSERT_TRUE(app.started());
    auto id = create_workspace(app, folder);
    ASSERT_FALSE(id.empty());
    Bridge bridge(app);
    // The version is spliced in as a bare number and isn't checked here, which lets the refusal
    // case below pass 0.
    auto document = [&](const std::string& text, int version) {
        return R"({"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) + R"(,"text":)" +
               json_string(text) + R"(,"version":)" + std::to_string(version) + "}";
    };

    // The count is exact, so adding or removing a supported language means changing this number.
    auto capabilities = app.call("phase_four_lsp_capabilities", "{}");
    EXPECT_EQ(capabilities.first, 200);
    EXPECT_EQ(capabilities.second.at("languages").as_array().size(), 21u);

    // Fatal, because every feature request below needs the session id from this reply.
    auto opened = bridge.call("phase_four_lsp_open_document", document("print(1)", 1));
    ASSERT_EQ(opened.first, 200) << json::serialize(opened.second);
    std::string session(opened.second.at("sessionId").as_string());
    // This moves the document to version 2, the version that `context` names in every feature
    // request. Changing one means changing the other.
    EXPECT_EQ(bridge.call("phase_four_lsp_change_document", document("a\nb", 2)).first, 200);
    auto polled = bridge.call("phase_four_lsp_poll", R"({"timeoutMs":5000,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(polled.first, 200);
    EXPECT_FALSE(polled.second.at("events").as_array().empty());
    auto status = bridge.call("phase_four_lsp_status", R"({"workspaceId":)" + json_string(id) + "}");
    // The open and the change must have used the same server session, not one each.
    EXPECT_EQ(status.second.at("sessions").as_array().size(), 1u);

    // Returns only the inner keys without braces. The loop below adds the braces and appends the
    // keys of each command, which is why every fragment in `starts` begins with a comma.
    auto context = [&](const std::string& request_id) {
        return R"("workspaceId":)" + json_string(id) + R"(,"sessionId":)" + json_string(session) +
               R"(,"language":"lua","relativePath":"a.lua","documentVersion":2,"generation":1,"requestId":)" +
               json_string(request_id);
    };
    const std::pair<const char*, std::string> starts[] = {
        {"phase_four_lsp_start_hover", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_completion", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_definition", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_references", R"(,"position":{"line":0,"character":0},"includeDeclaration":true)"},
        {"phase_four_lsp_start_rename", R"(,"position":{"line":0,"character":0},"newName":"b")"},
        {"phase_four_lsp_start_formatting", R"(,"tabSize":2,"insertSpaces":true)"},
        {"phase_four_lsp_start_code_actions",
         R"(,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"contextCodes":null)"},
    };
    // The counter is raised before use, so the ids follow the order of the table: hover gets the
    // one ending in 1, completion 2, code actions 7. The last group has eleven zeros plus one
    // digit, which keeps the UUID shape for up to nine entries.
    int n = 0;
    for (const auto& [command, keys] : starts) {
        auto request_id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
        auto started = bridge.call(command, "{" + context(request_id) + keys + "}");
        EXPECT_EQ(started.first, 200) << command << json::serialize(started.second);
        // Starting a feature only reports that it is running. The result is fetched separately by
        // polling with the same request id.
        EXPECT_EQ(started.second.at("status").as_string(), "running") << command;
    }
    // The id ending in 1 belongs to hover because hover is first in `starts`; reordering the table
    // would poll another feature here.
    auto hover = bridge.call("phase_four_lsp_poll_feature",
                             R"({"requestId":"00000000-0000-4000-8000-000000000001","sessionId":)" +
                                 json_string(session) + R"(,"timeoutMs":10000,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(hover.second.at("result").at("contents").as_string(), "a");
    // The id ending in 2 is the completion request, which no earlier call has polled.
    auto cancelled = bridge.call("phase_four_lsp_cancel_feature",
                                 R"({"requestId":"00000000-0000-4000-8000-000000000002","sessionId":)" +
                                     json_string(session) + R"(,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(cancelled.second, json::value(true));
    // This command takes a numeric request id, unlike the string ids of the feature commands.
    auto cancel_rpc = bridge.call("phase_four_lsp_cancel_request", R"({"requestId":3,"sessionId":)" +
                                                                       json_string(session) + R"(,"workspaceId":)" +
                                                                       json_string(id) + "}");
    EXPECT_EQ(cancel_rpc.second, json::value(true));

    // The document is still open at this point, yet the reply is about the version and not about
    // the document being open, so the arguments are checked first.
    auto refused = bridge.call("phase_four_lsp_open_document", document("x", 0));
    EXPECT_EQ(refused.first, 400);
    EXPECT_EQ(refused.second, json::value("document content or version is invalid"));
    auto unknown_key = bridge.call("phase_four_lsp_status", R"({"workspaceId":"x","extra":1})");
    EXPECT_EQ(unknown_key.first, 400);
    auto install = bridge.call("phase_four_install_lsp_server", R"({"language":"java"})");
    EXPECT_EQ(install.second, json::value("This language server must be installed through its upstream toolchain."));

    // This was the only open document, so closing it stops the session. The next call therefore
    // finds no server to stop and answers false; swapping the two would change both replies.
    auto closed = bridge.call("phase_four_lsp_close_document",
                              R"({"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(closed.second.at("state").as_string(), "stopped");
    auto stopped = bridge.call("phase_four_lsp_stop_workspace_server", R"({"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(stopped.second, json::value(false));
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// A process counts as gone when its status file can't be opened, since the loop then reads
// nothing, or when its state is zombie. "State: Z (zombie)" gives true and "State: S (sleeping)"
// gives false.
bool process_gone(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:"))
            return line.find('Z') != std::string::npos;
    return true;
}

TEST(LspCommands, QuittingEndsEveryLanguageServer)
{
    TempDir data;
    TempDir world;
    auto folder = make_world(world);
    auto pids = folder / "pids";
    AppProcess app(data.path(),
                   {{"PATH", (folder / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_LSP_PIDS", pids.string()}});
    ASSERT_TRUE(app.started());
    auto id = create_workspace(app, folder);
    ASSERT_FALSE(id.empty());
    auto opened = app.call("phase_four_lsp_open_document",
                           R"({"request":{"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) +
                               R"(,"text":"x","version":1}})");
    ASSERT_EQ(opened.first, 200) << json::serialize(opened.second);
    // The file is read only after the open has succeeded, when the server has started. std::stoi
    // takes the leading number and throws if the file is empty.
    int pid = std::stoi(read_file(pids));
    // Shows that the pid belongs to a live process before the quit; without this the last check
    // could pass for a process that never ran.
    EXPECT_FALSE(process_gone(pid));

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    // Checked once and without waiting: the server must already have ended when the application
    // exits.
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// The version of the text an event describes, when it names one.
std::optional<std::uint64_t> version_of(const json::value& event)
{
    // The key has to be present, as `at` throws without it. A null or other non-numeric value
    // gives no version.
    const auto& version = event.at("documentVersion");
    if (!version.is_number())
        return std::nullopt;
    return version.to_number<std::uint64_t>();
}

// One page of the user interface as it uses the commands: its own version
// counter for the document, the versions the back end gave its texts, and
// its own cursor over the diagnostics events.
struct Page {
    // Both pages refer to the same bridge, which must outlive them. The tests fill this member and
    // the next by position, so their order matters.
    Bridge& bridge;
    std::string workspace_id;
    // Raised before each request as the version to ask for, then replaced by the one in the reply
    // if the reply names one.
    std::uint64_t version = 0;
    std::set<std::uint64_t> sent;
    std::uint64_t cursor = 0;
    // Kept in arrival order across polls, including events about the other page's texts, so that
    // `shown` has something to filter out.
    std::vector<json::object> events;

    std::string document(const std::string& text) const
    {
        return R"({"language":"cpp","relativePath":"main.cpp","workspaceId":)" + json_string(workspace_id) +
               R"(,"text":)" + json_string(text) + R"(,"version":)" + std::to_string(version) + "}";
    }

    // Takes a reply of an open or a change: the version the text was given.
    void sent_as(const json::value& reply)
    {
        // A reply without this key leaves the requested version in force.
        if (const auto* given = reply.as_object().if_contains("documentVersion"))
            version = given->to_number<std::uint64_t>();
        sent.insert(version);
    }

    // Opens the document, or, when another page holds it open, sends it this
    // page's whole text.
    void open(const std::string& text)
    {
        // When the open is refused, `change` raises the counter again. A second page starting at 0
        // therefore asks for 1, is refused, and then asks for 2.
        ++version;
        auto [status, reply] = bridge.call("phase_four_lsp_open_document", document(text));
        if (status == 400 && reply == json::value("document is already open"))
            return change(text);
        // A fatal failure leaves only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to end the test as well.
        ASSERT_EQ(status, 200) << json::serialize(reply);
        sent_as(reply);
    }

    void change(const std::string& text)
    {
        ++version;
        auto [status, reply] = bridge.call("phase_four_lsp_change_document", document(text));
        ASSERT_EQ(status, 200) << json::serialize(reply);
        sent_as(reply);
    }

    // Polls after this page's cursor until an event tells of `version`.
    std::optional<json::object> wait_for(std::uint64_t wanted)
    {
        // Limits the whole wait; each poll inside it asks the back end to wait at most two
        // seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = bridge.ok("phase_four_lsp_poll", R"({"timeoutMs":2000,"workspaceId":)" +
                                                              json_string(workspace_id) + R"(,"after":)" +
                                                              std::to_string(cursor) + "}");
            if (!reply.is_object() || !reply.as_object().contains("cursor"))
                return std::nullopt;
            cursor = reply.at("cursor").to_number<std::uint64_t>();
            std::optional<json::object> found;
            // The cursor has already moved past the whole batch, so every event is stored before
            // returning. Leaving at the first match would lose the rest for good. If several
            // events name the version, the last one is returned.
            for (const auto& event : reply.at("events").as_array()) {
                events.push_back(event.as_object());
                if (version_of(event) == wanted)
                    found = event.as_object();
            }
            if (found)
                return found;
        }
        return std::nullopt;
    }

    // What the page shows: the newest event of a text it sent.
    std::optional<json::object> shown() const
    {
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (auto version = version_of(*event); version && sent.contains(*version))
                return *event;
        }
        return std::nullopt;
    }
};

// The one error a text below holds: the name it lacks and the line it is on.
std::pair<std::string, std::int64_t> error_of(const json::object& event)
{
    // An empty list gives an empty name, which equals the entry that `texts` holds for the clean
    // text, and line -1, which no real position has.
    const auto& diagnostics = event.at("diagnostics").as_array();
    if (diagnostics.empty())
        return {"", -1};
    const auto& first = diagnostics[0];
    std::string message(first.at("message").as_string());
    for (const char* name : {"missing_a", "missing_b"})
        if (message.find(name) != std::string::npos)
            return {name, first.at("range").at("start").at("line").to_number<std::int64_t>()};
    // With neither name in the message, the message itself is returned, so a failed comparison
    // prints what the server said.
    return {message, first.at("range").at("start").at("line").to_number<std::int64_t>()};
}

TEST(LspCommands, TwoPagesOnOneDocumentEachSeeTheDiagnosticsOfTheirOwnText)
{
    TempDir data;
    TempDir world;
    auto folder = fs::canonical(world.path());
    const std::string clean = "int main() {\n  return 0;\n}\n";
    write_file(folder / "ws" / "main.cpp", clean);
    // clangd takes its compile flags from this file when there is no compilation database.
    write_file(folder / "ws" / "compile_flags.txt", "-std=c++17\n");
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    auto capabilities = app.call("phase_four_lsp_capabilities", "{}").second.at("languages").as_array();
    bool available = std::any_of(capabilities.begin(), capabilities.end(), [](const json::value& language) {
        return language.at("language") == json::value("cpp") && language.at("available").as_bool();
    });
    if (!available)
        QM_SKIP_FOR_MISSING_TOOL() << "clangd is not installed";
    auto id = create_workspace(app, folder);
    ASSERT_FALSE(id.empty());
    Bridge bridge(app);
    Page a{bridge, id};
    Page b{bridge, id};

    // Each text names the error it holds, on a line of its own.
    const std::string text_a = "int main() {\n  return missing_a;\n}\n";
    const std::string text_b = "// b\n\nint main() {\n  return missing_b;\n}\n";
    // Maps each version to the name its diagnostics must mention, with an empty string for the
    // clean text. Entries are added after each change, because only the reply settles the version.
    std::map<std::uint64_t, std::string> texts;

    ASSERT_NO_FATAL_FAILURE(a.open(clean));
    ASSERT_NO_FATAL_FAILURE(b.open(clean));
    texts[a.version] = texts[b.version] = "";
    EXPECT_GT(b.version, a.version);

    // Page a types a fault and waits for its diagnostics; page b, which
    // shows the clean text, reads the same event and does not show it.
    ASSERT_NO_FATAL_FAILURE(a.change(text_a));
    texts[a.version] = "missing_a";
    auto seen_by_a = a.wait_for(a.version);
    ASSERT_TRUE(seen_by_a) << "page a got no diagnostics for its text";
    EXPECT_EQ(error_of(*seen_by_a), std::make_pair(std::string("missing_a"), std::int64_t{1}));
    // Page b polls with its own cursor, so the event must still be there after page a has read it.
    ASSERT_TRUE(b.wait_for(a.version)) << "page b did not read the event that page a read";

    // Page b types its own fault, asking for a version that page a's text
    // already had: its text is still sent, with a higher one.
    ASSERT_NO_FATAL_FAILURE(b.change(text_b));
    EXPECT_GT(b.version, a.version);
    texts[b.version] = "missing_b";
    auto seen_by_b = b.wait_for(b.version);
    ASSERT_TRUE(seen_by_b) << "page b got no diagnostics for its text";
    EXPECT_EQ(error_of(*seen_by_b), std::make_pair(std::string("missing_b"), std::int64_t{3}));
    ASSERT_TRUE(a.wait_for(b.version));

    // Both type at once: whatever the server reports, each event describes
    // the text of the version it names.
    ASSERT_NO_FATAL_FAILURE(a.change("int main() {\n  return missing_a + 1;\n}\n"));
    texts[a.version] = "missing_a";
    ASSERT_NO_FATAL_FAILURE(b.change("// b\n\nint main() {\n  return missing_b + 2;\n}\n"));
    texts[b.version] = "missing_b";
    ASSERT_TRUE(a.wait_for(b.version));
    ASSERT_TRUE(b.wait_for(b.version));

    for (const auto* page : {&a, &b}) {
        for (const auto& event : page->events) {
            auto version = version_of(event);
            // An event without a version, or with one that no page was given, fails here. That
            // also keeps the lookup below from inserting an empty entry.
            ASSERT_TRUE(version && texts.contains(*version)) << json::serialize(event);
            EXPECT_EQ(error_of(event).first, texts[*version]) << json::serialize(event);
        }
    }
    // Each page shows the error of its own text, on its own line.
    auto shown_a = a.shown();
    auto shown_b = b.shown();
    ASSERT_TRUE(shown_a && shown_b);
    EXPECT_EQ(error_of(*shown_a), std::make_pair(std::string("missing_a"), std::int64_t{1}));
    EXPECT_EQ(error_of(*shown_b), std::make_pair(std::string("missing_b"), std::int64_t{3}));
}

}  // namespace
}  // namespace qm::testing
