#pragma once
// Symbols (declarations with a name and a range) and imports of Rust,
// TypeScript and TSX files, read from their tree-sitter syntax trees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The position is the grammar's place in the grammar table.
enum class IndexLanguage { Rust = 0, TypeScript = 1, Tsx = 2 };

// "rust", "typescript" or "tsx".
std::string_view index_language_name(IndexLanguage language);
// The language of a relative path by its exact extension ("rs", "ts", "tsx");
// none for any other, for upper-case forms and for names such as ".rs".
std::optional<IndexLanguage> index_language_for_path(std::string_view relative_path);

struct IndexedSymbol {
    std::string kind;
    std::string name;  // at most 256 bytes, whole characters
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;  // 1-based byte offset within the line
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
};

struct IndexedImport {
    std::string kind;    // "use", "import" or "export"
    std::string source;  // at most 512 bytes
    std::uint32_t line = 0;
};

struct SymbolsAndImports {
    std::vector<IndexedSymbol> symbols;
    std::vector<IndexedImport> imports;
};

inline constexpr std::size_t MAX_INDEXED_SYMBOLS = 2000;
inline constexpr std::size_t MAX_INDEXED_IMPORTS = 1000;

// Parses `content` with the language's grammar and collects the first 2000
// symbols and 1000 imports met in a pre-order walk, each list then sorted by
// position. A tree with syntax errors is walked as it is; both lists are
// empty when the grammar cannot be used or the brackets nest more than
// 10,000 deep.
SymbolsAndImports parse_symbols_and_imports(IndexLanguage language, std::string_view content);

// `bytes` decoded as UTF-8 (invalid sequences as U+FFFD) and cut to the
// longest run of whole characters of at most `limit` bytes.
std::string text_prefix(std::string_view bytes, std::size_t limit);

}  // namespace qm
