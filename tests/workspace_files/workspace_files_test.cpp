/*
 * Checks reading, listing, stat and writing of files inside a workspace, on real folders with a
 * second folder outside that must stay out of reach. A read returns a revision computed from the
 * file's bytes, and a write hands it back so that changes made meanwhile are noticed; without a
 * revision the modification time takes its place. Most tests pass a relative path, which is
 * resolved on each call. The last one resolves once and then changes the folder, so that the steps
 * after the check are tested by themselves.
 */
#include "workspace_files/workspace_files.h"

#include "support/temp_dir.h"
#include "workspace_files/file_errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;

struct Workspace {
    TempDir temp;
    fs::path root;
    // Built from temp, which must therefore stay declared before it.
    fs::path outside = temp / "outside";

    Workspace()
    {
        fs::create_directories(temp / "ws");
        root = canonical_workspace_root(temp / "ws").value();
        write_file(outside / "secret.txt", "secret\n");
    }

    // Writes a file of exactly the given size, filled with "a" and so plain text, unless a NUL is
    // placed at the given offset.
    void sized(const std::string& relative, std::size_t size, std::optional<std::size_t> nul_at = {})
    {
        std::string bytes(size, 'a');
        if (nul_at)
            bytes[*nul_at] = '\0';
        write_file(root / relative, bytes);
    }
};

TEST(WorkspaceFiles, ReadClassifiesAndLimits)
{
    Workspace w;
    // Text may have 8 MiB and not a byte more. The 20 MiB image two lines below shows that images
    // have a larger limit; its bytes are the same "a"s, so the kind comes from the extension, in
    // either case.
    w.sized("exact.txt", 8 * MIB);
    w.sized("over.txt", 8 * MIB + 1);
    w.sized("big.PNG", 20 * MIB);
    // The two offsets lie on either side of the 8000-byte probe: a NUL at 7999 makes the file
    // binary, one at 8000 leaves it text.
    w.sized("data.bin", 9000, 7999);
    w.sized("late.bin", 9000, 8000);
    write_file(w.root / "doc.pdf", "%PDF");
    write_file(w.root / "empty.txt", "");
    write_file(w.root / "broken.txt", "a\xff"
                                      "b");
    fs::create_directories(w.root / "folder");

    struct Case {
        std::string path;
        std::string kind;
        std::string media_type;
        std::string encoding;
        // When set, the read must fail with exactly this error and the other columns are not
        // looked at.
        std::optional<CommandError> error = {};
    };
    const Case cases[] = {
        {"exact.txt", "text", "text/plain", "utf8"}, {"over.txt", "", "", "", WORKSPACE_FILE_TOO_LARGE},
        {"big.PNG", "image", "image/png", "base64"}, {"data.bin", "binary", "application/octet-stream", "utf8"},
        {"late.bin", "text", "text/plain", "utf8"},  {"doc.pdf", "binary", "application/pdf", "base64"},
        {"empty.txt", "text", "text/plain", "utf8"}, {"folder", "", "", "", WORKSPACE_FILE_NOT_REGULAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = read_workspace_file(w.root, c.path);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().code;
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->media_type, c.media_type);
        EXPECT_EQ(read->encoding, c.encoding);
    }

    auto binary = read_workspace_file(w.root, "data.bin").value();
    // An unrecognised binary file is reported without its content, whereas the PDF below is
    // delivered in base64.
    EXPECT_EQ(binary.content, "");
    auto pdf = read_workspace_file(w.root, "doc.pdf").value();
    EXPECT_EQ(pdf.content, "JVBERg==");
    auto empty = read_workspace_file(w.root, "empty.txt").value();
    // The SHA-256 of no bytes at all, so an empty file has an ordinary revision and can be written
    // back like any other.
    EXPECT_EQ(empty.revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty.size, 0u);
    auto broken = read_workspace_file(w.root, "broken.txt").value();
    EXPECT_EQ(broken.content, "a\xEF\xBF\xBD"
                              "b");
    // The content shows a replacement character, but the revision covers the bytes on disk. It
    // cannot be worked out from the returned text.
    EXPECT_EQ(broken.revision, sha256_hex("a\xff"
                                          "b"));
}

