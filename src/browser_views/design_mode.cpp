/*
 * Turns one click in a preview page into a stored selection with a screenshot. Enabling runs a
 * script whose state lives on a global object of one script world; a capturing click listener
 * fills a pending pick there, and a detached thread polls for it, checks it, captures the view and
 * writes both into the view state under its lock. The view's design generation ties a poller to
 * its activation: raising it ends the pollers that hold an older number. Page evaluations block
 * until their reply, so functions that run them must stay off the GTK thread.
 */
#include "browser_views/design_mode.h"

#include "browser_views/browser_view_manager.h"
#include "browser_views/cdp_bridge.h"
#include "browser_views/element_selector_script.h"
#include "common/jpeg_data_url.h"
#include "common/named_thread.h"
#include "common/text_characters.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

namespace qm {

namespace json = boost::json;

namespace {

// The page state hangs on this world's globalThis, so enabling, switching off, clearing and taking
// must all use this name to reach the same object.
constexpr std::string_view DESIGN_WORLD = "quillmarrow-design-1492";
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(180);
constexpr std::string_view CAPTURE_FAILED = "The browser Design Mode capture failed.";

// Installs the page state once per page; later evaluations make it active
// again and clear the last pick.
constexpr std::string_view ENABLE_SCRIPT_SOURCE = R"JS((() => {
  const existing = globalThis.__quillmarrowDesignMode;
  if (existing) { existing.active = true; existing.clear(); return true; }
  let highlighted = null;
  // The style attribute as the page had it, put back exactly (absent stays absent).
  let previousStyle = null;
  const state = {
    active: true,
    pending: null,
    clear() {
      if (highlighted) {
        if (previousStyle === null) highlighted.removeAttribute('style');
        else highlighted.setAttribute('style', previousStyle);
      }
      highlighted = null; previousStyle = null; state.pending = null;
    },
    take() { const pick = state.pending; state.pending = null; return pick; },
  };
  const selectorOf = (element) => SELECTOR_OF(element, 6, 2);
  const properties = ['display', 'position', 'width', 'height', 'margin', 'padding', 'color', 'background-color',
    'font-family', 'font-size', 'font-weight', 'line-height', 'border', 'border-radius', 'box-shadow', 'opacity',
    'overflow', 'align-items', 'justify-content', 'gap', 'grid-template-columns', 'flex-direction'];
  document.addEventListener('click', (event) => {
    if (!state.active || !(event.target instanceof Element)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const element = event.target;
    state.clear();
    // The element as the page has it: read before the pick's own highlight marks it.
    const html = element.outerHTML;
    highlighted = element;
    previousStyle = element.getAttribute('style');
    element.style.outline = '2px solid #79e2bb';
    const box = element.getBoundingClientRect();
    const computed = getComputedStyle(element);
    const styles = {};
    for (const name of properties) styles[name] = computed.getPropertyValue(name);
    const className = element.getAttribute('class');
    state.pending = {
      className: typeof className === 'string' ? className : '',
      html,
      id: element.id || '',
      rect: { height: box.height, width: box.width, x: box.x, y: box.y },
      selector: selectorOf(element),
      styles,
      tagName: element.tagName,
      text: (element.textContent || '').trim(),
    };
    state.active = false;
  }, true);
  globalThis.__quillmarrowDesignMode = state;
  return true;
})())JS";

// Built once, on first use, to splice in the selector function; the static string outlives the
// call, so the returned view stays valid.
std::string_view enable_script()
{
    static const std::string script = with_element_selector(ENABLE_SCRIPT_SOURCE);
    return script;
}

// Also stops the listener from picking, which the clear script does not do. A page without the
// state answers false, which is no failure.
constexpr std::string_view SWITCH_OFF_SCRIPT =
    "(() => { const state = globalThis.__quillmarrowDesignMode; if (!state) return false; state.active = false; "
    "state.clear(); return true; })()";
// Leaves the active flag as it is, so a view still waiting for a click goes on waiting after its
// highlight and pending pick are gone.
constexpr std::string_view CLEAR_SCRIPT =
    "(() => { const state = globalThis.__quillmarrowDesignMode; if (!state) return false; state.clear(); return "
    "true; })()";
// Taking also empties the pending slot, so a pick is handed over once. A page without the state
// gives null, which the poller reads as no pick yet.
constexpr std::string_view TAKE_SCRIPT = "globalThis.__quillmarrowDesignMode?.take?.() ?? null";

Result<json::value, BrowserError> evaluate_in_design_world(const BrowserView& view, std::string_view expression,
                                                           std::int64_t context_id)
{
    auto value = evaluate_in_view(view.native, std::string(expression), context_id, true);
    if (!value)
        return tl::unexpected(cdp_error_to_browser_error(value.error()));
    return *value;
}

