// A second start finds the running instance by its bridge.json and asks it,
// over real HTTP on 127.0.0.1, to bring its window forward.

#include "app/running_instance.h"

#include "support/http_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpTestServer;
using testing::TempDir;
using testing::write_file;

int port_of(const HttpTestServer& server) { return std::stoi(server.base().substr(server.base().rfind(':') + 1)); }

void publish(const TempDir& data, int port, const std::string& token)
{
    write_file(data.path() / "bridge.json", R"({"port":)" + std::to_string(port) + R"(,"token":")" + token + R"("})");
}

TEST(RunningInstance, AsksThePublishedAddressWithItsToken)
{
    TempDir data;
    HttpTestServer server;
    server.set("POST", "/shell/action/reopen", HttpReply{200, "null"});
    publish(data, port_of(server), "abc123");

    auto forward = bring_running_instance_forward(data.path());
    ASSERT_TRUE(forward) << forward.error();
    EXPECT_EQ(*forward, port_of(server));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer abc123");
}

// An instance that is still starting publishes its address late; one that a
// kill left behind has a stale address, which the new one replaces.
TEST(RunningInstance, WaitsForAnAddressThatIsPublishedLateOrReplaced)
{
    for (bool stale_first : {false, true}) {
        TempDir data;
        HttpTestServer server;
        server.set("POST", "/shell/action/reopen", HttpReply{200, "null"});
        if (stale_first) {
            // Nothing listens at the port of an instance that was killed.
            int gone = port_of(HttpTestServer());
            publish(data, gone, "old");
        }
        std::thread late([&] {
            std::this_thread::sleep_for(300ms);
            publish(data, port_of(server), "new");
        });
        auto forward = bring_running_instance_forward(data.path());
        late.join();
        ASSERT_TRUE(forward) << forward.error();
        EXPECT_EQ(*forward, port_of(server));
    }
}

TEST(RunningInstance, SaysWhyNoInstanceAnsweredInTime)
{
    TempDir data;
    auto unpublished = bring_running_instance_forward(data.path(), 200ms);
    ASSERT_FALSE(unpublished);
    EXPECT_EQ(unpublished.error(), "it has not published its address in " + (data.path() / "bridge.json").string());

    HttpTestServer server;
    server.set("POST", "/shell/action/reopen", HttpReply{401, R"("unauthorized")"});
    publish(data, port_of(server), "wrong");
    auto refused = bring_running_instance_forward(data.path(), 200ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "it answered with status 401");

    write_file(data.path() / "bridge.json", R"({"port":"not a port","token":"x"})");
    EXPECT_FALSE(bring_running_instance_forward(data.path(), 200ms));
}

}  // namespace
}  // namespace qm::app
