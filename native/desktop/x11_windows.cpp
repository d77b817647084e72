#include "native/desktop/x11_windows.h"

#include "native/x11/connection.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace native::desktop {

namespace {

using x11::intern;
using x11::Reply;

// Frame extents are written by the window manager, but any client may write them on its own window; none is wider
// than the screen. Window geometry lives in X's 16-bit coordinates.
constexpr std::int64_t kSmallestCoordinate = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kLargestCoordinate = std::numeric_limits<std::int16_t>::max();
constexpr std::int64_t kLargestSide = std::numeric_limits<std::uint16_t>::max();

std::string text_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    return x11::text_property(connection, window, name, type).value_or("");
}

using x11::word_property;

struct Atoms {
    xcb_atom_t client_list_stacking, active_window, pid, name, utf8_string, gtk_application_id, frame_extents,
        window_type, wm_state, net_wm_state, net_wm_state_hidden;
    explicit Atoms(xcb_connection_t* c)
        : client_list_stacking(intern(c, "_NET_CLIENT_LIST_STACKING")), active_window(intern(c, "_NET_ACTIVE_WINDOW")),
          pid(intern(c, "_NET_WM_PID")), name(intern(c, "_NET_WM_NAME")), utf8_string(intern(c, "UTF8_STRING")),
          gtk_application_id(intern(c, "_GTK_APPLICATION_ID")), frame_extents(intern(c, "_NET_FRAME_EXTENTS")),
          window_type(intern(c, "_NET_WM_WINDOW_TYPE")), wm_state(intern(c, "WM_STATE")),
          net_wm_state(intern(c, "_NET_WM_STATE")), net_wm_state_hidden(intern(c, "_NET_WM_STATE_HIDDEN")) {}
};

// Bottom to top, as both sources give them.
std::vector<xcb_window_t> client_windows(xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms) {
    auto stacking = word_property(connection, root, atoms.client_list_stacking, XCB_ATOM_WINDOW);
    if (!stacking.empty()) return std::vector<xcb_window_t>(stacking.begin(), stacking.end());
    // No EWMH window manager: the root's mapped children are the top-level windows.
    std::vector<xcb_window_t> windows;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    for (int index = 0; index < count; ++index) {
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[index]), nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
            windows.push_back(children[index]);
    }
    return windows;
}

} // namespace

bool x11_display_available() {
    return x11::Connection::open().has_value();
}

std::vector<WindowInfo> list_windows() {
    auto connection = x11::Connection::open();
    if (!connection) return {};
    return list_windows(connection->get(), connection->screen_number());
}

std::vector<WindowInfo> list_windows(xcb_connection_t* c, int screen_number) {
    std::vector<WindowInfo> windows;
    if (!c || xcb_connection_has_error(c)) return windows;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screen_number && screens.rem; ++index)
        xcb_screen_next(&screens);
    if (!screens.rem) return windows;
    xcb_window_t root = screens.data->root;
    const std::int64_t screen_width = screens.data->width_in_pixels;
    const std::int64_t screen_height = screens.data->height_in_pixels;
    Atoms atoms(c);

    auto active = word_property(c, root, atoms.active_window, XCB_ATOM_WINDOW);
    xcb_window_t focused = active.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : active.front();

    for (xcb_window_t id : client_windows(c, root, atoms)) {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        if (!geometry) continue; // gone since the list was read
        WindowInfo info;
        info.id = id;
        auto pid = word_property(c, id, atoms.pid, XCB_ATOM_CARDINAL);
        info.pid = pid.empty() ? 0 : x11::as_pid(pid.front());
        info.title = text_property(c, id, atoms.name, atoms.utf8_string);
        if (info.title.empty()) info.title = text_property(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        info.application_id = text_property(c, id, atoms.gtk_application_id, atoms.utf8_string);
        std::string wm_class = text_property(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        // Two NUL-terminated strings: the instance name, then the class.
        std::size_t split = wm_class.find('\0');
        info.class_name = wm_class.substr(0, split);
        if (split != std::string::npos) {
            std::string rest = wm_class.substr(split + 1);
            info.class_class = rest.substr(0, rest.find('\0'));
        }
        auto types = word_property(c, id, atoms.window_type, XCB_ATOM_ATOM);
        if (!types.empty()) info.type = x11::atom_name(c, types.front());

        Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
        std::int64_t x = origin ? origin->dst_x : geometry->x;
        std::int64_t y = origin ? origin->dst_y : geometry->y;
        std::int64_t width = geometry->width;
        std::int64_t height = geometry->height;
        // left, right, top, bottom
        auto extents = word_property(c, id, atoms.frame_extents, XCB_ATOM_CARDINAL);
        if (extents.size() == 4) {
            const std::int64_t left = std::min<std::int64_t>(extents[0], screen_width);
            const std::int64_t right = std::min<std::int64_t>(extents[1], screen_width);
            const std::int64_t top = std::min<std::int64_t>(extents[2], screen_height);
            const std::int64_t bottom = std::min<std::int64_t>(extents[3], screen_height);
            x -= left;
            y -= top;
            width += left + right;
            height += top + bottom;
        }
        info.x = static_cast<std::int32_t>(std::clamp(x, kSmallestCoordinate, kLargestCoordinate));
        info.y = static_cast<std::int32_t>(std::clamp(y, kSmallestCoordinate, kLargestCoordinate));
        info.width = static_cast<std::uint32_t>(std::min(width, kLargestSide));
        info.height = static_cast<std::uint32_t>(std::min(height, kLargestSide));
        info.focused = id == focused;
        auto states = word_property(c, id, atoms.net_wm_state, XCB_ATOM_ATOM);
        info.hidden = std::ranges::find(states, atoms.net_wm_state_hidden) != states.end();
        windows.push_back(std::move(info));
    }
    std::ranges::reverse(windows);
    return windows;
}

} // namespace native::desktop
