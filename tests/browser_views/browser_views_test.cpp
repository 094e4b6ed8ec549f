// Agent views on real WebKitGTK views (private Xvfb): the executor's actions
// checked against the page, the page policy, the script worlds, profiles,
// and the view manager's rules.

#include "browser_views_fixture.h"

#include "browser/browser_profiles.h"
#include "browser_views/cdp_bridge.h"
#include "common/base64.h"
#include "common/jpeg_data_url.h"
#include "support/app_process.h"
#include "support/wait.h"

#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>

namespace qm {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::BrowserViewsTest;
using testing::wait_until;

// A promise that never settles and stays reachable: WebKit answers a call
// whose promise was collected unsettled with an error ("Completion handler
// for function call is no longer reachable"), whenever the collector runs.
constexpr std::string_view NEVER_SETTLES =
    "(globalThis.__neverSettles = globalThis.__neverSettles || []).push(new Promise(() => {})) && "
    "globalThis.__neverSettles.at(-1)";

std::string text_of(const json::value& value) { return std::string(value.as_string()); }

std::pair<int, int> jpeg_size(const std::string& base64_text)
{
    auto bytes = base64::decode(base64_text);
    if (!bytes)
        return {-1, -1};
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    int status = tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                                     &width, &height, &subsampling, &colorspace);
    tjDestroy(decoder);
    return status == 0 ? std::pair{width, height} : std::pair{-1, -1};
}

// A JPEG (standard base64 text) decoded to RGB pixels.
struct Pixels {
    int width = -1;
    int height = -1;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const
    {
        std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Pixels jpeg_pixels(const std::string& base64_text)
{
    Pixels pixels;
    auto size = jpeg_size(base64_text);
    auto bytes = base64::decode(base64_text);
    if (!bytes || size.first < 1)
        return pixels;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(size.first) * size.second * 3);
    tjhandle decoder = tjInitDecompress();
    int status = tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                               rgb.data(), size.first, 0, size.second, TJPF_RGB, 0);
    tjDestroy(decoder);
    if (status == 0) {
        pixels.width = size.first;
        pixels.height = size.second;
        pixels.rgb = std::move(rgb);
    }
    return pixels;
}

