// The project and workspace commands as the user interface calls them:
// through command-table rows and the dispatcher, with JSON in and out.

#include "commands/command_row.h"
#include "commands/dispatch.h"
#include "commands/executors.h"
#include "common/document_form.h"
#include "projects/project_commands.h"
#include "support/fake_shell.h"
#include "workspaces/workspace_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <future>

namespace qm::testing {
namespace {

using app::ErrorForm;
using app::Mode;

// What the responder was given: whether the command resolved or was refused, and the reply or
// error that came with it.
struct Answer {
    bool resolved = false;
    boost::json::value body;
};

// Puts the real dispatcher between the tests and the command functions. A call builds an
// invocation from a name and JSON text, the dispatcher finds the row with that name, and the
// answer comes back through the responder into a future. The commands work on the base fixture's
// state and terminals, so the tests can also change the database directly with SQL.
class ProjectCommandsDispatchTest : public WorkspaceStoreTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the services below are built from the state and
        // terminals it owns.
        WorkspaceStoreTest::SetUp();
        shared_services_ = std::make_shared<WorkspaceServices>(*state_, terminals_);
        // An invocation carries only a pointer to the shell, so the services have to be registered
        // there before the first call; the test does not hand them to a command itself.
        shell_.states().manage(shared_services_);
    }

