#pragma once
// Installs a language server into the application's own install root with
// the server's upstream tool, then stops the sessions that should pick the
// new server up.
//
// npm installs run from a lock file shipped with the application (exact
// versions and integrity hashes), with package scripts disabled, each
// install group into a folder of its own under `node`.

#include "common/result.h"
#include "lsp/catalogue.h"
#include "lsp/lsp_replies.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::lsp {

class LspManager;

// The folder name of a language's npm install group; none for other kinds.
std::optional<std::string_view> npm_install_group(LspLanguage language);

// The server's executable once it is installed and found.
Result<LspInstalled, std::string> install_lsp_server(LspManager& manager, LspLanguage language);

// The failure text of an installer run from its status and captured output.
std::string installer_failure_message(std::string_view status, std::string_view standard_output,
                                      std::string_view standard_error);

// The canonical folder `name` directly inside `root`, created when missing.
Result<std::filesystem::path, std::string> ensure_install_subdirectory(const std::filesystem::path& root,
                                                                       std::string_view name);

struct NpmLock {
    std::string_view package_json;
    std::string_view package_lock;
};
// The shipped manifest and lock file of an npm install group.
std::optional<NpmLock> npm_lock_of(std::string_view group);

}  // namespace qm::lsp
