// The whole editor round against real language servers: clangd (Debian) on a
// small C++ project with a compile_commands.json, and typescript-language-
// server with TypeScript (npm registry, installed by scripts/setup-npm.sh)
// on a small TypeScript project. Skipped when the server is absent.

#include "lsp_fixture.h"

#include "common/uuid.h"
#include "lsp/catalogue.h"
#include "support/missing_tool.h"

#include <signal.h>

namespace qm::testing {
namespace {

using lsp::LspLanguage;

// Line and character both count from zero. The line comes first here, while the positions in the
// requests are filled with the character first, so the code takes a Spot apart by member name and
// does not copy it as a whole.
struct Spot {
    std::uint32_t line;
    std::uint32_t character;
};

// One project and the places in it that each feature is asked about.
struct Scenario {
    LspLanguage language;
    // Relative names mapped to contents. The name in `document` must be a key here: `run` looks it
    // up with `at`, which throws for an unknown name, and opens that text as the first version.
    std::map<std::string, std::string> files;
    std::string document;
    // Must draw at least one diagnostic, while the text of `document` in `files` must draw none;
    // `run` waits for both states.
    std::string broken_text;
    Spot completion;
    std::string completion_label;
    Spot call;  // a call of a function defined in `definition_file`
    std::string definition_file;
    std::string hover_word;  // appears in the hover of `call`
    Spot variable;           // a variable used twice in `document`
    // Has to differ from what the formatter would write, because an empty list of edits fails the
    // test.
    std::string unformatted_text;
    // The text code actions are asked about; the original text when empty.
    std::string action_text;
    Spot action_start;
    // The end is exclusive: it names the character after the last one in the range.
    Spot action_end;
    std::vector<std::string> action_codes;
};

class RealServerTest : public LspFixture {
protected:
    // Writes the files to disk before the server starts, putting the real workspace path in place
    // of each @ROOT@. The search starts again from the front after every replacement and stops
    // when no placeholder is left; the 6 is the length of @ROOT@. The path has its symbolic links
    // resolved, so the places in one file that name the root all spell it alike.
    void write_project(const Scenario& scenario)
    {
        for (const auto& [name, text] : scenario.files) {
            auto content = text;
            for (auto at = content.find("@ROOT@"); at != std::string::npos; at = content.find("@ROOT@"))
                content.replace(at, 6, fs::canonical(workspace).string());
            write_file(workspace / name, content);
        }
    }

    // Fills the members that the feature requests share; the caller adds the position, range or
    // options. Session ID and generation come from the reply to the open, and `version` has to be
    // the one last sent for the document, since a request about another version is refused as
    // stale. Each call makes a new request ID, so replies cannot be mixed up.
    template <class Request>
    Request context(const json::value& session, const Scenario& scenario, std::uint64_t version)
    {
        Request request;
        request.workspace_id = "ws";
        request.session_id = std::string(session.at("sessionId").as_string());
        request.language = scenario.language;
        request.relative_path = scenario.document;
        request.document_version = version;
        request.generation = session.at("generation").as_uint64();
        request.request_id = new_uuid_v4()->hyphenated();
        return request;
    }

    // Starts a feature with `start` and returns its finished poll reply.
    template <class Request>
    json::object run_feature(lsp::Reply<lsp::LspFeatureStarted> (*start)(lsp::LspServices&, const Request&),
                             const Request& request)
    {
        // The start replies at once with "running". The outcome has to be polled for with the same
        // session and request ID.
        auto started = expect_ok(start(*services, request));
        EXPECT_EQ(started.at("status").as_string(), "running");
        auto done = wait_for_feature(request.session_id, request.request_id);
        EXPECT_EQ(done.at("status").as_string(), "completed") << json::serialize(done);
        return done;
    }

