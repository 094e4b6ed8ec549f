/*
 * Gives timeline tests a freshly opened application state in a temporary directory, seeded with
 * two workspace rows that events can refer to. Tests hand database() to the code under test, or
 * write rows directly with insert_event(), then read the result back through count() and text().
 * The row helpers take the storage lock for their own duration.
 */
#pragma once
// A real store with two workspaces, and direct access to its `events` rows.

#include "app_state/application_state.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "support/temp_dir.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace qm::testing {

class TimelineStore : public ::testing::Test {
protected:
    // Declared before state and so destroyed after it, which means the store is gone before the
    // directory object holding its files.
    TempDir temp;
    std::optional<ApplicationState> state;

    void SetUp() override
    {
        auto opened = open_application_state(temp.path() / "data");
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state.emplace(std::move(*opened));
        for (const char* id : {"ws-a", "ws-b"}) {
            StoredWorkspaceRow row;
            row.id = id;
            row.path = (temp.path() / id).string();
            row.name = id;
            row.tabs = boost::json::array{};
            row.active_tab_id = "";
            ASSERT_TRUE(upsert_workspace_row(state->database(), row));
        }
    }

    Database& database() { return state->database(); }

    void set_timeline_preferences(const std::string& section)
    {
        // The section is spliced in as raw JSON, so it must be a complete JSON value:
        // {"recordPrompts":true} becomes {"blackbox":{"recordPrompts":true}}.
        ASSERT_TRUE(
            write_runtime_meta(database(), runtime_meta_keys::RUNTIME_PREFERENCES, R"({"blackbox":)" + section + "}"));
    }

    // An event row written as stored, `days_ago` days before now.
    void insert_event(std::int64_t sequence, const std::optional<std::string>& workspace, double days_ago,
                      const std::string& type, const std::string& payload_json = "{}",
                      const std::string& summary = "Something happened")
    {
        // Fractions count, so 0.5 is twelve hours ago, and a negative value gives a time in the
        // future.
        auto at = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::duration<double, std::ratio<86400>>(days_ago));
        auto guard = lock_storage(database());
        auto insert = (*guard)->prepare(
            "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) "
            "VALUES (?,?,?,?,?,'orchestrator',?,?)");
        // The id is derived from the sequence, so a repeated sequence also repeats the id.
        insert->bind(1, "event-" + std::to_string(sequence)).bind(2, workspace).bind(3, sequence);
        insert->bind(4, format_rfc3339(at, FractionDigits::Milliseconds)).bind(5, type).bind(6, summary);
        insert->bind(7, payload_json);
        ASSERT_TRUE(insert->run());
    }

    std::int64_t count(const std::string& sql)
    {
        auto guard = lock_storage(database());
        auto statement = (*guard)->prepare(sql);
        // The query must yield a row; only its first column is read and further rows are ignored.
        EXPECT_TRUE(statement->step().value());
        return statement->int64(0).value();
    }

    std::string text(const std::string& sql)
    {
        auto guard = lock_storage(database());
        auto statement = (*guard)->prepare(sql);
        EXPECT_TRUE(statement->step().value());
        return statement->text(0).value();
    }
};

}  // namespace qm::testing
