#pragma once
// The spare key codes that typing maps characters onto: codes no key of the keyboard holds, each mapped to one
// character's key symbol for as long as a typing needs it. The keyboard mapping is the server's, shared by every
// application, and an application translates a key with the mapping it holds when it reads the key. So a code's new
// character must have been taken in by the application before the first key on it goes out, and the code keeps that
// character until the application has read those keys. The codes are the process's, shared by every typing under
// one lock, and emptied again once no key on them can still be unread: at the end of a typing, when their hold ends
// (on a thread of their own, without waiting for another typing), and when the process ends.

#include "native/x11/connection.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <xcb/xcb.h>

namespace native::computer {

// The keyboard mapping as the server holds it.
struct KeyboardMap {
    xcb_keycode_t first = 0;
    int per_code = 0; // key symbols per code
    std::vector<xcb_keysym_t> symbols;

    int count() const { return per_code == 0 ? 0 : static_cast<int>(symbols.size()) / per_code; }
    std::span<const xcb_keysym_t> of(xcb_keycode_t code) const;
    // The first code that holds the key symbol, looking through every code's first symbols, then their second ones,
    // and so on; 0 when none does.
    xcb_keycode_t code_of(xcb_keysym_t keysym) const;
};

std::optional<KeyboardMap> read_keyboard_map(xcb_connection_t* connection);
// The same read in two halves, so that it can be asked for beside other requests: the question, then its answer.
xcb_get_keyboard_mapping_cookie_t ask_keyboard_map(xcb_connection_t* connection);
std::optional<KeyboardMap> keyboard_map_answer(xcb_connection_t* connection, xcb_get_keyboard_mapping_cookie_t asked);

// A character whose key may move the focus to another field: a typing's batch of keys ends with it.
bool moves_focus(char32_t character);

// The desktop's ping (_NET_WM_PING), sent on one connection. An application answers it as it reads it, so its
// answer says it has read every event that reached its window before the ping: keys, and notices of changed
// mappings.
class Pinger {
public:
    explicit Pinger(const x11::Connection& connection) : connection_(connection) {}
    // Whether the window's WM_PROTOCOLS offer the ping.
    bool offered_by(xcb_window_t window) const;
    // Sends the window the ping and waits, within the bound, for its application's answer.
    bool answered(xcb_window_t window);

private:
    const x11::Connection& connection_;
    bool listening_ = false;
};

struct SpareCodes;

// The spare codes taken for one typing into one window, through the typing's own connection. While it lives no
// other typing of the process changes a code. When it ends, the codes whose keys were read are emptied and the
// others are left to be emptied when their hold ends.
class TypingCodes {
public:
    TypingCodes(const x11::Connection& connection, xcb_window_t window);
    ~TypingCodes();
    TypingCodes(const TypingCodes&) = delete;
    TypingCodes& operator=(const TypingCodes&) = delete;

    bool usable() const { return usable_; }

    // The codes of the next batch of `characters` from `end` on, which `end` then passes: up to and with the first
    // Return or Tab, as far as codes can be found for its characters, waiting for a code to come free when none can.
    // When this answers true, every code of the batch holds its character and the window's application has taken
    // that in; false: no key of the batch may go out.
    bool next_batch(std::span<const char32_t> characters, std::size_t& end, std::vector<xcb_keycode_t>& sequence);
    // Whether the code still holds the character it was mapped to in `now`, the keyboard map as the server has it.
    bool holds(const KeyboardMap& now, xcb_keycode_t code) const;
    // Another program mapped a code of a batch to something else: the codes are taken again from the server's map,
    // without the ones that are no longer ours. False when the map cannot be read.
    bool refresh();
    // The batch's keys have just gone out to the window.
    void sent(std::span<const xcb_keycode_t> sequence);
    // Waits, within the bound, until the window's application says it has read them; a window that does not answer
    // pings, or not in time, keeps their codes as they are for the hold.
    void wait_until_read();

private:
    xcb_connection_t* c() const { return connection_.get(); }
    bool plan(std::span<const char32_t> characters, std::size_t& end, std::vector<xcb_keycode_t>& sequence);
    bool taken_in(std::span<const xcb_keycode_t> sequence);
    bool free_a_code();

    SpareCodes& shared_;
    std::unique_lock<std::mutex> lock_;
    const x11::Connection& connection_;
    xcb_window_t window_;
    Pinger pinger_;
    KeyboardMap map_;
    bool usable_ = false;
    bool offers_pings_ = false;
    // Whether the window answered its pings in time so far: a window busier than the wait is not waited for again
    // after the keys of this typing.
    bool answers_ = true;
};

// Computer use stopped: the windows whose keys may be unread are asked once more, and every code that may be
// emptied is emptied; the codes of windows that cannot say keep their hold, and are emptied when it ends. Returns
// at once: the work is done on a thread of its own.
void release_spare_codes();

} // namespace native::computer