TEST_F(BrowserViewsTest, AgentActionsReachThePage)
{
    // The first action of a session makes its view (at about:blank) and runs there.
    auto first = act({{"action", "snapshot"}});
    ASSERT_TRUE(first) << broker_error_name(first.error());
    EXPECT_EQ(first->at("url"), "about:blank");
    ASSERT_EQ(manager->view_count(), 1u);

    auto opened = act({{"action", "open"}, {"url", preview_address("index.html")}});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("title"), "Fixture page");
    EXPECT_EQ(text_of(opened->at("message")), "Opened " + preview_address("index.html") + ".");

    auto snapshot = act({{"action", "snapshot"}});
    ASSERT_TRUE(snapshot);
    const auto& page = snapshot->at("snapshot").as_object();
    std::vector<std::string> keys;
    for (const auto& member : page)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bodyText", "interactives", "scroll", "title", "url", "viewport"}));
    EXPECT_NE(text_of(page.at("bodyText")).find("Fixture heading"), std::string::npos);
    EXPECT_EQ(page.at("viewport").at("width"), 1280);
    EXPECT_EQ(page.at("viewport").at("height"), 800);
    const auto& controls = page.at("interactives").as_array();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].at("selector"), "#go");
    EXPECT_EQ(controls[0].at("role"), "button");
    EXPECT_EQ(controls[0].at("name"), "Go");
    EXPECT_EQ(controls[1].at("selector"), "#name");
    EXPECT_EQ(controls[1].at("value"), "");
    // The hidden button (whose id has a space) is left out.
    for (const auto& control : controls)
        EXPECT_NE(control.at("selector"), "#has\\ space");
    // The capture is a JPEG of the view's size.
    EXPECT_EQ(jpeg_size(text_of(snapshot->at("imageBase64"))), (std::pair{1280, 800}));

    auto clicked = act({{"action", "click"}, {"selector", "#go"}});
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->at("message"), "Clicked #go.");
    // Input reaches the page asynchronously; what it did shows soon after.

    ASSERT_TRUE(act({{"action", "type"}, {"selector", "#name"}, {"text", "hello"}}));
    ASSERT_TRUE(act({{"action", "click"}, {"selector", "#name"}}));
    auto pressed = act({{"action", "key"}, {"key", "Enter"}});
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->at("message"), "Pressed Enter.");
    ASSERT_TRUE(act({{"action", "key"}, {"key", "ab"}}));

    auto scrolled = act({{"action", "scroll"}});
    ASSERT_TRUE(scrolled);
    EXPECT_EQ(scrolled->at("message"), "Scrolled by 0, 600.");

    json::value after;
    std::string text;
    ASSERT_TRUE(wait_until(
        [&] {
            auto snapshot = act({{"action", "snapshot"}});
            if (!snapshot)
                return false;
            after = *snapshot;
            text = text_of(after.at("snapshot").at("bodyText"));
            // On a loaded machine the engine has been seen to scroll the view by more than the
            // wheel's delta; what the page's listeners saw (below) is exact.
            const auto& y = after.at("snapshot").at("scroll").at("y");
            return y.is_number() && y.to_number<double>() >= 600 && text.find("keys:Enter;a;b;") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << text << " " << json::serialize(after.at("snapshot").at("scroll"));
    EXPECT_EQ(after.at("title"), "clicked");
    EXPECT_NE(text.find("state:clicked"), std::string::npos) << text;
    // One wheel event of 600 pixels reached the page's listeners.
    EXPECT_NE(text.find("wheels:600;"), std::string::npos) << text;
    // The key text "ab" typed its two characters into the focused input.
    EXPECT_NE(text.find("echo:helloab"), std::string::npos) << text;
    EXPECT_EQ(after.at("snapshot").at("interactives").at(1).at("value"), "helloab");

    // Typing into a plain div fails; into a content-editable one replaces its text.
    EXPECT_FALSE(act({{"action", "type"}, {"selector", "#plain"}, {"text", "x"}}));
    ASSERT_TRUE(act({{"action", "type"}, {"selector", "#editable"}, {"text", "new text"}}));
    // A selector that matches nothing clicks nothing.
    EXPECT_FALSE(act({{"action", "click"}, {"selector", "#missing"}}));

    auto console = act({{"action", "console"}});
    ASSERT_TRUE(console);
    const auto& messages = console->at("console").as_array();
    ASSERT_EQ(messages.size(), 200u);
    EXPECT_EQ(messages[0].at("args"), "message 51");
    EXPECT_EQ(messages[199].at("level"), "warn");
    EXPECT_EQ(messages[199].at("args").as_string().size(), 4000u);

    auto moved = act({{"action", "move"}, {"x", 12.5}, {"y", -3}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->at("message"), "Moved the pointer to 13, 0.");

    auto resized = act({{"action", "resize"}, {"width", 100}, {"height", 500}});
    ASSERT_TRUE(resized);
    EXPECT_EQ(text_of(resized->at("message")), "Viewport resized to 320 \xC3\x97 500.");
    auto small = act({{"action", "snapshot"}});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->at("snapshot").at("viewport").at("width"), 320);
    EXPECT_EQ(jpeg_size(text_of(small->at("imageBase64"))), (std::pair{320, 500}));

    auto waited = act({{"action", "wait"}, {"milliseconds", 20.4}});
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->at("message"), "Waited 20 ms.");

    // A fresh document starts a fresh console capture.
    ASSERT_TRUE(act({{"action", "navigate"}, {"url", preview_address("design.html")}}));
    auto fresh = act({{"action", "console"}});
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->at("console").as_array().empty());

    // Closing removes the view; its profile folder follows.
    auto closed = act({{"action", "close"}});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("message"), "Browser session closed.");
    EXPECT_EQ(manager->view_count(), 0u);
    EXPECT_TRUE(wait_until([&] { return profile_folders().empty(); }));
    EXPECT_EQ(act({{"action", "close"}})->at("message"), "Browser session closed.");
}

