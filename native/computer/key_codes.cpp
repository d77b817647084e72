#include "native/computer/key_codes.h"

#include "native/computer/input.h"

#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <poll.h>
#include <random>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace native::computer {

namespace {

using Clock = std::chrono::steady_clock;

// An application answers a ping once it has read everything sent to its window before it; this long at most is
// waited for that answer. An application busier than that, or one that does not answer pings, leaves the codes of
// its keys as they are for kUnreadHold from their last keys, and only then may they change: a generous guess, where
// nothing better can be known.
constexpr auto kReadWait = std::chrono::seconds(2);
constexpr auto kUnreadHold = std::chrono::seconds(5);
// A window that offers no ping cannot say when its application has taken in a changed mapping either: the first
// keys on a newly mapped code follow the change only after this pause, as if the application had answered at the
// last moment a pinged one is given. An application that reads its events one at a time takes in the notice of a
// change before the keys behind it and would need no pause; one that translates the keys it has read before it
// handles the notice among them needs the time, and refusing every window without pings would leave those
// applications untypable.
constexpr auto kUntoldMappingPause = kReadWait;
// The most spare key codes typing takes: enough that the codes an unanswering window holds rarely leave a typing
// waiting, few enough to leave codes for other programs that type the same way.
constexpr std::size_t kMaxSpareCodes = 64;
// As the process ends, how long a typing on another thread is waited for before the codes are left as they are.
constexpr auto kExitLockWait = std::chrono::seconds(1);

// One spare key code.
struct SpareCode {
    xcb_keycode_t code = 0;
    xcb_keysym_t symbol = 0; // the character's key symbol on every level; 0: empty
    // The windows its keys went to that have not yet said they read them, and when its last keys went out.
    std::vector<xcb_window_t> unread_by;
    Clock::time_point sent_at;
    // When it took its character, and the windows that have said since that they read the notice of it.
    Clock::time_point mapped_at;
    std::vector<xcb_window_t> known_to;
};

// Whether a code may take another character, or be emptied, now: empty, read by its windows, or held long enough.
bool changeable(const SpareCode& code, Clock::time_point now) {
    return code.symbol == 0 || code.unread_by.empty() || now - code.sent_at >= kUnreadHold;
}

bool round_trip(xcb_connection_t* c) {
    x11::Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return reply != nullptr;
}

} // namespace

// The spare codes of the display, shared by every typing of the process; the keeper's thread waits on `changed`
// for the next hold to end.
struct SpareCodes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SpareCode> codes;
};

