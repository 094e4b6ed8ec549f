#pragma once
// Retitling threads that still carry the instruction sentence of the editor
// action they started from.

#include "common/result.h"
#include "storage/storage_error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

class Database;

// On every opening, after the schema upgrade: a thread whose automatic title
// is an editor action's instruction sentence gets "<label> <file>", or for the
// agent action "<the user's words> · <file>". Titles the user set are never
// touched; stored data that does not read skips its thread.
Result<void, StorageError> retitle_editor_context_threads(Database& database);

// Collapses white space runs to single spaces, drops control characters and
// keeps the longest prefix of whole characters within `byte_limit` bytes.
std::string shape_title_text(std::string_view text, std::size_t byte_limit);

}  // namespace qm
