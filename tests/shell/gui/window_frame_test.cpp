// The main window on a managed desktop: the page fills the window at its defined size under the window buttons,
// the content keeps its minimum size, and presses in the page's drag region move and maximize the window.

#include "framework/gtk/app_impl.h"
#include "gui_test_pages.h"
#include "src/shell/context.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/private_desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>
#include <webkit2/webkit2.h>

using fw::json;
using testing_support::eval_page;
using testing_support::pump_for;
using testing_support::pump_until;
using testing_support::run_gui;
using testing_support::wait_loaded;

namespace {

// Room for a full-size main window to move in every direction.
[[maybe_unused]] const auto* desktop =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << point.x << "," << point.y;
}

// The product's own window definition, showing the fixture page.
fw::Context frame_context() {
    fw::Context context = testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions(), "frame.html");
    const fw::WindowConfig product = q0rv::build_context(gui_test_pages()).windows.at(0);
    context.windows.at(0).width = product.width;
    context.windows.at(0).height = product.height;
    return context;
}

fw::AppBuilder frame_builder() {
    return testing_support::gui_builder({});
}

struct MainWindow {
    std::shared_ptr<fw::gtk::WindowImpl> window;
    GtkWidget* toplevel;
    GtkWidget* view;

    explicit MainWindow(fw::App& app)
        : window(std::static_pointer_cast<fw::gtk::WindowImpl>(app.window("main"))),
          toplevel(GTK_WIDGET(window->gtk_window())),
          view(GTK_WIDGET(std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"))->view())) {}

    Point content_size() const { return {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)}; }
    // Where the page begins inside the window's own X window (its frame, if GTK draws one, lies around it).
    Point content_offset() const {
        Point offset;
        gtk_widget_translate_coordinates(view, toplevel, 0, 0, &offset.x, &offset.y);
        return offset;
    }
    // The window's place on the screen, asked of the X server.
    Point origin() const {
        Point point;
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &point.x, &point.y);
        return point;
    }
    // A point of the page, in screen coordinates.
    Point on_screen(Point page) const {
        Point window = origin(), offset = content_offset();
        return {window.x + offset.x + page.x, window.y + offset.y + page.y};
    }
    bool maximized() const { return gtk_window_is_maximized(window->gtk_window()) != FALSE; }
};

// Synthetic input through the X server, as a user's pointer would give it.
class Pointer {
public:
    Pointer() : display_(XOpenDisplay(nullptr)) {}
    ~Pointer() {
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }
    void move(Point to) {
        send([&] { XTestFakeMotionEvent(display_, -1, to.x, to.y, CurrentTime); });
    }
    void press() {
        send([&] { XTestFakeButtonEvent(display_, 1, True, CurrentTime); });
    }
    void release() {
        send([&] { XTestFakeButtonEvent(display_, 1, False, CurrentTime); });
    }
    // Two clicks sent as one batch, each event `gap_ms` after the one before it by the server's clock: a loaded
    // machine that holds this thread up cannot stretch them past the double-press time.
    void double_click(unsigned long gap_ms) {
        send([&] {
            for (int i = 0; i < 2; ++i) {
                XTestFakeButtonEvent(display_, 1, True, i == 0 ? CurrentTime : gap_ms);
                XTestFakeButtonEvent(display_, 1, False, gap_ms);
            }
        });
    }

    // Moves in steps, letting the loop turn between them, as a hand does.
    void glide(Point from, Point to) {
        constexpr int kSteps = 10;
        for (int step = 1; step <= kSteps; ++step) {
            move({from.x + (to.x - from.x) * step / kSteps, from.y + (to.y - from.y) * step / kSteps});
            pump_for(std::chrono::milliseconds(30));
        }
    }

private:
    template <typename Fn> void send(Fn fn) {
        fn();
        XSync(display_, False);
    }
    Display* display_;
};

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& rgb) {
    return out << "rgb(" << rgb.r << "," << rgb.g << "," << rgb.b << ")";
}

constexpr Rgb kPageColour{200, 40, 90};

// What the screen shows of the window at a point of its X window.
Rgb screen_pixel(GtkWidget* toplevel, Point at) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(toplevel), at.x, at.y, 1, 1);
    if (!shot) return {-1, -1, -1};
    const guchar* pixel = gdk_pixbuf_read_pixels(shot);
    Rgb rgb{pixel[0], pixel[1], pixel[2]};
    g_object_unref(shot);
    return rgb;
}

bool settled(fw::App& app, const MainWindow& main) {
    return wait_loaded(app, "main") && pump_until([&] {
               return gtk_widget_get_mapped(main.toplevel) &&
                      screen_pixel(main.toplevel, main.content_offset()) == kPageColour;
           });
}

} // namespace

