// The window screenshot on a real X server with a window manager: what lies over the task window stays out of the
// picture and its words out of the text targets, a window's own geometry claims cannot break a capture, and capture
// threads leave Xlib's process-wide error handler alone.

#include "native/capture/image.h"
#include "native/capture/x11_grab.h"
#include "native/computer/observe.h"
#include "native/desktop/x11_windows.h"
#include "support/fixture_app.h"
#include "support/private_desktop.h"

#include <atomic>
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
// Last: its macros (None, Bool, Status) would rename names in the headers above.
#include <X11/Xlib.h>

// GDK relies on Xlib's one process-wide error handler from the main thread; every change of it from another thread
// is counted here (this definition comes before the library's for the whole program).
namespace {
const std::thread::id main_thread = std::this_thread::get_id();
std::atomic<int> handler_changes_off_main{0};
} // namespace

extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
    if (std::this_thread::get_id() != main_thread) ++handler_changes_off_main;
    using Real = XErrorHandler (*)(XErrorHandler);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
    return real(handler);
}

namespace {

using native::capture::Image;
using native::computer::WindowRecord;
using nlohmann::json;
using testing_support::FixtureApp;

const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

constexpr auto kLook = std::chrono::milliseconds(50);
constexpr auto kPatience = std::chrono::seconds(20);

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kLook) {
        if (condition()) return true;
        std::this_thread::sleep_for(kLook);
    }
    return condition();
}

std::optional<native::desktop::WindowInfo> listed(std::uint32_t id) {
    for (const auto& window : native::desktop::list_windows())
        if (window.id == id) return window;
    return std::nullopt;
}

std::optional<native::desktop::WindowInfo> window_of(pid_t pid) {
    for (const auto& window : native::desktop::list_windows())
        if (window.pid == pid) return window;
    return std::nullopt;
}

WindowRecord record_of(const native::desktop::WindowInfo& window) {
    return {window.id, window.pid, double(window.x), double(window.y), double(window.width), double(window.height)};
}

// The test's own requests to the server, on a connection of its own.
class TestConnection {
public:
    TestConnection() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~TestConnection() { xcb_disconnect(c_); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    // A window painted in one colour (0xRRGGBB); override-redirect windows are placed by the test, others by the
    // window manager.
    xcb_window_t window(int x, int y, int width, int height, std::uint32_t colour, bool override_redirect) {
        xcb_window_t id = xcb_generate_id(c_);
        const std::uint32_t values[] = {colour, override_redirect ? 1u : 0u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        return id;
    }
    void set_words(xcb_window_t window, const char* name, xcb_atom_t type, std::vector<std::uint32_t> words) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32, words.size(), words.data());
        // A round trip: the server has taken the change before anyone reads the property.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    void map(xcb_window_t window) {
        xcb_map_window(c_, window);
        xcb_flush(c_);
    }
    void unmap(xcb_window_t window) {
        xcb_unmap_window(c_, window);
        xcb_flush(c_);
    }
    void destroy(xcb_window_t window) {
        xcb_destroy_window(c_, window);
        xcb_flush(c_);
    }
    // Asks the window manager to place a managed window's frame with its top left corner at (x, y).
    void move(xcb_window_t window, int x, int y) {
        client_message(window, "_NET_MOVERESIZE_WINDOW",
                       {1u | (1u << 8) | (1u << 9) | (2u << 12), std::uint32_t(x), std::uint32_t(y), 0, 0});
    }
    // Asks the window manager to raise and focus a window, as a user's click would.
    // Shown on the screen: mapped, and so is the frame the window manager put around it.
    bool viewable(xcb_window_t window) {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return shown;
    }
    void activate(xcb_window_t window) { client_message(window, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0}); }
    // Whether the X server stacks `upper` (or the frame around it) above `lower` (or its frame).
    bool above(xcb_window_t upper, xcb_window_t lower) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        const xcb_window_t upper_top = top_level(upper), lower_top = top_level(lower);
        int upper_at = -1, lower_at = -1;
        for (int index = 0; index < count; ++index) {
            if (children[index] == upper_top) upper_at = index;
            if (children[index] == lower_top) lower_at = index;
        }
        std::free(tree);
        return upper_at > lower_at && lower_at >= 0;
    }

private:
    xcb_window_t top_level(xcb_window_t window) {
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
            if (!tree) return XCB_WINDOW_NONE;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root_) return window;
            window = parent;
        }
        return XCB_WINDOW_NONE;
    }
    void client_message(xcb_window_t window, const char* type, std::vector<std::uint32_t> data) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom(type);
        for (std::size_t index = 0; index < data.size() && index < 5; ++index)
            message.data.data32[index] = data[index];
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