namespace {

pid_t keeping_process = 0;

void empty_at_exit();
[[noreturn]] void keep(SpareCodes& shared);

SpareCodes& start_keeping(SpareCodes& shared) {
    keeping_process = ::getpid();
    std::atexit(empty_at_exit);
    try {
        std::thread(keep, std::ref(shared)).detach();
    } catch (const std::system_error&) {
        // Without the keeper a held code is emptied by the next typing, or as the process ends.
    }
    return shared;
}

SpareCodes& spare_codes() {
    // Never destroyed: the keeper's thread may be waiting on it while the process ends.
    static SpareCodes& shared = start_keeping(*new SpareCodes);
    return shared;
}

// Keeps the codes that still hold what this program mapped, or are still spare, and adds codes that no key holds,
// up to the limit. Another program may have taken a code since (or the keyboard's layout changed): a code that
// holds anything else is no longer ours.
bool take_spare_codes(xcb_connection_t* c, KeyboardMap& map, std::vector<SpareCode>& codes) {
    std::optional<KeyboardMap> read = read_keyboard_map(c);
    if (!read) return false;
    map = std::move(*read);
    auto empty = [](std::span<const xcb_keysym_t> symbols) {
        return std::ranges::all_of(symbols, [](xcb_keysym_t symbol) { return symbol == 0; });
    };
    // The server may report a mapped character on fewer levels than it was given: the first level tells.
    std::erase_if(codes, [&](SpareCode& code) {
        std::span<const xcb_keysym_t> symbols = map.of(code.code);
        if (symbols.empty()) return true;
        if (empty(symbols)) {
            code.symbol = 0;
            code.known_to.clear();
            return false;
        }
        return code.symbol == 0 || symbols.front() != code.symbol;
    });
    for (int index = map.count() - 1; index >= 0 && codes.size() < kMaxSpareCodes; --index) {
        const auto code = static_cast<xcb_keycode_t>(map.first + index);
        if (empty(map.of(code)) && std::ranges::find(codes, code, &SpareCode::code) == codes.end())
            codes.push_back({code});
    }
    return true;
}

// Maps each code to its symbol on every level (0: none), consecutive codes in one request: every request reaches
// every client as a notice to read the mapping again.
bool map_codes(xcb_connection_t* c, const KeyboardMap& map,
               std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> changes) {
    std::ranges::sort(changes);
    const auto per_code = static_cast<std::size_t>(map.per_code);
    std::vector<xcb_void_cookie_t> cookies;
    for (std::size_t start = 0; start < changes.size();) {
        std::size_t end = start + 1;
        while (end < changes.size() && changes[end].first == changes[end - 1].first + 1)
            ++end;
        std::vector<xcb_keysym_t> symbols;
        for (std::size_t at = start; at < end; ++at)
            symbols.insert(symbols.end(), per_code, changes[at].second);
        cookies.push_back(xcb_change_keyboard_mapping_checked(c, static_cast<std::uint8_t>(end - start),
                                                              changes[start].first, static_cast<std::uint8_t>(per_code),
                                                              symbols.data()));
        start = end;
    }
    bool done = true;
    for (xcb_void_cookie_t cookie : cookies)
        if (x11::Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)}) done = false;
    return done;
}

// Empties the codes that may be emptied now (`all`: every one): they hold nothing of the user's keyboard. A code
// whose keys may still be unread keeps its character for its hold.
void empty_codes(xcb_connection_t* c, const KeyboardMap& map, std::vector<SpareCode>& codes, bool all) {
    const auto now = Clock::now();
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> emptied;
    for (SpareCode& code : codes) {
        if (code.symbol == 0 || (!all && !changeable(code, now))) continue;
        emptied.emplace_back(code.code, 0);
        code.symbol = 0;
        code.unread_by.clear();
        code.known_to.clear();
    }
    if (!emptied.empty()) map_codes(c, map, std::move(emptied));
}

// The window answered a ping: it has read every key and every notice of a mapping sent before it.
void answered_by(std::vector<SpareCode>& codes, xcb_window_t window) {
    for (SpareCode& code : codes) {
        std::erase(code.unread_by, window);
        if (code.symbol != 0 && std::ranges::find(code.known_to, window) == code.known_to.end())
            code.known_to.push_back(window);
    }
}

std::vector<xcb_window_t> windows_with_unread_keys(const std::vector<SpareCode>& codes) {
    std::vector<xcb_window_t> windows;
    for (const SpareCode& code : codes)
        for (xcb_window_t window : code.unread_by)
            if (std::ranges::find(windows, window) == windows.end()) windows.push_back(window);
    return windows;
}

// Empties what may be emptied, through a connection of its own; with `ask`, the windows whose keys may be unread
// are pinged first.
void tidy(std::vector<SpareCode>& codes, bool ask) {
    if (std::ranges::none_of(codes, [](const SpareCode& code) { return code.symbol != 0; })) return;
    auto connection = x11::Connection::open();
    if (!connection) return;
    KeyboardMap map;
    if (!take_spare_codes(connection->get(), map, codes)) return;
    if (ask) {
        Pinger pinger(*connection);
        for (xcb_window_t window : windows_with_unread_keys(codes))
            if (pinger.offered_by(window) && pinger.answered(window)) answered_by(codes, window);
    }
    empty_codes(connection->get(), map, codes, false);
}

