/*
 * Shows desktop notifications through the session bus's notification service and hands the user's
 * reaction back to the poster's caller. Making a notification opens the connection when there is
 * none or the last one died, so it has to come before posting; a post without a connection is
 * dropped. A post travels through a channel to the connection's own thread, woken by an eventfd,
 * which alone uses the bus once it has started. There a post with a handler waits first for the
 * reply that brings its identifier, then for a signal naming that identifier. A counter shared by
 * the posting threads and the bus thread follows the posts whose handler is still held.
 */
#include "platform/notifications/dbus_notification_poster.h"

#include "common/channel.h"
#include "common/named_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace qm::notifications {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
// How long connecting and registering the signal matches may take.
constexpr std::uint64_t SETUP_TIMEOUT_USEC = 5'000'000;
// Notify calls awaiting their reply at once; the bus refuses a connection
// too many outstanding calls, so a flood waits its turn here.
constexpr std::size_t MAX_CALLS_IN_FLIGHT = 64;
// The reasons of NotificationClosed.
constexpr std::uint32_t CLOSED_BY_USER = 2;

// sd-bus calls return failures as a negative errno, so the sign is turned before strerror:
// -ECONNREFUSED gives "step: Connection refused".
NotificationError bus_error(const char* step, int negative_errno)
{
    return NotificationError{std::string(step) + ": " + std::strerror(-negative_errno)};
}

// An empty on_response marks a post that wants no answer: it is sent without a reply and left out
// of pending_count.
struct Outgoing {
    Notification notification;
    ResponseHandler on_response;
};

}  // namespace

struct DbusNotificationPoster::Connection {
    sd_bus* bus = nullptr;
    // An eventfd that ends the thread's poll; -1 until make creates it, which the destructor and
    // wake allow for.
    int wake_fd = -1;
    std::string application_name;
    std::optional<NotificationIcon> icon;
    std::thread thread;
    // Set by the destructor alone. It also tells run, after its loop, an orderly stop from a bus
    // failure.
    std::atomic<bool> stopping{false};
    // Turns false when the loop ends on a bus error; the next make then replaces this connection.
    std::atomic<bool> alive{true};
    // Posts on their way to the bus thread; the connection holds both ends.
    Channel<Outgoing>::Producer outbox;
    Channel<Outgoing>::Consumer queue;
    // Raised by posting threads and lowered mostly on the bus thread, hence atomic. A post counts
    // from enqueue until its handler is called or dropped.
    std::atomic<std::size_t> pending_count{0};

    // Owned by the bus thread from here on.
    // A Notify call whose reply (the notification's identifier) is awaited.
    struct AwaitingReply {
        // The reply callback gets a single user pointer, so the call carries its connection along
        // with the handler.
        Connection* connection;
        ResponseHandler on_response;
    };
    // Owns the calls whose bare addresses sd-bus holds as user data; the address is the key, so
    // the callback can find its own entry. The size is also the number of calls in flight.
    std::map<AwaitingReply*, std::unique_ptr<AwaitingReply>> awaiting_reply;
    // Posts taken from the queue that wait for a free call.
    std::deque<Outgoing> backlog;
    // Posted notifications by (owner of the service, identifier).
    std::map<std::pair<std::string, std::uint32_t>, ResponseHandler> pending;