// The whole road of an agent's tool call: the official MCP SDK client starts
// the browser tool server (the real executable in its side mode), which posts
// each call to the broker, whose executor drives this session's view.
TEST_F(BrowserViewsTest, TheMcpSdkClientDrivesTheViewThroughTheBroker)
{
    const char* home = std::getenv("HOME");
    const char* configured = std::getenv("QUILLMARROW_NPM_CACHE");
    fs::path sdk = (configured ? fs::path(configured) : fs::path(home ? home : "/") / ".cache" / "quillmarrow-npm") /
                   "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
    ASSERT_TRUE(fs::exists(sdk)) << "run ./scripts/setup-npm.sh";
    json::array calls{
        json::array{"browser_open", json::object{{"target", "preview"}}},
        json::array{"browser_click", json::object{{"selector", "#go"}}},
        json::array{"browser_type", json::object{{"selector", "#name"}, {"text", "typed"}}},
        json::array{"browser_scroll", json::object{{"target", "current"}}},
        json::array{"browser_wait", json::object{{"milliseconds", 50}}},
        json::array{"browser_snapshot", json::object{{"target", "current"}}},
        json::array{"browser_close", json::object{{"target", "current"}}},
    };
    std::string command = "QM_MCP_SDK_DIR='" + sdk.string() + "' QUILLMARROW_BROWSER_STATE_FILE='" +
                          (data / "browser-broker.json").string() +
                          "' QUILLMARROW_BROWSER_SESSION=" + agent_session.hyphenated() +
                          " QUILLMARROW_BROWSER_ROOT='" + worktree.string() + "' node " + QM_TEST_FIXTURES_DIR +
                          "/browser/mcp_browser_calls.mjs '" + testing::AppProcess::executable().string() + "' '" +
                          json::serialize(calls) + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    boost::system::error_code error;
    auto results = json::parse(output, error);
    ASSERT_FALSE(error) << output;
    ASSERT_EQ(results.as_array().size(), calls.size()) << output;
    auto text = [&](std::size_t i) {
        const auto& content = results.at(i).at("content").as_array();
        return text_of(content.back().at("text"));
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        ASSERT_FALSE(results.at(i).as_object().contains("error")) << i << ": " << output.substr(0, 2000);
    // Tokens never reach the agent.
    EXPECT_EQ(text(0).find(broker->core()->preview_token), std::string::npos);
    EXPECT_NE(text(0).find("Title: Fixture page"), std::string::npos) << text(0);
    EXPECT_NE(text(1).find("Clicked #go."), std::string::npos);
    const auto& snapshot = results.at(5).at("content").as_array();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].at("type"), "image");
    EXPECT_EQ(jpeg_size(text_of(snapshot[0].at("data"))), (std::pair{1280, 800}));
    auto page = text_of(snapshot[1].at("text"));
    EXPECT_NE(page.find("state:clicked"), std::string::npos) << page;
    EXPECT_NE(page.find("echo:typed"), std::string::npos) << page;
    EXPECT_NE(page.find("\"y\": 600"), std::string::npos) << page;
    EXPECT_NE(text(6).find("Browser session closed."), std::string::npos);
    EXPECT_EQ(manager->view_count(), 0u);
}

TEST_F(BrowserViewsTest, PagesCannotOpenWindowsDialogsOrPermissions)
{
    ASSERT_TRUE(act({{"action", "open"}, {"url", preview_address("dialogs.html")}}));
    std::string text;
    ASSERT_TRUE(wait_until([&] {
        auto snapshot = act({{"action", "snapshot"}});
        text = snapshot ? text_of(snapshot->at("snapshot").at("bodyText")) : "";
        return text.find("geolocation:") != std::string::npos;
    }));
    EXPECT_EQ(text, "alert:returned confirm:false prompt:null open:null geolocation:denied");
}

