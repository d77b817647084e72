// A computer_act click at the middle of the fixture's button (the command through the program's table, the native
// layer, the fixture reporting the press, the answer) against a floor that does the work every such click must do,
// each by the most direct means:
//   - settling: two readings of the window's place on the screen, 0.1 s apart, that agree;
//   - a bare libatspi walk of the application reading what the inspection reads (libatspi's cache cleared first),
//     the inspection floor of bench/access (bench/access/bare_walk.h);
//   - a bare XTest click at the same point, until the fixture reports the press.
// The bare click alone is measured too. Each act needs an observation of its own; observing is not timed.
// Rounds are paired: each round runs every loop back to back, in an order that alternates from round to round, and
// each round's ratio is printed, then the median of those ratios. Needs a display, a window manager and the
// accessibility bus (run it under tools/with-desktop.sh).
//   computer_bench [clicks per loop] [rounds]

#include "access/access_support.h"
#include "bench/access/bare_walk.h"
#include "computer/computer_support.h"
#include "computer/native/x_focus.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/computer/state.h"
#include "src/shell/consent.h"
#include "src/shell/dispatch.h"
#include "support/fakes.h"
#include "support/fixture_app.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <atspi/atspi.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace {

using fw::json;
using Clock = std::chrono::steady_clock;

// The settling every act waits for: two readings this far apart that agree.
constexpr auto kSettlingPoll = std::chrono::milliseconds(100);

