/*
 * Checks how the GitHub project functions turn requests into gh commands and gh's answers into a
 * catalog. SetUp writes the files that gh's answers come from, a test calls a service function,
 * and gh_calls() then gives the argument lists of the runs in order. That list keeps growing
 * during a test, so later checks use its last entry, a fixed index or a count taken beforehand.
 * Tests may overwrite an answer file between two calls to change what the next one sees.
 */
#include "integration_fixture.h"
#include "integrations/github_projects.h"

#include <boost/json/value_from.hpp>

namespace qm {
namespace {

using Call = std::vector<std::string>;

class GitHubProjectsTest : public testing::IntegrationTest {
protected:
    void SetUp() override
    {
        // An override replaces the base version, so the base has to be called by hand, before the
        // first file is written.
        IntegrationTest::SetUp();
        write("user.json", R"({"login": "dev-user", "id": 1})");
        // Of these four, "ACME" repeats "acme" in another case and "bad login" holds a space;
        // neither may appear among the owners.
        write("orgs", "acme\nACME\nbad login\nwidgets\n");
        // The second repository has neither a privacy flag nor a default branch, and the third has
        // a number for a name, which makes it unusable.
        write("repos.json", R"([
            {"nameWithOwner": "acme/tools", "url": "https://github.com/acme/tools", "isPrivate": true,
             "defaultBranchRef": {"name": "trunk"}},
            {"nameWithOwner": "acme/site", "url": "https://github.com/acme/site"},
            {"nameWithOwner": 7, "url": "x"}])");
        // Projects 1 and 2 share a title, which the creation test relies on. The second has no
        // address, and the third has a fraction as its number.
        write("projects.json", R"([
            {"id": "PVT_1", "number": 1, "title": "Roadmap", "url": "https://github.com/orgs/acme/projects/1"},
            {"id": "PVT_2", "number": 2, "title": "Roadmap"},
            {"id": "PVT_bad", "number": 1.5, "title": "Fraction"}])");
        // This field has no options, so project 1 ends up without a status field.
        write("fields-1.json", R"([{"id": "F_1", "name": "status"}])");
        // The "Title" field has to be passed over, and the option whose id is a number is dropped,
        // leaving one option for project 2.
        write("fields-2.json", R"([{"id": "F_title", "name": "Title"},
            {"id": "F_2", "name": "Status", "options": [{"id": "o1", "name": "in progress"}, {"id": 5, "name": "x"}]}])");
    }

    // Picks the runs of one gh subcommand and keeps their order. The size is tested first because
    // the two indexes would be out of range for a shorter call.
    std::vector<Call> calls_of(const std::string& first, const std::string& second)
    {
        std::vector<Call> found;
        for (auto& call : gh_calls())
            if (call.size() >= 2 && call[0] == first && call[1] == second)
                found.push_back(call);
        return found;
    }
};

