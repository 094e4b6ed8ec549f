/*
 * Builds the JSON with which the browser tool server describes itself: the agent's instructions,
 * the tool table and the initialize result. Small helpers make the property schemas, tool() joins
 * them into one entry, and browser_mcp_tools() lists the finished entries. The table is more than
 * documentation, because browser_tool_server.cpp reads property names and required lists back from
 * it to check calls. Nothing here keeps mutable state, so the functions may be called in any
 * order.
 */
#include "browser/browser_mcp_tools.h"

#include <boost/json.hpp>

#include <initializer_list>
#include <utility>

namespace qm {

// The adjacent literals join into one text, so the space at the end of a piece is what separates
// words across lines. Tool names are written out by hand and must follow a rename in
// browser_mcp_tools().
const std::string_view BROWSER_MCP_INSTRUCTIONS =
    "Quillmarrow preview tools are available from the quillmarrow_browser MCP server. When the user asks to open a "
    "local preview in their PC browser, use browser_open_external with target set to the localhost HTTP(S) URL (or "
    "preview). This invokes the PC's default browser; it does not require connected browser inventory from a "
    "computer-use plugin. For automated page inspection, use browser_open followed by browser_snapshot and the "
    "Quillmarrow browser interaction tools. If tools are deferred, search for quillmarrow_browser "
    "browser_open_external before declaring browsers unavailable. An empty browser list from a different tool is "
    "not evidence that Quillmarrow's browser tools are unavailable. Report the actual error if a Quillmarrow browser "
    "call fails.";

namespace {

using Property = std::pair<const char*, boost::json::object>;

boost::json::object string_property() { return {{"type", "string"}}; }
boost::json::object number_property() { return {{"type", "number"}}; }
boost::json::object described_string(const char* description)
{
    return {{"type", "string"}, {"description", description}};
}
boost::json::object current_target()
{
    // The enum informs clients only. The server compares the text with "current" itself, in
    // validate_browser_tool_arguments().
    return {{"type", "string"}, {"description", "Use the literal 'current'."}, {"enum", boost::json::array{"current"}}};
}

// A property left out of required is optional. A required name without a property would make the
// tool uncallable, since the argument check refuses the member as unknown and its absence as
// missing. The name must begin with "browser_", because call_browser_bridge() cuts off that many
// characters to get the action.
boost::json::object tool(const char* name, const char* description, std::initializer_list<Property> properties,
                         std::initializer_list<const char*> required)
{
    boost::json::object props;
    // An initializer_list hands out const elements, so each schema is copied, not moved. A key
    // given twice would keep the later schema.
    for (const auto& [key, schema] : properties)
        props[key] = schema;
    boost::json::array needed;
    for (const auto* key : required)
        needed.emplace_back(key);
    return {{"name", name},
            {"description", description},
            {"inputSchema", boost::json::object{{"type", "object"},
                                                {"properties", std::move(props)},
                                                {"required", std::move(needed)},
                                                {"additionalProperties", false}}}};
}

}  // namespace

boost::json::array browser_mcp_tools()
{
    // These bounds inform the client; ToolShape keeps property names but no limits. The same 0 to
    // 10000 is tested in validate_browser_tool_arguments(), so a change has to be made in both
    // places.
    boost::json::object wait_ms{{"type", "number"}, {"minimum", 0}, {"maximum", 10000}};
    return {
        tool("browser_open",
             "Open Quillmarrow's built-in browser for local UI testing; no installed-browser discovery or desktop "
             "browser connection is needed. Use target='preview' for the current worktree, or pass an approved "
             "worktree file:// or localhost development-server URL as target.",
             {{"target", described_string("The literal 'preview', or an approved worktree file:// or localhost URL.")}},
             {"target"}),
        tool("browser_open_external",
             "Open a visible preview in the PC's default installed browser using the OS URL handler. No browser "
             "executable discovery is needed. Use target='preview' for this worktree or a localhost HTTP(S) "
             "development-server URL. This opens the page for the user; it does not connect automation to the "
             "external browser. Use browser_open and browser_snapshot for automated testing.",
             {{"target", described_string("The literal 'preview', or a localhost HTTP(S) development-server URL.")}},
             {"target"}),
        tool("browser_snapshot",
             "Capture a screenshot plus the page text, viewport, scroll state, and selectors for visible interactive "
             "elements.",
             {{"target", current_target()}}, {"target"}),
        tool("browser_click", "Click a visible element using a selector returned by browser_snapshot.",
             {{"selector", string_property()}}, {"selector"}),
        tool("browser_type",
             "Replace the value of an input, textarea, or editable element and dispatch input/change events.",
             {{"selector", string_property()}, {"text", string_property()}}, {"selector", "text"}),
        tool("browser_key", "Send a keyboard key such as Enter, Escape, Tab, or ArrowDown.",
             {{"key", string_property()}}, {"key"}),
        tool("browser_move",
             "Move the real browser pointer to page coordinates, or to the center of an element. Use this to test "
             "hover and pointer-reactive visuals.",
             {{"selector", string_property()},
              {"x", number_property()},
              {"y", number_property()},
              {"target", current_target()}},
             {"target"}),
        tool("browser_scroll", "Scroll the page by a number of CSS pixels.",
             {{"x", number_property()}, {"y", number_property()}, {"target", current_target()}}, {"target"}),
        tool("browser_resize", "Resize the browser viewport for responsive testing.",
             {{"width", number_property()}, {"height", number_property()}}, {"width", "height"}),
        tool("browser_wait",
             "Wait briefly for animation, async rendering, or navigation to settle before taking another snapshot.",
             {{"milliseconds", std::move(wait_ms)}}, {"milliseconds"}),
        tool("browser_console", "Read recent browser console messages and runtime errors.",
             {{"target", current_target()}}, {"target"}),
        tool("browser_close", "Close this agent's isolated browser session.", {{"target", current_target()}},
             {"target"}),
    };
}

// Accepts params of any kind, including the null value that the dispatcher passes when the request
// has none. Anything but an object leaves the default version in place.
boost::json::object browser_mcp_initialize_result(const boost::json::value& params)
{
    // Stays as it is when protocolVersion is absent, not a string or too long. Otherwise the
    // client's text is echoed without being compared with a list of versions, so asking for "x"
    // yields "x".
    std::string version = "2024-11-05";
    if (const auto* object = params.if_object())
        if (const auto* asked = object->if_contains("protocolVersion");
            asked && asked->is_string() && asked->get_string().size() <= 64)
            version = std::string(asked->get_string());
    return {{"protocolVersion", version},
            {"capabilities", boost::json::object{{"tools", boost::json::object{{"listChanged", false}}}}},
            {"serverInfo", boost::json::object{{"name", "quillmarrow-browser"}, {"version", "1.0.0"}}},
            {"instructions", BROWSER_MCP_INSTRUCTIONS}};
}

}  // namespace qm
