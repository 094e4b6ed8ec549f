// The connectors snapshot as the commands answer with it, on a real store.
#include "connectors_snapshot/connectors_fixture.h"

#include "common/json/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using ConnectorsSnapshotTest = ConnectorsTest;

TEST_F(ConnectorsSnapshotTest, AnEmptyStoreAnswersWithTheSevenEmptyMembers)
{
    auto snapshot = connectors_snapshot_reply(*state_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(to_json_text(*snapshot), R"({"plugins":[],"skills":[],"bindings":[],"selections":[],"routines":[],)"
                                       R"("routineRuns":[],"backgroundRunnerEnabled":false})");
}

TEST_F(ConnectorsSnapshotTest, StoredValuesOtherThanTrueReadAsOff)
{
    for (const char* value : {"TRUE", "1", "true "}) {
        sqlite_->exec(std::string("INSERT INTO runtime_meta (key, value) VALUES ('background_runner_enabled', '") +
                      value + "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        EXPECT_EQ(connectors_snapshot_reply(*state_)->at("backgroundRunnerEnabled"), false) << value;
    }
}

}  // namespace
}  // namespace qm::testing
