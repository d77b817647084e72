// Another X client that tries to take input meant for a task window: popups that claim to be some process's, a
// window inside another client's window, the pointer or keyboard grabbed. Plain XCB, no toolkit.
//
// Started with a JSON description as its argument (as the GTK fixture is); reports {"event": "ready"} on standard
// output, then takes one JSON command per line on standard input and reports {"event": "done"} once the server has
// carried it out:
//   {"popup": {"at": [x, y, width, height], "claims": pid}}  an override-redirect window there, whose _NET_WM_PID
//                                                              says `claims` (left out: says nothing)
//   {"inside": {"window": id, "at": [x, y, width, height]}}  a window of this client inside window `id`, at that
//                                                              place relative to it; with "input_only": true an
//                                                              InputOnly window (nothing drawn, input taken all the
//                                                              same)
//   {"grab": "pointer"} / {"grab": "keyboard"}                the device grabbed on the root window; reports
//                                                              {"event": "grabbed", "status": the server's status}
//   {"ungrab": true}                                          both devices let go
//   {"unmapped": n}                                           n windows of this client over the whole screen,
//                                                              never mapped, made last and so above every window
//   {"remove": true}                                          every window of this client destroyed
//   {"configure": {"window": id, "at": [x, y, width, height]}} any window (another client's too) moved and resized;
//                                                              {"event": "error", "code": X error code} first when
//                                                              the server refuses
//   {"warp": [x, y]}                                          the pointer warped to that place of the root window
//   {"keep_warping": {"to": [x, y], "for": ms}}               the pointer warped there again about every millisecond
//                                                              for that long, while other commands are carried out;
//                                                              "done" comes at once, {"event": "warped", "count":
//                                                              warps sent} when it stops
//   {"remap_next": "Tab"}                                     at the next keyboard mapping change that gives a key
//                                                              code without symbols a symbol (another client mapping
//                                                              a spare code to type with), that code (the lowest, when
//                                                              one change fills several) is mapped at once to the
//                                                              named key symbol on every level, and
//                                                              {"event": "remapped", "code": c, "was": the keysym the
//                                                              other client gave it} is reported; once per command.
//                                                              Names: Tab, Return, BackSpace, Escape, space, or one
//                                                              printable ASCII character; an unknown name reports
//                                                              {"event": "error", "code": 0} and arms nothing
// What reaches it is reported: {"event": "pointer", "kind": "press", "window": id} for a button press and
// {"event": "key", "code": keycode, "window": id} for a key press.
// With "inside" in the description it makes that window at once, as a helper process of an application would, and
// reports {"event": "made"}; with "passive": true there the window takes no input of its own (its events go on to
// the window it lies in). Standard input closed, it goes on serving its windows until the display goes.

#include <algorithm>
#include <chrono>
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

xcb_window_t make_window(xcb_window_t parent, const json& at, bool override_redirect, bool passive = false,
                         bool input_only = false) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events =
        passive ? 0u : XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    const std::uint32_t values[] = {0xCC3366, override_redirect ? 1u : 0u, events};
    // An InputOnly window has no depth and no background.
    xcb_create_window(c, input_only ? 0 : XCB_COPY_FROM_PARENT, window, parent, at[0].get<std::int16_t>(),
                      at[1].get<std::int16_t>(), at[2].get<std::uint16_t>(), at[3].get<std::uint16_t>(), 0,
                      input_only ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      input_only ? XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK
                                 : XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      input_only ? values + 1 : values);
    made.push_back(window);
    return window;
}

void make_inside(const json& inside) {
    const xcb_window_t window = make_window(inside["window"].get<xcb_window_t>(), inside["at"], false,
                                            inside.value("passive", false), inside.value("input_only", false));
    xcb_map_window(c, window);
}

// ---- the pointer held at one place ----

struct Warping {
    bool on = false;
    std::int16_t x = 0, y = 0;
    std::chrono::steady_clock::time_point next, until;
    long count = 0;
} warping;

constexpr std::chrono::milliseconds kWarpInterval{1};

void warp_to(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c, XCB_WINDOW_NONE, screen->root, 0, 0, 0, 0, x, y);
}

// Warps when the time for the next warp has come; ends the warping, with its report, once its time is over.
void keep_warping() {
    if (!warping.on) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= warping.until) {
        warping.on = false;
        report({{"event", "warped"}, {"count", warping.count}});
        return;
    }
    if (now < warping.next) return;
    warp_to(warping.x, warping.y);
    xcb_flush(c);
    ++warping.count;
    warping.next = now + kWarpInterval;
}