    // Turns the asynchronous dispatch into a blocking call. The payload is the whole argument
    // object, with the outer "request" key included, and must be valid JSON, since parse throws
    // otherwise.
    Answer call(const std::string& name, const std::string& payload, DocumentForm form = DocumentForm::whole)
    {
        // The promise is shared with the responder, because an answer may still arrive after the
        // wait has given up and this function has returned. A promise on the stack would then be
        // gone.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::CommandInvocation invocation;
        invocation.command = name;
        invocation.payload = boost::json::parse(payload);
        invocation.document_form = form;
        invocation.app = &shell_;
        invocation.responder = shell::Responder([promise](bool resolved, boost::json::value body) {
            // A promise takes a single value, so a command that answered twice would raise
            // std::future_error here instead of passing unnoticed.
            promise->set_value(Answer{resolved, std::move(body)});
        });
        EXPECT_TRUE(dispatcher_.dispatch_command(std::move(invocation))) << name;
        // The wait is bounded so that a command that never answers shows up as an unresolved
        // answer with a recognisable body, and not as a hanging test run.
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    // Calls a command that must answer with a snapshot document.
    boost::json::object snapshot_call(const std::string& name, const std::string& request)
    {
        // Wraps the bare request in the argument object. On a refusal the failure is recorded with
        // the error text and an empty object is returned, on which a caller's at() throws and so
        // ends the test.
        auto answer = call(name, R"({"request":)" + request + "}");
        EXPECT_TRUE(answer.resolved) << name << ": " << boost::json::serialize(answer.body);
        if (!answer.resolved || !answer.body.is_object())
            return {};
        return answer.body.as_object();
    }

    // Declared before dispatcher_, whose initializer uses it: members are initialised in the order
    // of their declaration and destroyed in reverse.
    app::Executors executors_{2, 16};
    FakeShell shell_;
    std::shared_ptr<WorkspaceServices> shared_services_;
    // The names are what the callers send and the functions are what runs. All rows are
    // asynchronous and use the same error form, so the refusals compared below differ only by
    // command and cause.
    app::Dispatcher dispatcher_{
        std::make_shared<app::CommandTable>(std::vector<app::CommandRow>{
            app::command("phase_five_snapshot", Mode::Async, ErrorForm::Command, &desktop_snapshot_command),
            app::command("phase_five_create_project", Mode::Async, ErrorForm::Command, &create_project_command),
            app::command("phase_five_create_project_workspace", Mode::Async, ErrorForm::Command,
                         &create_project_workspace_command),
            app::command("phase_five_create_workspace", Mode::Async, ErrorForm::Command, &create_workspace_command),
            app::command("phase_five_rename_project", Mode::Async, ErrorForm::Command, &rename_project_command),
            app::command("phase_five_rename_workspace", Mode::Async, ErrorForm::Command, &rename_workspace_command),
            app::command("phase_five_remove_project", Mode::Async, ErrorForm::Command, &remove_project_command),
            app::command("phase_five_remove_workspace", Mode::Async, ErrorForm::Command, &remove_workspace_command),
            app::command("phase_five_reorder_projects", Mode::Async, ErrorForm::Command, &reorder_projects_command),
            app::command("phase_five_reorder_workspaces", Mode::Async, ErrorForm::Command, &reorder_workspaces_command),
            app::command("phase_five_activate_workspace", Mode::Async, ErrorForm::Command, &activate_workspace_command),
            app::command("phase_five_update_workspace_tabs", Mode::Async, ErrorForm::Command,
                         &update_workspace_tabs_command),
        }),
        executors_};
};

TEST_F(ProjectCommandsDispatchTest, EveryCommandAnswersWithTheSnapshot)
{
    // An empty object, an unknown key and an empty array all read as a request without conditions.
    // Nothing is stored yet, so the snapshot's workspace is null.
    for (const char* request : {"{}", R"({"anything":1})", "[]"})
        EXPECT_TRUE(snapshot_call("phase_five_snapshot", request).at("workspace").is_null()) << request;

    auto repo = repository("repo");
    auto created = snapshot_call("phase_five_create_project",
                                 R"({"path":")" + repo.string() + R"(","name":"Repo","initializeGit":false})");
    ASSERT_EQ(created["projects"].as_array().size(), 1u);
    // Ids are made by the store, so the test takes them from the answers and builds the later
    // requests with them.
    auto project_id = std::string(created["projects"].at(0).at("id").as_string());
    // Comparing the serialized text fixes the set of members and their order as well as the
    // values. The creation time cannot be known in advance and is copied from the answer itself.
    EXPECT_EQ(boost::json::serialize(created["projects"].at(0)),
              R"({"kind":"git","createdAt":")" + std::string(created["projects"].at(0).at("createdAt").as_string()) +
                  R"(","defaultBranch":"main","id":")" + project_id + R"(","name":"Repo","path":")" + repo.string() +
                  R"(","repositoryPath":")" + repo.string() + R"("})");

    auto plain = folder("plain");
    // This request names its terminal by a plain profile id, the next one by an object with
    // profileId. Both forms have to be accepted.
    auto workspace = snapshot_call("phase_five_create_workspace",
                                   R"({"path":")" + plain.string() +
                                       R"(","name":"Plain","initializeGit":false,)"
                                       R"("terminals":["bash"],"startWorkspace":false})");
    auto plain_id = std::string(workspace["workspace"].at("id").as_string());
    auto inside = snapshot_call("phase_five_create_project_workspace",
                                R"({"projectId":")" + project_id +
                                    R"(","name":"Feature","terminals":[{"profileId":"bash"}],"startWorkspace":false})");
    auto feature_id = std::string(inside["workspace"].at("id").as_string());
    EXPECT_EQ(inside["workspace"].at("projectId"), project_id.c_str());
    EXPECT_EQ(inside["workspace"].at("tabs").at(0).at("name"), "Terminals");

    EXPECT_EQ(snapshot_call("phase_five_rename_workspace",
                            R"({"name":"Renamed","workspaceId":")" + plain_id + "\"}")["workspace"]
                  .at("name"),
              "Renamed");
    // The first id in the new order becomes the snapshot's current workspace, so Feature takes the
    // place of Plain; the activation that follows brings Plain back.
    EXPECT_EQ(snapshot_call("phase_five_reorder_workspaces",
                            R"({"workspaceIds":[")" + feature_id + R"(",")" + plain_id + "\"]}")["workspace"]
                  .at("id"),
              feature_id.c_str());
    EXPECT_EQ(snapshot_call("phase_five_activate_workspace", R"({"workspaceId":")" + plain_id + "\"}")["workspace"].at(
                  "id"),
              plain_id.c_str());
    EXPECT_EQ(snapshot_call("phase_five_rename_project",
                            R"({"name":"R2","projectId":")" + project_id + "\"}")["projects"]
                  .at(0)
                  .at("name"),
              "R2");
    EXPECT_EQ(snapshot_call("phase_five_reorder_projects", R"({"projectIds":[")" + project_id + "\"]}")["projects"]
                  .as_array()
                  .size(),
              1u);

    // The active tab id has to name one of the tabs sent, so the same UUID appears twice.
    auto tabs = std::string(R"({"workspaceId":")") + plain_id +
                R"(","activeTabId":"aaaaaaaa-0000-4000-8000-000000000001","tabs":[{"type":"browser",)"
                R"("id":"aaaaaaaa-0000-4000-8000-000000000001","name":"Docs","url":"https://example.com"}]})";
    auto runtime = call("phase_five_update_workspace_tabs", R"({"request":)" + tabs + "}");
    ASSERT_TRUE(runtime.resolved) << boost::json::serialize(runtime.body);
    EXPECT_EQ(runtime.body.at("workspace").at("tabs").at(0).at("url"), "https://example.com");
    // A tab that does not read as one is the command's own refusal, not the argument reader's.
    auto unread = call("phase_five_update_workspace_tabs",
                       R"({"request":{"workspaceId":")" + plain_id +
                           R"(","activeTabId":"aaaaaaaa-0000-4000-8000-000000000001","tabs":[{"type":"nope"}]}})");
    ASSERT_FALSE(unread.resolved);
    EXPECT_EQ(unread.body.at("message"), "The desktop request is invalid.");

    // Plain goes and Feature stays, which leaves one workspace for the project removal below to
    // take along.
    EXPECT_EQ(snapshot_call("phase_five_remove_workspace", R"({"workspaceId":")" + plain_id + "\"}")["workspaces"]
                  .as_array()
                  .size(),
              1u);
    auto removed = snapshot_call("phase_five_remove_project", R"({"projectId":")" + project_id + "\"}");
    EXPECT_TRUE(removed["projects"].as_array().empty());
    // Feature was created inside the project and disappears with it, although no request named it.
    EXPECT_TRUE(removed["workspaces"].as_array().empty());
}

