/*
 * Checks symbol and import extraction in two ways: against fixed expectations on small sources,
 * and against a second walk of tree-sitter trees that matches node types by name. symbols_of and
 * imports_of flatten the extraction's results into tuples, so whole lists compare with ==.
 * ByTypeName::run yields the same tuples, sorted by position, for the texts that
 * comparison_sources gathers. The last test runs both sides on several threads and reports
 * differences after joining them.
 */
#include "syntax/symbols.h"
#include "syntax/tree_memory.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

extern "C" {
// The grammars' entry points are C functions declared by hand; without C linkage their names would
// be mangled and not link.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace qm {
namespace {

using Symbol = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
using Import = std::tuple<std::string, std::string, std::uint32_t>;

// Keeps the order in which the extraction returns the symbols, so a comparison with a list checks
// the order too.
std::vector<Symbol> symbols_of(IndexLanguage language, std::string_view content)
{
    std::vector<Symbol> out;
    for (const auto& s : parse_symbols_and_imports(language, content).symbols)
        out.emplace_back(s.kind, s.name, s.start_line, s.start_column, s.end_line, s.end_column);
    return out;
}

std::vector<Import> imports_of(IndexLanguage language, std::string_view content)
{
    std::vector<Import> out;
    for (const auto& i : parse_symbols_and_imports(language, content).imports)
        out.emplace_back(i.kind, i.source, i.line);
    return out;
}

TEST(Symbols, LanguagesByExactExtension)
{
    struct Case {
        const char* path;
        std::optional<IndexLanguage> language;
    };
    // The match is case-sensitive and looks at the last path component: "main.RS" fails, a file
    // named just ".rs" has no extension, and the "rs" of the folder in "dir.rs/file" does not
    // count.
    const Case cases[] = {
        {"src/lib.rs", IndexLanguage::Rust},
        {"types/index.d.ts", IndexLanguage::TypeScript},
        {"ui/App.tsx", IndexLanguage::Tsx},
        {"main.RS", std::nullopt},
        {".rs", std::nullopt},
        {"dir.rs/file", std::nullopt},
        {"module.mts", std::nullopt},
        {"Makefile", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index_language_for_path(c.path), c.language) << c.path;
    EXPECT_EQ(index_language_name(IndexLanguage::Tsx), "tsx");
}

TEST(Symbols, RustDeclarationsAndUses)
{
    const char* source = "use std::io::{self, Read};\n"
                         "pub use a::b;\n"
                         "mod inner {\n    fn nested() {}\n}\n"
                         "struct Point { x: i32 }\n"
                         "impl Point {\n    fn new() -> Self { Point { x: 0 } }\n}\n"
                         "macro_rules! twice { () => {} }\n"
                         "const LIMIT: u32 = 3;\n";
    // Lines and columns start at 1 and the end column is one past the last character: the 23
    // characters of "struct Point { x: i32 }" run from 1 to 24. The impl block has no name field
    // and so gives no symbol of its own, while the function inside it does.
    EXPECT_EQ(symbols_of(IndexLanguage::Rust, source), (std::vector<Symbol>{{"module", "inner", 3, 1, 5, 2},
                                                                            {"function", "nested", 4, 5, 4, 19},
                                                                            {"struct", "Point", 6, 1, 6, 24},
                                                                            {"function", "new", 8, 5, 8, 40},
                                                                            {"macro", "twice", 10, 1, 10, 32},
                                                                            {"constant", "LIMIT", 11, 1, 11, 22}}));
    // The leading keyword and the final semicolon are dropped, but "pub use a::b" keeps its "use"
    // because the text does not begin with it.
    EXPECT_EQ(imports_of(IndexLanguage::Rust, source),
              (std::vector<Import>{{"use", "std::io::{self, Read}", 1}, {"use", "pub use a::b", 2}}));
}

TEST(Symbols, TypeScriptAndTsxDeclarationsAndImports)
{
    const char* source = "import { a } from './a';\n"
                         "export * from \"./b\";\n"
                         "export const x = 1;\n"
                         "interface Shape { area(): number }\n"
                         "type Id = string;\n"
                         "enum Color { Red }\n"
                         "abstract class Base {\n  abstract run(): void;\n  go() {}\n}\n"
                         "function main() {}\n";
    EXPECT_EQ(imports_of(IndexLanguage::TypeScript, source),
              (std::vector<Import>{{"import", "./a", 1}, {"export", "./b", 2}}));
    auto symbols = symbols_of(IndexLanguage::TypeScript, source);
    // Only kind and name are compared here; positions are left to the Rust and TSX expectations.
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& s : symbols)
        kinds.emplace_back(std::get<0>(s), std::get<1>(s));
    // Lexical declarations have no `name` field and abstract classes are a node
    // type of their own: neither becomes a symbol, their methods do.
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"interface", "Shape"},
                                                                       {"type", "Id"},
                                                                       {"enum", "Color"},
                                                                       {"method", "run"},
                                                                       {"method", "go"},
                                                                       {"function", "main"}}));
    // The markup needs the TSX grammar; the declaration is 42 characters long, hence end column
    // 43.
    EXPECT_EQ(symbols_of(IndexLanguage::Tsx, "function View() { return <div>{1}</div>; }\n"),
              (std::vector<Symbol>{{"function", "View", 1, 1, 1, 43}}));
}