    // The order matters: stopping is set before the wake so that the thread sees it, and the join
    // comes before the bus and the descriptor are released, since the thread uses both. It also
    // cleans up a connection that make gave up halfway, where the thread, the bus or the
    // descriptor may not exist yet.
    ~Connection()
    {
        stopping = true;
        wake();
        if (thread.joinable())
            thread.join();
        if (bus)
            sd_bus_flush_close_unref(bus);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // The eventfd adds up its writes until they are read, so a wake sent while the thread is busy
    // still ends its next poll. The result may be ignored: a write refused because the counter is
    // full leaves the descriptor readable anyway.
    void wake()
    {
        if (wake_fd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
        }
    }

    void forget(std::size_t count) { pending_count.fetch_sub(count); }

    // Runs a notification's handler on the bus thread, at most once. The entry is erased before
    // the call, so when an action is followed by the closing of the same notification, the second
    // signal finds nothing. Identifiers without an entry, such as those of other applications'
    // notifications, are ignored.
    void respond(const std::string& owner, std::uint32_t id, NotificationResponse response)
    {
        auto found = pending.find({owner, id});
        if (found == pending.end())
            return;
        auto handler = std::move(found->second);
        pending.erase(found);
        forget(1);
        handler(response);
    }

    static int on_notify_reply(sd_bus_message* reply, void* userdata, sd_bus_error*)
    {
        auto* call = static_cast<AwaitingReply*>(userdata);
        auto* self = call->connection;
        // Takes the call out of the map whatever the reply says, which frees one of the places in
        // flight; the node keeps the handler alive until this function returns.
        auto owned = self->awaiting_reply.extract(call);
        if (owned.empty())
            return 0;
        std::uint32_t id = 0;
        const char* sender = sd_bus_message_get_sender(reply);
        // An error reply, which sd-bus also delivers when the call times out, means no identifier
        // will come, so the handler is dropped uncalled.
        if (sd_bus_message_is_method_error(reply, nullptr) || !sender || sd_bus_message_read(reply, "u", &id) < 0) {
            self->forget(1);
            return 0;
        }
        // The sender is the service's unique bus name, the same one its signals carry, so a
        // restarted service that reuses an identifier cannot reach an older handler. The count
        // stays as it is: the post only moves from awaiting a reply to awaiting a signal.
        self->pending.insert_or_assign({sender, id}, std::move(owned.mapped()->on_response));
        return 0;
    }

    static int on_action_invoked(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<Connection*>(userdata);
        std::uint32_t id = 0;
        const char* key = nullptr;
        const char* sender = sd_bus_message_get_sender(message);
        if (!sender || sd_bus_message_read(message, "us", &id, &key) < 0)
            return 0;
        self->respond(sender, id, NotificationResponse{ResponseKind::action, key});
        return 0;
    }

    static int on_closed(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<Connection*>(userdata);
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        const char* sender = sd_bus_message_get_sender(message);
        if (!sender || sd_bus_message_read(message, "uu", &id, &reason) < 0)
            return 0;
        // Reason 2 becomes `closed`; other reasons, such as an expiry, become `none`, and still
        // use up the handler.
        self->respond(sender, id,
                      NotificationResponse{reason == CLOSED_BY_USER ? ResponseKind::closed : ResponseKind::none, {}});
        return 0;
    }

    // A service that went away takes its notifications with it.
    static int on_owner_changed(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<Connection*>(userdata);
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // An empty old owner means that the service has just appeared, so there is nothing of it
        // to drop.
        if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0 || !old_owner || !*old_owner)
            return 0;
        // The handlers go uncalled, since no signal can come from that owner any more.
        std::size_t dropped = std::erase_if(self->pending,
                                            [&](const auto& entry) { return entry.first.first == old_owner; });
        self->forget(dropped);
        return 0;
    }