Image decode(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    gsize length = 0;
    guchar* bytes = g_base64_decode(url.substr(std::min(prefix.size(), url.size())).c_str(), &length);
    std::vector<std::uint8_t> data(bytes, bytes + length);
    g_free(bytes);
    auto image = native::capture::decode_jpeg(data);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : Image{};
}

const std::uint8_t* pixel(const Image& image, int x, int y) {
    return &image.pixels[(std::size_t(y) * image.width + x) * 4];
}

// The largest difference of any channel between two pixels.
int difference(const std::uint8_t* a, const std::uint8_t* b) {
    int largest = 0;
    for (int c = 0; c < 3; ++c)
        largest = std::max(largest, std::abs(int(a[c]) - int(b[c])));
    return largest;
}

struct Region {
    int left, top, right, bottom; // in image pixels, right and bottom excluded
};

// How many pixels of the region differ from `colour` by more than `tolerance` in some channel.
int pixels_unlike(const Image& image, Region region, const std::uint8_t* colour, int tolerance) {
    int count = 0;
    for (int y = std::max(0, region.top); y < std::min(image.height, region.bottom); ++y)
        for (int x = std::max(0, region.left); x < std::min(image.width, region.right); ++x)
            if (difference(pixel(image, x, y), colour) > tolerance) ++count;
    return count;
}

std::set<std::string> words_of(const json& reply) {
    std::set<std::string> words;
    for (const json& target : reply.value("textTargets", json::array()))
        words.insert(target.value("text", ""));
    return words;
}

// A window of the test's own that the window manager manages, said to be this process's.
struct OwnWindow {
    OwnWindow(TestConnection& x, int width, int height) : x(x), id(x.window(0, 0, width, height, 0x3366AA, false)) {
        x.set_words(id, "_NET_WM_PID", XCB_ATOM_CARDINAL, {std::uint32_t(getpid())});
        // A window mapped while the window manager is still starting up can be left unmanaged; mapping it again
        // hands it over.
        for (int attempt = 0; attempt < 4 && !managed; ++attempt) {
            x.unmap(id);
            x.map(id);
            // Listed comes before shown: the window manager lists a window as it takes it, then maps its frame.
            managed = eventually([&] { return listed(id).has_value() && x.viewable(id); }, std::chrono::seconds(5));
        }
        EXPECT_TRUE(managed);
    }
    ~OwnWindow() { x.destroy(id); }
    TestConnection& x;
    xcb_window_t id;
    bool managed = false;
};

TEST(WindowScreenshot, OnlyPixelsOnTheScreenAndUnderNoCoverCountAsShown) {
    using native::capture::Area;
    const Area screen{0, 0, 100, 80};
    struct Case {
        const char* what;
        Area window;
        std::vector<Area> covers;
        std::size_t shown;
        int blanked; // pixels of the picture in the covered colour
    };
    const std::vector<Case> cases = {
        {"nothing above", {10, 10, 20, 10}, {}, 200, 0},
        {"a cover over the right half", {10, 10, 20, 10}, {{20, 0, 50, 50}}, 100, 100},
        {"a cover beside the window", {10, 10, 20, 10}, {{40, 10, 5, 5}}, 200, 0},
        {"two overlapping covers", {10, 10, 20, 10}, {{10, 10, 15, 10}, {20, 10, 10, 10}}, 0, 200},
        {"half off the screen, the other half covered", {-10, 0, 20, 10}, {{0, 0, 10, 10}}, 0, 100},
        {"half off the screen, uncovered", {90, 75, 20, 10}, {}, 50, 0},
        {"off the screen, a cover elsewhere", {-30, 0, 20, 10}, {{50, 50, 5, 5}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image{c.window.width, c.window.height,
                    std::vector<std::uint8_t>(std::size_t(c.window.width) * c.window.height * 4, 7)};
        EXPECT_EQ(native::capture::blank_covered(image, c.window, c.covers, screen), c.shown);
        EXPECT_EQ(pixels_unlike(image, {0, 0, image.width, image.height}, native::capture::kCoveredPixel, 0),
                  image.width * image.height - c.blanked);
    }
}

TEST(WindowScreenshot, ACoveredWindowIsPicturedNoOtherWay) {
    const WindowRecord window{77, 42, 10, 20, 300, 200};
    auto jpeg = native::capture::encode_jpeg(Image{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 200)}, 80);
    ASSERT_TRUE(jpeg);
    bool other_way_asked = false;
    native::computer::CaptureLadder covered{
        [] {
            return native::computer::WindowCapture{native::computer::kCaptureNoImage, std::nullopt, false, true};
        },
        [&] {
            other_way_asked = true;
            return std::optional<Image>(Image{5, 5, std::vector<std::uint8_t>(100)});
        },
        [&] {
            other_way_asked = true;
            return native::computer::ToolCapture{false, *jpeg};
        },
    };
    auto refused = native::computer::run_capture_ladder(covered, true, window);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("macOS could not capture this window (ScreenCaptureKit -2;"));
    EXPECT_FALSE(other_way_asked);

    // The tool's picture passes only when what covers the window could be blanked in it and something is left.
    for (bool left : {true, false}) {
        native::computer::CaptureLadder by_tool{
            [] { return native::computer::WindowCapture{native::computer::kCaptureNoImage}; },
            [] { return std::optional<Image>(); },
            [&] {
                return native::computer::ToolCapture{false, *jpeg};
            },
            [&](Image&) { return left; },
        };
        EXPECT_EQ(native::computer::run_capture_ladder(by_tool, false, window).has_value(), left);
    }
}

