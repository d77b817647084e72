// The desktop backend against the fixture application: its windows and bundle identifier on the X server, and its
// accessible elements in the product's accessibility vocabulary.

#include "access/desktop/desktop_support.h"
#include "native/desktop/desktop.h"
#include "native/desktop/accessibility.h"
#include "native/desktop/applications.h"
#include "native/desktop/mapping.h"
#include "native/desktop/x11_windows.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <cctype>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using namespace native::desktop;
using desktop_test::wait_for_process;
using nlohmann::json;
using testing_support::FixtureApp;

// EXPECT only records a failure, so an index past the end marks the test failed and then returns a
// default element instead of reading beyond the list. At most 200 children are asked for, far more
// than these fixtures have.
AxElement child(const AxElement& element, std::size_t index) {
    auto children = element.list("AXChildren", 200);
    EXPECT_LT(index, children.elements.size());
    return index < children.elements.size() ? children.elements[index] : AxElement();
}

TEST(DesktopBackend, FixtureControlsReadInTheAccessibilityVocabulary) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Fixture");
    FixtureApp app(FIXTURE_APP, {{"id", bundle},
                                 {"windows",
                                  {{{"title", "Main"},
                                    {"controls",
                                     {{{"type", "button"}, {"label", "Save"}},
                                      {{"type", "entry"}, {"name", "Name"}, {"text", "Ann"}},
                                      {{"type", "password"}, {"name", "Secret"}, {"text", "hunter2"}},
                                      {{"type", "label"}, {"text", "Hello"}},
                                      {{"type", "check"}, {"label", "Agree"}},
                                      {{"type", "textview"}, {"name", "Notes"}, {"text", "a\nb"}},
                                      {{"type", "document"}, {"url", "file:///tmp/report.txt"}}}}}}}});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(accessibility_trusted());
    auto pid = wait_for_process(bundle);
    ASSERT_TRUE(pid);
    // The process is checked from two sides: the lookup by bundle identifier here, and the
    // accessible element's own process identifier below. Both must give the process the test
    // started.
    EXPECT_EQ(*pid, app.pid());

    AxElement application = AxElement::application(*pid);
    EXPECT_EQ(application.text("AXRole").text, "AXApplication");
    pid_t element_pid = 0;
    EXPECT_EQ(application.pid(element_pid), kAxSuccess);
    EXPECT_EQ(element_pid, app.pid());
    auto windows = application.list("AXWindows", 200);
    ASSERT_EQ(windows.elements.size(), 1u);
    EXPECT_EQ(windows.elements[0].text("AXTitle").text, "Main");
    EXPECT_EQ(windows.elements[0].text("AXRole").text, "AXWindow");

    // The window's first child is the box that holds the controls. They are its children in the
    // order of the description, so index 2 below is the password entry.
    AxElement box = child(windows.elements[0], 0);
    // The two optionals differ in meaning. An empty value means that AXValue is not compared,
    // while an empty document means that the element must have no AXDocument at all.
    struct Case {
        std::size_t index;
        std::string role, subrole, title;
        std::optional<std::string> value;
        std::optional<std::string> document;
    };
    const Case cases[] = {
        {0, "AXButton", "", "Save", std::nullopt, std::nullopt},
        {1, "AXTextField", "", "Name", "Ann", std::nullopt},
        {2, "AXTextField", "AXSecureTextField", "Secret", std::nullopt, std::nullopt},
        {3, "AXStaticText", "", "Hello", "Hello", std::nullopt},
        {4, "AXCheckBox", "", "Agree", std::nullopt, std::nullopt},
        {5, "AXTextArea", "", "Notes", "a\nb", std::nullopt},
        {6, "AXGroup", "", "", std::nullopt, "file:///tmp/report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role + " " + c.title);
        AxElement element = child(box, c.index);
        EXPECT_EQ(element.text("AXRole").text, c.role);
        // A missing subrole and an empty one count as the same here; only the password entry must
        // give a real one.
        EXPECT_EQ(element.text("AXSubrole").text.value_or(""), c.subrole);
        EXPECT_EQ(element.text("AXTitle").text, c.title);
        // Rows without a value, such as the password entry and the check box, leave AXValue
        // unchecked rather than asserting that it is absent.
        if (c.value) {
            EXPECT_EQ(element.text("AXValue").text, c.value);
        }
        EXPECT_EQ(element.text("AXDocument").text, c.document);
    }
    // Elements compare by identity, not by their texts.
    EXPECT_TRUE(child(box, 0) == child(box, 0));
    EXPECT_FALSE(child(box, 0) == child(box, 1));
}

