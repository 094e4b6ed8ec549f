#pragma once
// Diagnostic preview web views that the user interface places in the main
// window by an id of its own. Registering one needs a permission-deny handler
// and a DevTools-protocol channel on the platform web view; the web views of
// this platform offer neither, so creation checks its request, cleans up and
// fails, no preview is ever registered, and every command that names a
// preview answers "unknown preview id".

#include "common/guarded.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct PreviewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewBounds, (), (x, y, width, height))

struct CreatePreviewRequest {
    std::string id;
    std::string url;
    PreviewBounds bounds;
    double scale = 0;
    std::optional<std::uint16_t> debug_port;
};
BOOST_DESCRIBE_STRUCT(CreatePreviewRequest, (), (id, url, bounds, scale, debug_port))

struct UpdatePreviewRequest {
    std::string id;
    PreviewBounds bounds;
    double scale = 0;
    bool visible = false;
    bool focus = false;
};
BOOST_DESCRIBE_STRUCT(UpdatePreviewRequest, (), (id, bounds, scale, visible, focus))

struct NavigatePreviewRequest {
    std::string id;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(NavigatePreviewRequest, (), (id, url))

struct PreviewIdRequest {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(PreviewIdRequest, (), (id))

struct PreviewOperationRequest {
    std::string id;
    std::string operation;
    std::optional<boost::json::value> payload;
};
BOOST_DESCRIBE_STRUCT(PreviewOperationRequest, (), (id, operation, payload))

// A registered preview; none exist on this platform (see above).
struct PreviewRecord {
    std::string id;
    std::string url;
    PreviewBounds bounds;
    double scale = 1;
    bool visible = false;
};
BOOST_DESCRIBE_STRUCT(PreviewRecord, (), (id, url, bounds, scale, visible))

struct PreviewList {
    std::vector<PreviewRecord> previews;
    std::size_t count = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewList, (), (previews, count))

// The managed state of the preview commands.
class PreviewState {
public:
    // `data_directory` holds the previews' profile folders; `has_main_window`
    // says whether the window that hosts them exists.
    PreviewState(std::filesystem::path data_directory, std::function<bool()> has_main_window);

    const std::filesystem::path& data_directory() const { return data_directory_; }
    bool has_main_window() const { return has_main_window_(); }
    Guarded<std::map<std::string, PreviewRecord>>& records() { return records_; }

private:
    std::filesystem::path data_directory_;
    std::function<bool()> has_main_window_;
    Guarded<std::map<std::string, PreviewRecord>> records_;
};

// The checks, each giving its fixed message.
Result<void, std::string> check_preview_id(std::string_view id);
Result<std::string, std::string> check_preview_url(std::string_view url);
Result<void, std::string> check_preview_bounds(const PreviewBounds& bounds);
Result<void, std::string> check_preview_scale(double scale);

struct PhysicalPreviewRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
PhysicalPreviewRect physical_preview_rect(const PreviewBounds& bounds, double scale);

Result<boost::json::value, std::string> create_preview(PreviewState& state, const CreatePreviewRequest& request);
Result<boost::json::value, std::string> update_preview(PreviewState& state, const UpdatePreviewRequest& request);
Result<boost::json::value, std::string> navigate_preview(PreviewState& state, const NavigatePreviewRequest& request);
Result<boost::json::value, std::string> destroy_preview(PreviewState& state, const PreviewIdRequest& request);
Result<PreviewList, std::string> list_previews(PreviewState& state);
Result<boost::json::value, std::string> preview_operation(PreviewState& state, const PreviewOperationRequest& request);

}  // namespace qm