TEST(WindowScreenshot, AWindowsOwnFrameExtentsNeitherDistortTheListNorCrashTheCapture) {
    TestConnection x;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> extents; // left, right, top, bottom
    };
    const std::vector<Case> cases = {
        {"two billion to the left", {2'000'000'000, 0, 0, 0}},
        {"two billion on every side", {2'000'000'000, 2'000'000'000, 2'000'000'000, 2'000'000'000}},
        {"the largest value on every side", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnWindow window(x, 200, 120);
        ASSERT_TRUE(window.managed);
        // The window manager writes the extents when it takes the window; the window's own claim comes after, and
        // the manager may write its own again at any time, so the claim is made anew before each reading and the
        // reading that shows it is the one kept.
        std::optional<native::desktop::WindowInfo> claimed;
        ASSERT_TRUE(eventually([&] {
            x.set_words(window.id, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, c.extents);
            claimed = listed(window.id);
            return claimed && claimed->width > 2560;
        }));

        const auto info = *claimed;
        EXPECT_GE(info.x, -32768);
        EXPECT_GE(info.y, -32768);
        EXPECT_LE(info.width, 65535u);
        EXPECT_LE(info.height, 65535u);
        const WindowRecord record = record_of(info);
        // The window's own capture is what must refuse; a screenshot tool, where one is installed, pictures the
        // client window alone and is left out here.
        auto ladder = native::computer::display_ladder(record, std::nullopt);
        ladder.tool = [] { return native::computer::ToolCapture{}; };
        auto picture = native::computer::run_capture_ladder(ladder, false, record);
        ASSERT_FALSE(picture) << "a window wider than the screen is refused";
        EXPECT_TRUE(picture.error().starts_with("macOS could not capture this window")) << picture.error();
    }
}

TEST(WindowScreenshot, CaptureThreadsLeaveXlibsErrorHandlerAlone) {
    TestConnection x;
    OwnWindow window(x, 160, 100);
    ASSERT_TRUE(window.managed);
    const WindowRecord record = record_of(*listed(window.id));
    handler_changes_off_main = 0;
    auto picture =
        native::computer::run_capture_ladder(native::computer::display_ladder(record, std::nullopt), false, record);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, int(record.width));
    // A window gone between the listing and the capture is an error value, not an X error.
    x.destroy(window.id);
    auto gone = native::computer::display_ladder(record, std::nullopt).window();
    EXPECT_FALSE(gone.image);
    EXPECT_EQ(handler_changes_off_main.load(), 0);
}

// A fixture application with one window of the given size and controls, its frame placed at (x, y).
std::unique_ptr<FixtureApp> placed_fixture(TestConnection& x, const std::string& title, int width, int height,
                                           bool decorated, json controls, int left, int top) {
    auto app = std::make_unique<FixtureApp>(FIXTURE_APP,
                                            json{{"id", testing_support::unique_fixture_bundle("net.example.Covered")},
                                                 {"windows",
                                                  {{{"title", title},
                                                    {"size", {width, height}},
                                                    {"decorated", decorated},
                                                    {"controls", std::move(controls)}}}}});
    EXPECT_TRUE(app->ready());
    EXPECT_TRUE(eventually([&] { return window_of(app->pid()).has_value(); }));
    if (auto window = window_of(app->pid())) {
        x.move(window->id, left, top);
        EXPECT_TRUE(eventually([&] {
            auto now = window_of(app->pid());
            return now && now->x == left && now->y == top;
        })) << title;
    }
    return app;
}

// The observation of the fixture's window, with words. Recognition that outlasts its own wait gives none, which on a
// machine busy with other builds happens now and then, so the observation is repeated for a while.
json observe_with_words(pid_t pid) {
    json reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        auto window = window_of(pid);
        if (!window) return json{{"error", "not listed"}};
        reply = native::computer::observe(pid, std::nullopt, record_of(*window), 0);
        if (reply.contains("error") || !reply["textTargets"].empty()) break;
    }
    return reply;
}

