/*
 * Opens a connection to the X server over XCB and reads atoms, window properties and screen pixels
 * through it, with failures coming back as error results or empty values. The screen chosen while
 * connecting is the one whose pixels are read later. A property read is a request, a check of its
 * reply and, for 32-bit items, a conversion to words; callers can take these steps one by one to
 * send many requests before waiting, or use the combined functions at one round trip each. Reading
 * pixels checks the rectangle and the server's pixel layout before anything is written to the
 * destination.
 */
#include "native/x11/connection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace native::x11 {

namespace {

// The connection answers nothing when the server is gone; that is an error of its own, not an empty reply.
constexpr std::string_view kNoDisplay = "The display could not be opened.";
constexpr std::string_view kNotRead = "The screen could not be read.";

// Visuals are listed by depth, hence the two loops. The result points into the connection's setup
// data and must not be freed or outlive the connection.
const xcb_visualtype_t* find_visual(const xcb_screen_t* screen, xcb_visualid_t id) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == id) return visuals.data;
    return nullptr;
}

// The depth alone does not tell how pixels are stored: depth 24, for instance, commonly takes 32
// bits per pixel. The format gives that size and the row padding.
const xcb_format_t* find_format(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
        if (formats.data->depth == depth) return formats.data;
    return nullptr;
}

// One colour channel of a pixel, stretched to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // The mask must be one unbroken run of bits and not zero; `get_image` refuses zero masks. With
    // mask 0xF800 the shift is 11 and `top` is 31, so a value of 16 becomes 16 * 255 / 31 = 131,
    // and 31 becomes 255.
    const int shift = std::countr_zero(mask);
    const std::uint32_t top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / top);
}

} // namespace

// {0, 0, 100, 100} and {80, 90, 50, 50} share {80, 90, 20, 10}. Rectangles that only touch at an
// edge share nothing.
Area intersection(const Area& a, const Area& b) {
    const long left = std::max<long>(a.x, b.x), top = std::max<long>(a.y, b.y);
    const long right = std::min<long>(long(a.x) + a.width, long(b.x) + b.width);
    const long bottom = std::min<long>(long(a.y) + a.height, long(b.y) + b.height);
    if (right <= left || bottom <= top) return {int(left), int(top), 0, 0};
    return {int(left), int(top), int(right - left), int(bottom - top)};
}

fw::Result<Connection> Connection::open(const char* display_name) {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(display_name && *display_name ? display_name : nullptr, &screen_number);
    // xcb_connect never returns null: a failed connection is an object in an error state that must still be freed.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return fw::fail(std::string(kNoDisplay));
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The number comes from the display name, so ":0.1" asks for screen 1. If the server has fewer
    // screens, the iterator runs out and opening fails.
    for (int index = 0; index < screen_number && screens.rem; ++index)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return fw::fail(std::string(kNoDisplay));
    }
    // From here the `Connection` owns the handle; the error paths above must disconnect by hand.
    return Connection(connection, screen_number, screens.data);
}

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    // The 1 asks only for an existing atom, so a lookup never adds a name to the server. This
    // waits for a full round trip.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
    if (!reply) return {};
    // The name in the reply has no terminating zero, so its length must be given.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                       xcb_atom_t type, std::uint8_t format, std::uint32_t max_items) {
    // The length is counted in 32-bit units whatever the format.
    const std::uint32_t units = (max_items * (format / 8) + 3) / 4;
    return xcb_get_property(connection, 0, window, name, type, 0, units);
}

std::optional<std::string> property_value(const xcb_get_property_reply_t* reply, xcb_atom_t type, std::uint8_t format,
                                          std::uint32_t max_items) {
    // A missing property is answered with type none, not with an error, so a reply alone does not
    // prove that there is a value.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != format) return std::nullopt;
    if (type != XCB_ATOM_ANY && reply->type != type) return std::nullopt;
    const int length = xcb_get_property_value_length(reply);
    // The division needs a `format` of at least 8.
    if (length < 0 || length % (format / 8) != 0) return std::nullopt;
    const std::size_t kept =
        std::min<std::size_t>(static_cast<std::size_t>(length), std::size_t(max_items) * (format / 8));
    // The string is a copy, so the reply may be freed afterwards. It holds raw bytes and can
    // contain zeros.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)), kept);
}

namespace {

// The property's bytes when its type and item size are the expected ones.
std::optional<std::string> property_bytes(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                          xcb_atom_t type, std::uint8_t format, std::uint32_t max_items) {
    // `intern` gives none for a name the server does not know; no window can have it, so the round
    // trip is saved.
    if (name == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, ask_property(connection, window, name, type, format, max_items), nullptr));
    return property_value(reply.get(), type, format, max_items);
}

} // namespace

std::optional<std::string> text_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t max_items) {
    // The bytes come back as the other application wrote them, with no check of their encoding.
    return property_bytes(connection, window, name, type, 8, max_items);
}

std::vector<std::uint32_t> word_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t max_items) {
    // A missing property and an empty one both end as an empty list here.
    auto bytes = property_bytes(connection, window, name, type, 32, max_items);
    if (!bytes) return {};
    return words_of(*bytes);
}

