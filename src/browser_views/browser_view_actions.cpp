/*
 * Carries out one browser action on one view by sending it CDP commands and evaluating scripts in
 * its page. perform_view_action picks the branch for the action's type, and the first step that
 * fails ends the action with a ViewActionError. Apart from the console read, scripts run in a
 * separate agent world that is opened again by name for each use. Opening an address relies on an
 * order: mark the old document, navigate, then poll until a document without the mark is ready.
 * Calls block their thread while they poll or sleep, so a single action can take more than 30
 * seconds.
 */
#include "browser_views/browser_view_actions.h"

#include "browser_views/browser_view_manager.h"
#include "browser_views/element_selector_script.h"
#include "common/text_characters.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace qm {

namespace json = boost::json;

namespace {

constexpr std::string_view AGENT_WORLD = "quillmarrow-agent-1493";
// A document loads as fast as the machine lets its web process run: the wait
// ends early only when that process is gone.
constexpr auto AGENT_READY_TIMEOUT = std::chrono::seconds(30);
// The pause between two polls, shared by the ready wait and the wheel wait; the latter's 400 ms
// therefore leave room for about ten looks at the page.
constexpr auto READY_POLL = std::chrono::milliseconds(40);

// Scrolls first, because getBoundingClientRect is measured from the viewport and changes with
// scrolling. A box at x 100 with width 50 gives x 125. A malformed selector makes querySelector
// throw, which yields null just like no match.
constexpr std::string_view ELEMENT_CENTER_SCRIPT =
    "(selector => { try { const e = document.querySelector(selector); if (!e) return null; "
    "e.scrollIntoView({block:'center',inline:'center'}); const r = e.getBoundingClientRect(); if "
    "(!Number.isFinite(r.x)||!Number.isFinite(r.y)||!Number.isFinite(r.width)||!Number.isFinite(r.height)) return "
    "null; return {x:r.x+r.width/2,y:r.y+r.height/2}; } catch (_) { return null; } })";
// Calls the value setter of the element's prototype, so a `value` property defined on the element
// itself is bypassed. The bubbling input and change events tell the page's listeners about the
// edit, which a plain assignment would not.
constexpr std::string_view SET_VALUE_SCRIPT =
    "((selector,text)=>{try{const e=document.querySelector(selector);if(!e)return false;if(e instanceof "
    "HTMLInputElement||e instanceof HTMLTextAreaElement){const "
    "p=Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e),'value')?.set;p?.call(e,text)}else "
    "if(e.isContentEditable)e.textContent=text;else return false;e.dispatchEvent(new "
    "Event('input',{bubbles:true}));e.dispatchEvent(new Event('change',{bubbles:true}));return "
    "true}catch(_){return false}})";
// The negative slice keeps the newest 200 entries, and a missing array reads as an empty list.
constexpr std::string_view CONSOLE_READ_SCRIPT =
    "(() => (globalThis.__quillmarrowAgentConsole||[]).slice(-200).map(v=>({level:String(v.level||'').slice(0,40),"
    "args:String(v.args||'').slice(0,4000)})))()";
constexpr std::string_view READY_STATE_SCRIPT = "({readyState:document.readyState})";
// The agent world's global scope lives as long as its document: a mark set
// there before a navigation is gone in the new document.
constexpr std::string_view MARK_DOCUMENT_SCRIPT = "globalThis.__quillmarrowLeaving = true";
// `fresh` is true when the mark is absent, so it tells the new document from an old one that still
// reports "complete". `href` is there for moves inside one document.
constexpr std::string_view NAVIGATED_STATE_SCRIPT =
    "({readyState:document.readyState,fresh:!globalThis.__quillmarrowLeaving,href:location.href})";
// Clamps to the same 3840 by 2160 range that check_point accepts for pointer positions.
constexpr std::string_view VIEWPORT_METRICS_SCRIPT =
    "(() => ({width:Math.max(0,Math.min(3840,innerWidth)),height:Math.max(0,Math.min(2160,innerHeight)),"
    "devicePixelRatio:Math.max(0,Math.min(8,devicePixelRatio))}))()";
// What an agent reads of a page: its text, the first 250 visible controls
// with a selector each, scroll and viewport.
constexpr std::string_view PAGE_SNAPSHOT_SCRIPT = R"JS((() => {
  const cut = (text, limit) => Array.from(String(text ?? '')).slice(0, limit).join('');
  const selectorOf = (element) => SELECTOR_OF(element, 5, 0);
  const body = document.body ? document.body.innerText.replace(/\n{3,}/g, '\n\n') : '';
  const interactives = [];
  for (const element of document.querySelectorAll('a[href],button,input,textarea,select,[role=button],[tabindex]')) {
    if (interactives.length >= 250) break;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    if (!(box.width > 0 && box.height > 0) || style.visibility === 'hidden' || style.display === 'none') continue;
    const name = [element.getAttribute('aria-label'), element.getAttribute('title'), element.textContent,
      element.getAttribute('placeholder')].find((v) => typeof v === 'string' && v.trim() !== '') ?? '';
    const item = {
      disabled: 'disabled' in element ? Boolean(element.disabled) : false,
      name: cut(String(name).trim(), 300),
      rect: { height: Math.round(box.height), width: Math.round(box.width), x: Math.round(box.x), y: Math.round(box.y) },
      role: element.getAttribute('role') || element.tagName.toLowerCase(),
      selector: selectorOf(element),
    };
    const type = element.getAttribute('type');
    if (type !== null) item.type = type;
    if ('value' in element) item.value = cut(String(element.value), 500);
    interactives.push(item);
  }
  const root = document.documentElement;
  return {
    bodyText: cut(body, 30000),
    interactives,
    scroll: { height: root ? root.scrollHeight : 0, width: root ? root.scrollWidth : 0, x: scrollX, y: scrollY },
    title: cut(document.title, 300),
    url: location.href,
    viewport: { devicePixelRatio, height: innerHeight, width: innerWidth },
  };
})())JS";

