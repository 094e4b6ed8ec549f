/*
 * Owns the browser views of a session, from the profile folder on disk through the native view to
 * the removal of both. A preview view is reserved, opened by native steps run on the loop thread,
 * entered in the registry and polled until its first document answers; page load reports and
 * bridge reads then keep its state current, and preview states are emitted to the main page. The
 * registry decides which view an id means, and taking a view out of it comes before closing it.
 * Locks are dropped before native steps and bridge waits, because the load handler takes the same
 * locks. Shutdown raises its flag before it empties the registry, and opening checks that flag
 * under the registry lock.
 */
#include "browser_views/browser_view_manager.h"

#include "browser/browser_profiles.h"
#include "browser_views/design_mode.h"
#include "common/base64.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/text_characters.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <condition_variable>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view ABOUT_BLANK = "about:blank";
constexpr auto READY_POLL_INTERVAL = std::chrono::milliseconds(40);
// With the pause below, 240 attempts spend about 12 seconds asleep before the removal gives up.
constexpr int PROFILE_REMOVAL_ATTEMPTS = 240;
constexpr auto PROFILE_REMOVAL_PAUSE = std::chrono::milliseconds(50);
constexpr std::size_t MAX_TITLE_CHARS = 300;
constexpr std::size_t MAX_URL_CHARS = 2048;
constexpr std::size_t MAX_HISTORY_ENTRIES = 100;

// Run at the start of every document of an agent view, in the page's world:
// the page's console messages, kept for the console action.
constexpr std::string_view AGENT_CONSOLE_CAPTURE_SCRIPT =
    "(() => { if (globalThis.__quillmarrowAgentConsoleInstalled) return true; const q=[]; const "
    "push=(level,args)=>{try{q.push({level,args:[...args].map(v=>{try{return typeof "
    "v==='string'?v:JSON.stringify(v)}catch(_){return '[unserializable]'}}).join(' ').slice(0,4000)})}catch(_){} "
    "if(q.length>200)q.splice(0,q.length-200)}; for(const level of "
    "['log','info','warn','error','debug']){const old=console[level]; console[level]=function(...args){push(level,args); "
    "return old.apply(this,args)}} globalThis.__quillmarrowAgentConsole= q; "
    "globalThis.__quillmarrowAgentConsoleInstalled=true; return true; })()";

// A document that is only "interactive" still counts as loading here, though it is enough for a
// new view to be taken as ready.
constexpr std::string_view REFRESH_SCRIPT =
    "({title:document.title,url:location.href,loading:document.readyState !== 'complete'})";

BrowserError manager_unavailable() { return browser_native_error(BROWSER_MANAGER_UNAVAILABLE); }
BrowserError state_unavailable() { return browser_native_error(BROWSER_STATE_UNAVAILABLE); }
BrowserError not_found() { return browser_error("browser_not_found", BROWSER_SURFACE_GONE); }
BrowserError shutting_down_error()
{
    return browser_error("browser_shutdown", "The browser manager is shutting down.");
}

