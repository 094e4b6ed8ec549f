// The interface's modules stand in tiers, and each imports only from its own
// tier or those below it:
//
//   transport < base < domain stores < domain views < shell
//
// `transport/` carries commands and events; `base/` holds what every screen
// shares (toasts, the palette's and the views' registries, lists, icons); a
// domain's folder holds its stores (its modules) and its views (its
// components and style sheets, and the modules that register them into the
// shell: `palette_actions.ts`, `views.ts`); `shell/`, `main.ts` and the
// dictation window's page are the frame that features register into. Among
// the stores, and among the views, the domains' folders import each other
// without a cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace import_rule {

namespace fs = std::filesystem;

// The order of the enumerators is the rule itself: `upward_imports` compares tiers with `>`, so
// they must run from the lowest to the highest. A new tier goes in at its rank and also needs a
// case in `tier_name`.
enum class Tier { Transport, Base, Store, View, Shell };

const char* tier_name(Tier tier)
{
    switch (tier) {
    case Tier::Transport: return "transport";
    case Tier::Base: return "base";
    case Tier::Store: return "a domain store";
    case Tier::View: return "a domain view";
    case Tier::Shell: return "shell";
    }
    // Reached only by a value that is none of the enumerators, since each of them returns from the
    // switch.
    return "?";
}

