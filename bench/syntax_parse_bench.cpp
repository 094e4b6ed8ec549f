// What parsing costs on its own, on one thread: every Rust and TypeScript
// file of a tree (QUILLMARROW_INDEX_TREE, as made by
// bench/repository_index_bench.sh; else the small tree below) is read into
// memory first, then
// - BM_TreeSitterParse parses each with tree-sitter and deletes the tree
//   (the parse alone, through the same allocator the index installs);
// - BM_ParseSymbolsAndImports runs the index's extraction (parse, walk,
//   symbols and imports).
// Neither reads files or writes a store while timed: the difference to the
// full index is what reading, hashing and storing cost. One run each;
// --benchmark_repetitions=N for more.

#include "syntax/symbols.h"
#include "syntax/tree_memory.h"

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace {

namespace fs = std::filesystem;

struct SourceFile {
    qm::IndexLanguage language;
    std::string content;
};

fs::path tree()
{
    if (const char* given = std::getenv("QUILLMARROW_INDEX_TREE"))
        return given;
    auto root = fs::temp_directory_path() / "qm-syntax-parse-bench-small";
    if (!fs::exists(root / ".done")) {
        fs::create_directories(root);
        for (int f = 0; f < 200; ++f) {
            std::ofstream rs(root / ("m" + std::to_string(f) + ".rs"));
            rs << "use std::collections::HashMap;\n";
            for (int i = 0; i < 40; ++i)
                rs << "pub fn item_" << i << "(x: u32) -> u32 { x + " << i << " }\n";
            std::ofstream ts(root / ("m" + std::to_string(f) + ".ts"));
            ts << "import { a } from './a';\n";
            for (int i = 0; i < 20; ++i)
                ts << "export class Item" << i << " { run(): number { return " << i << "; } }\n";
        }
        std::ofstream(root / ".done") << "";
    }
    return root;
}

const std::vector<SourceFile>& sources()
{
    static const std::vector<SourceFile> files = [] {
        std::vector<SourceFile> read;
        for (const auto& entry : fs::recursive_directory_iterator(tree())) {
            if (!entry.is_regular_file())
                continue;
            auto language = qm::index_language_for_path(entry.path().filename().string());
            if (!language)
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            read.push_back({*language, content.str()});
        }
        return read;
    }();
    return files;
}

const TSLanguage* grammar(qm::IndexLanguage language)
{
    switch (language) {
    case qm::IndexLanguage::Rust: return tree_sitter_rust();
    case qm::IndexLanguage::TypeScript: return tree_sitter_typescript();
    case qm::IndexLanguage::Tsx: return tree_sitter_tsx();
    }
    return nullptr;
}

void BM_TreeSitterParse(benchmark::State& bench)
{
    const auto& files = sources();
    qm::install_tree_memory();
    using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;
    std::vector<ParserPtr> parsers;
    for (auto language : {qm::IndexLanguage::Rust, qm::IndexLanguage::TypeScript, qm::IndexLanguage::Tsx}) {
        parsers.emplace_back(ts_parser_new(), ts_parser_delete);
        if (!ts_parser_set_language(parsers.back().get(), grammar(language))) {
            bench.SkipWithError("a grammar could not be used");
            return;
        }
    }
    std::size_t failed = 0;
    for (auto _ : bench) {
        for (const auto& file : files) {
            auto* parser = parsers[static_cast<std::size_t>(file.language)].get();
            TSTree* parsed = ts_parser_parse_string(parser, nullptr, file.content.data(),
                                                    static_cast<std::uint32_t>(file.content.size()));
            if (!parsed) {
                ++failed;
                ts_parser_reset(parser);
                continue;
            }
            ts_tree_delete(parsed);
        }
    }
    if (failed)
        bench.SkipWithError("a parse failed");
    bench.counters["files"] = static_cast<double>(files.size());
}

void BM_ParseSymbolsAndImports(benchmark::State& bench)
{
    const auto& files = sources();
    std::size_t symbols = 0;
    for (auto _ : bench) {
        symbols = 0;
        for (const auto& file : files)
            symbols += qm::parse_symbols_and_imports(file.language, file.content).symbols.size();
    }
    bench.counters["files"] = static_cast<double>(files.size());
    bench.counters["symbols"] = static_cast<double>(symbols);
}

BENCHMARK(BM_TreeSitterParse)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParseSymbolsAndImports)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