TEST(Symbols, CapsNamesAndCountsAndToleratesBrokenFiles)
{
    std::string long_name(300, 'a');
    long_name.replace(254, 2, "é");  // a two-byte character across the 256-byte cut
    auto symbols = parse_symbols_and_imports(IndexLanguage::Rust, "fn " + long_name + "() {}\n").symbols;
    ASSERT_EQ(symbols.size(), 1u);
    // The two bytes of the accented letter sit at offsets 254 and 255, so it ends exactly at the
    // limit and the name keeps 256 bytes.
    EXPECT_EQ(symbols[0].name.size(), 256u);
    // With a limit of 3 the two-byte character would be split, so it is dropped whole and two
    // bytes remain. In the next check an invalid byte turns into the three-byte replacement
    // character U+FFFD.
    EXPECT_EQ(text_prefix("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(text_prefix("a\xFF", 10), "a\xEF\xBF\xBD");

    std::string many;
    for (int i = 0; i < 2500; ++i)
        many += "fn f" + std::to_string(i) + "() {}\n";
    // The cap keeps the first symbols in source order and drops the tail: of f0 to f2499, f0 to
    // f1999 stay.
    auto capped = parse_symbols_and_imports(IndexLanguage::Rust, many).symbols;
    ASSERT_EQ(capped.size(), MAX_INDEXED_SYMBOLS);
    EXPECT_EQ(capped.front().name, "f0");
    EXPECT_EQ(capped.back().name, "f1999");

    // A syntax error must not cost the declarations before it. What the parser recovers after the
    // error is left open, so only the first symbol is checked.
    auto broken = symbols_of(IndexLanguage::Rust, "fn ok() {}\nfn broken( {\nstruct After;\n");
    ASSERT_FALSE(broken.empty());
    EXPECT_EQ(std::get<1>(broken.front()), "ok");

    // Nesting deep enough to break the parser's runtime is not parsed at all.
    std::string deep(200000, '(');
    // Even the valid function f is missing from the result, which shows that the whole text is
    // turned down, not just the deep part.
    EXPECT_TRUE(
        parse_symbols_and_imports(IndexLanguage::TypeScript, "function f() {}\nlet x = " + deep + ";").symbols.empty());
    // The counterpart: 9000 balanced pairs are still within what gets parsed, so g is found. Its
    // inner "let x" has no name field and adds nothing, which leaves one symbol.
    std::string nested = "function g() { let x = " + std::string(9000, '(') + "1" + std::string(9000, ')') + "; }\n";
    EXPECT_EQ(parse_symbols_and_imports(IndexLanguage::TypeScript, nested).symbols.size(), 1u);
}

// The walk as the rules read, comparing node type names as strings: what
// the extraction must keep finding however it looks the types up.
struct ByTypeName {
    IndexLanguage language;
    // A view, not a copy: the text must outlive the walk, since node offsets are resolved against
    // it.
    std::string_view source;
    SymbolsAndImports found;

    // Returns null for a node type that is not indexed. A type listed here still gives no symbol
    // unless its node has a name field, which visit checks; impl_item and lexical_declaration are
    // such cases.
    static const char* kind_of(IndexLanguage language, std::string_view type)
    {
        static const std::vector<std::pair<std::string_view, const char*>> rust = {
            {"mod_item", "module"},       {"enum_item", "enum"},     {"impl_item", "impl"},
            {"type_item", "type"},        {"trait_item", "trait"},   {"const_item", "constant"},
            {"struct_item", "struct"},    {"static_item", "static"}, {"function_item", "function"},
            {"macro_definition", "macro"}};
        static const std::vector<std::pair<std::string_view, const char*>> typescript = {
            {"enum_declaration", "enum"},           {"class_declaration", "class"},
            {"method_definition", "method"},        {"abstract_method_signature", "method"},
            {"lexical_declaration", "variable"},    {"function_declaration", "function"},
            {"interface_declaration", "interface"}, {"type_alias_declaration", "type"}};
        for (const auto& [node_type, kind] : language == IndexLanguage::Rust ? rust : typescript)
            if (node_type == type)
                return kind;
        return nullptr;
    }

    std::string text(TSNode node, std::size_t limit) const
    {
        // Both offsets are clamped so that start <= end <= size, which keeps substr from throwing
        // and the length from wrapping around.
        auto start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
        auto end = std::clamp<std::size_t>(ts_node_end_byte(node), start, source.size());
        auto whole = source.substr(start, end - start);
        // Decoded whole, then cut.
        auto decoded = text_prefix(whole, whole.size() * 3 + 3);
        // The limit counts decoded bytes. An invalid byte can grow from one byte to three, so the
        // first pass gets room for three times the input and cuts nothing. For example, "a\xFF"
        // decodes to 4 bytes, and a limit of 3 then leaves "a".
        return text_prefix(decoded, limit);
    }

    // Handles a node before its children, so both lists fill in document order and the caps keep
    // the earliest finds. A declaration does not end the descent: nested functions and methods are
    // reached through their parents.
    void visit(TSNode node)
    {
        std::string_view type = ts_node_type(node);
        if (found.symbols.size() < MAX_INDEXED_SYMBOLS)
            if (const char* kind = kind_of(language, type)) {
                // The last argument is the byte length of "name". A missing or empty name gives no
                // symbol.
                TSNode name = ts_node_child_by_field_name(node, "name", 4);
                if (!ts_node_is_null(name))
                    if (auto text_of_name = text(name, 256); !text_of_name.empty()) {
                        auto a = ts_node_start_point(node);
                        auto b = ts_node_end_point(node);
                        // tree-sitter counts rows and columns from 0, and columns in bytes, so a
                        // node at the very start of the text becomes 1:1. The end point is already
                        // one past the node's last byte.
                        found.symbols.push_back({kind, text_of_name, a.row + 1, a.column + 1, b.row + 1, b.column + 1});
                    }
            }
        if (found.imports.size() < MAX_INDEXED_IMPORTS) {
            // An import is recorded at the line where its statement starts, even if the quoted
            // source stands on a later line.
            auto line = ts_node_start_point(node).row + 1;
            if (language == IndexLanguage::Rust && type == "use_declaration") {
                // The cut comes before the trimming, so the keyword counts towards the 512 bytes:
                // "use " followed by 600 x's leaves 508 x's, and the semicolon is already gone.
                auto kept = text(node, 512);
                std::string_view rest = kept;
                // The order of these loops shapes the result. Blanks are trimmed last, so the
                // blank after the first "use" stops this loop: "use use a::b;" becomes "use a::b",
                // not "a::b". Blanks before the semicolon go as well, because the semicolon is
                // removed first.
                while (rest.starts_with("use"))
                    rest.remove_prefix(3);
                while (rest.ends_with(';'))
                    rest.remove_suffix(1);
                while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
                    rest.remove_prefix(1);
                while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
                    rest.remove_suffix(1);
                if (!rest.empty())
                    found.imports.push_back({"use", std::string(rest), line});
            } else if (language != IndexLanguage::Rust && (type == "import_statement" || type == "export_statement")) {
                // Looks at direct children only, so a string deeper in the statement, such as a
                // value in an exported declaration, is not taken for a module name.
                for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
                    TSNode child = ts_node_child(node, i);
                    std::string_view child_type = ts_node_type(child);
                    if (child_type != "string" && child_type != "string_fragment")
                        continue;
                    auto quoted = text(child, 512);
                    // Strips quote characters from both ends: in the five characters './a' with
                    // its quotes, the first other character is at 1 and the last at 3, which gives
                    // the 3 characters ./a. An empty pair of quotes finds none and records
                    // nothing.
                    auto first = quoted.find_first_not_of("'\"`");
                    if (first != std::string::npos)
                        found.imports.push_back({type == "import_statement" ? "import" : "export",
                                                 quoted.substr(first, quoted.find_last_not_of("'\"`") - first + 1),
                                                 line});
                    // The first string settles the statement, even an empty one, so a statement
                    // gives at most one import.
                    break;
                }
            }
        }
        // The walk may end early only when both lists are full; with one full, the rest of the
        // tree can still add to the other.
        if (found.symbols.size() >= MAX_INDEXED_SYMBOLS && found.imports.size() >= MAX_INDEXED_IMPORTS)
            return;
        for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i)
            visit(ts_node_child(node, i));
    }

    static std::pair<std::vector<Symbol>, std::vector<Import>> run(IndexLanguage language, std::string_view source)
    {
        // tree-sitter's allocator is chosen once, before its first object.
        install_tree_memory();
        // Each language has its own grammar; whatever is neither Rust nor TypeScript is parsed as
        // TSX.
        const TSLanguage* grammar = language == IndexLanguage::Rust         ? tree_sitter_rust()
                                    : language == IndexLanguage::TypeScript ? tree_sitter_typescript()
                                                                            : tree_sitter_tsx();
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, grammar);
        TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                              static_cast<std::uint32_t>(source.size()));
        ByTypeName walk{language, source, {}};
        // Nodes point into the tree, so the walk has to finish before the tree is deleted.
        walk.visit(ts_tree_root_node(tree));
        ts_tree_delete(tree);
        ts_parser_delete(parser);
        std::pair<std::vector<Symbol>, std::vector<Import>> out;
        for (const auto& s : walk.found.symbols)
            out.first.emplace_back(s.kind, s.name, s.start_line, s.start_column, s.end_line, s.end_column);
        for (const auto& i : walk.found.imports)
            out.second.emplace_back(i.kind, i.source, i.line);
        // Orders by start line, start column, kind and name. Position comes first, and kind and
        // name settle the order of nodes that start at the same place. The lists are compared
        // element by element, so the extraction has to return this same order.
        std::sort(out.first.begin(), out.first.end(), [](const Symbol& a, const Symbol& b) {
            return std::tie(std::get<2>(a), std::get<3>(a), std::get<0>(a), std::get<1>(a)) <
                   std::tie(std::get<2>(b), std::get<3>(b), std::get<0>(b), std::get<1>(b));
        });
        // Imports carry no column, so several on one line are ordered by kind and then by source,
        // not by where they stand.
        std::sort(out.second.begin(), out.second.end(), [](const Import& a, const Import& b) {
            return std::tie(std::get<2>(a), std::get<0>(a), std::get<1>(a)) <
                   std::tie(std::get<2>(b), std::get<0>(b), std::get<1>(b));
        });
        return out;
    }
};