// Gives the part before the first "/": "runs/api.ts" gives "runs". A file directly under the root,
// such as "main.ts", has no folder and gives "", which `tier_of` counts as the shell.
std::string top_folder(const std::string& file)
{
    auto slash = file.find('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// The folder decides before the file name does, so a component or style sheet under `base/` or
// `shell/` keeps that folder's tier: "base/base.css" is Base and "shell/App.svelte" is Shell. Only
// files in the remaining folders, the domains, are split into views and stores.
Tier tier_of(const std::string& file)
{
    auto folder = top_folder(file);
    if (folder == "transport")
        return Tier::Transport;
    if (folder == "base")
        return Tier::Base;
    if (folder.empty() || folder == "shell" || folder == "dictation")
        return Tier::Shell;
    auto name = fs::path(file).filename().string();
    // The suffix is tested on the whole name, so "runs/RunView.svelte" is a view while
    // "runs/store.svelte.ts", which ends in ".ts", falls through to the stores.
    if (file.ends_with(".svelte") || file.ends_with(".css") || name == "palette_actions.ts" || name == "views.ts")
        return Tier::View;
    return Tier::Store;
}

// Relative path under ui/src -> text.
using Sources = std::map<std::string, std::string>;

// Both ends are keys of the same `Sources` map, never the specifier as written, so `tier_of` and
// `top_folder` can be applied to either.
struct Import {
    std::string from;
    std::string to;
};

// Every relative import of every source (static, dynamic, side-effect and
// re-export), resolved to the file it names.
std::vector<Import> imports_of(const Sources& sources, std::vector<std::string>& unresolved)
{
    // Only specifiers that begin with "./" or "../" match, so packages are passed over. A query
    // such as "?raw" after the path is matched but stays outside the capture, since it is no part
    // of the file's name.
    static const std::regex spec(R"re((?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}/[^"'?]+)(?:\?[^"']*)?["'])re");
    std::vector<Import> imports;
    for (const auto& [file, text] : sources) {
        for (std::sregex_iterator it(text.begin(), text.end(), spec), end; it != end; ++it) {
            // Normalizing folds the ".." away so that the result can equal a key:
            // "../base/toasts.svelte" in "runs/store.svelte.ts" becomes
            // "runs/../base/toasts.svelte", then "base/toasts.svelte".
            auto base = (fs::path(file).parent_path() / (*it)[1].str()).lexically_normal().string();
            std::optional<std::string> target;
            // The name as written is tried first, so "./RunView.svelte" finds the component
            // itself, while "./store.svelte" finds nothing until ".ts" is added.
            for (const char* extension : {"", ".ts", ".js"})
                if (sources.contains(base + extension)) {
                    target = base + extension;
                    break;
                }
            // An import without a target is reported rather than dropped, because a dropped one
            // would escape both the tier rule and the cycle check.
            if (target)
                imports.push_back({file, *target});
            else
                unresolved.push_back(file + " imports " + (*it)[1].str() + ", which is no source of the interface");
        }
    }
    return imports;
}

// An import within one tier passes here; cycles are left to `domain_cycle`. The messages keep the
// order of `imports`, which follows the sorted file names, and the test below compares them in
// that order.
std::vector<std::string> upward_imports(const std::vector<Import>& imports)
{
    std::vector<std::string> found;
    for (const auto& import : imports)
        if (tier_of(import.to) > tier_of(import.from))
            found.push_back(import.from + " (" + tier_name(tier_of(import.from)) + ") imports " + import.to + " (" +
                            tier_name(tier_of(import.to)) + ")");
    return found;
}

// Within one tier of the domains, the first cycle between their folders,
// with one import for each step ("" when there is none).
std::string domain_cycle(const std::vector<Import>& imports, Tier tier)
{
    std::map<std::string, std::map<std::string, std::string>> edges;  // folder -> folder -> an import
    for (const auto& import : imports) {
        auto from = top_folder(import.from), to = top_folder(import.to);
        // Both ends must lie in the tier asked for, so a view that uses another domain's store
        // adds no edge to either graph. `emplace` keeps the first import found between two folders
        // as the example to show.
        if (tier_of(import.from) == tier && tier_of(import.to) == tier && from != to)
            edges[from].emplace(to, import.from + " imports " + import.to);
    }
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::string cycle;
    // A depth-first walk that returns true as soon as a cycle is written into `cycle`. Meeting a
    // folder in state 1 means the path has come back to itself; a folder in state 2 was explored
    // without finding a cycle and needs no second visit.
    std::function<bool(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        path.push_back(folder);
        // `edges[folder]` adds an empty row for a folder that imports no other. That happens while
        // the loops here and below are iterating over `edges`, which is sound because inserting
        // into a `std::map` leaves its iterators valid.
        for (const auto& [next, example] : edges[folder]) {
            if (state[next] == 1) {
                auto at = std::find(path.begin(), path.end(), next);
                // The cycle starts where `next` stands on the path; folders before it merely lead
                // there and are left out. With the path team_runs, teams and `next` equal to
                // team_runs, the steps are team_runs to teams, then teams back to team_runs.
                for (auto step = at; step != path.end(); ++step) {
                    auto following = step + 1 == path.end() ? next : *(step + 1);
                    cycle += "\n  " + edges[*step][following];
                }
                return true;
            }
            if (state[next] == 0 && visit(next))
                return true;
        }
        path.pop_back();
        state[folder] = 2;
        return false;
    };
    // Each folder is tried as a start, since one walk reaches only the folders that its start
    // imports, directly or through others.
    for (const auto& [folder, targets] : edges)
        if (state[folder] == 0 && visit(folder))
            break;
    return cycle;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tree is read on the first call and kept, so the tests that check the real sources share one
// copy.
const Sources& interface_sources()
{
    static const Sources sources = [] {
        const fs::path root = fs::path(QM_SOURCE_DIR) / "ui" / "src";
        Sources loaded;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            auto extension = entry.path().extension().string();
            // Style sheets are entered with empty text: an import of one must resolve and have a
            // tier, but their own contents are not searched for imports.
            if (entry.is_regular_file() &&
                (extension == ".ts" || extension == ".svelte" || extension == ".js" || extension == ".css"))
                loaded[entry.path().lexically_relative(root).string()] = extension == ".css" ? std::string()
                                                                                             : read_text(entry.path());
        }
        return loaded;
    }();
    return sources;
}

// Each entry begins with a line break, so the list stands below the message it is appended to, and
// an empty list adds nothing.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "\n  " + line;
    return text;
}

