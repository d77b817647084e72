#include "native/capture/x11_grab.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <memory>
#include <mutex>

namespace native::capture {

namespace {

// Xlib reports protocol errors through one process-wide handler; a window that vanishes between two requests is an
// expected error here, so it is caught per display connection instead of ending the process.
std::mutex error_mutex;
int last_error = 0; // guarded by error_mutex while a trapped call runs

int trap_error(Display*, XErrorEvent* event) {
    last_error = event->error_code;
    return 0;
}

template <class F> bool without_errors(Display* display, F call) {
    std::lock_guard lock(error_mutex);
    XSync(display, False);
    last_error = 0;
    auto previous = XSetErrorHandler(trap_error);
    call();
    XSync(display, False);
    XSetErrorHandler(previous);
    return last_error == 0;
}

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

void draw_pointer(Display* display, const Area& area, Image& image) {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (!cursor) return;
    const int left = cursor->x - cursor->xhot - area.x;
    const int top = cursor->y - cursor->yhot - area.y;
    for (int y = 0; y < cursor->height; ++y) {
        const int ty = top + y;
        if (ty < 0 || ty >= image.height) continue;
        for (int x = 0; x < cursor->width; ++x) {
            const int tx = left + x;
            if (tx < 0 || tx >= image.width) continue;
            // Premultiplied ARGB in the low 32 bits of each element.
            const auto argb = static_cast<std::uint32_t>(cursor->pixels[y * cursor->width + x]);
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(ty) * image.width + tx) * 4];
            const unsigned source[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<std::uint8_t>(std::min(255u, source[c] + out[c] * (255 - alpha) / 255));
        }
    }
    XFree(cursor);
}

} // namespace

fw::Result<Area> window_area(Display* display, Window window) {
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0, y = 0;
    const bool ok = without_errors(display, [&] {
        if (!XGetWindowAttributes(display, window, &attributes)) return;
        XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    });
    if (!ok || attributes.map_state != IsViewable) return fw::fail("The window is no longer shown.");
    return Area{x, y, attributes.width, attributes.height};
}

fw::Result<Image> grab_area(Display* display, Area area, Pointer pointer) {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int screen_width = DisplayWidth(display, screen);
    const int screen_height = DisplayHeight(display, screen);
    const int left = std::max(0, area.x), top = std::max(0, area.y);
    const int right = std::min(screen_width, area.x + area.width),
              bottom = std::min(screen_height, area.y + area.height);

    if (area.width <= 0 || area.height <= 0) return fw::fail("The area is empty.");
    Image image{area.width, area.height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(area.width) * area.height * 4)};
    if (right > left && bottom > top) {
        std::unique_ptr<XImage, ImageDeleter> grabbed;
        without_errors(display, [&] {
            grabbed.reset(XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes, ZPixmap));
        });
        if (!grabbed) return fw::fail("The screen could not be read.");
        const bool packed = grabbed->bits_per_pixel == 32 && grabbed->red_mask == 0xFF0000 &&
                            grabbed->green_mask == 0xFF00 && grabbed->blue_mask == 0xFF;
        for (int y = 0; y < bottom - top; ++y) {
            std::uint8_t* out =
                &image.pixels[(static_cast<std::size_t>(y + top - area.y) * area.width + left - area.x) * 4];
            if (packed) {
                std::copy_n(reinterpret_cast<const std::uint8_t*>(grabbed->data + y * grabbed->bytes_per_line),
                            (right - left) * 4, out);
                for (int x = 0; x < right - left; ++x)
                    out[x * 4 + 3] = 0xFF;
                continue;
            }
            for (int x = 0; x < right - left; ++x, out += 4) {
                const unsigned long pixel = XGetPixel(grabbed.get(), x, y);
                out[0] = static_cast<std::uint8_t>((pixel & grabbed->blue_mask) * 255 / grabbed->blue_mask);
                out[1] = static_cast<std::uint8_t>((pixel & grabbed->green_mask) * 255 / grabbed->green_mask);
                out[2] = static_cast<std::uint8_t>((pixel & grabbed->red_mask) * 255 / grabbed->red_mask);
                out[3] = 0xFF;
            }
        }
    }
    if (pointer == Pointer::Drawn) draw_pointer(display, area, image);
    return image;
}

} // namespace native::capture