TEST_F(ProjectCommandsDispatchTest, ThePageReadsOnlyWhatChangedAfterItsRevision)
{
    add_workspace("w");
    // Taken after the workspace was added and before the project is inserted, so the project is
    // the only change later than this revision.
    auto revision = snapshot_call("phase_five_snapshot", "{}").at("revision").as_int64();
    sql("INSERT INTO projects (id,path,name,repository_path,created_at) VALUES ('p','/p','P','/p','t')");
    auto since = R"({"request":{"since":)" + std::to_string(revision) + "}}";

    // The page form honours "since": the answer repeats the revision, carries the changed projects
    // and leaves out the workspaces key altogether instead of sending an empty list.
    auto page = call("phase_five_snapshot", since, DocumentForm::page);
    ASSERT_TRUE(page.resolved) << boost::json::serialize(page.body);
    EXPECT_EQ(page.body.at("since").as_int64(), revision);
    EXPECT_EQ(page.body.at("projects").as_array().size(), 1u);
    EXPECT_FALSE(page.body.as_object().contains("workspaces"));

    // Scripts and the phone read the whole document, whatever they ask.
    auto whole = call("phase_five_snapshot", since);
    // The same payload in the whole form ignores "since", so the workspace from before the
    // revision is there again.
    ASSERT_TRUE(whole.resolved);
    EXPECT_FALSE(whole.body.as_object().contains("since"));
    EXPECT_EQ(whole.body.at("workspaces").as_array().size(), 1u);

    // The revision must be a number; a string is refused and not treated as absent.
    auto refused = call("phase_five_snapshot", R"({"request":{"since":"yesterday"}})", DocumentForm::page);
    EXPECT_FALSE(refused.resolved);
}