TEST(WindowScreenshot, WhatCoversTheWindowIsBlankedInThePictureAndItsWords) {
    TestConnection x;
    // The target: words on its left and right; the cover: a password dialog of another application.
    auto target = placed_fixture(x, "Ledger", 400, 160, true,
                                 json::array({{{"type", "label"}, {"text", "Quarterly invoices settled"}},
                                              {{"type", "label"}, {"text", "Northwind harbour"}},
                                              {{"type", "button"}, {"label", "Publish"}}}),
                                 100, 100);
    auto cover = placed_fixture(x, "Vault", 480, 240, true,
                                json::array({{{"type", "label"}, {"text", "Zanzibar passphrase required"}},
                                             {{"type", "password"}, {"name", "Secret"}}}),
                                1400, 600);
    ASSERT_TRUE(target->ready() && cover->ready());
    const auto target_window = *window_of(target->pid());
    const auto cover_window = *window_of(cover->pid());
    x.activate(cover_window.id);

    // Apart, each shows all of itself: the cover's words are readable where they are not covered up.
    json cover_alone = observe_with_words(cover->pid());
    ASSERT_FALSE(cover_alone.contains("error")) << cover_alone.dump();
    EXPECT_TRUE(words_of(cover_alone).contains("Zanzibar")) << cover_alone["textTargets"].dump();
    auto picture_of_target = [&] {
        const WindowRecord record = record_of(*window_of(target->pid()));
        return native::computer::display_ladder(record, std::nullopt).window().image.value_or(Image{});
    };
    const Image whole = picture_of_target();
    ASSERT_EQ(whole.width, int(target_window.width));

    // The cover over the target's right part, above it.
    const int cover_left = target_window.x + 240, cover_top = target_window.y + 40;
    x.move(cover_window.id, cover_left, cover_top);
    x.activate(cover_window.id);
    ASSERT_TRUE(eventually([&] {
        auto moved = window_of(cover->pid());
        return moved && moved->x == cover_left && moved->y == cover_top && x.above(cover_window.id, target_window.id);
    }));
    const auto covering = *window_of(cover->pid());
    const int covered_left = covering.x - target_window.x, covered_top = covering.y - target_window.y;

    // The captured pixels: the covered part one flat colour, the rest as before.
    const Image partly = picture_of_target();
    ASSERT_EQ(partly.width, whole.width);
    ASSERT_EQ(partly.height, whole.height);
    EXPECT_EQ(pixels_unlike(partly, {covered_left, covered_top, partly.width, partly.height},
                            native::capture::kCoveredPixel, 0),
              0);
    int changed = 0;
    for (int y = 0; y < partly.height; ++y)
        for (int x_ = 0; x_ < partly.width; ++x_)
            if ((x_ < covered_left || y < covered_top) && difference(pixel(partly, x_, y), pixel(whole, x_, y)) > 0)
                ++changed;
    EXPECT_EQ(changed, 0) << "the uncovered part is unchanged";

    // What the observation sends: the JPEG and the words recognised in it.
    json after = observe_with_words(target->pid());
    ASSERT_FALSE(after.contains("error")) << after.dump();
    const Image sent = decode(after["image"]);
    ASSERT_EQ(sent.width, whole.width);
    // JPEG blocks are 16 pixels; those across the edge of the cover mix both sides.
    const int edge = 16;
    EXPECT_EQ(pixels_unlike(sent, {covered_left + edge, covered_top + edge, sent.width, sent.height},
                            native::capture::kCoveredPixel, 8),
              0);
    const auto words = words_of(after);
    for (const char* hidden : {"Zanzibar", "passphrase", "required", "Vault"})
        EXPECT_FALSE(words.contains(hidden)) << hidden << " in " << after["textTargets"].dump();
    EXPECT_TRUE(words.contains("Quarterly")) << after["textTargets"].dump();

    // Covered entirely: no picture at all.
    x.move(cover_window.id, target_window.x - 10, target_window.y - 10);
    ASSERT_TRUE(eventually([&] {
        auto moved = window_of(cover->pid());
        return moved && moved->x == target_window.x - 10;
    }));
    json hidden = native::computer::observe(target->pid(), std::nullopt, record_of(*window_of(target->pid())), 0);
    EXPECT_TRUE(hidden.value("error", "").starts_with("macOS could not capture this window (ScreenCaptureKit -2"))
        << hidden.dump();
}