std::vector<std::uint32_t> words_of(std::string_view bytes) {
    // Bytes beyond the last whole word are dropped: 10 bytes give 2 words. The copy also avoids
    // reading words from storage that need not be aligned for them.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    // An empty property has no storage to copy from or to.
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The result is a view into the reply, so `tree` must not be null and must outlive it. With 70,000
// children the 16-bit count would read 4,464, while `length` still says 70,000.
std::span<const xcb_window_t> children_of(const xcb_query_tree_reply_t* tree) {
    // After the reply's 32 bytes, `length` words of 4 bytes: one window each.
    return {xcb_query_tree_children(tree), tree->length};
}

pid_t as_pid(std::uint32_t word) {
    // 4,294,967,295 becomes 0 here; a plain cast would make it -1.
    return word > std::uint32_t(std::numeric_limits<pid_t>::max()) ? 0 : static_cast<pid_t>(word);
}

ServerGrab::ServerGrab(xcb_connection_t* connection) : connection_(connection) {
    xcb_grab_server(connection_);
}

ServerGrab::~ServerGrab() {
    // Ungrabbing only puts the request into the output buffer. Without the flush it could stay
    // there while the other clients go on waiting.
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
}

fw::Result<> get_image(const Connection& connection, const Area& source, std::uint8_t* destination,
                       std::size_t stride) {
    xcb_connection_t* c = connection.get();
    // A rectangle that reaches past the screen is refused, not clipped: on a screen 1920 wide, x
    // 1900 with width 40 shares only 20 columns and fails. X itself would answer such a request
    // with an error.
    if (source.width <= 0 || source.height <= 0 || intersection(source, connection.screen_area()) != source)
        return fw::fail(std::string(kNotRead));
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), static_cast<std::int16_t>(source.x),
                      static_cast<std::int16_t>(source.y), static_cast<std::uint16_t>(source.width),
                      static_cast<std::uint16_t>(source.height), ~0u),
        &error));
    // Takes over the error so that it is freed on every way out; `error` stays usable for the test
    // below.
    Reply<xcb_generic_error_t> held_error(error);
    if (!reply || error) return fw::fail(std::string(kNotRead));

    const xcb_setup_t* setup = xcb_get_setup(c);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int index = 0; index < connection.screen_number() && screens.rem; ++index)
        xcb_screen_next(&screens);
    // Falls back to the root window's visual when the reply names none.
    const xcb_visualtype_t* visual =
        find_visual(screens.data, reply->visual ? reply->visual : screens.data->root_visual);
    const xcb_format_t* format = find_format(setup, reply->depth);
    // Only true colour keeps the channels in the pixel itself; in the indexed classes it is a
    // colour map index. The masks must not be zero because `channel` divides by them.
    if (!visual || !format || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || !visual->red_mask ||
        !visual->green_mask || !visual->blue_mask)
        return fw::fail(std::string(kNotRead));
    const int bytes_per_pixel = format->bits_per_pixel / 8;
    if (format->bits_per_pixel % 8 != 0 || bytes_per_pixel < 2 || bytes_per_pixel > 4 || format->scanline_pad < 8)
        return fw::fail(std::string(kNotRead));
    const std::size_t row_bits = std::size_t(source.width) * format->bits_per_pixel;
    // Rows are padded to whole scanline units: 5 pixels of 24 bits are 120 bits, which with a pad
    // of 32 round up to 128 bits, or 16 bytes.
    const std::size_t row_bytes =
        (row_bits + format->scanline_pad - 1) / format->scanline_pad * format->scanline_pad / 8;
    const auto* data = xcb_get_image_data(reply.get());
    // Checked before the copy, so the loops below cannot read past the end of the reply.
    if (std::size_t(xcb_get_image_data_length(reply.get())) < row_bytes * source.height)
        return fw::fail(std::string(kNotRead));

    const bool little_endian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // In this layout the bytes already lie as B, G, R and a filler, so rows can be copied whole.
    // The filler has no defined value and is overwritten to make the pixel opaque.
    const bool packed = little_endian && bytes_per_pixel == 4 && visual->red_mask == 0xFF0000 &&
                        visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* in = data + std::size_t(y) * row_bytes;
        std::uint8_t* out = destination + std::size_t(y) * stride;
        if (packed) {
            std::memcpy(out, in, std::size_t(source.width) * 4);
            for (int x = 0; x < source.width; ++x)
                out[x * 4 + 3] = 0xFF;
            continue;
        }
        for (int x = 0; x < source.width; ++x, in += bytes_per_pixel, out += 4) {
            std::uint32_t pixel = 0;
            // Builds the pixel by the server's byte order, whatever the host's own is: bytes 0x12
            // 0x34 give 0x3412 from a little-endian server and 0x1234 from a big-endian one.
            for (int byte = 0; byte < bytes_per_pixel; ++byte)
                pixel |= std::uint32_t(in[little_endian ? byte : bytes_per_pixel - 1 - byte]) << (8 * byte);
            out[0] = channel(pixel, visual->blue_mask);
            out[1] = channel(pixel, visual->green_mask);
            out[2] = channel(pixel, visual->red_mask);
            out[3] = 0xFF;
        }
    }
    return {};
}

} // namespace native::x11
