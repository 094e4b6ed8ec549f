// What an agent's browser preview answers: null while no turn of the agent
// has a live browser view, else the view's picture and address. The view's
// capture is a stand-in here; the browser views' own tests capture real ones.

#include "agent_fixture.h"
#include "common/json/record.h"
#include "personal_agents/agent_browser_preview.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

constexpr const char* SESSION = "3f1b6a52-8c1d-4e0a-9b7e-2d4c6f8a0b13";

TEST(AgentBrowserPreview, IsNullOrThePictureAndAddressInTheirOrder)
{
    AgentFixture fixture;
    auto id = fixture.create("Scout");
    auto preview = [&] {
        auto answer = agent_browser_preview(*fixture.service, fixture.environment, id);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? boost::json::serialize(record::write(*answer)) : std::string();
    };
    EXPECT_EQ(preview(), "null");

    (*fixture.service->turns.lock())[id].browser_session_id = SESSION;
    EXPECT_EQ(preview(), "null");

    std::optional<AgentBrowserView> shown;
    fixture.environment.capture_browser_view = [&](const std::string& session) {
        EXPECT_EQ(session, SESSION);
        return Result<std::optional<AgentBrowserView>, std::string>(shown);
    };
    EXPECT_EQ(preview(), "null");
    shown = AgentBrowserView{"https://example.test/", "/9j/2Q=="};
    EXPECT_EQ(preview(), R"({"imageBase64":"/9j/2Q==","url":"https://example.test/"})");
}

}  // namespace
}  // namespace qm::testing
