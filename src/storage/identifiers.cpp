/*
 * Turns a fresh random UUID into text, folding any generator failure into one generic io_error.
 */
#include "storage/identifiers.h"

#include "common/uuid.h"

namespace qm {

Result<std::string, StorageError> new_row_identifier()
{
    auto uuid = new_uuid_v4();
    if (!uuid)
        return unexpected(StorageError::io(std::make_error_code(std::errc::io_error)));
    return uuid->hyphenated();
}

}  // namespace qm
