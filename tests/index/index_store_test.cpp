/*
 * Tests the storage functions beneath the index directly, with no worker or scan involved. Files
 * are stored from records built in memory, then read back through the counts, the search or the
 * fixture's text rows. The path and workspace id rules are checked on their own, without a store.
 * One test covers the page cache size that scans share on the database connection.
 */
#include "index/index_store.h"

#include "index_fixture.h"
#include "storage/database.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm {
namespace {

using testing::IndexFixture;

class IndexStore : public IndexFixture {
protected:
    // The names f0, f1 and so on keep the symbols of one file distinct; their positions are all
    // the same, as no test here looks at them.
    FileIndexRecord record(const std::string& path, std::size_t symbols, std::size_t imports = 0)
    {
        FileIndexRecord r{path, IndexLanguage::Rust, {}, {}};
        for (std::size_t i = 0; i < symbols; ++i)
            r.symbols.push_back({"function", "f" + std::to_string(i), 1, 1, 2, 2});
        // Import lines start at 1. The cast is there because a narrowing conversion is an error
        // inside braces.
        for (std::size_t i = 0; i < imports; ++i)
            r.imports.push_back({"use", "crate::m" + std::to_string(i), static_cast<std::uint32_t>(i + 1)});
        return r;
    }
};

TEST(IndexPaths, RelativePathRule)
{
    struct Case {
        std::string path;
        bool accepted;
    };
    // Both limits are tried: 4096 characters pass and 4097 do not. The trailing slash in "a/b.rs/"
    // leaves an empty last part, refused like the one in "a//b.rs".
    const Case cases[] = {
        {"src/x.rs", true},
        {"src\\x.rs", true},
        {"src/../x.rs", false},
        {"/x.rs", false},
        {"a//b.rs", false},
        {"a/./b.rs", false},
        {"C:x.rs", false},
        {"", false},
        {"a/b.rs/", false},
        {"tab\there.rs", false},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_index_relative_path(c.path).has_value(), c.accepted) << c.path;
    // The longest accepted id has 256 characters. Unlike a path, an id may contain neither kind of
    // slash.
    EXPECT_TRUE(is_index_workspace_id(std::string(256, 'w')));
    for (std::string bad :
         {std::string(), std::string(257, 'w'), std::string("a/b"), std::string("a\\b"), std::string("a\nb")})
        EXPECT_FALSE(is_index_workspace_id(bad)) << bad;
}

TEST_F(IndexStore, ReplacesAFilesRowsAndCascadesTheirRemoval)
{
    auto stored = store_indexed_file(database(), workspace_id, record("src/lib.rs", 3, 2), "rev-1", 10, "indexed",
                                     std::nullopt);
    ASSERT_TRUE(stored) << stored.error().debug_string();
    EXPECT_EQ(stored->symbols, 3u);
    EXPECT_EQ(stored->imports, 2u);
    // Fewer symbols on the second store: none of the old rows stay.
    ASSERT_TRUE(
        store_indexed_file(database(), workspace_id, record("src/lib.rs", 1), "rev-2", 4, "indexed", std::nullopt));
    auto counts = count_workspace_index(database(), workspace_id);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->files, 1u);
    EXPECT_EQ(counts->symbols, 1u);
    EXPECT_EQ(counts->imports, 0u);
    auto rows = index_rows(workspace_id);
    // The file line comes first because "file|" sorts before "import|" and "symbol|". It ends in a
    // bar because no error text is stored.
    EXPECT_EQ(rows.front(), "file|src/lib.rs|rev-2|4|\"rust\"|indexed|");

    EXPECT_EQ(remove_indexed_file(database(), workspace_id, "src/lib.rs"), true);
    // Removing a file that has no row is not an error; it only answers false.
    EXPECT_EQ(remove_indexed_file(database(), workspace_id, "src/lib.rs"), false);
    // index_rows reads the symbol table too, so an empty result shows that the file's symbol went
    // with it.
    EXPECT_TRUE(index_rows(workspace_id).empty());
}

TEST_F(IndexStore, RefusesInvalidValuesAndHiddenWorkspaces)
{
    using Kind = StorageError::Kind;
    // Busy stands in for success here. No check expects it, so a store that is wrongly accepted
    // fails.
    auto kind_of = [](const Result<StoredFileCounts, StorageError>& r) { return r ? Kind::Busy : r.error().kind(); };
    EXPECT_EQ(kind_of(
                  store_indexed_file(database(), workspace_id, record("a:b.rs", 1), "r", 1, "indexed", std::nullopt)),
              Kind::Validation);
    EXPECT_EQ(kind_of(store_indexed_file(database(), workspace_id, record("a.rs", 1), "", 1, "indexed", std::nullopt)),
              Kind::Validation);
    // The status "error" is given here without any error text.
    EXPECT_EQ(kind_of(store_indexed_file(database(), workspace_id, record("a.rs", 1), "r", 1, "error", std::nullopt)),
              Kind::Validation);
    EXPECT_EQ(kind_of(
                  store_indexed_file(database(), workspace_id, record("a.rs", 1), "r", -1, "indexed", std::nullopt)),
              Kind::Validation);
    // The values stored next are valid in themselves, so only the hidden workspace can be the
    // cause of the refusal.
    hide_workspace(workspace_id);
    EXPECT_EQ(kind_of(store_indexed_file(database(), workspace_id, record("a.rs", 1), "r", 1, "indexed", std::nullopt)),
              Kind::Validation);
    EXPECT_TRUE(index_rows(workspace_id).empty());
}

