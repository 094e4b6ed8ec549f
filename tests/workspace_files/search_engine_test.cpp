/*
 * Runs the workspace search over real folder trees, and checks the path scores and the natural
 * ordering on plain strings. A tree test writes files below a canonical root and calls search(),
 * which hands the walk a sink and keeps the hits in the order they arrive. The walk's own result
 * is kept beside them, because truncation and the reason for stopping are reported there and
 * cannot be read from the hits. Where a callback's answer is itself under test, the walk is called
 * directly.
 */
#include "workspace_files/search_engine.h"

#include "support/temp_dir.h"
#include "workspace_files/search_text.h"
#include "workspace_files/workspace_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Searched {
    SearchWalkResult walk;
    std::vector<WorkspaceSearchResult> hits;
    // Keeps the order in which the sink received the hits, so comparing the whole vector also
    // checks the order.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> paths;
        for (const auto& hit : hits)
            paths.push_back(hit.relative_path);
        return paths;
    }
};

struct Tree {
    TempDir temp;
    fs::path root;

    Tree()
    {
        fs::create_directories(temp / "ws");
        root = canonical_workspace_root(temp / "ws").value();
    }

    // The stop callback never asks to stop and the sink accepts every hit, so a search made here
    // ends only at the end of the walk or at one of the limits.
    Searched search(std::string_view query, WorkspaceSearchMode mode, const SearchLimits& limits = {})
    {
        Searched out;
        out.walk = search_workspace_tree(
            root, query, mode, [] { return false; },
            [&](WorkspaceSearchResult&& hit) {
                out.hits.push_back(std::move(hit));
                return true;
            },
            limits);
        return out;
    }
};

TEST(SearchEngine, ContentHitsTheFirstMatchingLineOfEachFile)
{
    Tree t;
    write_file(t.root / "a.txt", "one\ntwo\nneedle here\nfour\nfive\nsix\nseven\neight\nneedle again\n");
    // The column is counted in the untrimmed line: four spaces and "Return " make 11 bytes, so the
    // match starts at 12. The preview loses the indentation and the carriage return.
    write_file(t.root / "b.txt", "    Return Value;\r\nnext\n");
    write_file(t.root / "value.md", "nothing\n");
    // The NUL is appended as a separate string because a plain literal would end at it. It makes
    // the content binary, so this file can be found by its name only.
    write_file(t.root / "value.bin", std::string("value") + std::string(1, '\0'));
    // The literal is split because the "b" would otherwise be read as another digit of the hex
    // escape.
    write_file(t.root / "wide.txt", "\xC3\x84"
                                    "b Value\n");
    write_file(t.root / "tail.txt", "a value \xff\n");
    // Lowercased, the Kelvin sign is an ASCII "k": the match is found in the
    // lowercased text only.
    write_file(t.root / "kelvin.txt", "\xE2\x84\xAA"
                                      "ey\nkey value\n");
    // Both this path and the link below match "value" by name, yet neither may appear among the
    // six files expected further down.
    write_file(t.root / "skip/node_modules/value.txt", "value\n");
    fs::create_symlink(t.root / "b.txt", t.root / "value-link.txt");

    auto needle = t.search("needle", WorkspaceSearchMode::Content);
    ASSERT_EQ(needle.hits.size(), 1u);
    EXPECT_EQ(needle.hits[0].line, 3u);
    EXPECT_EQ(needle.hits[0].column, 1u);
    EXPECT_EQ(needle.hits[0].preview, "needle here");

    auto value = t.search("value", WorkspaceSearchMode::Content);
    std::map<std::string, WorkspaceSearchResult> by_path;
    for (auto& hit : value.hits)
        by_path[hit.relative_path] = hit;
    ASSERT_EQ(by_path.size(), 6u) << ::testing::PrintToString(value.paths());
    // The invalid byte is shown as the replacement character U+FFFD, which is three bytes in
    // UTF-8.
    EXPECT_EQ(by_path["tail.txt"].preview, "a value \xEF\xBF\xBD");
    EXPECT_EQ(by_path["kelvin.txt"].line, 2u);
    auto key = t.search("key", WorkspaceSearchMode::Content);
    ASSERT_EQ(key.hits.size(), 1u);
    EXPECT_EQ(key.hits[0].line, 1u);
    EXPECT_EQ(key.hits[0].column, 1u);
    EXPECT_EQ(by_path["b.txt"].column, 12u);
    EXPECT_EQ(by_path["b.txt"].preview, "Return Value;");
    // Only the name matches: no line, column or preview.
    EXPECT_FALSE(by_path["value.md"].line);
    EXPECT_FALSE(by_path["value.md"].preview);
    EXPECT_FALSE(by_path["value.bin"].line);
    // Columns count bytes of the lowercased line.
    EXPECT_EQ(by_path["wide.txt"].column, 5u);
    EXPECT_EQ(by_path["wide.txt"].preview, "\xC3\x84"
                                           "b Value");
    EXPECT_EQ(value.walk.outcome, SearchWalkOutcome::Finished);
    EXPECT_FALSE(value.walk.truncated);
}