TEST(DesktopBackend, WindowsAndBundleIdentifiersAreExactCase) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.CaseFixture");
    FixtureApp app(FIXTURE_APP, {{"id", bundle}, {"windows", {{{"title", "Only"}}}}});
    ASSERT_TRUE(app.ready());
    // The process must be known under its exact identifier before the lookups below. Otherwise
    // they could find nothing merely because the application had not appeared yet.
    ASSERT_TRUE(wait_for_process(bundle));

    std::string upper = bundle;
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string lower = bundle;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_FALSE(running_process(upper));
    EXPECT_FALSE(running_process(lower));
    EXPECT_FALSE(running_process(bundle + " "));

    auto windows = list_windows();
    // The search compares the process identifier of each entry. The iterator points into this
    // list, which therefore has to stay unchanged until the comparison with the second listing.
    auto found = std::ranges::find(windows, app.pid(), &WindowInfo::pid);
    ASSERT_NE(found, windows.end());
    EXPECT_EQ(found->title, "Only");
    EXPECT_EQ(found->application_id, bundle);
    EXPECT_GE(found->width, 2u);
    EXPECT_GE(found->height, 2u);

    // Read on a connection the caller holds, the list names the same window; no connection lists nothing.
    int screen_number = 0;
    // The deleter closes the connection when the test ends, also when an ASSERT returns early.
    // xcb_connect returns an object even when it fails, and that one needs xcb_disconnect as well.
    // The call also stores the screen number that the listing below needs.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(xcb_connect(nullptr, &screen_number),
                                                                              xcb_disconnect);
    auto held = list_windows(connection.get(), screen_number);
    auto again = std::ranges::find(held, app.pid(), &WindowInfo::pid);
    ASSERT_NE(again, held.end());
    EXPECT_EQ(again->id, found->id);
    EXPECT_EQ(again->title, "Only");
    EXPECT_TRUE(list_windows(nullptr, 0).empty());

    // The plain entry point lists it with its identifier.
    char* listed = quorv_desktop_running_applications();
    ASSERT_NE(listed, nullptr);
    json running = json::parse(listed);
    // The caller owns the returned string. Parsing has already copied what it needs into the JSON
    // value, so the string can go before the value is searched.
    std::free(listed);
    EXPECT_TRUE(std::ranges::any_of(running, [&](const json& entry) { return entry["bundle"] == bundle; }));
}