// Binary mode leaves the bytes unchanged, so node offsets and invalid sequences match the file. A
// file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Real sources when they are installed (scripts/setup.sh: Debian's semver
// crate and the rxjs sources), and small files that reach the corners.
std::vector<std::pair<IndexLanguage, std::string>> comparison_sources()
{
    namespace fs = std::filesystem;
    std::string long_name(300, 'b');
    // The character takes offsets 255 to 257, so a cut at 256 falls inside it and the kept name
    // should be the 255 b's before it.
    long_name.replace(255, 3, "\xE2\x82\xAC");  // a three-byte character across the cut
    // These texts run even where no real sources are installed. They cover invalid bytes, doubled
    // keywords and semicolons, overlong names and paths, markup, and import forms with and without
    // a direct string. One literal is split after \xFE because the letters b, a and d are hex
    // digits and would extend the escape.
    std::vector<std::pair<IndexLanguage, std::string>> sources = {
        {IndexLanguage::Rust, "fn " + long_name + "() {}\nuse " + std::string(600, 'x') + ";\n"},
        {IndexLanguage::Rust, "struct \xFF\xFE"
                              "bad;\nuse use  a::b;;\nmod m { pub use c as d; fn f() {} }\n"},
        {IndexLanguage::Tsx, "import React from 'react';\nexport { A } from \"./a\";\n"
                             "export default function App() { return <div className=\"x\">{1}</div>; }\n"
                             "class View extends React.Component { render() { return <span/>; } }\n"
                             "interface Props { a: string }\ntype T = Props;\nenum E { A }\n"},
        {IndexLanguage::TypeScript,
         "import x = require('y');\nexport * from `./t`;\nexport const a = 1, b = 2;\n"
         "declare module 'm' { function g(): void; }\nabstract class C { abstract m(): void; }\n"},
    };
    fs::path registry = "/usr/share/cargo/registry";
    std::error_code error;
    std::vector<fs::path> roots;
    // The error code lets a missing registry count as "not a directory" instead of throwing.
    // Comparing rfind from position 0 with 0 is a prefix test, so any 1.x folder of the crate is
    // taken.
    if (fs::is_directory(registry, error))
        for (const auto& entry : fs::directory_iterator(registry, error))
            if (entry.path().filename().string().rfind("semver-1.", 0) == 0)
                roots.push_back(entry.path());
    const char* configured = std::getenv("QUILLMARROW_INDEX_SAMPLES_DIR");
    const char* home = std::getenv("HOME");
    // The configured folder wins over the cache under HOME. The path is added without checking
    // that it exists; the loop below skips a root that is no folder.
    roots.push_back((configured ? fs::path(configured)
                                : fs::path(home ? home : "/nonexistent") / ".cache/quillmarrow-index-samples") /
                    "rxjs-7.8.2/src");
    for (const auto& root : roots) {
        if (!fs::is_directory(root, error))
            continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root, error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        // Directory iteration has no defined order; sorting fixes the order of the files within a
        // root.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            if (auto language = index_language_for_path(file.filename().string()))
                sources.emplace_back(*language, read_text(file));
    }
    return sources;
}