TEST(SearchEngine, ContentSizeLimitsAndBinaryProbe)
{
    Tree t;
    std::string exact(1024 * 1024, 'x');
    // The match is the very end of a file of exactly 1 MiB, so it is found only if the file is
    // read whole. One more byte, as in over.txt, and the content is not searched.
    exact.replace(exact.size() - 4, 4, "hit\n");
    write_file(t.root / "exact.txt", exact);
    write_file(t.root / "over.txt", exact + "x");
    std::string probe(9000, 'x');
    // The match stands at byte 100, well before either NUL, so only the position of the NUL
    // decides whether the file counts as text.
    probe.replace(100, 3, "hit");
    auto nul_at = [&](std::size_t at) {
        auto bytes = probe;
        bytes[at] = '\0';
        return bytes;
    };
    // The probe covers the first 8000 bytes, offsets 0 to 7999. A NUL at 7999 is the last one
    // noticed, and one at 8000 goes unnoticed.
    write_file(t.root / "nul7999.txt", nul_at(7999));
    write_file(t.root / "nul8000.txt", nul_at(8000));
    auto found = t.search("hit", WorkspaceSearchMode::Content);
    auto list = found.paths();
    std::set<std::string> paths(list.begin(), list.end());
    EXPECT_EQ(paths, (std::set<std::string>{"exact.txt", "nul8000.txt"}));
}

