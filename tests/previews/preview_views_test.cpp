// The checks of the preview web view commands, and what the commands answer
// on a platform whose web views cannot register a preview.

#include "previews/preview_views.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Maps success to an empty string, so one comparison covers both outcomes and a failure shows the
// message.
std::string error_of(const Result<void, std::string>& result) { return result ? "" : result.error(); }

TEST(PreviewViews, IdsUrlsBoundsAndScalesAreCheckedWithTheirMessages)
{
    // The length limit is inclusive: 64 bytes pass and 65 fail.
    EXPECT_EQ(error_of(check_preview_id(std::string(64, 'a'))), "");
    EXPECT_EQ(error_of(check_preview_id(std::string(65, 'a'))), "id must be 1..64 bytes");
    EXPECT_EQ(error_of(check_preview_id("")), "id must be 1..64 bytes");
    EXPECT_EQ(error_of(check_preview_id("Preview")),
              "id must contain only lowercase ASCII letters, digits, and hyphens");
    EXPECT_EQ(error_of(check_preview_id("a_b")), "id must contain only lowercase ASCII letters, digits, and hyphens");

    struct UrlCase {
        std::string url;
        std::string message;
    };
    // One message serves three causes: an empty URL, one over the length limit and one with a
    // control character.
    const std::string control = "url is empty, too long, or contains control characters";
    const std::string only = "only http://, https://, and about:blank are allowed";
    const std::vector<UrlCase> urls = {
        {"about:blank", ""},
        {"https://example.com/" + std::string(4096 - 20, 'a'), ""},
        {"https://example.com/" + std::string(4097 - 20, 'a'), control},
        {"", control},
        {"http://a/\tb", control},
        {"http://a/\xC2\x85", control},
        {"about:blank#x", only},
        {"about:srcdoc", only},
        {"file:///etc/hosts", only},
        {"https://user@example.com/", "URL credentials are not allowed"},
        {"example.com", "url must be an absolute http(s) URL or about:blank"},
    };
    for (const auto& c : urls) {
        // This check returns a value on success, so error_of, which takes a void result, does not
        // fit.
        auto checked = check_preview_url(c.url);
        EXPECT_EQ(checked ? "" : checked.error(), c.message) << c.url;
    }

    struct BoundsCase {
        PreviewBounds bounds;
        std::string message;
    };
    // Each number may reach 16384 by itself; position and size are not limited as a sum. A width
    // of 0.5 gets the positive-size message although it is above zero, while 1 passes. NaN has its
    // own message, since ordering comparisons with it are always false.
    const std::vector<BoundsCase> bounds = {
        {{0, 0, 1, 1}, ""},
        {{16384, 16384, 16384, 16384}, ""},
        {{0, 0, 0.5, 1}, "bounds must be non-negative with positive size"},
        {{16384.5, 0, 1, 1}, "bounds exceed the diagnostic window limit"},
        {{0, NAN, 1, 1}, "bounds must be finite"},
        {{-1, 0, 1, 1}, "bounds must be non-negative with positive size"},
    };
    for (const auto& c : bounds)
        EXPECT_EQ(error_of(check_preview_bounds(c.bounds)), c.message);

    EXPECT_EQ(error_of(check_preview_scale(1.1)), "");
    // 1.25 lies between the allowed 1.1 and 1.5, which shows that the scales are a fixed list and
    // not a range.
    EXPECT_EQ(error_of(check_preview_scale(1.25)), "scale must be exactly one of 0.9, 1, 1.1, or 1.5");
    EXPECT_EQ(error_of(check_preview_scale(2)), "scale must be exactly one of 0.9, 1, 1.1, or 1.5");

    // At scale 0.9 each value becomes 0.9 and comes out as 1, so a one-unit preview does not
    // shrink to nothing.
    auto small = physical_preview_rect({1, 1, 1, 1}, 0.9);
    EXPECT_EQ(std::tuple(small.x, small.y, small.width, small.height), std::tuple(1, 1, 1u, 1u));
    // Halves round up: 1.5 gives 2 and 2.5 gives 3, where rounding to even would give 2 for both.
    auto halves = physical_preview_rect({0, 0, 1.5, 2.5}, 1.0);
    EXPECT_EQ(std::tuple(halves.width, halves.height), std::tuple(2u, 3u));
}

