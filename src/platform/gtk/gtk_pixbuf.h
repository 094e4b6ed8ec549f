#pragma once
// The program's own images as GDK pixbufs (window and tray icons).

#include "platform/shell/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace qm::gtk {

// A pixbuf over the image's pixels, which are static data of the program;
// null for an empty image.
inline GdkPixbuf* pixbuf_of(const shell::RgbaImage& image)
{
    if (!image.pixels || image.width == 0 || image.height == 0)
        return nullptr;
    return gdk_pixbuf_new_from_data(image.pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr,
                                    nullptr);
}

}  // namespace qm::gtk
