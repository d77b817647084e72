// "act" against the same work done directly, in paired rounds of one loop: a click and a key with nothing else on
// the display, with another client's 100,000 unmapped windows above the task window and with 400,000; and typing
// into a GTK entry, in characters a second.
//
// While "act" holds the server grab the whole desktop waits, so the time that counts is how long another client
// is kept waiting. A second client of this program's own asks the server for a round trip (GetInputFocus) again
// and again while a call runs: a request that reaches the server while another client holds the grab is answered
// only when the grab ends, so the longest round trip it saw is how long the server was held, short by at most the
// time between the grab's start and the watcher's next request (one round trip of an idle server). The whole call
// is timed too; most of it is the accessibility reading that comes before the grab.
//
// The floor is the work under the grab done the most direct way on one kept connection: GrabServer,
// GetInputFocus, one TranslateCoordinates chain from the root at the point (for a click) or nothing (for a key),
// GrabPointer/UngrabPointer on the root (or GrabKeyboard/UngrabKeyboard on the focused window), the XTest events
// (motion, press, release; or a key's press and release), UngrabServer and one round trip. It asks no one who made
// a window, reads no geometry and opens no connection. Its held time is watched the same way.
//
// A typing is timed from the call until the fixture reports the whole text in its field, and, to tell how fast
// typing runs once it has started, from the field's report of its first character to that of the whole text. Its
// floor types the same
// text the most direct way on a kept connection of its own: for each character, the XTest press and release of the
// keyboard's own code for it (the text is lowercase ASCII letters and spaces, each on a key of its own, unshifted),
// then the desktop's ping (_NET_WM_PING) to the window and the wait for its answer; no grab, no check, no mapping,
// no accessibility. Every round starts from an empty field: after each typing, untimed, Control+A and BackSpace on
// the keyboard's own codes empty it, and the field's report of its empty text says they did.
//
// With 400,000 windows the server hold is timed on every path, the ones without a floor too: a typing, and the acts
// refused because another client holds the pointer (a click) or the keyboard (a key, a typing); the refusal is
// their answer. The longest hold of each path is printed.
//
// Each round runs both of a pair back to back, in an order that alternates from round to round; the median times,
// each round's ratio and the median of those ratios are printed. Needs a display, a window manager and the
// accessibility bus (run it under tools/with-desktop.sh).
//   input_bench [rounds]

#include "bench/median.h"
#include "computer/native/x_focus.h"
#include "native/computer/computer.h"
#include "native/desktop/applications.h"
#include "support/fixture_app.h"

#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Another client's unmapped windows above the task window: a first count, then more added to reach the second.
constexpr int kFewerWindows = 100'000;
constexpr int kMoreWindows = 400'000;
// The other client makes its windows within this, however busy the machine.
constexpr auto kOtherClientWait = std::chrono::seconds(120);
constexpr int kMaxWindowNesting = 32;
constexpr auto kReportWait = std::chrono::seconds(10);
// Lowercase ASCII letters and spaces: each is on a key of the keyboard's own, unshifted, which the floor types with.
constexpr std::string_view kTypedText = "the quick brown fox jumps over the lazy dog";
// As long as "act" waits for a window's answer to its ping.
constexpr auto kPingWait = std::chrono::seconds(2);

template <class T> using XReply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> XReply<T> owned(T* reply) {
    return XReply<T>(reply, &std::free);
}

json computer(const char* operation, const json& payload) {
    std::unique_ptr<char, decltype(&std::free)> reply(quorv_computer(operation, payload.dump().c_str()), &std::free);
    return reply ? json::parse(reply.get(), nullptr, false) : json();
}

// XTest's FakeInput, written out: the floor sends the one request of the extension as "act" does.
xcb_extension_t xtest_extension = {"XTEST", 0};