TEST(WindowFrame, ThePageFillsTheWholeWindowAtItsDefinedSizeUnderTheWindowButtons) {
    run_gui(frame_builder(), frame_context(), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        EXPECT_EQ(main.content_size(), (Point{1440, 960}));

        // No band above the page: whatever frame GTK draws around the content is as thin on top as on the sides,
        // and the page's own colour shows where a title bar would be.
        const int frame = main.content_offset().x;
        EXPECT_EQ(main.content_offset(), (Point{frame, frame}));
        GdkWindow* gdk = gtk_widget_get_window(main.toplevel);
        EXPECT_EQ((Point{gdk_window_get_width(gdk), gdk_window_get_height(gdk)}),
                  (Point{1440 + 2 * frame, 960 + 2 * frame}));
        // Centred on the screen, frame and all.
        GdkRectangle screen;
        gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &screen);
        EXPECT_EQ(main.origin(), (Point{screen.x + (screen.width - gdk_window_get_width(gdk)) / 2,
                                        screen.y + (screen.height - gdk_window_get_height(gdk)) / 2}));
        for (int y : {0, 10, 30, 45})
            for (int x : {10, 400, 1000}) {
                SCOPED_TRACE(testing::Message() << "point " << x << "," << y << " inside the frame");
                EXPECT_EQ(screen_pixel(main.toplevel, {frame + x, frame + y}), kPageColour);
            }

        // The window buttons float over the page's top-right corner.
        GtkWidget* buttons = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(main.window->overlay()));
        for (GList* child = children; child; child = child->next)
            if (GTK_IS_HEADER_BAR(child->data)) buttons = GTK_WIDGET(child->data);
        g_list_free(children);
        ASSERT_NE(buttons, nullptr);
        EXPECT_TRUE(gtk_widget_get_mapped(buttons));
        Point place;
        gtk_widget_translate_coordinates(buttons, main.view, 0, 0, &place.x, &place.y);
        EXPECT_EQ(place.y, 0);
        EXPECT_EQ(place.x + gtk_widget_get_allocated_width(buttons), 1440);
        EXPECT_LT(gtk_widget_get_allocated_width(buttons), 1440 / 2);
    });
}

TEST(WindowFrame, TheContentIsNeverSmallerThanItsMinimum) {
    run_gui(frame_builder(), frame_context(), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        struct Case {
            Point requested;
            Point content;
        };
        const std::vector<Case> cases = {
            {{200, 150}, {512, 500}},
            {{300, 800}, {512, 800}},
            {{700, 450}, {700, 500}},
            {{640, 520}, {640, 520}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "asked for " << c.requested);
            gtk_window_resize(main.window->gtk_window(), c.requested.x, c.requested.y);
            EXPECT_TRUE(pump_until([&] { return main.content_size() == c.content; }, std::chrono::seconds(10)))
                << "content is " << main.content_size();
        }
    });
}

TEST(WindowFrame, TheContentIsNeverLargerThanItsMaximum) {
    fw::Context context = frame_context();
    context.windows.at(0).max_width = 1000;
    context.windows.at(0).max_height = 700;
    run_gui(frame_builder(), std::move(context), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        EXPECT_EQ(main.content_size(), (Point{1000, 700}));
        struct Case {
            Point requested;
            Point content;
        };
        const std::vector<Case> cases = {
            {{600, 550}, {600, 550}},
            {{2000, 1200}, {1000, 700}},
            {{900, 1200}, {900, 700}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "asked for " << c.requested);
            gtk_window_resize(main.window->gtk_window(), c.requested.x, c.requested.y);
            EXPECT_TRUE(pump_until([&] { return main.content_size() == c.content; }, std::chrono::seconds(10)))
                << "content is " << main.content_size();
        }
    });
}

namespace {

// Presses at a point of the page and drags by `by`. A press that should move the window waits for the program to
// start the move before the pointer goes anywhere; one that should not waits until the page has seen the release
// (a moving window's release belongs to the window manager).
void press_and_drag(fw::App& app, const MainWindow& main, Pointer& pointer, Point at, Point by, bool moves) {
    int released = (*eval_page(app, "main", "return window.released")).get<int>();
    Point start = main.on_screen(at);
    pointer.move(start);
    pump_for(std::chrono::milliseconds(50));
    pointer.press();
    Point first_step{start.x + by.x / 10, start.y + by.y / 10};
    if (moves) {
        // The page asks for the move, then the first step of a drag hands the window to the window manager; on a
        // loaded machine the test must not run ahead of either.
        bool recorded = false;
        EXPECT_TRUE(pump_until(
            [&] {
                recorded = recorded || main.window->last_press.has_value();
                return recorded && !main.window->last_press;
            },
            std::chrono::seconds(10)))
            << "the page did not ask to move the window";
        pointer.move(first_step);
        EXPECT_TRUE(pump_until([&] { return !main.window->pending_move; }, std::chrono::seconds(10)))
            << "the drag did not start the move";
        pump_for(std::chrono::milliseconds(100));
    } else {
        pump_for(std::chrono::milliseconds(300));
        pointer.move(first_step);
    }
    pointer.glide(first_step, {start.x + by.x, start.y + by.y});
    pointer.release();
    if (!moves)
        ASSERT_TRUE(
            pump_until([&] { return (*eval_page(app, "main", "return window.released")).get<int>() > released; }));
}

// The four events go to the X server at a hand's pace whatever the loop is busy with: turning the loop between them
// could, on a loaded machine, stretch the double press past the double-press time.
void double_press(const MainWindow& main, Pointer& pointer, Point at) {
    pointer.move(main.on_screen(at));
    pump_for(std::chrono::milliseconds(50));
    pointer.double_click(20);
}

} // namespace

