#pragma once
// The browser view manager: every native browser view of the process.
//
// A preview view is made by the user interface (the view commands) and is
// placed, shown and driven by it; an agent view is made for one agent
// browser session by the action executor and lives in a hidden host window
// of its own. Each view has a private website data store and a profile
// folder of its own under "<data>/browser-profiles" (removed when the view
// closes, and by the clean-up side mode after a crash), a state record that
// preview views report to the main window as "quillmarrow://browser-view-
// state", and three locks: its state record's, the action lock that the
// executor holds for a whole agent action, and the bounds lock of the view
// commands. At most 16 views exist or are being made at once.
//
// All page work goes through the call bridge (cdp_bridge.h); the manager's
// operations block on it and so never run on the GTK thread.
//
// Other areas (a personal agent's browser preview, say) use the manager
// through `create_preview_view` / `open_browser_view`, `find_view`,
// `CdpSession::call` on `view->native` and `close_browser_view`.

#include "browser/browser_url_policy.h"
#include "browser_views/browser_error.h"
#include "browser_views/cdp_bridge.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/uuid.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

enum class BrowserViewKind { Preview = 0, Agent = 1 };

struct DesignRect {
    double height = 0;
    double width = 0;
    double x = 0;
    double y = 0;
};
BOOST_DESCRIBE_STRUCT(DesignRect, (), (height, width, x, y))

// The element picked in design mode, with a JPEG capture of the view.
struct DesignSelection {
    std::string class_name;
    std::string html;
    std::string id;
    DesignRect rect;
    std::string selector;
    std::map<std::string, std::string> styles;
    std::string tag_name;
    std::string text;
    std::string screenshot_data_url;
};
BOOST_DESCRIBE_STRUCT(DesignSelection, (),
                      (class_name, html, id, rect, selector, styles, tag_name, text, screenshot_data_url))

// What the user interface sees of a view.
struct BrowserViewState {
    bool can_go_back = false;
    bool can_go_forward = false;
    bool design_mode = false;
    std::optional<std::string> error;
    std::string id;
    bool loading = false;
    std::optional<DesignSelection> selection;
    std::string title;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserViewState, (),
                      (can_go_back, can_go_forward, design_mode, error, id, loading, selection, title, url))
boost::json::value browser_view_state_json(const BrowserViewState& state);

// The bounds last applied to a preview view (view commands).
struct AppliedBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::optional<bool> visible;  // unset: nothing known to be in effect
};

class BrowserView {
public:
    NativeViewRef native;
    std::filesystem::path profile_folder;
    std::optional<AgentBrowserContext> context;
    Uuid id;
    BrowserViewKind kind = BrowserViewKind::Preview;
    Guarded<BrowserViewState> state;
    // Held by the action executor for one whole agent action.
    std::mutex action_lock;
    Guarded<AppliedBounds> bounds;
    // Raised when the view closes and by design mode; work started earlier
    // compares it to tell that its result is stale.
    std::atomic<std::uint64_t> design_generation{0};
    std::atomic<bool> closed{false};
    // Page loads are reported from the view's first own navigation on (the
    // blank page every view starts with is not one).
    std::atomic<bool> reporting_loads{false};
    // Set once the view's first document has answered (the view is
    // registered before that, while its web process starts).
    std::atomic<bool> ready{false};
    // Set when the view's web process ended (it crashed or was killed).
    std::atomic<bool> process_ended{false};
};

// What the manager needs of the application.
struct BrowserViewHooks {
    // The native views (the web engine's loop); an error text when there is
    // no web engine (no display and no Xvfb).
    std::function<Result<gtk::NativeBrowserViews*, std::string>()> native_views;
    // Whether the main window exists.
    std::function<bool()> has_main_window;
    // Sends "quillmarrow://browser-view-state" to the main window only.
    std::function<void(boost::json::value)> emit_to_main;
};

inline constexpr std::size_t MAX_BROWSER_VIEWS = 16;
inline constexpr std::string_view BROWSER_VIEW_STATE_EVENT = "quillmarrow://browser-view-state";
// A new view's web process has to start before its document answers, which
// on a loaded machine takes many seconds: the readiness wait ends early when
// that process ends, and otherwise only at this bound.
inline constexpr std::chrono::seconds VIEW_READY_TIMEOUT{60};
inline constexpr std::chrono::seconds NATIVE_STEP_TIMEOUT{5};
inline constexpr std::chrono::seconds VIEW_OPEN_TIMEOUT{30};

class BrowserViewManager;

// The page and history reads of a state refresh, under way.
struct ViewStateRead {
    StartedCdpCall page;
    StartedCdpCall history;
};

// Proof that one creation under one id is under way; released on scope exit.
class ViewReservation {
public:
    ViewReservation(std::weak_ptr<BrowserViewManager> manager, Uuid id);
    ViewReservation(ViewReservation&& other) noexcept;
    ViewReservation& operator=(ViewReservation&&) = delete;
    ~ViewReservation();
    void release();

private:
    std::weak_ptr<BrowserViewManager> manager_;
    Uuid id_;
    bool held_ = true;
};