TEST_F(ProjectCommandsDispatchTest, RefusalsAndCommandErrors)
{
    struct Case {
        const char* command;
        std::string payload;
        std::string body;
    };
    // Two kinds of refusal are told apart by their shape. When the arguments cannot be read, the
    // body is a plain JSON string that names the command and the argument. When the command itself
    // refuses, the body is an object with code and message. An empty array was accepted as a
    // snapshot request above, while [1,2] is refused for its length.
    const Case cases[] = {
        {"phase_five_snapshot", R"({"request":[1,2]})",
         R"("invalid args `request` for command `phase_five_snapshot`: invalid length 2, expected fewer elements in array")"},
        {"phase_five_create_workspace", R"({"request":{"path":"/","name":"n","initializeGit":false}})",
         R"("invalid args `request` for command `phase_five_create_workspace`: missing field `terminals`")"},
        {"phase_five_create_project", R"({"request":{"path":"/","name":"n"}})",
         R"("invalid args `request` for command `phase_five_create_project`: missing field `initializeGit`")"},
        // A selection that is neither a profile id nor an object with one
        // is the reader's refusal, before the body runs.
        {"phase_five_create_workspace", R"({"request":{"path":"/","name":"n","initializeGit":false,"terminals":[42]}})",
         R"("invalid args `request` for command `phase_five_create_workspace`: )"
         R"(data did not match any variant of untagged enum TerminalSelection")"},
        {"phase_five_create_workspace",
         R"({"request":{"path":"/","name":"n","initializeGit":false,"terminals":["bash",{"profileId":"codex","model":5}]}})",
         R"("invalid args `request` for command `phase_five_create_workspace`: )"
         R"(data did not match any variant of untagged enum TerminalSelection")"},
        {"phase_five_create_workspace",
         R"({"request":{"path":"/","name":"n","initializeGit":false,"terminals":[{"model":"m"}]}})",
         R"("invalid args `request` for command `phase_five_create_workspace`: )"
         R"(data did not match any variant of untagged enum TerminalSelection")"},
        {"phase_five_create_workspace",
         R"({"request":{"path":"/","name":"n","initializeGit":false,"terminals":"bash"}})",
         R"("invalid args `request` for command `phase_five_create_workspace`: )"
         R"(invalid type: string \"bash\", expected a sequence at field `terminals`")"},
        {"phase_five_create_project_workspace",
         R"({"request":{"projectId":"p","name":"n","terminals":[{"profileId":"bash","effort":false}]}})",
         R"("invalid args `request` for command `phase_five_create_project_workspace`: )"
         R"(data did not match any variant of untagged enum TerminalSelection")"},
        // Other keys of the object form are ignored; the body then refuses the unknown profile.
        {"phase_five_create_workspace",
         R"({"request":{"path":"/","name":"n","initializeGit":false,"terminals":[{"profileId":"nope","title":1}]}})",
         R"({"code":"INVALID_ARGUMENT","message":"The desktop request is invalid."})"},
        {"phase_five_remove_workspace", R"({"request":{"workspaceId":"gone"}})",
         R"({"code":"WORKSPACE_NOT_FOUND","message":"The selected workspace no longer exists."})"},
        {"phase_five_remove_project", R"({"request":{"projectId":"x"}})",
         R"({"code":"INVALID_ARGUMENT","message":"The desktop request is invalid."})"},
        {"phase_five_activate_workspace", R"({"request":{"workspaceId":""}})",
         R"({"code":"INVALID_ARGUMENT","message":"The desktop request is invalid."})"},
        {"phase_five_create_project", R"({"request":{"path":"/nowhere","name":"n","initializeGit":false}})",
         R"({"code":"PROJECT_DIRECTORY_MISSING","message":"Choose an existing folder for this project."})"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.payload);
        EXPECT_FALSE(answer.resolved) << c.command;
        // The whole serialized body is compared, so a change of wording, of member order or from
        // one kind of refusal to the other fails the case.
        EXPECT_EQ(boost::json::serialize(answer.body), c.body) << c.command;
    }
}

}  // namespace
}  // namespace qm::testing
