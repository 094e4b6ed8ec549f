#pragma once
// Bringing any database the application has written up to the current schema.

#include "common/result.h"
#include "storage/storage_error.h"

namespace qm {

class Connection;

// Adds `column` with `declaration` to `table` unless a column of exactly that
// name exists; returns whether it added it. The three texts go into the SQL
// as they are: they are fixed names of the upgrade list, never outside input.
Result<bool, StorageError> ensure_column(Connection& connection, const char* table, const char* column,
                                         const char* declaration);

// Runs, in one "BEGIN IMMEDIATE" transaction, the schema batch, the upgrade
// list, the data fixes and the one-off data migrations. Either the database
// is fully upgraded or it is left as it was. A failed commit is Migration.
Result<void, StorageError> migrate_schema(Connection& connection);

}  // namespace qm
