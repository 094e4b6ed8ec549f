// The installer: its checks on the install root, its failure texts, and a
// real install of the TypeScript server from the npm registry that the next
// open uses.

#include "lsp_fixture.h"

#include "lsp/installer.h"
#include "support/missing_tool.h"

#include <sys/stat.h>

namespace qm::testing {
namespace {

using lsp::LspLanguage;

class InstallerTest : public LspFixture {
protected:
    lsp::Reply<lsp::LspInstalled> install(LspLanguage language)
    {
        // Sets nothing but the language and returns the raw reply, so a test can hand it to
        // expect_ok or to expect_error.
        lsp::LspInstallRequest request;
        request.language = language;
        return lsp::install_lsp_server_command(*services, request);
    }
};

TEST(InstallerFailureMessage, PrefersStandardErrorAndCleansLines)
{
    struct Case {
        std::string out;
        std::string err;
        std::string expected;
    };
    // Standard output is used when standard error holds no text, and a hint about the network
    // replaces both when neither does. In the first case the lines are trimmed, the blank one is
    // dropped, and the control character and carriage return disappear.
    const Case cases[] = {
        {"ignored", "  first  \n\n\x01second\r\nthird\n",
         "language-server installer exited with exit status: 1: first\nsecond\nthird"},
        {"only output\n", "", "language-server installer exited with exit status: 1: only output"},
        {"", " \n",
         "language-server installer exited with exit status: 1; check the network and package-manager setup"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lsp::installer_failure_message("exit status: 1", c.out, c.err), c.expected);
}

TEST_F(InstallerTest, KindsWithoutAnInstallerAndForeignRootsAreRefused)
{
    EXPECT_EQ(expect_error(install(LspLanguage::java)),
              "This language server must be installed through its upstream toolchain.");
    EXPECT_EQ(expect_error(install(LspLanguage::cpp)),
              "This one-click language-server installer is available on Windows only. Install the server through "
              "its upstream toolchain.");
    // The refused installs above have already created the install root. Its mode is compared in
    // full, so write access for group or others would fail here.
    struct stat info {};
    ASSERT_EQ(::stat((data / "language-servers").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // fs::remove deletes a directory just when it is empty and throws otherwise, so this also
    // relies on the refused installs leaving nothing behind.
    fs::remove(data / "language-servers");
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", data / "language-servers");
    // java was refused above for its kind. With a linked root the same request gets the ownership
    // message, so the root is checked before the kind of installer.
    EXPECT_EQ(expect_error(install(LspLanguage::java)),
              "language-server install directory is not owned by Quillmarrow");

    // Removes the link itself, not the folder it points to, so elsewhere is still there to serve
    // as the next link's target.
    fs::remove(data / "language-servers");
    fs::create_directories(data / "language-servers");
    fs::create_directory_symlink(temp / "elsewhere", data / "language-servers" / "node");
    ScopedVariable path("PATH", "/usr/bin:/bin");
    // The yaml server installs below the node folder, which is now a link. Without node on this
    // PATH the install would stop earlier with another message, as NodeMissingIsReported shows for
    // python, so the check is left out.
    if (lsp::find_lsp_executable_on_path("node")) {
        EXPECT_EQ(expect_error(install(LspLanguage::yaml)), "language-server directory is not owned by Quillmarrow");
    }
}

TEST_F(InstallerTest, NodeMissingIsReported)
{
    // PATH names a folder that is never created, and HOME and CARGO_HOME are unset, so a node
    // installed on this machine stays out of reach.
    ScopedVariable path("PATH", (temp / "empty").string());
    ScopedVariable home("HOME", std::nullopt);
    ScopedVariable cargo("CARGO_HOME", std::nullopt);
    EXPECT_EQ(expect_error(install(LspLanguage::python)), "Node.js is required to install this language server");
}

// Talks to the npm registry; skipped without node and npm.
TEST_F(InstallerTest, InstallsTheTypeScriptServerThatTheNextOpenUses)
{
    // A fixed PATH keeps the choice of node independent of the shell that starts the tests.
    ScopedVariable path("PATH", "/usr/local/bin:/usr/bin:/bin");
    auto node = lsp::find_lsp_executable_on_path("node");
    if (!node || !lsp::find_npm_cli_script(*node))
        QM_SKIP_FOR_MISSING_TOOL() << "node with npm is not installed";
    auto installed = expect_ok(install(LspLanguage::typescript));
    auto root = fs::canonical(data / "language-servers");
    auto script = root / "node" / "typescript" / "node_modules" / "typescript-language-server" / "lib" / "cli.mjs";
    EXPECT_EQ(installed.at("executable").as_string(), fs::canonical(script).string());
    EXPECT_EQ(installed.at("language").as_string(), "typescript");
    EXPECT_EQ(installed.at("message").as_string(), "TypeScript Language Server is installed and ready.");

    // Nothing the install left is writable by others.
    for (const auto& entry : fs::recursive_directory_iterator(root / "node")) {
        struct stat info {};
        // lstat looks at the entry itself. Links are left out because their own permission bits,
        // commonly shown as 0777, do not control access to the target.
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        if (!S_ISLNK(info.st_mode)) {
            EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.path();
        }
    }

    // The document has to exist on disk as well, since its path is resolved inside the workspace
    // before a server gets it.
    write_file(workspace / "main.ts", "const x: number = 1;\n");
    auto opened = open(LspLanguage::typescript, "main.ts", "const x: number = 1;\n");
    EXPECT_EQ(opened.at("state").as_string(), "ready");
    // The same script path that the install reported, so the open used this copy and not a server
    // found elsewhere.
    EXPECT_EQ(opened.at("executable").as_string(), fs::canonical(script).string());
}

}  // namespace
}  // namespace qm::testing
