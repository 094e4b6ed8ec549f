#pragma once
// A workspace in a temporary folder with its own store, and the helpers the
// index tests share: waiting on a worker, and the index rows as plain text.

#include "app_state/application_state.h"
#include "index/repository_index.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

class IndexFixture : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path root;
    std::optional<ApplicationState> state;
    std::string workspace_id = "ws-one";

    void SetUp() override;
    Database& database() { return state->database(); }
    void add_workspace(const std::string& id, const std::filesystem::path& path, bool visible = true);
    void hide_workspace(const std::string& id);
    void write(const std::string& relative_path, const std::string& text);

    // Polls `done` until it holds or `limit` passes.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until the worker is "ready" with no invalidation pending.
    static bool wait_settled(RepositoryIndexWorker& worker, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Every file, symbol and import row of the workspace, one text line each,
    // sorted (the update time left out).
    std::vector<std::string> index_rows(const std::string& id);
    std::vector<std::string> indexed_paths(const std::string& id);
};

}  // namespace qm::testing