// How long the page may take to scroll or to prevent the wheel event before settle_wheel scrolls
// it instead.
constexpr auto WHEEL_SETTLE_TIME = std::chrono::milliseconds(400);
// Null stands for "no wheel event seen yet". The listener sits on the window in the bubbling
// phase, so defaultPrevented already reflects the listeners on elements below it. The returned
// position is what settle_wheel compares against.
constexpr std::string_view WHEEL_WATCH_SCRIPT =
    "(() => { globalThis.__quillmarrowWheel = null; addEventListener('wheel', e => { globalThis.__quillmarrowWheel = "
    "e.defaultPrevented; }, {once: true}); return {x: scrollX, y: scrollY}; })()";
constexpr std::string_view WHEEL_STATE_SCRIPT = "({x: scrollX, y: scrollY, prevented: globalThis.__quillmarrowWheel})";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
ViewActionError bridge(CdpError error) { return error; }

// Adapts evaluate_in_view to ViewActionError, so that TRY in the action branches can pass a CDP
// failure on unchanged.
Result<json::value, ViewActionError> evaluate(const BrowserView& view, std::string expression,
                                              std::optional<std::int64_t> context)
{
    auto value = evaluate_in_view(view.native, std::move(expression), context, false);
    if (!value)
        return tl::unexpected(bridge(value.error()));
    return *value;
}

// Finds the viewport point that pointer actions aim at. As a side effect the element is scrolled
// into view, so the point holds only until the page scrolls or changes its layout again.
Result<std::pair<double, double>, ViewActionError> element_center(const BrowserView& view, const std::string& selector)
{
    auto world = open_agent_world(view);
    if (!world)
        return tl::unexpected(bridge(world.error()));
    if (selector.empty() || utf8_character_count(selector) > 2000 || has_nul(selector))
        return tl::unexpected(bridge(CdpError::invalid_input));
    // Serialising the selector as JSON turns it into a quoted script literal: a[title="x"] becomes
    // "a[title=\"x\"]", so its own quotes do not end the argument.
    auto value = TRY(
        evaluate(view, "(" + std::string(ELEMENT_CENTER_SCRIPT) + ")(" + json::serialize(json::value(selector)) + ")",
                 *world));
    const json::object* point = value.if_object();
    const json::value* x = point ? point->if_contains("x") : nullptr;
    const json::value* y = point ? point->if_contains("y") : nullptr;
    // The script's null arrives here as a value that is no object, so no match, a malformed
    // selector and a box that is not finite all become element_not_located.
    if (!x || !y || !x->is_number() || !y->is_number())
        return tl::unexpected(ViewActionError(ViewActionFailure::element_not_located));
    return std::pair{x->to_number<double>(), y->to_number<double>()};
}

// Both bounds are inclusive: x 3840 passes and 3841 does not. The isfinite tests are needed
// because NaN compares false with every bound and would slip through the range tests.
Result<void, ViewActionError> check_point(double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 3840 || y < 0 || y > 2160)
        return tl::unexpected(bridge(CdpError::invalid_input));
    return {};
}

