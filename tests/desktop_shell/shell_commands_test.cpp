#include "desktop_shell/command_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm {
namespace {

using testing::OS_FAILED;
using testing::PATH_UNAVAILABLE;
using testing::shell_error;

std::string json_string(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

std::string text_request(const std::string& text) { return R"({"text":)" + json_string(text) + "}"; }

std::string theme(const std::string& name_json, const std::string& extra = "")
{
    return R"({"format":"quillmarrow-theme","version":1,"theme":{"accent":"#fff"},"name":)" + name_json + extra + "}";
}

class ShellCommandsTest : public ::testing::Test {
protected:
    qm::testing::TempDir temp;
    testing::CommandHarness harness;
};

TEST_F(ShellCommandsTest, ThemeDocumentsAreCheckedBeforeAnyDialog)
{
    const std::string large = shell_error("invalidArgument", "The theme file is too large.");
    const std::string json = shell_error("invalidArgument", "The theme file must be valid JSON.");
    const std::string format = shell_error("invalidArgument", "The theme file format is invalid.");
    auto padded = [](std::size_t size) {
        std::string text = theme(R"("Dusk")");
        text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        return text;
    };
    std::string sixty_four_byte(60 * 4, '\0');
    for (int i = 0; i < 60; ++i)
        sixty_four_byte.replace(i * 4, 4, "\xF0\x9F\x8C\x99");
    struct Case {
        std::string text;
        std::string refusal;  // empty: accepted
    };
    std::vector<Case> cases = {
        {padded(32768), ""},
        {padded(32769), large},
        {"", json},
        {theme(R"("Dusk")") + " {}", json},
        {"[1]", format},
        {R"("quillmarrow-theme")", format},
        {R"({"format":"Quillmarrow-Theme","version":1,"theme":{},"name":"Dusk"})", format},
        {R"({"format":"quillmarrow-theme","version":1.0,"theme":{},"name":"Dusk"})", format},
        {R"({"format":"quillmarrow-theme","version":"1","theme":{},"name":"Dusk"})", format},
        {R"({"format":"quillmarrow-theme","version":-1,"theme":{},"name":"Dusk"})", format},
        {R"({"format":"quillmarrow-theme","version":1,"theme":[],"name":"Dusk"})", format},
        {R"({"format":"quillmarrow-theme","version":1,"theme":{}})", format},
        {theme(json_string(std::string(60, 'n'))), ""},
        {theme(json_string(std::string(61, 'n'))), format},
        {theme(json_string(std::string(58, 'n') + "   ")), format},
        {theme(R"("   ")"), format},
        {theme(R"("Du\tsk")"), format},
        {theme(R"("Dusk\n")"), format},
        {theme(R"("Du\u0085sk")"), format},
        {theme(json_string(sixty_four_byte)), ""},
    };
    for (const auto& c : cases) {
        harness.platform->dialogs.clear();
        auto answer = harness.call("phase_three_export_theme", text_request(c.text));
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.body, "false") << c.text.substr(0, 100);
            EXPECT_EQ(harness.platform->dialogs.size(), 1u);
        } else {
            EXPECT_EQ(answer.body, c.refusal) << c.text.substr(0, 100);
            EXPECT_TRUE(harness.platform->dialogs.empty());
        }
    }
}

TEST_F(ShellCommandsTest, AnExportedThemeIsWrittenByteForByte)
{
    std::string document = "{\n  \"name\" : \"Dusk\",\n  \"version\": 1, \"extra\": [1, 2],\n"
                           "  \"format\": \"quillmarrow-theme\", \"theme\": {\"a\": {}}\n}\n";
    auto target = temp / "dusk.json";
    harness.platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::path, target.string()};
    auto answer = harness.call("phase_three_export_theme", text_request(document));
    EXPECT_EQ(answer.body, "true");
    EXPECT_EQ(qm::testing::read_file(target), document);

    const auto& call = harness.platform->dialogs.back();
    EXPECT_EQ(call.kind, desktop::DialogKind::save_file);
    EXPECT_EQ(call.options.title, "Export Quillmarrow theme");
    EXPECT_EQ(call.options.default_name, "custom.quillmarrow-theme.json");
    ASSERT_EQ(call.options.filters.size(), 1u);
    EXPECT_EQ(call.options.filters[0].name, "Quillmarrow theme");
    EXPECT_EQ(call.options.filters[0].extensions, std::vector<std::string>{"json"});

    // An existing file is replaced; a file URL names the same kind of place.
    auto other = temp / "other theme.json";
    qm::testing::write_file(other, std::string(10000, 'x'));
    harness.platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::url,
                                                            "file://" + (temp / "other%20theme.json").string()};
    EXPECT_EQ(harness.call("phase_three_export_theme", text_request(document)).body, "true");
    EXPECT_EQ(qm::testing::read_file(other), document);
}