// Everything the commands need: the program's table, a main page, a policy that allows computer use, the user's
// approval, one running task and the fixture listed as an installed application.
struct Setup {
    Setup() {
        app.config_folder = scratch / "config";
        app.registry().manage(std::make_shared<q0rv::ComputerState>());
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        q0rv::Policy policy;
        policy.computer = true;
        ok = static_cast<bool>(q0rv::save_policy(app.config_folder / "access-policy.json", policy));
        q0rv::install_consent_prompter(prompter);
        page = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
        bundle = testing_support::unique_fixture_bundle("net.example.ActBench");
        access_test::write_file(
            scratch / "data" / "applications" / (bundle + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=Bench Fixture\nExec=" + std::string(FIXTURE_APP) + "\n");
        fixture = std::make_unique<testing_support::FixtureApp>(
            FIXTURE_APP, json{{"id", bundle},
                              {"windows",
                               {{{"title", "Bench"},
                                 {"size", {200, 1}},
                                 {"decorated", false},
                                 {"controls", {{{"type", "button"}, {"label", "Save"}}}}}}}});
        ok = ok && fixture->ready();
        prompter->add_answer(true);
        auto started = run("computer_start", {{"role", "sell"}, {"task", "Press Save"}});
        ok = ok && started;
        if (!ok) return;
        token = started->at("token");
        ok = static_cast<bool>(run("computer_observe", {{"token", token}, {"bundle", nullptr}}));
        // The window is listed and placed a moment after it is drawn.
        for (int attempt = 0; attempt < 40 && ok; ++attempt) {
            auto seen = observe();
            if (seen && seen->at("window").is_object()) {
                window = seen->at("window");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ok = ok && window.is_object() && computer_native_test::activate(window.at("id"));
    }
    ~Setup() { q0rv::install_consent_prompter(nullptr); }

    fw::Result<json> run(const std::string& command, json arguments) {
        return computer_test::start_command(table, command, std::move(arguments), page, app.runtime()).get();
    }
    fw::Result<json> observe() { return run("computer_observe", {{"token", token}, {"bundle", bundle}}); }
    bool pressed() {
        return fixture
            ->wait_for([](const json& report) {
                return report.value("event", "") == "pressed" && report.value("label", "") == "Save";
            })
            .has_value();
    }

    access_test::ScratchFolder scratch;
    access_test::ScopedEnvironment home{"HOME", (scratch / "home").string()};
    access_test::ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    access_test::ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
    testing_support::FakeApp app;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
    std::shared_ptr<testing_support::FakeWebview> page;
    std::vector<q0rv::CommandRow> table = q0rv::command_table();
    std::unique_ptr<testing_support::FixtureApp> fixture;
    std::string bundle;
    std::string token;
    json window;
    bool ok = false;
};

// One loop's time in seconds, or a negative value when a click failed.
using Loop = double (*)(Setup&, int clicks);

double act_clicks(Setup& setup, int clicks) {
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};
    Clock::duration spent{};
    for (int index = 0; index < clicks; ++index) {
        auto seen = setup.observe();
        if (!seen) {
            std::fprintf(stderr, "observe: %s\n", seen.error().c_str());
            return -1;
        }
        const auto start = Clock::now();
        auto clicked = setup.run(
            "computer_act", {{"token", setup.token}, {"observation", seen->at("observation")}, {"action", click}});
        if (!clicked || !setup.pressed()) {
            std::fprintf(stderr, "act: %s\n", clicked ? "the press never arrived" : clicked.error().c_str());
            return -1;
        }
        spent += Clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count();
}

struct XcbClose {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// The window's top-left corner on the screen and its size: one reading of where it is.
struct Place {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Place&) const = default;
};

std::optional<Place> read_place(xcb_connection_t* c, xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return std::nullopt;
    auto* origin =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, geometry->root, 0, 0), nullptr);
    std::optional<Place> place;
    if (origin) place = Place{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    std::free(origin);
    std::free(geometry);
    return place;
}

// Sends a bare click at the middle of the window and waits for the fixture's report of it.
bool bare_click(Setup& setup, Display* display) {
    const json& window = setup.window;
    const int x = window.at("x").get<int>() + window.at("width").get<int>() / 2;
    const int y = window.at("y").get<int>() + window.at("height").get<int>() / 2;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return setup.pressed();
}

Display* x_display() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

AtspiAccessible* application = nullptr;

double floor_clicks(Setup& setup, int clicks) {
    static std::unique_ptr<xcb_connection_t, XcbClose> connection(xcb_connect(nullptr, nullptr));
    const auto window = setup.window.at("id").get<xcb_window_t>();
    Clock::duration spent{};
    for (int index = 0; index < clicks; ++index) {
        const auto start = Clock::now();
        std::optional<Place> first = read_place(connection.get(), window);
        std::this_thread::sleep_for(kSettlingPoll);
        std::optional<Place> second = read_place(connection.get(), window);
        if (!first || first != second) {
            std::fprintf(stderr, "floor: the window did not settle\n");
            return -1;
        }
        atspi_accessible_clear_cache(application);
        if (bench_support::atspi_walk(application, 0) < 2) {
            std::fprintf(stderr, "floor: the walk found no window\n");
            return -1;
        }
        if (!bare_click(setup, x_display())) {
            std::fprintf(stderr, "floor: the press never arrived\n");
            return -1;
        }
        spent += Clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count();
}

double bare_clicks(Setup& setup, int clicks) {
    Clock::duration spent{};
    for (int index = 0; index < clicks; ++index) {
        const auto start = Clock::now();
        if (!bare_click(setup, x_display())) {
            std::fprintf(stderr, "bare click: the press never arrived\n");
            return -1;
        }
        spent += Clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::ranges::sort(values);
    return values.size() % 2 ? values[values.size() / 2]
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

void print_ratios(const char* label, const std::vector<double>& measured, const std::vector<double>& baseline) {
    std::vector<double> ratios;
    std::printf("%s, rounds' ratios:", label);
    for (std::size_t round = 0; round < measured.size() && round < baseline.size(); ++round) {
        ratios.push_back(measured[round] / baseline[round]);
        std::printf(" %.3f", ratios.back());
    }
    const auto [low, high] = std::ranges::minmax(ratios);
    std::printf("\n%s, median of the rounds' ratios: %.3f (range %.3f-%.3f)\n", label, median(ratios), low, high);
}

} // namespace

int main(int argc, char** argv) {
    const int clicks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    auto setup = std::make_unique<Setup>();
    if (!setup->ok || !x_display()) {
        std::fprintf(stderr, "computer_bench: the task on the fixture could not be set up (no desktop?)\n");
        return 1;
    }
    atspi_init();
    application = bench_support::atspi_application(setup->fixture->pid());
    if (!application) {
        std::fprintf(stderr, "computer_bench: the fixture is not on the accessibility bus\n");
        return 1;
    }

    struct Series {
        const char* name;
        Loop loop;
        std::vector<double> seconds;
    };
    std::vector<Series> series = {{"computer_act click", act_clicks, {}},
                                  {"settle + bare walk + bare click", floor_clicks, {}},
                                  {"bare XTest click", bare_clicks, {}}};
    bool complete = true;
    for (int round = 0; round < rounds && complete; ++round) {
        // Which loop goes first alternates, so that neither always runs on the heels of the other.
        std::vector<Series*> order;
        for (Series& s : series)
            order.push_back(&s);
        if (round % 2) std::ranges::reverse(order);
        for (Series* s : order) {
            const double seconds = s->loop(*setup, clicks);
            complete = complete && seconds > 0;
            s->seconds.push_back(seconds);
        }
    }
    g_object_unref(application);
    if (!complete) return 1;

    std::printf("%d clicks per loop, %d rounds; median time per click:\n", clicks, rounds);
    for (const Series& s : series)
        std::printf("  %-32s %8.2f ms\n", s.name, median(s.seconds) * 1000 / clicks);
    print_ratios("computer_act click / settle + bare walk + bare click", series[0].seconds, series[1].seconds);
    print_ratios("computer_act click / bare XTest click", series[0].seconds, series[2].seconds);
    return 0;
}
