// Placement and shape of the window back end's windows. GDK speaks in
// logical pixels (the desktop's coordinates divided by the scale factor);
// the shell's interface speaks physical ones, so every value crosses the
// scale factor here. Rounded corners are the window's X shape (a bitmap of
// the rounded rectangle), which needs no compositor; it is made again
// whenever the window's size changes.

#include "platform/gtk/gtk_shell.h"

#include "platform/shell/loop_calls.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

namespace qm::gtk {

namespace {

using shell::PhysicalPoint;
using shell::PhysicalRect;

// The corner radius and the last size asked for, kept on the GtkWindow.
constexpr const char* RADIUS_KEY = "quillmarrow-corner-radius";
constexpr const char* REQUESTED_SIZE_KEY = "quillmarrow-requested-size";
// Windows whose size is held by size hints carry this mark.
constexpr const char* FIXED_SIZE_KEY = "quillmarrow-fixed-size";

// Logical pixels. The copies kept under REQUESTED_SIZE_KEY belong to the GtkWindow, which deletes
// them when they are replaced or the window ends.
struct RequestedSize {
    int width = 0;
    int height = 0;
};

std::string geometry_window_not_found(std::string_view label)
{
    return "window `" + std::string(label) + "` not found";
}

// Turns a logical length into a physical one: multiplied, rounded to the nearest whole pixel, then
// held within the 32-bit range so that the cast cannot wrap. 100 at scale 2 gives 200.
std::int32_t physical(double logical, int scale)
{
    return static_cast<std::int32_t>(std::clamp(std::lround(logical * scale), -2147483647L - 1, 2147483647L));
}

// Position and size are both scaled: (10, 20, 300, 200) at scale 2 becomes (20, 40, 600, 400).
PhysicalRect physical_rect(const GdkRectangle& rect, int scale)
{
    return {physical(rect.x, scale), physical(rect.y, scale), physical(rect.width, scale),
            physical(rect.height, scale)};
}

// The size the window has or was last asked to take (resizing is carried
// out by the X server later), in logical pixels.
RequestedSize current_size(GtkWindow* window)
{
    // The kept request wins over GTK's answer, so centring or shaping a window right after
    // `set_inner_size` works with the new size and not with the one still on the screen.
    if (auto* requested = static_cast<RequestedSize*>(g_object_get_data(G_OBJECT(window), REQUESTED_SIZE_KEY)))
        return *requested;
    RequestedSize size;
    gtk_window_get_size(window, &size.width, &size.height);
    return size;
}

// Tries the monitor the window lies on, then the primary one, then the first in the list. The
// first choice needs a realized window, since an unrealized one has no GdkWindow. Callers must
// handle null, which is the result when the display has no monitors.
GdkMonitor* monitor_of(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GdkWindow* native = gtk_widget_get_window(window))
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native))
            return monitor;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The window's outer (frame) position in logical pixels.