// The keeper: empties every code whose hold has ended as it ends, without waiting for another typing. It waits
// without the lock, so typing never waits for it, and it opens a connection only when there is something to empty.
void keep(SpareCodes& shared) {
    std::unique_lock lock(shared.mutex);
    while (true) {
        auto now = Clock::now();
        if (std::ranges::any_of(shared.codes,
                                [&](const SpareCode& code) { return code.symbol != 0 && changeable(code, now); }))
            tidy(shared.codes, false);
        now = Clock::now();
        std::optional<Clock::time_point> next;
        for (const SpareCode& code : shared.codes)
            if (!changeable(code, now))
                next = std::min(next.value_or(Clock::time_point::max()), code.sent_at + kUnreadHold);
        if (next)
            shared.changed.wait_until(lock, *next);
        else
            shared.changed.wait(lock);
    }
}

// As the process ends nothing would empty the codes any more, and a mapping left behind stays for the whole
// session: every code this program still holds is emptied, held or not. A typing still going on another thread is
// waited for only briefly, and the lock is then kept, so that nothing maps a code again. A process forked from this
// one leaves the codes to their owner.
void empty_at_exit() {
    if (::getpid() != keeping_process) return;
    SpareCodes& shared = spare_codes();
    std::unique_lock lock(shared.mutex, std::defer_lock);
    const auto deadline = Clock::now() + kExitLockWait;
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lock.release();
    if (std::ranges::none_of(shared.codes, [](const SpareCode& code) { return code.symbol != 0; })) return;
    // The display may be gone already: then so is its mapping.
    auto connection = x11::Connection::open();
    if (!connection) return;
    KeyboardMap map;
    if (take_spare_codes(connection->get(), map, shared.codes)) empty_codes(connection->get(), map, shared.codes, true);
}

// A stamp no other pinger is likely to use at the same time: the window manager pings windows too, and an answer
// is told apart by its stamp.
std::uint32_t next_ping_stamp() {
    static std::atomic<std::uint32_t> next{std::random_device{}() | 1u};
    return next.fetch_add(1);
}

} // namespace

std::span<const xcb_keysym_t> KeyboardMap::of(xcb_keycode_t code) const {
    const int index = code - first;
    if (index < 0 || index >= count()) return {};
    return std::span(symbols).subspan(static_cast<std::size_t>(index * per_code), static_cast<std::size_t>(per_code));
}

xcb_keycode_t KeyboardMap::code_of(xcb_keysym_t keysym) const {
    for (int column = 0; column < per_code; ++column)
        for (int index = 0; index < count(); ++index)
            if (symbols[static_cast<std::size_t>(index * per_code + column)] == keysym)
                return static_cast<xcb_keycode_t>(first + index);
    return 0;
}

xcb_get_keyboard_mapping_cookie_t ask_keyboard_map(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    return xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count));
}

std::optional<KeyboardMap> keyboard_map_answer(xcb_connection_t* c, xcb_get_keyboard_mapping_cookie_t asked) {
    x11::Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(c, asked, nullptr));
    if (!reply || reply->keysyms_per_keycode == 0) return std::nullopt;
    KeyboardMap map;
    map.first = xcb_get_setup(c)->min_keycode;
    map.per_code = reply->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    map.symbols.assign(symbols, symbols + length);
    return map;
}

std::optional<KeyboardMap> read_keyboard_map(xcb_connection_t* c) {
    return keyboard_map_answer(c, ask_keyboard_map(c));
}

bool moves_focus(char32_t character) {
    const unsigned long keysym = character_keysym(character);
    return keysym == XK_Return || keysym == XK_Tab;
}

// ---- pings ----