TEST_F(GitHubProjectsTest, LoadsTheCatalog)
{
    ProjectCatalogRequest request;
    request.workspace_id = workspace_id_;
    // No owner is given, so "acme" has to come from this address, as the --owner arguments below
    // show.
    request.repository = "https://github.com/acme/tools";
    auto catalog = github_projects_catalog(*services_, request);
    ASSERT_TRUE(catalog) << catalog.error().code;
    // The signed-in user comes first, then the organisations in the order gh listed them.
    EXPECT_EQ(catalog->owners, (std::vector<std::string>{"dev-user", "acme", "widgets"}));
    EXPECT_EQ(catalog->repository, "acme/tools");
    ASSERT_EQ(catalog->repositories.size(), 2u);
    EXPECT_EQ(catalog->repositories[0].default_branch, "trunk");
    EXPECT_TRUE(catalog->repositories[0].is_private);
    // A repository without a branch in the answer falls back to "main".
    EXPECT_EQ(catalog->repositories[1].default_branch, "main");
    ASSERT_EQ(catalog->projects.size(), 2u);
    EXPECT_EQ(catalog->projects[0].owner, "acme");
    EXPECT_EQ(catalog->projects[0].status_field_id, std::nullopt);
    EXPECT_TRUE(catalog->projects[0].status_options.empty());
    // A project without an address gets the GitHub start page.
    EXPECT_EQ(catalog->projects[1].url, "https://github.com/");
    EXPECT_EQ(catalog->projects[1].status_field_id, "F_2");
    ASSERT_EQ(catalog->projects[1].status_options.size(), 1u);
    // Compares the whole list, so an added, dropped or reordered gh run fails here. The field
    // lists are read once for each usable project; the one numbered 1.5 causes no run.
    EXPECT_EQ(gh_calls(),
              (std::vector<Call>{
                  {"api", "user", "--jq", ".login"},
                  {"api", "user/orgs", "--paginate", "--jq", ".[] | .login"},
                  {"repo", "list", "acme", "--limit", "100", "--json", "nameWithOwner,url,isPrivate,defaultBranchRef"},
                  {"project", "list", "--owner", "acme", "--limit", "100", "--format", "json"},
                  {"project", "field-list", "1", "--owner", "acme", "--format", "json"},
                  {"project", "field-list", "2", "--owner", "acme", "--format", "json"},
              }));
    // Without owner or repository: the signed-in user's.
    auto own = github_projects_catalog(*services_, {std::nullopt, std::nullopt, workspace_id_});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->repository, std::nullopt);
    // Index 3 is the value after "project", "list" and "--owner".
    EXPECT_EQ(calls_of("project", "list").back()[3], "dev-user");

    // The file is empty: it is its presence that makes gh behave as signed out.
    write("logged-out", "");
    EXPECT_EQ(github_projects_catalog(*services_, request).error().code, std::string("OPERATION_FAILED"));
}

TEST_F(GitHubProjectsTest, StatusOptionsAndViewsTravelAsVariables)
{
    GitHubProject project;
    // The quote and brackets would end the string and the input object if this id were pasted into
    // the query.
    project.status_field_id = "F_\"}) { x }";
    // These match two of the five columns regardless of case. Their ids are sent along so that the
    // existing options are updated, while the other three columns are sent without an id.
    project.status_options = {{"o1", "in progress"}, {"o2", "Done"}};
    auto call = status_options_mutation(project);
    // No value of the request is in the query text.
    EXPECT_EQ(call.query.find("F_"), std::string::npos);
    EXPECT_EQ(call.query,
              "mutation($fieldId: ID!, $name0: String!, $description0: String!, $name1: String!, $description1: "
              "String!, $optionId2: String!, $name2: String!, $description2: String!, $name3: String!, "
              "$description3: String!, $optionId4: String!, $name4: String!, $description4: String!) { "
              "updateProjectV2Field(input: {fieldId: $fieldId, singleSelectOptions: [{name: $name0, color: GRAY, "
              "description: $description0}, {name: $name1, color: BLUE, description: $description1}, {id: "
              "$optionId2, name: $name2, color: YELLOW, description: $description2}, {name: $name3, color: PURPLE, "
              "description: $description3}, {id: $optionId4, name: $name4, color: GREEN, description: "
              "$description4}]}) { projectV2Field { ... on ProjectV2SingleSelectField { id } } } }");
    EXPECT_EQ(call.variables[0], (std::pair<std::string, std::string>{"fieldId", "F_\"}) { x }"}));
    // Variables stand in the order of their declaration: fieldId is 0, name0 and description0 are
    // 1 and 2, name1 and description1 are 3 and 4, so the third column starts at 5 with its option
    // id.
    EXPECT_EQ(call.variables[5], (std::pair<std::string, std::string>{"optionId2", "o1"}));
    // The column's own spelling is sent, not the "in progress" found in the project.
    EXPECT_EQ(call.variables[6], (std::pair<std::string, std::string>{"name2", "In Progress"}));

    // A view that is already the board: one call.
    write("views.json",
          R"({"data": {"node": {"views": {"nodes": [{"id": "V1", "layout": "BOARD_LAYOUT", "name": "Board"}]}}}})");
    ASSERT_TRUE(github_projects_configure(*services_, {"PVT_2", workspace_id_}));
    auto calls = gh_calls();
    ASSERT_EQ(calls.size(), 1u);
    // With -f, gh passes a value on as plain text, without converting it to a number or boolean.
    EXPECT_EQ(calls[0],
              (Call{"api", "graphql", "-f",
                    "query=query($projectId: ID!) { node(id: $projectId) { ... on ProjectV2 { views(first: 1) "
                    "{ nodes { id layout name } } } } }",
                    "-f", "projectId=PVT_2"}));
    write("views.json",
          R"({"data": {"node": {"views": {"nodes": [{"id": "V1", "layout": "TABLE_LAYOUT", "name": "View 1"}]}}}})");
    ASSERT_TRUE(github_projects_configure(*services_, {"PVT_2", workspace_id_}));
    // A table view needs a second call after the read, so only the last entry is compared. It
    // carries the id from the answer and renames the view.
    EXPECT_EQ(gh_calls().back(), (Call{"api", "graphql", "-f",
                                       "query=mutation($viewId: ID!, $name: String!) { updateProjectV2View(input: "
                                       "{viewId: $viewId, layout: BOARD_LAYOUT, name: $name}) { projectV2View { id "
                                       "layout name } } }",
                                       "-f", "viewId=V1", "-f", "name=Board"}));
    write("views.json", R"({"data": {"node": {"views": {"nodes": []}}}})");
    // With no view to change, the call fails instead of reporting a board that is not there.
    EXPECT_FALSE(github_projects_configure(*services_, {"PVT_2", workspace_id_}));
    EXPECT_FALSE(github_projects_configure(*services_, {std::string(201, 'p'), workspace_id_}));
}