TEST_F(IndexStore, RemovesOnlyUnseenFiles)
{
    for (const char* path : {"a.rs", "b.rs", "c/d.rs"})
        ASSERT_TRUE(store_indexed_file(database(), workspace_id, record(path, 1), "r", 1, "indexed", std::nullopt));
    // The list names the paths that were seen; everything else goes. The result counts files, so 2
    // and not 4, although each file also had a symbol.
    auto removed = remove_unseen_indexed_files(database(), workspace_id, {"b.rs"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(indexed_paths(workspace_id), std::vector<std::string>{"b.rs"});
}

TEST_F(IndexStore, ScansHoldALargerPageCacheUntilTheLastOneEnds)
{
    // Takes and drops the lock on each call, so the scan objects can use the database in between.
    // SQLite keeps this setting per connection.
    auto cache_size = [&] {
        auto guard = lock_storage(database());
        EXPECT_TRUE(guard);
        auto read = (*guard)->prepare("PRAGMA cache_size");
        EXPECT_TRUE(read && *read->step());
        return *read->int64(0);
    };
    {
        auto guard = lock_storage(database());
        ASSERT_TRUE(guard);
        ASSERT_TRUE((*guard)->execute("PRAGMA cache_size = -700"));
    }
    // SQLite reads a negative cache size as KiB and a positive one as a number of pages, hence the
    // sign.
    const std::int64_t raised = -INDEX_SCAN_PAGE_CACHE_KIB;
    {
        // An optional, so that the first scan can end before the second although it was created
        // earlier.
        std::optional<IndexScanPageCache> first(std::in_place, database());
        EXPECT_EQ(cache_size(), raised);
        {
            IndexScanPageCache second(database());
            EXPECT_EQ(cache_size(), raised);
            first.reset();
            // The other scan still writes.
            EXPECT_EQ(cache_size(), raised);
        }
        // The size comes back when the last holder ends, whichever started first.
        EXPECT_EQ(cache_size(), -700);
    }
    // A later scan raises it again and gives the same size back.
    {
        IndexScanPageCache again(database());
        EXPECT_EQ(cache_size(), raised);
    }
    EXPECT_EQ(cache_size(), -700);
    // A connection that already has a larger cache keeps it.
    {
        auto guard = lock_storage(database());
        ASSERT_TRUE(guard);
        // Has to stay larger than INDEX_SCAN_PAGE_CACHE_KIB, or this case would no longer show a
        // larger cache being kept.
        ASSERT_TRUE((*guard)->execute("PRAGMA cache_size = -40000"));
    }
    {
        IndexScanPageCache larger(database());
        EXPECT_EQ(cache_size(), -40000);
    }
    EXPECT_EQ(cache_size(), -40000);
}

TEST_F(IndexStore, SearchesNamesAndSourcesAsLiteralSubstrings)
{
    FileIndexRecord r{"src/lib.rs", IndexLanguage::Rust, {}, {}};
    // "_" and "%" are wildcards in LIKE: unescaped, "a_b" would also find "axb", and "100%" would
    // also find "crate::1000".
    for (const char* name : {"a_b", "axb", "Parse_all", "parser"})
        r.symbols.push_back({"function", name, 1, 1, 1, 9});
    r.imports.push_back({"use", "crate::100%", 1});
    r.imports.push_back({"use", "crate::1000", 2});
    ASSERT_TRUE(store_indexed_file(database(), workspace_id, r, "r", 1, "indexed", std::nullopt));
    auto names = [&](const std::string& query, std::uint32_t limit = 50) {
        std::vector<std::string> out;
        auto matches = query_workspace_index(database(), workspace_id, index_like_pattern(query), limit);
        EXPECT_TRUE(matches);
        for (const auto& s : matches->symbols)
            out.push_back(s.name);
        for (const auto& i : matches->imports)
            out.push_back(i.source);
        return out;
    };
    EXPECT_EQ(names("a_b"), std::vector<std::string>{"a_b"});
    EXPECT_EQ(names("100%"), std::vector<std::string>{"crate::100%"});
    // LIKE ignores the case of ASCII letters.
    EXPECT_EQ(names("PARSE"), (std::vector<std::string>{"Parse_all", "parser"}));
    EXPECT_EQ(names("a", 1).size(), 2u);  // one symbol and one import
    // Without the C++ escapes, the input a\%_ becomes %a\\\%\_%: each special character gets a
    // backslash, and the outer percent signs make it a substring search.
    EXPECT_EQ(index_like_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

}  // namespace
}  // namespace qm
