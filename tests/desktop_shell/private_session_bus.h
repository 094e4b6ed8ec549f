/*
 * Runs a separate message bus for a test and plays the notification service on it, so posting and
 * answering notifications needs no desktop session. The bus object starts the daemon and supplies
 * its address; clients connect to that address, so it should be created before them and outlive
 * them. Once started, a client's connection is used by its own thread alone, and other threads
 * hand work over through a locked queue. The fake service adds a Notify handler that stores each
 * call, and tests wait for those records before checking them or emitting signals back.
 */
#pragma once
// A private dbus-daemon for one test, and a small stand-in for the desktop's
// notification service on it.

#include "common/guarded.h"
#include "support/wait.h"

#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        // Carries the daemon's standard output back to the parent, which learns the bus address
        // from it.
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        // The child becomes leader of its own process group, so the destructor can signal it
        // together with anything it starts.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string config = std::string("--config-file=") + QM_TEST_FIXTURES_DIR + "/desktop/session-bus.conf";
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        char line[1024] = {};
        // Blocks until the daemon prints its address. The parent has closed its write end, so if
        // exec fails and the child exits with 127, fgets meets end of file and returns null
        // instead of hanging.
        bool read = stream && std::fgets(line, sizeof line, stream);
        if (stream)
            std::fclose(stream);
        address_ = line;
        // The printed line ends in a newline, which must not become part of the address.
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
            address_.pop_back();
        if (!read || address_.empty())
            throw std::runtime_error("dbus-daemon did not start");
    }
    ~PrivateSessionBus()
    {
        ::kill(-pid_, SIGTERM);
        // Waiting after the signal reaps the child, so no zombie is left behind.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A client connection served by its own thread; work for the connection is
// queued to that thread.
class BusClient {
public:
    // Connects without starting the thread, which leaves a subclass free to register objects and
    // names on bus_ before calling start().
    explicit BusClient(const std::string& address)
    {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            throw std::runtime_error("cannot connect to the test bus");
    }
    virtual ~BusClient() { stop(); }

    // From here on bus_ belongs to the new thread, because an sd_bus connection must not be used
    // by several threads at once.
    void start()
    {
        thread_ = std::thread([this] {
            while (!stopping_) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                std::deque<std::function<void(sd_bus*)>> work;
                // The swap holds the lock only for this statement. The items then run unlocked, so
                // they may call later() themselves.
                std::swap(work, *queue_.lock());
                for (auto& item : work)
                    item(bus_);
                // Waits at most 20 ms (the value is in microseconds). Queuing work does not wake
                // the thread, so this bounds the delay before new work or a stop request is
                // noticed.
                sd_bus_wait(bus_, 20'000);
            }
        });
    }

    // The thread is joined before the connection is closed, since it may still be using it. A
    // second call finds nothing to join and a null bus_, so both destructors can call this. Work
    // still queued when the loop ends is not run.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (bus_)
            bus_ = sd_bus_flush_close_unref(bus_);
    }

    void later(std::function<void(sd_bus*)> work) { queue_.lock()->push_back(std::move(work)); }

    // Returns once the bus has handled everything this connection sent
    // before: the bus handles one connection's messages in order, so a
    // signal sent earlier has been routed (and queued to its receivers
    // ahead of anything sent later by anyone).
    bool sync()
    {
        // Shared with the queued work, so the promise still exists if the caller gives up after 30
        // seconds and the item runs later.
        auto done = std::make_shared<std::promise<bool>>();
        auto answered = done->get_future();
        later([done](sd_bus* bus) {
            sd_bus_message* reply = nullptr;
            int result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
            sd_bus_message_unref(reply);
            done->set_value(result >= 0);
        });
        if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return false;
        return answered.get();
    }

    void emit_action(std::uint32_t id, const std::string& key)
    {
        // Captures copies, because the work runs on the connection's thread after this method has
        // returned.
        later([id, key](sd_bus* bus) {
            sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                               "us", id, key.c_str());
        });
    }
    void emit_closed(std::uint32_t id, std::uint32_t reason)
    {
        later([id, reason](sd_bus* bus) {
            sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               "NotificationClosed", "uu", id, reason);
        });
    }

protected:
    // Subclasses use it directly only before start(); after that, access goes through later().
    sd_bus* bus_ = nullptr;

