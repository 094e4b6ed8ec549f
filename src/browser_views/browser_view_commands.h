#pragma once
// The seven view commands of the user interface: create, destroy, navigate
// and place preview views, run a history action, and switch design mode or
// clear its pick. Each answers the view's state record (or null) or a
// `BrowserError` {code, message}.

#include "browser_views/browser_error.h"
#include "browser_views/browser_view_manager.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>

#include <string>
#include <variant>

namespace qm::browser_commands {

struct BrowserIdRequest {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(BrowserIdRequest, (), (id))

struct BrowserUrlRequest {
    std::string id;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserUrlRequest, (), (id, url))

struct BrowserActionRequest {
    std::string id;
    std::string action;
};
BOOST_DESCRIBE_STRUCT(BrowserActionRequest, (), (id, action))

struct BrowserDesignModeRequest {
    std::string id;
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(BrowserDesignModeRequest, (), (id, enabled))

struct BrowserBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool visible = false;
};
BOOST_DESCRIBE_STRUCT(BrowserBounds, (), (x, y, width, height, visible))

struct BrowserBoundsEnvelope {
    std::string id;
    BrowserBounds bounds;
};
BOOST_DESCRIBE_STRUCT(BrowserBoundsEnvelope, (), (id, bounds))

// A view state written as the event writes it.
struct ViewStateReply {
    BrowserViewState state;
};

}  // namespace qm::browser_commands

namespace qm {

template <>
struct RecordTraits<browser_commands::BrowserIdRequest> : DefaultRecordTraits {
    static constexpr bool plural_element_count = true;
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<browser_commands::BrowserUrlRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<browser_commands::BrowserActionRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<browser_commands::BrowserDesignModeRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<browser_commands::BrowserBounds> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<browser_commands::BrowserBoundsEnvelope> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

namespace browser_commands {

Result<BrowserViewState, BrowserError> create_browser_view(BrowserViewManager& manager,
                                                           const BrowserUrlRequest& request);
Result<std::nullptr_t, BrowserError> destroy_browser_view(BrowserViewManager& manager, const BrowserIdRequest& request);
Result<BrowserViewState, BrowserError> navigate_browser_view(BrowserViewManager& manager,
                                                             const BrowserUrlRequest& request);
Result<BrowserViewState, BrowserError> browser_view_action(BrowserViewManager& manager,
                                                           const BrowserActionRequest& request);
Result<std::nullptr_t, BrowserError> set_browser_view_bounds(BrowserViewManager& manager,
                                                             const BrowserBoundsEnvelope& request);
Result<BrowserViewState, BrowserError> set_browser_design_mode_command(BrowserViewManager& manager,
                                                                       const BrowserDesignModeRequest& request);
Result<BrowserViewState, BrowserError> clear_browser_design_selection_command(BrowserViewManager& manager,
                                                                              const BrowserIdRequest& request);

// Bounds as applied: each number rounded half away from zero and clamped to
// 0..16384; none when one is not finite.
std::optional<BrowserBounds> normalized_bounds(const BrowserBounds& bounds);

}  // namespace browser_commands

}  // namespace qm