    // The "image-data" hint: the service draws these pixels as the
    // notification's image, with no icon file or theme to find.
    static bool append_icon(sd_bus_message* message, const NotificationIcon& icon)
    {
        constexpr std::int32_t CHANNELS = 4;
        const auto width = static_cast<std::int32_t>(icon.width);
        const auto height = static_cast<std::int32_t>(icon.height);
        // Widened to size_t before multiplying. A 64 by 64 icon has a row stride of 64 * 4 = 256
        // and 16384 bytes in all.
        const std::size_t bytes = std::size_t{icon.width} * icon.height * CHANNELS;
        // The nesting is dictionary entry, variant, structure, and the three closes undo it from
        // the inside out. A failure leaves the message half built, so send gives it up whole.
        return sd_bus_message_open_container(message, 'e', "sv") >= 0 &&
               sd_bus_message_append(message, "s", "image-data") >= 0 &&
               sd_bus_message_open_container(message, 'v', "(iiibiiay)") >= 0 &&
               sd_bus_message_open_container(message, 'r', "iiibiiay") >= 0 &&
               sd_bus_message_append(message, "iiibii", width, height, width * CHANNELS, 1, std::int32_t{8},
                                     CHANNELS) >= 0 &&
               sd_bus_message_append_array(message, 'y', icon.rgba, bytes) >= 0 &&
               sd_bus_message_close_container(message) >= 0 && sd_bus_message_close_container(message) >= 0 &&
               sd_bus_message_close_container(message) >= 0;
    }

