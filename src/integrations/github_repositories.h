#pragma once
// Tying a workspace to a GitHub repository: cloning one into a new
// workspace, creating one from a workspace's folder, and adding one as a
// named remote. Each answers with the desktop snapshot.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "workspace_commands/workspace_creation.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class IntegrationServices;

enum class RepositoryVisibility : std::uint8_t { private_repository, public_repository };

template <>
struct EnumTraits<RepositoryVisibility> {
    static constexpr NameStyle style = NameStyle::as_is;
    static constexpr std::array<std::string_view, 2> names() { return {"private", "public"}; }
};

struct CloneRepositoryRequest {
    std::optional<bool> create_initial_commit;
    std::string name;
    std::string path;
    std::optional<std::string> permission_mode;
    std::string repository;
    std::optional<bool> start_workspace;
    std::vector<TerminalSelection> terminals;
};
BOOST_DESCRIBE_STRUCT(CloneRepositoryRequest, (),
                      (create_initial_commit, name, path, permission_mode, repository, start_workspace, terminals))

struct CreateRepositoryRequest {
    std::string description;
    std::string name;
    std::optional<std::string> owner;
    RepositoryVisibility visibility = RepositoryVisibility::private_repository;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(CreateRepositoryRequest, (), (description, name, owner, visibility, workspace_id))

struct ConnectRepositoryRequest {
    std::string remote_name;
    std::string remote_url;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(ConnectRepositoryRequest, (), (remote_name, remote_url, workspace_id))

// A remote name git accepts and no option: trimmed, not empty, not starting
// with "-", without white space or any of `: ~ ^ ? * [ \`.
std::optional<std::string> valid_remote_name(std::string_view text);

Result<boost::json::value, CommandError> github_repository_clone(IntegrationServices& services,
                                                                 const CloneRepositoryRequest& request,
                                                                 DocumentForm form);
Result<boost::json::value, CommandError> github_repository_create(IntegrationServices& services,
                                                                  const CreateRepositoryRequest& request,
                                                                  DocumentForm form);
Result<boost::json::value, CommandError> github_repository_connect(IntegrationServices& services,
                                                                   const ConnectRepositoryRequest& request,
                                                                   DocumentForm form);

}  // namespace qm
