/*
 * Exercises saving, loading and deleting drafts against a real store and real files. The fixture's
 * helpers send each request through the services and turn the reply into JSON, while draft_of
 * gives the path of the stored file so that tests can inspect or replace it. The first test
 * follows a draft through its life, the second lists requests that must be refused, and the third
 * puts unsuitable files or links where a draft belongs and expects an error with nothing lost.
 */
#include "editor/editor_drafts.h"

#include "editor/editor_fixture.h"

#include <boost/json/serialize.hpp>

#include <sys/stat.h>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace json = boost::json;

class EditorDrafts : public EditorTest {
protected:
    Result<json::value, std::string> save(const std::string& path, const std::string& content,
                                          std::optional<std::string> revision = std::nullopt,
                                          const std::string& workspace = "w")
    {
        // The last value is the base modification time, fixed because these tests do not look at
        // it separately.
        return as_written(save_editor_draft(services(), {workspace, path, content, std::move(revision), 1234}));
    }
    Result<json::value, std::string> load(const std::string& path, const std::string& workspace = "w")
    {
        return as_written(load_editor_draft(services(), {workspace, path}));
    }
    Result<json::value, std::string> remove(const std::string& path)
    {
        return as_written(delete_editor_draft(services(), {"w", path}));
    }
    fs::path folder() const { return temp_ / "data" / "ide-drafts"; }
    fs::path draft_of(const std::string& workspace, const std::string& path) const
    {
        return draft_file_path(temp_ / "data", workspace, path).value();
    }
};

