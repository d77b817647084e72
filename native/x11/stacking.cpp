#include "native/x11/stacking.h"

#include "native/x11/makers.h"

#include <algorithm>

namespace native::x11 {

namespace {

constexpr std::string_view kNotShown = "The window is no longer shown.";
// Reparenting window managers nest a client one or two levels below the root; deeper is no top-level window.
constexpr int kMaxNesting = 16;

} // namespace

fw::Result<std::vector<StackedWindow>> shown_above(const Connection& connection, xcb_window_t window) {
    return TRY(stacking_of(connection, window)).above;
}

fw::Result<Stacking> stacking_of(const Connection& connection, xcb_window_t window) {
    xcb_connection_t* c = connection.get();
    const xcb_window_t root = connection.root();
    Reply<xcb_get_window_attributes_reply_t> own(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!own || own->map_state != XCB_MAP_STATE_VIEWABLE) return fw::fail(std::string(kNotShown));

    xcb_window_t top_level = window;
    for (int depth = 0;; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top_level), nullptr));
        if (!tree || depth == kMaxNesting) return fw::fail(std::string(kNotShown));
        if (tree->parent == root) break;
        top_level = tree->parent;
    }

    // The top level's own geometry is asked with the root's children: one round trip for both.
    xcb_get_geometry_cookie_t top_level_asked = xcb_get_geometry(c, top_level);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    Reply<xcb_get_geometry_reply_t> top_level_geometry(xcb_get_geometry_reply(c, top_level_asked, nullptr));
    if (!tree || !top_level_geometry) return fw::fail(std::string(kNotShown));
    const std::span<const xcb_window_t> children = children_of(tree.get());
    const auto found = std::ranges::find(children, top_level);
    if (found == children.end()) return fw::fail(std::string(kNotShown));
    Stacking stacking;
    const int top_level_border = top_level_geometry->border_width;
    stacking.area = {top_level_geometry->x, top_level_geometry->y, top_level_geometry->width + 2 * top_level_border,
                     top_level_geometry->height + 2 * top_level_border};

    // All questions first, then all answers: one round trip for the lot.
    struct Asked {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Asked> asked;
    for (auto child = found + 1; child != children.end(); ++child)
        asked.push_back({*child, xcb_get_window_attributes(c, *child), xcb_get_geometry(c, *child)});

    std::vector<StackedWindow>& above = stacking.above;
    for (const Asked& question : asked) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, question.attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, question.geometry, nullptr));
        // Gone in the meantime, hidden, or input-only: nothing of it is on the screen.
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        StackedWindow entry;
        entry.id = question.id;
        const int border = geometry->border_width;
        entry.area = {geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border};
        entry.override_redirect = attributes->override_redirect != 0;
        above.push_back(entry);
    }
    // Whose a popup is decides whether it may lie over the window: the server's word, asked for all at once.
    MakerQuery makers(c);
    std::vector<std::pair<StackedWindow*, std::size_t>> popups;
    for (StackedWindow& entry : above)
        if (entry.override_redirect) popups.emplace_back(&entry, makers.ask(entry.id));
    for (auto& [entry, asked] : popups)
        entry->pid = makers.answer(asked);
    return stacking;
}

} // namespace native::x11
