// Voice dictation's command in the real executable, before anything of the
// voice runtime is installed.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

TEST(VoiceCommand, AnswersBeforeTheRuntimeIsInstalled)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {R"({"operation":"status"})", 200,
         R"({"gpuInstalled":false,"gpuVerified":false,"installing":false,"ready":false})"},
        {R"({"operation":"record"})", 400, R"("Install local voice components first.")"},
        {R"({"operation":"copy"})", 400, R"("Missing transcript.")"},
        {R"(5)", 400, R"("Unknown voice operation.")"},
        {R"({"operation":"cancel"})", 200, "null"},
    };
    for (const auto& [request, status, body] : cases) {
        auto reply = app.invoke("phase_voice_request", R"({"request":)" + request + "}");
        EXPECT_EQ(reply.status, status) << request;
        EXPECT_EQ(reply.body, body) << request;
    }
}

}  // namespace
}  // namespace qm::testing
