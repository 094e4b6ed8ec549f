// The language catalogue and the launch resolution on this machine.

#include "lsp/catalogue.h"
#include "lsp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qm::testing {
namespace {

using lsp::LspLanguage;

void make_program(const fs::path& path)
{
    // Callers name folders that do not exist yet, such as temp/bin, so write_file has to create
    // the parents. The script body never matters here: the tests look programs up and do not start
    // them. Mode 0755 supplies the execute bit that a lookup of programs can ask for.
    write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

TEST(LspCapabilities, WithNothingToRunEveryLanguageIsUnavailable)
{
    TempDir temp;
    // The folder named here is never created, so PATH leads to no program. HOME and CARGO_HOME are
    // unset as well, to keep tools in the home folder of whoever runs the test out of the answer.
    ScopedVariable path("PATH", (temp / "empty").string());
    ScopedVariable home("HOME", std::nullopt);
    ScopedVariable cargo("CARGO_HOME", std::nullopt);
    auto document = record::write(lsp::lsp_capabilities_document(temp / "language-servers"));
    const auto& languages = document.at("languages").as_array();
    // Fatal on purpose: entries 0 and 20 are indexed further down, and a shorter list would be
    // read past its end.
    ASSERT_EQ(languages.size(), 21u);
    std::map<std::string, std::string> prerequisites;
    for (const auto& entry : languages) {
        EXPECT_FALSE(entry.at("available").as_bool());
        EXPECT_FALSE(entry.at("canInstall").as_bool());
        EXPECT_EQ(entry.at("executable"), nullptr);
        prerequisites[std::string(entry.at("language").as_string())] = std::string(
            entry.at("installPrerequisite").as_string());
    }
    // Comparing the serialized text pins the order of the members too, since Boost.JSON writes an
    // object's members in insertion order. A comparison of parsed values would accept them in
    // another order.
    EXPECT_EQ(
        boost::json::serialize(languages[0]),
        R"({"available":false,"canInstall":false,"executable":null,"extensions":["ts","tsx","mts","cts"],)"
        R"("installPrerequisite":"Install Node.js with npm first.","installScope":"Quillmarrow app data",)"
        R"("language":"typescript","runtime":"node","serverName":"TypeScript Language Server","setupHint":)"
        R"("Install typescript-language-server and TypeScript, or use Quillmarrow's built-in TypeScript support."})");
    EXPECT_EQ(languages[0].at("language").as_string(), "typescript");
    EXPECT_EQ(languages[20].at("language").as_string(), "swift");
    EXPECT_EQ(prerequisites["typescript"], "Install Node.js with npm first.");
    EXPECT_EQ(prerequisites["rust"], "Install rustup first.");
    EXPECT_EQ(prerequisites["go"], "Install the Go toolchain first.");
    EXPECT_EQ(prerequisites["csharp"], "Install the .NET 10 SDK or newer first.");
    EXPECT_EQ(prerequisites["cpp"], "Install clangd from LLVM for macOS, then refresh detection.");
    EXPECT_EQ(prerequisites["java"], "Install Java and Eclipse JDT LS for your operating system.");
    EXPECT_EQ(lsp::language_lsp_id(LspLanguage::bash), "shellscript");
}

TEST(FindLspExecutable, SkipsRelativePathEntriesAndLinksOutOfTheInstallRoot)
{
    TempDir temp;
    // A relative entry resolves against wherever the application runs; a
    // program there is never used.
    auto relative = fs::path("qm-lsp-relative-" + std::to_string(::getpid()));
    // This folder lies in the working directory, outside TempDir, so the process id in its name
    // keeps parallel runs apart and the test has to remove it itself.
    make_program(fs::current_path() / relative / "sqls");
    make_program(temp / "bin" / "gopls");
    ScopedVariable path("PATH", relative.string() + ":" + (temp / "bin").string());
    ScopedVariable cargo("CARGO_HOME", (temp / "cargo").string());
    // sqls exists just behind the relative entry, so nothing is found. gopls sits behind the
    // absolute entry that follows, which shows that the relative one is passed over without ending
    // the search.
    EXPECT_EQ(lsp::find_lsp_executable_on_path("sqls"), std::nullopt);
    EXPECT_EQ(lsp::find_lsp_executable_on_path("gopls"), temp / "bin" / "gopls");
    fs::remove_all(fs::current_path() / relative);

    auto root = temp / "language-servers";
    make_program(temp / "elsewhere" / "sqls");
    fs::create_directories(root / "bin");
    fs::create_symlink(temp / "elsewhere" / "sqls", root / "bin" / "sqls");
    make_program(root / "bin" / "gopls");
    // The link lies in the install root but its target does not, and the lookup refuses it even
    // though the target is an executable program.
    EXPECT_EQ(lsp::find_installed_lsp_executable(root, "sqls"), std::nullopt);
    // gopls is now in two places, temp/bin on PATH and the install root. The launch must pick the
    // installed one.
    auto launch = lsp::lsp_server_definition(lsp::lsp_definition_of(LspLanguage::go), root);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, fs::canonical(root / "bin" / "gopls"));
}

}  // namespace
}  // namespace qm::testing
