#include "native/desktop/x11_windows.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <xcb/xcb.h>

namespace native::desktop {

namespace {

// XCB rather than Xlib: its errors come back as values on our own connection, so a window that disappears while we
// read it cannot reach the process-wide Xlib error handler that GTK installs.
struct ConnectionClose {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};
template <class T> using Reply = std::unique_ptr<T, Free>;

// Property values longer than this are cut: titles and identifiers are short.
constexpr std::uint32_t kMaxPropertyWords = 4096;

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

Reply<xcb_get_property_reply_t> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, kMaxPropertyWords), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
    return reply;
}

std::string text_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto reply = property(connection, window, name, type);
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::vector<std::uint32_t> word_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type) {
    auto reply = property(connection, window, name, type);
    if (!reply || reply->format != 32) return {};
    const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(reply.get()) / 4);
}

std::string atom_name(xcb_connection_t* connection, xcb_atom_t value) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, value), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

struct Atoms {
    xcb_atom_t client_list_stacking, active_window, pid, name, utf8_string, gtk_application_id, frame_extents,
        window_type, wm_state, net_wm_state, net_wm_state_hidden;
    explicit Atoms(xcb_connection_t* c)
        : client_list_stacking(atom(c, "_NET_CLIENT_LIST_STACKING")), active_window(atom(c, "_NET_ACTIVE_WINDOW")),
          pid(atom(c, "_NET_WM_PID")), name(atom(c, "_NET_WM_NAME")), utf8_string(atom(c, "UTF8_STRING")),
          gtk_application_id(atom(c, "_GTK_APPLICATION_ID")), frame_extents(atom(c, "_NET_FRAME_EXTENTS")),
          window_type(atom(c, "_NET_WM_WINDOW_TYPE")), wm_state(atom(c, "WM_STATE")),
          net_wm_state(atom(c, "_NET_WM_STATE")), net_wm_state_hidden(atom(c, "_NET_WM_STATE_HIDDEN")) {}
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
    Connection connection(xcb_connect(nullptr, nullptr));
    return connection && !xcb_connection_has_error(connection.get());
}

std::vector<WindowInfo> list_windows() {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    return list_windows(connection.get(), screen_number);
}

std::vector<WindowInfo> list_windows(xcb_connection_t* c, int screen_number) {
    std::vector<WindowInfo> windows;
    if (!c || xcb_connection_has_error(c)) return windows;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screen_number && screens.rem; ++index)
        xcb_screen_next(&screens);
    if (!screens.rem) return windows;
    xcb_window_t root = screens.data->root;
    Atoms atoms(c);

    auto active = word_property(c, root, atoms.active_window, XCB_ATOM_WINDOW);
    xcb_window_t focused = active.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : active.front();

    for (xcb_window_t id : client_windows(c, root, atoms)) {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        if (!geometry) continue; // gone since the list was read
        WindowInfo info;
        info.id = id;
        auto pid = word_property(c, id, atoms.pid, XCB_ATOM_CARDINAL);
        info.pid = pid.empty() ? 0 : static_cast<pid_t>(pid.front());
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
        if (!types.empty()) info.type = atom_name(c, types.front());

        Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
        info.x = origin ? static_cast<std::int32_t>(origin->dst_x) : geometry->x;
        info.y = origin ? static_cast<std::int32_t>(origin->dst_y) : geometry->y;
        info.width = geometry->width;
        info.height = geometry->height;
        // left, right, top, bottom
        auto extents = word_property(c, id, atoms.frame_extents, XCB_ATOM_CARDINAL);
        if (extents.size() == 4) {
            info.x -= static_cast<std::int32_t>(extents[0]);
            info.y -= static_cast<std::int32_t>(extents[2]);
            info.width += extents[0] + extents[1];
            info.height += extents[2] + extents[3];
        }
        info.focused = id == focused;
        auto states = word_property(c, id, atoms.net_wm_state, XCB_ATOM_ATOM);
        info.hidden = std::ranges::find(states, atoms.net_wm_state_hidden) != states.end();
        windows.push_back(std::move(info));
    }
    std::ranges::reverse(windows);
    return windows;
}

} // namespace native::desktop
