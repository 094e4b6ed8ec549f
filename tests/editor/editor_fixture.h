#pragma once
// A real store in a temporary data directory holding one visible workspace
// "w" whose folder is a temporary folder, and the editor's services on it.

#include "app_state/application_state.h"
#include "common/json/record.h"
#include "editor/editor_services.h"
#include "support/temp_dir.h"
#include "workspaces/workspace_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qm::testing {

// A command's reply as its row writes it.
template <class Reply, class Error>
Result<boost::json::value, Error> as_written(const Result<Reply, Error>& result)
{
    return result.map([](const Reply& reply) { return record::write(reply); });
}

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_);
        auto state = open_application_state(temp_ / "data");
        ASSERT_TRUE(state) << state.error().message();
        services_ = std::make_unique<EditorServices>(*state);
        add_workspace("w", root_, true);
    }

    void add_workspace(const std::string& id, const std::filesystem::path& path, bool visible)
    {
        StoredWorkspaceRow row;
        row.id = id;
        row.path = path.string();
        row.name = id;
        row.tabs = boost::json::array();
        row.is_visible = visible;
        row.last_opened_at = "2026-01-01T00:00:00.000Z";
        ASSERT_TRUE(upsert_workspace_row(services_->database(), row));
    }

    EditorServices& services() { return *services_; }
    std::filesystem::path file(const std::string& relative) const { return root_ / relative; }

    TempDir temp_;
    std::filesystem::path root_ = temp_ / "ws";
    std::unique_ptr<EditorServices> services_;
};

}  // namespace qm::testing