TEST(WorkspaceFiles, ReadThroughALinkNamesTheTarget)
{
    Workspace w;
    write_file(w.root / "target.md", "# target\n");
    fs::create_symlink("target.md", w.root / "link.txt");
    auto read = read_workspace_file(w.root, "link.txt").value();
    // The name comes from the link's target, while the relative path stays the one that was asked
    // for.
    EXPECT_EQ(read.name, "target.md");
    EXPECT_EQ(read.relative_path, "link.txt");
    EXPECT_EQ(read.media_type, "text/plain");
    EXPECT_EQ(read.content, "# target\n");
}

TEST(WorkspaceFiles, ListingOrderAndPaths)
{
    Workspace w;
    for (auto name : {"file10", "file2", "B.txt", "b.txt"})
        write_file(w.root / "src" / name, "x");
    fs::create_directories(w.root / "src/zeta");
    // A link to a folder is listed as a file with the link flag set, so it is sorted among the
    // files after the real folder.
    fs::create_directory_symlink(w.outside, w.root / "src/alink");

    // The trailing slash is dropped, otherwise the entries would come out as "src//zeta".
    auto entries = list_workspace_directory(w.root, "src/").value();
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.relative_path);
    // Folders first; "B.txt" and "b.txt" compare equal and keep the
    // listing's order, so only their place among the others is fixed.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "src/zeta");
    EXPECT_EQ(names[1], "src/alink");
    EXPECT_EQ(entries[1].kind, "file");
    EXPECT_TRUE(entries[1].is_symbolic_link);
    // Compared as a set because either order of these two is correct.
    EXPECT_EQ((std::set<std::string>{names[2], names[3]}), (std::set<std::string>{"src/B.txt", "src/b.txt"}));
    EXPECT_EQ(names[4], "src/file2");
    EXPECT_EQ(names[5], "src/file10");
    EXPECT_EQ(entries[0].absolute_path, (w.root / "src/zeta").string());

    // An empty path stands for the workspace itself, and its entries have no prefix.
    auto top = list_workspace_directory(w.root, "").value();
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].relative_path, "src");
    EXPECT_EQ(list_workspace_directory(w.root, "src/file2").error(), WORKSPACE_FILE_NOT_REGULAR);
}

TEST(WorkspaceFiles, Stat)
{
    Workspace w;
    write_file(w.root / "a.txt", "abc");
    fs::create_directories(w.root / "dir");
    fs::create_directory_symlink(w.outside, w.root / "out");

    // A missing file is a successful answer with unset fields, not an error. A path that leads out
    // of the workspace, checked last, is an error even here.
    auto missing = stat_workspace_file(w.root, "nope.txt").value();
    EXPECT_FALSE(missing.is_regular);
    EXPECT_FALSE(missing.size);
    EXPECT_FALSE(missing.modified_at);
    auto file = stat_workspace_file(w.root, "a.txt").value();
    EXPECT_TRUE(file.is_regular);
    EXPECT_EQ(file.size, 3u);
    auto folder = stat_workspace_file(w.root, "dir").value();
    EXPECT_FALSE(folder.is_regular);
    EXPECT_TRUE(folder.modified_at);
    EXPECT_EQ(stat_workspace_file(w.root, "out/secret.txt").error(), WORKSPACE_PATH_ESCAPE);
}