bool Pinger::offered_by(xcb_window_t window) const {
    xcb_connection_t* c = connection_.get();
    const xcb_atom_t protocols = x11::intern(c, "WM_PROTOCOLS");
    const xcb_atom_t ping = x11::intern(c, "_NET_WM_PING");
    if (protocols == XCB_ATOM_NONE || ping == XCB_ATOM_NONE) return false;
    const std::vector<std::uint32_t> listed = x11::word_property(c, window, protocols, XCB_ATOM_ATOM);
    return std::ranges::find(listed, ping) != listed.end();
}

// The application sends its answer to the root window as it reads the ping, for the clients that select either
// notify mask there beside the window manager's redirect: toolkits differ in which (GTK the substructure's, Qt the
// structure's), so both are selected.
bool Pinger::answered(xcb_window_t window) {
    xcb_connection_t* c = connection_.get();
    const xcb_atom_t protocols = x11::intern(c, "WM_PROTOCOLS");
    const xcb_atom_t ping_protocol = x11::intern(c, "_NET_WM_PING");
    if (!listening_) {
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, connection_.root(), XCB_CW_EVENT_MASK, &mask);
        listening_ = true;
    }
    const std::uint32_t stamp = next_ping_stamp();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = ping_protocol;
    message.data.data32[1] = stamp;
    message.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c);

    const auto deadline = Clock::now() + kReadWait;
    while (true) {
        while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) continue;
            const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            if (answer->type == protocols && answer->format == 32 && answer->data.data32[0] == ping_protocol &&
                answer->data.data32[1] == stamp && answer->data.data32[2] == window)
                return true;
        }
        if (xcb_connection_has_error(c)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    }
}

// ---- one typing's codes ----

TypingCodes::TypingCodes(const x11::Connection& connection, xcb_window_t window)
    : shared_(spare_codes()), lock_(shared_.mutex), connection_(connection), window_(window), pinger_(connection) {
    usable_ = take_spare_codes(c(), map_, shared_.codes) && !shared_.codes.empty();
    offers_pings_ = usable_ && pinger_.offered_by(window_);
}

TypingCodes::~TypingCodes() {
    if (map_.per_code != 0) empty_codes(c(), map_, shared_.codes, false);
    // The keeper times the holds this typing left.
    shared_.changed.notify_one();
}

bool TypingCodes::next_batch(std::span<const char32_t> characters, std::size_t& end,
                             std::vector<xcb_keycode_t>& sequence) {
    while (true) {
        std::size_t stop = end;
        sequence.clear();
        if (!plan(characters, stop, sequence)) return false;
        if (!sequence.empty()) {
            end = stop;
            return taken_in(sequence);
        }
        // Every code still holds a character whose keys may be unread: wait for one to come free.
        if (!free_a_code()) return false;
    }
}

// A character already held by a code takes that code as it is; another takes a code that may change, an empty one
// first. The codes that change are mapped before this returns.
bool TypingCodes::plan(std::span<const char32_t> characters, std::size_t& end, std::vector<xcb_keycode_t>& sequence) {
    std::vector<SpareCode>& codes = shared_.codes;
    const auto now = Clock::now();
    std::vector<std::size_t> used; // indices into codes
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> changed;
    for (; end < characters.size();) {
        const auto keysym = static_cast<xcb_keysym_t>(character_keysym(characters[end]));
        auto holding = std::ranges::find(codes, keysym, &SpareCode::symbol);
        std::size_t index = static_cast<std::size_t>(holding - codes.begin());
        if (holding == codes.end()) {
            std::optional<std::size_t> chosen;
            for (std::size_t candidate = 0; candidate < codes.size(); ++candidate) {
                if (std::ranges::find(used, candidate) != used.end() || !changeable(codes[candidate], now)) continue;
                if (!chosen || (codes[candidate].symbol == 0 && codes[*chosen].symbol != 0)) chosen = candidate;
            }
            if (!chosen) break;
            index = *chosen;
            // Its old character is given up: whatever had not read it had run out of time.
            codes[index].symbol = keysym;
            codes[index].unread_by.clear();
            codes[index].mapped_at = now;
            codes[index].known_to.clear();
            changed.emplace_back(codes[index].code, keysym);
        }
        if (std::ranges::find(used, index) == used.end()) used.push_back(index);
        sequence.push_back(codes[index].code);
        if (moves_focus(characters[end++])) break;
    }
    // A code that could not be mapped keeps the character in its record: the end of the typing empties it.
    return map_codes(c(), map_, std::move(changed));
}

