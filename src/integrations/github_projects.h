/*
 * Declares the request types, the catalog they lead to and the functions that fill or change it.
 * The load, configure and ensure functions take a folder and can be used without
 * IntegrationServices; the github_projects_* functions take a workspace id and find the folder
 * themselves. The query builders run nothing and just return text and variables.
 */
#pragma once
// GitHub Projects for a workspace's repository: the catalogue of owners,
// repositories, projects and their Status field; creating a project with
// the five standard status options and a board view; configuring that view.
// Everything goes through `gh` in the workspace's folder; GraphQL values
// travel as variables, never inside the query text.

#include "common/command_error.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class IntegrationServices;

struct ProjectCatalogRequest {
    // When empty, the owner comes from the repository, and failing that from the login `gh`
    // reports.
    std::optional<std::string> owner;
    std::optional<std::string> repository;
    std::string workspace_id;
};
// Code that walks the described members sees just the names listed here, so a new field must be
// added to this list too. The same holds for the structs below.
BOOST_DESCRIBE_STRUCT(ProjectCatalogRequest, (), (owner, repository, workspace_id))

struct ProjectConfigureRequest {
    std::string project_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(ProjectConfigureRequest, (), (project_id, workspace_id))

struct ProjectCreateRequest {
    std::string owner;
    std::optional<std::string> repository;
    // At most 200 bytes, not blank and without NUL; an existing project of this owner with the
    // same title is reused.
    std::string title;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(ProjectCreateRequest, (), (owner, repository, title, workspace_id))

struct GitHubProjectStatusOption {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(GitHubProjectStatusOption, (), (id, name))

struct GitHubProject {
    std::string id;
    // Greater than zero in a catalog. Commands of `gh project` take it with the owner, while
    // GraphQL calls take the id.
    std::int64_t number = 0;
    std::string owner;
    // Empty when the project has no field named exactly "Status", and status_options is then empty
    // too.
    std::optional<std::string> status_field_id;
    std::vector<GitHubProjectStatusOption> status_options;
    std::string title;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(GitHubProject, (), (id, number, owner, status_field_id, status_options, title, url))

struct GitHubRepositorySummary {
    std::string default_branch;
    bool is_private = false;
    std::string name_with_owner;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(GitHubRepositorySummary, (), (default_branch, is_private, name_with_owner, url))

struct GitHubProjectCatalog {
    // The login comes first, then its organisations, without repeats.
    std::vector<std::string> owners;
    std::vector<GitHubProject> projects;
    std::vector<GitHubRepositorySummary> repositories;
    // The requested repository as parse_github_repository returns it, or empty if none was
    // requested.
    std::optional<std::string> repository;
    bool scopes_ready = true;
};
BOOST_DESCRIBE_STRUCT(GitHubProjectCatalog, (), (owners, projects, repositories, repository, scopes_ready))

// The GraphQL documents and their variables, as `gh api graphql` gets them.
struct GraphQlCall {
    std::string query;
    // Pairs of name and value, the name without the dollar sign that the query text puts before
    // it.
    std::vector<std::pair<std::string, std::string>> variables;
};
GraphQlCall project_views_query(const std::string& project_id);
GraphQlCall board_view_mutation(const std::string& view_id);
// Needs a project whose status_field_id is set and whose status_options are current, since
// existing options are matched by name and sent with their ids.
GraphQlCall status_options_mutation(const GitHubProject& project);

Result<GitHubProjectCatalog, CommandError> load_github_project_catalog(const std::filesystem::path& folder,
                                                                       const std::optional<std::string>& owner,
                                                                       const std::optional<std::string>& repository);
Result<void, CommandError> configure_project_board_view(const std::filesystem::path& folder,
                                                        const std::string& project_id);
Result<void, CommandError> ensure_project_status_options(const std::filesystem::path& folder,
                                                         const GitHubProject& project);

Result<GitHubProjectCatalog, CommandError> github_projects_catalog(IntegrationServices& services,
                                                                   const ProjectCatalogRequest& request);
Result<std::nullptr_t, CommandError> github_projects_configure(IntegrationServices& services,
                                                               const ProjectConfigureRequest& request);
Result<GitHubProjectCatalog, CommandError> github_projects_create(IntegrationServices& services,
                                                                  const ProjectCreateRequest& request);

}  // namespace qm
