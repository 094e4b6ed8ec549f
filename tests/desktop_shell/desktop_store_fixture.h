#pragma once
// A store with one visible workspace over a real folder, and a scripted
// desktop platform in place of the window shell, for the desktop commands
// that read the store.

#include "desktop_shell/desktop_services.h"
#include "desktop_shell/fake_desktop_platform.h"
#include "storage/storage_fixture.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qm::testing {

struct DesktopStoreFixture {
    TempDir data;
    TempDir folder;
    std::filesystem::path workspace = std::filesystem::canonical(folder.path());
    std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
    DesktopFileServices services{open_test_store(data.path()), platform};

    DesktopStoreFixture()
    {
        exec(*services.database, "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                                 "VALUES ('w', '" +
                                     workspace.string() + "', 'w', 'm', 'c', 'x')");
    }
    void choose(const std::filesystem::path& path)
    {
        platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::path, path.string()};
    }
};

inline std::string code_of(const CommandError& error) { return error.code; }

}  // namespace qm::testing