TEST_F(GitHubProjectsTest, CreatesFindsAndLinksProjects)
{
    // A table layout makes the view step take two calls, a read and a change.
    write("views.json",
          R"({"data": {"node": {"views": {"nodes": [{"id": "V9", "layout": "TABLE_LAYOUT", "name": "x"}]}}}})");
    ProjectCreateRequest request{"acme", "acme/tools", "Team board", workspace_id_};
    auto created = github_projects_create(*services_, request);
    ASSERT_TRUE(created) << created.error().code;
    // The two usable projects from SetUp and the new one, which comes last.
    ASSERT_EQ(created->projects.size(), 3u);
    EXPECT_EQ(created->projects[2].title, "Team board");
    EXPECT_EQ(calls_of("project", "create"), (std::vector<Call>{{"project", "create", "--owner", "acme", "--title",
                                                                 "Team board", "--format", "json"}}));
    auto graphql = calls_of("api", "graphql");
    // One call sets the status options, and two bring the view to the board layout.
    ASSERT_EQ(graphql.size(), 3u);
    EXPECT_EQ(graphql[0][4], "-f");
    // Index 5 follows "api", "graphql", "-f", the query and a second "-f". The status options are
    // thus set on the new project's field before the view is touched.
    EXPECT_EQ(graphql[0][5], "fieldId=PVTSSF_3");
    EXPECT_EQ(calls_of("project", "link"),
              (std::vector<Call>{{"project", "link", "3", "--owner", "acme", "--repo", "acme/tools"}}));

    // A title two projects share: the one with the higher number, no creation.
    request.title = "Roadmap";
    request.repository.reset();
    ASSERT_TRUE(github_projects_create(*services_, request));
    // Still the one creation from the first request.
    EXPECT_EQ(calls_of("project", "create").size(), 1u);
    // Indexes 0 to 2 belong to the first request, so 3 is the first call of this one. F_2 is the
    // status field of project 2, which shows which of the two was chosen.
    EXPECT_EQ(calls_of("api", "graphql")[3][5], "fieldId=F_2");

    // Taken before the refused requests, to show at the end that none of them got as far as
    // running gh.
    auto before = gh_calls().size();
    // The length 3 is needed for the last title: built from the literal alone, the string would
    // stop at the NUL and be just "a".
    for (auto title : {std::string(201, 't'), std::string("   "), std::string("a\0b", 3)}) {
        request.title = title;
        EXPECT_EQ(github_projects_create(*services_, request).error().code, std::string("OPERATION_FAILED"));
    }
    // One character shorter than the title refused above; what changes besides is the owner, whose
    // leading dash gh could take for an option.
    request.title = std::string(200, 't');
    request.owner = "-acme";
    EXPECT_FALSE(github_projects_create(*services_, request));
    EXPECT_EQ(gh_calls().size(), before);
}

}  // namespace
}  // namespace qm