// One of two windows is moved and the other is left alone, so the test shows both that a new
// position is read and that it is given to the right window.
TEST(DesktopBackend, WindowBoundsAreReadLiveWithTheirFrame) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Moved");
    FixtureApp app(FIXTURE_APP, {{"id", bundle}, {"windows", {{{"title", "Still"}}, {{"title", "Moved"}}}}});
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(desktop_test::placed_windows(app.pid(), 2).size(), 2u);
    // Each call makes a new listing, so no earlier position is reused. The match is copied out
    // because the list ends with the call, and the process identifier is compared too, since
    // another application may have a window of the same title.
    auto window_titled = [&](const std::string& title) {
        for (const WindowInfo& window : list_windows())
            if (window.pid == app.pid() && window.title == title) return std::optional<WindowInfo>(window);
        return std::optional<WindowInfo>();
    };
    auto still = window_titled("Still");
    auto moved = window_titled("Moved");
    ASSERT_TRUE(still && moved);
    // The fixture's default size is 480 by 360; the window manager's frame adds to it.
    EXPECT_GE(still->width, 480u);
    EXPECT_GE(still->height, 360u);

    // The test moves the window itself, as a user would, and the list shows its frame where it was put: the
    // corner a window asks for is its frame's.
    const std::int32_t to_x = moved->x < 600 ? moved->x + 97 : moved->x - 97;
    // The direction depends on where the window stands, which keeps the target near the middle: y
    // 100 becomes 153, and y 500 becomes 447. The steps for x and y differ, so swapped axes would
    // show.
    const std::int32_t to_y = moved->y < 400 ? moved->y + 53 : moved->y - 53;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    // The values must follow the order of the mask bits, lowest first, so x comes before y. The
    // protocol takes 32-bit unsigned slots, hence the casts.
    const std::uint32_t place[] = {static_cast<std::uint32_t>(to_x), static_cast<std::uint32_t>(to_y)};
    xcb_configure_window(connection, moved->id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    // xcb buffers requests. Without the flush the move could stay in this process while the loop
    // below waits for its effect.
    xcb_flush(connection);
    std::optional<WindowInfo> again;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The move takes effect some time after the request, so the position is polled for up to 30
    // seconds. On a timeout the last reading is kept, and the comparison below then fails showing
    // its numbers.
    while (std::chrono::steady_clock::now() < deadline) {
        again = window_titled("Moved");
        // Any change of position ends the wait, not just arrival at the target, so a window that
        // lands elsewhere is reported with its real position instead of running into the deadline.
        if (again && (again->x != moved->x || again->y != moved->y)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_disconnect(connection);
    ASSERT_TRUE(again);
    // The size must equal the one read before the move: only the position was configured.
    EXPECT_EQ(std::tie(again->x, again->y, again->width, again->height),
              std::tie(to_x, to_y, moved->width, moved->height));
    auto still_again = window_titled("Still");
    ASSERT_TRUE(still_again);
    EXPECT_EQ(std::tie(still_again->x, still_again->y, still_again->width, still_again->height),
              std::tie(still->x, still->y, still->width, still->height));
}

// More windows than one batch of requests holds: each is listed once, with its own properties.
TEST(DesktopBackend, EveryWindowOfAManyWindowedApplicationIsListed) {
    constexpr int kWindows = 150;
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Many");
    json windows = json::array();
    for (int index = 0; index < kWindows; ++index)
        windows.push_back({{"title", "Many " + std::to_string(index)}});
    FixtureApp app(FIXTURE_APP, {{"id", bundle}, {"windows", windows}}, std::chrono::seconds(60));
    ASSERT_TRUE(app.ready());
    std::set<std::string> titles;
    // Up to 600 attempts with 50 milliseconds between them give the windows about 30 seconds to
    // appear, and the loop ends as soon as 150 different titles are seen.
    for (int attempt = 0; attempt < 600 && titles.size() < kWindows; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Starting afresh makes the final set the result of a single listing. Without this,
        // windows missing from one listing could be made up for by another.
        titles.clear();
        for (const WindowInfo& window : list_windows())
            if (window.pid == app.pid()) {
                EXPECT_EQ(window.application_id, bundle);
                titles.insert(window.title);
            }
    }
    // With exactly 150 different titles, and each expected one found below, there is no room for a
    // foreign or garbled title.
    ASSERT_EQ(titles.size(), std::size_t(kWindows));
    for (int index = 0; index < kWindows; ++index)
        EXPECT_TRUE(titles.contains("Many " + std::to_string(index)));
}

// A display of the test's own with no window manager and no windows, for as long as the object lives.
class SpareDisplay {
public:
    // Starts the server and waits for the display number it chose itself, so no number has to be
    // picked here. On failure the name stays empty, which the caller must check.
    SpareDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
        // The launcher takes over the write end and gives it to the child as descriptor 3, the
        // number named in the arguments below. Releasing the launcher closes this process's copy,
        // so the read end sees the end of the pipe if the server exits.
        g_subprocess_launcher_take_fd(launcher, fds[1], 3);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
        server_ = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
        g_object_unref(launcher);
        // Xvfb writes its display number once it accepts connections; a loaded machine may take a while.
        pollfd ready{fds[0], POLLIN, 0};
        char number[16] = {};
        std::size_t length = 0;
        // Reads one byte at a time up to the newline: "7" and a newline give the name ":7". Each
        // byte may take 30 seconds. If the server exits first, poll reports the hang-up, read
        // returns 0 and the loop ends.
        while (server_ && length < sizeof number - 1 && ::poll(&ready, 1, 30'000) == 1) {
            ssize_t count = ::read(fds[0], number + length, 1);
            if (count != 1 || number[length] == '\n') break;
            ++length;
        }
        ::close(fds[0]);
        if (length > 0) name_ = ":" + std::string(number, length);
    }
    ~SpareDisplay() { stop(); }
    const std::string& name() const { return name_; }
    void stop() {
        if (!server_) return;
        // Forcing the exit does not wait for it. The wait that follows makes sure the server has
        // ended before stop() returns, and clearing the pointer lets the destructor call stop()
        // again without effect.
        g_subprocess_force_exit(server_);
        g_subprocess_wait(server_, nullptr, nullptr);
        g_clear_object(&server_);
    }

private:
    GSubprocess* server_ = nullptr;
    // Empty if no display came up. stop() leaves it as it is.
    std::string name_;
};

TEST(DesktopBackend, TheKeptWindowListFollowsItsDisplay) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Kept");
    FixtureApp app(FIXTURE_APP, {{"id", bundle}, {"windows", {{{"title", "Kept"}}}}});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(wait_for_process(bundle));
    auto lists_fixture = [&] {
        auto windows = list_windows();
        return std::ranges::find(windows, app.pid(), &WindowInfo::pid) != windows.end();
    };
    // This listing comes before the switch, so the later ones test a list that has already served
    // another display.
    ASSERT_TRUE(lists_fixture());

    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned.
    const std::string own_display = std::getenv("DISPLAY");
    SpareDisplay spare;
    ASSERT_FALSE(spare.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", spare.name().c_str(), 1);
    // Pointed at another display, the list is that display's: it has no windows.
    EXPECT_TRUE(list_windows().empty());
    // A display that went away lists nothing, and does not stop the list from opening the next one.
    spare.stop();
    // Asked twice on purpose: the first call meets the display that has just gone, the second one
    // follows a call that already found it gone.
    EXPECT_TRUE(list_windows().empty());
    EXPECT_TRUE(list_windows().empty());
    ::setenv("DISPLAY", own_display.c_str(), 1);
    EXPECT_TRUE(lists_fixture());
}

} // namespace
