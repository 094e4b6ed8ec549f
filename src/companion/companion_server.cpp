/*
 * Runs the companion's TLS listener, the dispatcher thread that routes its requests and the
 * watcher thread that closes the pairing window, and builds the status replies of the commands.
 * Pairing loads the stored devices, starts the server unless a listener is present, opens a window
 * with a fresh token and starts a watcher for it. The server is stopped when the window expires
 * with no device paired, or when the last device is revoked while no window is open. Threads are
 * joined only after the state lock is released, because the watcher takes that lock itself and a
 * join under it could deadlock.
 */
#include "companion/companion_server.h"

#include "common/log.h"
#include "common/named_thread.h"
#include "common/time.h"
#include "companion/address_source.h"
#include "companion/companion_identity.h"
#include "companion/companion_router.h"
#include "companion/companion_secret_store.h"
#include "companion/companion_transport.h"
#include "platform/resources/process_resources.h"

#include <algorithm>

#include <pthread.h>

namespace qm::companion {

namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto BIND_DEADLINE = 2s;
constexpr auto WATCHER_TICK = 250ms;

// Joins `thread` unless it is the calling thread, which cannot wait for
// itself and lets it run to its end instead.
void join_or_detach(std::thread& thread)
{
    // An empty handle arrives here when nothing was started or an earlier stop has already taken
    // the thread.
    if (!thread.joinable())
        return;
    // Either branch leaves the handle non-joinable, which matters because destroying a joinable
    // std::thread terminates the process.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

// Empties the slot and hands its reference over in one step under the lock, so of two stops at the
// same time only one gets the listener. The caller lets go of it after the slot lock is released.
// Null means an empty or poisoned slot.
std::shared_ptr<CompanionListener> take_listener(Guarded<std::shared_ptr<CompanionListener>>& slot)
{
    auto guard = slot.lock();
    if (guard.poisoned())
        return nullptr;
    return std::exchange(*guard, nullptr);
}

bool listener_present(Guarded<std::shared_ptr<CompanionListener>>& slot)
{
    auto guard = slot.lock();
    return !guard.poisoned() && *guard != nullptr;
}

void clear_listening_port(Guarded<CompanionState>& state)
{
    auto guard = state.lock();
    guard->listening_port.reset();
}

// Letters, digits, "-", ".", "_" and "~" stay; every other byte is %XX.
std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            // Goes through unsigned char because a negative char would give a negative index into
            // HEX. For "+", byte 0x2B, the high half is 2 and the low half 11, which gives "%2B".
            auto byte = static_cast<unsigned char>(c);
            out += {'%', HEX[byte >> 4], HEX[byte & 15]};
        }
    }
    return out;
}

// Sleeps in steps of WATCHER_TICK instead of once for the whole window, so a caller that sets
// `stop` and joins this thread waits for about one 250 ms step, not for up to five minutes.
void run_pairing_watcher(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Guarded<CompanionState>> state,
                         std::shared_ptr<std::atomic<bool>> server_stop,
                         std::shared_ptr<Guarded<std::shared_ptr<CompanionListener>>> listener_slot)
{
    auto deadline = steady_clock::now() + PAIRING_WINDOW;
    while (!stop->load() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(WATCHER_TICK);
    if (stop->load())
        return;
    {
        auto guard = state->lock();
        // Pairing may have been closed or begun again since this watcher started, so the shared
        // session decides, not the local deadline. That deadline is taken after expires_at was
        // set, so the watcher's own window has surely expired by now.
        if (!guard->pairing || steady_clock::now() < guard->pairing->expires_at)
            return;
        guard->pairing.reset();
        // A paired phone still needs the server, so only the window closes.
        if (!guard->devices.empty())
            return;
        guard->listening_port.reset();
    }
    server_stop->store(true);
    if (auto listener = take_listener(*listener_slot))
        listener->stop_flag()->store(true);
    // Letting go of the listener here waits for its reader thread; the
    // dispatcher ends by itself on the server stop flag.
}

}  // namespace

Result<void, std::string> ensure_devices_loaded(CompanionState& state, CompanionSecretStore& store)
{
    if (state.devices_loaded)
        return {};
    // The caller passes the state it holds locked, so the keychain is read under that lock and two
    // callers cannot both load the list.
    auto entries = store.load_devices();
    if (!entries) {
        // devices_loaded stays false here, so the next call tries the keychain again.
        state.device_load_error = entries.error();
        return unexpected(entries.error());
    }
    for (const auto& entry : *entries)
        if (auto device = parse_paired_device(entry); device && state.devices.size() < MAX_PAIRED_DEVICES)
            state.devices.add(*device, std::nullopt);
    state.devices_loaded = true;
    state.device_load_error.reset();
    return {};
}

