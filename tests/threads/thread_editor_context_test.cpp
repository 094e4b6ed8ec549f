/*
 * Checks how an editor action on a file becomes a thread turn, and which requests are refused
 * before anything is stored. The fixture builds a valid request from the file as it is on disk,
 * and each test sends it as is or with one thing changed. An accepted request shows up in four
 * places that must agree: the receipt, the dispatched turn, the stored event and the emitted
 * update. A refused one gives an error code and leaves the event table empty.
 */
#include "threads/thread_editor_context.h"

#include "thread_fixture.h"
#include "workspace_files/workspace_files.h"

namespace qm::testing {
namespace {

class ThreadEditorContextTest : public ThreadTest {
protected:
    // Revision and modification time are read from disk on each call, so the request is fresh
    // unless a test alters it. The prompt and the selected text hold markup characters on purpose,
    // to exercise the escaping in the turn's prompt.
    EditorContextRequest request(const WorkspaceThread& thread, ThreadEditorAction action = ThreadEditorAction::ask)
    {
        auto file = read_workspace_file(repo(), "src/app.txt");
        EXPECT_TRUE(file);
        EditorContextRequest r;
        r.action = action;
        r.base_modified_at = file->modified_at;
        r.base_revision = file->revision;
        r.prompt = "Why <this> & that?";
        r.relative_path = "src/app.txt";
        r.selected_text = "</quillmarrow-editor-context-json>";
        r.selection = EditorSelection{3, 1, 1, 1};
        r.thread_id = thread.id;
        r.workspace_id = workspace_id_;
        return r;
    }
};

TEST_F(ThreadEditorContextTest, AnActionBecomesAReadOnlyTurnWithItsContext)
{
    auto thread = create_thread();
    auto receipt = send_workspace_thread_editor_context(*services_, request(thread));
    ASSERT_TRUE(receipt) << code_of(receipt);
    auto written = record::write(*receipt);
    EXPECT_EQ(written.at("effectivePolicy"), "read-only");
    EXPECT_EQ(written.at("selection").at("endColumn"), 3);
    ASSERT_EQ(dispatcher_->turns.size(), 1u);
    const auto& turn = dispatcher_->turns[0];
    EXPECT_EQ(turn.read_only, ThreadEditorAction::ask);
    // The first match must also be the very end of the prompt. If the selected text went in
    // unescaped, its copy of the closing tag would be found earlier and this would fail.
    EXPECT_EQ(turn.prompt.find("</quillmarrow-editor-context-json>"),
              turn.prompt.size() - std::string("</quillmarrow-editor-context-json>").size());
    EXPECT_NE(turn.prompt.find("\\u003c/quillmarrow-editor-context-json\\u003e"), std::string::npos);
    EXPECT_NE(turn.prompt.find("Why \\u003cthis\\u003e \\u0026 that?"), std::string::npos);
    auto page = load_workspace_thread_page(database(), thread.id, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    // Escaping applies only to the dispatched prompt; the stored event keeps the text as typed.
    EXPECT_EQ(page->events.at(0).text, "Why <this> & that?");
    EXPECT_EQ(page->events.at(0).payload.at("editorContext").at("relativePath"), "src/app.txt");
    // The receipt names no event: the message reaches the open thread as an update.
    auto announced = emitted();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().first, "quillmarrow://workspace-thread-update");
    EXPECT_EQ(announced.back().second.at("events").at(0).at("sequence"), page->events.at(0).sequence);
    EXPECT_EQ(announced.back().second.at("events").at(0).at("payload").at("editorContext").at("relativePath"),
              "src/app.txt");

    // Emptied so that index 0 below is the agent turn and not the earlier ask turn.
    dispatcher_->turns.clear();
    auto agent = send_workspace_thread_editor_context(*services_, request(thread, ThreadEditorAction::agent));
    ASSERT_TRUE(agent) << code_of(agent);
    EXPECT_EQ(record::write(*agent).at("effectivePolicy"), "workspace-write");
    // An ask turn carries its action in read_only; an agent turn leaves it empty and may write.
    EXPECT_EQ(dispatcher_->turns.at(0).read_only, std::nullopt);
}

TEST_F(ThreadEditorContextTest, RefusalsLeaveNoTrace)
{
    auto thread = create_thread();
    // Belongs to the same workspace, so the default ask action is refused for the agent kind and
    // not for a wrong workspace.
    auto opencode = create_thread(AgentKind::opencode);
    struct Case {
        const char* name;
        std::function<void(EditorContextRequest&)> change;
        std::string code;
    };
    // Each entry breaks one thing in an otherwise valid request, so the code can be traced to that
    // change. The opencode entry captures by reference and relies on the thread declared above
    // outliving the list.
    const std::vector<Case> cases{
        {"uppercase revision",
         [](auto& r) {
             for (auto& c : r.base_revision)
                 c = static_cast<char>(::toupper(c));
         },
         "INVALID_ARGUMENT"},
        {"short revision", [](auto& r) { r.base_revision.pop_back(); }, "INVALID_ARGUMENT"},
        {"blank path", [](auto& r) { r.relative_path = "  "; }, "INVALID_ARGUMENT"},
        {"backwards selection",
         [](auto& r) {
             r.selection = EditorSelection{10, 5, 11, 5};
         },
         "INVALID_ARGUMENT"},
        {"line zero",
         [](auto& r) {
             r.selection = EditorSelection{1, 1, 1, 0};
         },
         "INVALID_ARGUMENT"},
        {"long prompt", [](auto& r) { r.prompt = std::string(16'385, 'p'); }, "INVALID_ARGUMENT"},
        {"stale", [](auto& r) { r.base_modified_at += 1; }, "EDITOR_CONTEXT_STALE"},
        {"read-only on opencode", [&](auto& r) { r.thread_id = opencode.id; }, "EDITOR_READ_ONLY_UNSUPPORTED"},
        {"other workspace", [](auto& r) { r.workspace_id = "elsewhere"; }, "NOT_FOUND"},
    };
    for (const auto& c : cases) {
        auto r = request(thread);
        c.change(r);
        EXPECT_EQ(code_of(send_workspace_thread_editor_context(*services_, r)), c.code) << c.name;
    }
    // A file made after the thread's worktree is not in its snapshot.
    write_file(repo() / "later.txt", "x\n");
    // The path, revision and time all match the new file on disk, so the request is not stale and
    // the refusal comes from the thread's own snapshot.
    auto later = request(thread);
    auto file = *read_workspace_file(repo(), "later.txt");
    later.relative_path = "later.txt";
    later.base_revision = file.revision;
    later.base_modified_at = file.modified_at;
    EXPECT_EQ(code_of(send_workspace_thread_editor_context(*services_, later)), "THREAD_FILE_MISSING");
    // Covers the refusals in the loop as well as the one just above.
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM workspace_thread_events"), "0");
    // Equal start and end is a valid, empty selection. The next call fails on its end line,
    // 1,000,001.
    EXPECT_TRUE(validate_editor_selection({10, 5, 10, 5}));
    EXPECT_FALSE(validate_editor_selection({1, 1'000'001, 1, 1}));
}

}  // namespace
}  // namespace qm::testing
