#pragma once
// Two looks from outside at what the application did: a program's standard
// output, and the store read (or written) with SQLite itself.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testing {

// The standard output of `command` run in `directory` (standard error dropped).
inline std::string capture(const std::vector<std::string>& command, const std::filesystem::path& directory)
{
    std::string line = "cd '" + directory.string() + "' && ";
    for (const auto& part : command)
        line += "'" + part + "' ";
    std::string text;
    if (FILE* pipe = ::popen((line + "2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// One statement on the store in the data folder `data`, also while the
// application runs; the first column of each row.
inline std::vector<std::string> sql(const std::filesystem::path& data, const std::string& statement)
{
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2((data / "quillmarrow.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* prepared = nullptr;
        sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr);
        while (prepared && sqlite3_step(prepared) == SQLITE_ROW) {
            auto text = sqlite3_column_text(prepared, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(prepared);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace qm::testing