CompanionServerDefaults companion_server_defaults()
{
    CompanionServerDefaults defaults;
    defaults.addresses = system_address_source();
    return defaults;
}

std::shared_ptr<CompanionServer> new_companion_server(CompanionCallbacks callbacks,
                                                      std::shared_ptr<CompanionSecretStore> store,
                                                      CompanionServerDefaults defaults)
{
    auto server = std::make_shared<CompanionServer>();
    server->host = std::move(defaults.host);
    server->port = defaults.port;
    server->max_connections = defaults.max_connections;
    // Pairing and status use address_source without a null check, so a missing one is replaced
    // here.
    server->address_source = defaults.addresses ? std::move(defaults.addresses) : system_address_source();
    server->secret_store = std::move(store);
    server->callbacks = std::make_shared<const CompanionCallbacks>(std::move(callbacks));
    return server;
}

CompanionServer::~CompanionServer()
{
    // The watcher goes first, since it can empty the listener slot and raise the stop flag on its
    // own. Once it is joined, it cannot interfere with stopping the listener.
    stop_pairing_watcher(*this);
    stop_companion_listener(*this);
}

Result<void, std::string> start_companion_server(CompanionServer& server)
{
    {
        auto slot = server.listener_slot->lock();
        if (slot.poisoned())
            return unexpected(std::string("companion server lock poisoned"));
        // A filled slot means the server is up, so beginning pairing again keeps the same socket
        // and port and succeeds at once.
        if (*slot)
            return {};
    }
    // The two seconds run from here, so time spent on obtaining the identity counts against the
    // bind.
    auto deadline = steady_clock::now() + BIND_DEADLINE;
    auto identity = TRY(obtain_companion_identity(*server.secret_store));
    // The port comes back from the bind because the configured one may be 0, for any free port;
    // this value is what the pairing URLs must name.
    auto [socket, port] = TRY(bind_companion_socket(server.host, server.port, deadline));
    // Calls without a paired phone's token are answered by the reader, so
    // that however many arrive they never fill the dispatcher's queue.
    auto screen = [state = server.state](const CompanionRequest& request) {
        return answer_without_dispatcher(request, *state);
    };
    auto listener = TRY(CompanionListener::start(std::move(socket), port, identity.context,
                                                 server.max_connections.value_or(connection_limit(open_file_limit())),
                                                 std::move(screen)));
    {
        auto state = server.state->lock();
        state->listening_port = port;
        state->fingerprint = identity.fingerprint;
    }
    // The flag is shared by successive runs and stays true after a stop, so it is reset before the
    // new dispatcher can look at it.
    server.stop_flag->store(false);

    std::thread dispatcher;
    try {
        // The thread captures shared pointers and not the server, so what it uses stays alive even
        // after it has been detached. Its copy of the listener also means that a stop must join
        // the dispatcher before its own reference can be the last.
        dispatcher = std::thread([listener, stop = server.stop_flag, state = server.state, callbacks = server.callbacks,
                                  store = server.secret_store] {
            name_this_thread("qm-companion");
            run_companion_worker(listener, stop, [&](CompanionRequest request) {
                RouterContext context{*callbacks, *state, *store};
                route_companion_request(std::move(request), context);
            });
        });
    } catch (const std::system_error& error) {
        // The port was published before the thread was created. The listener goes away with this
        // return, so the port must not stay set.
        clear_listening_port(*server.state);
        return unexpected(std::string(error.code().message()));
    }

    std::shared_ptr<CompanionListener> earlier;
    {
        auto slot = server.listener_slot->lock();
        // What the slot held moves to `earlier`, which is released at the end of the function and
        // not under the slot lock, as letting go of a listener can wait for its reader thread.
        earlier = std::exchange(*slot, listener);
    }
    {
        auto handle = server.dispatcher_thread.lock();
        // An earlier dispatcher, left by the pairing watcher's stop, ends by
        // itself; it is let go, never dropped while joinable.
        if (handle->joinable())
            handle->detach();
        *handle = std::move(dispatcher);
    }
    return {};
}

