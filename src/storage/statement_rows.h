#pragma once
// Readers that step a statement through all its rows.

#include "common/result.h"
#include "storage/storage_error.h"

#include <string>
#include <utility>
#include <vector>

namespace qm {

class Statement;

// Steps the statement to its end and answers each row's first column, read
// strictly as text (a lone id column, say).
Result<std::vector<std::string>, StorageError> first_column_texts(Statement& statement);

// Steps the statement to its end and answers each row as `read` makes it
// from the statement; the first row that does not read fails them all.
template <class Rows, class Read>
auto read_all_rows(Rows& rows, Read read)
    -> Result<std::vector<typename decltype(read(std::as_const(rows)))::value_type>, StorageError>
{
    std::vector<typename decltype(read(std::as_const(rows)))::value_type> all;
    while (TRY(rows.step()))
        all.push_back(TRY(read(std::as_const(rows))));
    return all;
}

}  // namespace qm
