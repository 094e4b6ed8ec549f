#pragma once
// Readers that step a statement through all its rows.

#include "common/result.h"
#include "storage/storage_error.h"

#include <string>
#include <vector>

namespace qm {

class Statement;

// Steps the statement to its end and answers each row's first column, read
// strictly as text (a lone id column, say).
Result<std::vector<std::string>, StorageError> first_column_texts(Statement& statement);

}  // namespace qm