void stop_companion_listener(CompanionServer& server)
{
    // Both stop flags go up before the join; without them the dispatcher would have no reason to
    // end and the join would not return.
    server.stop_flag->store(true);
    auto listener = take_listener(*server.listener_slot);
    if (listener)
        listener->stop_flag()->store(true);
    std::thread dispatcher;
    {
        auto handle = server.dispatcher_thread.lock();
        // Moved out under the lock and joined outside it. The empty handle left behind makes a
        // second stop harmless to this thread.
        if (!handle.poisoned())
            dispatcher = std::move(*handle);
    }
    join_or_detach(dispatcher);
    // As the last holder, this waits for the reader thread.
    listener.reset();
}

void stop_pairing_watcher(CompanionServer& server)
{
    {
        auto flag = server.watcher_stop_flag.lock();
        // Each watcher has a flag of its own, so raising this one cannot end a watcher started
        // later. The running thread holds its own reference, which lets the slot be cleared at
        // once.
        if (!flag.poisoned() && *flag)
            (*flag)->store(true);
        if (!flag.poisoned())
            flag->reset();
    }
    std::thread watcher;
    {
        auto handle = server.watcher_thread.lock();
        if (!handle.poisoned())
            watcher = std::move(*handle);
    }
    join_or_detach(watcher);
}

void expire_idle_pairing(CompanionServer& server)
{
    {
        auto state = server.state->lock();
        // An open window that has not yet expired is left alone, as is a state without one, so
        // this can run on every status query.
        if (!state->pairing || steady_clock::now() < state->pairing->expires_at)
            return;
        state->pairing.reset();
        if (!state->devices.empty())
            return;
    }
    stop_pairing_watcher(server);
    stop_companion_listener(server);
    clear_listening_port(*server.state);
}

void shut_down_companion(CompanionServer& server)
{
    stop_pairing_watcher(server);
    stop_companion_listener(server);
    auto state = server.state->lock();
    state->pairing.reset();
    state->listening_port.reset();
}

CompanionStatus begin_companion_pairing(CompanionServer& server)
{
    {
        // Phones paired in an earlier run count as paired below.
        auto state = server.state->lock();
        (void)ensure_devices_loaded(*state, *server.secret_store);
    }
    if (auto started = start_companion_server(server); !started) {
        log::error("companion server", "starting failed: " + started.error());
        // There is no error result here: the text goes into the state, and the status reply
        // carries it to the caller.
        server.state->lock()->last_error = started.error();
        return companion_status(server);
    }
    auto addresses = server.address_source->list_private_ipv4_addresses();
    // Without an address no pairing URL could be built, so no token is drawn. Both failures share
    // the branch below, which tells them apart by addresses.empty().
    std::optional<std::string> token = addresses.empty() ? std::nullopt : new_random_token();
    if (!token) {
        stop_pairing_watcher(server);
        // The listener may have been started just above for this pairing alone; it stays up only
        // if phones are already paired.
        if (server.state->lock()->devices.empty()) {
            stop_companion_listener(server);
            clear_listening_port(*server.state);
        }
        {
            auto state = server.state->lock();
            state->pairing.reset();
            state->last_error = addresses.empty() ? NO_PRIVATE_ADDRESS : "A pairing code could not be made.";
        }
        return companion_status(server);
    }
    {
        auto state = server.state->lock();
        state->devices.clear_last_seen();
        // Beginning again during an open window replaces the session, so the earlier token is gone
        // and the full 300 seconds start anew.
        state->pairing = PairingSession{std::move(*token), steady_clock::now() + PAIRING_WINDOW};
        state->last_error.reset();
    }
    // The earlier window's watcher may wake before this stop and does no harm: with windows opened
    // at 0 s and 290 s, it wakes at 300 s, finds an expiry of 590 s and returns.
    stop_pairing_watcher(server);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread watcher([flag, state = server.state, server_stop = server.stop_flag, slot = server.listener_slot] {
            name_this_thread("qm-comp-pairing");
            run_pairing_watcher(flag, state, server_stop, slot);
        });
        *server.watcher_stop_flag.lock() = flag;
        auto handle = server.watcher_thread.lock();
        // Assigning to a joinable std::thread terminates the process, and another call may have
        // stored a watcher since the stop above.
        if (handle->joinable())
            handle->detach();
        *handle = std::move(watcher);
    } catch (const std::system_error& error) {
        // Without a watcher the window still closes at the first status
        // query after it has expired.
        log::error("companion server", "the pairing watcher could not start: " + error.code().message());
    }
    return companion_status(server);
}