TEST(PreviewViews, CreationFailsAndNoPreviewIsEverRegistered)
{
    testing::TempDir data;
    bool main_window = true;
    // The lambda captures main_window by reference, so changing the variable later changes what
    // the state sees.
    PreviewState state(data.path(), [&] { return main_window; });
    CreatePreviewRequest create{"p-1", "http://localhost:5173/", {0, 0, 800, 600}, 1.0, std::nullopt};
    EXPECT_EQ(create_preview(state, create).error(), "WebView2 permission-deny handler could not be installed");
    // The directory is made before creation fails and stays behind, empty.
    EXPECT_TRUE(fs::is_directory(data / "phase2-browser-spike"));
    EXPECT_TRUE(fs::is_empty(data / "phase2-browser-spike"));
    create.debug_port = 1023;
    EXPECT_EQ(create_preview(state, create).error(), "debugPort must be between 1024 and 65535");
    // The port is back in range, so the missing window is the only thing wrong with this call.
    create.debug_port = 1024;
    main_window = false;
    EXPECT_EQ(create_preview(state, create).error(), "main webview is unavailable");

    auto listed = list_previews(state);
    ASSERT_TRUE(listed);
    // Comparing the serialized text also fixes the order of the keys.
    EXPECT_EQ(boost::json::serialize(record::write(*listed)), R"({"previews":[],"count":0})");
    // Creation registers nothing here, so the record is put in by hand to test the listing. The
    // temporary lock is released at the end of the statement, before the listing runs.
    state.records().lock()->emplace("p-9", PreviewRecord{"p-9", "about:blank", {1.5, 2.5, 3.5, 4.5}, 1.5, true});
    // Compared as JSON values, so key order does not matter. The fractions are exact in binary and
    // compare equal without a tolerance.
    EXPECT_EQ(record::write(list_previews(state).value()),
              boost::json::parse(R"({"previews":[{"id":"p-9","url":"about:blank",)"
                                 R"("bounds":{"x":1.5,"y":2.5,"width":3.5,"height":4.5},"scale":1.5,"visible":true}],)"
                                 R"("count":1})"));
    state.records().lock()->erase("p-9");
    // p-1 is well formed but was never registered, as its creation failed each time.
    EXPECT_EQ(destroy_preview(state, {"p-1"}).error(), "unknown preview id");
    // The form of the id is checked before the lookup, so a malformed id is not reported as
    // unknown.
    EXPECT_EQ(destroy_preview(state, {"P"}).error(),
              "id must contain only lowercase ASCII letters, digits, and hyphens");
    EXPECT_EQ(update_preview(state, {"p-1", {0, 0, 1, 1}, 1.0, true, false}).error(), "unknown preview id");
    // The id is unknown here too, yet the scale is reported: the values are checked before the
    // lookup.
    EXPECT_EQ(update_preview(state, {"p-1", {0, 0, 1, 1}, 2.0, true, false}).error(),
              "scale must be exactly one of 0.9, 1, 1.1, or 1.5");
    EXPECT_EQ(navigate_preview(state, {"p-1", "about:blank"}).error(), "unknown preview id");
    // The same order holds for navigation, where the URL is refused before the id is looked up.
    EXPECT_EQ(navigate_preview(state, {"p-1", "ftp://x/"}).error(),
              "only http://, https://, and about:blank are allowed");
    EXPECT_EQ(preview_operation(state, {"p-1", "Reload", std::nullopt}).error(), "unknown preview id");
}

}  // namespace
}  // namespace qm
