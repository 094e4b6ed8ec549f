/*
 * Checks the requests of the preview commands and answers them from one record map shared through
 * PreviewState. A request first passes the checks on its own fields, in a fixed order, and only
 * then takes the map's lock; the first failing step supplies the error text. Code that reads the
 * map must test the lock for poisoning before touching the records. The conversion to physical
 * pixels stands apart from this path and keeps no state.
 */
#include "previews/preview_views.h"

#include "common/text.h"
#include "common/web_url.h"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_ID_BYTES = 64;
constexpr std::size_t MAX_URL_BYTES = 4096;
constexpr double MAX_BOUND = 16384;
constexpr std::string_view PROFILES_FOLDER = "phase2-browser-spike";

const std::string UNKNOWN_PREVIEW = "unknown preview id";
const std::string STATE_POISONED = "preview state poisoned";
// The platform web view has no permission-deny handler to install, so no
// preview can be registered.
const std::string NO_PERMISSION_HANDLER = "WebView2 permission-deny handler could not be installed";

// Separates profile folders made for the same id within the same millisecond. It restarts at 0
// with the process, so the time in the folder name is still needed.
std::atomic<std::uint64_t> profile_counter{0};

tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }

// Looks the preview up; on this platform there is never one to find.
Result<void, std::string> find_preview(PreviewState& state, const std::string& id)
{
    // The lock ends with this call, so success only tells that the id was present at that moment,
    // not that it still is when the caller goes on.
    auto records = state.records().lock();
    if (records.poisoned())
        return fail(STATE_POISONED);
    if (!records->contains(id))
        return fail(UNKNOWN_PREVIEW);
    return {};
}

}  // namespace

PreviewState::PreviewState(fs::path data_directory, std::function<bool()> has_main_window)
    : data_directory_(std::move(data_directory)), has_main_window_(std::move(has_main_window))
{
}

// The id becomes part of a folder name in create_preview, so separators and dots must stay
// excluded: "web-1" passes, while "../x" and "Web" do not.
Result<void, std::string> check_preview_id(std::string_view id)
{
    if (id.empty() || id.size() > MAX_ID_BYTES)
        return fail("id must be 1..64 bytes");
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return fail("id must contain only lowercase ASCII letters, digits, and hyphens");
    return {};
}

// Gives back the parser's href rather than the caller's text. Length and control characters are
// tested before parsing, so the parser never sees an oversized input.
Result<std::string, std::string> check_preview_url(std::string_view url)
{
    if (url.empty() || url.size() > MAX_URL_BYTES || !has_no_control_characters(url))
        return fail("url is empty, too long, or contains control characters");
    auto parsed = parse_absolute_url(url);
    if (!parsed)
        return fail("url must be an absolute http(s) URL or about:blank");
    // An about URL with any other href falls through to the last message, as does an http(s) URL
    // without a host.
    if (parsed->scheme == "about" && parsed->href == "about:blank")
        return parsed->href;
    if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty()) {
        if (!parsed->username.empty() || !parsed->password.empty())
            return fail("URL credentials are not allowed");
        return parsed->href;
    }
    return fail("only http://, https://, and about:blank are allowed");
}

Result<void, std::string> check_preview_bounds(const PreviewBounds& bounds)
{
    // This must come first: NaN compares false with everything, so it would slip through both
    // range tests below.
    for (double value : {bounds.x, bounds.y, bounds.width, bounds.height})
        if (!std::isfinite(value))
            return fail("bounds must be finite");
    // Together with the upper limit this leaves 0..16384 for x and y and 1..16384 for width and
    // height. A width of 0.5 is refused although it is positive.
    if (bounds.x < 0 || bounds.y < 0 || bounds.width < 1 || bounds.height < 1)
        return fail("bounds must be non-negative with positive size");
    for (double value : {bounds.x, bounds.y, bounds.width, bounds.height})
        if (value > MAX_BOUND)
            return fail("bounds exceed the diagnostic window limit");
    return {};
}

Result<void, std::string> check_preview_scale(double scale)
{
    // The tolerance, about 2.2e-16, only forgives a difference in the last bits of the double;
    // 1.0000001 is refused. NaN fails each comparison and so ends in the error.
    for (double allowed : {0.9, 1.0, 1.1, 1.5})
        if (std::fabs(scale - allowed) <= std::numeric_limits<double>::epsilon())
            return {};
    return fail("scale must be exactly one of 0.9, 1, 1.1, or 1.5");
}

