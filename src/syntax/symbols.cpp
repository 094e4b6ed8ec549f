#include "syntax/symbols.h"

#include "common/text.h"
#include "common/text_characters.h"
#include "syntax/tree_memory.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace qm {

namespace {

constexpr std::size_t NAME_LIMIT = 256;
constexpr std::size_t IMPORT_LIMIT = 512;

const TSLanguage* grammar(IndexLanguage language)
{
    switch (language) {
    case IndexLanguage::Rust: return tree_sitter_rust();
    case IndexLanguage::TypeScript: return tree_sitter_typescript();
    case IndexLanguage::Tsx: return tree_sitter_tsx();
    }
    return nullptr;
}

// What the walk looks for in one grammar, by node symbol: node types are
// compared by their symbol's number rather than by name. Every symbol of
// the grammar is listed by its name, so a lookup gives what comparing the
// node's type name would give (aliases and symbols sharing a name included).
struct GrammarTable {
    enum Import : std::uint8_t { None, UseDeclaration, ImportStatement, ExportStatement, SourceString };

    const TSLanguage* language = nullptr;
    TSFieldId name_field = 0;
    std::vector<const char*> kinds;     // the symbol kind, or null
    std::vector<std::uint8_t> imports;  // an Import

    const char* kind(TSSymbol symbol) const { return symbol < kinds.size() ? kinds[symbol] : nullptr; }
    Import import(TSSymbol symbol) const
    {
        return symbol < imports.size() ? static_cast<Import>(imports[symbol]) : None;
    }
};

GrammarTable make_grammar_table(IndexLanguage language)
{
    static constexpr std::pair<std::string_view, const char*> RUST[] = {
        {"mod_item", "module"},       {"enum_item", "enum"},     {"impl_item", "impl"},
        {"type_item", "type"},        {"trait_item", "trait"},   {"const_item", "constant"},
        {"struct_item", "struct"},    {"static_item", "static"}, {"function_item", "function"},
        {"macro_definition", "macro"}};
    static constexpr std::pair<std::string_view, const char*> TYPESCRIPT[] = {
        {"enum_declaration", "enum"},           {"class_declaration", "class"},
        {"method_definition", "method"},        {"abstract_method_signature", "method"},
        {"lexical_declaration", "variable"},    {"function_declaration", "function"},
        {"interface_declaration", "interface"}, {"type_alias_declaration", "type"}};
    GrammarTable table;
    table.language = grammar(language);
    if (!table.language)
        return table;
    bool rust = language == IndexLanguage::Rust;
    table.name_field = ts_language_field_id_for_name(table.language, "name", 4);
    auto count = ts_language_symbol_count(table.language);
    table.kinds.assign(count, nullptr);
    table.imports.assign(count, GrammarTable::None);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        const char* name = ts_language_symbol_name(table.language, static_cast<TSSymbol>(symbol));
        if (!name)
            continue;
        std::string_view type = name;
        using KindTable = std::span<const std::pair<std::string_view, const char*>>;
        auto kinds = rust ? KindTable(RUST) : KindTable(TYPESCRIPT);
        for (const auto& [node_type, kind] : kinds)
            if (node_type == type)
                table.kinds[symbol] = kind;
        if (rust && type == "use_declaration")
            table.imports[symbol] = GrammarTable::UseDeclaration;
        else if (!rust && type == "import_statement")
            table.imports[symbol] = GrammarTable::ImportStatement;
        else if (!rust && type == "export_statement")
            table.imports[symbol] = GrammarTable::ExportStatement;
        else if (!rust && (type == "string" || type == "string_fragment"))
            table.imports[symbol] = GrammarTable::SourceString;
    }
    return table;
}

const GrammarTable& grammar_table(IndexLanguage language)
{
    static const std::array<GrammarTable, 3> tables{make_grammar_table(IndexLanguage::Rust),
                                                    make_grammar_table(IndexLanguage::TypeScript),
                                                    make_grammar_table(IndexLanguage::Tsx)};
    return tables[static_cast<std::size_t>(language)];
}

std::string node_text_prefix(TSNode node, std::string_view source, std::size_t limit)
{
    auto start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
    auto end = std::clamp<std::size_t>(ts_node_end_byte(node), start, source.size());
    return text_prefix(source.substr(start, end - start), limit);
}

// Deeper bracket nesting than any real source file has. The tree-sitter
// runtime corrupts its heap when it frees a TypeScript tree nested some
// 60,000 levels deep, so such a file is not parsed at all.
constexpr std::size_t MAX_BRACKET_DEPTH = 10'000;