    // Builds the Notify message in the order of its signature and sends it. False means nothing
    // was registered in awaiting_reply; the caller then takes back the count.
    bool send(Outgoing outgoing)
    {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus, &raw, SERVICE, OBJECT_PATH, INTERFACE, "Notify") < 0)
            return false;
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(raw, &sd_bus_message_unref);
        const auto& notification = outgoing.notification;
        // The 0 replaces no earlier notification and the empty string names no icon.
        if (sd_bus_message_append(raw, "susss", application_name.c_str(), std::uint32_t{0}, "",
                                  notification.title.c_str(), notification.message.c_str()) < 0 ||
            sd_bus_message_open_container(raw, 'a', "s") < 0)
            return false;
        // Actions are one flat list of strings, identifier then label, so two actions make four
        // entries.
        for (const auto& action : notification.actions)
            if (sd_bus_message_append(raw, "ss", action.identifier.c_str(), action.label.c_str()) < 0)
                return false;
        // The hints dictionary is opened and closed even without an icon, as the signature
        // requires it; the final -1 leaves the expiry time to the service.
        if (sd_bus_message_close_container(raw) < 0 || sd_bus_message_open_container(raw, 'a', "{sv}") < 0 ||
            (icon && !append_icon(raw, *icon)) || sd_bus_message_close_container(raw) < 0 ||
            sd_bus_message_append(raw, "i", std::int32_t{-1}) < 0)
            return false;

        // Without a handler the identifier is of no use, so no reply is asked for and the post
        // takes no place among the calls in flight.
        if (!outgoing.on_response) {
            sd_bus_message_set_expect_reply(raw, 0);
            return sd_bus_send(bus, raw, nullptr) >= 0;
        }
        auto call = std::make_unique<AwaitingReply>(AwaitingReply{this, std::move(outgoing.on_response)});
        // The timeout of 0 selects the connection's default, set in make. Without a slot to hold,
        // the callback stays registered with the bus itself.
        if (sd_bus_call_async(bus, nullptr, raw, &on_notify_reply, call.get(), 0) < 0)
            return false;
        // std::move is only a cast here, so call.get() still yields the address before the map's
        // entry takes the pointer over.
        awaiting_reply.emplace(call.get(), std::move(call));
        return true;
    }

    // Empties the channel into the backlog, then sends from its front while places are free. With
    // 60 replies awaited and 10 answering posts queued, 4 go out and 6 stay until replies arrive.
    // Posts without a handler wait too, which keeps the order.
    void send_queued()
    {
        std::optional<Outgoing> queued;
        while (queue.try_receive(queued) == ReceiveStatus::item)
            backlog.push_back(std::move(*queued));
        while (!backlog.empty() && awaiting_reply.size() < MAX_CALLS_IN_FLIGHT) {
            auto outgoing = std::move(backlog.front());
            backlog.pop_front();
            // Read before the move below, which takes the handler away.
            bool answers = static_cast<bool>(outgoing.on_response);
            if (!send(std::move(outgoing)) && answers)
                forget(1);
        }
    }

    // The bus thread's loop: handle what has arrived, send what is queued, then sleep until the
    // bus, a timeout or a wake calls for more.
    void run()
    {
        while (!stopping) {
            int processed;
            // Runs the callbacks until nothing is left to handle. This comes before sending
            // because replies free places for the backlog.
            while ((processed = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (processed < 0)
                break;
            send_queued();

            std::uint64_t deadline = 0;
            int timeout_ms = -1;
            // sd-bus gives an absolute time on the monotonic clock in microseconds, and UINT64_MAX
            // for no deadline, in which case poll waits without limit.
            if (sd_bus_get_timeout(bus, &deadline) >= 0 && deadline != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::uint64_t now_usec = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
                // Rounded up, so that poll does not wake just before the deadline and spin: 1500
                // microseconds left give (1500 + 999) / 1000 = 2 ms. The cap of 60 seconds keeps
                // the value within an int and merely costs an extra turn.
                timeout_ms = deadline <= now_usec
                                 ? 0
                                 : int(std::min<std::uint64_t>((deadline - now_usec + 999) / 1000, 60'000));
            }
            // Asked anew each turn, because the events depend on whether output is still waiting
            // to be written.
            int events = sd_bus_get_events(bus);
            if (events < 0)
                break;
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
                break;
            // One read resets the counter, however many wakes it holds. It precedes the next
            // turn's send_queued, so a post that arrives after that has emptied the channel leaves
            // a fresh wake. After an interrupted poll, revents is still 0.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto read = ::read(wake_fd, &count, sizeof count);
            }
        }
        if (stopping) {
            // A last round for posts made just before the stop; the destructor flushes them to the
            // bus after the join. What the limit keeps in the backlog is dropped below.
            send_queued();
        } else {
            // A post after the close fails and forgets itself.
            alive = false;
            auto queued = queue.close();
            forget(std::count_if(queued.begin(), queued.end(), [](const Outgoing& o) { return bool(o.on_response); }));
        }
        // Handlers of a closed connection never run.
        forget(awaiting_reply.size() + pending.size() +
               std::count_if(backlog.begin(), backlog.end(), [](const Outgoing& o) { return bool(o.on_response); }));
        backlog.clear();
        awaiting_reply.clear();
        pending.clear();
    }
};

// The mutex guards connection_, which make replaces while other threads copy or read it.
struct DbusNotificationPoster::Shared {
    mutable std::mutex mutex;
};

DbusNotificationPoster::DbusNotificationPoster() : DbusNotificationPoster(Options{}) {}

DbusNotificationPoster::DbusNotificationPoster(Options options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>())
{
}

// Defaulted here, where Shared and Connection are complete types. Dropping the last reference to
// the connection stops and joins its thread.
DbusNotificationPoster::~DbusNotificationPoster() = default;

// Holds the lock throughout, so two callers cannot both open a connection, though others may wait
// while the bus is being reached. On an early return the unfinished connection is destroyed and
// connection_ stays empty, so the next call tries again.
Result<Notification, NotificationError> DbusNotificationPoster::make(std::string title, std::string message,
                                                                     std::vector<NotificationAction> actions)
{
    std::lock_guard lock(shared_->mutex);
    if (!connection_ || !connection_->alive) {
        connection_.reset();
        auto connection = std::make_shared<Connection>();
        auto [outbox, queue] = Channel<Outgoing>::open_unbounded();
        connection->outbox = std::move(outbox);
        connection->queue = std::move(queue);
        connection->application_name = options_.application_name;
        // An icon without pixels or with a zero side is left out, and the notifications then go
        // without the image hint.
        if (options_.icon && options_.icon->rgba && options_.icon->width && options_.icon->height)
            connection->icon = options_.icon;
        int result;
        // For an explicit address the steps of sd_bus_open_user are done by hand; each runs only
        // if the one before succeeded, so result keeps the first failure.
        if (options_.bus_address) {
            result = sd_bus_new(&connection->bus);
            if (result >= 0)
                result = sd_bus_set_address(connection->bus, options_.bus_address->c_str());
            // Makes the connection greet the bus daemon, which is what gives it a unique name.
            if (result >= 0)
                result = sd_bus_set_bus_client(connection->bus, 1);
            if (result >= 0)
                result = sd_bus_start(connection->bus);
        } else {
            result = sd_bus_open_user(&connection->bus);
        }
        if (result < 0)
            return unexpected(bus_error("connecting to the session bus", result));
        // This default also covers the later Notify calls, so a service that does not answer holds
        // a place in flight for at most about 5 seconds.
        sd_bus_set_method_call_timeout(connection->bus, SETUP_TIMEOUT_USEC);
        const char* unique_name = nullptr;
        // The name itself is not used: asking for it waits until the greeting is finished, so a
        // refused connection is reported here and not later on the thread.
        if ((result = sd_bus_get_unique_name(connection->bus, &unique_name)) < 0)
            return unexpected(bus_error("registering on the session bus", result));
        auto* self = connection.get();
        // The matches are in place before any post can go out, so no early signal is missed. They
        // keep the bare pointer self, which stays valid because the connection lives on the heap
        // and does not move.
        if ((result = sd_bus_match_signal(self->bus, nullptr, nullptr, OBJECT_PATH, INTERFACE, "ActionInvoked",
                                          &Connection::on_action_invoked, self)) < 0 ||
            (result = sd_bus_match_signal(self->bus, nullptr, nullptr, OBJECT_PATH, INTERFACE, "NotificationClosed",
                                          &Connection::on_closed, self)) < 0 ||
            (result = sd_bus_add_match(self->bus, nullptr,
                                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.freedesktop.Notifications'",
                                       &Connection::on_owner_changed, self)) < 0)
            return unexpected(bus_error("subscribing to the notification signals", result));
        self->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (self->wake_fd < 0)
            return unexpected(bus_error("creating the wake-up descriptor", -errno));
        // Started last, once all it uses is ready. It captures a bare pointer because a shared one
        // would keep the connection alive from within its own thread, and the destructor that
        // stops it would not run.
        self->thread = std::thread([self] {
            name_this_thread("qm-notify");
            self->run();
        });
        connection_ = std::move(connection);
    }
    return Notification{std::move(title), std::move(message), std::move(actions)};
}

void DbusNotificationPoster::enqueue(Notification notification, ResponseHandler on_response)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        // The copy keeps the connection alive through this call even if make replaces it
        // meanwhile, and lets the sending happen outside the lock.
        connection = connection_;
    }
    if (!connection)
        return;
    bool answers = static_cast<bool>(on_response);
    // Counted before sending: the bus thread could otherwise finish the post and subtract first,
    // wrapping the unsigned counter below zero.
    if (answers)
        connection->pending_count.fetch_add(1);
    // Fails once the bus thread has closed the queue after an error; the post is lost and its
    // count taken back.
    if (!connection->outbox.send(Outgoing{std::move(notification), std::move(on_response)})) {
        if (answers)
            connection->forget(1);
        return;
    }
    // Only after the send, so that the woken thread finds the post in the channel.
    connection->wake();
}

void DbusNotificationPoster::post(Notification notification) { enqueue(std::move(notification), nullptr); }

// The handler is dropped without a call when the Notify call fails, the service leaves the bus or
// the connection ends, so callers cannot count on an answer.
void DbusNotificationPoster::post_for_response(Notification notification, ResponseHandler on_response)
{
    enqueue(std::move(notification), std::move(on_response));
}

// Zero before the first connection; a replaced connection's posts are not carried over into the
// new count.
std::size_t DbusNotificationPoster::pending_count() const
{
    std::lock_guard lock(shared_->mutex);
    return connection_ ? connection_->pending_count.load() : 0;
}

}  // namespace qm::notifications