// Whose a popup is, is the X server's word: the task's process made the window (here the test's own), and a popup
// of its own shows; a popup of another client shows nowhere, whatever process it claims to be.
TEST(WindowScreenshot, PopupsOverTheWindowShowOnlyWhenTheTaskMadeThem) {
    TestConnection x;
    OwnWindow target(x, 300, 200);
    ASSERT_TRUE(eventually([&] { return listed(target.id) && listed(target.id)->x >= 0; }));
    const auto info = *listed(target.id);
    ASSERT_EQ(info.pid, getpid()) << "the server names the window's maker";
    testing_support::FixtureApp other(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
    ASSERT_TRUE(other.ready());

    struct Case {
        const char* what;
        bool own;                            // made by the task's process
        std::optional<std::uint32_t> claims; // the popup's _NET_WM_PID
        bool shown;
    };
    const std::vector<Case> cases = {
        {"the task's own menu", true, std::nullopt, true},
        {"the task's own menu that claims another process", true, std::uint32_t(getppid()), true},
        {"another client's popup that claims the task's process", false, std::uint32_t(getpid()), false},
        {"another client's popup that claims nothing", false, std::nullopt, false},
    };
    const std::uint8_t red[4] = {0x00, 0x00, 0xFF, 0xFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<xcb_window_t> popup;
        if (c.own) {
            popup = x.window(info.x + 40, info.y + 30, 60, 50, 0xFF0000, true);
            if (c.claims) x.set_words(*popup, "_NET_WM_PID", XCB_ATOM_CARDINAL, {*c.claims});
            x.map(*popup);
            ASSERT_TRUE(eventually([&] { return x.above(*popup, target.id); }));
        } else {
            json command = {{"popup", {{"at", {info.x + 40, info.y + 30, 60, 50}}}}};
            if (c.claims) command["popup"]["claims"] = *c.claims;
            ASSERT_TRUE(other.command(command));
        }
        // The window manager may still be placing the window on a loaded machine: the capture takes the window as
        // two readings a tenth of a second apart agree on it, as an observation does.
        std::optional<native::desktop::WindowInfo> settled;
        ASSERT_TRUE(eventually([&] {
            auto first = listed(target.id);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            settled = listed(target.id);
            return first && settled && first->x == settled->x && first->y == settled->y &&
                   first->width == settled->width && first->height == settled->height;
        }));
        auto capture = native::computer::display_ladder(record_of(*settled), std::nullopt).window();
        if (popup) x.destroy(*popup);
        ASSERT_TRUE(other.command({{"remove", true}}));
        ASSERT_TRUE(capture.image) << "code " << capture.code << (capture.covered ? ", covered" : "")
                                   << (capture.timed_out ? ", timed out" : "");
        const Image& image = *capture.image;
        const std::uint8_t* middle = pixel(image, 70, 55);
        if (c.shown)
            EXPECT_LE(difference(middle, red), 2);
        else
            EXPECT_LE(difference(middle, native::capture::kCoveredPixel), 2);
        const std::uint8_t blue[4] = {0xAA, 0x66, 0x33, 0xFF};
        EXPECT_LE(difference(pixel(image, image.width - 20, image.height - 20), blue), 2) << "the rest is the window";
    }
}

// A tree query counts children in 16 bits: another client that keeps more windows than that under its popup must
// not hide the popup from the blanking.
TEST(WindowScreenshot, APopupAboveMoreWindowsThanATreeCountHoldsIsStillBlanked) {
    TestConnection x;
    OwnWindow target(x, 300, 200);
    ASSERT_TRUE(eventually([&] { return listed(target.id) && listed(target.id)->x >= 0; }));
    const auto info = *listed(target.id);
    testing_support::FixtureApp other(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.command({{"unmapped", 70'000}}, std::chrono::seconds(60)));
    ASSERT_TRUE(other.command({{"popup", {{"at", {info.x + 40, info.y + 30, 60, 50}}}}}));
    auto capture = native::computer::display_ladder(record_of(info), std::nullopt).window();
    ASSERT_TRUE(capture.image) << "code " << capture.code;
    EXPECT_LE(difference(pixel(*capture.image, 70, 55), native::capture::kCoveredPixel), 2) << "the popup showed";
}

} // namespace