private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Guarded<std::deque<std::function<void(sd_bus*)>>> queue_;
};

struct PostedNotification {
    std::uint32_t id = 0;
    std::string application;
    std::string summary;
    std::string body;
    // Every string of the array in the order received, so an action's key and its label take two
    // entries.
    std::vector<std::string> actions;
    // Counts all hints, including "image-data".
    std::size_t hints = 0;
    // The "image-data" hint, when one came.
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    std::size_t image_bytes = 0;
    std::int32_t expire_timeout = 0;
};

// Owns org.freedesktop.Notifications and records every Notify call.
class FakeNotificationServer : public BusClient {
public:
    explicit FakeNotificationServer(const std::string& address) : BusClient(address)
    {
        // Static because sd-bus keeps using the table after registration, so it must outlive the
        // constructor.
        static const sd_bus_vtable VTABLE[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::on_notify, 0),
            SD_BUS_VTABLE_END,
        };
        // The object is registered before the name is requested, so a client that sees the name
        // also finds Notify. The thread starts last because these calls use bus_ directly.
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     VTABLE, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)
            throw std::runtime_error("cannot serve notifications on the test bus");
        start();
    }
    // Stops the thread while this class's members still exist. Leaving it to the base destructor
    // would let on_notify run after posted_ was destroyed.
    ~FakeNotificationServer() override { stop(); }

    std::vector<PostedNotification> posted() { return *posted_.lock(); }

    // Waits until `count` notifications were posted.
    bool wait_for_posts(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return wait_until([&] { return posted_.lock()->size() >= count; }, limit, std::chrono::milliseconds(5));
    }

private:
    // Runs on the connection's thread. Arguments must be read in signature order, and a negative
    // return makes sd-bus answer the caller with an error.
    static int on_notify(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakeNotificationServer*>(userdata);
        PostedNotification posted;
        const char *application, *icon, *summary, *body;
        std::uint32_t replaces = 0;
        if (sd_bus_message_read(message, "susss", &application, &replaces, &icon, &summary, &body) < 0 ||
            sd_bus_message_enter_container(message, 'a', "s") < 0)
            return -EINVAL;
        const char* action = nullptr;
        while (sd_bus_message_read(message, "s", &action) > 0)
            posted.actions.push_back(action);
        sd_bus_message_exit_container(message);
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
            return -EINVAL;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            ++posted.hints;
            const char* hint = nullptr;
            if (sd_bus_message_read(message, "s", &hint) < 0)
                return -EINVAL;
            // If the hint has this name but another type, entering the variant fails and the
            // branch below skips its value.
            if (std::string_view(hint) == "image-data" &&
                sd_bus_message_enter_container(message, 'v', "(iiibiiay)") > 0) {
                std::int32_t rowstride = 0, bits = 0, channels = 0;
                int alpha = 0;
                const void* data = nullptr;
                if (sd_bus_message_enter_container(message, 'r', "iiibiiay") < 0 ||
                    sd_bus_message_read(message, "iiibii", &posted.image_width, &posted.image_height, &rowstride,
                                        &alpha, &bits, &channels) < 0 ||
                    sd_bus_message_read_array(message, 'y', &data, &posted.image_bytes) < 0)
                    return -EINVAL;
                // Two containers were entered, the structure and the variant around it, so two are
                // left here; the dictionary entry is left further down.
                sd_bus_message_exit_container(message);
                sd_bus_message_exit_container(message);
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return -EINVAL;
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        sd_bus_message_read(message, "i", &posted.expire_timeout);
        // These pointers refer to memory owned by the message, so the text is copied into the
        // record.
        posted.application = application;
        posted.summary = summary;
        posted.body = body;
        // Ids start at 1. The replaces argument does not affect this, so a replacing call also
        // gets a new id and its own record.
        posted.id = ++self->next_id_;
        // Stored before the reply is sent, so a client that has its id can already be found in
        // posted().
        self->posted_.lock()->push_back(posted);
        return sd_bus_reply_method_return(message, "u", posted.id);
    }

    // Used only by on_notify on the connection's thread, so it needs no lock, unlike the list that
    // tests read.
    std::uint32_t next_id_ = 0;
    Guarded<std::vector<PostedNotification>> posted_;
};

}  // namespace qm::testing