std::size_t bracket_depth(std::string_view content)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (char c : content) {
        if (c == '(' || c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ')' || c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

std::string_view strip_chars(std::string_view text, std::string_view chars)
{
    auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string rust_use_source(std::string text)
{
    std::string_view rest = text;
    while (rest.starts_with("use"))
        rest.remove_prefix(3);
    while (rest.ends_with(';'))
        rest.remove_suffix(1);
    return std::string(trim(rest));
}

// Steps 2 and 3 of the walk at one node.
void extract_symbols_and_imports(TSNode node, std::string_view source, const GrammarTable& table,
                                 SymbolsAndImports& found)
{
    TSSymbol symbol = ts_node_symbol(node);
    if (found.symbols.size() < MAX_INDEXED_SYMBOLS) {
        if (const char* kind = table.kind(symbol)) {
            TSNode name_node = ts_node_child_by_field_id(node, table.name_field);
            if (table.name_field && !ts_node_is_null(name_node)) {
                auto name = node_text_prefix(name_node, source, NAME_LIMIT);
                if (!name.empty()) {
                    auto start = ts_node_start_point(node);
                    auto end = ts_node_end_point(node);
                    found.symbols.push_back(
                        {kind, std::move(name), start.row + 1, start.column + 1, end.row + 1, end.column + 1});
                }
            }
        }
    }
    if (found.imports.size() >= MAX_INDEXED_IMPORTS)
        return;
    auto statement = table.import(symbol);
    if (statement == GrammarTable::UseDeclaration) {
        auto source_text = rust_use_source(node_text_prefix(node, source, IMPORT_LIMIT));
        if (!source_text.empty())
            found.imports.push_back({"use", std::move(source_text), ts_node_start_point(node).row + 1});
        return;
    }
    if (statement != GrammarTable::ImportStatement && statement != GrammarTable::ExportStatement)
        return;
    const char* kind = statement == GrammarTable::ImportStatement ? "import" : "export";
    auto count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_child(node, i);
        if (table.import(ts_node_symbol(child)) != GrammarTable::SourceString)
            continue;
        auto text = std::string(strip_chars(node_text_prefix(child, source, IMPORT_LIMIT), "'\"`"));
        if (!text.empty())
            found.imports.push_back({kind, std::move(text), ts_node_start_point(node).row + 1});
        break;
    }
}

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

// Memory a thread keeps for its parsers and trees between files; a thread
// that needed more (a large file) lets its parsers go and returns the memory.
constexpr std::size_t THREAD_MEMORY_KEPT = 16 * 1024 * 1024;

// One parser per language and thread, kept while the thread's memory stays
// small: a parser holds sizeable buffers, which are then made once rather
// than for every file.
std::array<ParserPtr, 3>& thread_parsers()
{
    thread_local std::array<ParserPtr, 3> parsers{ParserPtr(nullptr, ts_parser_delete),
                                                  ParserPtr(nullptr, ts_parser_delete),
                                                  ParserPtr(nullptr, ts_parser_delete)};
    return parsers;
}

TSParser* thread_parser(IndexLanguage language)
{
    install_tree_memory();
    auto& slot = thread_parsers()[static_cast<std::size_t>(language)];
    if (!slot) {
        ParserPtr made(ts_parser_new(), ts_parser_delete);
        if (!made || !ts_parser_set_language(made.get(), grammar(language)))
            return nullptr;
        slot = std::move(made);
    }
    return slot.get();
}

void trim_thread_memory()
{
    if (tree_memory_thread_reserved() <= THREAD_MEMORY_KEPT)
        return;
    for (auto& parser : thread_parsers())
        parser.reset();
    tree_memory_release_thread_pool();
}

}  // namespace

std::string_view index_language_name(IndexLanguage language)
{
    switch (language) {
    case IndexLanguage::Rust: return "rust";
    case IndexLanguage::TypeScript: return "typescript";
    case IndexLanguage::Tsx: return "tsx";
    }
    return "";
}

std::optional<IndexLanguage> index_language_for_path(std::string_view relative_path)
{
    auto slash = relative_path.find_last_of('/');
    auto name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    auto extension = name.substr(dot + 1);
    if (extension == "rs")
        return IndexLanguage::Rust;
    if (extension == "ts")
        return IndexLanguage::TypeScript;
    if (extension == "tsx")
        return IndexLanguage::Tsx;
    return std::nullopt;
}

std::string text_prefix(std::string_view bytes, std::size_t limit)
{
    // Each source byte gives at least one byte of text and a character reads
    // at most 4 bytes, so the first limit + 4 bytes decide the first limit + 1
    // bytes of text: a long node is not decoded whole to keep a short prefix.
    if (limit < bytes.size() && bytes.size() - limit > 4)
        bytes = bytes.substr(0, limit + 4);
    auto text = utf8_lossy(bytes);
    text.resize(utf8_prefix(text, limit).size());
    return text;
}

SymbolsAndImports parse_symbols_and_imports(IndexLanguage language, std::string_view content)
{
    SymbolsAndImports found;
    if (bracket_depth(content) > MAX_BRACKET_DEPTH)
        return found;
    auto* parser = thread_parser(language);
    if (!parser)
        return found;
    const auto& table = grammar_table(language);
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string_encoding(parser, nullptr, content.data(), static_cast<std::uint32_t>(content.size()),
                                        TSInputEncodingUTF8),
        ts_tree_delete);
    if (!tree) {
        // A parse that stopped half-way leaves state behind for the next one.
        ts_parser_reset(parser);
        trim_thread_memory();
        return found;
    }

    // A pre-order walk with a cursor rather than recursion, so a deeply
    // nested file cannot exhaust the stack.
    TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
    bool done = false;
    while (!done) {
        extract_symbols_and_imports(ts_tree_cursor_current_node(&cursor), content, table, found);
        if (found.symbols.size() >= MAX_INDEXED_SYMBOLS && found.imports.size() >= MAX_INDEXED_IMPORTS)
            break;
        if (ts_tree_cursor_goto_first_child(&cursor))
            continue;
        while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
            if (!ts_tree_cursor_goto_parent(&cursor)) {
                done = true;
                break;
            }
        }
    }
    ts_tree_cursor_delete(&cursor);
    tree.reset();
    trim_thread_memory();

    std::sort(found.symbols.begin(), found.symbols.end(), [](const auto& a, const auto& b) {
        return std::tie(a.start_line, a.start_column, a.kind, a.name) <
               std::tie(b.start_line, b.start_column, b.kind, b.name);
    });
    std::sort(found.imports.begin(), found.imports.end(), [](const auto& a, const auto& b) {
        return std::tie(a.line, a.kind, a.source) < std::tie(b.line, b.kind, b.source);
    });
    return found;
}

}  // namespace qm