TEST(WindowDragging, APressInTheMarkedRegionMovesTheWindow) {
    run_gui(frame_builder(), frame_context(), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        Pointer pointer;
        ASSERT_TRUE(pointer.ready());
        Point before = main.origin();
        const Point by{150, 100};
        press_and_drag(app, main, pointer, {200, 30}, by, true);
        Point expected{before.x + by.x, before.y + by.y};
        EXPECT_TRUE(pump_until([&] { return main.origin() == expected; }, std::chrono::seconds(10)))
            << "the window is at " << main.origin() << ", expected " << expected;
        // The drag region took the press: no selection or focus change in the page.
        EXPECT_EQ((*eval_page(app, "main", "return window.pressed")), json::array({json::array({"header", true})}));
        // Without a press held on the window, a page's call moves nothing.
        EXPECT_EQ(testing_support::page_invoke(app, "main", "plugin:window|start_dragging", json::object()),
                  (json{{"error", "The window moves only while the primary button is held on it."}}));
        EXPECT_EQ(main.origin(), expected);
    });
}

TEST(WindowDragging, ADoublePressInTheMarkedRegionMaximizesAndRestores) {
    run_gui(frame_builder(), frame_context(), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        Pointer pointer;
        ASSERT_TRUE(pointer.ready());
        ASSERT_FALSE(main.maximized());
        double_press(main, pointer, {200, 30});
        EXPECT_TRUE(pump_until([&] { return main.maximized(); }, std::chrono::seconds(10)))
            << "presses seen: " << *eval_page(app, "main", "return window.counts");
        // Past the time in which further presses would count as a triple and quadruple press.
        gint double_press_ms = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_press_ms, nullptr);
        pump_for(std::chrono::milliseconds(2 * double_press_ms + 300));
        double_press(main, pointer, {200, 30});
        EXPECT_TRUE(pump_until([&] { return !main.maximized(); }, std::chrono::seconds(10)))
            << "presses seen: " << *eval_page(app, "main", "return window.counts");
    });
}

TEST(WindowDragging, PressesOnControlsInsideTheRegionStayWithThePage) {
    run_gui(frame_builder(), frame_context(), [](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        Pointer pointer;
        ASSERT_TRUE(pointer.ready());
        for (std::string id : {"control", "kept"}) {
            SCOPED_TRACE(id);
            json box = *eval_page(app, "main",
                                  "const box = document.getElementById('" + id +
                                      "').getBoundingClientRect(); return [box.x + box.width / 2, "
                                      "box.y + box.height / 2];");
            Point before = main.origin();
            press_and_drag(app, main, pointer, {box[0].get<int>(), box[1].get<int>()}, {150, 100}, false);
            pump_for(std::chrono::milliseconds(300));
            EXPECT_EQ(main.origin(), before);
            EXPECT_EQ((*eval_page(app, "main", "return window.pressed.at(-1)")), (json{id, false}));
        }
    });
}

TEST(WindowDragging, ARemotePageKeepsItsPressesAndCannotMoveTheWindow) {
    // The drag marker on a page of another origin, shown in the main window itself.
    testing_support::HttpServer server(
        std::map<std::string, std::string>{{"/remote.html", R"(<body style="margin: 0; height: 100%">
            <header data-fw-drag-region style="position: fixed; inset: 0 0 auto 0; height: 80px"></header>
            <script>
              window.pressed = [];
              window.released = 0;
              addEventListener('mousedown', (event) => pressed.push([event.target.localName, event.defaultPrevented]));
              addEventListener('mouseup', () => released++);
            </script></body>)"}});
    run_gui(frame_builder(), frame_context(), [&](fw::App& app) {
        MainWindow main(app);
        ASSERT_TRUE(settled(app, main));
        ASSERT_TRUE(eval_page(
            app, "main", fmt::format("location.href = {}; return true;", json(server.url("/remote.html")).dump())));
        ASSERT_TRUE(testing_support::wait_for_address(app, "main", server.url("/remote.html")));
        Pointer pointer;
        ASSERT_TRUE(pointer.ready());
        Point before = main.origin();
        press_and_drag(app, main, pointer, {200, 30}, {150, 100}, false);
        pump_for(std::chrono::milliseconds(300));
        EXPECT_EQ(main.origin(), before);
        EXPECT_EQ((*eval_page(app, "main", "return window.pressed")), json::array({json::array({"header", false})}));
    });
}
