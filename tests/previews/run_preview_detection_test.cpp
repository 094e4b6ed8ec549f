// What a run's preview shows, decided from a real worktree folder.

#include "previews/run_preview_detection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Paths = std::vector<std::string>;

// A changed file counts as one hit for each folder above it. More hits rank first, then the deeper
// folder, and the root, written as an empty string, comes after the rest.
TEST(RunPreviewDetection, CandidatesRankByHitsThenDepthWithTheRootLast)
{
    // Both files lie under apps/web and apps, so each has two hits and the deeper one leads;
    // apps/web/src has one.
    EXPECT_EQ(collect_preview_app_candidates({"apps/web/src/App.tsx", "apps/web/index.ts"}, ""),
              (Paths{"apps/web", "apps", "apps/web/src", ""}));
    // A folder named in the text is a candidate itself, along with its parents. The comma and full
    // stop are not part of the names, and myapps/x does not match because apps starts inside a
    // word.
    EXPECT_EQ(collect_preview_app_candidates({}, "Fix packages/ui/src, then apps/site. Not myapps/x."),
              (Paths{"packages/ui/src", "packages/ui", "apps/site", "packages", "apps", ""}));
    // Absolute paths, paths through ".." and drive letters add no candidate, while backslashes are
    // read as separators.
    EXPECT_EQ(collect_preview_app_candidates({"/etc/passwd", "../up/x.js", "C:/win/x.js", "a\\b\\c.js"}, ""),
              (Paths{"a/b", "a", ""}));

    Paths many;
    for (int i = 0; i < 600; ++i)
        many.push_back("d" + std::to_string(i) + "/f.js");
    // d0 now has two hits against one for the other folders. Of the 600 folders 512 are kept, and
    // the root makes 513.
    many.push_back("d0/g.js");
    auto candidates = collect_preview_app_candidates(many, "");
    EXPECT_EQ(candidates.size(), 513u);
    EXPECT_EQ(candidates.front(), "d0");
    EXPECT_EQ(candidates.back(), "");

    struct Invalid {
        Paths paths;
        std::string text;
    };
    // Each entry breaks one limit: too many paths, a path too long, a NUL in a path, a NUL in the
    // text, a text too long. The explicit lengths keep the NUL inside the string.
    const std::vector<Invalid> invalid = {
        {Paths(2049, "a/b.js"), ""},  {{std::string(4097, 'a')}, ""}, {{std::string("a\0b", 3)}, ""},
        {{}, std::string("x\0y", 3)}, {{}, std::string(65'537, 'x')},
    };
    for (const auto& c : invalid) {
        // Refused input gives an empty list, without even the root, so the two searches below have
        // no folder to fall back on.
        EXPECT_TRUE(collect_preview_app_candidates(c.paths, c.text).empty());
        EXPECT_FALSE(detect_preview_command("/tmp", c.paths, c.text));
        EXPECT_FALSE(find_static_preview_root("/tmp", c.paths, c.text));
    }
}

TEST(RunPreviewDetection, TheCommandFollowsThePackageManagerAndTheFirstKnownScript)
{
    struct Case {
        std::string manifest;
        std::optional<std::string> command;
    };
    // The manager is the part before "@", matched with its case, so "Pnpm@9" falls back to npm.
    // dev goes before start, build is no preview, and a script whose value is not a string does
    // not count.
    const std::vector<Case> cases = {
        {R"({"packageManager":"pnpm@9.1.0","scripts":{"dev":"vite","start":"x"}})", "corepack pnpm dev"},
        {R"({"scripts":{"start":"node server.js"}})", "npm start"},
        {R"({"packageManager":"bun","scripts":{"preview":"vite preview","build":"vite build"}})", "bun run preview"},
        {R"({"packageManager":"yarn@4.0.0","scripts":{"preview":"x"}})", "corepack yarn preview"},
        {R"({"packageManager":"Pnpm@9","scripts":{"dev":"x"}})", "npm run dev"},
        {R"({"packageManager":"npm@10","scripts":{"dev":"x"}})", "npm run dev"},
        {R"({"scripts":{"build":"x","dev":5,"start":{}}})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "package.json", c.manifest);
        EXPECT_EQ(detect_preview_command(dir.path().string(), {}, ""), c.command) << c.manifest;
    }
    EXPECT_FALSE(detect_preview_command("/nonexistent/root", {}, ""));
}

TEST(RunPreviewDetection, AnAppFolderInheritsTheRootsPackageManagerAndIsQuotedForTheShell)
{
    TempDir dir;
    // The root manifest has no scripts and only supplies the manager. The "--" in the command
    // keeps cd from reading a folder name as an option.
    write_file(dir / "package.json", R"({"packageManager":"yarn@4.1.0"})");
    write_file(dir / "apps" / "web" / "package.json", R"({"scripts":{"dev":"vite"}})");
    EXPECT_EQ(detect_preview_command(dir.path().string(), {"apps/web/src/main.ts"}, ""),
              "cd -- 'apps/web' && corepack yarn dev");

    // Folder names that a shell would read as code stay literal.
    const std::vector<std::string> folders = {"it's-app", "a$(touch pwned)", "b`touch pwned`", "c\nd", "e \"q\""};
    for (const auto& folder : folders) {
        TempDir work;
        write_file(work / folder / "package.json", R"({"scripts":{"start":"x"}})");
        auto command = detect_preview_command(work.path().string(), {folder + "/index.js"}, "");
        ASSERT_TRUE(command) << folder;
        // The shell changes into exactly that folder and runs nothing else.
        std::string probe = command->substr(0, command->find(" && ")) + " && pwd > ../where";
        fs::create_directories(work / "x");
        // Only the cd part of the command is run. The folder is one level deep, so "../where"
        // lands in the work folder.
        std::string script = "cd '" + work.path().string() + "' && " + probe;
        pid_t child = ::fork();
        // If the exec fails, _exit ends the child without running the test program's exit handlers
        // or flushing its copied buffers.
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(testing::read_file(work / "where"), (fs::canonical(work.path()) / folder).string() + "\n") << folder;
        // A substitution in the cd argument would run before the folder changes and leave its file
        // in the work folder, so both places are checked.
        EXPECT_FALSE(fs::exists(work / folder / "pwned")) << folder;
        EXPECT_FALSE(fs::exists(work / "pwned")) << folder;
    }
    // A quote cannot be escaped inside single quotes: the string is closed, an escaped quote is
    // added and the string is opened again.
    EXPECT_EQ(shell_single_quoted("it's"), "'it'\\''s'");
}

TEST(RunPreviewDetection, ManifestsOutsideTheWorktreeOrTooLargeAreIgnored)
{
    TempDir outside;
    write_file(outside / "package.json", R"({"scripts":{"dev":"evil"}})");
    TempDir dir;
    fs::create_directories(dir / "app");
    fs::create_symlink(outside / "package.json", dir / "app" / "package.json");
    EXPECT_FALSE(detect_preview_command(dir.path().string(), {"app/x.js"}, ""));
    std::string big = R"({"scripts":{"dev":"x"},"pad":")";
    // The padding fills the text to one byte over 1 MiB, with 2 bytes kept for the closing quote
    // and brace. The JSON stays valid and has a dev script, so only its size can rule it out.
    big += std::string(1'048'577 - big.size() - 2, 'p') + "\"}";
    ASSERT_EQ(big.size(), 1'048'577u);
    write_file(dir / "package.json", big);
    EXPECT_FALSE(detect_preview_command(dir.path().string(), {}, ""));
}

TEST(RunPreviewDetection, StaticPagesComeFromTheBestFolderThenFromChangedPages)
{
    TempDir dir;
    write_file(dir / "index.html", "root");
    write_file(dir / "apps" / "site" / "index.html", "site");
    // The root has a page too, but apps/site holds the changed file and ranks before it.
    EXPECT_EQ(find_static_preview_root(dir.path().string(), {"apps/site/style.css"}, ""), "apps/site/index.html");
    EXPECT_EQ(find_static_preview_root(dir.path().string(), {}, ""), "index.html");

    // There is no index.html here, so the answer can only come from the changed paths themselves.
    TempDir pages;
    write_file(pages / "docs" / "Guide.HTML", "guide");
    write_file(pages / "docs" / "old.htm", "old");
    EXPECT_EQ(find_static_preview_root(pages.path().string(), {"./docs/Guide.HTML", "docs/notes.md"}, ""),
              "docs/Guide.HTML");
    // Only the html ending counts, in either case. The next two paths do lead to the existing
    // page, but one goes through ".." and the other is absolute; the last call passes a file as
    // the root.
    EXPECT_FALSE(find_static_preview_root(pages.path().string(), {"docs/old.htm"}, ""));
    EXPECT_FALSE(find_static_preview_root(pages.path().string(), {"docs/../docs/Guide.HTML"}, ""));
    EXPECT_FALSE(find_static_preview_root(pages.path().string(), {(pages / "docs" / "Guide.HTML").string()}, ""));
    EXPECT_FALSE(find_static_preview_root((pages / "docs" / "Guide.HTML").string(), {}, ""));
}

}  // namespace
}  // namespace qm