TEST_F(BrowserViewsTest, AgentScriptsRunInAWorldOfTheirOwn)
{
    ASSERT_TRUE(act({{"action", "open"}, {"url", preview_address("index.html")}}));
    auto view = manager->find_view(agent_session);
    ASSERT_TRUE(view);
    auto world = open_script_world((*view)->native, "quillmarrow-agent-1493");
    ASSERT_TRUE(world);
    EXPECT_EQ(*world, 1);
    auto agent = evaluate_in_view((*view)->native, "typeof globalThis.pageSecret", *world, false);
    auto page = evaluate_in_view((*view)->native, "typeof globalThis.pageSecret", std::nullopt, false);
    ASSERT_TRUE(agent && page);
    EXPECT_EQ(*agent, "undefined");
    EXPECT_EQ(*page, "string");
    // awaitPromise, undefined, unknown worlds and methods.
    auto two = evaluate_in_view((*view)->native, "Promise.resolve(1 + 1)", 1, true);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, 2);
    auto nothing = evaluate_in_view((*view)->native, "undefined", std::nullopt, false);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is_null());
    EXPECT_EQ(evaluate_in_view((*view)->native, "1", 3, false).error(), CdpError::transport_failed);
    EXPECT_EQ(CdpSession::call((*view)->native, cdp::CreateIsolatedWorld{"other", "quillmarrow-agent-1493"}).error(),
              CdpError::transport_failed);
    auto history = CdpSession::call((*view)->native, cdp::GetNavigationHistory{});
    ASSERT_TRUE(history);
    EXPECT_EQ(history->at("currentIndex"), 1);
    EXPECT_EQ(history->at("entries").as_array().size(), 2u);
}

TEST_F(BrowserViewsTest, ParallelCallsGetTheirOwnReplies)
{
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    auto view = manager->find_view(agent_session);
    ASSERT_TRUE(view);
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            // Later calls answer sooner: replies come back out of order.
            std::string expression = "new Promise(r => setTimeout(() => r(" + std::to_string(i) + "), " +
                                     std::to_string(240 - i * 20) + "))";
            auto value = evaluate_in_view((*view)->native, expression, std::nullopt, true);
            return value && *value == i;
        }));
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
    // A call that is never answered times out; later calls are unaffected.
    auto never = evaluate_in_view((*view)->native, std::string(NEVER_SETTLES), std::nullopt, true);
    EXPECT_EQ(never.error(), CdpError::timeout);
    EXPECT_TRUE(evaluate_in_view((*view)->native, "7", std::nullopt, false));
}

TEST_F(BrowserViewsTest, TwoFirstActionsOfASessionShareOneView)
{
    auto one = std::async(std::launch::async, [&] { return act({{"action", "snapshot"}}); });
    auto two = std::async(std::launch::async, [&] { return act({{"action", "snapshot"}}); });
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    EXPECT_EQ(manager->view_count(), 1u);
    EXPECT_EQ(profile_folders().size(), 1u);
}

TEST_F(BrowserViewsTest, AViewIsNotTakenOverWithAnotherContext)
{
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    BrowserActionRequest request;
    request.root = worktree;
    request.preview_token = "another0token";
    request.arguments = {{"action", "snapshot"}};
    request.session_id = agent_session;
    request.port = broker->core()->port;
    EXPECT_EQ(executor->run_browser_action(request).error(), BrowserBrokerError::Internal);
    request.preview_token = broker->core()->preview_token;
    request.arguments = {{"action", "close"}};
    request.port = static_cast<std::uint16_t>(request.port + 1);
    EXPECT_FALSE(executor->run_browser_action(request));
    EXPECT_EQ(manager->view_count(), 1u);
}

TEST_F(BrowserViewsTest, AgentViewsOnlyShowTheirOwnWorktree)
{
    ASSERT_TRUE(act({{"action", "open"}, {"url", preview_address("index.html")}}));
    // Addresses outside the worktree are refused before any navigation.
    EXPECT_FALSE(act({{"action", "open"}, {"url", "https://example.invalid/"}}));
    EXPECT_FALSE(act({{"action", "open"}, {"url", "file:///etc/passwd"}}));
    // The page cannot navigate itself out either.
    auto view = manager->find_view(agent_session);
    ASSERT_TRUE(view);
    ASSERT_TRUE(evaluate_in_view((*view)->native, "location.href = 'http://192.0.2.1/'; 1", std::nullopt, false));
    auto snapshot = act({{"action", "snapshot"}});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(text_of(snapshot->at("url")), preview_address("index.html"));
    // open_external hands http(s) addresses to the desktop's browser only.
    auto external = act({{"action", "open_external"}});
    ASSERT_TRUE(external);
    EXPECT_EQ(opened_externally, (std::vector<std::string>{preview_address()}));
    EXPECT_FALSE(act({{"action", "open_external"}, {"url", "file://" + (worktree / "index.html").string()}}));
}

