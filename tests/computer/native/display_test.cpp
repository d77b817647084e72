// Observing and operating the GTK fixture application on the real X display, through the native entry point.

#include "access/desktop/desktop_support.h"
#include "computer/native/busy_work.h"
#include "computer/native/pointer_in_focus.h"
#include "computer/native/key_map.h"
#include "computer/native/x_focus.h"
#include "native/capture/image.h"
#include "native/computer/computer.h"
#include "native/computer/window_identity.h"
#include "native/desktop/applications.h"
#include "native/desktop/command_readings.h"
#include "native/desktop/desktop.h"
#include "native/desktop/x11_windows.h"
#include "native/x11/stacking.h"
#include "support/fixture_app.h"
#include "support/private_desktop.h"
#include "support/scratch.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>
#include <xcb/xcb.h>

namespace {

using computer_native_test::activate;
using computer_native_test::mapped_key_codes;
using desktop_test::computer;
using nlohmann::json;
using testing_support::FixtureApp;

const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

native::capture::Image decode(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    gsize length = 0;
    guchar* bytes = g_base64_decode(url.substr(prefix.size()).c_str(), &length);
    std::vector<std::uint8_t> data(bytes, bytes + length);
    g_free(bytes);
    auto image = native::capture::decode_jpeg(data);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : native::capture::Image{};
}

struct Fixture {
    explicit Fixture(json windows, bool commands = false, json options = json::object())
        : count(windows.size()), app(FIXTURE_APP, description(std::move(windows), commands, std::move(options))) {
        // "ready" comes when the windows are shown; the window manager lists and places them a while later, and
        // later still on a loaded machine. A test whose windows never settle finds no window to act on.
        desktop_test::wait_for_process(app.bundle(), std::chrono::seconds(5));
        desktop_test::placed_windows(app.pid(), count);
    }
    json observe(const json& extra = json::object()) {
        json payload = {{"bundle", app.bundle()}, {"generation", 0}};
        payload.update(extra);
        return computer("observe", payload);
    }
    json act(const json& window, const json& step, const json& extra = json::object()) {
        json payload = {{"bundle", app.bundle()}, {"generation", 0}, {"window", window}, {"step", step}};
        payload.update(extra);
        return computer("act", payload);
    }
    static json description(json windows, bool commands, json options) {
        options.update({{"id", testing_support::unique_fixture_bundle("net.example.Observed")},
                        {"windows", std::move(windows)},
                        {"commands", commands}});
        return options;
    }
    std::size_t count; // of the fixture's windows
    FixtureApp app;
};

bool reported_text(FixtureApp& app, const std::string& name, const std::string& text) {
    return app
        .wait_for([&](const json& report) {
            return report.value("event", "") == "text" && report.value("name", "") == name &&
                   report.value("text", "") == text;
        })
        .has_value();
}

TEST(Observe, ALargeWindowIsSentAt1280PixelsWide) {
    Fixture fixture(json::array({{{"title", "Big"}, {"size", {2560, 1600}}, {"decorated", false}}}));
    ASSERT_TRUE(fixture.app.ready());
    json reply = fixture.observe();
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["window"]["width"], 2560);
    EXPECT_EQ(reply["window"]["height"], 1600);
    EXPECT_EQ(reply["window"]["pid"], fixture.app.pid());
    auto image = decode(reply["image"]);
    EXPECT_EQ(image.width, 1280);
    EXPECT_EQ(image.height, 800);
}

