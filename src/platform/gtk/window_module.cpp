/*
 * Loads the shared module of the window back end on first use and hands out its function table.
 * The result of that one attempt, table or error text, is kept behind a lock. The web engine loop
 * is started and ended through the table, and ending it does not load a module that was never
 * needed.
 */
#include "platform/gtk/window_module.h"

#include "common/guarded.h"
#include "common/own_executable.h"
#include "platform/xvfb/private_display.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <dlfcn.h>

namespace qm::gtk {

namespace {

constexpr const char* MODULE_FILE = "libquillmarrow-window.so";

struct Loaded {
    // Empty until the first attempt, then the table or the error.
    std::optional<Result<const WindowModule*, std::string>> module;
};

Guarded<Loaded>& loaded()
{
    static Guarded<Loaded> instance;
    return instance;
}

Result<const WindowModule*, std::string> load()
{
    std::filesystem::path file;
    if (const char* named = std::getenv("QUILLMARROW_WINDOW_MODULE"); named && *named) {
        file = named;
    } else {
        auto executable = own_executable();
        if (!executable)
            return tl::unexpected(std::string("the executable's folder is unknown: its file is gone"));
        // For /opt/app/bin/tool the first try is /opt/app/bin, the second
        // /opt/app/lib/quillmarrow.
        file = executable->parent_path() / MODULE_FILE;
        // An installed build keeps its modules in lib/quillmarrow.
        if (!std::filesystem::exists(file))
            file = executable->parent_path().parent_path() / "lib" / "quillmarrow" / MODULE_FILE;
    }
    // Never unloaded: GTK and WebKit keep threads and state until the end.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return tl::unexpected("the window module cannot be loaded: " + std::string(why ? why : file.string()));
    }
    using Entry = const WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "quillmarrow_window_module"));
    if (!entry)
        return tl::unexpected(std::string("the window module has no entry point"));
    return entry();
}

}  // namespace

Result<const WindowModule*, std::string> window_module()
{
    // Held during the load, so that two threads cannot both attempt it. A failure is kept as well
    // and not tried again.
    auto state = loaded().lock();
    if (!state->module)
        state->module = load();
    return *state->module;
}

Result<GtkLoop*, WebEngineUnavailable> web_engine_loop()
{
    // Without Xvfb there is nothing to load the module for.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !xvfb::find_xvfb())
        return tl::unexpected(WebEngineUnavailable{"No display is available: Xvfb is not installed."});
    auto module = window_module();
    if (!module)
        return tl::unexpected(WebEngineUnavailable{module.error()});
    return (*module)->web_engine_loop();
}

void end_web_engine_loop()
{
    // The table is copied out so that the module's shutdown runs without the lock held.
    std::optional<const WindowModule*> module;
    {
        auto state = loaded().lock();
        if (state->module && *state->module)
            module = **state->module;
    }
    if (module)
        (*module)->end_web_engine_loop();
    // The display goes last, since the loop may use it until it has ended.
    xvfb::end_shared_private_display();
}

}  // namespace qm::gtk
