/*
 * Looks up the browser views' entry point in the already loaded window module, after getting the
 * web engine loop, and returns the views that it makes on that loop.
 */
#include "platform/gtk/native_browser_views.h"
#include "platform/gtk/window_module.h"

#include <mutex>

#include <dlfcn.h>

namespace qm::gtk {

Result<NativeBrowserViews*, WebEngineUnavailable> native_browser_views()
{
    auto loop = TRY(web_engine_loop());
    auto module = window_module();
    if (!module)
        return tl::unexpected(WebEngineUnavailable{module.error()});
    // The views' entry point sits beside the module's own: found through
    // the file that holds the module's table.
    using Entry = NativeBrowserViews* (*)(GtkLoop*);
    static std::mutex mutex;
    static Entry entry = nullptr;
    std::lock_guard lock(mutex);
    // Stays null after a failed lookup, so the next call tries again; once set, the lookup is
    // skipped.
    if (!entry) {
        Dl_info info{};
        if (!::dladdr(static_cast<const void*>(*module), &info) || !info.dli_fname)
            return tl::unexpected(WebEngineUnavailable{"the window module's file is unknown"});
        // RTLD_NOLOAD gives a handle to the file that is already mapped and never loads a second
        // copy.
        void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle)
            return tl::unexpected(WebEngineUnavailable{"the window module is not loaded"});
        entry = reinterpret_cast<Entry>(::dlsym(handle, "quillmarrow_native_browser_views"));
        if (!entry)
            return tl::unexpected(WebEngineUnavailable{"the window module has no browser views"});
    }
    NativeBrowserViews* views = entry(loop);
    if (!views)
        return tl::unexpected(WebEngineUnavailable{"the browser views cannot be made"});
    return views;
}

}  // namespace qm::gtk
