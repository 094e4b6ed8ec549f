#pragma once
// Fake agent programs on a private PATH for the catalogue's tests: the
// catalog-agent fixture installed under agent program names, with the files
// it answers from.

#include "agents/agent_detection.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::testing {

class FakeAgents {
public:
    FakeAgents()
    {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(catalog());
        if (const char* path = std::getenv("PATH"))
            saved_path_ = path;
        ::setenv("PATH", bin().c_str(), 1);
        ::setenv("FAKE_CATALOG_DIR", catalog().c_str(), 1);
        clear_discovery_cache();
    }
    ~FakeAgents()
    {
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        ::unsetenv("FAKE_CATALOG_DIR");
        clear_discovery_cache();
    }
    FakeAgents(const FakeAgents&) = delete;
    FakeAgents& operator=(const FakeAgents&) = delete;

    std::filesystem::path bin() const { return root_.path() / "bin"; }
    std::filesystem::path catalog() const { return root_.path() / "catalog"; }
    const std::filesystem::path& root() const { return root_.path(); }

    // Installs the fake under `program` and forgets earlier file checks.
    std::filesystem::path install(const std::string& program)
    {
        auto target = bin() / program;
        std::filesystem::create_symlink(std::string(QM_TEST_FIXTURES_DIR) + "/agents/catalog-agent", target);
        clear_discovery_cache();
        return target;
    }
    // A file the fake answers from: "<program>.help", "<program>.reply.1", …
    void answer(const std::string& file, const std::string& text) { write_file(catalog() / file, text); }
    // Each start's arguments, one line each.
    std::string starts(const std::string& program) const
    {
        auto path = catalog() / (program + ".starts");
        return std::filesystem::exists(path) ? read_file(path) : std::string();
    }

private:
    TempDir root_;
    std::optional<std::string> saved_path_;
};

}  // namespace qm::testing