// Whether the window's application has taken in the character of every code of the batch. Some read a batch of
// events and translate the keys in it before they handle the mapping notice that came first, so the keys would
// arrive as the code's old character, or as nothing: a window that offers pings must answer one sent after the
// change, and keys that it may not have taken in do not go out at all; one that offers none is given time.
bool TypingCodes::taken_in(std::span<const xcb_keycode_t> sequence) {
    std::optional<Clock::time_point> latest;
    for (const SpareCode& code : shared_.codes)
        if (std::ranges::find(sequence, code.code) != sequence.end() &&
            std::ranges::find(code.known_to, window_) == code.known_to.end())
            latest = std::max(latest.value_or(code.mapped_at), code.mapped_at);
    if (!latest) return true;
    if (offers_pings_) {
        if (!pinger_.answered(window_)) return false;
        answered_by(shared_.codes, window_);
        return true;
    }
    std::this_thread::sleep_until(*latest + kUntoldMappingPause);
    return round_trip(c());
}

bool TypingCodes::holds(const KeyboardMap& now, xcb_keycode_t code) const {
    auto record = std::ranges::find(shared_.codes, code, &SpareCode::code);
    if (record == shared_.codes.end() || record->symbol == 0) return false;
    // The server may report a mapped character on fewer levels than it was given: the first level tells.
    std::span<const xcb_keysym_t> symbols = now.of(code);
    return !symbols.empty() && symbols.front() == record->symbol;
}

bool TypingCodes::refresh() {
    return take_spare_codes(c(), map_, shared_.codes);
}

void TypingCodes::sent(std::span<const xcb_keycode_t> sequence) {
    const auto now = Clock::now();
    for (SpareCode& code : shared_.codes) {
        if (std::ranges::find(sequence, code.code) == sequence.end()) continue;
        if (std::ranges::find(code.unread_by, window_) == code.unread_by.end()) code.unread_by.push_back(window_);
        code.sent_at = now;
    }
}

// The application has read its keys once it answers a ping sent after them (it reads its events in order).
void TypingCodes::wait_until_read() {
    if (!offers_pings_ || !answers_) return;
    if (pinger_.answered(window_)) {
        answered_by(shared_.codes, window_);
        return;
    }
    // Busier than the wait: the rest of this typing does not wait for it again.
    answers_ = false;
}

// Waits, within the bound, until the windows that hold codes of unread keys have read them, or one of those codes
// has been held long enough. False when the display is gone.
bool TypingCodes::free_a_code() {
    std::vector<SpareCode>& codes = shared_.codes;
    for (xcb_window_t window : windows_with_unread_keys(codes))
        if (pinger_.offered_by(window) && pinger_.answered(window)) answered_by(codes, window);
    const auto now = Clock::now();
    if (std::ranges::any_of(codes, [&](const SpareCode& code) { return changeable(code, now); })) return true;
    auto oldest = std::ranges::min(codes, {}, &SpareCode::sent_at).sent_at;
    std::this_thread::sleep_until(oldest + kUnreadHold);
    return round_trip(c());
}

void release_spare_codes() {
    // The lock may be held by a typing for seconds: the caller does not wait for it.
    try {
        std::thread([] {
            SpareCodes& shared = spare_codes();
            std::lock_guard lock(shared.mutex);
            tidy(shared.codes, true);
            shared.changed.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // The keeper still empties every code when its hold ends.
    }
}

} // namespace native::computer
