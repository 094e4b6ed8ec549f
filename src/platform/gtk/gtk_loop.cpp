#include "platform/gtk/gtk_loop.h"

#include "common/guarded.h"
#include "common/named_thread.h"
#include "platform/xvfb/private_display.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace qm::gtk {

namespace {

// GTK on a thread of its own, on the private display.
class GtkThreadLoop final : public GtkLoop {
public:
    explicit GtkThreadLoop(std::string display) : display_(std::move(display)), calls_([this] { wake(); }) {}

    ~GtkThreadLoop() override { stop(); }

    Result<void, WebEngineUnavailable> start()
    {
        std::promise<bool> initialised;
        auto ready = initialised.get_future();
        thread_ = std::thread([this, &initialised] {
            name_this_thread("qm-gtk");
            calls_.set_loop_thread(std::this_thread::get_id());
            std::string option = "--display=" + display_;
            char program[] = "quillmarrow";
            char* argv_storage[] = {program, option.data(), nullptr};
            char** argv = argv_storage;
            int argc = 2;
            if (!gtk_init_check(&argc, &argv)) {
                initialised.set_value(false);
                return;
            }
            loop_ = g_main_loop_new(nullptr, FALSE);
            initialised.set_value(true);
            g_main_loop_run(loop_);
            calls_.close();
            ended_.set_value();
            // The web engine's clean-up at the end of its thread waits for
            // threads that no longer run, and it aborts when its objects are
            // released on another thread: this thread stays, idle, until
            // the process ends.
            for (;;)
                ::pause();
        });
        if (!ready.get()) {
            // GTK never started on it: this thread may end.
            thread_.join();
            calls_.close();
            return tl::unexpected(WebEngineUnavailable{"GTK cannot open the private display " + display_});
        }
        return {};
    }

    shell::LoopCalls& calls() override { return calls_; }
    std::string display_name() const override { return display_; }

private:
    static gboolean run_pending(gpointer data)
    {
        static_cast<GtkThreadLoop*>(data)->calls_.run_pending();
        return G_SOURCE_REMOVE;
    }

    void wake() { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkThreadLoop::run_pending, this, nullptr); }

    void stop()
    {
        if (!thread_.joinable())
            return;
        // The quit goes through the loop itself, after what is queued now.
        auto ended = ended_.get_future();
        if (!calls_.post([this] { g_main_loop_quit(loop_); }))
            g_main_loop_quit(loop_);
        ended.wait();
        thread_.detach();
    }

    std::string display_;
    shell::LoopCalls calls_;
    GMainLoop* loop_ = nullptr;
    std::promise<void> ended_;
    std::thread thread_;
};

struct Engines {
    GtkLoop* window_loop = nullptr;
    std::unique_ptr<GtkThreadLoop> headless;
    bool display_set = false;
    bool bus_set = false;
};

Guarded<Engines>& engines()
{
    static Guarded<Engines> instance;
    return instance;
}

}  // namespace

namespace detail {

Result<GtkLoop*, WebEngineUnavailable> module_web_engine_loop()
{
    auto state = engines().lock();
    if (state->window_loop)
        return state->window_loop;
    if (state->headless)
        return state->headless.get();
    auto display = xvfb::shared_private_display();
    if (!display)
        return tl::unexpected(WebEngineUnavailable{display.error().message});
    // The web engine's own processes find their display in the environment
    // only; this process had none, so the private one becomes it (children
    // started from now on see it too).
    ::setenv("DISPLAY", display->name.c_str(), 1);
    ::setenv("XAUTHORITY", display->authority.c_str(), 1);
    // Without a bus of its own GTK would start one that no ledger knows.
    if (!display->session_bus.empty()) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", display->session_bus.c_str(), 1);
        state->bus_set = true;
    }
    state->display_set = true;
    auto loop = std::make_unique<GtkThreadLoop>(display->name);
    TRY(loop->start());
    state->headless = std::move(loop);
    return state->headless.get();
}

void module_end_web_engine_loop()
{
    std::unique_ptr<GtkThreadLoop> ending;
    bool display_set = false;
    bool bus_set = false;
    {
        auto state = engines().lock();
        ending = std::move(state->headless);
        display_set = std::exchange(state->display_set, false);
        bus_set = std::exchange(state->bus_set, false);
    }
    ending.reset();
    xvfb::end_shared_private_display();
    if (display_set) {
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
    }
    if (bus_set)
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void set_window_loop(GtkLoop* loop) { engines().lock()->window_loop = loop; }

}  // namespace detail

}  // namespace qm::gtk
