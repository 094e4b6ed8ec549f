/*
 * Runs `gh` in a workspace's folder to list owners, repositories and projects, and to create and
 * set up a project. The github_projects_* functions resolve the workspace id to a folder and pass
 * it to the functions that do the work. load_github_project_catalog gathers everything in one
 * pass, and a failed `gh` call ends it with an error instead of a partial catalog. Creation loads
 * the catalog first, reuses or creates a project, sets its status options and view, then loads
 * again so that the answer shows the result. No state is kept between calls.
 */
#include "integrations/github_projects.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/json/json_member.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "git/git.h"
#include "git/github_cli.h"
#include "integrations/github_addresses.h"
#include "integrations/github_project_items.h"
#include "integrations/integration_services.h"
#include "workspaces/workspace_listings.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace qm {

namespace {

// The time limits are in seconds and apply to one `gh` run each, not to a whole catalog load.
constexpr int LOGIN_SECONDS = 30;
constexpr int ORGANISATIONS_SECONDS = 60;
constexpr int LONG_SECONDS = 120;
// The "--limit" arguments of the repository and project lists repeat this number as text, so the
// two must change together.
constexpr std::size_t LIST_LIMIT = 100;
constexpr std::size_t OUTPUT_LIMIT = 524'288;
// Counted in bytes. It also bounds the title of a project to be created.
constexpr std::size_t ID_LIMIT = 200;
// Counted in characters, and applied to status option names as well as project titles.
constexpr std::size_t TITLE_CHARACTERS = 200;
constexpr std::string_view DEFAULT_PROJECT_URL = "https://github.com/";

struct StandardOption {
    std::string_view name;
    std::string_view colour;
    std::string_view description;
};

// The order here is the order in which the options are sent, and the index of each entry numbers
// its GraphQL variables.
constexpr std::array<StandardOption, 5> STANDARD_OPTIONS = {{
    {"Backlog", "GRAY", "Captured work that is not ready to start."},
    {"Ready", "BLUE", "Approved work ready for a Quillmarrow team."},
    {"In Progress", "YELLOW", "Work currently being handled by the team."},
    {"Review", "PURPLE", "Work waiting for review, verification, or merge."},
    {"Done", "GREEN", "Merged and completed work."},
}};

tl::unexpected<CommandError> failed(std::string_view what) { return integration_failure("GitHub projects", what); }

// Needs at least two arguments, because the error names the first two, as in "gh failed: project
// list". The others are left out, so titles and query texts do not end up in the message. The
// cancel flag is made for this one call and not kept, so nothing in this file can cancel a run.
Result<std::string, CommandError> gh_output(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& folder, int seconds)
{
    auto output = run_gh_command(arguments, folder, seconds, new_cancel_flag());
    if (!output)
        return failed("gh failed: " + arguments[0] + " " + arguments[1]);
    return std::move(output->stdout_text);
}

Result<boost::json::value, CommandError> gh_json(const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& folder, int seconds)
{
    auto text = TRY(gh_output(arguments, folder, seconds));
    // Checked before parsing, so that an oversized answer is refused without building a JSON tree
    // from it.
    if (text.size() > OUTPUT_LIMIT)
        return failed("gh printed too much");
    // With an error code, parse reports bad JSON through it instead of throwing.
    boost::system::error_code error;
    auto parsed = boost::json::parse(text, error);
    if (error)
        return failed("gh printed no JSON");
    return parsed;
}

Result<std::string, CommandError> run_graphql(const std::filesystem::path& folder, const GraphQlCall& call)
{
    // The -f option of `gh api` passes a value as a plain string, so a variable such as "123" is
    // not turned into a number. For the graphql endpoint `gh` sends the fields other than the
    // query as its variables.
    std::vector<std::string> arguments{"api", "graphql", "-f", "query=" + call.query};
    for (const auto& [name, value] : call.variables) {
        arguments.push_back("-f");
        arguments.push_back(name + "=" + value);
    }
    return gh_output(arguments, folder, LONG_SECONDS);
}

// The list under `key` of an object, or the value itself when it is a list.
const boost::json::array* listed(const boost::json::value& value, std::string_view key)
{
    // The returned pointer refers into the value, which the caller must keep alive while using the
    // list.
    if (const auto* array = value.if_array())
        return array;
    const auto* found = json_access::member(value, key);
    return found ? found->if_array() : nullptr;
}

// Fills the project in place at the cost of one more `gh` run. A project without a Status field is
// no error: status_field_id stays empty, and later steps take that as the sign that there are no
// options to set.
Result<void, CommandError> read_status_field(const std::filesystem::path& folder, GitHubProject& project)
{
    auto fields_output = TRY(
        gh_json({"project", "field-list", std::to_string(project.number), "--owner", project.owner, "--format", "json"},
                folder, LONG_SECONDS));
    const auto* fields = listed(fields_output, "fields");
    if (!fields)
        return failed("the field list has no fields");
    for (const auto& field : *fields) {
        // The name must match exactly, including case. An entry without a name compares unequal
        // and is skipped too.
        if (!field.is_object() || json_access::owned(string_member(field, "name")) != "Status")
            continue;
        project.status_field_id = json_access::owned(string_member(field, "id"));
        const auto* options = json_access::member(field, "options");
        if (options && options->is_array()) {
            // More than 100 options is an error, not a cut, and through TRY in the loader it fails
            // the whole catalog.
            if (options->get_array().size() > LIST_LIMIT)
                return failed("the Status field has too many options");
            for (const auto& option : options->get_array()) {
                auto id = json_access::owned(string_member(option, "id"));
                auto name = json_access::owned(string_member(option, "name"));
                if (id && name)
                    project.status_options.push_back({std::move(*id), first_characters(*name, TITLE_CHARACTERS)});
            }
        }
        // The first field named Status decides; going on could append the options of a second one
        // to the same list.
        break;
    }
    return {};
}

// Returns none for an entry without a usable id or number, and the loader then drops that entry
// and goes on.
std::optional<GitHubProject> read_project(const boost::json::value& entry, const std::string& owner)
{
    auto id = json_access::owned(string_member(entry, "id"));
    const auto* number = json_access::member(entry, "number");
    if (!id || id->empty() || id->size() > ID_LIMIT || !number)
        return std::nullopt;
    // Zero stands for "not readable": a number of 7 gives 7, while the text "7" or a value above
    // INT64_MAX leaves 0, which the check below rejects along with negative numbers.
    std::int64_t value = 0;
    if (number->is_int64())
        value = number->get_int64();
    else if (number->is_uint64() && number->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        value = static_cast<std::int64_t>(number->get_uint64());
    if (value <= 0)
        return std::nullopt;
    GitHubProject project;
    project.id = std::move(*id);
    project.number = value;
    // The owner is the one the list was asked for, since later commands pass it to `gh` together
    // with the number.
    project.owner = owner;
    project.title = first_characters(json_access::owned(string_member(entry, "title")).value_or(""), TITLE_CHARACTERS);
    project.url = json_access::owned(string_member(entry, "url")).value_or(std::string(DEFAULT_PROJECT_URL));
    return project;
}

// Takes the highest number among equal titles as the newest: with two projects called "Plan",
// numbered 3 and 9, it returns a copy of 9. The comparison is exact, including case.
std::optional<GitHubProject> newest_titled(const std::vector<GitHubProject>& projects, const std::string& title)
{
    std::optional<GitHubProject> found;
    for (const auto& project : projects)
        if (project.title == title && (!found || project.number >= found->number))
            found = project;
    return found;
}

// A NUL would end a command-line argument early, so an id that holds one is refused before it
// reaches `gh`.
bool valid_project_id(std::string_view id)
{
    return !id.empty() && id.size() <= ID_LIMIT && id.find('\0') == std::string_view::npos;
}

// Resolves the id to a path without looking at the disk; the functions that use the folder check
// that it exists.
Result<std::filesystem::path, CommandError> workspace_folder(IntegrationServices& services, std::string_view id)
{
    auto workspace = TRY(resolve_integration_workspace(services.database(), id));
    return std::filesystem::path(workspace.path);
}

}  // namespace

// Asks for the first view alone, with the id needed to change it and the layout and name that tell
// whether a change is needed.
GraphQlCall project_views_query(const std::string& project_id)
{
    return {"query($projectId: ID!) { node(id: $projectId) { ... on ProjectV2 { views(first: 1) { nodes { id layout "
            "name } } } } }",
            {{"projectId", project_id}}};
}

GraphQlCall board_view_mutation(const std::string& view_id)
{
    return {"mutation($viewId: ID!, $name: String!) { updateProjectV2View(input: {viewId: $viewId, layout: "
            "BOARD_LAYOUT, name: $name}) { projectV2View { id layout name } } }",
            {{"viewId", view_id}, {"name", "Board"}}};
}

// Builds the declarations, the variables and the option list side by side, so each name used in
// the query is also declared and given a value. If the project has an option "done" with id "x9",
// index 4 adds the variable optionId4 = "x9" and the entry {id: $optionId4, name: $name4, color:
// GREEN, description: $description4}; without that option the id part is left out. The project
// must have a status_field_id, which ensure_project_status_options checks.
GraphQlCall status_options_mutation(const GitHubProject& project)
{
    GraphQlCall call;
    std::string declarations = "$fieldId: ID!";
    std::string options;
    call.variables.emplace_back("fieldId", project.status_field_id.value_or(""));
    for (std::size_t i = 0; i < STANDARD_OPTIONS.size(); ++i) {
        const auto& standard = STANDARD_OPTIONS[i];
        auto index = std::to_string(i);
        std::string id_part;
        // Case is ignored, so an option called "in progress" is matched by its id and sent with
        // the standard spelling instead of being added a second time.
        auto existing = std::find_if(project.status_options.begin(), project.status_options.end(),
                                     [&](const auto& option) {
                                         return equal_ignoring_ascii_case(option.name, standard.name);
                                     });
        if (existing != project.status_options.end()) {
            declarations += ", $optionId" + index + ": String!";
            call.variables.emplace_back("optionId" + index, existing->id);
            id_part = "id: $optionId" + index + ", ";
        }
        declarations += ", $name" + index + ": String!, $description" + index + ": String!";
        call.variables.emplace_back("name" + index, std::string(standard.name));
        call.variables.emplace_back("description" + index, std::string(standard.description));
        if (!options.empty())
            options += ", ";
        // The colour is a GraphQL enum value and stands unquoted in the text; it comes from the
        // constant table, not from input.
        options += "{" + id_part + "name: $name" + index + ", color: " + std::string(standard.colour) +
                   ", description: $description" + index + "}";
    }
    call.query = "mutation(" + declarations +
                 ") { updateProjectV2Field(input: {fieldId: $fieldId, "
                 "singleSelectOptions: [" +
                 options + "]}) { projectV2Field { ... on ProjectV2SingleSelectField { id } } } }";
    return call;
}

// Makes four `gh` runs (login, organisations, repositories, projects) and one more for each
// project kept, so three projects take seven runs, one after the other.
Result<GitHubProjectCatalog, CommandError> load_github_project_catalog(const std::filesystem::path& folder,
                                                                       const std::optional<std::string>& owner,
                                                                       const std::optional<std::string>& repository)
{
    if (!is_existing_directory(folder))
        return failed("the workspace folder is missing");
    GitHubProjectCatalog catalog;
    // Comes first because the login is both the first owner listed and the last choice for the
    // owner to query.
    auto login = validate_github_login(trim(TRY(gh_output({"api", "user", "--jq", ".login"}, folder, LOGIN_SECONDS))));
    if (!login)
        return failed("gh did not name a usable login");
    catalog.owners.push_back(*login);
    auto organisations = TRY(
        gh_output({"api", "user/orgs", "--paginate", "--jq", ".[] | .login"}, folder, ORGANISATIONS_SECONDS));
    for (auto line : split_lines(organisations)) {
        // The login already takes one place, so at most 99 organisations are added.
        if (catalog.owners.size() == LIST_LIMIT)
            break;
        if (!validate_github_login(line))
            continue;
        // GitHub logins do not depend on case, so names that differ in case alone count as one
        // owner.
        if (std::any_of(catalog.owners.begin(), catalog.owners.end(),
                        [&](const auto& known) { return equal_ignoring_ascii_case(known, line); }))
            continue;
        catalog.owners.emplace_back(line);
    }
    if (repository) {
        catalog.repository = parse_github_repository(*repository);
        if (!catalog.repository)
            return failed("the repository does not read");
    }
    // An owner that was asked for wins, then the owner part of the repository, then the login.
    // With no owner given and the repository "acme/site", the lists are read for "acme".
    std::string chosen = owner                ? *owner
                         : catalog.repository ? catalog.repository->substr(0, catalog.repository->find('/'))
                                              : *login;
    // Checked before use because the value becomes an argument of the commands below.
    if (!validate_github_owner(chosen))
        return failed("the owner is not usable");

    auto repositories = TRY(
        gh_json({"repo", "list", chosen, "--limit", "100", "--json", "nameWithOwner,url,isPrivate,defaultBranchRef"},
                folder, LONG_SECONDS));
    if (!repositories.is_array())
        return failed("the repository list is not a list");
    for (const auto& element : repositories.get_array()) {
        if (catalog.repositories.size() == LIST_LIMIT)
            break;
        auto name = json_access::owned(string_member(element, "nameWithOwner"));
        auto url = json_access::owned(string_member(element, "url"));
        if (!name || !url)
            continue;
        GitHubRepositorySummary summary;
        summary.name_with_owner = std::move(*name);
        summary.url = std::move(*url);
        // Stands when the entry names no branch, as for a repository whose defaultBranchRef is
        // null.
        summary.default_branch = "main";
        // A defaultBranch key, when present, decides alone: if it is not a string, "main" stays
        // and defaultBranchRef is not looked at.
        if (const auto* branch = json_access::member(element, "defaultBranch")) {
            if (branch->is_string())
                summary.default_branch = std::string(branch->get_string());
        } else if (const auto* ref = json_access::member(element, "defaultBranchRef")) {
            if (auto ref_name = json_access::owned(string_member(*ref, "name")))
                summary.default_branch = std::move(*ref_name);
        }
        const auto* is_private = json_access::member(element, "isPrivate");
        summary.is_private = is_private && is_private->is_bool() && is_private->get_bool();
        catalog.repositories.push_back(std::move(summary));
    }

    auto projects_output = TRY(
        gh_json({"project", "list", "--owner", chosen, "--limit", "100", "--format", "json"}, folder, LONG_SECONDS));
    const auto* projects = listed(projects_output, "projects");
    // The command asks for at most 100 projects, so a longer list is treated as an unusable
    // answer.
    if (!projects || projects->size() > LIST_LIMIT)
        return failed("the project list is not usable");
    for (const auto& entry : *projects)
        if (auto project = read_project(entry, chosen))
            catalog.projects.push_back(std::move(*project));
    // Runs after the list is complete. One project whose fields cannot be read fails the load.
    for (auto& project : catalog.projects)
        TRY(read_status_field(folder, project));
    catalog.scopes_ready = true;
    return catalog;
}

// Reads the first view and writes to it when its layout or name differs, so a repeated call on a
// finished board changes nothing.
Result<void, CommandError> configure_project_board_view(const std::filesystem::path& folder,
                                                        const std::string& project_id)
{
    if (!is_existing_directory(folder))
        return failed("the workspace folder is missing");
    if (!valid_project_id(project_id))
        return failed("the project id is not usable");
    auto text = TRY(run_graphql(folder, project_views_query(project_id)));
    boost::system::error_code error;
    auto parsed = boost::json::parse(text, error);
    const boost::json::value* view = nullptr;
    // The pointer path follows the shape of project_views_query, and index 0 is the single view it
    // asks for. A missing step gives null, and the result points into parsed, which must outlive
    // it.
    if (!error)
        view = parsed.find_pointer("/data/node/views/nodes/0", error);
    if (!view || !view->is_object())
        return failed("the project has no view");
    auto view_id = json_access::owned(string_member(*view, "id"));
    if (!view_id)
        return failed("the project's view has no id");
    if (json_access::owned(string_member(*view, "layout")) == "BOARD_LAYOUT" &&
        json_access::owned(string_member(*view, "name")) == "Board")
        return {};
    TRY(run_graphql(folder, board_view_mutation(*view_id)));
    return {};
}

Result<void, CommandError> ensure_project_status_options(const std::filesystem::path& folder,
                                                         const GitHubProject& project)
{
    // Without this check the mutation would be sent with an empty field id.
    if (!project.status_field_id)
        return failed("the project has no Status field");
    TRY(run_graphql(folder, status_options_mutation(project)));
    return {};
}

Result<GitHubProjectCatalog, CommandError> github_projects_catalog(IntegrationServices& services,
                                                                   const ProjectCatalogRequest& request)
{
    auto folder = TRY(workspace_folder(services, request.workspace_id));
    return load_github_project_catalog(folder, request.owner, request.repository);
}

// The null pointer in the result means success with nothing to report.
Result<std::nullptr_t, CommandError> github_projects_configure(IntegrationServices& services,
                                                               const ProjectConfigureRequest& request)
{
    auto folder = TRY(workspace_folder(services, request.workspace_id));
    TRY(configure_project_board_view(folder, request.project_id));
    return nullptr;
}

// May be repeated with the same title: a project that exists is found and set up again, not
// created twice. That also lets a new attempt pick up a project whose set-up failed halfway.
Result<GitHubProjectCatalog, CommandError> github_projects_create(IntegrationServices& services,
                                                                  const ProjectCreateRequest& request)
{
    auto folder = TRY(workspace_folder(services, request.workspace_id));
    // Everything is checked before the first `gh` run, so bad input creates nothing. The title is
    // trimmed just to see whether it is blank and is passed on as given. Its limit of 200 bytes
    // means at most 200 characters, so the cut in read_project leaves it whole for newest_titled
    // to compare.
    if (!is_existing_directory(folder) || !validate_github_owner(request.owner) || trim(request.title).empty() ||
        request.title.size() > ID_LIMIT || request.title.find('\0') != std::string::npos ||
        (request.repository && !parse_github_repository(*request.repository)))
        return failed("the owner, title or repository is not usable");
    auto catalog = TRY(load_github_project_catalog(folder, request.owner, request.repository));
    auto project = newest_titled(catalog.projects, request.title);
    if (!project) {
        auto created_text = TRY(
            gh_output({"project", "create", "--owner", request.owner, "--title", request.title, "--format", "json"},
                      folder, LONG_SECONDS));
        boost::system::error_code error;
        auto created = boost::json::parse(created_text, error);
        // The project exists by now, so unreadable output is not an error; the search falls back
        // to the title.
        auto created_id = error ? std::nullopt : json_id_field(created);
        // The output of the create command is used for its id alone. The new load supplies the
        // number, the Status field and the option ids that the next steps need.
        catalog = TRY(load_github_project_catalog(folder, request.owner, request.repository));
        if (created_id)
            for (const auto& known : catalog.projects)
                if (known.id == *created_id)
                    project = known;
        if (!project)
            project = newest_titled(catalog.projects, request.title);
        if (!project)
            return failed("the created project is not in the catalog");
    }
    // The project is a copy, so it stays valid when the catalog is replaced below. Without a
    // Status field both the options and the view are left as they are.
    if (project->status_field_id) {
        TRY(ensure_project_status_options(folder, *project));
        TRY(configure_project_board_view(folder, project->id));
        // Loaded once more so that the returned catalog holds the status options just written.
        catalog = TRY(load_github_project_catalog(folder, request.owner, request.repository));
    }
    // Set just when the request named a repository, since the loader fills it from there. The link
    // does not show in the catalog, so no further load follows.
    if (catalog.repository)
        TRY(gh_output({"project", "link", std::to_string(project->number), "--owner", request.owner, "--repo",
                       *catalog.repository},
                      folder, LONG_SECONDS));
    return catalog;
}

}  // namespace qm
