#include "syntax/symbols.h"

#include "common/text.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <memory>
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
    case IndexLanguage::Rust:
        return tree_sitter_rust();
    case IndexLanguage::TypeScript:
        return tree_sitter_typescript();
    case IndexLanguage::Tsx:
        return tree_sitter_tsx();
    }
    return nullptr;
}

const char* symbol_kind(IndexLanguage language, std::string_view type)
{
    static constexpr std::pair<std::string_view, const char*> RUST[] = {
        {"mod_item", "module"},       {"enum_item", "enum"},         {"impl_item", "impl"},
        {"type_item", "type"},        {"trait_item", "trait"},       {"const_item", "constant"},
        {"struct_item", "struct"},    {"static_item", "static"},     {"function_item", "function"},
        {"macro_definition", "macro"}};
    static constexpr std::pair<std::string_view, const char*> TYPESCRIPT[] = {
        {"enum_declaration", "enum"},
        {"class_declaration", "class"},
        {"method_definition", "method"},
        {"abstract_method_signature", "method"},
        {"lexical_declaration", "variable"},
        {"function_declaration", "function"},
        {"interface_declaration", "interface"},
        {"type_alias_declaration", "type"}};
    auto find = [&](const auto& table) -> const char* {
        for (const auto& [node_type, kind] : table)
            if (node_type == type)
                return kind;
        return nullptr;
    };
    return language == IndexLanguage::Rust ? find(RUST) : find(TYPESCRIPT);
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
void extract_symbols_and_imports(TSNode node, std::string_view source, IndexLanguage language,
                                 SymbolsAndImports& found)
{
    std::string_view type = ts_node_type(node);
    if (found.symbols.size() < MAX_INDEXED_SYMBOLS) {
        if (const char* kind = symbol_kind(language, type)) {
            TSNode name_node = ts_node_child_by_field_name(node, "name", 4);
            if (!ts_node_is_null(name_node)) {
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
    if (language == IndexLanguage::Rust) {
        if (type == "use_declaration") {
            auto source_text = rust_use_source(node_text_prefix(node, source, IMPORT_LIMIT));
            if (!source_text.empty())
                found.imports.push_back({"use", std::move(source_text), ts_node_start_point(node).row + 1});
        }
        return;
    }
    const char* kind = type == "import_statement" ? "import" : type == "export_statement" ? "export" : nullptr;
    if (!kind)
        return;
    auto count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_child(node, i);
        std::string_view child_type = ts_node_type(child);
        if (child_type != "string" && child_type != "string_fragment")
            continue;
        auto text = std::string(strip_chars(node_text_prefix(child, source, IMPORT_LIMIT), "'\"`"));
        if (!text.empty())
            found.imports.push_back({kind, std::move(text), ts_node_start_point(node).row + 1});
        break;
    }
}

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

// One parser per language and thread, kept for the thread's life: a parser
// holds sizeable buffers, and making them afresh for every file costs more
// in the allocator than the parse itself on threads that share its arenas.
TSParser* thread_parser(IndexLanguage language)
{
    thread_local std::array<ParserPtr, 3> parsers{ParserPtr(nullptr, ts_parser_delete),
                                                  ParserPtr(nullptr, ts_parser_delete),
                                                  ParserPtr(nullptr, ts_parser_delete)};
    auto& slot = parsers[static_cast<std::size_t>(language)];
    if (!slot) {
        ParserPtr made(ts_parser_new(), ts_parser_delete);
        if (!made || !ts_parser_set_language(made.get(), grammar(language)))
            return nullptr;
        slot = std::move(made);
    }
    return slot.get();
}

}  // namespace

std::string_view index_language_name(IndexLanguage language)
{
    switch (language) {
    case IndexLanguage::Rust:
        return "rust";
    case IndexLanguage::TypeScript:
        return "typescript";
    case IndexLanguage::Tsx:
        return "tsx";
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
    auto text = utf8_lossy(bytes);
    if (text.size() <= limit)
        return text;
    auto cut = limit;
    // Back up over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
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
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string_encoding(parser, nullptr, content.data(), static_cast<std::uint32_t>(content.size()),
                                        TSInputEncodingUTF8),
        ts_tree_delete);
    // A parse that stopped half-way leaves state behind for the next one.
    if (!tree)
        ts_parser_reset(parser);
    if (!tree)
        return found;

    // A pre-order walk with a cursor rather than recursion, so a deeply
    // nested file cannot exhaust the stack.
    TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
    bool done = false;
    while (!done) {
        extract_symbols_and_imports(ts_tree_cursor_current_node(&cursor), content, language, found);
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