TEST(SearchEngine, ContentStopsAtTheHitLimitBreadthFirst)
{
    Tree t;
    // 30 files in each of five folders, all matching, against a default limit of 100 hits.
    for (int i = 0; i < 150; ++i)
        write_file(t.root / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt"), "ab\n");
    auto found = t.search("ab", WorkspaceSearchMode::Content);
    EXPECT_EQ(found.hits.size(), 100u);
    EXPECT_TRUE(found.walk.truncated);
    EXPECT_EQ(found.walk.outcome, SearchWalkOutcome::LimitReached);

    // When the last hit comes from the walk's last entry, nothing was cut.
    Tree exact;
    for (int i = 0; i < 3; ++i)
        write_file(exact.root / ("f" + std::to_string(i) + ".txt"), "ab\n");
    // The limit equals the number of matches. Reaching it must not count as truncation when the
    // walk has nothing further to offer.
    auto all = exact.search("ab", WorkspaceSearchMode::Content, SearchLimits{3});
    EXPECT_EQ(all.hits.size(), 3u);
    EXPECT_FALSE(all.walk.truncated);
}

// Files are read ahead of the walk on several threads; hits still come in
// the walk's order, with the line of each file.
TEST(SearchEngine, ContentReadAheadKeepsTheWalkOrder)
{
    Tree t;
    for (int i = 0; i < 700; ++i) {
        std::string text;
        for (int line = 1; line <= 10; ++line)
            text += line == 1 + i % 10 && i % 3 == 0 ? "the Needle\n" : "hay\n";
        write_file(t.root / ("f" + std::to_string(i)), text);
    }
    // The walk is expected to follow the order in which the system lists the folder, which is
    // neither sorted nor known beforehand. It is therefore read here, after the last file has been
    // written.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(t.root))
        listed.push_back(entry.path().filename().string());
    std::vector<std::string> expected;
    for (const auto& name : listed)
        if (std::stoi(name.substr(1)) % 3 == 0 && expected.size() < 100)
            expected.push_back(name);

    auto found = t.search("needle", WorkspaceSearchMode::Content);
    EXPECT_EQ(found.paths(), expected);
    // The expected line is worked out again from the file's name, so a line that belongs to
    // another file read at the same time would be noticed.
    for (const auto& hit : found.hits)
        EXPECT_EQ(hit.line, 1u + std::stoi(hit.relative_path.substr(1)) % 10) << hit.relative_path;
    EXPECT_TRUE(found.walk.truncated);
}

TEST(SearchEngine, FilesAndMentionsOrder)
{
    Tree t;
    for (auto name : {"file10.txt", "file9.txt", "File1.txt", "main", "src/main.rs", "src.rs"})
        write_file(t.root / name, "x");
    fs::create_directories(t.root / "node_modules/pkg");
    write_file(t.root / "node_modules/pkg/index.js", "x");
    fs::create_symlink(t.root / "main", t.root / "main-link");

    // A blank query lists all files instead of none. Numbers compare by value and case is ignored;
    // the link and the contents of node_modules are left out.
    auto listed = t.search("   ", WorkspaceSearchMode::Files);
    EXPECT_EQ(listed.paths(),
              (std::vector<std::string>{"File1.txt", "file9.txt", "file10.txt", "main", "src.rs", "src/main.rs"}));
    auto main = t.search("main", WorkspaceSearchMode::Files);
    EXPECT_EQ(main.paths(), (std::vector<std::string>{"main", "src/main.rs"}));
    // Mentions also offer folders. Their relative path ends in a slash, while the name does not.
    auto mentions = t.search("src", WorkspaceSearchMode::Mentions);
    ASSERT_GE(mentions.hits.size(), 2u);
    EXPECT_EQ(mentions.hits[0].relative_path, "src/");
    EXPECT_EQ(mentions.hits[0].name, "src");
    EXPECT_EQ(mentions.hits[1].relative_path, "src.rs");
    // A skipped folder is reported but never entered.
    auto node = t.search("node", WorkspaceSearchMode::Mentions);
    EXPECT_EQ(node.paths(), (std::vector<std::string>{"node_modules/"}));
}

TEST(SearchEngine, FilesStopAtTheEntryLimit)
{
    Tree t;
    for (int i = 0; i < 12; ++i)
        write_file(t.root / ("f" + std::to_string(i)), "x");
    // The second limit counts visited entries. Ten of the twelve files are seen, far below the 100
    // hits allowed, so the truncation comes from the entries alone.
    auto found = t.search("", WorkspaceSearchMode::Files, SearchLimits{100, 10});
    EXPECT_EQ(found.hits.size(), 10u);
    EXPECT_TRUE(found.walk.truncated);
}

TEST(SearchEngine, StopAndRefusingSink)
{
    Tree t;
    for (int i = 0; i < 5; ++i)
        write_file(t.root / ("f" + std::to_string(i) + ".txt"), "ab\n");
    int taken = 0;
    // The sink takes the first hit and refuses the second. The refused hit has been counted as
    // well, hence 2, and the walk reports Stopped rather than LimitReached.
    auto walk = search_workspace_tree(
        t.root, "ab", WorkspaceSearchMode::Content, [] { return false; },
        [&](WorkspaceSearchResult&&) { return ++taken < 2; });
    EXPECT_EQ(walk.outcome, SearchWalkOutcome::Stopped);
    EXPECT_EQ(taken, 2);
    walk = search_workspace_tree(
        t.root, "ab", WorkspaceSearchMode::Content, [] { return true; }, [&](WorkspaceSearchResult&&) { return true; });
    EXPECT_EQ(walk.outcome, SearchWalkOutcome::Stopped);
}

TEST(SearchText, ScoresAndNaturalOrder)
{
    struct Score {
        std::string path;
        std::string query;
        std::optional<std::uint64_t> score;
    };
    // A lower score is a closer match: 0 for the whole path, 13 for the start of the file name, 37
    // inside it, 60 in a folder only and 107 for scattered letters. Backslashes and capitals make
    // no difference. A blank query has no score, so the listing of all files cannot depend on one.
    const Score scores[] = {
        {"main", "main", 0},         {"src/main.rs", "main", 13},     {"src/domain.rs", "main", 37},
        {"main/x.rs", "main", 60},   {"src/m_a_i_n.rs", "main", 107}, {"abc", "xyz", std::nullopt},
        {"a b", "  ", std::nullopt}, {"SRC\\Main.RS", "main", 13},
    };
    for (const auto& s : scores)
        EXPECT_EQ(path_query_score(s.path, s.query), s.score) << s.path << " " << s.query;

    // A negative result puts the first path before the second. Digits compare as numbers, so 2
    // precedes 10; when the values are equal, as in a01 and a001, fewer leading zeros come first.
    EXPECT_LT(natural_path_order("file2", "file10"), 0);
    EXPECT_EQ(natural_path_order("B.txt", "b.txt"), 0);
    EXPECT_LT(natural_path_order("a1", "a002"), 0);
    EXPECT_LT(natural_path_order("a01", "a001"), 0);
    EXPECT_GT(natural_path_order("file10", "file9"), 0);
    EXPECT_EQ(lowercase_text("\xC3\x84"
                             "BC"),
              "\xC3\xA4"
              "bc");
}

}  // namespace
}  // namespace qm
