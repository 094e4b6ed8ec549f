// Voice dictation's command in the real executable, before anything of the
// voice runtime is installed.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Sends tables of requests to the two voice commands of a freshly started application and compares
// each status and raw reply body. One process serves all the rows of a table, so state left by one
// row carries into the next.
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
    // Cancelling with nothing under way is no error. The bare number 5 is not refused for its
    // type: it gets the same kind of answer as an operation nobody knows.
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

// The headless back end keeps the dictation window as a record: its
// operations answer as on screen.
TEST(VoiceCommand, TheDictationWindowOperationsAnswerHeadless)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    struct Case {
        std::string arguments;
        int status;
        std::string body;
    };
    // The order of the rows matters. The first "hide" fails as no window has been opened; the rows
    // from "open" to "restore" work on an open one; "toggle" closes it, so the last "expand" is
    // refused although the same request succeeded earlier. The shortcut is refused because key 17
    // is given twice.
    const Case cases[] = {
        {R"({"operation":"hide"})", 400, R"("Open dictation first.")"},
        {R"({"operation":"hold-start"})", 200, "null"},
        {R"({"operation":"open"})", 200, "null"},
        {R"({"operation":"ready"})", 200, "null"},
        {R"({"operation":"expand"})", 200, "null"},
        {R"({"operation":"collapse"})", 200, "null"},
        {R"({"operation":"minimize"})", 200, "null"},
        {R"({"operation":"restore"})", 200, "null"},
        {R"({"operation":"shortcut","keys":[17,17]})", 400, R"("Choose distinct shortcut keys.")"},
        {R"({"operation":"shortcut-pause"})", 200, "null"},
        {R"({"operation":"sideways"})", 400, R"("Unknown dictation window action.")"},
        {R"({"operation":"toggle"})", 200, "null"},
        {R"({"operation":"expand"})", 400, R"("Open dictation first.")"},
    };
    for (const auto& [arguments, status, body] : cases) {
        // These arguments are sent as they are, without the "request" wrapper that the other voice
        // command takes.
        auto reply = app.invoke("phase_voice_window", arguments);
        EXPECT_EQ(reply.status, status) << arguments;
        EXPECT_EQ(reply.body, body) << arguments;
    }
    // Arguments of the wrong type are refused before the body runs.
    for (const char* arguments : {R"({})", R"({"operation":5})", R"({"operation":"open","keys":"17"})",
                                  R"({"operation":"open","keys":[-1]})"}) {
        auto reply = app.invoke("phase_voice_window", arguments);
        EXPECT_EQ(reply.status, 400) << arguments;
        // Only part of the message is compared, as its remainder may differ with the argument at
        // fault.
        EXPECT_NE(reply.body.find("invalid args"), std::string::npos) << reply.body;
    }
}

}  // namespace
}  // namespace qm::testing