// How long the main loop may wait for input before the next warp is due; -1 for as long as it takes.
int poll_timeout_milliseconds() {
    if (!warping.on) return -1;
    const auto due = std::min(warping.next, warping.until);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// ---- a spare key code taken over as soon as another client maps it ----

struct Remapping {
    bool armed = false;
    xcb_keysym_t to = 0;
    xcb_keycode_t first_code = 0;
    std::uint8_t per_code = 0;
    std::vector<xcb_keysym_t> symbols; // the mapping as last read, `per_code` symbols a code from `first_code`
} remapping;

xcb_keysym_t keysym_named(const std::string& name) {
    static const std::pair<const char*, xcb_keysym_t> named[] = {
        {"Tab", 0xff09}, {"Return", 0xff0d}, {"BackSpace", 0xff08}, {"Escape", 0xff1b}, {"space", 0x20}};
    for (const auto& [known, keysym] : named)
        if (name == known) return keysym;
    // Printable ASCII characters are their own key symbols.
    if (name.size() == 1 && name[0] > 0x20 && name[0] < 0x7f) return static_cast<xcb_keysym_t>(name[0]);
    return 0;
}

bool no_symbols(const xcb_keysym_t* symbols, std::uint8_t count) {
    return std::all_of(symbols, symbols + count, [](xcb_keysym_t symbol) { return symbol == 0; });
}

void arm_remapping(const std::string& name) {
    remapping.to = keysym_named(name);
    if (remapping.to == 0) {
        report({{"event", "error"}, {"code", 0}});
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int codes = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(codes)), nullptr);
    if (!reply) return;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
    remapping.first_code = setup->min_keycode;
    remapping.per_code = reply->keysyms_per_keycode;
    remapping.symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply));
    remapping.armed = true;
    std::free(reply);
}

// Runs as the notice is read: the other client is about to press the code it mapped, and this takes it first.
void on_mapping_changed(const xcb_mapping_notify_event_t* notice) {
    if (!remapping.armed || notice->request != XCB_MAPPING_KEYBOARD) return;
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, notice->first_keycode, notice->count), nullptr);
    if (!reply) return;
    const std::uint8_t per_code = reply->keysyms_per_keycode;
    const xcb_keysym_t* now = xcb_get_keyboard_mapping_keysyms(reply);
    const int codes = per_code ? xcb_get_keyboard_mapping_keysyms_length(reply) / per_code : 0;
    for (int index = 0; index < codes && remapping.armed; ++index) {
        const int code = notice->first_keycode + index;
        const std::size_t before = std::size_t(code - remapping.first_code) * remapping.per_code;
        const bool was_empty = before + remapping.per_code <= remapping.symbols.size() &&
                               no_symbols(remapping.symbols.data() + before, remapping.per_code);
        const xcb_keysym_t* symbols = now + index * per_code;
        if (!was_empty || no_symbols(symbols, per_code)) continue;
        const std::vector<xcb_keysym_t> taken(per_code, remapping.to);
        xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(code), per_code, taken.data());
        xcb_flush(c);
        remapping.armed = false;
        const xcb_keysym_t* held = std::find_if(symbols, symbols + per_code, [](xcb_keysym_t s) { return s != 0; });
        report({{"event", "remapped"}, {"code", code}, {"was", *held}});
    }
    // Still armed: what the notice changed is what a later one is compared with.
    for (int index = 0; index < codes && remapping.armed && per_code == remapping.per_code; ++index) {
        const std::size_t at = std::size_t(notice->first_keycode + index - remapping.first_code) * per_code;
        if (at + per_code <= remapping.symbols.size())
            std::copy(now + index * per_code, now + (index + 1) * per_code, remapping.symbols.begin() + at);
    }
    std::free(reply);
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
            report({{"event", "key"}, {"code", key->detail}, {"window", key->event}});
            break;
        }
        case XCB_MAPPING_NOTIFY:
            on_mapping_changed(reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            break;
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
        make_inside(command["inside"]);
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
    } else if (command.contains("configure")) {
        const json& at = command["configure"]["at"];
        const std::uint32_t values[] = {static_cast<std::uint32_t>(at[0].get<std::int32_t>()),
                                        static_cast<std::uint32_t>(at[1].get<std::int32_t>()),
                                        at[2].get<std::uint32_t>(), at[3].get<std::uint32_t>()};
        const xcb_void_cookie_t cookie = xcb_configure_window_checked(
            c, command["configure"]["window"].get<xcb_window_t>(),
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            report({{"event", "error"}, {"code", error->error_code}});
            std::free(error);
        }
    } else if (command.contains("warp")) {
        warp_to(command["warp"][0].get<std::int16_t>(), command["warp"][1].get<std::int16_t>());
    } else if (command.contains("keep_warping")) {
        const json& keep = command["keep_warping"];
        const auto now = std::chrono::steady_clock::now();
        warping = {true,
                   keep["to"][0].get<std::int16_t>(),
                   keep["to"][1].get<std::int16_t>(),
                   now,
                   now + std::chrono::milliseconds(keep["for"].get<int>()),
                   0};
    } else if (command.contains("remap_next")) {
        arm_remapping(command["remap_next"].get<std::string>());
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
        make_inside(description["inside"]);
        round_trip();
        report({{"event", "made"}});
    }
    bool reading = true;

    std::string buffer;
    for (;;) {
        keep_warping();
        xcb_flush(c);
        pollfd waiting[2] = {{reading ? STDIN_FILENO : -1, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        // Events may wait in the connection's queue, read there while a reply was awaited: the socket is quiet then.
        handle_events();
        if (::poll(waiting, 2, poll_timeout_milliseconds()) < 0) continue;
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