TEST_F(BrowserViewsTest, ProfilesAreNamedAndMarkedAndGoWithTheirViews)
{
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    auto folders = profile_folders();
    ASSERT_EQ(folders.size(), 1u);
    std::string name = folders[0].filename().string();
    EXPECT_EQ(name.substr(0, 13), "phase9-agent-");
    EXPECT_EQ(name.substr(13, 32), session_of_manager.simple());
    EXPECT_EQ(name.size(), 13u + 32 + 1 + 32);
    auto listing = list_directory(data / "browser-profiles");
    ASSERT_TRUE(listing);
    EXPECT_EQ(collect_session_profiles(*listing, session_of_manager), folders);

    auto preview_id = new_uuid_v4()->hyphenated();
    ASSERT_TRUE(manager->create_preview_view(preview_id, "about:blank"));
    EXPECT_EQ(profile_folders().size(), 2u);
    manager->shut_down();
    EXPECT_TRUE(profile_folders().empty());
    EXPECT_EQ(manager->create_preview_view(new_uuid_v4()->hyphenated(), "about:blank").error().code,
              "browser_shutdown");
}

TEST_F(BrowserViewsTest, PreviewViewsFollowTheirPageLoadsAndDesignMode)
{
    auto id = new_uuid_v4()->hyphenated();
    auto created = manager->create_preview_view(id, preview_address("design.html"));
    ASSERT_TRUE(created) << created.error().code << " " << created.error().message;
    EXPECT_TRUE(created->loading);
    EXPECT_EQ(created->url, preview_address("design.html"));
    auto view = manager->find_preview_view(*parse_view_id(id));
    ASSERT_TRUE(view);
    ASSERT_TRUE(manager->set_view_visible(**view, true));
    ASSERT_TRUE(manager->move_and_size_view(**view, 0, 0, 800, 600));
    ASSERT_TRUE(wait_until([&] {
        auto state = manager->view_state_snapshot(*parse_view_id(id));
        return state && !state->loading && state->title == "Design";
    }));

    auto click_main = [&] {
        for (auto type : {cdp::MouseType::moved, cdp::MouseType::pressed, cdp::MouseType::released})
            ASSERT_TRUE(CdpSession::call((*view)->native, cdp::MouseEvent{type, 100, 50}));
    };
    auto selection_event = [&] {
        for (const auto& event : events_seen())
            if (!event.at("selection").is_null())
                return event;
        return json::value();
    };

    auto on = set_browser_design_mode(*manager, id, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->design_mode);
    click_main();
    ASSERT_TRUE(wait_until([&] { return !selection_event().is_null(); }));
    auto picked = selection_event();
    EXPECT_EQ(picked.at("designMode"), false);
    EXPECT_EQ(picked.at("selection").at("selector"), "#main");
    EXPECT_EQ(picked.at("selection").at("tagName"), "div");
    EXPECT_EQ(picked.at("selection").at("styles").at("width"), "400px");
    // The picker's highlight is its own, not the page's: the prompt gets the element as the page wrote it.
    EXPECT_EQ(picked.at("selection").at("html"),
              "<div id=\"main\" onclick=\"document.title = 'page saw the click'\">Main area</div>");
    auto image = decode_jpeg_data_url(text_of(picked.at("selection").at("screenshotDataUrl")));
    EXPECT_TRUE(image) << image.error();
    // The page's own click handler did not run.
    EXPECT_EQ(manager->view_state_snapshot(*parse_view_id(id))->title, "Design");

    // Design mode survives a reload: the next click is a pick again.
    ASSERT_TRUE(set_browser_design_mode(*manager, id, true));
    {
        std::lock_guard lock(events_mutex);
        events.clear();
    }
    {
        // Marks the page before the reload, to tell the new one from it.
        auto world = open_design_world(**view);
        ASSERT_TRUE(world);
        ASSERT_TRUE(evaluate_in_view((*view)->native, "globalThis.__oldPage = true", *world, true));
    }
    ASSERT_TRUE(manager->run_view_action(id, "reload"));
    // The new page has loaded (a load began, then ended) with design mode
    // restored in it.
    ASSERT_TRUE(wait_until([&] {
        bool began = false;
        for (const auto& event : events_seen()) {
            began = began || event.at("loading") == true;
            if (began && event.at("loading") == false && event.at("designMode") == true)
                return true;
        }
        return false;
    }));
    // The new page has the design script again, waiting for a pick.
    ASSERT_TRUE(wait_until([&] {
        auto world = open_design_world(**view);
        auto active =
            world ? evaluate_in_view((*view)->native,
                                     "globalThis.__quillmarrowDesignMode?.active === true && !globalThis.__oldPage",
                                     *world, true)
                  : Result<json::value, CdpError>(tl::unexpected(CdpError::setup_failed));
        return active && *active == true;
    }));
    click_main();
    ASSERT_TRUE(wait_until([&] { return !selection_event().is_null(); }));
    EXPECT_EQ(selection_event().at("selection").at("selector"), "#main");

    // Clearing keeps nothing; switching off lets clicks reach the page.
    auto cleared = clear_browser_design_selection(*manager, id);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->selection);
    ASSERT_TRUE(set_browser_design_mode(*manager, id, false));
    click_main();
    EXPECT_TRUE(wait_until([&] { return manager->run_view_action(id, "stop")->title == "page saw the click"; }));

    // Loads of addresses a preview view may not show keep the old address.
    auto before = manager->view_state_snapshot(*parse_view_id(id))->url;
    manager->handle_page_load(*parse_view_id(id), true, "file:///etc/hosts", false);
    auto state = manager->view_state_snapshot(*parse_view_id(id));
    EXPECT_TRUE(state->loading);
    EXPECT_EQ(state->url, before);

    // Agent views are not the user interface's to drive.
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    EXPECT_EQ(manager->run_view_action(agent_session.hyphenated(), "reload").error().code, "browser_not_found");
    EXPECT_EQ(manager->create_preview_view(agent_session.hyphenated(), "about:blank").error().code,
              "browser_id_conflict");
    EXPECT_EQ(manager->destroy_preview_view(agent_session.hyphenated()).error().code, "browser_not_found");
    for (const auto& event : events_seen())
        EXPECT_NE(text_of(event.at("id")), agent_session.hyphenated());
}

