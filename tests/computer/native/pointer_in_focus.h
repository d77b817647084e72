#pragma once
// Another program's window under the pointer inside the window that holds the input focus: the X server gives keys
// to the window under the pointer when that lies inside the focused window.

#include "support/fixture_app.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <xcb/xcb.h>

namespace computer_native_test {

using testing_support::FixtureApp;
using json = nlohmann::json;

// The window that holds the input focus now, with its place on the screen and its parent.
struct FocusedWindow {
    xcb_window_t id = XCB_WINDOW_NONE;
    xcb_window_t parent = XCB_WINDOW_NONE;
    int x = 0, y = 0, width = 0, height = 0; // x and y relative to the parent
    int root_x = 0, root_y = 0;
};
inline std::optional<FocusedWindow> focused_window() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<FocusedWindow> found;
    auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (focus && focus->focus > 1) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, focus->focus), nullptr);
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, focus->focus), nullptr);
        auto* place =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, focus->focus, root, 0, 0), nullptr);
        if (geometry && tree && place)
            found = FocusedWindow{focus->focus,    tree->parent,     geometry->x,  geometry->y,
                                  geometry->width, geometry->height, place->dst_x, place->dst_y};
        std::free(geometry);
        std::free(tree);
        std::free(place);
    }
    std::free(focus);
    xcb_disconnect(c);
    return found;
}

// Puts an input-only window of `other` over the whole window that holds the focus, and the pointer in its middle:
// the X server gives keys to the window under the pointer when that lies inside the focused window. A toolkit that
// keeps the focus on a small window of its own (GTK's focus window, a pixel outside its view) has that window made
// as large as the `area` of the task window first, which any client may do. Answers what puts the focused window
// back as it was, or nothing when it could not be done.
inline std::optional<std::function<void()>> window_under_pointer_in_focus(FixtureApp& other, const json& area) {
    std::optional<FocusedWindow> focus = focused_window();
    if (!focus) return std::nullopt;
    std::function<void()> restore = [] {};
    if (focus->width < 50 || focus->height < 50) {
        const FocusedWindow was = *focus;
        const int width = area["width"].get<int>(), height = area["height"].get<int>();
        if (!other.command({{"configure", {{"window", was.id}, {"at", {0, 0, width, height}}}}})) return std::nullopt;
        restore = [&other, was] {
            other.command({{"configure", {{"window", was.id}, {"at", {was.x, was.y, was.width, was.height}}}}});
        };
        focus = focused_window();
        if (!focus || focus->id != was.id) return std::nullopt;
    }
    if (!other.command(
            {{"inside", {{"window", focus->id}, {"at", {0, 0, focus->width, focus->height}}, {"input_only", true}}}}) ||
        !other.command({{"warp", {focus->root_x + focus->width / 2, focus->root_y + focus->height / 2}}}))
        return std::nullopt;
    return restore;
}

} // namespace computer_native_test
