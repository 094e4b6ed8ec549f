#pragma once
// Identifiers the store makes for rows it creates itself.

#include "common/result.h"
#include "storage/storage_error.h"

#include <string>

namespace qm {

// A random version-4 UUID as 36 lower-case characters with hyphens. The
// system's random source failing is reported as Io.
Result<std::string, StorageError> new_row_identifier();

}  // namespace qm