void fake_input(xcb_connection_t* c, std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE,
                std::int16_t x = 0, std::int16_t y = 0) {
    struct Request {
        std::uint8_t major = 0, minor = 0;
        std::uint16_t length = 0;
        std::uint8_t type, detail, pad0[2] = {};
        std::uint32_t time = 0;
        xcb_window_t root;
        std::uint8_t pad1[8] = {};
        std::int16_t root_x, root_y;
        std::uint8_t pad2[7] = {};
        std::uint8_t device = 0;
    } out{.type = type, .detail = detail, .root = root, .root_x = x, .root_y = y};
    static_assert(sizeof(Request) == 36);
    static const xcb_protocol_request_t request = {2, &xtest_extension, 2, 1};
    iovec parts[4] = {};
    parts[2] = {&out, sizeof out};
    xcb_send_request(c, 0, parts + 2, &request);
}

// The floor: the checks and the events under one server grab, the most direct way, on a kept connection.
class DirectInput {
public:
    DirectInput(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) : c_(c), root_(root), window_(window) {}

    bool click(std::int16_t x, std::int16_t y) {
        xcb_grab_server(c_);
        const bool ok = focus() && window_at(x, y) && pointer_free();
        if (ok) {
            fake_input(c_, XCB_MOTION_NOTIFY, 0, root_, x, y);
            fake_input(c_, XCB_BUTTON_PRESS, 1);
            fake_input(c_, XCB_BUTTON_RELEASE, 1);
        }
        xcb_ungrab_server(c_);
        return round_trip() && ok;
    }

    bool key(xcb_keycode_t code) {
        xcb_grab_server(c_);
        const std::optional<xcb_window_t> focused = focus();
        const bool ok = focused && keyboard_free(*focused);
        if (ok) {
            fake_input(c_, XCB_KEY_PRESS, code);
            fake_input(c_, XCB_KEY_RELEASE, code);
        }
        xcb_ungrab_server(c_);
        return round_trip() && ok;
    }

private:
    std::optional<xcb_window_t> focus() {
        auto reply = owned(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        if (!reply || reply->focus <= 1) return std::nullopt;
        return reply->focus;
    }
    // Whether the window lies on the chain of windows the server finds at the point, from the root down.
    bool window_at(std::int16_t x, std::int16_t y) {
        bool found = false;
        for (xcb_window_t current = root_; current != XCB_WINDOW_NONE;) {
            auto reply = owned(
                xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, root_, current, x, y), nullptr));
            if (!reply) return false;
            current = reply->child;
            found = found || current == window_;
        }
        return found;
    }
    bool pointer_free() {
        auto reply =
            owned(xcb_grab_pointer_reply(c_,
                                         xcb_grab_pointer(c_, 1, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                          XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                                         nullptr));
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) return false;
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        return true;
    }
    bool keyboard_free(xcb_window_t focused) {
        auto reply = owned(xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 1, focused, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) return false;
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        return true;
    }
    bool round_trip() { return owned(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)) != nullptr; }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_;
};

// The floor of a typing: for each character, the press and release of its code, then the desktop's ping to the window
// and the wait for the answer, on a kept connection of its own. No grab, no check, no mapping, no accessibility.
class DirectTyping {
public:
    explicit DirectTyping(xcb_window_t window) : c_(xcb_connect(nullptr, nullptr)), window_(window) {
        if (xcb_connection_has_error(c_)) return;
        protocols_ = intern("WM_PROTOCOLS");
        ping_ = intern("_NET_WM_PING");
        // The application sends its answer to the root window, for the clients that select a notify mask there
        // (GTK names the substructure's, Qt the structure's).
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
    }
    ~DirectTyping() { xcb_disconnect(c_); }
    DirectTyping(const DirectTyping&) = delete;
    DirectTyping& operator=(const DirectTyping&) = delete;

    bool usable() const {
        return !xcb_connection_has_error(c_) && protocols_ != XCB_ATOM_NONE && ping_ != XCB_ATOM_NONE;
    }