CompanionStatus companion_status(CompanionServer& server)
{
    // Comes first, so that a window already past its end is not reported as open.
    expire_idle_pairing(server);
    auto addresses = server.address_source->list_private_ipv4_addresses();
    CompanionStatus status;
    std::size_t paired = 0;
    bool window_open = false;
    {
        auto state = server.state->lock();
        (void)ensure_devices_loaded(*state, *server.secret_store);
        auto now = steady_clock::now();
        window_open = state->pairing.has_value();
        // One URL for each address. The token and fingerprint stand after "#", the part of a URL
        // that browsers do not send in the request.
        if (state->pairing && state->listening_port)
            for (const auto& address : addresses)
                status.pairing_urls.push_back("https://" + address + ":" + std::to_string(*state->listening_port) +
                                              "/#pair=" + percent_encode(state->pairing->token) +
                                              "&cert=" + state->fingerprint);
        status.connected_devices = state->devices.prune_last_seen(now);
        // The reply has room for one error: that of a command hides a failure to load the devices.
        status.error = state->last_error ? state->last_error : state->device_load_error;
        if (state->pairing) {
            // expires_at is on the steady clock, which has no calendar time, so the remainder is
            // added to the system clock: with 120 s left at 10:00:00 the reply says 10:02:00. The
            // lower bound of zero covers a window that ran out after the check at the top.
            auto left = std::max(steady_clock::duration::zero(), state->pairing->expires_at - now);
            auto expires = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            status.pairing_expires_at = format_rfc3339(expires, FractionDigits::AsNeeded, UtcSuffix::Offset);
        }
        status.port = state->listening_port;
        paired = state->devices.size();
    }
    bool listening = listener_present(*server.listener_slot);
    {
        auto state = server.state->lock();
        auto now = steady_clock::now();
        for (const auto& token : state->devices.tokens())
            status.devices.push_back(CompanionDeviceStatus{device_id_for_token(token), state->devices.name_of(token),
                                                           state->devices.connected(token, now)});
    }
    std::sort(status.devices.begin(), status.devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (!status.pairing_urls.empty())
        status.pairing_url = status.pairing_urls.front();
    // An open window outranks the rest. "connected" means listening with at least one paired
    // device, even if connected_devices is 0 at the moment.
    status.state = window_open ? "pairing" : (!listening || paired == 0) ? "stopped" : "connected";
    return status;
}

CompanionStatus stop_companion(CompanionServer& server)
{
    stop_pairing_watcher(server);
    stop_companion_listener(server);
    {
        auto state = server.state->lock();
        state->devices.clear();
        state->pairing.reset();
        state->listening_port.reset();
        // The stored list is deleted below: nothing of it is to be read back.
        state->devices_loaded = true;
        state->device_load_error.reset();
    }
    // A failed delete does not undo the stop; its text is stored before the status is built, so
    // this very reply shows it.
    if (auto cleared = server.secret_store->clear_devices(); !cleared)
        server.state->lock()->last_error = cleared.error();
    return companion_status(server);
}

Result<CompanionStatus, std::string> revoke_companion_device(CompanionServer& server, const std::string& device_id)
{
    bool stop_now = false;
    {
        // Held while the keychain is written, so that the router cannot let
        // the revoked phone in between the save and the removal.
        auto state = server.state->lock();
        // Saving from a list that was never loaded would overwrite the stored phones with an
        // incomplete one, so a failed load ends the command here.
        TRY(ensure_devices_loaded(*state, *server.secret_store));
        auto token = state->devices.find_by_id(device_id);
        if (!token)
            return unexpected(std::string("no paired device has this id"));
        // The reduced list is saved before the phone is removed from memory. A failed save returns
        // at this point, with the list in memory unchanged.
        TRY(server.secret_store->save_devices(state->devices.entries_without(*token)));
        state->devices.remove(*token);
        // Decided under the lock and acted on after it. An open window keeps the server up, since
        // a new phone may still pair.
        stop_now = state->devices.empty() && !state->pairing;
    }
    if (stop_now) {
        stop_pairing_watcher(server);
        stop_companion_listener(server);
        clear_listening_port(*server.state);
    }
    expire_idle_pairing(server);
    return companion_status(server);
}

}  // namespace qm::companion