TEST(UiImportsTest, EveryModuleImportsOnlyFromItsTierAndThoseBelow)
{
    std::vector<std::string> unresolved;
    auto imports = imports_of(interface_sources(), unresolved);
    // Without this floor, a wrong root or a pattern that no longer matches would leave few or no
    // imports, and the checks below would pass on nothing.
    ASSERT_GT(imports.size(), 100u) << "the interface's imports were not found";
    EXPECT_TRUE(unresolved.empty()) << joined(unresolved);
    auto upward = upward_imports(imports);
    EXPECT_TRUE(upward.empty())
        << "imports from a higher tier; register the view instead (see ui/src/base/views.svelte.ts):" << joined(upward);
}

// `unresolved` is filled but not checked here, as the test above already reports it.
TEST(UiImportsTest, TheDomainsOfATierImportEachOtherWithoutACycle)
{
    std::vector<std::string> unresolved;
    auto imports = imports_of(interface_sources(), unresolved);
    for (auto tier : {Tier::Store, Tier::View})
        EXPECT_EQ(domain_cycle(imports, tier), "") << "the folders of " << tier_name(tier) << " import each other";
}

// Runs the same functions on small sources held in memory, so that the rule is seen to fail where
// it should and not only to pass on the real tree.
TEST(UiImportsTest, TheRuleFindsUpwardImportsAndCycles)
{
    struct Case {
        const char* name;
        Sources sources;
        std::vector<std::string> upward;
        std::string store_cycle;
    };
    // Imported files need an entry even when their text is empty, because `imports_of` resolves
    // only to keys of the map.
    const std::vector<Case> cases = {
        {"a view uses a store, a store the base, the base the transport",
         {{"runs/RunView.svelte", "<script>import { runs } from \"./store.svelte\";</script>"},
          {"runs/store.svelte.ts", "import { toasts } from \"../base/toasts.svelte\";"},
          {"base/toasts.svelte.ts", "import { errorText } from \"../transport/errors\";"},
          {"transport/errors.ts", ""}},
         {},
         ""},
        {"the base imports a domain",
         {{"base/list.ts", "import type { Run } from \"../runs/api\";"}, {"runs/api.ts", ""}},
         {"base/list.ts (base) imports runs/api.ts (a domain store)"},
         ""},
        {"a store imports a view, dynamically",
         {{"runs/store.svelte.ts", "const load = () => import(\"./RunView.svelte\");"}, {"runs/RunView.svelte", ""}},
         {"runs/store.svelte.ts (a domain store) imports runs/RunView.svelte (a domain view)"},
         ""},
        {"the transport imports the base, and a view the shell",
         {{"transport/bridge.ts", "import \"../base/base.css\";"},
          {"base/base.css", ""},
          {"git/GitPanel.svelte", "<script>import { x } from \"../shell/App.svelte\";</script>"},
          {"shell/App.svelte", ""}},
         {"git/GitPanel.svelte (a domain view) imports shell/App.svelte (shell)",
          "transport/bridge.ts (transport) imports base/base.css (base)"},
         ""},
        {"two domains' stores import each other",
         {{"teams/store.svelte.ts", "import { teamRuns } from \"../team_runs/store.svelte\";"},
          {"team_runs/store.svelte.ts", "export { teams } from \"../teams/store.svelte\";"}},
         {},
         "\n  team_runs/store.svelte.ts imports teams/store.svelte.ts\n  teams/store.svelte.ts imports team_runs/store.svelte.ts"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> unresolved;
        auto imports = imports_of(c.sources, unresolved);
        EXPECT_TRUE(unresolved.empty()) << c.name << joined(unresolved);
        EXPECT_EQ(upward_imports(imports), c.upward) << c.name;
        EXPECT_EQ(domain_cycle(imports, Tier::Store), c.store_cycle) << c.name;
    }
}

}  // namespace import_rule
}  // namespace
