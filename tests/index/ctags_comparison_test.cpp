// The symbols the index finds in a real Rust crate and a real TypeScript
// project, next to what universal-ctags reports for the same files, for the
// kinds both know. Skipped when ctags or the sources are missing (see
// scripts/setup.sh).

#include "process/process.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "syntax/symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace qm {
namespace {

namespace fs = std::filesystem;

// (relative path, kind, name, line)
using Tag = std::tuple<std::string, std::string, std::string, std::uint32_t>;

// The kinds both tools know, under one name: the index's kind to the common
// one, and ctags' kind to the common one.
const std::map<std::string, std::string> RUST_INDEX_KINDS = {
    {"module", "module"}, {"enum", "enum"},         {"struct", "struct"}, {"trait", "trait"},
    {"type", "type"},     {"function", "function"}, {"macro", "macro"},
};
// Where the two tools name a thing differently, this map settles it: ctags' interface is a trait
// and its typedef a type. Methods become functions, because the index's map for Rust has no method
// kind. A kind missing from a map is left out of the comparison.
const std::map<std::string, std::string> RUST_CTAGS_KINDS = {
    {"module", "module"}, {"enum", "enum"},         {"struct", "struct"},   {"interface", "trait"},
    {"typedef", "type"},  {"function", "function"}, {"method", "function"}, {"macro", "macro"},
};
const std::map<std::string, std::string> TS_INDEX_KINDS = {
    {"class", "class"},       {"interface", "interface"}, {"enum", "enum"},
    {"function", "function"}, {"method", "method"},       {"type", "type"},
};
// What ctags calls an alias is a type in the index; the other names agree.
const std::map<std::string, std::string> TS_CTAGS_KINDS = {
    {"class", "class"},       {"interface", "interface"}, {"enum", "enum"},
    {"function", "function"}, {"method", "method"},       {"alias", "type"},
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns paths relative to the root, in the form that goes into a Tag on both sides. The walk
// still enters node_modules; its files are dropped by their path.
std::vector<std::string> source_files(const fs::path& root, std::string_view extension)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto path = entry.path().string();
        if (entry.is_regular_file() && entry.path().extension() == extension &&
            path.find("/node_modules/") == std::string::npos)
            files.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order, so sorting gives ctags and the index the same list
    // from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// Two symbols with the same file, kind, name and line fall together in the set, so the counts in
// the report are of distinct tags.
std::set<Tag> index_tags(const fs::path& root, const std::vector<std::string>& files,
                         const std::map<std::string, std::string>& kinds)
{
    std::set<Tag> tags;
    for (const auto& file : files) {
        auto language = index_language_for_path(file);
        if (!language)
            continue;
        // The range is a plain member of the returned object, which keeps that temporary alive for
        // the whole loop. Passing it through another function call here would lose that.
        for (const auto& symbol : parse_symbols_and_imports(*language, read_text(root / file)).symbols)
            if (auto kind = kinds.find(symbol.kind); kind != kinds.end())
                tags.emplace(file, kind->second, symbol.name, symbol.start_line);
    }
    return tags;
}

// ctags' tags in its tab-separated form with the kind's full name and the line.
std::optional<std::set<Tag>> ctags_tags(const fs::path& root, const std::vector<std::string>& files,
                                        const std::string& language, const std::map<std::string, std::string>& kinds)
{
    // The tags go to standard output, with the line number and the kind's full name added. The
    // parser below relies on both. Forcing the language keeps ctags from choosing one by the file
    // name.
    std::vector<std::string> arguments = {
        "-f", "-", "--fields=+nK", "--extras=-F", "--languages=" + language, "--language-force=" + language};
    arguments.insert(arguments.end(), files.begin(), files.end());
    // The process runs in root, so the relative file names resolve there and come back unchanged
    // in the output. That makes them equal to the paths in index_tags.
    auto request = process_request_new(root);
    request.timeout = std::chrono::seconds(120);
    auto output = run_process_by_name("ctags", arguments, request, new_cancel_flag());
    if (!output)
        return std::nullopt;
    std::set<Tag> tags;
    std::istringstream lines(output->stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines that begin with an exclamation mark are ctags' header about the tag file itself,
        // not tags.
        if (line.empty() || line[0] == '!')
            continue;
        auto name = line.substr(0, line.find('\t'));
        auto file_start = line.find('\t') + 1;
        auto file = line.substr(file_start, line.find('\t', file_start) - file_start);
        // The search pattern may itself contain tabs, so the fields are found by the mark that
        // ends it: semicolon, quote, tab, three characters to skip. A line with name Foo, file
        // a.ts, pattern /^class Foo {$/ and then "class" and "line:12" gives kind class and number
        // 12.
        auto fields = line.substr(line.find(";\"\t") + 3);
        std::istringstream parts(fields);
        std::string kind;
        std::string part;
        std::uint32_t number = 0;
        // The kind comes first and has no prefix. The line is then looked for by its prefix, since
        // other fields may stand before it.
        std::getline(parts, kind, '\t');
        while (std::getline(parts, part, '\t'))
            if (part.rfind("line:", 0) == 0)
                number = static_cast<std::uint32_t>(std::stoul(part.substr(5)));
        if (auto common = kinds.find(kind); common != kinds.end())
            tags.emplace(file, common->second, name, number);
    }
    return tags;
}

std::string describe(const std::set<Tag>& tags)
{
    std::string out;
    for (const auto& [file, kind, name, line] : tags)
        out += "  " + file + ":" + std::to_string(line) + " " + kind + " " + name + "\n";
    return out;
}

// Line n of the file is at index n - 1, so callers subtract one from a tag's line.
std::vector<std::string> file_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Whether the declaration that starts on `line` (1-based) ends with ";"
// before any body opens: an interface member, a construct signature, an
// overload, or a Rust trait method without a default body. Braces inside
// parentheses and angle brackets (object types of parameters) and an empty
// object type "{}" do not count.
bool is_signature_without_body(const std::vector<std::string>& lines, std::uint32_t line)
{
    int depth = 0;
    // Looks at no more than 41 lines from the declaration on. A line of 0 wraps round to a huge
    // index past the end of the file, and the answer is then false.
    for (std::size_t i = line - 1; i < lines.size() && i < line + 40; ++i) {
        const auto& text = lines[i];
        for (std::size_t j = 0; j < text.size(); ++j) {
            char c = text[j];
            // The tests go in order, so an empty object type is skipped before its brace could
            // count as a body. A closing sign at depth 0 is ignored, which the arrow needs: in "fn
            // f() -> T;" the parentheses return the depth to 0, the ">" leaves it there, and the
            // semicolon gives true. Had it gone to -1, the semicolon would be missed.
            if (c == '{' && text.compare(j, 2, "{}") == 0)
                ++j;
            else if (c == '(' || c == '<' || c == '[')
                ++depth;
            else if ((c == ')' || c == '>' || c == ']') && depth > 0)
                --depth;
            else if (c == '{' && depth == 0)
                return false;
            else if (c == ';' && depth == 0)
                return true;
        }
    }
    // Undecided within the window counts as no signature, so such a tag ends up under
    // "unexplained" and fails the test instead of being excused.
    return false;
}

// The differences, each put in the class that explains it; whatever no
// class explains is listed under "unexplained".
struct Differences {
    // Keyed by the sentence that gives the reason, which report() prints with the number of tags
    // beneath it.
    std::map<std::string, std::set<Tag>> explained;
    std::set<Tag> unexplained;
    std::size_t matched = 0;
};

// Goes through the two sets in turn: first the index's tags, where the matches are counted, then
// what ctags alone has. The matches are skipped the second time, so they count once.
Differences classify(const fs::path& root, const std::set<Tag>& index, const std::set<Tag>& ctags)
{
    Differences d;
    // Keeps each file's lines after the first reading. References into a std::map stay valid when
    // entries are added, so lines_of can hand them out.
    std::map<std::string, std::vector<std::string>> sources;
    auto lines_of = [&](const std::string& file) -> const std::vector<std::string>& {
        auto found = sources.find(file);
        if (found == sources.end())
            found = sources.emplace(file, file_lines(root / file)).first;
        return found->second;
    };
    // Asks whether ctags has the name anywhere in the file, whatever the line. A null kind accepts
    // a tag of a different kind too.
    auto ctags_names = [&](const std::string& file, const std::string& name, const std::string* kind) {
        for (const auto& [f, k, n, l] : ctags)
            if (f == file && n == name && (!kind || k == *kind))
                return true;
        return false;
    };
    for (const auto& tag : index) {
        if (ctags.count(tag)) {
            ++d.matched;
            continue;
        }
        const auto& [file, kind, name, line] = tag;
        // The checked access throws for a line the file does not have, so a wrong line number
        // fails the test instead of reading past the end.
        const auto& text = lines_of(file).at(line - 1);
        // The first reason that fits wins, so the order matters. A name that ctags has in the same
        // kind at another line counts as overloaded before the later reasons, which rest on ctags
        // lacking it, are tried.
        if (ctags_names(file, name, &kind))
            d.explained["index: the body of an overloaded declaration, which ctags tags at a signature"].insert(tag);
        else if (name.front() == '[')
            d.explained["index: a computed member name, which ctags does not tag"].insert(tag);
        else if (kind == "method" && !ctags_names(file, name, nullptr))
            d.explained["index: a method of an object literal, or of a class ctags stopped reading"].insert(tag);
        else if (kind == "function" && !text.empty() && (text[0] == ' ' || text[0] == '\t'))
            d.explained["index: a function declared inside an expression, which ctags skips"].insert(tag);
        else
            d.unexplained.insert(tag);
    }
    for (const auto& tag : ctags) {
        if (index.count(tag))
            continue;
        const auto& [file, kind, name, line] = tag;
        // The only reason accepted on this side. A declaration with a body that ctags found and
        // the index did not stays unexplained.
        if (is_signature_without_body(lines_of(file), line))
            d.explained["ctags: a signature without a body (interface member, overload, trait method), which the "
                        "index leaves out"]
                .insert(tag);
        else
            d.unexplained.insert(tag);
    }
    return d;
}

std::string report(const Differences& d, std::size_t index_count, std::size_t ctags_count)
{
    std::string out = "index " + std::to_string(index_count) + " tags, ctags " + std::to_string(ctags_count) +
                      ", the same " + std::to_string(d.matched) + "\n";
    for (const auto& [reason, tags] : d.explained)
        out += std::to_string(tags.size()) + " x " + reason + "\n";
    out += "unexplained:\n" + describe(d.unexplained);
    return out;
}

// An empty path means that the crate is not there, which the test turns into a skip. The error
// code keeps a missing registry from throwing.
fs::path rust_crate()
{
    fs::path registry = "/usr/share/cargo/registry";
    std::error_code error;
    if (fs::is_directory(registry, error))
        for (const auto& entry : fs::directory_iterator(registry, error))
            if (entry.path().filename().string().rfind("semver-1.", 0) == 0)
                return entry.path();
    return {};
}

fs::path typescript_project()
{
    // The configured directory goes before the one under HOME. With neither set, the path leads to
    // a place that should not exist, so that the caller finds no directory and skips.
    const char* configured = std::getenv("QUILLMARROW_INDEX_SAMPLES_DIR");
    const char* home = std::getenv("HOME");
    fs::path base = configured ? fs::path(configured)
                               : fs::path(home ? home : "/nonexistent") / ".cache/quillmarrow-index-samples";
    return base / "rxjs-7.8.2";
}

// Other programs are installed under the name ctags too and do not share these options, so the
// version text is checked as well as the start.
bool have_ctags()
{
    auto output = run_process_by_name("ctags", {"--version"}, process_request_new(fs::temp_directory_path()),
                                      new_cancel_flag());
    return output && output->stdout_text.find("Universal Ctags") != std::string::npos;
}

// The strict comparison: the index may have no tag that ctags lacks, so the reasons on the index's
// side do not help here. What ctags has beyond that must be a signature without a body.
TEST(CtagsComparison, RustCrate)
{
    if (!have_ctags())
        QM_SKIP_FOR_MISSING_TOOL() << "universal-ctags is not installed";
    auto crate = rust_crate();
    if (crate.empty())
        QM_SKIP_FOR_MISSING_TOOL() << "librust-semver-dev is not installed";
    auto files = source_files(crate, ".rs");
    // Without files both sets would be empty and would agree, so the comparison would pass without
    // having compared anything.
    ASSERT_GT(files.size(), 10u);
    auto theirs = ctags_tags(crate, files, "Rust", RUST_CTAGS_KINDS);
    ASSERT_TRUE(theirs);
    auto ours = index_tags(crate, files, RUST_INDEX_KINDS);
    auto d = classify(crate, ours, *theirs);
    std::cout << report(d, ours.size(), theirs->size());
    EXPECT_TRUE(d.unexplained.empty());
    // Every symbol of the index is one that ctags reports at the same line.
    EXPECT_EQ(d.matched, ours.size());
    EXPECT_GT(d.matched, 150u);
}

// Looser than the Rust test: the index may differ from ctags as long as a reason explains it, with
// a floor on how much must match outright.
TEST(CtagsComparison, TypeScriptProject)
{
    if (!have_ctags())
        QM_SKIP_FOR_MISSING_TOOL() << "universal-ctags is not installed";
    auto project = typescript_project() / "src";
    if (!fs::is_directory(project))
        QM_SKIP_FOR_MISSING_TOOL() << "the rxjs sources are not fetched (scripts/fetch_index_samples.sh)";
    auto files = source_files(project, ".ts");
    ASSERT_GT(files.size(), 100u);
    auto theirs = ctags_tags(project, files, "TypeScript", TS_CTAGS_KINDS);
    ASSERT_TRUE(theirs);
    auto ours = index_tags(project, files, TS_INDEX_KINDS);
    auto d = classify(project, ours, *theirs);
    std::cout << report(d, ours.size(), theirs->size());
    EXPECT_TRUE(d.unexplained.empty());
    // More than seven tenths must match, written in whole numbers to avoid a division. With 100
    // tags in the index, 70 give 700 > 700 and fail, while 71 pass. Without this floor, the
    // reasons could excuse nearly the whole set.
    EXPECT_GT(d.matched * 10, ours.size() * 7);
}

}  // namespace
}  // namespace qm
