/*
 * Copies pixels of the root window into an Image and hides the parts that belong to other windows.
 * window_area finds a window's rectangle, and grab_area reads the on-screen part of a rectangle
 * and can blend the pointer over it. grab_window collects the covering windows and the pixels
 * under one server grab, then lets blank_covered grey out the covered parts. Areas are in root
 * coordinates, so a position in the image is the root position minus the area's origin.
 */
#include "native/capture/x11_grab.h"

#include <algorithm>
#include <xcb/xfixes.h>

namespace native::capture {

namespace {

constexpr std::string_view kNotShown = "The window is no longer shown.";
constexpr std::string_view kEmptyArea = "The area is empty.";
constexpr std::string_view kLargerThanScreen = "The area is larger than the screen.";

using x11::Reply;

// The cast comes first so that the product is not computed in int. In an image 100 wide, x 3 and y
// 2 give (200 + 3) * 4 = 812. The caller keeps x and y inside the image.
std::size_t pixel_offset(const Image& image, int x, int y) {
    return (static_cast<std::size_t>(y) * image.width + x) * 4;
}

// The pointer is optional: without the extension, a version reply or a complete cursor image, the
// picture stays as it was and no error is reported.
void draw_pointer(xcb_connection_t* c, const Area& area, Image& image) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!extension || !extension->present) return;
    // The server answers XFixes requests only after the client has said which version it speaks.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!version) return;
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor) return;
    const int width = cursor->width, height = cursor->height;
    // The length counts 32-bit pixels; with fewer than width * height of them the loop below would
    // read past the reply.
    if (xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()) < width * height) return;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The cursor's position is that of its hot spot, so the hot spot is subtracted to reach the
    // image's corner. With x 500, xhot 4 and an area starting at 300, left is 196.
    const int left = cursor->x - cursor->xhot - area.x;
    const int top = cursor->y - cursor->yhot - area.y;
    for (int y = 0; y < height; ++y) {
        const int ty = top + y;
        if (ty < 0 || ty >= image.height) continue;
        for (int x = 0; x < width; ++x) {
            const int tx = left + x;
            if (tx < 0 || tx >= image.width) continue;
            // Premultiplied ARGB.
            const std::uint32_t argb = pixels[y * width + x];
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = &image.pixels[pixel_offset(image, tx, ty)];
            // Split into B, G, R to match the order of the image's bytes; the image's own alpha
            // byte is left alone.
            const unsigned source[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
            // The source is already multiplied by its alpha, so only the pixel below is scaled.
            // Alpha 128, source 100 and 200 below give 100 + 200 * 127 / 255 = 199. The minimum
            // stops a source brighter than its alpha from wrapping round.
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<std::uint8_t>(std::min(255u, source[c] + out[c] * (255 - alpha) / 255));
        }
    }
}

} // namespace

fw::Result<Area> window_area(const x11::Connection& connection, xcb_window_t window) {
    xcb_connection_t* c = connection.get();
    // All three requests are sent before the first reply is awaited, which costs one round trip
    // instead of three.
    auto attributes_cookie = xcb_get_window_attributes(c, window);
    auto geometry_cookie = xcb_get_geometry(c, window);
    // The geometry's own x and y are relative to the parent, which may be a frame, so the window's
    // inner corner is translated to the root instead.
    auto origin_cookie = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
    // A window that is mapped inside an unmapped parent is not viewable either, and counts as not
    // shown.
    if (!attributes || !geometry || !origin || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return fw::fail(std::string(kNotShown));
    return Area{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

fw::Result<Image> grab_area(const x11::Connection& connection, Area area, Pointer pointer) {
    if (area.width <= 0 || area.height <= 0) return fw::fail(std::string(kEmptyArea));
    const Area screen = connection.screen_area();
    // Refused before the buffer is allocated, so the screen's size bounds the memory taken.
    if (area.width > screen.width || area.height > screen.height) return fw::fail(std::string(kLargerThanScreen));
    Image image{area.width, area.height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(area.width) * area.height * 4)};
    // An area at x -50, 200 wide, keeps 150 columns from screen x 0, and they are written from
    // image column 50. The row stride stays that of the whole area, so the rows line up.
    const Area visible = x11::intersection(area, screen);
    if (visible.width > 0 && visible.height > 0)
        TRY(x11::get_image(connection, visible,
                           &image.pixels[pixel_offset(image, visible.x - area.x, visible.y - area.y)],
                           static_cast<std::size_t>(area.width) * 4));
    // Comes after the copy, which would otherwise overwrite the pointer.
    if (pointer == Pointer::Drawn) draw_pointer(connection.get(), area, image);
    return image;
}

// Only the origin of `image_area` is used; the size comes from the image itself.
std::size_t blank_covered(Image& image, const Area& image_area, std::span<const Area> covered, const Area& screen) {
    const Area frame{0, 0, image.width, image.height};
    const Area on_screen =
        x11::intersection(frame, {screen.x - image_area.x, screen.y - image_area.y, screen.width, screen.height});
    // Most windows lie under nothing: what is shown is then what lies on the screen, without a mask of every pixel.
    const bool uncovered = std::ranges::none_of(covered, [&](const Area& cover) {
        const Area part =
            x11::intersection(frame, {cover.x - image_area.x, cover.y - image_area.y, cover.width, cover.height});
        return part.width > 0 && part.height > 0;
    });
    if (uncovered) return static_cast<std::size_t>(on_screen.width) * on_screen.height;
    // One byte per pixel, 1 while it is on the screen and uncovered. Subtracting the covers' sizes
    // instead would count a pixel under two of them twice.
    std::vector<std::uint8_t> shown(static_cast<std::size_t>(image.width) * image.height, 0);
    for (int y = on_screen.y; y < on_screen.y + on_screen.height; ++y)
        std::fill_n(&shown[static_cast<std::size_t>(y) * image.width + on_screen.x], on_screen.width, 1);
    for (const Area& cover : covered) {
        const Area part =
            x11::intersection(frame, {cover.x - image_area.x, cover.y - image_area.y, cover.width, cover.height});
        for (int y = part.y; y < part.y + part.height; ++y) {
            std::fill_n(&shown[static_cast<std::size_t>(y) * image.width + part.x], part.width, 0);
            for (int x = part.x; x < part.x + part.width; ++x)
                std::copy_n(kCoveredPixel, 4, &image.pixels[pixel_offset(image, x, y)]);
        }
    }
    return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), 1));
}

// The answer matches a picture only if the caller holds the server grab across both reads, as
// grab_window does.
fw::Result<std::vector<Area>> covering_areas(const x11::Connection& connection, xcb_window_t window,
                                             const MayShow& may_show) {
    std::vector<Area> covered;
    for (const x11::StackedWindow& above : TRY(x11::shown_above(connection, window)))
        if (!may_show(above)) covered.push_back(above.area);
    return covered;
}

fw::Result<WindowPicture> grab_window(const x11::Connection& connection, xcb_window_t window, Area area,
                                      const MayShow& may_show) {
    std::vector<Area> covered;
    WindowPicture picture;
    {
        // The grab lasts for this block only: other clients wait during the two reads, but not
        // during the blanking, which works on our own copy.
        x11::ServerGrab grab(connection.get());
        covered = TRY(covering_areas(connection, window, may_show));
        picture.image = TRY(grab_area(connection, area, Pointer::Left_out));
    }
    picture.shown = blank_covered(picture.image, area, covered, connection.screen_area()) > 0;
    return picture;
}

} // namespace native::capture
