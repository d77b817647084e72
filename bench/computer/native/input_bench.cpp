// "act" (a click, a key) against the same checks and events done directly, with nothing else on the display and
// with another client's 100,000 unmapped windows above the task window, in paired rounds of one loop.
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
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kUnmappedWindows = 100'000;
constexpr int kMaxWindowNesting = 32;
constexpr auto kReportWait = std::chrono::seconds(10);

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

void print(Pair& pair) {
    auto column = [](const std::vector<Timing>& timings, double Timing::*member) {
        std::vector<double> values;
        for (const Timing& timing : timings)
            values.push_back(timing.*member);
        return values;
    };
    auto ratios = [&](double Timing::*member) {
        std::vector<double> values;
        for (std::size_t round = 0; round < pair.ours_timings.size(); ++round)
            values.push_back(pair.ours_timings[round].*member / pair.floor_timings[round].*member);
        return values;
    };
    const std::vector<double> held = ratios(&Timing::held), call = ratios(&Timing::call);
    std::printf("%s, median of %zu rounds:\n  held server: act %.2f ms, floor %.2f ms\n  whole call:  act %.2f ms, "
                "floor %.2f ms\n  rounds' ratios of the held time:",
                pair.label.c_str(), held.size(), median(column(pair.ours_timings, &Timing::held)) * 1000,
                median(column(pair.floor_timings, &Timing::held)) * 1000,
                median(column(pair.ours_timings, &Timing::call)) * 1000,
                median(column(pair.floor_timings, &Timing::call)) * 1000);
    for (double ratio : held)
        std::printf(" %.2f", ratio);
    std::printf("\n  %s, held time / floor's, median of the rounds' ratios: %.3f (%.3f to %.3f)\n", pair.label.c_str(),
                median(held), *std::ranges::min_element(held), *std::ranges::max_element(held));
    std::printf("  %s, whole call / floor's, median of the rounds' ratios: %.3f\n", pair.label.c_str(), median(call));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    testing_support::FixtureApp fixture(FIXTURE_APP,
                                        json{{"id", testing_support::unique_fixture_bundle("net.example.InputBench")},
                                             {"windows",
                                              {{{"title", "Pad"},
                                                {"size", {300, 200}},
                                                {"decorated", false},
                                                {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}}});
    for (int attempt = 0; attempt < 200 && !native::desktop::running_process(fixture.bundle()); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The window manager places the window a while after it shows: two observations 0.1 s apart must agree.
    const json observe_payload = {{"bundle", fixture.bundle()}, {"generation", 0}};
    json window, previous;
    for (int attempt = 0; attempt < 100 && !(window.is_object() && window == previous); ++attempt) {
        previous = window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = computer("observe", observe_payload).value("window", json());
    }
    if (!window.is_object() || window != previous || !computer_native_test::activate(window["id"])) {
        std::fprintf(stderr, "input_bench: the fixture's window did not settle or take the focus\n");
        return 1;
    }
    const auto window_id = window["id"].get<xcb_window_t>();

    xcb_connection_t* direct_connection = xcb_connect(nullptr, nullptr);
    xcb_connection_t* watching_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(direct_connection) || xcb_connection_has_error(watching_connection)) {
        std::fprintf(stderr, "input_bench: no display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(direct_connection)).data->root;
    auto centre = owned(xcb_translate_coordinates_reply(
        direct_connection, xcb_translate_coordinates(direct_connection, window_id, root, 150, 100), nullptr));
    const xcb_keycode_t escape = keycode_of(direct_connection, XK_Escape);
    if (!centre || escape == 0) {
        std::fprintf(stderr, "input_bench: no place for the window or no Escape key\n");
        return 1;
    }
    DirectInput direct(direct_connection, root, window_id);
    Watcher watcher(watching_connection);

    auto released = [&] {
        return fixture.wait_for([](const json& report) { return report.value("kind", "") == "release"; }, kReportWait)
            .has_value();
    };
    auto act = [&](const json& step) {
        const json reply =
            computer("act", {{"bundle", fixture.bundle()}, {"generation", 0}, {"window", window}, {"step", step}});
        if (reply == json{{"ok", true}}) return true;
        std::fprintf(stderr, "input_bench: act answered %s\n", reply.dump().c_str());
        return false;
    };
    auto pairs_for = [&](const std::string& condition) {
        return std::vector<Pair>{
            {"click, " + condition,
             [&] {
                 return act({{"action", "click"}, {"x", 0.5}, {"y", 0.5}});
             },
             [&] { return direct.click(centre->dst_x, centre->dst_y); }},
            {"key Escape, " + condition,
             [&] {
                 return act({{"action", "key"}, {"key", "escape"}});
             },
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

    testing_support::FixtureApp intruder(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
    std::vector<Pair> alone = pairs_for("nothing else on the display");
    if (!intruder.ready()) {
        std::fprintf(stderr, "input_bench: the other client did not start\n");
        return 1;
    }
    if (!run_rounds(alone)) return 1;

    if (!intruder.command({{"unmapped", kUnmappedWindows}}, std::chrono::seconds(120))) {
        std::fprintf(stderr, "input_bench: the other client did not make its windows\n");
        return 1;
    }
    const std::optional<int> above = windows_above(direct_connection, root, window_id);
    std::printf("root's children above the task window: %d\n", above.value_or(-1));
    if (above.value_or(0) < kUnmappedWindows) {
        std::fprintf(stderr, "input_bench: the other client's windows are not above the task window\n");
        return 1;
    }
    std::vector<Pair> beside = pairs_for("100,000 unmapped windows of another client above");
    if (!run_rounds(beside)) return 1;

    for (std::vector<Pair>* pairs : {&alone, &beside})
        for (Pair& pair : *pairs)
            print(pair);
    xcb_disconnect(direct_connection);
    xcb_disconnect(watching_connection);
    return 0;
}
