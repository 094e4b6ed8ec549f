// The rules of the browser views that need no page: action arguments,
// reply readers, captures, bounds, design picks, view ids and slots.

#include "browser_views/browser_action_executor.h"
#include "browser_views/browser_view_commands.h"
#include "browser_views/browser_view_manager.h"
#include "browser_views/cdp_bridge.h"
#include "browser_views/design_mode.h"
#include "common/base64.h"
#include "platform/shell/loop_calls.h"
#include "support/jpeg_bytes.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace qm {
namespace {

namespace json = boost::json;
using namespace browser_action;

// Throws on malformed text and on a value that is not an object, so a mistyped literal stops the
// test here instead of being counted as a refused action.
json::object object_of(std::string_view text) { return json::parse(text).as_object(); }

// Wrong shapes are refused, while numbers outside their range are accepted and moved to the
// nearest bound. The table covers the first rule, the single parses after it the second.
TEST(BrowserActionArguments, AreCheckedAndNormalised)
{
    struct Case {
        const char* arguments;
        bool accepted;
    };
    // Each refused row differs from an accepted shape in a detail: a member the action doesn't
    // take, a missing or empty selector, a number given as text. An empty text stays valid for
    // "type", and "open_external" is accepted even with a url that is a number.
    const Case cases[] = {
        {R"({"action":"click","selector":"#a"})", true},
        {R"({"action":"click","selector":"#a","x":1})", false},
        {R"({"action":"click","selector":""})", false},
        {R"({"action":"click"})", false},
        {R"({"action":"type","selector":"#a","text":""})", true},
        {R"({"action":"key","key":"Enter"})", true},
        {R"({"action":"key","key":"")", false},
        {R"({"action":"wait","milliseconds":"5"})", false},
        {R"({"action":"resize","width":100})", false},
        {R"({"action":"open"})", true},
        {R"({"action":"open_external","url":5})", true},
        {R"({"action":"navigate"})", false},
        {R"({"action":"snapshot","x":1})", false},
        {R"({"action":"evaluate"})", false},
        {R"({"selector":"#a"})", false},
    };
    for (const auto& c : cases) {
        // With an error code, malformed text counts as refused; the overload without one would
        // throw and end the whole table.
        boost::system::error_code error;
        auto value = json::parse(c.arguments, error);
        // The order matters: as_object() may run only once the text has parsed and proved to be an
        // object.
        bool accepted = !error && value.is_object() && parse_browser_action(value.as_object()).has_value();
        EXPECT_EQ(accepted, c.accepted) << c.arguments;
    }

    // A scroll without x and y gets defaults, nothing sideways and 600 down.
    auto scroll = std::get<Scroll>(*parse_browser_action(object_of(R"({"action":"scroll"})")));
    EXPECT_EQ(scroll.x, 0);
    EXPECT_EQ(scroll.y, 600);
    // Both ends of the range at once: 5000 comes down to 3840 and -3 comes up to 0.
    auto move = std::get<Move>(*parse_browser_action(object_of(R"({"action":"move","x":5000,"y":-3})")));
    EXPECT_EQ(move.x, 3840);
    EXPECT_EQ(move.y, 0);
    // Fractions are rounded to whole pixels with halves going up, so 12.5 gives 13.
    auto half = std::get<Move>(*parse_browser_action(object_of(R"({"action":"move","x":12.5,"y":1})")));
    EXPECT_EQ(half.x, 13);
    // Width and height have bounds of their own: 100 is raised to the smallest width, 320, and
    // 5000 is lowered to the greatest height, 2160.
    auto resize = std::get<Resize>(
        *parse_browser_action(object_of(R"({"action":"resize","width":100,"height":5000})")));
    EXPECT_EQ(resize.width, 320);
    EXPECT_EQ(resize.height, 2160);
    // A wait is cut to ten seconds rather than refused.
    auto wait = std::get<Wait>(*parse_browser_action(object_of(R"({"action":"wait","milliseconds":25000})")));
    EXPECT_EQ(wait.milliseconds, 10000);
    // Text over its limit is refused, not shortened: 20001 characters fail, and the same text with
    // one taken off, 20000, passes.
    std::string long_text(20001, 'x');
    json::object too_long{{"action", "type"}, {"selector", "#a"}, {"text", long_text}};
    EXPECT_FALSE(parse_browser_action(too_long));
    long_text.pop_back();
    too_long["text"] = long_text;
    EXPECT_TRUE(parse_browser_action(too_long));
    // Characters, not bytes: 40 two-byte characters are a valid key.
    std::string key;
    for (int i = 0; i < 40; ++i)
        key += "\xC3\xA9";
    EXPECT_TRUE(parse_browser_action(json::object{{"action", "key"}, {"key", key}}));
}

// The expected texts are compared as strings, so the order of members and the way numbers are
// written count too. Boost.JSON writes a double in exponent form, 1 as 1E0, and an integer
// plainly.
TEST(CdpBridge, WritesCommandsAsTheNativeSideReadsThem)
{
    EXPECT_EQ(cdp_command_wire(cdp::GetFrameTree{}), (std::pair<std::string, std::string>{"Page.getFrameTree", "{}"}));
    EXPECT_EQ(cdp_command_wire(cdp::Reload{}).second, R"({"ignoreCache":false})");
    EXPECT_EQ(cdp_command_wire(cdp::Evaluate{"1", true, 2}).second,
              R"({"expression":"1","awaitPromise":true,"returnByValue":true,"contextId":2})");
    // JSON has no infinity, so the delta is written as null. A wheel event carries deltas but no
    // button or click count; the pressed event below has it the other way round.
    cdp::MouseEvent wheel{cdp::MouseType::wheel};
    wheel.delta_y = std::numeric_limits<double>::infinity();
    EXPECT_EQ(cdp_command_wire(wheel).second, R"({"type":"mouseWheel","x":0,"y":0,"deltaX":0E0,"deltaY":null})");
    EXPECT_EQ(cdp_command_wire(cdp::MouseEvent{cdp::MouseType::pressed, 1, 2}).second,
              R"({"type":"mousePressed","x":1E0,"y":2E0,"button":"left","clickCount":1})");
}

TEST(CdpBridge, ReadsFramesContextsAndValues)
{
    EXPECT_EQ(*frame_id_from_tree(json::parse(R"({"frameTree":{"frame":{"id":"main"}}})")), "main");
    // An id must have between 1 and 256 characters: the empty one fails here and one of 257 on the
    // next line.
    EXPECT_FALSE(frame_id_from_tree(json::parse(R"({"frameTree":{"frame":{"id":""}}})")));
    EXPECT_FALSE(frame_id_from_tree(json::value{{"frameTree", {{"frame", {{"id", std::string(257, 'f')}}}}}}));
    EXPECT_EQ(*execution_context_id_from_reply(json::parse(R"({"executionContextId":1})")), 1);
    // A context id must be a whole number above zero. Zero, a negative number, a fraction and a
    // missing member all end in the same error.
    for (const char* bad :
         {R"({"executionContextId":0})", R"({"executionContextId":-1})", R"({"executionContextId":1.5})", R"({})"})
        EXPECT_EQ(execution_context_id_from_reply(json::parse(bad)).error(), CdpError::invalid_response) << bad;
    // A value of null is a successful result holding null; only a missing value, as in the
    // `{"result":{}}` case below, is an error.
    EXPECT_EQ(*evaluation_value(json::parse(R"({"result":{"value":null}})")), nullptr);
    // The value is also found one level deeper, when the reply arrives wrapped in a further
    // "result".
    EXPECT_EQ(*evaluation_value(json::parse(R"({"result":{"result":{"value":3}}})")), 3);
    EXPECT_FALSE(evaluation_value(json::parse(R"({"result":{}})")));
    // The user gets a general message; what went wrong is told only by the code.
    EXPECT_EQ(cdp_error_to_browser_error(CdpError::timeout),
              (BrowserError{"cdp_timeout", "The browser operation could not be completed."}));
    EXPECT_EQ(browser_request_rejected(BrowserInputError::path_escapes_worktree),
              (BrowserError{"path_escapes_worktree", "The browser request was rejected."}));
}

// Native views whose every call is answered at once, on the caller's thread,
// with the text the test sets (null: no text).
class AnsweringNativeViews final : public gtk::NativeBrowserViews, public gtk::GtkLoop {
public:
    std::optional<std::string> answer;

    GtkLoop& loop() override { return *this; }
    shell::LoopCalls& calls() override { return calls_; }
    std::string display_name() const override { return {}; }
    // The callback runs before call() returns, so whoever calls must have its context ready to
    // receive the reply beforehand. The text passed points into `answer`, which a test may change
    // right afterwards, so it has to be taken over during the callback.
    void call(gtk::NativeViewId, const char*, const char*, Callback callback, std::uint64_t context) override
    {
        callback(context, answer ? answer->c_str() : nullptr);
    }
    // The operations from here on report failure or do nothing: this fake serves tests that make
    // commands against a view id, not tests that make views.
    gtk::NativeViewId open(const gtk::NativeViewOptions&) override { return 0; }
    void close(gtk::NativeViewId) override {}
    bool secure(gtk::NativeViewId) override { return false; }
    bool harden(gtk::NativeViewId) override { return false; }
    bool resize(gtk::NativeViewId, double, double) override { return false; }
    bool move(gtk::NativeViewId, int, int) override { return false; }
    bool set_size(gtk::NativeViewId, int, int) override { return false; }
    bool set_visible(gtk::NativeViewId, bool) override { return false; }
    bool load(gtk::NativeViewId, const std::string&) override { return false; }
    gtk::MonitorLayout main_window_layout() override { return {}; }

private:
    // There is no loop thread behind this fake; pending calls run on whichever thread invokes this
    // function. It refers to calls_ while that is being built, which is fine as the body runs only
    // later.
    shell::LoopCalls calls_{[this] { calls_.run_pending(); }};
};

TEST(CdpBridge, ReadsRepliesUpToSixteenMebibytes)
{
    AnsweringNativeViews native;
    // The id is arbitrary, since the fake's call() ignores it.
    NativeViewRef view{&native, 1};
    // {"data":"aaa…"} of exactly `size` bytes.
    for (std::size_t size : {MAX_CDP_REPLY_BYTES, MAX_CDP_REPLY_BYTES + 1}) {
        // The wrapping takes 11 bytes, 9 for `{"data":"` and 2 for `"}`, so the filler is size -
        // 11 and the whole reply is exactly `size`. The limit thus applies to the full text, not
        // to the data in it.
        native.answer = R"({"data":")" + std::string(size - 11, 'a') + R"("})";
        auto reply = CdpSession::call(view, cdp::GetFrameTree{});
        if (size <= MAX_CDP_REPLY_BYTES) {
            ASSERT_TRUE(reply) << size;
            EXPECT_EQ(reply->at("data").as_string().size(), size - 11);
        } else {
            EXPECT_EQ(reply.error(), CdpError::invalid_response) << size;
        }
    }
    struct Case {
        std::optional<std::string> answer;
        // Without an error, the reply must come back as the parsed answer, unchanged.
        std::optional<CdpError> error;
    };
    // No text and broken text are both invalid replies. An object with an "error" member is a
    // failure reported by the native side, but "errorText" is ordinary content and passes through,
    // as does a bare number.
    const Case cases[] = {
        {std::nullopt, CdpError::invalid_response},
        {"{\"data\":", CdpError::invalid_response},
        {R"({"error":"invalid_view"})", CdpError::transport_failed},
        {R"({"errorText":"invalid_url"})", std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        native.answer = c.answer;
        auto reply = CdpSession::call(view, cdp::GetFrameTree{});
        if (c.error)
            EXPECT_EQ(reply.error(), *c.error) << c.answer.value_or("null");
        else
            EXPECT_EQ(reply, json::parse(*c.answer)) << *c.answer;
    }
    // Calls kept under way are awaited in any order, each with its reply.
    native.answer = "1";
    // Each start() is answered at once with the text set at that moment, so the first call already
    // holds 1 when `answer` becomes 2. Waiting in reverse order shows that the replies are not
    // handed out by turn.
    auto first = CdpSession::start(view, cdp::GetFrameTree{});
    native.answer = "2";
    auto second = CdpSession::start(view, cdp::GetFrameTree{});
    EXPECT_EQ(*second.wait(), 2);
    EXPECT_EQ(*first.wait(), 1);
}

using testing::jpeg_of_size;

TEST(CdpBridge, ChecksCapturedImages)
{
    // Wraps raw bytes the way a capture reply carries them, as base64 text under "data".
    auto reply = [](const std::string& bytes) { return json::value{{"data", base64::encode(bytes)}}; };
    // The limit counts the decoded image: one of exactly MAX_CAPTURE_BYTES passes although its
    // base64 text is about a third longer, and one more byte is too large.
    EXPECT_TRUE(screenshot_data_from_reply(reply(jpeg_of_size(MAX_CAPTURE_BYTES))));
    EXPECT_EQ(screenshot_data_from_reply(reply(jpeg_of_size(MAX_CAPTURE_BYTES + 1))).error(), CaptureError::too_large);
    // These eight bytes are the PNG signature. They decode properly, but only JPEG is accepted;
    // text that isn't base64 and a reply without "data" give the same error below.
    EXPECT_EQ(screenshot_data_from_reply(reply("\x89PNG\r\n\x1a\n")).error(), CaptureError::invalid_image);
    EXPECT_EQ(screenshot_data_from_reply(json::value{{"data", "not base64!"}}).error(), CaptureError::invalid_image);
    EXPECT_EQ(screenshot_data_from_reply(json::value{{"other", 1}}).error(), CaptureError::invalid_image);
}

TEST(BrowserViewCommands, AShortArrayIsRefusedWithThePluralCountThatCallersMatch)
{
    // An empty array has no element for the request's one field. The message keeps "1 elements" in
    // the plural, so correcting its grammar would break a caller that compares the text.
    auto read = record::read<browser_commands::BrowserIdRequest>(boost::json::parse("[]"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid length 0, expected struct BrowserIdRequest with 1 elements");
}

TEST(BrowserViewCommands, BoundsAreRoundedAndClamped)
{
    using browser_commands::BrowserBounds;
    using browser_commands::normalized_bounds;
    // Halves go up and a negative position becomes zero: 10.5 gives 11, -3.2 gives 0, 800.49 gives
    // 800 and 600.5 gives 601.
    auto applied = *normalized_bounds(BrowserBounds{10.5, -3.2, 800.49, 600.5, true});
    EXPECT_EQ(applied.x, 11);
    EXPECT_EQ(applied.y, 0);
    EXPECT_EQ(applied.width, 800);
    EXPECT_EQ(applied.height, 601);
    EXPECT_TRUE(applied.visible);
    // A view asked to be visible is still hidden when it is too small to see: a width of 1.4
    // rounds to 1 and hides it, while 1.5 rounds to 2 and shows it.
    EXPECT_FALSE(normalized_bounds(BrowserBounds{0, 0, 1.4, 100, true})->visible);
    EXPECT_TRUE(normalized_bounds(BrowserBounds{0, 0, 1.5, 100, true})->visible);
    EXPECT_EQ(normalized_bounds(BrowserBounds{0, 0, 20000, 100, true})->width, 16384);
    // A bound that isn't a number has no nearest valid value, so the whole request is refused
    // instead of clamped.
    EXPECT_FALSE(normalized_bounds(BrowserBounds{0, std::nan(""), 1, 1, true}));
}

// A view's state as every command and the state event write it: members in
// their order, null for what is missing, a figure that is not finite as null.
TEST(BrowserViewState, IsWrittenMemberByMemberInItsOrder)
{
    BrowserViewState plain;
    plain.id = "v";
    plain.url = "https://example.test/";
    BrowserViewState picked = plain;
    picked.can_go_back = true;
    picked.design_mode = true;
    picked.error = "failed";
    picked.loading = true;
    picked.title = "T";
    // The initialisers are positional. The rectangle takes height, width, x and y in that order,
    // so NaN is its x and comes out as null. The styles are given as z, a and are written sorted,
    // as a, z.
    picked.selection = DesignSelection{
        "c", "<b>", "i", DesignRect{2.5, 10, std::nan(""), 0}, "b", {{"z", "1"}, {"a", "2"}}, "B", "x", "data:"};
    // Points at the states above rather than copying them, so they must outlive the table.
    struct Case {
        const BrowserViewState* state;
        std::string expected;
    };
    const Case cases[] = {
        {&plain,
         R"({"canGoBack":false,"canGoForward":false,"designMode":false,"error":null,"id":"v","loading":false,"selection":null,"title":"","url":"https://example.test/"})"},
        {&picked,
         R"({"canGoBack":true,"canGoForward":false,"designMode":true,"error":"failed","id":"v","loading":true,"selection":{"className":"c","html":"<b>","id":"i","rect":{"height":2.5E0,"width":1E1,"x":null,"y":0E0},"selector":"b","styles":{"a":"2","z":"1"},"tagName":"B","text":"x","screenshotDataUrl":"data:"},"title":"T","url":"https://example.test/"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::serialize(browser_view_state_json(*c.state)), c.expected);
}

// Several spellings of one id are read as the same id, always given back in lower case with
// hyphens, so a view is found whichever spelling a caller uses.
TEST(BrowserViewIds, AreVersionFourUuids)
{
    for (const char* good : {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                             "7c9e6679742540de944be07fc1f90ae7", "{7c9e6679-7425-40de-944b-e07fc1f90ae7}",
                             "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"})
        EXPECT_EQ(parse_view_id(good)->hyphenated(), "7c9e6679-7425-40de-944b-e07fc1f90ae7") << good;
    // In order: the nil id, a version digit of 1 instead of 4, a fourth group starting with c
    // where this variant allows only 8, 9, a or b, and two texts that aren't ids at all.
    for (const char* bad : {"00000000-0000-0000-0000-000000000000", "7c9e6679-7425-10de-944b-e07fc1f90ae7",
                            "7c9e6679-7425-40de-c44b-e07fc1f90ae7", "view-1", ""})
        EXPECT_EQ(parse_view_id(bad).error().code, "invalid_identifier") << bad;
}

TEST(BrowserViewManager, LimitsViewsAndCreationsUnderOneId)
{
    testing::TempDir dir;
    // The empty hooks give the manager no native views, so reservations can be tested alone and
    // making a view must fail.
    auto manager = BrowserViewManager::create(dir.path(), *new_uuid_v4(), {});
    // A reservation holds its slot for as long as it lives; dropping one from this list gives the
    // slot back.
    std::vector<ViewReservation> held;
    for (int i = 0; i < 16; ++i) {
        auto slot = manager->reserve_view_slot(*new_uuid_v4());
        ASSERT_TRUE(slot);
        held.push_back(std::move(*slot));
    }
    EXPECT_EQ(manager->reserve_view_slot(*new_uuid_v4()).error().code, "browser_limit");
    // Frees one of the 16 slots, which `first` then takes, so the manager is full again.
    held.pop_back();
    auto id = *new_uuid_v4();
    auto first = manager->reserve_view_slot(id);
    ASSERT_TRUE(first);
    // Brings the count down to 15. With a slot free, the refusal on the next line can only come
    // from the id being in use, not from the limit.
    held.pop_back();
    EXPECT_EQ(manager->reserve_view_slot(id).error().code, "browser_busy");
    // Gives up the id while the object still exists, after which the same id can be reserved
    // again.
    first->release();
    EXPECT_TRUE(manager->reserve_view_slot(id));
    // Without a web engine a view cannot be made, and nothing stays behind.
    held.clear();
    auto made = manager->create_preview_view(id.hyphenated(), "about:blank");
    EXPECT_EQ(made.error(), browser_native_error("The browser surface could not be attached."));
    EXPECT_EQ(manager->view_count(), 0u);
    // The address is checked before the surface is attached: without an engine, this would
    // otherwise end in the native error seen above. A user name in the address is enough to refuse
    // it.
    EXPECT_EQ(manager->create_preview_view(id.hyphenated(), "http://user@example.com/").error().code, "disallowed_url");
    // Destroying a view that doesn't exist succeeds, so a caller may repeat it; running an action
    // on one is an error.
    EXPECT_TRUE(manager->destroy_preview_view(id.hyphenated()));
    EXPECT_EQ(manager->run_view_action(id.hyphenated(), "Back").error().code, "browser_not_found");
}

// Native views whose page answers "loading" for a while after the view is
// made, as a web process that starts slowly on a loaded machine; every other
// call is answered at once. A fake: a real web engine cannot be slowed down
// on demand here.
class SlowStartingNativeViews final : public gtk::NativeBrowserViews, public gtk::GtkLoop {
public:
    // Set by open(), so the slow start is measured from the making of the view and not from the
    // start of the test.
    std::chrono::steady_clock::time_point started;
    // Counts the views made and also supplies their ids, which start at 1.
    std::atomic<int> opened{0};
    // Calls other than the readiness check made before the page answered.
    std::atomic<int> too_early{0};

    GtkLoop& loop() override { return *this; }
    shell::LoopCalls& calls() override { return calls_; }
    std::string display_name() const override { return {}; }
    // Acts as the page: the readiness check is recognised by its exact expression and answered by
    // the clock, while other methods get the smallest reply of the right shape.
    void call(gtk::NativeViewId, const char* method, const char* params, Callback callback,
              std::uint64_t context) override
    {
        std::string_view name(method);
        json::object request = json::parse(params).as_object();
        if (name == "Runtime.evaluate" && request.at("expression") == "document.readyState") {
            bool up = std::chrono::steady_clock::now() - started > std::chrono::seconds(1);
            // Once set it stays set, and it is set before the callback runs. A call made directly
            // after the "complete" answer is therefore not counted as too early.
            answered_ready = answered_ready || up;
            callback(context, up ? R"({"result":{"value":"complete"}})" : R"({"result":{"value":"loading"}})");
            return;
        }
        if (!answered_ready)
            ++too_early;
        // The fallback is a script result holding an empty object; methods whose replies are read
        // for particular members get their own text below.
        std::string reply = R"({"result":{"value":{}}})";
        if (name == "Page.getFrameTree")
            reply = R"({"frameTree":{"frame":{"id":"main"}}})";
        else if (name == "Page.createIsolatedWorld")
            reply = R"({"executionContextId":1})";
        else if (name == "Page.getNavigationHistory")
            reply = R"({"currentIndex":0,"entries":[{"id":0,"url":"about:blank","userTypedURL":"about:blank"}]})";
        else if (name == "Page.captureScreenshot")
            reply = json::serialize(json::object{{"data", base64::encode(jpeg_of_size(16))}});
        // The text belongs to this local string and is gone once the callback has returned.
        callback(context, reply.c_str());
    }
    gtk::NativeViewId open(const gtk::NativeViewOptions&) override
    {
        started = std::chrono::steady_clock::now();
        return static_cast<gtk::NativeViewId>(++opened);
    }
    void close(gtk::NativeViewId) override {}
    // Success from here on lets the making of a view run to its end, unlike in the fake above.
    bool secure(gtk::NativeViewId) override { return true; }
    bool harden(gtk::NativeViewId) override { return true; }
    bool resize(gtk::NativeViewId, double, double) override { return true; }
    bool move(gtk::NativeViewId, int, int) override { return true; }
    bool set_size(gtk::NativeViewId, int, int) override { return true; }
    bool set_visible(gtk::NativeViewId, bool) override { return true; }
    bool load(gtk::NativeViewId, const std::string&) override { return true; }
    gtk::MonitorLayout main_window_layout() override { return {}; }

private:
    // Atomic because the actions of two threads may reach call() at the same time.
    std::atomic<bool> answered_ready{false};
    shell::LoopCalls calls_{[this] { calls_.run_pending(); }};
};

// The second of two first actions of a session waits until the view the
// first one is making has a page that answers; before, its calls went to a
// web process still starting and, on a loaded machine, ran out of time.
TEST(BrowserActionExecutor, ASecondFirstActionWaitsUntilTheViewIsReady)
{
    testing::TempDir dir;
    auto data = std::filesystem::canonical(dir.path());
    auto worktree = data / "worktrees" / "run-1";
    std::filesystem::create_directories(worktree);
    SlowStartingNativeViews native;
    BrowserViewHooks hooks;
    // Hands out the address of a local, so `native` is declared before the manager and outlives
    // it.
    hooks.native_views = [&native]() -> Result<gtk::NativeBrowserViews*, std::string> { return &native; };
    hooks.has_main_window = [] { return true; };
    auto manager = BrowserViewManager::create(data, *new_uuid_v4(), std::move(hooks));
    auto executor = make_browser_action_executor(manager, {});
    BrowserActionRequest request;
    request.root = worktree;
    request.preview_token = "token0";
    request.arguments = {{"action", "snapshot"}};
    // Both threads send this same request, and the shared session id is what makes them compete
    // for one view.
    request.session_id = *new_uuid_v4();
    // Nothing needs to listen on this port, as the fake's load() contacts nobody.
    request.port = 9;
    // The launch policy is essential: without it both calls might be deferred and run one after
    // the other in get(), and the two first actions would never overlap.
    auto one = std::async(std::launch::async, [&] { return executor->run_browser_action(request); });
    auto two = std::async(std::launch::async, [&] { return executor->run_browser_action(request); });
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    // One view was made for both actions, and neither of them sent a command before the page had
    // reported "complete".
    EXPECT_EQ(native.opened.load(), 1);
    EXPECT_EQ(native.too_early.load(), 0);
    manager->shut_down();
}

TEST(DesignPicks, AreReadWithTheirLimits)
{
    json::object styles;
    // Two-digit names, p00 to p39, make the sorted order equal the numeric one, so the ends of the
    // kept range can be checked by name.
    for (int i = 0; i < 40; ++i)
        styles["p" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "v";
    // This name is one character over the limit of 80, and the next entry isn't text. Both sort
    // before p00, so either would show up as the first style if it were kept.
    styles[std::string(81, 'a')] = "too long a name";
    styles["a-number"] = 5;
    json::object pick{{"rect", {{"height", -4}, {"width", 10}, {"x", 1}, {"y", 2.5}}},
                      {"styles", styles},
                      {"selector", "#main"},
                      {"tagName", "DIV"},
                      {"text", std::string(5000, 't')},
                      {"className", nullptr}};
    // Small faults are repaired instead of refused: the tag goes to lower case, 5000 characters
    // are cut to 4000, a null class becomes empty and a height of -4 becomes 0. Of the 40 styles
    // the first 32 remain, p00 to p31.
    auto read = read_design_pick(pick);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tag_name, "div");
    EXPECT_EQ(read->text.size(), 4000u);
    EXPECT_EQ(read->class_name, "");
    EXPECT_EQ(read->rect.height, 0);
    ASSERT_EQ(read->styles.size(), 32u);
    EXPECT_EQ(read->styles.begin()->first, "p00");
    EXPECT_EQ(read->styles.rbegin()->first, "p31");

    // An element without a tag name is refused. Each fault is put right again before the next is
    // tried, so every refusal has a single cause.
    pick["tagName"] = "";
    EXPECT_FALSE(read_design_pick(pick));
    pick["tagName"] = "p";
    // A member of the wrong type is refused, although null was accepted for the class name above.
    pick["id"] = 5;
    EXPECT_FALSE(read_design_pick(pick));
    pick["id"] = "x";
    // Numbers given as text are not converted.
    pick["rect"].as_object()["x"] = "1";
    EXPECT_FALSE(read_design_pick(pick));
    EXPECT_FALSE(read_design_pick(json::value("pick")));
}

}  // namespace
}  // namespace qm