// Scales each value and rounds it on its own. At scale 1.5 an x of 15 gives 22.5 and becomes 23;
// at scale 0.9 a width of 1 gives 0.9 and becomes 1. The input is not validated here, so the two
// helpers accept any double.
PhysicalPreviewRect physical_preview_rect(const PreviewBounds& bounds, double scale)
{
    auto signed_coordinate = [](double value) -> std::int32_t {
        if (std::isnan(value))
            return 0;
        double rounded = std::round(value);  // halves away from zero
        // Converting a double outside the target's range is undefined behaviour in C++, so values
        // at or past either end are pinned before the cast.
        if (rounded <= std::numeric_limits<std::int32_t>::min())
            return std::numeric_limits<std::int32_t>::min();
        if (rounded >= std::numeric_limits<std::int32_t>::max())
            return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(rounded);
    };
    auto size = [](double value) -> std::uint32_t {
        double rounded = std::isnan(value) ? 0 : std::round(value);
        // A size never drops below one pixel: zero, negative and NaN inputs all give 1.
        if (rounded < 1)
            return 1;
        if (rounded >= std::numeric_limits<std::uint32_t>::max())
            return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(rounded);
    };
    return {signed_coordinate(bounds.x * scale), signed_coordinate(bounds.y * scale), size(bounds.width * scale),
            size(bounds.height * scale)};
}

Result<boost::json::value, std::string> create_preview(PreviewState& state, const CreatePreviewRequest& request)
{
    TRY(check_preview_id(request.id));
    TRY(check_preview_url(request.url));
    TRY(check_preview_bounds(request.bounds));
    TRY(check_preview_scale(request.scale));
    // Only the lower end needs a test, since the field is a 16-bit unsigned number and cannot
    // exceed 65535.
    if (request.debug_port && *request.debug_port < 1024)
        return fail("debugPort must be between 1024 and 65535");

    // The lock is held to the end, so the limit, the duplicate test and the folder work all see
    // the same map. With 16 records the limit is reported even for an id that already exists.
    auto records = state.records().lock();
    if (records.poisoned())
        return fail(STATE_POISONED);
    if (records->size() >= 16)
        return fail("preview limit reached");
    if (records->contains(request.id))
        return fail("preview id already exists");
    if (!state.has_main_window())
        return fail("main webview is unavailable");

    fs::path folder = state.data_directory() / PROFILES_FOLDER;
    std::error_code error;
    // An existing folder is not an error here. It is shared by all profiles and stays on disk when
    // the creation fails.
    fs::create_directories(folder, error);
    if (error)
        return fail(error.message());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Id "a" at millisecond 1700000000000 with the counter at 0 gives "a-1700000000000-0". A clock
    // set before 1970 counts as 0.
    fs::path profile = folder / (request.id + "-" + std::to_string(now < 0 ? 0 : now) + "-" +
                                 std::to_string(profile_counter.fetch_add(1)));
    // The web view would create its profile here; whatever it left goes
    // with the failed creation.
    fs::remove_all(profile, error);
    return fail(NO_PERMISSION_HANDLER);
}

Result<boost::json::value, std::string> update_preview(PreviewState& state, const UpdatePreviewRequest& request)
{
    TRY(check_preview_id(request.id));
    TRY(check_preview_bounds(request.bounds));
    TRY(check_preview_scale(request.scale));
    // The lookup comes after the field checks, so bad bounds or a bad scale are reported even when
    // the id is unknown.
    TRY(find_preview(state, request.id));
    return fail(UNKNOWN_PREVIEW);
}

Result<boost::json::value, std::string> navigate_preview(PreviewState& state, const NavigatePreviewRequest& request)
{
    TRY(check_preview_id(request.id));
    TRY(check_preview_url(request.url));
    TRY(find_preview(state, request.id));
    return fail(UNKNOWN_PREVIEW);
}

Result<boost::json::value, std::string> destroy_preview(PreviewState& state, const PreviewIdRequest& request)
{
    TRY(check_preview_id(request.id));
    TRY(find_preview(state, request.id));
    return fail(UNKNOWN_PREVIEW);
}

Result<PreviewList, std::string> list_previews(PreviewState& state)
{
    auto records = state.records().lock();
    if (records.poisoned())
        return fail(STATE_POISONED);
    PreviewList list;
    // Records are copied while the lock is held, so the caller's list is independent of later
    // changes. The map's order makes it ascending by id.
    for (const auto& [id, record] : *records)
        list.previews.push_back(record);
    list.count = list.previews.size();
    return list;
}

Result<boost::json::value, std::string> preview_operation(PreviewState& state, const PreviewOperationRequest& request)
{
    TRY(check_preview_id(request.id));
    TRY(find_preview(state, request.id));
    return fail(UNKNOWN_PREVIEW);
}

}  // namespace qm