    bool type(std::span<const xcb_keycode_t> codes) {
        for (const xcb_keycode_t code : codes) {
            fake_input(c_, XCB_KEY_PRESS, code);
            fake_input(c_, XCB_KEY_RELEASE, code);
            if (!answered_ping()) return false;
        }
        return true;
    }

private:
    xcb_atom_t intern(std::string_view name) {
        auto reply = owned(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    bool answered_ping() {
        const std::uint32_t stamp = ++stamp_;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window_;
        message.type = protocols_;
        message.data.data32[0] = ping_;
        message.data.data32[1] = stamp;
        message.data.data32[2] = window_;
        xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
        const auto deadline = Clock::now() + kPingWait;
        while (true) {
            while (auto event = owned(xcb_poll_for_event(c_))) {
                if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) continue;
                const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
                if (answer->type == protocols_ && answer->data.data32[0] == ping_ && answer->data.data32[1] == stamp)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (xcb_connection_has_error(c_) || left.count() <= 0) return false;
            pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t window_;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t ping_ = XCB_ATOM_NONE;
    std::uint32_t stamp_ = 0;
};

struct Timing {
    double call = -1; // seconds of the whole call; -1 when it failed
    double held = -1; // the longest round trip of the watching client, the part of it within the call
};

// Another client that keeps asking the server for a round trip while a call runs.
class Watcher {
public:
    explicit Watcher(xcb_connection_t* c) : c_(c) {}

    Timing time(const std::function<bool()>& run) {
        std::atomic<bool> stop = false;
        std::atomic<int> trips = 0;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> asked; // each round trip's start and end
        asked.reserve(1 << 16);
        std::thread watching([&] {
            do {
                const auto start = Clock::now();
                if (!owned(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr))) return;
                asked.emplace_back(start, Clock::now());
                trips.fetch_add(1);
            } while (!stop);
        });
        // The call starts once the watcher is asking.
        while (trips == 0 && !xcb_connection_has_error(c_))
            std::this_thread::yield();
        const auto start = Clock::now();
        const bool ok = run();
        const auto end = Clock::now();
        stop = true;
        watching.join();
        if (!ok || trips == 0) return {};
        // The grab lies within the call: only the part of a round trip within it counts.
        double longest = 0;
        for (const auto& [from, to] : asked)
            longest =
                std::max(longest, std::chrono::duration<double>(std::min(to, end) - std::max(from, start)).count());
        return {std::chrono::duration<double>(end - start).count(), longest};
    }

private:
    xcb_connection_t* c_;
};

using bench_support::median;

struct Pair {
    std::string label;
    std::function<bool()> ours;
    std::function<bool()> floor;
    std::vector<Timing> ours_timings, floor_timings;
};

// The root's children above the window's top-level ancestor (its frame, or itself); none when it is not found.
std::optional<int> windows_above(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_window_t top_level = window;
    for (int depth = 0;; ++depth) {
        auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, top_level), nullptr));
        if (!tree || depth == kMaxWindowNesting) return std::nullopt;
        if (tree->parent == root) break;
        top_level = tree->parent;
    }
    auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get()); // bottom to top
    // The reply's count of children is 16 bits wide and wraps past 65,535; its length in words is the list's.
    const int count = static_cast<int>(tree->length);
    std::printf("root's children: %d (the reply's 16-bit count says %d)\n", count,
                xcb_query_tree_children_length(tree.get()));
    for (int index = 0; index < count; ++index)
        if (children[index] == top_level) return count - 1 - index;
    return std::nullopt;
}

xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = owned(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!map) return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int index = 0; index < count * map->keysyms_per_keycode; ++index)
        if (symbols[index] == keysym)
            return static_cast<xcb_keycode_t>(setup->min_keycode + index / map->keysyms_per_keycode);
    return 0;
}

std::vector<double> column(const std::vector<Timing>& timings, double Timing::*member) {
    std::vector<double> values;
    for (const Timing& timing : timings)
        values.push_back(timing.*member);
    return values;
}

double longest(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::ranges::max_element(values);
}