TEST_F(EditorDrafts, SaveLoadDelete)
{
    // A draft that does not exist is an ordinary answer, null for a load and false for a delete,
    // and not an error.
    EXPECT_EQ(load("src/a.rs").value(), nullptr);
    EXPECT_EQ(remove("src/a.rs").value(), false);

    auto saved = save("src/a.rs", "draft one", std::string(64, 'a')).value();
    std::string text = json::serialize(saved);
    // Only the beginning is compared, since the record also carries the time of saving, which
    // changes from run to run.
    EXPECT_TRUE(
        text.starts_with(R"({"workspaceId":"w","relativePath":"src/a.rs","content":"draft one","baseRevision":")"))
        << text;
    EXPECT_EQ(load("src/a.rs").value(), saved);
    // The file holds exactly the bytes of the serialized reply, so member order matters here.
    EXPECT_EQ(read_file(draft_of("w", "src/a.rs")), text);

    // The drafts hold unsaved source: only the user may read them.
    struct stat info {};
    ::stat(folder().c_str(), &info);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::stat(draft_of("w", "src/a.rs").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A save replaces the whole record: this one gives no revision, so the 64-character one from
    // the first save must become null and not linger.
    auto again = save("src/a.rs", "draft two").value();
    EXPECT_EQ(load("src/a.rs").value().at("content"), "draft two");
    EXPECT_EQ(again.at("baseRevision"), nullptr);
    EXPECT_EQ(remove("src/a.rs").value(), true);
    EXPECT_EQ(remove("src/a.rs").value(), false);
    EXPECT_EQ(load("src/a.rs").value(), nullptr);

    std::filesystem::create_directories(temp_ / "other");
    add_workspace("v", temp_ / "other", true);
    // The same relative path in two workspaces must lead to two files, or one workspace's draft
    // would overwrite the other's.
    EXPECT_NE(draft_of("w", "x"), draft_of("v", "x"));
    // Saving must not leave hidden files behind in the folder.
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(EditorDrafts, Refusals)
{
    struct Case {
        std::string path;
        std::string content;
        std::optional<std::string> revision;
        std::string message;
    };
    // Messages are compared in full, so they also fix which rule answers. A leading "./a" is "not
    // safe", while the dot inside "a/./b" is "not normalized". The content with a NUL is built
    // with an explicit length because a plain literal would end at the NUL. A revision must have
    // 64 characters, and capital letters are refused.
    const Case cases[] = {
        {"a\\b", "x", std::nullopt, "draft relative path is invalid"},
        {"", "x", std::nullopt, "draft relative path is invalid"},
        {"/a", "x", std::nullopt, "draft relative path must stay inside the workspace"},
        {"./a", "x", std::nullopt, "draft relative path is not safe"},
        {"a/../b", "x", std::nullopt, "draft relative path is not safe"},
        {"a//b", "x", std::nullopt, "draft relative path is not normalized"},
        {"a/", "x", std::nullopt, "draft relative path is not normalized"},
        {"a/./b", "x", std::nullopt, "draft relative path is not normalized"},
        {"a", std::string(8 * 1024 * 1024 + 1, 'x'), std::nullopt, "draft content exceeds the 8 MiB limit"},
        {"a", std::string("a\0b", 3), std::nullopt, "draft content contains a NUL byte"},
        {"a", "x", std::string(64, 'A'), "draft base revision is invalid"},
        {"a", "x", std::string(63, 'a'), "draft base revision is invalid"},
    };
    for (const auto& c : cases) {
        auto saved = save(c.path, c.content, c.revision);
        ASSERT_FALSE(saved) << c.path;
        EXPECT_EQ(saved.error(), c.message) << c.path;
    }
    // Exactly 8388608 bytes are still accepted; the table above refuses one byte more, so the two
    // together pin the limit.
    EXPECT_TRUE(save("a", std::string(8 * 1024 * 1024, 'x')));
    // An id of 129 characters is refused for its form. Were it merely looked up, the answer would
    // be the one on the next line.
    EXPECT_EQ(save("a", "x", std::nullopt, std::string(129, 'w')).error(), "workspace id is invalid");
    EXPECT_EQ(save("a", "x", std::nullopt, "missing").error(), "workspace was not found");
}

TEST_F(EditorDrafts, StoredFilesThatAreNotDraftsAreRefusedAndKept)
{
    // A real save first creates the folder and the file, which the steps below then overwrite in
    // place.
    ASSERT_TRUE(save("a.txt", "x"));
    auto path = draft_of("w", "a.txt");

    write_file(path, R"({"workspaceId":"w","relativePath":"a.txt","content":"x","updatedAt":1,"extra":1})");
    auto extra = load("a.txt");
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().starts_with("stored draft record is invalid: ")) << extra.error();
    EXPECT_TRUE(fs::exists(path));

    // The record names "content" twice; accepting it would mean silently choosing one of two
    // texts.
    write_file(path, R"({"workspaceId":"w","relativePath":"a.txt","content":"x","content":"y","updatedAt":1})");
    auto twice = load("a.txt");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("stored draft record is invalid: ")) << twice.error();
    write_file(path, R"({"workspaceId":"w","relativePath":"a.txt","content":"x","updatedAt":1} x)");
    EXPECT_TRUE(load("a.txt").error().starts_with("stored draft record is invalid: "));

    // This record is well formed but names b.txt in the file that belongs to a.txt, so the key
    // inside must be checked against the request.
    write_file(path, R"({"workspaceId":"w","relativePath":"b.txt","content":"x","updatedAt":1})");
    EXPECT_EQ(load("a.txt").error(), "stored draft key does not match the requested file");

    fs::remove(path);
    write_file(temp_ / "elsewhere.json", R"({"workspaceId":"w","relativePath":"a.txt","content":"x","updatedAt":1})");
    // The link's target is a valid record for a.txt, so the refusal can only come from the link
    // itself.
    fs::create_symlink(temp_ / "elsewhere.json", path);
    EXPECT_EQ(load("a.txt").error(), "stored draft record is not a regular file");

    fs::remove_all(folder());
    fs::create_directories(temp_ / "elsewhere");
    fs::create_directory_symlink(temp_ / "elsewhere", folder());
    EXPECT_EQ(save("a.txt", "x").error(), "draft directory cannot be a symlink");
    EXPECT_EQ(load("a.txt").error(), "draft directory cannot be a symlink");
    EXPECT_EQ(remove("a.txt").error(), "draft directory cannot be a symlink");
    // Still empty, so the refused save wrote nothing through the link.
    EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
}

}  // namespace
}  // namespace qm