// A capture shows what a script changed just before it was asked for (the
// view presents such a change only a little later), in every kind of view.
TEST_F(BrowserViewsTest, CapturesShowWhatAScriptChangedJustBefore)
{
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    auto agent = manager->find_view(agent_session);
    ASSERT_TRUE(agent);
    auto preview = [&](bool shown) -> NativeViewRef {
        auto id = new_uuid_v4()->hyphenated();
        EXPECT_TRUE(manager->create_preview_view(id, preview_address("index.html")));
        auto view = manager->find_preview_view(*parse_view_id(id));
        if (!view)
            return {};
        // A view is given its place and size before it is shown.
        EXPECT_TRUE(manager->move_and_size_view(**view, 0, 0, 640, 480));
        if (shown) {
            EXPECT_TRUE(manager->set_view_visible(**view, true));
        }
        EXPECT_TRUE(wait_until([&] {
            auto state = manager->view_state_snapshot(*parse_view_id(id));
            return state && !state->loading && state->title == "Fixture page";
        }));
        return (*view)->native;
    };
    struct Case {
        const char* view;
        NativeViewRef native;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {"hidden agent view", (*agent)->native, {1280, 800}},
        {"placed preview view", preview(true), {640, 480}},
        {"preview view never shown", preview(false), {640, 480}},
    };
    struct Colours {
        const char* page;
        const char* box;
        std::array<int, 3> page_rgb;
        std::array<int, 3> box_rgb;
    };
    const Colours rounds[] = {
        {"rgb(200, 30, 30)", "rgb(20, 40, 220)", {200, 30, 30}, {20, 40, 220}},
        {"rgb(30, 180, 60)", "rgb(240, 220, 20)", {30, 180, 60}, {240, 220, 20}},
        {"rgb(250, 250, 250)", "rgb(10, 10, 10)", {250, 250, 250}, {10, 10, 10}},
    };
    auto near = [](std::array<int, 3> seen, std::array<int, 3> wanted) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(seen[i] - wanted[i]) > 24)
                return false;
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        for (const auto& colours : rounds) {
            // The page's background changes and a box is added; the capture
            // is asked for as soon as the script has answered.
            std::string script = std::string(
                                     "(() => { document.body.replaceChildren(); document.body.style.margin = '0';") +
                                 "document.documentElement.style.background = '" + colours.page + "';" +
                                 "const box = document.createElement('div');" +
                                 "box.style.cssText = 'position:fixed;left:100px;top:100px;width:200px;"
                                 "height:150px;background:" +
                                 colours.box + "';" + "document.body.append(box); return 1; })()";
            auto changed = evaluate_in_view(c.native, script, std::nullopt, false);
            ASSERT_TRUE(changed) << static_cast<int>(changed.error());
            auto image = capture_view_jpeg(c.native);
            ASSERT_TRUE(image);
            auto pixels = jpeg_pixels(*image);
            ASSERT_EQ((std::pair{pixels.width, pixels.height}), c.size);
            EXPECT_TRUE(near(pixels.at(20, 20), colours.page_rgb)) << colours.page;
            EXPECT_TRUE(near(pixels.at(200, 175), colours.box_rgb)) << colours.box;
            EXPECT_TRUE(near(pixels.at(400, 175), colours.page_rgb)) << colours.page;
        }
    }
}