GdkPoint outer_origin(GtkWidget* window)
{
    GdkPoint origin{0, 0};
    // Frame extents mean something once the window is mapped; before that GTK's own idea of the
    // position is used.
    if (GdkWindow* native = gtk_widget_get_window(window); native && gtk_widget_get_mapped(window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        origin = {frame.x, frame.y};
    } else {
        gtk_window_get_position(GTK_WINDOW(window), &origin.x, &origin.y);
    }
    return origin;
}

// Gives the window the shape of a rectangle of `width` × `height` logical
// pixels with its corners rounded by the kept radius; a radius of 0 takes
// the shape away.
bool apply_shape(GtkWidget* window, int width, int height)
{
    // Without a kept radius nothing was ever rounded: the shape is left alone and this counts as
    // success, so the configure handler can call here for every window.
    auto* radius = static_cast<double*>(g_object_get_data(G_OBJECT(window), RADIUS_KEY));
    if (!radius)
        return true;
    // A null region removes the shape and makes the window a plain rectangle again.
    if (*radius <= 0 || width <= 0 || height <= 0) {
        gtk_widget_shape_combine_region(window, nullptr);
        return true;
    }
    // The radius is held to half the shorter side, so that neighbouring arcs cannot overlap. A
    // window of 100 × 40 with a radius of 30 gets min(30, 50, 20) = 20.
    double r = std::min({*radius, width / 2.0, height / 2.0});
    // One bit per pixel: a pixel belongs to the window or it does not. Antialiasing is turned off
    // to match, as partial coverage cannot be stored.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_new_sub_path(cr);
    // Four quarter circles, clockwise from the top right corner. Cairo joins each arc to the end
    // of the one before with a straight line, which makes the edges, and closing the path adds the
    // last one. For 100 × 40 with r = 20 the first centre is (80, 20).
    cairo_arc(cr, width - r, r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, r, height - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, r, r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Finishes pending drawing before GDK reads the bitmap's memory to build the region.
    cairo_surface_flush(mask);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    if (!region)
        return false;
    // An empty region would leave nothing of the window visible, so it is not applied: the former
    // shape stays and the caller gets false.
    bool shaped = !cairo_region_is_empty(region);
    if (shaped)
        gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
    return shaped;
}

// Holds a window at one size with its minimum and maximum size hints.
void fix_size(GtkWidget* window, int width, int height)
{
    // With equal minimum and maximum the window can take one size. The hints have to be set again
    // for each new size, as `set_inner_size` does.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The state of one window's configure handler, deleted with the connection. Both last values start
// empty, so the first event counts as a move and as a resize. `shell` is a plain pointer: the
// shell has to outlive the connection.
struct GeometryWatch {
    GtkShell* shell;
    std::string label;
    std::optional<PhysicalPoint> last_position;
    std::optional<std::pair<int, int>> last_size;
};

}  // namespace

// Prepares a new window: its fixed size, its page background and the handler that follows its
// moves and resizes. Both pointers are cast without a check, so they have to be a GtkWindow and
// its WebKitWebView. The config's width and height are taken as logical pixels.
void GtkShell::watch_window(void* native, void* native_view, const shell::WindowConfig& config)
{
    auto* window = static_cast<GtkWidget*>(native);
    // A window the user may not resize keeps exactly its size: GTK would
    // otherwise size it to its web view's natural request. Its size is held
    // by size hints instead, which set_inner_size moves.
    if (!config.resizable) {
        auto width = static_cast<int>(std::lround(config.width));
        auto height = static_cast<int>(std::lround(config.height));
        // Kept from the start, so `current_size` gives the configured size even before the window
        // has been laid out.
        g_object_set_data_full(G_OBJECT(window), REQUESTED_SIZE_KEY, new RequestedSize{width, height},
                               [](gpointer data) { delete static_cast<RequestedSize*>(data); });
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        // The value is never read, just tested against null, so the window's own pointer serves as
        // the mark and needs no freeing.
        g_object_set_data(G_OBJECT(window), FIXED_SIZE_KEY, window);
        fix_size(window, width, height);
    }
    if (config.background_color) {
        // Channels from 0 to 255 become fractions from 0 to 1: 51 becomes 0.2.
        const auto& colour = *config.background_color;
        GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
        webkit_web_view_set_background_color(static_cast<WebKitWebView*>(native_view), &rgba);
    }
    // Moves are reported to the window's listener (only real changes), and
    // a new size gets its shape again.
    g_signal_connect_data(
        window, "configure-event",
        reinterpret_cast<GCallback>(+[](GtkWidget* widget, GdkEventConfigure* event, gpointer data) -> gboolean {
            auto* watch = static_cast<GeometryWatch*>(data);
            // Configure events also come for plain moves. Comparing sizes first avoids drawing a
            // new mask for each step of a drag.
            if (std::pair size{event->width, event->height}; size != watch->last_size) {
                watch->last_size = size;
                apply_shape(widget, event->width, event->height);
            }
            int scale = gtk_widget_get_scale_factor(widget);
            // The frame's position is read instead of the event's coordinates, so that the
            // reported value agrees with what `outer_position` returns.
            GdkPoint origin = outer_origin(widget);
            PhysicalPoint position{physical(origin.x, scale), physical(origin.y, scale)};
            if (position != watch->last_position) {
                watch->last_position = position;
                watch->shell->notify_window_event(watch->label,
                                                  shell::WindowEvent{shell::WindowEvent::Kind::Moved, position});
            }
            // FALSE lets GTK go on with its own handling of the event, which lays out the content
            // at the new size.
            return FALSE;
        }),
        new GeometryWatch{this, config.label, std::nullopt, std::nullopt},
        [](gpointer data, GClosure*) { delete static_cast<GeometryWatch*>(data); }, GConnectFlags(0));
}

// Runs on the loop and hands the result back. The label is copied into the closure, so the closure
// does not rely on the caller's view of the text. The inner rectangle leaves out the frame, unlike
// `outer_position`.
Result<shell::WindowGeometry, std::string> GtkShell::window_geometry(std::string_view label) const
{
    auto result = shell::call_on_loop(const_cast<GtkShell*>(this)->loop_calls(),
                                      [this,
                                       label = std::string(label)]() -> Result<shell::WindowGeometry, std::string> {
                                          auto* window = static_cast<GtkWidget*>(native_window(label));
                                          if (!window)
                                              return tl::unexpected(geometry_window_not_found(label));
                                          int scale = gtk_widget_get_scale_factor(window);
                                          GdkRectangle inner{};
                                          gtk_window_get_size(GTK_WINDOW(window), &inner.width, &inner.height);
                                          // The GdkWindow's origin is where the content starts on
                                          // the screen. A window that is not mapped falls back to
                                          // GTK's remembered position, as in `outer_origin`.
                                          if (GdkWindow* native = gtk_widget_get_window(window);
                                              native && gtk_widget_get_mapped(window))
                                              gdk_window_get_origin(native, &inner.x, &inner.y);
                                          else
                                              gtk_window_get_position(GTK_WINDOW(window), &inner.x, &inner.y);
                                          shell::WindowGeometry geometry;
                                          geometry.inner = physical_rect(inner, scale);
                                          geometry.scale_factor = scale;
                                          // With no monitor the work area keeps its default value
                                          // and the call still succeeds.
                                          if (GdkMonitor* monitor = monitor_of(window)) {
                                              GdkRectangle work{};
                                              gdk_monitor_get_workarea(monitor, &work);
                                              geometry.work_area = physical_rect(work, scale);
                                          }
                                          return geometry;
                                      });
    // Errors from the closure and from the loop call arrive in the same result; callers get the
    // message text alone.
    if (!result)
        return tl::unexpected(result.error().message);
    return std::move(*result);
}

Result<PhysicalPoint, std::string> GtkShell::outer_position(std::string_view label) const
{
    auto result = shell::call_on_loop(const_cast<GtkShell*>(this)->loop_calls(),
                                      [this, label = std::string(label)]() -> Result<PhysicalPoint, std::string> {
                                          auto* window = static_cast<GtkWidget*>(native_window(label));
                                          if (!window)
                                              return tl::unexpected(geometry_window_not_found(label));
                                          int scale = gtk_widget_get_scale_factor(window);
                                          GdkPoint origin = outer_origin(window);
                                          return PhysicalPoint{physical(origin.x, scale), physical(origin.y, scale)};
                                      });
    if (!result)
        return tl::unexpected(result.error().message);
    return *result;
}

// Takes the physical position of the frame, the counterpart of `outer_position`. Success means the
// move was asked for; the window manager carries it out later and may place the window elsewhere.
Result<void, std::string> GtkShell::set_outer_position(std::string_view label, PhysicalPoint position)
{
    auto result = shell::call_on_loop(loop_calls(),
                                      [this, label = std::string(label), position]() -> Result<void, std::string> {
                                          auto* window = static_cast<GtkWidget*>(native_window(label));
                                          if (!window)
                                              return tl::unexpected(geometry_window_not_found(label));
                                          int scale = gtk_widget_get_scale_factor(window);
                                          // Whole-number division drops the remainder: 301 at
                                          // scale 2 becomes 150, which reads back as 300.
                                          gtk_window_move(GTK_WINDOW(window), position.x / scale, position.y / scale);
                                          return {};
                                      });
    if (!result)
        return tl::unexpected(result.error().message);
    return *result;
}

Result<void, std::string> GtkShell::set_inner_size(std::string_view label, double width, double height)
{
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // The limits are 1 and 100000 logical pixels, which also keeps the later casts to int in
    // range.
    if (!(width >= 1 && width <= 1e5 && height >= 1 && height <= 1e5))
        return tl::unexpected(std::string("invalid window size"));
    auto result = shell::call_on_loop(
        loop_calls(), [this, label = std::string(label), width, height]() -> Result<void, std::string> {
            auto* window = static_cast<GtkWidget*>(native_window(label));
            if (!window)
                return tl::unexpected(geometry_window_not_found(label));
            RequestedSize size{static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
            // Setting the data again frees the earlier record through its own delete function.
            g_object_set_data_full(G_OBJECT(window), REQUESTED_SIZE_KEY, new RequestedSize(size),
                                   [](gpointer data) { delete static_cast<RequestedSize*>(data); });
            // The hints have to move before the resize, because the old minimum and maximum would
            // hold the window at its old size.
            if (g_object_get_data(G_OBJECT(window), FIXED_SIZE_KEY))
                fix_size(window, size.width, size.height);
            gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
            gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
            // Shaped at once for the requested size; the configure handler shapes it again when
            // the new size arrives.
            apply_shape(window, size.width, size.height);
            return {};
        });
    if (!result)
        return tl::unexpected(result.error().message);
    return *result;
}

Result<void, std::string> GtkShell::center_window(std::string_view label)
{
    auto result = shell::call_on_loop(loop_calls(), [this, label = std::string(label)]() -> Result<void, std::string> {
        auto* window = static_cast<GtkWidget*>(native_window(label));
        if (!window)
            return tl::unexpected(geometry_window_not_found(label));
        GdkMonitor* monitor = monitor_of(window);
        if (!monitor)
            return tl::unexpected(std::string("the window is on no monitor"));
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        // The requested size is used, so centring directly after a resize comes out right.
        auto size = current_size(GTK_WINDOW(window));
        // Everything here is in logical pixels, so no scale is applied. In a work area 1920 wide
        // starting at 0, a window 800 wide goes to x = 560. A window larger than the work area
        // sticks out equally on both sides.
        gtk_window_move(GTK_WINDOW(window), work.x + (work.width - size.width) / 2,
                        work.y + (work.height - size.height) / 2);
        return {};
    });
    if (!result)
        return tl::unexpected(result.error().message);
    return *result;
}

// The radius is checked before the loop is involved, so a bad value fails without touching the
// window.
Result<void, std::string> GtkShell::round_window_corners(std::string_view label, double radius)
{
    if (!shell::valid_corner_radius(radius))
        return tl::unexpected(std::string(shell::INVALID_CORNER_RADIUS));
    auto result =
        shell::call_on_loop(loop_calls(), [this, label = std::string(label), radius]() -> Result<void, std::string> {
            auto* window = static_cast<GtkWidget*>(native_window(label));
            if (!window)
                return tl::unexpected(geometry_window_not_found(label));
            // Stored before shaping because `apply_shape` reads the radius from the window, now
            // and at each later change of size. It stays stored even if shaping fails here.
            g_object_set_data_full(G_OBJECT(window), RADIUS_KEY, new double(radius),
                                   [](gpointer data) { delete static_cast<double*>(data); });
            auto size = current_size(GTK_WINDOW(window));
            if (!apply_shape(window, size.width, size.height))
                return tl::unexpected(std::string("the window's shape could not be made"));
            return {};
        });
    if (!result)
        return tl::unexpected(result.error().message);
    return *result;
}

}  // namespace qm::gtk