// For commands whose reply carries nothing the action needs; only success or failure is passed on.
Result<void, ViewActionError> send(const BrowserView& view, const CdpCommand& command)
{
    auto reply = CdpSession::call(view.native, command);
    if (!reply)
        return tl::unexpected(bridge(reply.error()));
    return {};
}

// Page data is a generic map: its members in ascending byte order of their
// names, at every depth.
json::value sorted_members(const json::value& value)
{
    // Elements keep their place in the array; only the objects inside them are reordered.
    if (const json::array* array = value.if_array()) {
        json::array sorted;
        for (const json::value& element : *array)
            sorted.push_back(sorted_members(element));
        return sorted;
    }
    const json::object* object = value.if_object();
    if (!object)
        return value;
    // Holds views and pointers into `value` rather than copies, so `value` must stay unchanged
    // until the loop below has finished.
    std::vector<std::pair<std::string_view, const json::value*>> members;
    for (const auto& member : *object)
        members.emplace_back(member.key(), &member.value());
    // string_view compares bytes as unsigned, so "Z" sorts before "a", and non-ASCII names come
    // after ASCII ones.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object sorted;
    // A Boost.JSON object keeps insertion order, so adding the members in sorted order is what
    // fixes the order of the serialised text.
    for (const auto& [key, member] : members)
        sorted[key] = sorted_members(*member);
    return sorted;
}

// WebKitGTK at times delivers a synthesized wheel event to the page without
// scrolling (seen after several synthesized key presses). The page's own
// listeners have seen the event by then; when none of them prevented its
// default and the page has not moved, the agent world scrolls it by the
// same amount.
void settle_wheel(const BrowserView& view, std::int64_t world, const json::value& before, double x, double y)
{
    auto deadline = std::chrono::steady_clock::now() + WHEEL_SETTLE_TIME;
    for (;;) {
        auto state = evaluate(view, std::string(WHEEL_STATE_SCRIPT), world);
        // A failed evaluation, for example because the document went away, ends the wait without
        // an error: the wheel event itself was already sent.
        if (!state || !state->is_object())
            return;
        const json::object& now = state->get_object();
        const json::value* prevented = now.if_contains("prevented");
        // A change on either axis counts as movement, even if it is smaller than the amount asked
        // for.
        bool moved = now.if_contains("x") && now.if_contains("y") && before.is_object() &&
                     (now.at("x") != before.at("x") || now.at("y") != before.at("y"));
        // The is_bool test keeps the initial null, meaning no event yet, apart from a listener's
        // answer of false.
        if (moved || (prevented && prevented->is_bool() && prevented->get_bool()))
            return;
        // Checked after the state was read, so the page is looked at at least once before it is
        // scrolled by script. The result is dropped because this is only a fallback.
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)evaluate(view, "window.scrollBy(" + format_number(x) + "," + format_number(y) + ")", world);
            return;
        }
        std::this_thread::sleep_for(READY_POLL);
    }
}

// Starts the reply shared by the actions; the snapshot and console branches add their data to the
// same object.
json::object message(std::string text)
{
    json::object reply;
    reply["message"] = std::move(text);
    return reply;
}

}  // namespace

std::string_view page_snapshot_script()
{
    // Completed once, on the first call, and kept for the life of the program, so the returned
    // view stays valid.
    static const std::string script = with_element_selector(PAGE_SNAPSHOT_SCRIPT);
    return script;
}

// A CDP error keeps the code of its own layer, and only failures of the action itself are named
// here. The return after the switch covers a value outside the listed cases.
std::string_view view_action_error_code(const ViewActionError& error)
{
    if (const auto* cdp = std::get_if<CdpError>(&error))
        return cdp_error_code(*cdp);
    switch (std::get<ViewActionFailure>(error)) {
    case ViewActionFailure::element_not_located: return "element_not_located";
    case ViewActionFailure::element_not_editable: return "element_not_editable";
    case ViewActionFailure::not_ready: return "not_ready";
    case ViewActionFailure::capture_failed: return "capture_failed";
    case ViewActionFailure::unsupported: return "unsupported";
    }
    return "unsupported";
}