TEST_F(BrowserViewsTest, ASnapshotWaitsForAPageBusierThanOneScriptCallMayTake)
{
    ASSERT_TRUE(act({{"action", "open"}, {"url", preview_address("index.html")}}));
    auto view = manager->find_view(agent_session);
    ASSERT_TRUE(view);
    // The page's own thread is busy for longer than a script call may wait:
    // the capture's rendering update comes only after it, as on a slow machine.
    ASSERT_TRUE(
        evaluate_in_view((*view)->native,
                         "setTimeout(() => { const end = Date.now() + 7000; while (Date.now() < end); }, 0), true",
                         std::nullopt, false));
    auto snapshot = act({{"action", "snapshot"}});
    ASSERT_TRUE(snapshot) << broker_error_name(snapshot.error());
    EXPECT_EQ(jpeg_size(text_of(snapshot->at("imageBase64"))), (std::pair{1280, 800}));
    EXPECT_NE(text_of(snapshot->at("snapshot").at("bodyText")).find("Fixture heading"), std::string::npos);
}

TEST_F(BrowserViewsTest, ExitFailsWaitingCallsAtOnce)
{
    ASSERT_TRUE(act({{"action", "snapshot"}}));
    auto view = manager->find_view(agent_session);
    ASSERT_TRUE(view);
    auto waiting = std::async(std::launch::async, [&] {
        auto started = std::chrono::steady_clock::now();
        auto result = evaluate_in_view((*view)->native, std::string(NEVER_SETTLES), std::nullopt, true);
        return std::pair{result.has_value() ? CdpError::unsupported : result.error(),
                         std::chrono::steady_clock::now() - started};
    });
    // The call waits for its reply once it is registered. The calls fail
    // either way, so that the waiting thread ends.
    bool waiting_call = wait_until([] { return CdpSession::pending_call_count() > 0; });
    CdpSession::fail_pending_calls();
    EXPECT_TRUE(waiting_call);
    auto [error, waited] = waiting.get();
    EXPECT_EQ(error, CdpError::setup_failed);
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(evaluate_in_view((*view)->native, "1", std::nullopt, false).error(), CdpError::setup_failed);
    CdpSession::accept_calls_again();
}

}  // namespace
}  // namespace qm