// Finds leftovers of unfinished writes by their name prefix. It looks in the given folder only,
// not below it.
std::vector<std::string> temporary_files(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".quillmarrow-write-"))
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(WorkspaceFiles, WriteChecksStalenessAndReplacesWhole)
{
    Workspace w;
    write_file(w.root / "run.sh", "echo one\n");
    ::chmod((w.root / "run.sh").c_str(), 0751);
    auto read = read_workspace_file(w.root, "run.sh").value();

    // The revision matches, so the modification time of 0 is not held against the write.
    auto written = write_workspace_file(w.root, "run.sh", "echo two\n", read.revision, 0);
    ASSERT_TRUE(written) << written.error().code;
    EXPECT_EQ(read_file(w.root / "run.sh"), "echo two\n");
    EXPECT_NE(written->revision, read.revision);
    struct stat info {};
    ::stat((w.root / "run.sh").c_str(), &info);
    // The content is replaced by a new file, so the old permission bits have to be carried over or
    // the script would no longer be executable.
    EXPECT_EQ(info.st_mode & 07777, 0751u);

    // Another program wrote meanwhile: the old revision is stale, and the
    // other content stays.
    write_file(w.root / "run.sh", "echo three\n");
    EXPECT_EQ(write_workspace_file(w.root, "run.sh", "mine", read.revision, 0).error(), WORKSPACE_FILE_STALE);
    EXPECT_EQ(read_file(w.root / "run.sh"), "echo three\n");
    // Without a revision the modification time decides.
    auto now = read_workspace_file(w.root, "run.sh").value();
    // One off from the real time is enough to be stale: the time must be equal, not merely recent.
    EXPECT_EQ(write_workspace_file(w.root, "run.sh", "mine", std::nullopt, now.modified_at + 1).error(),
              WORKSPACE_FILE_STALE);
    EXPECT_TRUE(write_workspace_file(w.root, "run.sh", "mine", std::nullopt, now.modified_at));

    // Writing replaces existing files only and does not create one.
    EXPECT_EQ(write_workspace_file(w.root, "new.txt", "x", std::nullopt, 0).error(), FILE_NOT_FOUND);
    // The time of 0 would be stale as well, so this answer shows that the size is checked first.
    EXPECT_EQ(write_workspace_file(w.root, "run.sh", std::string(8 * MIB + 1, 'a'), std::nullopt, 0).error(),
              WORKSPACE_FILE_TOO_LARGE);
    // The time is read afresh because the previous write changed it.
    EXPECT_TRUE(write_workspace_file(w.root, "run.sh", std::string(8 * MIB, 'a'), std::nullopt,
                                     read_workspace_file(w.root, "run.sh").value().modified_at));
    // Covers the refused writes as well as the successful ones: none may leave its temporary file
    // behind.
    EXPECT_TRUE(temporary_files(w.root).empty());
}

TEST(WorkspaceFiles, WriteThroughALinkReplacesTheLinkedFile)
{
    Workspace w;
    write_file(w.root / "docs/target.md", "old\n");
    fs::create_symlink("docs/target.md", w.root / "link.md");
    auto read = read_workspace_file(w.root, "link.md").value();
    auto written = write_workspace_file(w.root, "link.md", "new\n", read.revision, 0).value();
    EXPECT_EQ(written.name, "target.md");
    // Renaming the new file over the path as given would have turned the link into a regular file
    // and left the target with its old text.
    EXPECT_TRUE(fs::is_symlink(w.root / "link.md"));
    EXPECT_EQ(read_file(w.root / "docs/target.md"), "new\n");
}

// A link swapped in by another program after the path was checked leads
// neither the read nor the write out of the workspace.
TEST(WorkspaceFiles, ALinkSwappedInAfterTheCheckReachesNothingOutside)
{
    Workspace w;
    write_file(w.root / "notes.txt", "inside\n");
    // Resolved while notes.txt is still a regular file. The calls below use this result and do not
    // check the path again.
    auto file = resolve_workspace_file_path(w.root, "notes.txt", false).value();
    // The revision of the original content, so the write is attempted just as an editor would that
    // had read the file before the swap.
    auto revision = sha256_hex("inside\n");
    fs::remove(w.root / "notes.txt");
    fs::create_symlink(w.outside / "secret.txt", w.root / "notes.txt");

    auto read = read_resolved_workspace_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), WORKSPACE_PATH_ESCAPE);
    auto written = write_resolved_workspace_file(file, "overwritten\n", revision, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(read_file(w.outside / "secret.txt"), "secret\n");

    // The same swap between the checks and the rename replaces the link
    // itself, never the file it points to.
    ASSERT_TRUE(atomic_replace_file(file.folder_fd(), file.name(), "replaced\n"));
    EXPECT_EQ(read_file(w.outside / "secret.txt"), "secret\n");
    // A rename replaces the directory entry itself and does not follow it, so the link is gone and
    // a regular file stands in its place.
    EXPECT_FALSE(fs::is_symlink(w.root / "notes.txt"));
    EXPECT_EQ(read_file(w.root / "notes.txt"), "replaced\n");
    EXPECT_TRUE(temporary_files(w.root).empty());
}

}  // namespace
}  // namespace qm
