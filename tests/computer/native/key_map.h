#pragma once
// Reading the test display's keyboard mapping as another client sees it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <xcb/xcb.h>

namespace computer_native_test {

// The codes of the display's keyboard mapping that hold any key symbol; -1 when the mapping cannot be read.
inline int mapped_key_codes() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    int mapped = -1;
    if (reply && reply->keysyms_per_keycode > 0) {
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        mapped = 0;
        for (int code = 0; code + reply->keysyms_per_keycode <= length; code += reply->keysyms_per_keycode)
            mapped += std::any_of(symbols + code, symbols + code + reply->keysyms_per_keycode,
                                  [](xcb_keysym_t symbol) { return symbol != 0; });
    }
    std::free(reply);
    xcb_disconnect(c);
    return mapped;
}

} // namespace computer_native_test