// Whole numbers are accepted beside doubles because JSON parsing stores 120 as an integer and
// 120.5 as a double.
std::optional<double> finite_number(const json::object& object, std::string_view name)
{
    const json::value* value = object.if_contains(name);
    if (!value)
        return std::nullopt;
    double number;
    if (value->is_double())
        number = value->get_double();
    else if (value->is_int64())
        number = static_cast<double>(value->get_int64());
    else if (value->is_uint64())
        number = static_cast<double>(value->get_uint64());
    else
        return std::nullopt;
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// Missing or null gives ""; a string is cut; any other type fails.
std::optional<std::string> read_optional_text(const json::object& object, std::string_view name, std::size_t limit)
{
    const json::value* value = object.if_contains(name);
    if (!value || value->is_null())
        return std::string();
    if (!value->is_string())
        return std::nullopt;
    return first_characters(value->get_string(), limit);
}

std::optional<std::string> read_required_text(const json::object& object, std::string_view name, std::size_t limit)
{
    auto text = read_optional_text(object, name, limit);
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

// Raising the generation ends this activation's pollers at their next check. The inner block
// releases the state lock before the event goes out; a poisoned state stays unwritten.
void fail_pick(BrowserViewManager& manager, BrowserView& view)
{
    view.design_generation.fetch_add(1);
    {
        auto state = view.state.lock();
        if (!state.poisoned()) {
            state->design_mode = false;
            state->error = std::string(CAPTURE_FAILED);
        }
    }
    manager.emit_view_state(view);
}

// Runs until the view closes, the generation moves on, the manager is gone, or one pick has been
// handled. It holds the view throughout but the manager only within a pass, so a sleeping poller
// does not keep the manager alive.
void run_poller(std::weak_ptr<BrowserViewManager> weak, std::shared_ptr<BrowserView> view, std::uint64_t generation,
                std::int64_t context_id)
{
    for (;;) {
        std::this_thread::sleep_for(POLL_INTERVAL);
        if (view->closed.load() || view->design_generation.load() != generation)
            return;
        auto manager = weak.lock();
        if (!manager)
            return;
        auto value = evaluate_in_view(view->native, std::string(TAKE_SCRIPT), context_id, true);
        // A failed evaluation counts like an empty answer: the loop tries again after the next
        // sleep instead of ending the activation.
        if (!value || value->is_null())
            continue;
        auto pick = read_design_pick(*value);
        if (!pick) {
            fail_pick(*manager, *view);
            return;
        }
        // The evaluation may have blocked for seconds and the mode may have been switched
        // meanwhile; a pick of an older activation must not be stored.
        if (view->design_generation.load() != generation)
            return;
        auto capture = CdpSession::call(view->native, cdp::CaptureScreenshot{72});
        std::optional<std::string> data_url;
        if (capture && capture->is_object()) {
            const json::value* data = capture->get_object().if_contains("data");
            // The length is tested before the text is copied and decoded: 20,971,520 base64
            // characters are 20 MiB of text, about 15 MiB of image.
            if (data && data->is_string() && data->get_string().size() <= 20'971'520) {
                std::string url = "data:image/jpeg;base64," + std::string(data->get_string());
                if (decode_jpeg_data_url(url))
                    data_url = std::move(url);
            }
        }
        if (!data_url) {
            fail_pick(*manager, *view);
            return;
        }
        pick->screenshot_data_url = std::move(*data_url);
        {
            auto state = view->state.lock();
            if (!state.poisoned()) {
                state->design_mode = false;
                state->error.reset();
                state->selection = std::move(*pick);
            }
        }
        manager->emit_view_state(*view);
        return;
    }
}

}  // namespace

// Fails as a whole on a missing or mistyped rect, styles, selector or tag name, while overlong
// texts are cut and unfit style entries are skipped.
std::optional<DesignSelection> read_design_pick(const json::value& pick)
{
    const json::object* object = pick.if_object();
    if (!object)
        return std::nullopt;
    DesignSelection selection;
    const json::value* rect = object->if_contains("rect");
    if (!rect || !rect->is_object())
        return std::nullopt;
    auto height = finite_number(rect->get_object(), "height");
    auto width = finite_number(rect->get_object(), "width");
    auto x = finite_number(rect->get_object(), "x");
    auto y = finite_number(rect->get_object(), "y");
    if (!height || !width || !x || !y)
        return std::nullopt;
    // Sizes are raised to at least 0 while the position keeps its sign: height -3 becomes 0, but x
    // -12 stays, as for an element scrolled partly out of view.
    selection.rect = DesignRect{std::max(0.0, *height), std::max(0.0, *width), *x, *y};
    const json::value* styles = object->if_contains("styles");
    if (!styles || !styles->is_object())
        return std::nullopt;
    // Sorting first makes the cut at 32 depend on names, not on the order the page sent. The
    // enable script asks for 22 properties, so its own picks stay below the limit.
    std::map<std::string, std::string> sorted;
    for (const auto& member : styles->get_object())
        if (member.key().size() <= 80 && member.value().is_string())
            sorted.emplace(std::string(member.key()), first_characters(member.value().get_string(), 500));
    for (auto& [name, value] : sorted) {
        if (selection.styles.size() == 32)
            break;
        selection.styles.emplace(name, value);
    }
    auto class_name = read_optional_text(*object, "className", 1000);
    auto html = read_optional_text(*object, "html", 12000);
    auto id = read_optional_text(*object, "id", 500);
    auto selector = read_required_text(*object, "selector", 2000);
    auto tag_name = read_required_text(*object, "tagName", 80);
    auto text = read_optional_text(*object, "text", 4000);
    if (!class_name || !html || !id || !selector || !tag_name || !text)
        return std::nullopt;
    selection.class_name = std::move(*class_name);
    selection.html = std::move(*html);
    selection.id = std::move(*id);
    selection.selector = std::move(*selector);
    // HTML elements report tagName in capitals, so DIV becomes div. The unsigned char parameter
    // keeps negative values away from tolower.
    std::transform(tag_name->begin(), tag_name->end(), tag_name->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    selection.tag_name = std::move(*tag_name);
    selection.text = std::move(*text);
    return selection;
}

Result<std::int64_t, BrowserError> open_design_world(const BrowserView& view)
{
    auto world = open_script_world(view.native, DESIGN_WORLD);
    if (!world)
        return tl::unexpected(cdp_error_to_browser_error(world.error()));
    return *world;
}

Result<void, BrowserError> enable_design_script(const BrowserView& view, std::int64_t context_id)
{
    TRY(evaluate_in_design_world(view, enable_script(), context_id));
    return {};
}

// The manager holds the starter, so a strong pointer in it would keep the manager alive through
// itself. The manager must already be owned by a shared_ptr, or the weak pointer is empty.
void attach_design_mode(BrowserViewManager& manager)
{
    std::weak_ptr<BrowserViewManager> weak = manager.weak_from_this();
    manager.start_design_poller = [weak](const std::shared_ptr<BrowserView>& view, std::uint64_t generation,
                                         std::int64_t context_id) {
        try {
            // The thread gets its own copies of the arguments, so it does not depend on the
            // caller's view reference.
            std::thread(run_poller, weak, view, generation, context_id).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
}

Result<BrowserViewState, BrowserError> set_browser_design_mode(BrowserViewManager& manager, std::string_view id_text,
                                                               bool enabled)
{
    auto id = TRY(parse_view_id(id_text));
    auto view = TRY(manager.find_preview_view(id));
    // Raised before the page is touched, so a poller of an earlier activation stops, also when
    // switching off. The old value is returned by fetch_add: from 4 the new generation is 5.
    std::uint64_t generation = view->design_generation.fetch_add(1) + 1;
    auto world = TRY(open_design_world(*view));
    TRY(evaluate_in_design_world(*view, enabled ? enable_script() : SWITCH_OFF_SCRIPT, world));
    {
        // Written before the poller starts, so the reset cannot wipe a pick of this activation.
        auto state = view->state.lock();
        if (!state.poisoned()) {
            state->design_mode = enabled;
            state->selection.reset();
            state->error.reset();
        }
    }
    // Switching off needs no poller, and a manager without an installed starter gives the same
    // error as a thread that could not start.
    if (enabled && (!manager.start_design_poller || !manager.start_design_poller(view, generation, world)))
        return tl::unexpected(browser_error("browser_operation_failed", BROWSER_OPERATION_NOT_COMPLETED));
    manager.emit_view_state(*view);
    return manager.view_state_snapshot(id);
}

// Forgets the selection here and the highlight in the page without raising the generation, so a
// running poller keeps going and can still deliver the next click.
Result<BrowserViewState, BrowserError> clear_browser_design_selection(BrowserViewManager& manager,
                                                                      std::string_view id_text)
{
    auto id = TRY(parse_view_id(id_text));
    auto view = TRY(manager.find_preview_view(id));
    {
        auto state = view->state.lock();
        if (!state.poisoned())
            state->selection.reset();
    }
    auto world = TRY(open_design_world(*view));
    TRY(evaluate_in_design_world(*view, CLEAR_SCRIPT, world));
    manager.emit_view_state(*view);
    return manager.view_state_snapshot(id);
}

}  // namespace qm