// Flattens both lists into one line for a failure message: a module "inner" from 3:1 to 5:2 reads
// "module inner 3:1-5:2; ", and an import ends in its line number alone.
std::string describe(const std::vector<Symbol>& symbols, const std::vector<Import>& imports)
{
    std::string out;
    for (const auto& [kind, name, line, column, end_line, end_column] : symbols)
        out += kind + " " + name + " " + std::to_string(line) + ":" + std::to_string(column) + "-" +
               std::to_string(end_line) + ":" + std::to_string(end_column) + "; ";
    for (const auto& [kind, source, line] : imports)
        out += kind + " " + source + " " + std::to_string(line) + "; ";
    return out;
}

TEST(Symbols, FindWhatComparingTypeNamesFinds)
{
    auto sources = comparison_sources();
    // Parsed on several threads at once, as the index's helpers parse.
    std::vector<std::string> differences(4);
    // One slot per thread, sized before the threads start: each thread writes only to its own
    // index, so no lock is needed and no slot moves.
    std::vector<std::size_t> compared(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < differences.size(); ++t)
        threads.emplace_back([&, t] {
            // The sources are dealt out in strides: with four slots, thread 1 takes sources 1, 5,
            // 9 and so on, so no source is compared twice.
            for (std::size_t i = t; i < sources.size(); i += differences.size()) {
                const auto& [language, text] = sources[i];
                auto expected = ByTypeName::run(language, text);
                auto symbols = symbols_of(language, text);
                auto imports = imports_of(language, text);
                if (symbols != expected.first || imports != expected.second)
                    differences[t] += "source " + std::to_string(i) + ": " + describe(symbols, imports) +
                                      "\nby type names: " + describe(expected.first, expected.second) + "\n";
                compared[t] += expected.first.size() + expected.second.size();
            }
        });
    // The slots may be read only after the join, and the expectations then run on the test's own
    // thread.
    for (auto& thread : threads)
        thread.join();
    for (const auto& difference : differences)
        EXPECT_EQ(difference, "");
    std::size_t total = 0;
    for (auto count : compared)
        total += count;
    // Two empty results also compare equal, so this demands at least 11 finds from the walk by
    // type name; otherwise the test could pass without comparing anything.
    EXPECT_GT(total, 10u);
}

}  // namespace
}  // namespace qm
