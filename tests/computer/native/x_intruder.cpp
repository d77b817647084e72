// Another X client that tries to take input meant for a task window: popups that claim to be some process's, a
// window inside another client's window, the pointer or keyboard grabbed. Plain XCB, no toolkit.
//
// Started with a JSON description as its argument (as the GTK fixture is); reports {"event": "ready"} on standard
// output, then takes one JSON command per line on standard input and reports {"event": "done"} once the server has
// carried it out:
//   {"popup": {"at": [x, y, width, height], "claims": pid}}  an override-redirect window there, whose _NET_WM_PID
//                                                              says `claims` (left out: says nothing)
//   {"inside": {"window": id, "at": [x, y, width, height]}}  a window of this client inside window `id`, at that
//                                                              place relative to it
//   {"grab": "pointer"} / {"grab": "keyboard"}                the device grabbed on the root window; reports
//                                                              {"event": "grabbed", "status": the server's status}
//   {"ungrab": true}                                          both devices let go
//   {"unmapped": n}                                           n windows of this client over the whole screen,
//                                                              never mapped, made last and so above every window
//   {"remove": true}                                          every window of this client destroyed
// What reaches it is reported: {"event": "pointer", "kind": "press", "window": id} for a button press and
// {"event": "key", "code": keycode} for a key press.
// With "inside" in the description it makes that window at once, as a helper process of an application would, and
// reports {"event": "made"}; with "passive": true there the window takes no input of its own (its events go on to
// the window it lies in). Standard input closed, it goes on serving its windows until the display goes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using nlohmann::json;

void report(const json& value) {
    std::cout << value.dump() << std::endl;
}

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;
std::vector<xcb_window_t> made;

xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Waits, handling what else arrives, until the server has carried out everything sent so far.
void round_trip() {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_window_t make_window(xcb_window_t parent, const json& at, bool override_redirect, bool passive = false) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {
        0xCC3366, override_redirect ? 1u : 0u,
        passive ? 0u : XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent, at[0].get<std::int16_t>(), at[1].get<std::int16_t>(),
                      at[2].get<std::uint16_t>(), at[3].get<std::uint16_t>(), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    made.push_back(window);
    return window;
}

void handle_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        switch (event->response_type & 0x7F) {
        case XCB_BUTTON_PRESS: {
            auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
            report({{"event", "pointer"}, {"kind", "press"}, {"window", press->event}});
            break;
        }
        case XCB_KEY_PRESS: {
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            report({{"event", "key"}, {"code", key->detail}});
            break;
        }
        default:
            break;
        }
        std::free(event);
    }
}

void carry_out(const json& command) {
    if (command.contains("popup")) {
        const json& popup = command["popup"];
        const xcb_window_t window = make_window(screen->root, popup["at"], true);
        if (popup.contains("claims")) {
            const std::uint32_t claimed = popup["claims"].get<std::uint32_t>();
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                                &claimed);
        }
        xcb_map_window(c, window);
    } else if (command.contains("inside")) {
        const json& inside = command["inside"];
        const xcb_window_t window =
            make_window(inside["window"].get<xcb_window_t>(), inside["at"], false, inside.value("passive", false));
        xcb_map_window(c, window);
    } else if (command.contains("grab")) {
        std::uint8_t status = 255;
        if (command["grab"] == "pointer") {
            xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
                c,
                xcb_grab_pointer(c, 0, screen->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                 XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                nullptr);
            if (reply) status = reply->status;
            std::free(reply);
        } else {
            xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
                c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr);
            if (reply) status = reply->status;
            std::free(reply);
        }
        report({{"event", "grabbed"}, {"status", status}});
    } else if (command.contains("ungrab")) {
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    } else if (command.contains("unmapped")) {
        const json whole_screen = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        for (int left = command["unmapped"].get<int>(); left > 0; --left)
            make_window(screen->root, whole_screen, false);
    } else if (command.contains("remove")) {
        for (xcb_window_t window : made)
            xcb_destroy_window(c, window);
        made.clear();
    }
    round_trip();
    report({{"event", "done"}});
}

} // namespace

int main(int argc, char** argv) {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const json description = argc > 1 ? json::parse(argv[1], nullptr, false) : json::object();
    report({{"event", "ready"}, {"pid", static_cast<long>(::getpid())}});
    if (description.is_object() && description.contains("inside")) {
        const json& inside = description["inside"];
        const xcb_window_t window =
            make_window(inside["window"].get<xcb_window_t>(), inside["at"], false, inside.value("passive", false));
        xcb_map_window(c, window);
        round_trip();
        report({{"event", "made"}});
    }
    bool reading = true;

    std::string buffer;
    for (;;) {
        xcb_flush(c);
        pollfd waiting[2] = {{reading ? STDIN_FILENO : -1, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) continue;
        if (xcb_connection_has_error(c)) return 1;
        handle_events();
        if (waiting[0].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                reading = false;
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                json command = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (!command.is_discarded()) carry_out(command);
                handle_events();
            }
        }
    }
}