void print(Pair& pair) {
    auto ratios = [&](double Timing::*member) {
        std::vector<double> values;
        for (std::size_t round = 0; round < pair.ours_timings.size(); ++round)
            values.push_back(pair.ours_timings[round].*member / pair.floor_timings[round].*member);
        return values;
    };
    const std::vector<double> held = ratios(&Timing::held), call = ratios(&Timing::call);
    const std::vector<double> ours_held = column(pair.ours_timings, &Timing::held),
                              floor_held = column(pair.floor_timings, &Timing::held);
    std::printf("%s, median of %zu rounds:\n  held server: act %.2f ms (longest %.2f ms), floor %.2f ms (longest %.2f "
                "ms)\n  whole call:  act %.2f ms, floor %.2f ms\n  rounds' ratios of the held time:",
                pair.label.c_str(), held.size(), median(ours_held) * 1000, longest(ours_held) * 1000,
                median(floor_held) * 1000, longest(floor_held) * 1000,
                median(column(pair.ours_timings, &Timing::call)) * 1000,
                median(column(pair.floor_timings, &Timing::call)) * 1000);
    for (double ratio : held)
        std::printf(" %.2f", ratio);
    std::printf("\n  %s, held time / floor's, median of the rounds' ratios: %.3f (%.3f to %.3f)\n", pair.label.c_str(),
                median(held), *std::ranges::min_element(held), *std::ranges::max_element(held));
    std::printf("  %s, whole call / floor's, median of the rounds' ratios: %.3f\n", pair.label.c_str(), median(call));
}

// Seconds from the call until the whole text was in the field, of each round; and seconds a character from the
// field's report of the first character to its report of the whole text, once typing runs, without what comes
// before the first key (an act settles and identifies the window first).
struct TypingRounds {
    std::vector<double> ours, floor;
    std::vector<double> ours_per_character, floor_per_character;
};

void print(const std::string& label, const TypingRounds& typing) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < typing.ours.size(); ++round)
        ratios.push_back(typing.ours[round] / typing.floor[round]);
    const double characters = static_cast<double>(kTypedText.size());
    std::printf("%s, median of %zu rounds:\n  act %.1f characters/s (%.0f ms), floor %.1f characters/s (%.0f ms)\n"
                "  rounds' ratios of the time:",
                label.c_str(), ratios.size(), characters / median(typing.ours), median(typing.ours) * 1000,
                characters / median(typing.floor), median(typing.floor) * 1000);
    for (double ratio : ratios)
        std::printf(" %.2f", ratio);
    std::printf("\n  %s, act's time / floor's, median of the rounds' ratios: %.3f (%.3f to %.3f)\n", label.c_str(),
                median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
    std::vector<double> steady;
    for (std::size_t round = 0; round < typing.ours_per_character.size(); ++round)
        steady.push_back(typing.ours_per_character[round] / typing.floor_per_character[round]);
    std::printf("  once typing runs: act %.1f characters/s, floor %.1f characters/s\n  rounds' ratios:",
                1 / median(typing.ours_per_character), 1 / median(typing.floor_per_character));
    for (double ratio : steady)
        std::printf(" %.2f", ratio);
    std::printf("\n  %s, once typing runs, act's time a character / floor's, median of the rounds' ratios: %.3f "
                "(%.3f to %.3f)\n",
                label.c_str(), median(steady), *std::ranges::min_element(steady), *std::ranges::max_element(steady));
}

// A path whose server hold is timed alone, without a floor: its act, true when it answered as it should, and what
// must follow it untimed before the next round.
struct HeldPath {
    std::string label;
    std::function<bool()> run;
    std::function<bool()> after;
    std::vector<double> held;
};

