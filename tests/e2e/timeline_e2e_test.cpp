// The history timeline commands over the bridge of the real executable.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace json = boost::json;

// Asks a freshly started application, whose data folder is new, to list, measure and clean its
// history, then sends two requests it must refuse. The replies are compared with what an empty
// store gives.
TEST(TimelineOverTheBridge, AnEmptyHistoryIsListedMeasuredAndCleaned)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());

    auto [listed_status, listed] = app.call("phase_ten_list_blackbox_timeline", R"({"request":{}})");
    EXPECT_EQ(listed_status, 200);
    EXPECT_EQ(json::serialize(listed), R"({"events":[],"hasMore":false,"nextBeforeSequence":null,"total":0})");

    auto [diagnostics_status, diagnostics] = app.call("phase_ten_get_blackbox_storage_diagnostics",
                                                      R"({"request":{}})");
    EXPECT_EQ(diagnostics_status, 200);
    EXPECT_EQ(diagnostics.at("eventCount"), 0);
    EXPECT_TRUE(diagnostics.at("retentionDays").is_null());

    auto [cleanup_status, cleanup] = app.call("phase_ten_cleanup_blackbox_history", R"({"request":{}})");
    EXPECT_EQ(cleanup_status, 200);
    EXPECT_EQ(cleanup.at("deletedEvents"), 0);
    // 24 characters fit a UTC time with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ: 10 for the date, 1
    // for the T, 12 for the time and 1 for the Z.
    EXPECT_EQ(cleanup.at("finishedAt").as_string().size(), 24u);

    auto refused = app.invoke("phase_ten_list_blackbox_timeline", R"({"request":{"limit":201}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"code":"INVALID_ARGUMENT","message":"The desktop request is invalid."})");
    // An unknown field is answered with a bare JSON string, whereas the limit of 201 above,
    // readable but not accepted, gets an object with a code.
    auto unreadable = app.invoke("phase_ten_cleanup_blackbox_history", R"({"request":{"force":true}})");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_TRUE(json::parse(unreadable.body).is_string());
}

}  // namespace
}  // namespace qm::testing