// Used in messages and in script text. Whole numbers lose their decimals, so 120.0 gives "120",
// while 12.5 gives "12.5" as the shortest text that reads back to the same value. The 1e15 limit
// keeps the cast within the range of long long, and infinity and NaN fall through to to_chars.
std::string format_number(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// Opened by name each time instead of keeping the id, because a navigation replaces the document
// and its world with it.
Result<std::int64_t, CdpError> open_agent_world(const BrowserView& view)
{
    return open_script_world(view.native, AGENT_WORLD);
}

// Must run before the navigation starts. Errors are dropped, so a document that cannot be marked
// does not stop the navigation.
void mark_document_before_navigation(const BrowserView& view)
{
    if (auto world = open_agent_world(view))
        (void)evaluate_in_view(view.native, std::string(MARK_DOCUMENT_SCRIPT), *world, false);
}

// Polls until the document is ready and, where asked, is the navigated one or has the wanted
// viewport. Both extra conditions are optional: opening an address passes `navigated`, resizing
// passes `viewport`. A failed evaluation counts as not ready yet, since scripts can fail while
// documents are being swapped.
Result<void, ViewActionFailure> wait_for_agent_ready(const BrowserView& view,
                                                     std::optional<std::pair<double, double>> viewport,
                                                     std::optional<std::string> navigated)
{
    auto deadline = std::chrono::steady_clock::now() + AGENT_READY_TIMEOUT;
    for (;;) {
        bool passed = false;
        if (auto world = open_agent_world(view)) {
            auto state = evaluate_in_view(view.native,
                                          std::string(navigated ? NAVIGATED_STATE_SCRIPT : READY_STATE_SCRIPT), *world,
                                          false);
            const json::object* object = state ? state->if_object() : nullptr;
            const json::value* ready = object ? object->if_contains("readyState") : nullptr;
            // "interactive" is enough: the document is parsed and can be queried, though images
            // and other resources may still be loading.
            bool document_ready = ready && ready->is_string() &&
                                  (ready->get_string() == "complete" || ready->get_string() == "interactive");
            if (navigated && document_ready) {
                const json::value* fresh = object->if_contains("fresh");
                const json::value* href = object->if_contains("href");
                // A move to a fragment keeps the document.
                bool same_document = navigated->find('#') != std::string::npos && href && href->is_string() &&
                                     href->get_string() == *navigated;
                document_ready = (fresh && fresh->is_bool() && fresh->get_bool()) || same_document;
            }
            if (document_ready && viewport) {
                auto metrics = evaluate_in_view(view.native, std::string(VIEWPORT_METRICS_SCRIPT), *world, false);
                const json::object* m = metrics ? metrics->if_object() : nullptr;
                // A missing metric reads as 0, which fails the comparison for a requested size
                // above 1 and so leads to another poll.
                auto read = [&](std::string_view name) {
                    const json::value* v = m ? m->if_contains(name) : nullptr;
                    return v && v->is_number() ? v->to_number<double>() : 0.0;
                };
                // One pixel of difference is allowed for rounding: for a requested width of 800, a
                // reported 799 passes and 798 does not.
                passed = std::fabs(read("width") - viewport->first) <= 1 &&
                         std::fabs(read("height") - viewport->second) <= 1;
            } else {
                passed = document_ready;
            }
        }
        if (passed)
            return {};
        // Tested after the poll, so the page is checked at least once, and one that turns ready in
        // the last round still succeeds.
        if (std::chrono::steady_clock::now() >= deadline || view.process_ended.load())
            return tl::unexpected(ViewActionFailure::not_ready);
        std::this_thread::sleep_for(READY_POLL);
    }
}

// The variant holds one alternative, so one branch at most runs. TRY leaves the function with the
// error of the failed step, and steps already sent to the page are not undone.
Result<json::object, ViewActionError> perform_view_action(const BrowserView& view, const BrowserAction& action)
{
    using namespace browser_action;
    if (const auto* click = std::get_if<Click>(&action)) {
        auto [x, y] = TRY(element_center(view, click->selector));
        // Scrolling into view does not guarantee a usable centre: an element placed off the page
        // can still give a negative coordinate, which is refused before an event is sent.
        TRY(check_point(x, y));
        // The pointer moves first so that the page sees it arrive over the element, as with a real
        // mouse; press and release at the same point then make the click.
        TRY(send(view, cdp::MouseEvent{cdp::MouseType::moved, x, y}));
        TRY(send(view, cdp::MouseEvent{cdp::MouseType::pressed, x, y}));
        TRY(send(view, cdp::MouseEvent{cdp::MouseType::released, x, y}));
        return message("Clicked " + click->selector + ".");
    }
    if (const auto* key = std::get_if<Key>(&action)) {
        // Checked before the first event, so a refused key never leaves a press without its
        // release.
        if (key->key.empty() || utf8_character_count(key->key) > 40 || has_nul(key->key))
            return tl::unexpected(bridge(CdpError::invalid_input));
        TRY(send(view, cdp::KeyEvent{true, key->key}));
        TRY(send(view, cdp::KeyEvent{false, key->key}));
        return message("Pressed " + key->key + ".");
    }
    if (const auto* move = std::get_if<Move>(&action)) {
        double x = move->x;
        double y = move->y;
        // A selector takes precedence and overwrites both coordinates of the action.
        if (move->selector)
            std::tie(x, y) = TRY(element_center(view, *move->selector));
        TRY(check_point(x, y));
        TRY(send(view, cdp::MouseEvent{cdp::MouseType::moved, x, y}));
        return message("Moved the pointer to " + format_number(x) + ", " + format_number(y) + ".");
    }
    if (const auto* open = std::get_if<Open>(&action)) {
        // The limit counts bytes, unlike the character limits for selectors and text: 2048 bytes
        // pass and 2049 do not.
        if (open->url.empty() || open->url.size() > 2048)
            return tl::unexpected(bridge(CdpError::invalid_input));
        // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be
        // negative and be refused as control characters.
        for (unsigned char c : open->url)
            if (c <= 0x20 || c == 0x7F)
                return tl::unexpected(bridge(CdpError::invalid_input));
        // Has to precede Navigate. A mark set later could land in the new document, which would
        // then never count as fresh.
        mark_document_before_navigation(view);
        auto reply = CdpSession::call(view.native, cdp::Navigate{open->url});
        if (!reply)
            return tl::unexpected(bridge(reply.error()));
        const json::object* object = reply->if_object();
        if (!object)
            return tl::unexpected(bridge(CdpError::invalid_response));
        // A navigation that fails to load can still get a successful reply, with the reason in
        // errorText, so the text is checked separately from the call's own error.
        if (const json::value* error = object->if_contains("errorText");
            error && error->is_string() && !error->get_string().empty())
            return tl::unexpected(bridge(CdpError::transport_failed));
        if (const json::value* frame = object->if_contains("frameId"); !frame || !frame->is_string())
            return tl::unexpected(bridge(CdpError::invalid_response));
        // The address is passed along so that a move to a fragment of the same document can be
        // recognised.
        if (auto ready = wait_for_agent_ready(view, std::nullopt, open->url); !ready)
            return tl::unexpected(ViewActionError(ready.error()));
        return message("Opened " + open->url + ".");
    }
    if (const auto* scroll = std::get_if<Scroll>(&action)) {
        // Applies to both directions on each axis: -20000 is accepted and -20001 is not.
        if (!std::isfinite(scroll->x) || !std::isfinite(scroll->y) || std::fabs(scroll->x) > 20000 ||
            std::fabs(scroll->y) > 20000)
            return tl::unexpected(bridge(CdpError::invalid_input));
        cdp::MouseEvent wheel{cdp::MouseType::wheel};
        wheel.delta_x = scroll->x;
        wheel.delta_y = scroll->y;
        auto world = open_agent_world(view);
        if (!world)
            return tl::unexpected(bridge(world.error()));
        // The listener has to be in place before the wheel event is sent, or the event could pass
        // unseen and the starting position be read too late.
        auto before = evaluate(view, std::string(WHEEL_WATCH_SCRIPT), *world);
        TRY(send(view, wheel));
        // Without a starting position, movement cannot be judged, so the fallback is skipped; the
        // scroll still succeeds because the event was sent.
        if (before)
            settle_wheel(view, *world, *before, scroll->x, scroll->y);
        return message("Scrolled by " + format_number(scroll->x) + ", " + format_number(scroll->y) + ".");
    }
    if (std::holds_alternative<Snapshot>(action)) {
        auto world = open_agent_world(view);
        if (!world)
            return tl::unexpected(bridge(world.error()));
        // The capture goes first: the page is drawn for it before the script
        // runs, and the image is encoded while the script runs.
        auto capture = CdpSession::start(view.native, cdp::CaptureScreenshot{VIEW_CAPTURE_QUALITY});
        // Started without waiting for the capture, so both requests are under way together and the
        // image and the page data lie close in time.
        auto evaluation = CdpSession::start(view.native,
                                            cdp::Evaluate{std::string(page_snapshot_script()), false, *world});
        // The image is collected before the script's result, so when both fail the agent's action
        // ends with capture_failed.
        auto image = capture_view_jpeg(capture);
        if (!image)
            return tl::unexpected(ViewActionError(ViewActionFailure::capture_failed));
        auto evaluated = evaluation.wait();
        if (!evaluated)
            return tl::unexpected(bridge(evaluated.error()));
        auto value = evaluation_value(*evaluated);
        if (!value)
            return tl::unexpected(bridge(value.error()));
        json::object reply = message("Captured the DOM snapshot and current page image.");
        reply["snapshot"] = sorted_members(*value);
        reply["imageBase64"] = std::move(*image);
        return reply;
    }
    if (const auto* type = std::get_if<Type>(&action)) {
        auto world = open_agent_world(view);
        if (!world)
            return tl::unexpected(bridge(world.error()));
        // The text, unlike the selector, may be empty: that clears the field.
        if (type->selector.empty() || utf8_character_count(type->selector) > 2000 || has_nul(type->selector) ||
            utf8_character_count(type->text) > 20000 || has_nul(type->text))
            return tl::unexpected(bridge(CdpError::invalid_input));
        auto value = TRY(evaluate(view,
                                  "(" + std::string(SET_VALUE_SCRIPT) + ")(" +
                                      json::serialize(json::value(type->selector)) + "," +
                                      json::serialize(json::value(type->text)) + ")",
                                  *world));
        // The script answers false for no match, for an element that takes no text and for an
        // exception, so all three become element_not_editable.
        if (!value.is_bool() || !value.get_bool())
            return tl::unexpected(ViewActionError(ViewActionFailure::element_not_editable));
        return message("Entered text in " + type->selector + ".");
    }
    if (const auto* wait = std::get_if<Wait>(&action)) {
        // Holds the calling thread for the whole time. The cast drops fractions, so 250.9 sleeps
        // for 250 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(wait->milliseconds)));
        return message("Waited " + format_number(wait->milliseconds) + " ms.");
    }
    if (std::holds_alternative<Console>(action)) {
        // Evaluated without the agent world, whose separate global scope would not see an array
        // kept by the page's own scripts.
        auto value = TRY(evaluate(view, std::string(CONSOLE_READ_SCRIPT), std::nullopt));
        if (!value.is_array())
            return tl::unexpected(bridge(CdpError::invalid_response));
        json::array entries;
        std::size_t taken = 0;
        for (const json::value& element : value.get_array()) {
            // The script's limits are applied again here, because page code can replace the
            // built-ins the script relies on. The count includes entries skipped below: 200
            // elements are looked at, and the 201st ends the loop.
            if (taken++ == 200)
                break;
            const json::object* entry = element.if_object();
            const json::value* level = entry ? entry->if_contains("level") : nullptr;
            const json::value* args = entry ? entry->if_contains("args") : nullptr;
            // A malformed entry is left out without failing the whole read.
            if (!level || !args || !level->is_string() || !args->is_string())
                continue;
            json::object item;
            item["level"] = first_characters(level->get_string(), 40);
            item["args"] = first_characters(args->get_string(), 4000);
            entries.push_back(std::move(item));
        }
        json::object reply = message("Read recent console messages.");
        reply["console"] = std::move(entries);
        return reply;
    }
    if (const auto* resize = std::get_if<Resize>(&action)) {
        auto id = view.native.id;
        double width = resize->width;
        double height = resize->height;
        // The id and sizes are captured by value, so the step holds no reference to this
        // function's locals. It is given two seconds to finish.
        auto resized = run_native_step(
            *view.native.native,
            [id, width, height](gtk::NativeBrowserViews& native) -> std::uint64_t {
                return native.resize(id, width, height);
            },
            std::chrono::seconds(2));
        if (!resized)
            return tl::unexpected(bridge(resized.error()));
        // A result of zero counts as a resize that did not happen, separately from a step that
        // failed to run.
        if (!*resized)
            return tl::unexpected(bridge(CdpError::setup_failed));
        // Waits until the page itself reports the new size, so that a following action measures
        // the new layout rather than the old one.
        if (auto ready = wait_for_agent_ready(view, std::pair{width, height}); !ready)
            return tl::unexpected(ViewActionError(ready.error()));
        return message("Viewport resized to " + format_number(width) + " \xC3\x97 " + format_number(height) + ".");
    }
    // Reached only by an action type that has no branch above.
    return tl::unexpected(ViewActionError(ViewActionFailure::unsupported));
}

}  // namespace qm