// A fixture's one window, once the window manager has placed it: two observations 0.1 s apart must agree.
json settled_window(testing_support::FixtureApp& app) {
    for (int attempt = 0; attempt < 200 && !native::desktop::running_process(app.bundle()); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const json observe_payload = {{"bundle", app.bundle()}, {"generation", 0}};
    json window, previous;
    for (int attempt = 0; attempt < 100 && !(window.is_object() && window == previous); ++attempt) {
        previous = window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = computer("observe", observe_payload).value("window", json());
    }
    return window.is_object() && window == previous ? window : json();
}

json fixture_window(const char* title, json size, json control) {
    return {{"title", title}, {"size", std::move(size)}, {"decorated", false}, {"controls", {std::move(control)}}};
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    using testing_support::FixtureApp;

    FixtureApp pad_app(FIXTURE_APP,
                       json{{"id", testing_support::unique_fixture_bundle("net.example.InputBench")},
                            {"windows", {fixture_window("Pad", {300, 200}, {{"type", "pad"}, {"name", "Pad"}})}}});
    FixtureApp entry_app(
        FIXTURE_APP, json{{"id", testing_support::unique_fixture_bundle("net.example.InputBenchEntry")},
                          {"windows", {fixture_window("Entry", {400, 40}, {{"type", "entry"}, {"name", "Name"}})}}});
    const json pad_window = settled_window(pad_app), entry_window = settled_window(entry_app);
    if (!pad_window.is_object() || !entry_window.is_object()) {
        std::fprintf(stderr, "input_bench: a fixture's window did not settle\n");
        return 1;
    }
    const auto pad_id = pad_window["id"].get<xcb_window_t>(), entry_id = entry_window["id"].get<xcb_window_t>();

    xcb_connection_t* direct_connection = xcb_connect(nullptr, nullptr);
    xcb_connection_t* watching_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(direct_connection) || xcb_connection_has_error(watching_connection)) {
        std::fprintf(stderr, "input_bench: no display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(direct_connection)).data->root;
    auto centre = owned(xcb_translate_coordinates_reply(
        direct_connection, xcb_translate_coordinates(direct_connection, pad_id, root, 150, 100), nullptr));
    const xcb_keycode_t escape = keycode_of(direct_connection, XK_Escape);
    const xcb_keycode_t control = keycode_of(direct_connection, XK_Control_L);
    const xcb_keycode_t letter_a = keycode_of(direct_connection, XK_a);
    const xcb_keycode_t backspace = keycode_of(direct_connection, XK_BackSpace);
    std::vector<xcb_keycode_t> text_codes;
    for (const char character : kTypedText)
        text_codes.push_back(keycode_of(direct_connection, static_cast<unsigned char>(character)));
    if (!centre || std::ranges::count(text_codes, 0) > 0 || escape == 0 || control == 0 || letter_a == 0 ||
        backspace == 0) {
        std::fprintf(stderr, "input_bench: no place for the pad or no key for a character\n");
        return 1;
    }
    DirectInput direct(direct_connection, root, pad_id);
    Watcher watcher(watching_connection);

    const json ok = {{"ok", true}};
    const json not_routed = {
        {"error",
         "macOS could not route this input to the app. Observe again and try an available accessible control."}};
    auto acted = [&](FixtureApp& app, const json& window, const json& step, const json& expected) {
        const json reply =
            computer("act", {{"bundle", app.bundle()}, {"generation", 0}, {"window", window}, {"step", step}});
        if (reply == expected) return true;
        std::fprintf(stderr, "input_bench: act answered %s\n", reply.dump().c_str());
        return false;
    };
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};
    const json key = {{"action", "key"}, {"key", "escape"}};
    const json typing = {{"action", "type"}, {"text", kTypedText}};
    auto focused = [&](xcb_window_t window) {
        if (computer_native_test::activate(window)) return true;
        std::fprintf(stderr, "input_bench: the window %u did not take the focus\n", window);
        return false;
    };
    auto focus_pad = [&] { return focused(pad_id); };
    // The entry takes the keys once its window is active and a click has put the caret in it.
    auto focus_entry = [&] { return focused(entry_id) && acted(entry_app, entry_window, click, ok); };

    auto released = [&] {
        return pad_app.wait_for([](const json& report) { return report.value("kind", "") == "release"; }, kReportWait)
            .has_value();
    };
    // The fixture's clock (the monotonic clock, in microseconds) when its field held its first character on the way
    // to `text`, and when it held `text`: reports are read only after an act returns.
    std::optional<std::int64_t> first_shown, last_shown;
    auto shown = [&](std::string_view text) {
        first_shown.reset();
        last_shown.reset();
        return entry_app
            .wait_for(
                [&](const json& report) {
                    if (report.value("event", "") != "text" || report.value("name", "") != "Name") return false;
                    const std::string held = report.value("text", "");
                    const std::int64_t at = report.value("at", std::int64_t{0});
                    if (!first_shown && held.size() == 1) first_shown = at;
                    if (held != text) return false;
                    last_shown = at;
                    return true;
                },
                kReportWait)
            .has_value();
    };
    // Control+A selects the field's text and BackSpace deletes it; the field reports that it is empty.
    auto emptied = [&] {
        fake_input(direct_connection, XCB_KEY_PRESS, control);
        fake_input(direct_connection, XCB_KEY_PRESS, letter_a);
        fake_input(direct_connection, XCB_KEY_RELEASE, letter_a);
        fake_input(direct_connection, XCB_KEY_RELEASE, control);
        fake_input(direct_connection, XCB_KEY_PRESS, backspace);
        fake_input(direct_connection, XCB_KEY_RELEASE, backspace);
        xcb_flush(direct_connection);
        return shown("");
    };
    auto pairs_for = [&](const std::string& condition) {
        return std::vector<Pair>{
            {"click, " + condition, [&] { return acted(pad_app, pad_window, click, ok); },
             [&] { return direct.click(centre->dst_x, centre->dst_y); }},
            {"key Escape, " + condition, [&] { return acted(pad_app, pad_window, key, ok); },
             [&] { return direct.key(escape); }},
        };
    };
    // Every click, ours or the floor's, must reach the pad; the next starts after the pad has taken its release,
    // when the window manager's grab of the button (it sees a click in a window first) has ended too.
    auto timed = [&](Pair& pair, bool ours) {
        const Timing timing = watcher.time(ours ? pair.ours : pair.floor);
        if (timing.call < 0 || (pair.label.starts_with("click") && !released())) {
            std::fprintf(stderr, "input_bench: %s failed (%s)\n", pair.label.c_str(), ours ? "act" : "floor");
            return std::optional<Timing>();
        }
        return std::optional(timing);
    };
    auto run_rounds = [&](std::vector<Pair>& pairs) {
        for (Pair& pair : pairs) // once each, untimed
            if (!timed(pair, true) || !timed(pair, false)) return false;
        for (int round = 0; round < rounds; ++round)
            for (Pair& pair : pairs)
                for (int turn = 0; turn < 2; ++turn) {
                    const bool ours = (turn == 0) == (round % 2 == 0);
                    const std::optional<Timing> timing = timed(pair, ours);
                    if (!timing) return false;
                    (ours ? pair.ours_timings : pair.floor_timings).push_back(*timing);
                }
        return true;
    };
    // A typing, ours or the floor's, timed without a watcher: its round trips would slow both.
    auto run_typing_rounds = [&](TypingRounds& typed) {
        DirectTyping floor(entry_id);
        if (!floor.usable()) return false;
        // The whole typing's seconds, and the seconds a character from the first report to the last.
        auto time = [&](bool ours) -> std::optional<std::pair<double, double>> {
            const auto start = Clock::now();
            const bool whole =
                (ours ? acted(entry_app, entry_window, typing, ok) : floor.type(text_codes)) && shown(kTypedText);
            const auto end = Clock::now();
            const std::optional<std::int64_t> first = first_shown, last = last_shown;
            if (!whole || !first || !last || !emptied()) {
                std::fprintf(stderr, "input_bench: typing failed (%s)\n", ours ? "act" : "floor");
                return std::nullopt;
            }
            return std::pair(std::chrono::duration<double>(end - start).count(),
                             static_cast<double>(*last - *first) / 1e6 / static_cast<double>(kTypedText.size() - 1));
        };
        if (!time(true) || !time(false)) return false; // once each, untimed
        for (int round = 0; round < rounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours = (turn == 0) == (round % 2 == 0);
                const auto seconds = time(ours);
                if (!seconds) return false;
                (ours ? typed.ours : typed.floor).push_back(seconds->first);
                (ours ? typed.ours_per_character : typed.floor_per_character).push_back(seconds->second);
            }
        return true;
    };
    auto run_held = [&](HeldPath& path) {
        for (int round = 0; round < rounds; ++round) {
            const Timing timing = watcher.time(path.run);
            if (timing.call < 0 || (path.after && !path.after())) {
                std::fprintf(stderr, "input_bench: %s failed\n", path.label.c_str());
                return false;
            }
            path.held.push_back(timing.held);
        }
        return true;
    };
    FixtureApp intruder(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
    auto intruder_does = [&](const json& command) {
        if (intruder.command(command, kOtherClientWait)) return true;
        std::fprintf(stderr, "input_bench: the other client did not carry out %s\n", command.dump().c_str());
        return false;
    };
    // More of the other client's windows, above every window of the fixtures.
    auto windows_made = [&](int count, int total) {
        if (!intruder_does({{"unmapped", count}})) return false;
        for (const xcb_window_t window : {pad_id, entry_id}) {
            const std::optional<int> above = windows_above(direct_connection, root, window);
            std::printf("root's children above the fixture's window: %d\n", above.value_or(-1));
            if (above.value_or(0) < total) {
                std::fprintf(stderr, "input_bench: the other client's windows are not above the fixture's window\n");
                return false;
            }
        }
        return true;
    };
    if (!intruder.ready()) {
        std::fprintf(stderr, "input_bench: the other client did not start\n");
        return 1;
    }

    // The window manager reads every change of the keyboard mapping that a typing makes (dozens a typing) and
    // rebinds its keys at each, which on a busy machine keeps it busy for a minute and more after the typing rounds:
    // a window activated then waits as long. So every path that needs the pad comes first, each condition's in
    // turn, and the typings after, with the other client's windows gone and then made again, in the entry's window
    // that keeps the focus from there on.
    std::vector<Pair> alone = pairs_for("nothing else on the display");
    if (!focus_pad() || !run_rounds(alone)) return 1;

    if (!windows_made(kFewerWindows, kFewerWindows)) return 1;
    std::vector<Pair> fewer = pairs_for("100,000 unmapped windows of another client above");
    if (!run_rounds(fewer)) return 1;

    if (!windows_made(kMoreWindows - kFewerWindows, kMoreWindows)) return 1;
    std::vector<Pair> more = pairs_for("400,000 unmapped windows of another client above");
    HeldPath refused_click{"click while another client holds the pointer",
                           [&] { return acted(pad_app, pad_window, click, not_routed); }};
    if (!run_rounds(more)) return 1;
    if (!intruder_does({{"grab", "pointer"}}) || !run_held(refused_click) || !intruder_does({{"ungrab", true}}))
        return 1;

    TypingRounds typed_alone;
    if (!intruder_does({{"remove", true}}) || !focus_entry() || !run_typing_rounds(typed_alone)) return 1;

    if (!windows_made(kMoreWindows, kMoreWindows)) return 1;
    HeldPath typed{"typing", [&] { return acted(entry_app, entry_window, typing, ok); },
                   [&] { return shown(kTypedText) && emptied(); }};
    HeldPath refused_key{"key Escape while another client holds the keyboard",
                         [&] { return acted(entry_app, entry_window, key, not_routed); }};
    HeldPath refused_typing{"typing while another client holds the keyboard",
                            [&] { return acted(entry_app, entry_window, typing, not_routed); }};
    if (!run_held(typed)) return 1;
    if (!intruder_does({{"grab", "keyboard"}}) || !run_held(refused_key) || !run_held(refused_typing) ||
        !intruder_does({{"ungrab", true}}))
        return 1;

    for (std::vector<Pair>* pairs : {&alone, &fewer, &more})
        for (Pair& pair : *pairs)
            print(pair);
    print("typing " + std::to_string(kTypedText.size()) + " characters into a GTK entry, nothing else on the display",
          typed_alone);
    std::printf("longest server hold of each path, 400,000 unmapped windows of another client above, %d rounds each:\n",
                rounds);
    auto print_hold = [](const std::string& label, const std::vector<double>& held) {
        std::printf("  %-52s %8.2f ms (median %.2f ms)\n", (label + ":").c_str(), longest(held) * 1000,
                    median(held) * 1000);
    };
    print_hold("click", column(more[0].ours_timings, &Timing::held));
    print_hold("key Escape", column(more[1].ours_timings, &Timing::held));
    for (const HeldPath* path : {&typed, &refused_click, &refused_key, &refused_typing})
        print_hold(path->label, path->held);
    xcb_disconnect(direct_connection);
    xcb_disconnect(watching_connection);
    return 0;
}
