#pragma once
// The page function that names an element by a CSS selector, shared by the
// page scripts that report elements (the agents' page snapshot, design
// mode's pick): "#id" when the element has an id, else the path of at most
// `depth` tag names up from it, each with its first `classes` class names
// and, among siblings of the same tag, its position.

#include <string>
#include <string_view>

namespace qm {

// The script with its one "SELECTOR_OF" replaced by that function, called
// as SELECTOR_OF(element, depth, classes).
std::string with_element_selector(std::string_view script);

}  // namespace qm
