/*
 * Gathers the first column of each remaining row as text; a failed step or read discards them all.
 */
#include "storage/statement_rows.h"

#include "storage/database.h"

namespace qm {

Result<std::vector<std::string>, StorageError> first_column_texts(Statement& statement)
{
    std::vector<std::string> texts;
    while (TRY(statement.step()))
        texts.push_back(TRY(statement.text(0)));
    return texts;
}

}  // namespace qm