class BrowserViewManager : public std::enable_shared_from_this<BrowserViewManager> {
public:
    static std::shared_ptr<BrowserViewManager> create(std::filesystem::path data_directory, Uuid session_id,
                                                      BrowserViewHooks hooks);

    const std::filesystem::path& data_directory() const { return data_directory_; }
    const Uuid& session_id() const { return session_id_; }
    bool shutting_down() const { return shutting_down_.load(); }

    // Front-end operations (blocking; never on the GTK thread).
    Result<BrowserViewState, BrowserError> create_preview_view(std::string_view id_text, std::string_view url_text);
    Result<void, BrowserError> destroy_preview_view(std::string_view id_text);
    Result<BrowserViewState, BrowserError> run_view_action(std::string_view id_text, std::string_view action);
    Result<std::shared_ptr<BrowserView>, BrowserError> find_preview_view(const Uuid& id);
    Result<BrowserViewState, BrowserError> view_state_snapshot(const Uuid& id);
    Result<void, BrowserError> set_view_visible(const BrowserView& view, bool visible);
    Result<void, BrowserError> move_and_size_view(const BrowserView& view, int x, int y, int width, int height);
    Result<void, BrowserError> load_in_view(const BrowserView& view, const std::string& url);

    // Shared with the action executor, design mode and page loads.
    Result<ViewReservation, BrowserError> reserve_view_slot(const Uuid& id);
    Result<BrowserViewState, BrowserError> open_browser_view(const Uuid& id, const std::string& url,
                                                             BrowserViewKind kind,
                                                             std::optional<AgentBrowserContext> context);
    Result<void, BrowserError> close_browser_view(const Uuid& id);
    Result<std::shared_ptr<BrowserView>, BrowserError> find_view(const Uuid& id);
    // The registered view of an id (live or not), none when absent; a
    // poisoned registry is `browser_native_error`.
    Result<std::shared_ptr<BrowserView>, BrowserError> registered_view(const Uuid& id);
    // Best effort: title, address, loading and history flags from the page.
    void refresh_view_state(BrowserView& view);
    // The same in two steps, for a caller that lets the reads run beside
    // its own calls to the view.
    ViewStateRead start_view_state_read(const BrowserView& view);
    void apply_view_state_read(BrowserView& view, ViewStateRead read);
    void emit_view_state(const BrowserView& view);

    // The page-load callback of a view (GTK thread).
    void handle_page_load(const Uuid& id, bool preview, const std::string& url, bool finished);

    // Profiles.
    Result<std::filesystem::path, BrowserError> make_profile_folder(BrowserViewKind kind);
    void schedule_profile_cleanup(const std::filesystem::path& path);
    std::vector<std::filesystem::path> pending_profile_cleanups();

    // At exit: refuses new views, fails waiting bridge calls, closes every
    // view and removes every profile folder (its own and pending ones),
    // waiting for the removals.
    void shut_down();

    // Design mode's poller start, replaceable by a caller that needs to
    // observe it; set once at start.
    std::function<bool(const std::shared_ptr<BrowserView>&, std::uint64_t generation, std::int64_t context_id)>
        start_design_poller;

    // The number of registered views (tests, diagnostics).
    std::size_t view_count();

private:
    friend class ViewReservation;
    BrowserViewManager(std::filesystem::path data_directory, Uuid session_id, BrowserViewHooks hooks);
    void release_reservation(const Uuid& id);
    void close_native(const BrowserView& view);
    Result<gtk::NativeBrowserViews*, BrowserError> native_views();

    std::filesystem::path data_directory_;
    Uuid session_id_;
    BrowserViewHooks hooks_;
    Guarded<std::map<std::array<std::uint8_t, 16>, std::shared_ptr<BrowserView>>> registry_;
    Guarded<std::set<std::array<std::uint8_t, 16>>> pending_creations_;
    Guarded<std::set<std::filesystem::path>> pending_cleanups_;
    std::atomic<bool> shutting_down_{false};
};

// Parses a view id: a UUID text of version 4, standard variant.
Result<Uuid, BrowserError> parse_view_id(std::string_view text);

// Runs `work` with the native views on the GTK thread and waits at most
// `timeout` for its answer: `setup_failed` when it cannot be posted,
// `timeout` when it does not answer in time or is dropped.
// On the GTK thread itself it runs at once.
Result<std::uint64_t, CdpError> run_native_step(gtk::NativeBrowserViews& native,
                                                std::function<std::uint64_t(gtk::NativeBrowserViews&)> work,
                                                std::chrono::milliseconds timeout);

// Removes a profile folder with everything in it, retrying (240 times, 50 ms
// apart) and writing the owner marker back between attempts; true when the
// folder is gone afterwards.
bool remove_owned_profile(const std::filesystem::path& path, const Uuid& session_id);

}  // namespace qm