TEST_F(ShellCommandsTest, ExportFailuresAfterTheDialog)
{
    std::string document = theme(R"("Dusk")");
    harness.platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::url,
                                                            "https://example.com/t.json"};
    EXPECT_EQ(harness.call("phase_three_export_theme", text_request(document)).body, PATH_UNAVAILABLE);
    harness.platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::path,
                                                            (temp / "missing/folder/t.json").string()};
    EXPECT_EQ(harness.call("phase_three_export_theme", text_request(document)).body, OS_FAILED);
    harness.platform->fail_dialog = true;
    EXPECT_EQ(harness.call("phase_three_export_theme", text_request(document)).body, OS_FAILED);
}

TEST_F(ShellCommandsTest, OnlyPlainWebAddressesReachTheOpener)
{
    const std::string bounded = shell_error("unsafeUrl", "Only a bounded HTTP or HTTPS URL can be opened.");
    const std::string scheme = shell_error("unsafeUrl", "Only HTTP and HTTPS URLs can be opened.");
    const std::string credentials = shell_error("unsafeUrl",
                                                "URLs containing credentials or an invalid host cannot be opened.");
    std::string long_url = "https://example.com/" + std::string(4096 - 20, 'a');
    struct Case {
        std::string url;
        std::string refusal;  // empty: opened as `opened`
        std::string opened;
    };
    std::vector<Case> cases = {
        {"https://example.com/docs/a b?q=1&r=ü#part", "", "https://example.com/docs/a%20b?q=1&r=%C3%BC#part"},
        {"HTTP://Example.COM:80/Path", "", "http://example.com/Path"},
        {"http://localhost:3000/", "", "http://localhost:3000/"},
        {"http://[::1]:8080/x", "", "http://[::1]:8080/x"},
        {"http://[2001:DB8:0:0:0:0:0:1]/", "", "http://[2001:db8::1]/"},
        {"https://ñandú.example/", "", "https://xn--and-6ma2c.example/"},
        {"https://0x7f.1/a/./b/../c", "", "https://127.0.0.1/a/c"},
        {"http:\\\\example.com\\a", "", "http://example.com/a"},
        {"  https://example.com", "", "https://example.com/"},
        {"https://@example.com/", "", "https://example.com/"},
        {long_url, "", long_url},
        {long_url + "a", bounded, ""},
        {"http:///example.com", bounded, ""},
        {"HTTPS:///example.com", bounded, ""},
        {"hTtP:////x", bounded, ""},
        {"", bounded, ""},
        {"https://example.com/a\nb", bounded, ""},
        {"https://example.com/\u007f", bounded, ""},
        {"example.com", bounded, ""},
        {"/relative/path", bounded, ""},
        {"https://exa mple.com/", bounded, ""},
        {"http://[::1/", bounded, ""},
        {"http://example.com:99999/", bounded, ""},
        {"http://1.2.3.256/", bounded, ""},
        // An encoded NUL must not cut a host short on its way through IDNA.
        {"https://\u00e9%00.evil.example/", bounded, ""},
        {"https://xn--9ca.example%00.evil/", bounded, ""},
        {"mailto:someone@example.com", scheme, ""},
        {"file:///etc/passwd", scheme, ""},
        {"javascript:alert(1)", scheme, ""},
        {"ftp://example.com/", scheme, ""},
        {"https://user@example.com/", credentials, ""},
        {"https://user:secret@example.com/", credentials, ""},
        {"https://:secret@example.com/", credentials, ""},
    };
    for (const auto& c : cases) {
        harness.platform->opened_urls.clear();
        auto answer = harness.call("phase_three_open_external_url", R"({"url":)" + json_string(c.url) + "}");
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.body, "null") << c.url.substr(0, 80);
            EXPECT_EQ(harness.platform->opened_urls, std::vector<std::string>{c.opened}) << c.url.substr(0, 80);
        } else {
            EXPECT_EQ(answer.body, c.refusal) << c.url.substr(0, 80);
            EXPECT_TRUE(harness.platform->opened_urls.empty()) << c.url.substr(0, 80);
        }
    }
    // A multi-byte character straddling the refused beginning is compared
    // without harm.
    auto answer = harness.call("phase_three_open_external_url", R"({"url":"http://ßtraße.example/"})");
    EXPECT_EQ(answer.body, "null");

    harness.platform->fail_platform = true;
    EXPECT_EQ(harness.call("phase_three_open_external_url", R"({"url":"https://example.com/"})").body, OS_FAILED);
}

TEST_F(ShellCommandsTest, AFollowedLinkOpensWebAddressesAsTheCommandDoesAndBoundedMailAddresses)
{
    struct Case {
        std::string url;
        std::string opened;  // empty: refused
    };
    std::vector<Case> cases = {
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://user:secret@example.com/", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"MAILTO:someone@example.com?subject=hi there", "mailto:someone@example.com?subject=hi%20there"},
        {"mailto:someone@example.com\nbcc:x", ""},
        {"mailto:" + std::string(4096, 'a'), ""},
    };
    for (const auto& c : cases) {
        harness.platform->opened_urls.clear();
        auto opened = open_followed_link(*harness.services, c.url);
        if (c.opened.empty()) {
            ASSERT_FALSE(opened) << c.url.substr(0, 80);
            EXPECT_STREQ(opened.error().code, desktop_shell_codes::UNSAFE_URL) << c.url.substr(0, 80);
            EXPECT_TRUE(harness.platform->opened_urls.empty()) << c.url.substr(0, 80);
        } else {
            EXPECT_TRUE(opened) << c.url;
            EXPECT_EQ(harness.platform->opened_urls, std::vector<std::string>{c.opened}) << c.url;
        }
    }
    harness.platform->fail_platform = true;
    auto failed = open_followed_link(*harness.services, "mailto:someone@example.com");
    ASSERT_FALSE(failed);
    EXPECT_STREQ(failed.error().code, desktop_shell_codes::OS_OPERATION_FAILED);
}

TEST_F(ShellCommandsTest, ClipboardTextIsBoundedAndFreeOfNul)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    std::vector<Case> cases = {
        {text_request(""), "null"},
        {text_request(std::string(50000, 'x')), "null"},
        {text_request(std::string(50001, 'x')),
         shell_error("invalidArgument", "Clipboard text exceeds the 50,000-byte limit.")},
        {R"({"text":"a\u0000b"})",
         shell_error("invalidArgument", "Clipboard text contains an unsupported NUL character.")},
    };
    for (const auto& c : cases) {
        harness.platform->clipboard.clear();
        EXPECT_EQ(harness.call("phase_three_copy_text", c.request).body, c.reply);
        EXPECT_EQ(harness.platform->clipboard.size(), c.reply == "null" ? 1u : 0u);
    }
    EXPECT_EQ(harness.call("phase_three_copy_text", R"(["from an array"])").body, "null");
    EXPECT_EQ(harness.platform->clipboard.back(), "from an array");
    harness.platform->fail_platform = true;
    EXPECT_EQ(harness.call("phase_three_copy_text", text_request("x")).body, OS_FAILED);
}

TEST_F(ShellCommandsTest, UiScaleZoomsTheCallingWindowWithinBounds)
{
    const std::string bounds = shell_error("scaleOutOfBounds", "UI scale must be finite and between 0.9 and 1.5.");
    harness.platform->windows.insert("dictation");
    struct Case {
        const char* factor;
        bool applied;
    };
    std::vector<Case> cases = {{"0.9", true},        {"1", true},  {"1.25", true}, {"1.5", true},    {"0.89999", false},
                               {"1.5000001", false}, {"2", false}, {"0", false},   {"-1e308", false}};
    for (const auto& c : cases) {
        harness.platform->zooms.clear();
        auto answer = harness.call("phase_three_set_ui_scale", std::string(R"({"factor":)") + c.factor + "}",
                                   "dictation");
        EXPECT_EQ(answer.body, c.applied ? "null" : bounds) << c.factor;
        ASSERT_EQ(harness.platform->zooms.size(), c.applied ? 1u : 0u) << c.factor;
        if (c.applied) {
            EXPECT_EQ(harness.platform->zooms[0].first, "dictation");
            EXPECT_EQ(harness.platform->zooms[0].second, std::stod(c.factor));
        }
    }
    // JSON has no spelling for these; the check still stands.
    for (double factor : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_EQ(set_ui_scale(*harness.services, "main", ScaleRequest{factor}).error().code,
                  std::string_view("scaleOutOfBounds"));
}

TEST_F(ShellCommandsTest, UiScaleRefusesAWindowWithChildWebViewsBeforeReadingTheRequest)
{
    harness.platform->child_webviews.insert("main");
    for (const char* payload : {R"({"factor":1})", R"({"factor":7})", "null"}) {
        auto answer = harness.call("phase_three_set_ui_scale", payload);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.body, R"("current webview is not a WebviewWindow")");
    }
    harness.platform->child_webviews.clear();
    EXPECT_EQ(harness.call("phase_three_set_ui_scale", R"({"factor":1})").body, "null");
    harness.platform->fail_platform = true;
    EXPECT_EQ(harness.call("phase_three_set_ui_scale", R"({"factor":1})").body, OS_FAILED);
}

}  // namespace
}  // namespace qm
