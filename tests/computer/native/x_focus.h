#pragma once
// Giving a window the input focus on the test's display, as a user's click on it would.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <xcb/xcb.h>

namespace computer_native_test {

// Asks the window manager to activate the window and waits until it is the active one: tests share one display.
inline bool activate(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_ACTIVE_WINDOW";
    auto* atom_reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    xcb_atom_t active = atom_reply->atom;
    std::free(atom_reply);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = active;
    message.data.data32[0] = 2; // a pager's request: honoured at once
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    bool done = false;
    for (int attempt = 0; attempt < 100 && !done; ++attempt) {
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        done = reply && xcb_get_property_value_length(reply) == 4 &&
               *static_cast<std::uint32_t*>(xcb_get_property_value(reply)) == window;
        // The toolkit may give the focus to a window inside its top-level window.
        auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        xcb_window_t current = focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(focus);
        bool inside = false;
        for (int depth = 0; depth < 16 && current > 1 && current != root && !inside; ++depth) {
            inside = current == window;
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr);
            current = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            std::free(tree);
        }
        done = done && inside;
        std::free(reply);
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xcb_disconnect(c);
    return done;
}

} // namespace computer_native_test
