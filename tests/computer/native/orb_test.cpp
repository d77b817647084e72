// The orb on the real display: it appears where it is sent without taking the focus, its page loads from its own
// files and says it is ready, and a click at its place reaches the window below.

#include "native/computer/orb.h"
#include "native/desktop/applications.h"
#include "native/desktop/x11_windows.h"
#include "support/fixture_app.h"
#include "support/main_loop.h"
#include "support/private_desktop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib's macros (None, Bool) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using nlohmann::json;
using namespace native::computer;
using testing_support::pump_until;

// Registered while the program's globals are initialised, before any test runs, so the private
// display is set up before the first test touches a window. The test framework owns the object;
// the variable exists only to make the call happen.
const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

// How long the orb gets to appear, load or go.
constexpr auto kOrbWait = std::chrono::seconds(15);

// x and y are relative to the parent window. As orb_window looks only at children of the root,
// they are screen coordinates here.
struct Placed {
    Window id;
    int x, y, width, height;
};

// Shown override-redirect windows of 52 × 52: the orb.
std::optional<Placed> orb_window(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    // The query lists direct children of the root only. That is enough for the orb: a window
    // manager leaves override-redirect windows where they are instead of putting them into a
    // frame.
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Placed> found;
    for (unsigned index = 0; index < count; ++index) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[index], &attributes)) continue;
        // An unmapped window is not viewable, so a hidden orb counts as no orb even while its
        // window still exists; the wait for its going relies on this. Children come bottom to top,
        // so with several matches the topmost is kept.
        if (attributes.override_redirect && attributes.map_state == IsViewable && attributes.width == 52 &&
            attributes.height == 52)
            found = Placed{children[index], attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children) XFree(children);
    return found;
}

TEST(OrbOnScreen, AppearsAtThePointWithoutTheFocusAndLetsClicksThrough) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    set_orb_resource_folder(ORB_RESOURCES);
    testing_support::FixtureApp app(FIXTURE_APP,
                                    json{{"id", testing_support::unique_fixture_bundle("net.example.Beneath")},
                                         {"windows",
                                          {{{"title", "Beneath"},
                                            {"size", {300, 200}},
                                            {"decorated", false},
                                            {"controls", {{{"type", "pad"}, {"name", "Pad"}}}}}}}});
    ASSERT_TRUE(app.ready());
    std::optional<native::desktop::WindowInfo> beneath;
    // The fixture must hold the focus before the orb is shown, or the later check that it kept the
    // focus would prove nothing.
    ASSERT_TRUE(pump_until(
        [&] {
            for (const auto& window : native::desktop::list_windows())
                if (window.pid == app.pid() && window.focused) beneath = window;
            return beneath.has_value();
        },
        kOrbWait))
        << "the fixture's window is active";

    queue_orb_update(json{{"generation", 1}, {"state", "acting"}, {"role", "build"}, {"finish", ""}});
    // The middle of the 300 × 200 window, and the same 150 and 100 that the pad must report for
    // the click.
    const int x = beneath->x + 150, y = beneath->y + 100;
    queue_orb_move(beneath->id, 1, x, y, false);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::optional<Placed> placed;
    // The page is asked about only once the window is found, so after a timeout an empty `placed`
    // means no window and a filled one means a page that was not ready.
    EXPECT_TRUE(pump_until([&] { return (placed = orb_window(display)).has_value() && orb_page_ready(); }, kOrbWait))
        << (placed ? "the page never said it was ready" : "no orb on the screen");
    ASSERT_TRUE(placed);
    // The point sent is the orb's centre: half of 52 is 26, so a point at x 500 puts the left edge
    // at 474.
    EXPECT_EQ(placed->x, x - 26);
    EXPECT_EQ(placed->y, y - 26);
    // Stays false if the window has gone from the list, which fails the check too.
    bool still_active = false;
    for (const auto& window : native::desktop::list_windows())
        if (window.id == beneath->id) still_active = window.focused;
    EXPECT_TRUE(still_active) << "the orb took the focus";

    // A click at the orb's centre lands in the pad below it.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // XTest input goes through the server like a real button, so the server picks the window that
    // receives it. An event sent straight to the pad would pass even under an orb that blocks
    // clicks.
    XTestFakeButtonEvent(display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    // Sends the buffered requests and waits until the server has handled them; without it the
    // click could still sit in this client while the test waits for the press.
    XSync(display, False);
    auto press = app.wait_for([](const json& report) { return report.value("kind", "") == "press"; });
    ASSERT_TRUE(press);
    EXPECT_NEAR((*press)["x"].get<double>(), 150, 1);
    EXPECT_NEAR((*press)["y"].get<double>(), 100, 1);

    // A stop hides it; a move of the old generation afterwards does not bring it back.
    queue_orb_update(json{{"generation", 2}, {"state", "stopped"}});
    queue_orb_move(beneath->id, 1, x + 10, y, false);
    EXPECT_TRUE(pump_until([&] { return !orb_window(display); }, kOrbWait));
    XCloseDisplay(display);
}

TEST(OrbOnScreen, ServesExactlyItsTenFiles) {
    struct Case {
        const char* path;
        // Empty for a path that must not be served.
        std::optional<std::string_view> type;
    };
    // The refused paths each differ from a served one in a single way: an unknown role, a step to
    // the parent folder, no leading slash, other letter case.
    for (const Case& c : std::vector<Case>{{"/computer.html", "text/html"},
                                           {"/living-orb.js", "text/javascript"},
                                           {"/orb-finishes.mjs", "text/javascript"},
                                           {"/assets/role-sell.png", "image/png"},
                                           {"/assets/orb-textures/orb-reference-left-2026-10-22.png", "image/png"},
                                           {"/assets/role-other.png", std::nullopt},
                                           {"/../computer.html", std::nullopt},
                                           {"computer.html", std::nullopt},
                                           {"/COMPUTER.HTML", std::nullopt}}) {
        EXPECT_EQ(orb_file_type(c.path), c.type) << c.path;
        // A served path must also exist on disk. Its leading slash joins it to the folder name.
        if (c.type) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::string(ORB_RESOURCES) + c.path)) << c.path;
        }
    }
}

} // namespace
