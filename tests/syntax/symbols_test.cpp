#include "syntax/symbols.h"

#include <gtest/gtest.h>

#include <tuple>

namespace qm {
namespace {

using Symbol = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
using Import = std::tuple<std::string, std::string, std::uint32_t>;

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
    const Case cases[] = {
        {"src/lib.rs", IndexLanguage::Rust},   {"types/index.d.ts", IndexLanguage::TypeScript},
        {"ui/App.tsx", IndexLanguage::Tsx},    {"main.RS", std::nullopt},
        {".rs", std::nullopt},                 {"dir.rs/file", std::nullopt},
        {"module.mts", std::nullopt},          {"Makefile", std::nullopt},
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
    EXPECT_EQ(symbols_of(IndexLanguage::Rust, source),
              (std::vector<Symbol>{{"module", "inner", 3, 1, 5, 2},
                                   {"function", "nested", 4, 5, 4, 19},
                                   {"struct", "Point", 6, 1, 6, 24},
                                   {"function", "new", 8, 5, 8, 40},
                                   {"macro", "twice", 10, 1, 10, 32},
                                   {"constant", "LIMIT", 11, 1, 11, 22}}));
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
    EXPECT_EQ(symbols_of(IndexLanguage::Tsx, "function View() { return <div>{1}</div>; }\n"),
              (std::vector<Symbol>{{"function", "View", 1, 1, 1, 43}}));
}

TEST(Symbols, CapsNamesAndCountsAndToleratesBrokenFiles)
{
    std::string long_name(300, 'a');
    long_name.replace(254, 2, "é");  // a two-byte character across the 256-byte cut
    auto symbols = parse_symbols_and_imports(IndexLanguage::Rust, "fn " + long_name + "() {}\n").symbols;
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].name.size(), 256u);
    EXPECT_EQ(text_prefix("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(text_prefix("a\xFF", 10), "a\xEF\xBF\xBD");

    std::string many;
    for (int i = 0; i < 2500; ++i)
        many += "fn f" + std::to_string(i) + "() {}\n";
    auto capped = parse_symbols_and_imports(IndexLanguage::Rust, many).symbols;
    ASSERT_EQ(capped.size(), MAX_INDEXED_SYMBOLS);
    EXPECT_EQ(capped.front().name, "f0");
    EXPECT_EQ(capped.back().name, "f1999");

    auto broken = symbols_of(IndexLanguage::Rust, "fn ok() {}\nfn broken( {\nstruct After;\n");
    ASSERT_FALSE(broken.empty());
    EXPECT_EQ(std::get<1>(broken.front()), "ok");

    // Nesting deep enough to break the parser's runtime is not parsed at all.
    std::string deep(200000, '(');
    EXPECT_TRUE(parse_symbols_and_imports(IndexLanguage::TypeScript, "function f() {}\nlet x = " + deep + ";")
                    .symbols.empty());
    std::string nested = "function g() { let x = " + std::string(9000, '(') + "1" + std::string(9000, ')') + "; }\n";
    EXPECT_EQ(parse_symbols_and_imports(IndexLanguage::TypeScript, nested).symbols.size(), 1u);
}

}  // namespace
}  // namespace qm