std::optional<std::int64_t> whole_number(const json::value& value)
{
    if (value.is_int64())
        return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    if (value.is_double()) {
        double d = value.get_double();
        if (d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Reads (current index, number of entries read) of a navigation history
// reply; none when any part does not read.
std::optional<std::pair<std::int64_t, std::size_t>> read_history(const json::value& reply)
{
    const json::object* object = reply.if_object();
    if (!object)
        return std::nullopt;
    const json::value* index = object->if_contains("currentIndex");
    const json::value* entries = object->if_contains("entries");
    if (!index || !entries || !entries->is_array())
        return std::nullopt;
    auto current = whole_number(*index);
    if (!current)
        return std::nullopt;
    std::size_t count = 0;
    for (const json::value& entry : entries->get_array()) {
        // Entries past the hundredth are neither checked nor counted.
        if (count == MAX_HISTORY_ENTRIES)
            break;
        const json::object* item = entry.if_object();
        if (!item)
            return std::nullopt;
        const json::value* id = item->if_contains("id");
        const json::value* url = item->if_contains("url");
        const json::value* typed = item->if_contains("userTypedURL");
        if (!id || !whole_number(*id) || !url || !url->is_string() || !typed || !typed->is_string())
            return std::nullopt;
        // An address that the character cut shortens, or that takes more than 8192 bytes, makes
        // the whole history unread. The back and forward flags then keep their earlier values.
        if (first_characters(url->get_string(), MAX_URL_CHARS + 1).size() != url->get_string().size() ||
            url->get_string().size() > MAX_URL_CHARS * 4)
            return std::nullopt;
        ++count;
    }
    return std::pair{*current, count};
}

// Best effort: a failed open or write goes unreported, as this only restores the marker between
// removal attempts. A symbolic link in the marker's place makes the open fail instead of being
// written through.
void write_marker(const fs::path& folder, const Uuid& session)
{
    fs::path marker = folder / PROFILE_OWNER_MARKER_FILE;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string text = profile_owner_marker(session);
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

}  // namespace

json::value browser_view_state_json(const BrowserViewState& state) { return record::write(state); }

// Only random (version 4) ids of the standard variant pass; other well-formed UUIDs are refused
// like unreadable text.
Result<Uuid, BrowserError> parse_view_id(std::string_view text)
{
    auto id = parse_uuid(text);
    if (!id || id->version() != 4 || !id->is_standard_variant())
        return tl::unexpected(browser_request_rejected(BrowserInputError::invalid_identifier));
    return *id;
}

// Runs `work` on the loop thread and waits for its number. A timeout does not cancel the work,
// which may still run later, so whatever it captures must outlive the caller: callers capture ids
// by value and share results through a shared pointer. An answer of 0 is still an answer here, and
// callers test for it as the native side's refusal.
Result<std::uint64_t, CdpError> run_native_step(gtk::NativeBrowserViews& native,
                                                std::function<std::uint64_t(gtk::NativeBrowserViews&)> work,
                                                std::chrono::milliseconds timeout)
{
    // Posting from the loop thread and then waiting would block the very thread that has to run
    // the work.
    if (native.loop().calls().on_loop_thread())
        return work(native);
    struct Channel {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::uint64_t> answer;
        bool dropped = false;
    };
    // Shared by the waiter and both callbacks, since a callback may run after the waiter has timed
    // out and returned.
    auto channel = std::make_shared<Channel>();
    bool posted = native.loop().post(
        [channel, &native, work = std::move(work)] {
            // Done before the lock is taken: a waiter whose time is up needs the mutex to return,
            // and would otherwise be held until the work ends.
            std::uint64_t answer = work(native);
            std::lock_guard lock(channel->mutex);
            channel->answer = answer;
            channel->changed.notify_all();
        },
        [channel] {
            std::lock_guard lock(channel->mutex);
            channel->dropped = true;
            channel->changed.notify_all();
        });
    if (!posted)
        return tl::unexpected(CdpError::setup_failed);
    std::unique_lock lock(channel->mutex);
    // A dropped step wakes the waiter at once but is reported as a timeout too, because it left no
    // answer.
    if (!channel->changed.wait_for(lock, timeout, [&] { return channel->answer || channel->dropped; }) ||
        !channel->answer)
        return tl::unexpected(CdpError::timeout);
    return *channel->answer;
}

// Tries again and again, since processes of the closed view may still be writing to the folder.
// Blocks the calling thread while it does, and answers whether the path is gone.
bool remove_owned_profile(const fs::path& path, const Uuid& session_id)
{
    for (int attempt = 0; attempt < PROFILE_REMOVAL_ATTEMPTS; ++attempt) {
        struct stat followed {};
        // A path that cannot be read counts as gone, so removing a folder that was never made
        // succeeds at once.
        if (::stat(path.c_str(), &followed) != 0)
            return true;
        std::error_code error;
        fs::remove_all(path, error);
        if (!error)
            return true;
        // A partial removal may have deleted the owner marker while other files remain, so it is
        // written again to keep the folder marked with its session. `lstat` does not follow links,
        // so nothing is written into a folder that is merely linked from here.
        struct stat own {};
        if (::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode))
            write_marker(path, session_id);
        std::this_thread::sleep_for(PROFILE_REMOVAL_PAUSE);
    }
    struct stat followed {};
    return ::stat(path.c_str(), &followed) != 0;
}

// Reservations.

ViewReservation::ViewReservation(std::weak_ptr<BrowserViewManager> manager, Uuid id)
    : manager_(std::move(manager)), id_(id)
{
}

// The source gives up its hold, so the slot is released once and not again when the moved-from
// object is destroyed.
ViewReservation::ViewReservation(ViewReservation&& other) noexcept
    : manager_(std::move(other.manager_)), id_(other.id_), held_(other.held_)
{
    other.held_ = false;
}

ViewReservation::~ViewReservation() { release(); }

// May be called early and again by the destructor; only the first call frees the slot. A manager
// that is already gone needs no release.
void ViewReservation::release()
{
    if (!held_)
        return;
    held_ = false;
    if (auto manager = manager_.lock())
        manager->release_reservation(id_);
}

// The manager.

BrowserViewManager::BrowserViewManager(fs::path data_directory, Uuid session_id, BrowserViewHooks hooks)
    : data_directory_(std::move(data_directory)), session_id_(session_id), hooks_(std::move(hooks))
{
}

// The manager must live in a shared pointer: reservations, cleanup threads and native callbacks
// all take `weak_from_this`, which is empty otherwise.
std::shared_ptr<BrowserViewManager> BrowserViewManager::create(fs::path data_directory, Uuid session_id,
                                                               BrowserViewHooks hooks)
{
    return std::shared_ptr<BrowserViewManager>(
        new BrowserViewManager(std::move(data_directory), session_id, std::move(hooks)));
}

// The engine's own reason goes to the log only; the caller gets the general message.
Result<gtk::NativeBrowserViews*, BrowserError> BrowserViewManager::native_views()
{
    if (!hooks_.native_views)
        return tl::unexpected(browser_native_error("The browser surface could not be attached."));
    auto views = hooks_.native_views();
    if (!views) {
        log::warn("browser views", "no web engine: " + views.error());
        return tl::unexpected(browser_native_error("The browser surface could not be attached."));
    }
    return *views;
}

void BrowserViewManager::release_reservation(const Uuid& id)
{
    auto pending = pending_creations_.lock();
    if (pending.poisoned())
        return;
    pending->erase(id.bytes);
}

// Claims room for a view before the slow work of opening it, so that concurrent creations cannot
// pass the limit together. The claim lasts until the returned reservation is released or
// destroyed.
Result<ViewReservation, BrowserError> BrowserViewManager::reserve_view_slot(const Uuid& id)
{
    if (shutting_down())
        return tl::unexpected(shutting_down_error());
    // Both locks are held together so that the count is taken from one moment. Code that needs
    // both must take them in this order.
    auto pending = pending_creations_.lock();
    auto registry = registry_.lock();
    if (pending.poisoned() || registry.poisoned())
        return tl::unexpected(manager_unavailable());
    // A view already registered under this id is about to be replaced, so it does not count. With
    // the registry full, replacing one of its views therefore still passes, while a new id is
    // refused.
    std::size_t registered = registry->size() - (registry->contains(id.bytes) ? 1 : 0);
    if (registered + pending->size() >= MAX_BROWSER_VIEWS)
        return tl::unexpected(browser_error("browser_limit", "The browser view limit has been reached."));
    if (pending->contains(id.bytes))
        return tl::unexpected(browser_error("browser_busy", "The browser view is busy."));
    pending->insert(id.bytes);
    return ViewReservation(weak_from_this(), id);
}

// An unknown id is no error here but a null pointer, which lets creation and destruction tell
// "none" from a registry that cannot be read. Views marked closed are not filtered out;
// `find_view` does that.
Result<std::shared_ptr<BrowserView>, BrowserError> BrowserViewManager::registered_view(const Uuid& id)
{
    auto registry = registry_.lock();
    if (registry.poisoned())
        return tl::unexpected(manager_unavailable());
    auto found = registry->find(id.bytes);
    if (found == registry->end())
        return std::shared_ptr<BrowserView>();
    return found->second;
}

Result<std::shared_ptr<BrowserView>, BrowserError> BrowserViewManager::find_view(const Uuid& id)
{
    auto view = TRY(registered_view(id));
    if (!view || view->closed.load())
        return tl::unexpected(not_found());
    return view;
}

// An agent's view is answered as not found, so the preview commands cannot act on it or learn that
// it exists.
Result<std::shared_ptr<BrowserView>, BrowserError> BrowserViewManager::find_preview_view(const Uuid& id)
{
    auto view = TRY(find_view(id));
    if (view->kind != BrowserViewKind::Preview)
        return tl::unexpected(not_found());
    return view;
}

// Returns a copy made under the state lock, so later page loads do not change what the caller
// holds.
Result<BrowserViewState, BrowserError> BrowserViewManager::view_state_snapshot(const Uuid& id)
{
    auto view = TRY(find_view(id));
    auto state = view->state.lock();
    if (state.poisoned())
        return tl::unexpected(state_unavailable());
    return *state;
}

std::size_t BrowserViewManager::view_count() { return registry_.lock()->size(); }

Result<fs::path, BrowserError> BrowserViewManager::make_profile_folder(BrowserViewKind kind)
{
    auto unique = new_uuid_v4();
    // The zeros only fill the name when no id could be made. No folder is created then, because
    // the test below stops at the missing id.
    std::string name = std::string(kind == BrowserViewKind::Agent ? "phase9-agent-" : "phase9-preview-") +
                       session_id_.simple() + "-" + (unique ? unique->simple() : std::string(32, '0'));
    fs::path path = data_directory_ / BROWSER_PROFILES_FOLDER / name;
    std::error_code error;
    if (!unique || (fs::create_directories(path, error), error)) {
        // Also needed after a failed creation, which may have left some of the folders behind.
        schedule_profile_cleanup(path);
        return tl::unexpected(browser_native_error("The browser profile could not be created."));
    }
    fs::path marker = path / PROFILE_OWNER_MARKER_FILE;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string text = profile_owner_marker(session_id_);
    // A short write counts as failure: a profile is handed out only with its whole owner marker in
    // place.
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    if (!written) {
        schedule_profile_cleanup(path);
        return tl::unexpected(browser_native_error("The browser profile could not be initialized."));
    }
    return path;
}

// Removes the folder on a detached thread, so closing a view does not wait for it. The path stays
// in the pending set until it is really gone; when the attempts run out or no thread starts,
// `shut_down` finds it there and tries again.
void BrowserViewManager::schedule_profile_cleanup(const fs::path& path)
{
    pending_cleanups_.with_unpoisoned([&](auto& pending) { pending.insert(path); });
    std::weak_ptr<BrowserViewManager> weak = weak_from_this();
    // Copied, since the thread holds the manager only weakly and may outlive it.
    Uuid session = session_id_;
    auto started = NamedThread::start("phase9-profile-cleanup", [path, weak, session] {
        if (!remove_owned_profile(path, session))
            return;
        if (auto manager = weak.lock())
            manager->pending_cleanups_.with_unpoisoned([&](auto& pending) { pending.erase(path); });
    });
    if (started)
        started->detach();
}

std::vector<fs::path> BrowserViewManager::pending_profile_cleanups()
{
    std::vector<fs::path> paths;
    pending_cleanups_.with_unpoisoned([&](auto& pending) { paths.assign(pending.begin(), pending.end()); });
    return paths;
}

// Failure is only logged, because by then the callers have given the view up and go on to remove
// its profile.
void BrowserViewManager::close_native(const BrowserView& view)
{
    if (!view.native.native)
        return;
    auto id = view.native.id;
    auto closed = run_native_step(
        *view.native.native,
        [id](gtk::NativeBrowserViews& native) -> std::uint64_t {
            native.close(id);
            return 1;
        },
        NATIVE_STEP_TIMEOUT);
    if (!closed)
        log::warn("browser views", "a view's window could not be closed");
}

// Closing an unknown id succeeds, which lets `create_preview_view` call this whether or not there
// is a view to replace.
Result<void, BrowserError> BrowserViewManager::close_browser_view(const Uuid& id)
{
    std::shared_ptr<BrowserView> view;
    {
        auto registry = registry_.lock();
        if (registry.poisoned())
            return tl::unexpected(manager_unavailable());
        auto found = registry->find(id.bytes);
        if (found == registry->end())
            return {};
        view = std::move(found->second);
        // Whoever takes the entry out does the closing, so two closers cannot both handle one
        // view. The registry lock ends here, before the native step is waited for.
        registry->erase(found);
    }
    view->closed.store(true);
    // The design poller is started with the generation of that moment; raising it makes that
    // number out of date.
    view->design_generation.fetch_add(1);
    close_native(*view);
    // Comes after the native close, as a running view would go on using its profile.
    schedule_profile_cleanup(view->profile_folder);
    return {};
}

// Builds a view in a fixed order: profile folder, native view, restrictions, registry entry, first
// document, then the real address. Nothing but the blank document is loaded until the restrictions
// are in place. What a failure must undo grows along the way: first only the profile, then the
// native view as well, and after registration the whole of `close_browser_view`. Callers should
// hold a reservation for the id where the limit counts.
Result<BrowserViewState, BrowserError> BrowserViewManager::open_browser_view(const Uuid& id, const std::string& url,
                                                                             BrowserViewKind kind,
                                                                             std::optional<AgentBrowserContext> context)
{
    if (shutting_down())
        return tl::unexpected(shutting_down_error());
    auto profile = TRY(make_profile_folder(kind));
    auto fail = [&](BrowserError error) -> Result<BrowserViewState, BrowserError> {
        schedule_profile_cleanup(profile);
        return tl::unexpected(std::move(error));
    };
    if (hooks_.has_main_window && !hooks_.has_main_window())
        return fail(browser_native_error("The main application window is unavailable."));
    auto native = native_views();
    if (!native)
        return fail(native.error());

    bool preview = kind == BrowserViewKind::Preview;
    std::string label = (preview ? "phase9-browser-" : "phase9-agent-host-") + id.hyphenated();
    auto view = std::make_shared<BrowserView>();
    gtk::NativeViewOptions options;
    options.label = label;
    options.agent = !preview;
    options.profile_folder = profile;
    // Asked about each target by the native view. An agent view without a context is refused
    // everything but the blank page.
    options.navigation_allowed = [preview, context](const std::string& target) {
        if (target == ABOUT_BLANK)
            return true;
        if (preview)
            return check_view_url(target).has_value();
        return context && resolve_agent_url(target, *context).has_value();
    };
    // The native view keeps these callbacks, so they hold the manager and the view weakly and do
    // nothing once those are gone.
    std::weak_ptr<BrowserViewManager> weak = weak_from_this();
    options.page_load = [weak, id, preview](const std::string& address, bool finished) {
        if (auto manager = weak.lock())
            manager->handle_page_load(id, preview, address, finished);
    };
    std::weak_ptr<BrowserView> weak_view = view;
    options.process_ended = [weak_view] {
        if (auto ended = weak_view.lock())
            ended->process_ended.store(true);
    };
    if (!preview) {
        options.init_script = std::string(AGENT_CONSOLE_CAPTURE_SCRIPT);
        options.width = 1280;
        options.height = 800;
        // Shared with the step, which may still write to it after the wait below has timed out.
        auto layout = std::make_shared<gtk::MonitorLayout>();
        auto read = run_native_step(
            **native,
            [layout](gtk::NativeBrowserViews& views) -> std::uint64_t {
                *layout = views.main_window_layout();
                return 1;
            },
            NATIVE_STEP_TIMEOUT);
        // Far off the screen, used when the monitor layout cannot be read.
        options.x = -32768;
        options.y = -32768;
        // The order matters: `layout` is looked at only when the step has answered, as a late step
        // could be writing to it.
        if (read && layout->read && !layout->origins.empty()) {
            double scale = std::isfinite(layout->scale) && layout->scale > 0 ? layout->scale : 1.0;
            int min_x = layout->origins.front().first;
            int min_y = layout->origins.front().second;
            for (auto [x, y] : layout->origins) {
                min_x = std::min(min_x, x);
                min_y = std::min(min_y, y);
            }
            // Puts the 1280 wide view 64 units left of the leftmost monitor. With a smallest x of
            // -1920 and a scale of 2, x is -960 - 1280 - 64 = -2304, so the right edge lies at
            // -1024 and the monitors begin at -960.
            options.x = static_cast<int>(std::lround(min_x / scale - 1280 - 64));
            options.y = static_cast<int>(std::lround(min_y / scale));
        }
    }

    // Building the first view of a process starts the web engine's own
    // processes; a view built after its caller gave up would be nobody's,
    // so this waits long.
    auto opened = run_native_step(
        **native, [options](gtk::NativeBrowserViews& views) -> std::uint64_t { return views.open(options); },
        VIEW_OPEN_TIMEOUT);
    if (!opened || *opened == 0)
        return fail(browser_native_error("The browser surface could not be attached."));

    // Filled in before the view enters the registry, where other threads can find it. Page loads
    // reported until then find no entry and are ignored.
    view->native = NativeViewRef{*native, *opened};
    view->profile_folder = profile;
    view->context = context;
    view->id = id;
    view->kind = kind;
    {
        auto state = view->state.lock();
        state->id = id.hyphenated();
        state->url = url;
        state->loading = preview && url != ABOUT_BLANK;
    }
    // For failures once the native view exists: it is closed before its profile is scheduled for
    // removal.
    auto fail_with_view = [&](BrowserError error) -> Result<BrowserViewState, BrowserError> {
        close_native(*view);
        return fail(std::move(error));
    };

    auto native_id = *opened;
    if (!preview) {
        auto hardened = run_native_step(
            **native, [native_id](gtk::NativeBrowserViews& views) -> std::uint64_t { return views.harden(native_id); },
            NATIVE_STEP_TIMEOUT);
        // A step that did not answer reports its own error, and one that answered 0 reports a
        // failed setup; either way the view is not kept.
        if (!hardened || !*hardened)
            return fail_with_view(cdp_error_to_browser_error(hardened ? CdpError::setup_failed : hardened.error()));
    }
    auto secured = run_native_step(
        **native, [native_id](gtk::NativeBrowserViews& views) -> std::uint64_t { return views.secure(native_id); },
        NATIVE_STEP_TIMEOUT);
    if (!secured || !*secured)
        return fail_with_view(cdp_error_to_browser_error(secured ? CdpError::setup_failed : secured.error()));

    if (shutting_down())
        return fail_with_view(shutting_down_error());
    std::optional<BrowserError> refused;
    {
        // The flag is read again under the registry lock. `shut_down` sets it before it takes this
        // lock to collect the views, so a new view is either refused here or collected there.
        auto registry = registry_.lock();
        if (registry.poisoned())
            refused = manager_unavailable();
        else if (shutting_down())
            refused = shutting_down_error();
        else
            (*registry)[id.bytes] = view;
    }
    // Handled after the lock is dropped, because closing the native view waits for the loop
    // thread.
    if (refused)
        return fail_with_view(std::move(*refused));

    // The first document answers once the view's web process runs. How long
    // that process takes to start depends on the machine's load, so the wait
    // ends early only when the process is gone.
    auto deadline = std::chrono::steady_clock::now() + VIEW_READY_TIMEOUT;
    for (;;) {
        auto ready = evaluate_in_view(view->native, "document.readyState", std::nullopt, false);
        if (ready && ready->is_string() && (ready->get_string() == "complete" || ready->get_string() == "interactive"))
            break;
        bool ended = view->process_ended.load();
        // The view may also have been closed from another thread meanwhile, and then waiting on is
        // pointless.
        if (std::chrono::steady_clock::now() >= deadline || view->closed.load() || ended) {
            log::warn("browser views", ended ? "a new view's web process ended before its document answered"
                                             : "a new view's document did not answer in time");
            // The view is registered now, so it is undone through the registry. If another closer
            // was first, this finds nothing to do.
            close_browser_view(id);
            return tl::unexpected(browser_error("browser_ready_timeout", "The browser surface did not become ready."));
        }
        std::this_thread::sleep_for(READY_POLL_INTERVAL);
    }

    // Set between the two loads, so the initial blank document goes unreported and the load of the
    // requested address does not.
    view->reporting_loads.store(true);
    if (url != ABOUT_BLANK) {
        auto loaded = load_in_view(*view, url);
        if (!loaded) {
            close_browser_view(id);
            return tl::unexpected(loaded.error());
        }
    }

    view->ready.store(true);
    BrowserViewState copy;
    {
        auto state = view->state.lock();
        if (state.poisoned())
            return tl::unexpected(state_unavailable());
        copy = *state;
    }
    if (preview)
        emit_view_state(*view);
    return copy;
}

// Success means that the native side took the request, not that the page has loaded; progress
// arrives through `handle_page_load`.
Result<void, BrowserError> BrowserViewManager::load_in_view(const BrowserView& view, const std::string& url)
{
    if (!view.native.native)
        return tl::unexpected(browser_error("browser_navigation", "The browser could not be navigated."));
    auto id = view.native.id;
    auto loaded = run_native_step(
        *view.native.native, [id, url](gtk::NativeBrowserViews& views) -> std::uint64_t { return views.load(id, url); },
        NATIVE_STEP_TIMEOUT);
    if (!loaded || !*loaded)
        return tl::unexpected(browser_error("browser_navigation", "The browser could not be navigated."));
    return {};
}

Result<void, BrowserError> BrowserViewManager::set_view_visible(const BrowserView& view, bool visible)
{
    auto failed = browser_native_error("The browser visibility could not be applied.");
    if (!view.native.native)
        return tl::unexpected(failed);
    auto id = view.native.id;
    auto done = run_native_step(
        *view.native.native,
        [id, visible](gtk::NativeBrowserViews& views) -> std::uint64_t { return views.set_visible(id, visible); },
        NATIVE_STEP_TIMEOUT);
    if (!done || !*done)
        return tl::unexpected(failed);
    return {};
}

// A width or height of 0 is requested as 1, so the native view never gets an empty size.
Result<void, BrowserError> BrowserViewManager::move_and_size_view(const BrowserView& view, int x, int y, int width,
                                                                  int height)
{
    auto failed = browser_native_error("The browser bounds could not be applied.");
    if (!view.native.native)
        return tl::unexpected(failed);
    auto id = view.native.id;
    auto done = run_native_step(
        *view.native.native,
        [id, x, y, width, height](gtk::NativeBrowserViews& views) -> std::uint64_t {
            // The size request is not made when the move was refused.
            return views.move(id, x, y) && views.set_size(id, std::max(1, width), std::max(1, height));
        },
        NATIVE_STEP_TIMEOUT);
    if (!done || !*done)
        return tl::unexpected(failed);
    return {};
}

// Creating with the id of an existing preview replaces that view, while an agent's id is a
// conflict.
Result<BrowserViewState, BrowserError> BrowserViewManager::create_preview_view(std::string_view id_text,
                                                                               std::string_view url_text)
{
    if (shutting_down())
        return tl::unexpected(shutting_down_error());
    auto id = TRY(parse_view_id(id_text));
    auto url = check_view_url(url_text);
    if (!url)
        return tl::unexpected(browser_request_rejected(url.error()));
    // Taken before the lookup, so a second creation for the same id is answered as busy instead of
    // closing the view being opened. Its destructor frees the slot on the early returns below.
    auto reservation = TRY(reserve_view_slot(id));
    auto existing = TRY(registered_view(id));
    if (existing && existing->kind == BrowserViewKind::Agent)
        return tl::unexpected(browser_error("browser_id_conflict", "The browser identifier is already in use."));
    TRY(close_browser_view(id));
    auto opened = open_browser_view(id, *url, BrowserViewKind::Preview, std::nullopt);
    reservation.release();
    return opened;
}

// An id with no view succeeds, so destroying twice is harmless. An agent's view is answered as not
// found and left open.
Result<void, BrowserError> BrowserViewManager::destroy_preview_view(std::string_view id_text)
{
    auto id = TRY(parse_view_id(id_text));
    auto existing = TRY(registered_view(id));
    if (existing && existing->kind == BrowserViewKind::Agent)
        return tl::unexpected(not_found());
    return close_browser_view(id);
}

// Back and forward run as page script, reload and stop as bridge commands. An unknown action is
// refused before any call is made.
Result<BrowserViewState, BrowserError> BrowserViewManager::run_view_action(std::string_view id_text,
                                                                           std::string_view action)
{
    auto id = TRY(parse_view_id(id_text));
    auto view = TRY(find_preview_view(id));
    std::optional<CdpCommand> command;
    if (action == "back")
        command = cdp::Evaluate{"history.back()", false, std::nullopt};
    else if (action == "forward")
        command = cdp::Evaluate{"history.forward()", false, std::nullopt};
    else if (action == "reload")
        command = cdp::Reload{};
    else if (action == "stop")
        command = cdp::StopLoading{};
    else
        return tl::unexpected(browser_error("invalid_browser_action", "The browser action is not supported."));
    auto reply = CdpSession::call(view->native, *command);
    if (!reply)
        return tl::unexpected(cdp_error_to_browser_error(reply.error()));
    // A history move goes on after its script has answered, so this may still read the old page.
    // The page load reports that follow bring the state up to date.
    refresh_view_state(*view);
    emit_view_state(*view);
    return view_state_snapshot(id);
}

void BrowserViewManager::refresh_view_state(BrowserView& view)
{
    if (view.closed.load())
        return;
    apply_view_state_read(view, start_view_state_read(view));
}

ViewStateRead BrowserViewManager::start_view_state_read(const BrowserView& view)
{
    // Both reads are under way at once; the page answers the first, the
    // view's history the second.
    return ViewStateRead{
        CdpSession::start(view.native, cdp::Evaluate{std::string(REFRESH_SCRIPT), false, std::nullopt}),
        CdpSession::start(view.native, cdp::GetNavigationHistory{}),
    };
}

// Waits for both replies, then writes whatever could be read. The two are independent: if the page
// does not answer, the history flags are still updated, and the other way round.
void BrowserViewManager::apply_view_state_read(BrowserView& view, ViewStateRead read)
{
    if (view.closed.load())
        return;
    Result<json::value, CdpError> page = read.page.wait();
    if (page)
        page = evaluation_value(*page);
    std::optional<std::pair<std::int64_t, std::size_t>> history;
    if (auto reply = read.history.wait())
        history = read_history(*reply);
    // Locked only after both waits, so a slow page does not hold up other users of the state.
    auto state = view.state.lock();
    if (state.poisoned())
        return;
    // Each field is taken on its own; one that is missing or of the wrong type keeps its old
    // value.
    if (page && page->is_object()) {
        const json::object& object = page->get_object();
        if (const json::value* title = object.if_contains("title"); title && title->is_string())
            state->title = first_characters(title->get_string(), MAX_TITLE_CHARS);
        if (const json::value* url = object.if_contains("url"); url && url->is_string())
            state->url = first_characters(url->get_string(), MAX_URL_CHARS);
        if (const json::value* loading = object.if_contains("loading"); loading && loading->is_bool())
            state->loading = loading->get_bool();
    }
    if (history) {
        auto [index, count] = *history;
        state->can_go_back = index > 0;
        // At index 1 of 3 entries, 2 < 3 allows forward; at index 2, 3 < 3 does not. The sign is
        // tested first, because a negative index would turn into a huge unsigned number.
        state->can_go_forward = index >= 0 && static_cast<std::uint64_t>(index) + 1 < count;
    }
}

// Sends the state of a preview view to the main page; agent views are never reported.
void BrowserViewManager::emit_view_state(const BrowserView& view)
{
    if (view.kind == BrowserViewKind::Agent || view.closed.load())
        return;
    {
        auto registry = registry_.lock();
        if (registry.poisoned())
            return;
        auto found = registry->find(view.id.bytes);
        // The id may already belong to a replacement. Comparing the object itself keeps an old
        // view's late report from being shown as the new view's state.
        if (found == registry->end() || found->second.get() != &view)
            return;
    }
    json::value payload;
    {
        auto state = const_cast<BrowserView&>(view).state.lock();
        if (state.poisoned())
            return;
        // Written out under the lock, while the hook is called after it is released and so may
        // read the view again.
        payload = browser_view_state_json(*state);
    }
    if (hooks_.emit_to_main)
        hooks_.emit_to_main(std::move(payload));
}

// Gets the start and the end of each document load. A start is recorded and emitted at once from
// what is known; an end needs answers from the page and is followed up on a thread of its own.
void BrowserViewManager::handle_page_load(const Uuid& id, bool preview, const std::string& url, bool finished)
{
    std::shared_ptr<BrowserView> view;
    {
        auto registry = registry_.lock();
        if (registry.poisoned())
            return;
        auto found = registry->find(id.bytes);
        if (found == registry->end())
            return;
        view = found->second;
    }
    if (!view->reporting_loads.load())
        return;
    if (finished) {
        std::weak_ptr<BrowserViewManager> weak = weak_from_this();
        // The refresh waits for bridge replies, which must not hold up the caller of this handler.
        // The thread keeps the view alive itself, but the manager only from the moment it begins
        // to run.
        auto started = NamedThread::start("phase9-page-refresh", [weak, view, preview] {
            auto manager = weak.lock();
            if (!manager || view->closed.load())
                return;
            manager->refresh_view_state(*view);
            if (!preview)
                return;
            bool design_mode = false;
            {
                auto state = view->state.lock();
                design_mode = !state.poisoned() && state->design_mode;
            }
            // Without design mode, or with no poller to start, the refreshed state is all there is
            // to report.
            if (!design_mode || !manager->start_design_poller) {
                manager->emit_view_state(*view);
                return;
            }
            // The page load dropped the design script: it goes in again.
            auto restore_failed = [&] {
                auto state = view->state.lock();
                if (!state.poisoned())
                    state->error = "The browser Design Mode could not be restored.";
            };
            // The script world belonged to the document that was replaced, so a new one is opened
            // before the script can go in.
            auto world = open_design_world(*view);
            if (!world) {
                restore_failed();
                manager->emit_view_state(*view);
                return;
            }
            if (!enable_design_script(*view, *world))
                restore_failed();
            // Started even when the script could not be put in, with the error already recorded in
            // the state. It gets the current generation, so closing the view later makes it
            // outdated.
            if (!manager->start_design_poller(view, view->design_generation.load(), *world))
                return;
            manager->emit_view_state(*view);
        });
        if (started)
            started->detach();
        return;
    }
    if (!preview)
        return;
    {
        auto state = view->state.lock();
        if (!state.poisoned()) {
            state->loading = true;
            state->error.reset();
            // An address that the check refuses leaves the last one in place, though the view is
            // still marked as loading.
            if (check_view_url(url))
                state->url = url;
        }
    }
    emit_view_state(*view);
}

// Ends all views and blocks until their profiles are removed or the waits run out. The flag is
// raised first, so no new view can enter the registry after it has been emptied.
void BrowserViewManager::shut_down()
{
    shutting_down_.store(true);
    // Nothing waits for a loop that is ending.
    CdpSession::fail_pending_calls();
    std::vector<std::shared_ptr<BrowserView>> views;
    {
        auto registry = registry_.lock();
        for (auto& [id, view] : *registry)
            views.push_back(view);
        registry->clear();
    }
    // A set, so a folder that is both in use and already waiting for cleanup is removed by one
    // thread only.
    std::set<fs::path> folders;
    for (auto& view : views) {
        view->closed.store(true);
        view->design_generation.fetch_add(1);
        close_native(*view);
        folders.insert(view->profile_folder);
    }
    // Earlier removals run on detached threads that may not finish before the process ends, so
    // their folders are taken over here.
    for (auto& path : pending_profile_cleanups())
        folders.insert(path);
    std::vector<NamedThread> removals;
    for (const auto& path : folders) {
        Uuid session = session_id_;
        auto started = NamedThread::start("phase9-shutdown-profile-cleanup",
                                          [path, session] { remove_owned_profile(path, session); });
        if (started)
            removals.push_back(std::move(*started));
        else
            remove_owned_profile(path, session_id_);
    }
    // The removals run side by side, and 15 seconds is a little more than the pauses of one full
    // run of attempts.
    for (auto& removal : removals)
        removal.join_for(std::chrono::seconds(15));
}

}  // namespace qm
