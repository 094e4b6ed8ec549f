#pragma once
// The workspace check of the search, draft and watcher commands, whose
// failures are bare message texts.

#include "common/result.h"

#include <string>
#include <string_view>

namespace qm {

class Database;

// 1 to 128 bytes, else "workspace id is invalid".
Result<void, std::string> validate_ide_workspace_id(std::string_view workspace_id);

// The stored folder of a visible workspace: "workspace id is invalid",
// "workspace could not be loaded: " with the store's text, "workspace was not
// found" or "workspace is not available".
Result<std::string, std::string> load_ide_workspace_root(Database& database, std::string_view workspace_id);

// At most 64 bytes that parse as a UUID in one of its usual text forms.
bool is_valid_editor_session_id(std::string_view id);

// Runs a command body whose failures are bare texts; a body that ends
// abnormally (throws) fails with `failure`, the command's own sentence.
template <class Body>
auto with_failure_text(const char* failure, Body&& body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        return tl::unexpected(std::string(failure));
    }
}

}  // namespace qm