TEST(Observe, TheWordsOfTheWindowAreTextTargetsWhereTheyAreDrawn) {
    Fixture fixture(json::array({{{"title", "Ledger"},
                                  {"controls",
                                   {{{"type", "label"}, {"text", "Quarterly invoices"}},
                                    {{"type", "button"}, {"label", "Save"}},
                                    {{"type", "button"}, {"label", "Publish"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    // Recognition that outlasts its 8-second wait gives no words; on a machine busy with other builds that can
    // happen, so the observation is tried up to three times.
    json reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
        reply = fixture.observe(json{{"title", "Ledger"}});
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        if (!reply["textTargets"].empty()) break;
    }
    auto image = decode(reply["image"]);
    EXPECT_EQ(image.width, reply["window"]["width"].get<int>());
    std::map<std::string, json> words;
    for (const json& target : reply["textTargets"])
        words[target["text"]] = target;
    for (const char* word : {"Quarterly", "invoices", "Save", "Publish"})
        EXPECT_TRUE(words.contains(word)) << word << " in " << reply["textTargets"].dump();
    if (words.contains("Quarterly") && words.contains("Publish")) {
        EXPECT_LT(words["Quarterly"]["y"].get<double>(), words["Publish"]["y"].get<double>()) << "drawn above";
        EXPECT_GT(words["Quarterly"]["y"].get<double>(), 0.0);
    }

    // A click at the middle of a word's box presses its button.
    ASSERT_TRUE(words.contains("Publish"));
    ASSERT_TRUE(activate(reply["window"]["id"]));
    const json& target = words["Publish"];
    json step = {{"action", "click"},
                 {"x", target["x"].get<double>() + target["width"].get<double>() / 2},
                 {"y", target["y"].get<double>() + target["height"].get<double>() / 2}};
    EXPECT_EQ(fixture.act(reply["window"], step, json{{"title", "Ledger"}}), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) {
        return report.value("event", "") == "pressed" && report.value("label", "") == "Publish";
    }));
}

TEST(Act, PointerActionsArriveWhereAndAsSent) {
    Fixture fixture(json::array({{{"title", "Pad"},
                                  {"size", {300, 200}},
                                  {"decorated", false},
                                  {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    json window = fixture.observe()["window"];
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    auto pointer = [&](const char* kind) {
        return fixture.app.wait_for([&](const json& report) {
            return report.value("event", "") == "pointer" && report.value("kind", "") == kind;
        });
    };

    ASSERT_EQ(fixture.act(window, {{"action", "click"}, {"x", 0.25}, {"y", 0.5}}), (json{{"ok", true}}));
    auto press = pointer("press");
    ASSERT_TRUE(press);
    EXPECT_NEAR((*press)["x"].get<double>(), 75, 1.5);
    EXPECT_NEAR((*press)["y"].get<double>(), 100, 1.5);
    EXPECT_EQ((*press)["button"], 1);

    ASSERT_EQ(fixture.act(window, {{"action", "right_click"}, {"x", 0.5}, {"y", 0.5}}), (json{{"ok", true}}));
    press = pointer("press");
    ASSERT_TRUE(press);
    EXPECT_EQ((*press)["button"], 3);

    ASSERT_EQ(fixture.act(window, {{"action", "double_click"}, {"x", 0.5}, {"y", 0.5}}), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("clicks", 0) == 2; }));

    ASSERT_EQ(fixture.act(window, {{"action", "drag"}, {"x", 0.1}, {"y", 0.1}, {"toX", 0.9}, {"toY", 0.8}}),
              (json{{"ok", true}}));
    press = pointer("press");
    ASSERT_TRUE(press);
    EXPECT_NEAR((*press)["x"].get<double>(), 30, 1.5);
    int drags = 0;
    std::optional<json> release;
    for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(1500))) {
        if (report.value("kind", "") == "drag") ++drags;
        if (report.value("kind", "") == "release") release = report;
    }
    EXPECT_GE(drags, 6) << "the pointer moves through the way with the button held";
    ASSERT_TRUE(release);
    EXPECT_NEAR((*release)["x"].get<double>(), 270, 1.5);
    EXPECT_NEAR((*release)["y"].get<double>(), 160, 1.5);

    ASSERT_EQ(fixture.act(window, {{"action", "scroll"}, {"direction", "down"}}), (json{{"ok", true}}));
    int downs = 0;
    for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(1000)))
        if (report.value("kind", "") == "scroll" && report.value("direction", "") == "down") ++downs;
    EXPECT_EQ(downs, 6);
    // No direction: nothing to scroll, and still a success.
    EXPECT_EQ(fixture.act(window, {{"action", "scroll"}, {"direction", "sideways"}}), (json{{"ok", true}}));
    EXPECT_EQ(fixture.act(window, {{"action", "hover"}}), (json{{"error", "Unsupported native input."}}));
}

// One window of 400 × 40 holding a text entry named "Name".
json entry_window(const char* title) {
    return json::array({{{"title", title},
                         {"size", {400, 40}},
                         {"decorated", false},
                         {"controls", {{{"type", "entry"}, {"name", "Name"}}}}}});
}

// The fixture's window as an observation finds it, or null. An observation that outlasts its wait on a machine busy
// with other builds finds nothing, so it is tried up to three times.
json observed_window(Fixture& fixture) {
    json window;
    for (int attempt = 0; attempt < 3 && !window.is_object(); ++attempt)
        window = fixture.observe().value("window", json());
    return window;
}

// Observes the fixture's window, gives it the focus and clicks into its middle; the observed window, or null.
json focus_and_click(Fixture& fixture) {
    if (!fixture.app.ready()) return nullptr;
    json window = observed_window(fixture);
    if (!window.is_object() || !activate(window["id"])) return nullptr;
    if (fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", 0.5}}) != json{{"ok", true}}) return nullptr;
    return window;
}

TEST(Act, TypedTextAndKeysArriveIntact) {
    Fixture fixture(entry_window("Form"));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    // 45 UTF-16 units with an emoji across the first cut, Cyrillic and Greek after it.
    const std::string text = "Hello, world! 1234 \xF0\x9F\x98\x80 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                             "\xCE\xB1\xCE\xB2\xCE\xB3 Tab done!!!!";
    ASSERT_EQ(fixture.act(window, {{"action", "type"}, {"text", text}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported_text(fixture.app, "Name", text));
    EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", ""}}), (json{{"ok", true}}));

    ASSERT_EQ(fixture.act(window, {{"action", "key"}, {"key", "Ctrl+A"}}), (json{{"ok", true}}));
    ASSERT_EQ(fixture.act(window, {{"action", "key"}, {"key", "backspace"}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported_text(fixture.app, "Name", ""));
    ASSERT_EQ(fixture.act(window, {{"action", "type"}, {"text", "abc"}}), (json{{"ok", true}}));
    ASSERT_EQ(fixture.act(window, {{"action", "key"}, {"key", "shift+home"}}), (json{{"ok", true}}));
    ASSERT_EQ(fixture.act(window, {{"action", "type"}, {"text", "Z"}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported_text(fixture.app, "Name", "Z")) << "shift+home selected the whole line";
    EXPECT_EQ(fixture.act(window, {{"action", "key"}, {"key", "hyper+s"}}),
              (json{{"error", "Unsupported keyboard modifier."}}));
}

TEST(Act, CmdShortcutsHoldControlAndSuperStaysSuper) {
    Fixture fixture(entry_window("Shortcuts"));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    auto key = [&](const char* combination) { return fixture.act(window, {{"action", "key"}, {"key", combination}}); };
    auto type = [&](const char* text) { return fixture.act(window, {{"action", "type"}, {"text", text}}); };

    // Select all is Control+A in the entry: with it, the typed Z replaces everything. A Control still held would make
    // the Z an undo instead.
    for (const char* select_all : {"cmd+a", "Command+A", "cmd+ctrl+a"}) {
        SCOPED_TRACE(select_all);
        ASSERT_EQ(key("ctrl+a"), (json{{"ok", true}}));
        ASSERT_EQ(type("abc"), (json{{"ok", true}}));
        ASSERT_TRUE(reported_text(fixture.app, "Name", "abc"));
        ASSERT_EQ(key(select_all), (json{{"ok", true}}));
        ASSERT_EQ(type("Z"), (json{{"ok", true}}));
        EXPECT_TRUE(reported_text(fixture.app, "Name", "Z"));
    }

    // Super is no shortcut modifier of the entry: nothing is selected and the Z lands after the text.
    ASSERT_EQ(key("ctrl+a"), (json{{"ok", true}}));
    ASSERT_EQ(type("abc"), (json{{"ok", true}}));
    ASSERT_TRUE(reported_text(fixture.app, "Name", "abc"));
    ASSERT_EQ(key("super+a"), (json{{"ok", true}}));
    ASSERT_EQ(type("Z"), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) {
        const std::string text = report.value("text", "");
        return report.value("event", "") == "text" && text.starts_with("abc") && text.ends_with("Z");
    }));
}

// Eight threads of this process keep the processors busy while every gesture is sent, and the fixture's desktop
// counts two presses as a double click only within 10 ms: a double click still arrives whole.
TEST(Act, GesturesArriveWholeOnABusyMachine) {
    testing_support::ScratchFolder settings;
    std::filesystem::create_directories(settings / "gtk-3.0");
    std::ofstream(settings / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-double-click-time = 10\n";
    std::optional<Fixture> started;
    {
        testing_support::ScopedEnvironment config("XDG_CONFIG_HOME", settings.path().string());
        started.emplace(json::array({{{"title", "Busy pad"},
                                      {"size", {300, 200}},
                                      {"decorated", false},
                                      {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}));
    }
    Fixture& fixture = *started;
    ASSERT_TRUE(fixture.app.ready());
    json window = fixture.observe()["window"];
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    computer_native_test::BusyThreads busy(8);

    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(fixture.act(window, {{"action", "double_click"}, {"x", 0.5}, {"y", 0.5}}), (json{{"ok", true}}));
        // The toolkit reports each press, and a double click as one more press with two clicks.
        int releases = 0, double_presses = 0;
        while (releases < 2) {
            auto report =
                fixture.app.wait_for([](const json& report) { return report.value("event", "") == "pointer"; });
            ASSERT_TRUE(report) << releases << " releases";
            releases += report->value("kind", "") == "release";
            double_presses += report->value("kind", "") == "press" && report->value("clicks", 0) == 2;
        }
        EXPECT_EQ(double_presses, 1) << "the two clicks arrived as clicks of their own";
        // Longer than the desktop's double-click time: the next double click starts afresh.
        fixture.app.reports_within(std::chrono::seconds(1));
    }

    ASSERT_EQ(fixture.act(window, {{"action", "drag"}, {"x", 0.1}, {"y", 0.1}, {"toX", 0.9}, {"toY", 0.8}}),
              (json{{"ok", true}}));
    auto release = fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "release"; });
    ASSERT_TRUE(release);
    EXPECT_NEAR((*release)["x"].get<double>(), 270, 1.5);
    EXPECT_NEAR((*release)["y"].get<double>(), 160, 1.5);
}

const json kNotRouted = {
    {"error", "macOS could not route this input to the app. Observe again and try an available accessible control."}};

// Waits until a window shown above `window` in the server's stacking covers the point, or, with `covered` false,
// none does.
bool covered_at(std::uint32_t window, int x, int y, bool covered = true) {
    auto connection = native::x11::Connection::open();
    if (!connection) return false;
    auto at_point = [&](const native::x11::StackedWindow& shown) {
        return x >= shown.area.x && y >= shown.area.y && x < shown.area.x + shown.area.width &&
               y < shown.area.y + shown.area.height;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto above = native::x11::shown_above(*connection, window);
        const bool now = above && std::ranges::any_of(*above, at_point);
        if (above && now == covered) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Shows the fixture's cover window (a popup or a managed window kept above) of 60 × 60 around the point, and waits
// until the server stacks it over `window` there.
bool cover_point(FixtureApp& owner, std::uint32_t window, int x, int y, bool popup) {
    return owner.command({{"cover", {{"at", {x - 30, y - 30, 60, 60}}, {"popup", popup}}}}) &&
           owner.wait_for([](const json& report) { return report.value("event", "") == "covered"; }) &&
           covered_at(window, x, y);
}

// Another program, whose cover windows lie over the task window. Its own small window keeps it running; the
// window manager places it where nothing else is.
FixtureApp cover_program() {
    return FixtureApp(FIXTURE_APP, {{"id", testing_support::unique_fixture_bundle("net.example.Cover")},
                                    {"windows", {{{"title", "Elsewhere"}, {"size", {40, 40}}}}}});
}

// Whether a report of a pointer press arrives within the time.
bool pressed_within(FixtureApp& app, std::chrono::milliseconds limit) {
    return std::ranges::any_of(app.reports_within(limit), [](const json& report) {
        return report.value("event", "") == "pointer" && report.value("kind", "") == "press";
    });
}

// Another program's window mapped over the point while the checks before a click run (here: while the
// protected-field search waits on the application's answers) takes no click: the stacking is read right before the
// events go out.
TEST(Act, AWindowShownDuringTheChecksTakesNoClick) {
    Fixture fixture(
        json::array({{{"title", "Held"},
                      {"size", {300, 200}},
                      {"decorated", false},
                      {"controls", {{{"type", "pad"}, {"name", "Pad"}}, {{"type", "hold"}, {"count", 14}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    FixtureApp other = cover_program();
    ASSERT_TRUE(other.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    const int x = window["x"].get<int>() + 150, y = window["y"].get<int>() + 100; // the pad's middle

    ASSERT_TRUE(fixture.app.command({{"hold", true}}));
    std::future<json> acted = std::async(std::launch::async, [&fixture, window] {
        return fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", 100 / window["height"].get<double>()}});
    });
    const bool held =
        fixture.app.wait_for([](const json& report) { return report.value("event", "") == "holding"; }).has_value();
    const bool covered = held && cover_point(other, window["id"], x, y, false);
    ::kill(fixture.app.pid(), SIGUSR1);
    // Released while the search still waits: the window was there before the checks ended.
    const bool released =
        fixture.app.wait_for([](const json& report) { return report.value("event", "") == "released"; }).has_value();
    json reply = acted.get();
    ASSERT_TRUE(held) << "the protected-field search never read the held labels";
    ASSERT_TRUE(covered);
    ASSERT_TRUE(released) << "the search went on before the window was shown";
    EXPECT_EQ(reply, kNotRouted);
    EXPECT_FALSE(pressed_within(fixture.app, std::chrono::milliseconds(1000))) << "the window below took the click";
    EXPECT_FALSE(pressed_within(other, std::chrono::milliseconds(200))) << "the window above took the click";
}

// What lies above the point in the server's own stacking decides: popups (override-redirect windows, which the
// window manager never lists) of another program refuse the click like its managed windows, and so does another
// window of the same application; the application's own popup (a menu it opened) takes it.
TEST(Act, OnlyTheApplicationsOwnPopupsMayLieOverTheClickedPoint) {
    Fixture fixture(json::array({{{"title", "Covered pad"},
                                  {"size", {300, 200}},
                                  {"decorated", false},
                                  {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    FixtureApp other = cover_program();
    ASSERT_TRUE(other.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    const int x = window["x"].get<int>() + 150, y = window["y"].get<int>() + 100;
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};

    struct Case {
        const char* name;
        bool own; // shown by the application itself
        bool popup;
        bool refused;
    };
    const Case cases[] = {
        {"another program's popup", false, true, true},
        {"another program's window", false, false, true},
        {"the application's own popup", true, true, false},
        {"another window of the application", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureApp& owner = c.own ? fixture.app : other;
        ASSERT_TRUE(cover_point(owner, window["id"], x, y, c.popup));
        if (c.refused) {
            EXPECT_EQ(fixture.act(window, click), kNotRouted);
            EXPECT_FALSE(pressed_within(fixture.app, std::chrono::milliseconds(500)));
            if (!c.own) {
                EXPECT_FALSE(pressed_within(other, std::chrono::milliseconds(200)));
            }
        } else {
            EXPECT_EQ(fixture.act(window, click), (json{{"ok", true}}));
            EXPECT_TRUE(fixture.app.wait_for([](const json& report) {
                return report.value("name", "") == "cover" && report.value("kind", "") == "press";
            })) << "the popup took the click";
        }
        ASSERT_TRUE(owner.command({{"uncover", true}}));
        ASSERT_TRUE(covered_at(window["id"], x, y, false));
    }
    ASSERT_TRUE(activate(window["id"]));
    EXPECT_EQ(fixture.act(window, click), (json{{"ok", true}}));
    EXPECT_TRUE(pressed_within(fixture.app, std::chrono::milliseconds(2000)));
}

// A Return or Tab inside typed text is handled by the application before the rest follows, and the rest is not
// typed when the key moved the focus into a password field; in a field of many lines the text arrives whole.
TEST(Act, TypingStopsWhereAReturnOrTabFocusesAPasswordField) {
    struct Case {
        const char* name;
        json controls;
        std::string text;
        json reply;
        const char* field;      // where the text before the key arrives
        std::string field_text; // and what it holds then
    };
    const json refused = {{"error", "Enter protected fields yourself."}};
    const Case cases[] = {
        {"Return shows and focuses the password field",
         {{{"type", "signin"}, {"name", "Account"}, {"password", "Password"}}},
         "alice\nhunter2",
         refused,
         "Account",
         "alice"},
        {"Tab moves to the password field",
         {{{"type", "entry"}, {"name", "Account"}}, {{"type", "password"}, {"name", "Password"}}},
         "alice\thunter2",
         refused,
         "Account",
         "alice"},
        {"Return in a field of many lines",
         {{{"type", "textview"}, {"name", "Notes"}}},
         "first\nsecond",
         {{"ok", true}},
         "Notes",
         "first\nsecond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture(
            json::array({{{"title", "Sign in"}, {"size", {400, 80}}, {"decorated", false}, {"controls", c.controls}}}));
        ASSERT_TRUE(fixture.app.ready());
        json window = observed_window(fixture);
        ASSERT_TRUE(window.is_object());
        ASSERT_TRUE(activate(window["id"]));
        ASSERT_EQ(fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", 0.1}}), (json{{"ok", true}}));
        EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", c.text}}), c.reply);
        EXPECT_TRUE(reported_text(fixture.app, c.field, c.field_text));
        for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(1000)))
            EXPECT_NE(report.value("name", ""), "Password") << report.dump();
    }
}

// Another X client of the test's own making (tests/computer/native/x_intruder.cpp).
FixtureApp intruder() {
    return FixtureApp(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
}

// Whether the intruder reports an event of that kind ("pointer", "key") within the time.
bool intruder_got(FixtureApp& app, const char* event, std::chrono::milliseconds limit) {
    return std::ranges::any_of(app.reports_within(limit),
                               [&](const json& report) { return report.value("event", "") == event; });
}

// A window takes the input at a point when the X server says the task's process made it: the process a window
// claims (_NET_WM_PID) is only what its maker wrote, and a window of another client inside the task window takes
// the events at its place, whatever the stacking of the top-level windows says.
TEST(Act, WhoseWindowLiesAtThePointIsTheServersWord) {
    Fixture fixture(json::array({{{"title", "Claimed pad"},
                                  {"size", {300, 200}},
                                  {"decorated", false},
                                  {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_EQ(window["pid"], fixture.app.pid());
    ASSERT_TRUE(activate(window["id"]));
    const int x = window["x"].get<int>() + 150, y = window["y"].get<int>() + 100;
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};

    struct Case {
        const char* name;
        json command;
    };
    const Case cases[] = {
        {"a popup that claims the task's process",
         {{"popup", {{"at", {x - 30, y - 30, 60, 60}}, {"claims", fixture.app.pid()}}}}},
        {"a popup that claims this program's process",
         {{"popup", {{"at", {x - 30, y - 30, 60, 60}}, {"claims", getpid()}}}}},
        {"a window inside the task window", {{"inside", {{"window", window["id"]}, {"at", {120, 70, 60, 60}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other.command(c.command));
        EXPECT_EQ(fixture.act(window, click), kNotRouted);
        EXPECT_FALSE(intruder_got(other, "pointer", std::chrono::milliseconds(300))) << "the intruder took the click";
        EXPECT_FALSE(pressed_within(fixture.app, std::chrono::milliseconds(300)));
        ASSERT_TRUE(other.command({{"remove", true}}));
    }
    ASSERT_TRUE(activate(window["id"]));
    EXPECT_EQ(fixture.act(window, click), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "press"; }));

    // A window that a process the application started made inside its window (a browser draws its pages in a
    // graphics process of its own) is the application's: the click goes through it to the application.
    const json inside = {{"inside", {{"window", window["id"]}, {"at", {120, 70, 60, 60}}, {"passive", true}}}};
    ASSERT_TRUE(fixture.app.command({{"helper", {INTRUDER_APP, inside.dump()}}}));
    ASSERT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("event", "") == "made"; }));
    EXPECT_EQ(fixture.act(window, click), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "press"; }));
}

// A client that holds the pointer or keyboard grab (an open menu, a tray popup or a lock prompt of another program)
// takes every event of that device while the task window keeps the focus: nothing is sent then.
TEST(Act, AnotherClientsGrabTakesNoInput) {
    Fixture fixture(
        json::array({{{"title", "Grabbed"},
                      {"size", {300, 240}},
                      {"decorated", false},
                      {"controls", {{{"type", "entry"}, {"name", "Name"}}, {{"type", "pad"}, {"name", "Pad"}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "press"; }));
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.6}};
    const json typing = {{"action", "type"}, {"text", "abc"}};

    ASSERT_TRUE(other.command({{"grab", "pointer"}}));
    EXPECT_EQ(fixture.act(window, click), kNotRouted);
    EXPECT_FALSE(intruder_got(other, "pointer", std::chrono::milliseconds(300))) << "the grabbing client took it";
    EXPECT_FALSE(pressed_within(fixture.app, std::chrono::milliseconds(300)));
    ASSERT_TRUE(other.command({{"ungrab", true}}));

    ASSERT_TRUE(other.command({{"grab", "keyboard"}}));
    EXPECT_EQ(fixture.act(window, typing), kNotRouted);
    EXPECT_EQ(fixture.act(window, {{"action", "key"}, {"key", "ctrl+a"}}), kNotRouted);
    EXPECT_FALSE(intruder_got(other, "key", std::chrono::milliseconds(300))) << "the grabbing client took the keys";
    ASSERT_TRUE(other.command({{"ungrab", true}}));

    // Let go: the same input arrives.
    EXPECT_EQ(fixture.act(window, typing), (json{{"ok", true}}));
    EXPECT_TRUE(reported_text(fixture.app, "Name", "abc"));
    EXPECT_EQ(fixture.act(window, click), (json{{"ok", true}}));
    EXPECT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "press"; }));
}

// Keys go where the X server sends them: to the window under the pointer when that lies inside the focused window.
// Another program's window there takes no key of a typing or a combination.
TEST(Act, KeysGoNowhereWhileAnotherProgramsWindowLiesUnderThePointerInsideTheFocus) {
    Fixture fixture(entry_window("Pointed form"));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    auto restore = computer_native_test::window_under_pointer_in_focus(other, window);
    ASSERT_TRUE(restore) << "no window could be put under the pointer inside the focused window";

    EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", "abc"}}), kNotRouted);
    EXPECT_EQ(fixture.act(window, {{"action", "key"}, {"key", "ctrl+a"}}), kNotRouted);
    EXPECT_FALSE(intruder_got(other, "key", std::chrono::milliseconds(500))) << "the other program took the keys";
    for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(300)))
        EXPECT_NE(report.value("event", ""), "text") << report.dump();

    ASSERT_TRUE(other.command({{"remove", true}}));
    (*restore)();
    EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", "abc"}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported_text(fixture.app, "Name", "abc"));
}

// A field may hand the focus on by itself once it holds enough characters: no character reaches a protected field
// it hands on to, and typing goes on into an unprotected one (code boxes, box by box).
TEST(Act, TypingFollowsAFocusThatMovesByItselfAndStopsAtAProtectedField) {
    Fixture fixture(
        json::array({{{"title", "Handing on"},
                      {"size", {400, 300}},
                      {"decorated", false},
                      {"controls",
                       {{{"type", "entry"}, {"name", "User"}, {"focus_after", {{"characters", 4}, {"to", "Password"}}}},
                        {{"type", "password"}, {"name", "Password"}},
                        {{"type", "entry"}, {"name", "Code 1"}, {"focus_after", {{"characters", 1}, {"to", "Code 2"}}}},
                        {{"type", "entry"}, {"name", "Code 2"}, {"focus_after", {{"characters", 1}, {"to", "Code 3"}}}},
                        {{"type", "entry"}, {"name", "Code 3"}, {"focus_after", {{"characters", 1}, {"to", "Name"}}}},
                        {{"type", "entry"}, {"name", "Name"}}}}}}),
        false, json{{"focus_reports", true}});
    ASSERT_TRUE(fixture.app.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    const double height = window["height"];
    // The entries lie one below the other from the top; each is a little over 30 pixels high. A click takes the
    // focus there once the application has handled it, which a loaded machine may put off.
    auto click_field = [&](int index, const char* name) {
        return fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", (index * 34 + 15) / height}}) ==
                   json{{"ok", true}} &&
               fixture.app
                   .wait_for([&](const json& report) {
                       return report.value("event", "") == "focus" && report.value("name", "") == name;
                   })
                   .has_value();
    };
    auto texts = [&] {
        std::map<std::string, std::string> held;
        for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(1500)))
            if (report.value("event", "") == "text") held[report.value("name", "")] = report.value("text", "");
        return held;
    };

    ASSERT_TRUE(click_field(2, "Code 1"));
    EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", "123abc"}}), (json{{"ok", true}}));
    std::map<std::string, std::string> held = texts();
    EXPECT_EQ(held["Code 1"], "1");
    EXPECT_EQ(held["Code 2"], "2");
    EXPECT_EQ(held["Code 3"], "3");
    EXPECT_EQ(held["Name"], "abc");

    // A focused password field refuses every action: this comes last.
    ASSERT_TRUE(click_field(0, "User"));
    EXPECT_EQ(fixture.act(window, {{"action", "type"}, {"text", "12345678"}}),
              (json{{"error", "Enter protected fields yourself."}}));
    held = texts();
    EXPECT_EQ(held["User"], "1234");
    EXPECT_FALSE(held.contains("Password")) << "the password field received \"" << held["Password"] << "\"";
}

// Another program that types the same way may map a key code this typing mapped to something else before its key
// goes out (here: to Tab, which would move the focus to the password field): the key map is read back under the
// grab, and no key goes out on a code that no longer holds its character.
TEST(Act, ACodeMappedToSomethingElseBeforeItsKeyIsNeverSent) {
    // Without pings the window is given a pause after each change of the mapping: the other program changes it
    // then.
    Fixture fixture(json::array({{{"title", "Remapped form"},
                                  {"size", {400, 80}},
                                  {"decorated", false},
                                  {"controls",
                                   {{{"type", "sluggish"}, {"name", "User"}, {"delay", 1}, {"pings", false}},
                                    {{"type", "password"}, {"name", "Password"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    ASSERT_EQ(fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", 15 / window["height"].get<double>()}}),
              (json{{"ok", true}}));
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.command({{"remap_next", "Tab"}}));

    // Codes are taken from the highest down, so the other program takes the one of "c", the last new character;
    // "ia" follows it.
    const json answer = fixture.act(window, {{"action", "type"}, {"text", "alicia"}});
    EXPECT_TRUE(other.wait_for([](const json& report) { return report.value("event", "") == "remapped"; }))
        << "the other program never took a code";
    std::map<std::string, std::string> held;
    for (const json& report : fixture.app.reports_within(std::chrono::milliseconds(1500)))
        if (report.value("event", "") == "text") held[report.value("name", "")] = report.value("text", "");
    EXPECT_FALSE(held.contains("Password")) << "the password field received \"" << held["Password"] << "\"";
    // Mapped again, the text arrives whole.
    EXPECT_EQ(answer, (json{{"ok", true}}));
    EXPECT_EQ(held["User"], "alicia");
}

// The user or another program may move the pointer while a drag's button is held: every step goes out at its own
// point under the checks, and the drop lands where the drag was asked to end.
TEST(Act, ADragDropsWhereItWasCheckedWhileThePointerIsMovedAway) {
    Fixture fixture(json::array({{{"title", "Dragged pad"},
                                  {"size", {300, 200}},
                                  {"decorated", false},
                                  {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "release"; }));
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    const int x = window["x"], y = window["y"];
    ASSERT_TRUE(other.command({{"keep_warping", {{"to", {x + 270, y + 40}}, {"for", 4000}}}}));

    EXPECT_EQ(fixture.act(window, {{"action", "drag"}, {"x", 0.1}, {"y", 0.1}, {"toX", 0.5}, {"toY", 0.8}}),
              (json{{"ok", true}}));
    auto release = fixture.app.wait_for([](const json& report) { return report.value("kind", "") == "release"; });
    ASSERT_TRUE(release);
    EXPECT_NEAR((*release)["x"].get<double>(), 150, 1.5);
    EXPECT_NEAR((*release)["y"].get<double>(), 160, 1.5);
    EXPECT_TRUE(other.wait_for([](const json& report) { return report.value("event", "") == "warped"; },
                               std::chrono::seconds(10)));
}

// The longest another client waited for the server's answer while `run` ran: while an act holds the server grab,
// every other client of the display waits.
template <class Run> std::chrono::duration<double> longest_wait_while(Run run) {
    using Clock = std::chrono::steady_clock;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::atomic<bool> stop = false, asking = false;
    std::chrono::duration<double> longest{0};
    std::thread watching([&] {
        while (!stop && !xcb_connection_has_error(c)) {
            const auto start = Clock::now();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            longest = std::max<std::chrono::duration<double>>(longest, Clock::now() - start);
            asking = true;
        }
    });
    while (!asking && !xcb_connection_has_error(c))
        std::this_thread::yield();
    run();
    stop = true;
    watching.join();
    xcb_disconnect(c);
    return longest;
}

// However many windows another client keeps above the task window, an act holds the server briefly on every path:
// a click, keys, and input refused because that client holds the pointer or the keyboard (the checks then ask
// what lies on top of the screen, the application's own menu being the one grab that passes).
TEST(Act, TheServerIsHeldBrieflyWhateverAnotherClientKeepsAboveTheWindow) {
    Fixture fixture(
        json::array({{{"title", "Crowded"},
                      {"size", {300, 240}},
                      {"decorated", false},
                      {"controls", {{{"type", "entry"}, {"name", "Name"}}, {{"type", "pad"}, {"name", "Pad"}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    FixtureApp other = intruder();
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.command({{"unmapped", 400'000}}, std::chrono::seconds(120)));

    struct Case {
        const char* name;
        json step;
        const char* grab; // what the other client holds meanwhile
        json answer;
    };
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.6}};
    const json typing = {{"action", "type"}, {"text", "abc"}};
    const Case cases[] = {
        {"a click", click, nullptr, {{"ok", true}}},
        {"typed text", typing, nullptr, {{"ok", true}}},
        {"a key combination", {{"action", "key"}, {"key", "ctrl+a"}}, nullptr, {{"ok", true}}},
        {"a click while another client holds the pointer", click, "pointer", kNotRouted},
        {"typed text while another client holds the keyboard", typing, "keyboard", kNotRouted},
        {"a key while another client holds the keyboard", {{"action", "key"}, {"key", "tab"}}, "keyboard", kNotRouted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.grab) ASSERT_TRUE(other.command({{"grab", c.grab}}));
        json answer;
        const auto waited = longest_wait_while([&] { answer = fixture.act(window, c.step); });
        EXPECT_EQ(answer, c.answer);
        EXPECT_LT(waited.count(), 1.0) << "another client waited that many seconds for the server";
        if (c.grab) ASSERT_TRUE(other.command({{"ungrab", true}}));
    }
}

// The application's own open menu holds both grabs itself: its items are still clicked and keyed into.
TEST(Act, TheApplicationsOwnOpenMenuIsClickedAndKeyedInto) {
    Fixture fixture(json::array({{{"title", "Menus"},
                                  {"size", {300, 300}},
                                  {"decorated", false},
                                  {"controls", {{{"type", "menubar"}, {"menus", 1}, {"items", 4}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    const double left = window["x"], top = window["y"], width = window["width"], height = window["height"];
    // Opens the menu by its title at the menu bar's left end, and answers the menu's popup as the server stacks it.
    auto open_menu = [&]() -> std::optional<native::x11::StackedWindow> {
        if (fixture.act(window, {{"action", "click"}, {"x", 20 / width}, {"y", 8 / height}}) != json{{"ok", true}})
            return std::nullopt;
        auto connection = native::x11::Connection::open();
        if (!connection) return std::nullopt;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto above = native::x11::shown_above(*connection, window["id"].get<std::uint32_t>());
            if (above)
                for (const auto& shown : *above)
                    if (shown.override_redirect && shown.pid == fixture.app.pid() && shown.area.height > 40)
                        return shown;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    };
    auto chosen = [&](const char* label) {
        return fixture.app.wait_for([&](const json& report) {
            return report.value("event", "") == "pressed" && report.value("label", "") == label;
        });
    };

    auto menu = open_menu();
    ASSERT_TRUE(menu) << "the menu did not open";
    // The second item lies a little more than one item's height below the menu's top.
    const double item_x = menu->area.x + 30, item_y = menu->area.y + menu->area.height * 3 / 8;
    EXPECT_EQ(
        fixture.act(window, {{"action", "click"}, {"x", (item_x - left) / width}, {"y", (item_y - top) / height}}),
        (json{{"ok", true}}));
    EXPECT_TRUE(chosen("Item 0.1"));

    menu = open_menu();
    ASSERT_TRUE(menu) << "the menu did not open again";
    EXPECT_EQ(fixture.act(window, {{"action", "key"}, {"key", "down"}}), (json{{"ok", true}}));
    EXPECT_EQ(fixture.act(window, {{"action", "key"}, {"key", "return"}}), (json{{"ok", true}}));
    EXPECT_TRUE(chosen("Item 0.0"));
}

// Moves a window from the test's own connection, as a user dragging it would, and waits until it is listed
// elsewhere than at `x` (the window manager places it as it sees fit).
bool move_window(std::uint32_t window, int from_x, int x, int y) {
    auto connection = native::x11::Connection::open();
    if (!connection) return false;
    const std::uint32_t place[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection->get(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(connection->get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (const auto& listed : native::desktop::list_windows())
            if (listed.id == window && listed.x != from_x) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A window moved while the checks before a click run (here: while the protected-field search waits on the
// application) is no longer where the click was meant: the act answers that the window moved, and sends nothing.
TEST(Act, AWindowMovedDuringTheChecksTakesNoClick) {
    Fixture fixture(
        json::array({{{"title", "Moved"},
                      {"size", {300, 200}},
                      {"decorated", false},
                      {"controls", {{{"type", "pad"}, {"name", "Pad"}}, {{"type", "hold"}, {"count", 14}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    json window = observed_window(fixture);
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));

    ASSERT_TRUE(fixture.app.command({{"hold", true}}));
    std::future<json> acted = std::async(std::launch::async, [&fixture, window] {
        return fixture.act(window, {{"action", "click"}, {"x", 0.5}, {"y", 100 / window["height"].get<double>()}});
    });
    const bool held =
        fixture.app.wait_for([](const json& report) { return report.value("event", "") == "holding"; }).has_value();
    const bool moved =
        held && move_window(window["id"], window["x"].get<int>(), window["x"].get<int>() + 100, window["y"].get<int>());
    ::kill(fixture.app.pid(), SIGUSR1);
    const bool released =
        fixture.app.wait_for([](const json& report) { return report.value("event", "") == "released"; }).has_value();
    json reply = acted.get();
    ASSERT_TRUE(held) << "the protected-field search never read the held labels";
    ASSERT_TRUE(moved);
    ASSERT_TRUE(released) << "the search went on before the window moved";
    EXPECT_TRUE(reply.value("error", "")
                    .starts_with("MAC_OBSERVATION_STALE: The window moved or changed before input (observed {"))
        << reply.dump();
    EXPECT_FALSE(pressed_within(fixture.app, std::chrono::milliseconds(1000))) << "the moved window took the click";
}

// Types the texts in turn, `typings` times, each replacing the last, into a field whose application is busy for a
// while whenever the keyboard mapping changes, and so reads the mapping (and the keys) only after the typing has sent
// everything; every typing must arrive whole. Each such application runs on a display of its own test: every
// mapping change makes the window manager take its key bindings afresh, which keeps it busy a while after.
void type_into_a_busy_application(bool pings, const std::vector<std::string>& texts, int typings) {
    Fixture fixture(
        json::array({{{"title", "Slow form"},
                      {"size", {400, 40}},
                      {"decorated", false},
                      {"controls", {{{"type", "sluggish"}, {"name", "Name"}, {"delay", 300}, {"pings", pings}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    for (int typing = 0; typing < typings; ++typing) {
        SCOPED_TRACE(typing);
        const std::string& text = texts[static_cast<std::size_t>(typing) % texts.size()];
        ASSERT_EQ(fixture.act(window, {{"action", "key"}, {"key", "ctrl+a"}}), (json{{"ok", true}}));
        ASSERT_EQ(fixture.act(window, {{"action", "type"}, {"text", text}}), (json{{"ok", true}}));
        ASSERT_TRUE(reported_text(fixture.app, "Name", text));
    }
}

const std::string kZurich = "Z\xC3\xBCrich 42 \xE2\x80\x94 \xC3\x86\xC3\x98\xC3\x85"; // "Zürich 42 — ÆØÅ"
const std::string kBack = "R\xC3\xBC"
                          "ckweg 24"; // "Rückweg 24"

// A key code keeps the character it typed until the application has answered a ping sent after the keys.
TEST(Act, TypedTextArrivesWholeInABusyApplication) {
    type_into_a_busy_application(true, {kZurich}, 20);
}

// An application that reads its events in batches translates the keys of a batch with the key map it held when it
// read them, before it handles the mapping notice among them: the codes mapped for a typing must have been taken in
// before their first key goes out.
TEST(Act, TypedTextArrivesWholeInAnApplicationThatReadsItsEventsInBatches) {
    FixtureApp app(
        FIXTURE_QT5,
        json{{"id", testing_support::unique_fixture_bundle("net.example.Batched")},
             {"windows", json::array({{{"title", "Batched form"},
                                       {"controls", {{{"type", "batched"}, {"name", "Name"}, {"period", 300}}}}}})}},
        std::chrono::seconds(60));
    ASSERT_TRUE(app.ready());
    // Another toolkit's accessibility bridge may show the window a while after it is drawn.
    json window;
    for (int attempt = 0; attempt < 150 && !window.is_object(); ++attempt) {
        json observed = computer("observe", {{"bundle", app.bundle()}, {"generation", 0}});
        if (observed.contains("window"))
            window = observed["window"];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(window.is_object());
    ASSERT_TRUE(activate(window["id"]));
    auto act = [&](const json& step) {
        return computer("act", {{"bundle", app.bundle()}, {"generation", 0}, {"window", window}, {"step", step}});
    };
    ASSERT_EQ(act({{"action", "click"}, {"x", 0.5}, {"y", 0.5}}), (json{{"ok", true}}));
    for (int typing = 0; typing < 20; ++typing) {
        SCOPED_TRACE(typing);
        ASSERT_EQ(act({{"action", "key"}, {"key", "ctrl+a"}}), (json{{"ok", true}}));
        ASSERT_EQ(act({{"action", "type"}, {"text", kZurich}}), (json{{"ok", true}}));
        std::string field;
        const bool whole = app.wait_for([&](const json& report) {
                                  if (report.value("event", "") == "text") field = report.value("text", "");
                                  return field == kZurich;
                              })
                               .has_value();
        ASSERT_TRUE(whole) << "the field holds \"" << field << "\"";
    }
}

// Without pings nothing says when the keys were read: their codes keep their characters, and the next typings take
// other codes for other characters and the same codes for the same ones (the two texts need fewer codes than a
// display has spare: 18, where the test's display has 19).
TEST(Act, TypedTextArrivesWholeInABusyApplicationThatAnswersNoPings) {
    type_into_a_busy_application(false, {kZurich, kBack}, 6);
}

// The codes that typed into a window that answers no pings keep their characters for their hold, and are emptied
// when it ends, with no further typing.
TEST(Act, KeyCodesHeldForAWindowWithoutPingsAreEmptiedWhenTheirHoldEnds) {
    Fixture fixture(
        json::array({{{"title", "Plain form"},
                      {"size", {400, 40}},
                      {"decorated", false},
                      {"controls", {{{"type", "sluggish"}, {"name", "Name"}, {"delay", 1}, {"pings", false}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    const int before = mapped_key_codes();
    ASSERT_GT(before, 0);
    ASSERT_EQ(fixture.act(window, {{"action", "type"}, {"text", kZurich}}), (json{{"ok", true}}));
    // 5 s of hold from the last keys: the codes are still held right after the typing.
    EXPECT_GT(mapped_key_codes(), before);
    EXPECT_TRUE(reported_text(fixture.app, "Name", kZurich));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int now = mapped_key_codes();
    while (now != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = mapped_key_codes();
    }
    EXPECT_EQ(now, before);
}

// A process that ends while its codes are held (the window answers no pings, so their hold has seconds to run)
// empties them as it ends: nothing else would, and the mapping would stay for the whole session.
TEST(Act, KeyCodesStillHeldAreEmptiedWhenTheProcessEnds) {
    Fixture fixture(
        json::array({{{"title", "Plain form"},
                      {"size", {400, 40}},
                      {"decorated", false},
                      {"controls", {{{"type", "sluggish"}, {"name", "Name"}, {"delay", 1}, {"pings", false}}}}}}));
    json window = focus_and_click(fixture);
    ASSERT_TRUE(window.is_object());
    const int before = mapped_key_codes();
    ASSERT_GT(before, 0);
    const json payload = {{"bundle", fixture.app.bundle()},
                          {"generation", 0},
                          {"window", window},
                          {"step", {{"action", "type"}, {"text", kZurich}}}};
    const std::string argument = payload.dump();
    gchar* argv[] = {const_cast<gchar*>(ACT_AND_EXIT), const_cast<gchar*>(argument.c_str()), nullptr};
    gchar* out = nullptr;
    gint status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error))
        << (error ? error->message : "");
    const std::string printed = out ? out : "";
    g_free(out);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << printed;
    ASSERT_EQ(json::parse(printed, nullptr, false), (json{{"ok", true}})) << printed;
    // The codes went back as the process ended: its keeper thread, which would have emptied them when their hold
    // ended, ended with it, so nothing would empty them later. The wait only lets a busy server catch up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int now = mapped_key_codes();
    while (now != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = mapped_key_codes();
    }
    EXPECT_EQ(now, before);
}

TEST(Act, RefusesAProtectedFieldStaleWindowsAndWindowsNotFocused) {
    Fixture fixture(json::array(
        {{{"title", "Sign in"},
          {"controls", {{{"type", "password"}, {"name", "Secret"}}, {{"type", "button"}, {"label", "Continue"}}}}}}));
    ASSERT_TRUE(fixture.app.ready());
    json observed = fixture.observe();
    json window = observed["window"];
    ASSERT_TRUE(window.is_object()) << observed.dump();
    ASSERT_TRUE(activate(window["id"]));
    for (const char* action : {"click", "scroll", "type", "key"})
        EXPECT_EQ(fixture.act(
                      window,
                      {{"action", action}, {"x", 0.5}, {"y", 0.5}, {"text", "x"}, {"key", "a"}, {"direction", "down"}}),
                  (json{{"error", "Enter protected fields yourself."}}))
            << action;

    json moved = window;
    moved["x"] = window["x"].get<double>() + 1;
    json reply = fixture.act(moved, {{"action", "click"}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
        "MAC_OBSERVATION_STALE: The window moved or changed before input (observed {"))
        << reply.dump();
}

TEST(Identify, WindowsThatNeverSettleOrShareTheTitleAreNotAvailable) {
    // The restless window moves whenever its place is read, and answers once it has moved: it never stands still
    // between two identifications, however long the machine starves it.
    Fixture restless(json::array({{{"title", "Restless"}, {"restless", true}}}));
    ASSERT_TRUE(restless.app.ready());
    // Each identification finds the window, each at another place.
    auto first = native::computer::identify_window(restless.app.pid(), std::nullopt, nullptr);
    auto second = native::computer::identify_window(restless.app.pid(), std::nullopt, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    json observed = restless.observe();
    const std::string not_available = "The focused window is not available yet. Observe again. Window diagnostics: {";
    ASSERT_TRUE(observed.contains("error")) << observed.dump();
    EXPECT_TRUE(observed["error"].get<std::string>().starts_with(not_available)) << observed.dump();
    EXPECT_NE(observed["error"].get<std::string>().find("focusedBounds"), std::string::npos);
    json acted = restless.act(json::object(), {{"action", "click"}});
    ASSERT_TRUE(acted.contains("error")) << acted.dump();
    EXPECT_TRUE(acted["error"].get<std::string>().starts_with("MAC_OBSERVATION_STALE: " + not_available))
        << acted.dump();

    Fixture twins(json::array({{{"title", "Twin"}}, {{"title", "Twin"}}, {{"title", "Single"}}}));
    ASSERT_TRUE(twins.app.ready());
    json twin = twins.observe(json{{"title", "Twin"}});
    EXPECT_TRUE(twin.value("error", "").starts_with(not_available)) << twin.dump();
    json single = twins.observe(json{{"title", "Single"}});
    EXPECT_FALSE(single.contains("error")) << single.dump();
}

TEST(CommandReadings, OneCommandFindsItsTargetOnceOnItsOwnThread) {
    std::optional<Fixture> fixture(std::in_place, json::array({{{"title", "Once"}}}));
    ASSERT_TRUE(fixture->app.ready());
    const std::string bundle = fixture->app.bundle();
    const pid_t pid = fixture->app.pid();
    auto shown = [pid] {
        return std::ranges::any_of(native::desktop::list_windows(), [pid](const auto& w) { return w.pid == pid; });
    };
    {
        native::desktop::CommandReadings readings;
        ASSERT_EQ(native::desktop::running_process(bundle), pid);
        const bool trusted = quorv_desktop_accessibility_trusted();
        EXPECT_TRUE(trusted);
        // The application ends while the command runs: the command goes on with what it found.
        fixture.reset();
        for (int attempt = 0; attempt < 200 && shown(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(shown());
        EXPECT_EQ(native::desktop::running_process(bundle), pid);
        EXPECT_EQ(quorv_desktop_accessibility_trusted(), trusted);
        // Another thread is another command.
        std::optional<pid_t> elsewhere = pid;
        std::thread([&] { elsewhere = native::desktop::running_process(bundle); }).join();
        EXPECT_EQ(elsewhere, std::nullopt);
    }
    EXPECT_EQ(native::desktop::running_process(bundle), std::nullopt);
}

} // namespace
