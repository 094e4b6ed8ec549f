/*
 * Runs the workspace file commands (read, stat, list, write and one-shot search) against a real
 * folder and checks their replies and error codes. The requests go through services() to the
 * workspace "w", whose files the tests create first. Replies are compared as the JSON a client
 * would see where field names or order matter, and as error codes where a request must be refused.
 * A write depends on an earlier read or write, which supplies the time and revision that prove the
 * caller knows the current content.
 */
#include "editor/workspace_file_commands.h"

#include "common/json/record.h"
#include "editor/editor_fixture.h"

#include <boost/json/serialize.hpp>

#include <cctype>
#include <limits>

namespace qm {
namespace {

using namespace testing;
namespace json = boost::json;

class WorkspaceFileCommands : public EditorTest {};

// Folds success and failure into one string, so a case table needs one comparison; a request that
// wrongly succeeds shows up as "ok" against the expected code.
template <class Reply>
std::string code_of(const Result<Reply, CommandError>& result)
{
    return result ? "ok" : result.error().code;
}

TEST_F(WorkspaceFileCommands, ReadStatListAndTheirRefusals)
{
    write_file(file("src/main.rs"), "fn main() {}\n");
    std::filesystem::create_directories(temp_ / "other");
    add_workspace("hidden", temp_ / "other", false);

    // As the row writes it.
    auto read = record::write(read_workspace_file_command(services(), {"w", "src\\main.rs"}).value());
    // The request used a backslash, but the reply gives the path with forward slashes.
    EXPECT_EQ(json::serialize(read.at("relativePath")), "\"src/main.rs\"");
    std::vector<std::string> keys;
    // A Boost.JSON object is walked in insertion order, so comparing vectors pins the order of the
    // fields as well as their names.
    for (const auto& entry : read.as_object())
        keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "encoding", "kind", "mediaType", "modifiedAt", "name",
                                              "relativePath", "revision", "size"}));

    // To stat, a missing file is an answer with null fields, whereas read refuses one with
    // FILE_NOT_FOUND.
    EXPECT_EQ(json::serialize(as_written(stat_workspace_file_command(services(), {"w", "gone.txt"})).value()),
              R"({"exists":false,"modifiedAt":null,"size":null})");
    auto folder = as_written(stat_workspace_file_command(services(), {"w", "src"})).value();
    // A folder has exists false and still carries a time, so false alone does not mean that
    // nothing is at the path.
    EXPECT_EQ(folder.at("exists"), false);
    EXPECT_TRUE(folder.at("modifiedAt").is_number());
    auto listed = as_written(list_workspace_directory_command(services(), {"w", ""})).value();
    EXPECT_EQ(json::serialize(listed.at(0).at("relativePath")), "\"src\"");

    struct Case {
        std::string workspace;
        std::string path;
        std::string code;
    };
    // A hidden workspace gets the same code as an unknown one. "a/b" fails on the form of the id,
    // and "src" exists but is a folder.
    const Case cases[] = {
        {"missing", "a", "WORKSPACE_NOT_FOUND"}, {"hidden", "a", "WORKSPACE_NOT_FOUND"},
        {"a/b", "a", "INVALID_ARGUMENT"},        {"w", "../x", "INVALID_WORKSPACE_PATH"},
        {"w", "nope", "FILE_NOT_FOUND"},         {"w", "src", "WORKSPACE_FILE_NOT_REGULAR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(read_workspace_file_command(services(), {c.workspace, c.path})), c.code) << c.path;
}

TEST_F(WorkspaceFileCommands, WriteChecksItsRequest)
{
    write_file(file("a.txt"), "one\n");
    auto read = read_workspace_file_command(services(), {"w", "a.txt"}).value();
    auto modified = static_cast<double>(read.modified_at);
    std::string revision = read.revision;

    struct Case {
        double modified_at;
        std::optional<std::string> revision;
        std::string code;
    };
    // The same revision in capitals is refused as malformed, as is one that is a character short.
    std::string upper = revision;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    const Case refusals[] = {
        {-1, std::nullopt, "INVALID_ARGUMENT"},
        {std::numeric_limits<double>::infinity(), std::nullopt, "INVALID_ARGUMENT"},
        {0, upper, "INVALID_ARGUMENT"},
        {0, revision.substr(1), "INVALID_ARGUMENT"},
        {modified + 1, std::nullopt, "WORKSPACE_FILE_STALE"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(code_of(write_workspace_file_command(services(), {"x", c.modified_at, c.revision, "a.txt", "w"})),
                  c.code);
    // None of the refused requests may have touched the file.
    EXPECT_EQ(read_file(file("a.txt")), "one\n");

    // The time is rounded half away from zero before it is compared.
    auto written = write_workspace_file_command(services(), {"two\n", modified + 0.4, std::nullopt, "a.txt", "w"});
    // If the file's time were 1000, 1000.4 would round to 1000 and match, while the 1001 of the
    // table above is stale.
    ASSERT_TRUE(written) << written.error().code;
    EXPECT_EQ(read_file(file("a.txt")), "two\n");
    EXPECT_NE(written->revision, read.revision);
    // Negative zero does not count as a negative time, and the revision returned by the previous
    // write is accepted as the current one.
    EXPECT_TRUE(write_workspace_file_command(services(), {"three\n", -0.0, written->revision, "a.txt", "w"}));
}

TEST_F(WorkspaceFileCommands, OneShotSearch)
{
    // Spreads 120 matching files over three folders, 40 in each, to exceed the 100 results that a
    // search returns.
    for (int i = 0; i < 120; ++i)
        write_file(file("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"), "hello world\n");
    write_file(file("src.rs"), "x");

    auto search = [&](std::optional<std::string> mode, std::string query) {
        return as_written(search_workspace_files(services(), {std::move(mode), std::move(query), "w"}));
    };
    EXPECT_EQ(search("content", "world").value().as_array().size(), 100u);
    // One letter is too short to search for: the list is empty although the .txt files contain a
    // "w". The overlong query below is answered the same way, without an error.
    EXPECT_EQ(search(std::nullopt, "w").value().as_array().size(), 0u);
    EXPECT_EQ(search("files", std::string(201, 'a')).value().as_array().size(), 0u);
    // Blanks in files mode list files without filtering, again up to 100.
    EXPECT_EQ(search("files", "   ").value().as_array().size(), 100u);
    auto mentions = search("mentions", "src").value().as_array();
    ASSERT_FALSE(mentions.empty());
    EXPECT_EQ(mentions[0].at("relativePath"), "src.rs");
    EXPECT_EQ(code_of(search("Files", "x")), "INVALID_ARGUMENT");
    // Both the mode and the workspace are wrong here; the code shows that the mode is judged
    // first.
    EXPECT_EQ(code_of(search_workspace_files(services(), {std::string("Files"), "x", "missing"})), "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace qm
