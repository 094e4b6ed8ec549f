/*
 * Supplies the page-side function that names an element by a CSS selector and splices it into a
 * script that marks where it is called.
 */
#include "browser_views/element_selector_script.h"

namespace qm {

namespace {

constexpr std::string_view MARK = "SELECTOR_OF";
// Only the element's own id ends the search early; ancestors' ids are not used. Otherwise, at
// depth 2, the second li in a lone ul.menu gives ul.menu > li:nth-of-type(2).
constexpr std::string_view SELECTOR_FUNCTION = R"JS(((element, depth, classes) => {
    if (element.id) return '#' + CSS.escape(element.id);
    const parts = [];
    let node = element;
    while (node && node.nodeType === Node.ELEMENT_NODE && parts.length < depth) {
      let part = node.tagName.toLowerCase();
      for (const name of Array.from(node.classList).slice(0, classes)) part += '.' + CSS.escape(name);
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      parts.unshift(part);
      node = parent;
    }
    return parts.join(' > ');
  }))JS";

}  // namespace

std::string with_element_selector(std::string_view script)
{
    std::string text(script);
    // Replaces the first mark only; a script without one comes back unchanged.
    if (auto at = text.find(MARK); at != std::string::npos)
        text.replace(at, MARK.size(), SELECTOR_FUNCTION);
    return text;
}

}  // namespace qm