    // Runs every step on one session, in an order fixed by the document versions: 1 is the open, 2
    // the broken text, 3 the mended one, 4 the unformatted one and 5 the text for code actions. A
    // feature request must name the version sent just before it, so a step put in between means
    // renumbering those that follow. The killing of the server comes last because it ends the
    // session.
    void run(const Scenario& scenario)
    {
        write_project(scenario);
        const auto& original = scenario.files.at(scenario.document);
        auto session = open(scenario.language, scenario.document, original);
        ASSERT_EQ(session.at("state").as_string(), "ready");

        // Diagnostics appear for a broken text and clear when it is mended.
        expect_ok(lsp::lsp_change_document(*services,
                                           whole_text(scenario.language, scenario.document, scenario.broken_text, 2)));
        // The version is checked along with the list, so that a late event for the opened text is
        // not taken for the answer to this one.
        auto broken = wait_for_diagnostics([](const json::object& event) {
            return event.at("documentVersion") == json::value(2) && !event.at("diagnostics").as_array().empty();
        });
        ASSERT_TRUE(broken) << "no diagnostics for the broken text";
        EXPECT_EQ(broken->at("sessionId"), session.at("sessionId"));
        expect_ok(lsp::lsp_change_document(*services, whole_text(scenario.language, scenario.document, original, 3)));
        // An empty list alone would prove nothing, as the text opened as version 1 is without
        // faults too; only an empty list for version 3 shows that the mending was seen.
        auto mended = wait_for_diagnostics([](const json::object& event) {
            return event.at("documentVersion") == json::value(3) && event.at("diagnostics").as_array().empty();
        });
        ASSERT_TRUE(mended) << "diagnostics did not clear";

        auto completion = context<lsp::LspFeaturePositionRequest>(session, scenario, 3);
        // The position takes the character before the line, the reverse of a Spot.
        completion.position = {scenario.completion.character, scenario.completion.line};
        auto items = run_feature(&lsp::lsp_start_completion, completion).at("result").at("items").as_array();
        bool offered = std::any_of(items.begin(), items.end(), [&](const json::value& item) {
            return item.at("label").as_string() == scenario.completion_label;
        });
        EXPECT_TRUE(offered) << json::serialize(items);

        auto definition = context<lsp::LspFeaturePositionRequest>(session, scenario, 3);
        definition.position = {scenario.call.character, scenario.call.line};
        auto locations = run_feature(&lsp::lsp_start_definition, definition).at("result").at("locations").as_array();
        ASSERT_FALSE(locations.empty());
        EXPECT_EQ(locations[0].at("relativePath").as_string(), scenario.definition_file);

        auto hover = context<lsp::LspFeaturePositionRequest>(session, scenario, 3);
        hover.position = definition.position;
        auto hovered = run_feature(&lsp::lsp_start_hover, hover).at("result");
        EXPECT_NE(std::string(hovered.at("contents").as_string()).find(scenario.hover_word), std::string::npos)
            << json::serialize(hovered);
        EXPECT_EQ(hovered.at("format").as_string(), "markdown");

        auto references = context<lsp::LspReferencesRequest>(session, scenario, 3);
        references.position = {scenario.variable.character, scenario.variable.line};
        references.include_declaration = true;
        auto found = run_feature(&lsp::lsp_start_references, references).at("result").at("locations").as_array();
        // With the declaration included, the variable is found at its declaration and at its uses,
        // so two is a lower bound for both projects.
        EXPECT_GE(found.size(), 2u);

        auto rename = context<lsp::LspRenameRequest>(session, scenario, 3);
        rename.position = references.position;
        rename.new_name = "renamedValue";
        auto changes = run_feature(&lsp::lsp_start_rename, rename).at("result").at("changes").as_array();
        // The variable is local to one document, so the rename must touch that file alone. The
        // reply only lists the edits: nothing is applied, and the document stays at version 3.
        ASSERT_EQ(changes.size(), 1u) << json::serialize(changes);
        EXPECT_EQ(changes[0].at("relativePath").as_string(), scenario.document);
        EXPECT_GE(changes[0].at("edits").as_array().size(), 2u);
        EXPECT_EQ(changes[0].at("edits").as_array()[0].at("newText").as_string(), "renamedValue");

        // From here on version 3 is stale, so the formatting request names version 4.
        expect_ok(lsp::lsp_change_document(*services, whole_text(scenario.language, scenario.document,
                                                                 scenario.unformatted_text, 4)));
        auto formatting = context<lsp::LspFormattingRequest>(session, scenario, 4);
        formatting.tab_size = 2;
        formatting.insert_spaces = true;
        auto edits = run_feature(&lsp::lsp_start_formatting, formatting).at("result").at("edits").as_array();
        EXPECT_FALSE(edits.empty());

        expect_ok(
            lsp::lsp_change_document(*services,
                                     whole_text(scenario.language, scenario.document,
                                                scenario.action_text.empty() ? original : scenario.action_text, 5)));
        auto actions = context<lsp::LspCodeActionsRequest>(session, scenario, 5);
        // The range is filled with its end first and then its start, each with the character
        // before the line.
        actions.range = {{scenario.action_end.character, scenario.action_end.line},
                         {scenario.action_start.character, scenario.action_start.line}};
        actions.context_codes = scenario.action_codes;
        auto offered_actions = run_feature(&lsp::lsp_start_code_actions, actions).at("result").at("actions").as_array();
        // Which actions a server offers is left open; one action with a title is enough.
        ASSERT_FALSE(offered_actions.empty());
        EXPECT_FALSE(offered_actions[0].at("title").as_string().empty());

        // A server killed from outside is reported and the next open starts
        // a new one.
        std::uint32_t pid = 0;
        {
            // The inner block lets go of the registry lock before the kill. If it were still held,
            // the session could not be taken out of the registry and the wait below would run to
            // its end. Only one session is open, so the first entry is the right one.
            auto registry = manager->sessions.lock();
            pid = registry->begin()->second->lock()->process->pid();
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        auto still_running = context<lsp::LspFeaturePositionRequest>(session, scenario, 5);
        bool reported = false;
        // The death is noticed on another thread, so the status is asked up to 500 times, 20 ms
        // apart, which is about ten seconds.
        for (int attempt = 0; attempt < 500 && !reported; ++attempt) {
            auto status = expect_ok(lsp::lsp_status(*services, {"ws"}));
            reported = status.at("sessions").as_array().empty();
            if (!reported)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(reported);
        auto again = open(scenario.language, scenario.document, original);
        EXPECT_EQ(again.at("state").as_string(), "ready");
        EXPECT_NE(again.at("sessionId"), session.at("sessionId"));
    }
};

TEST_F(RealServerTest, Clangd)
{
    if (!lsp::find_lsp_executable_on_path("clangd"))
        QM_SKIP_FOR_MISSING_TOOL() << "clangd is not installed";
    Scenario scenario;
    scenario.language = LspLanguage::cpp;
    // The compile database names only main.cpp. The body of `add` is in util.cpp, which is not
    // listed there, and the definition is expected in util.h, where main.cpp sees the declaration.
    scenario.files = {
        {"compile_commands.json",
         R"([{"directory": "@ROOT@", "file": "@ROOT@/main.cpp", "arguments": ["clang++", "-std=c++17", "-c", "main.cpp"]}])"},
        {"util.h", "int add(int a, int b);\n"},
        {"util.cpp", "#include \"util.h\"\nint add(int a, int b) { return a + b; }\n"},
        {"main.cpp", "#include \"util.h\"\nint main() {\n  int total = add(1, 2);\n  return total + total;\n}\n"},
    };
    scenario.document = "main.cpp";
    scenario.broken_text = "#include \"util.h\"\nint main() {\n  return missing_name;\n}\n";
    // In `  return total + total;` character 12 comes just after `tot`, so the server has a prefix
    // to complete.
    scenario.completion = {3, 12};
    scenario.completion_label = "total";
    scenario.call = {2, 14};
    scenario.definition_file = "util.h";
    scenario.hover_word = "add";
    scenario.variable = {2, 7};
    scenario.unformatted_text = "#include \"util.h\"\nint main() {\nint total=add(1,2);\n  return total + total;\n}\n";
    scenario.action_start = {2, 14};
    scenario.action_end = {2, 23};
    run(scenario);
}

TEST_F(RealServerTest, TypeScriptLanguageServer)
{
    // The directory comes from QUILLMARROW_NPM_DIR if that is set, otherwise from .cache under
    // HOME, with the root directory standing in for a missing HOME.
    auto npm_dir = std::getenv("QUILLMARROW_NPM_DIR")
                       ? fs::path(std::getenv("QUILLMARROW_NPM_DIR"))
                       : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache" / "quillmarrow-npm";
    auto bin = npm_dir / "typescript" / "node_modules" / ".bin";
    // The language server runs on node, so having its file in place is not enough: node must be on
    // the PATH as well.
    if (!fs::exists(bin / "typescript-language-server") || !lsp::find_lsp_executable_on_path("node"))
        QM_SKIP_FOR_MISSING_TOOL() << "typescript-language-server is not installed (scripts/setup-npm.sh)";
    // Declared in the test's own scope, so that the longer PATH is still in force when `run`
    // starts the server, and again when it starts the second one after the kill.
    ScopedVariable path("PATH", bin.string() + ":" + std::getenv("PATH"));
    Scenario scenario;
    scenario.language = LspLanguage::typescript;
    scenario.files = {
        {"tsconfig.json", R"({"compilerOptions": {"strict": true, "noUnusedLocals": true}, "include": ["*.ts"]})"},
        {"math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n"},
        {"main.ts", "import { add } from \"./math\";\nconst total: number = add(1, 2);\nconsole.log(total + total);\n"},
    };
    scenario.document = "main.ts";
    // `add` is still used here, as noUnusedLocals would also complain about an unused import; the
    // string given to a number is the one mistake.
    scenario.broken_text =
        "import { add } from \"./math\";\nconst total: number = \"text\";\nconsole.log(add, total);\n";
    scenario.completion = {2, 15};
    scenario.completion_label = "total";
    scenario.call = {1, 22};
    scenario.definition_file = "math.ts";
    scenario.hover_word = "add";
    scenario.variable = {1, 7};
    scenario.unformatted_text =
        "import { add } from \"./math\";\nconst total: number=add(1,2);\nconsole.log(total + total);\n";
    scenario.action_text =
        "import { add } from \"./math\";\nconst total: number = add(1, 2);\nconsole.log(total + total);\n"
        "function helper(): void {\n  const unused = 1;\n}\nhelper();\n";
    // Characters 8 to 14 of that line are the word `unused`.
    scenario.action_start = {4, 8};
    scenario.action_end = {4, 14};
    scenario.action_codes = {"6133"};
    run(scenario);
}

}  // namespace
}  // namespace qm::testing
