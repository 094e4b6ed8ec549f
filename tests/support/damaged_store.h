#pragma once
// A store with one damaged page, as a failing disk leaves it: a table that no
// start reads fills the file's last pages, and one of them is overwritten.
// The file must be closed by everyone else; the start still opens it.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::testing {

// False when the table could not be added (the file is then left as it was).
inline bool damage_a_page_of(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    bool filled = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_exec(db,
                               "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                               "FROM n WHERE i < 100) INSERT INTO filler SELECT randomblob(3000) FROM n;",
                               nullptr, nullptr, nullptr) == SQLITE_OK;
    // Closing the last connection moves the write-ahead log into the file.
    sqlite3_close(db);
    if (!filled)
        return false;
    auto size = std::filesystem::file_size(file);
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(static_cast<std::streamoff>(size - 2 * 4096));
    const std::string garbage(4096, '\x5a');
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    return static_cast<bool>(bytes);
}

}  // namespace qm::testing
