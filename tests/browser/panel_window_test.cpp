// The tools panel and the comment bar over a real page in the real window under X, driven by pointer and key events
// that go through the toolkit's own delivery.

#include "interface_files.h"
#include "native/browser/comment_bar.h"
#include "native/browser/tools_panel.h"
#include "native/browser/tools_panel_model.h"
#include "src/browser/page_command.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/pointer_events.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <string>

namespace {

using fw::json;
using testing_support::eval_page;
using testing_support::HttpServer;
using testing_support::page_invoke;
using testing_support::pump_for;
using testing_support::pump_until;

// A page taller than the window that counts the clicks and keys it receives.
constexpr const char* kPage = R"(<title>Counted</title><body style="height:4000px;margin:0">
<script>window.clicks = 0; window.keys = [];
addEventListener('mousedown', () => window.clicks++); addEventListener('keydown', (e) => window.keys.push(e.key));
</script><p>Counted page</p></body>)";

// The counted page at "/" of a loopback server.
std::map<std::string, std::string> counted_site() {
    return {{"/", kPage}};
}

// A command that succeeds with nothing to return gives an object whose "ok" is null, and a refused
// one gives "error" with a message, so comparing the whole answer checks both.
const json kOk = json{{"ok", nullptr}};
constexpr std::uint32_t kPageId = 3;
// The window is looked up by this label while the commands take the number, so the number at its
// end and kPageId have to change together.
const std::string kLabel = "brisel-page-3";

// Sends the same bounds with whichever action is asked for. Other checks depend on them: a page
// 400 wide and 300 high is what the expected panel and bar positions are worked out from.
json page(fw::App& app, const std::string& action, const std::string& value = "") {
    return page_invoke(app, "main", "brisel_page",
                       {{"id", kPageId}, {"action", action}, {"value", value}, {"bounds", {10, 20, 400, 300}}});
}

// Each call builds a fresh application with the browser commands and the built-in permissions, so
// no panel, page or heard event carries over from one test to the next.
void run(const std::function<void(fw::App&)>& drive) {
    testing_support::run_gui(testing_support::gui_builder(q0rv::browser::browser_commands()),
                             testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions()), drive,
                             std::chrono::seconds(240));
}

// Opens the counted page and listens to what the panels report.
GtkWidget* open_page(fw::App& app, const HttpServer& server) {
    // The ASSERT macros return without a value, which a function returning a pointer cannot do.
    // Failures are recorded with EXPECT here, and a missing view comes back as null for the caller
    // to assert on.
    EXPECT_TRUE(testing_support::wait_loaded(app, "main"));
    // The listeners are registered, and awaited, before the page is opened, so no report can
    // arrive unheard. Each entry is a pair of the event's name and its payload.
    auto listening = eval_page(app, "main", R"(
        window.heard = [];
        for (const name of ['brisel-tools-action', 'brisel-comment'])
            await window.__FW__.event.listen(name, (event) => window.heard.push([event.event, event.payload]));
        return true;)");
    EXPECT_TRUE(listening && *listening == true);
    EXPECT_EQ(page(app, "navigate", server.url("/")), kOk);
    EXPECT_TRUE(testing_support::wait_for_address(app, kLabel, server.url("/")));
    auto view = app.webview(kLabel);
    if (!view) return nullptr;
    GtkWidget* widget = GTK_WIDGET(view->platform_view());
    // The window takes the keyboard as if the user had switched to it.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // The event owns a reference to its window, which gdk_event_free drops. Without the
    // g_object_ref the window would lose a reference that belongs to the toolkit.
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    focus->focus_change.in = TRUE;
    gdk_event_set_device(focus, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(focus);
    gdk_event_free(focus);
    // The width becomes 400 once the toolkit has laid the view out to the bounds in `page`.
    // Positions and clicks taken before that would be measured against an older size.
    pump_until([&] { return gtk_widget_get_allocated_width(widget) == 400; });
    return widget;
}

// Picks the payloads of one event, in order of arrival, from everything the main window has
// recorded. A failed evaluation gives an empty array, so a polling caller simply sees nothing yet
// and tries again.
json heard(fw::App& app, const std::string& event) {
    json found = json::array();
    auto now = eval_page(app, "main", "return window.heard");
    if (now)
        for (const json& entry : *now)
            if (entry[0] == event) found.push_back(entry[1]);
    return found;
}

// The tools reports heard so far, each parsed.
json reports(fw::App& app) {
    json parsed = json::array();
    for (const json& payload : heard(app, "brisel-tools-action")) {
        EXPECT_EQ(payload[0], kPageId);
        // The payload is a pair of the page's number and a text that is itself JSON, so the text
        // is parsed once more to compare fields instead of spelling.
        parsed.push_back(json::parse(payload[1].get<std::string>()));
    }
    return parsed;
}

// Returns as soon as at least `count` reports are there, so it does not show that no extra one
// came. Tests that need an exact number wait for kSettleTime and then compare the size.
bool wait_count(fw::App& app, const std::string& event, std::size_t count) {
    return pump_until([&] { return heard(app, event).size() >= count; }, std::chrono::seconds(15));
}

// Lets events that are on their way arrive, so a test can see that none more came.
constexpr auto kSettleTime = std::chrono::milliseconds(700);

// The deepest visible window of ours under a point of `window` (topmost first), and the point in it.
GdkWindow* pick(GdkWindow* window, double& x, double& y) {
    // The list belongs to the caller and is freed below, but the windows in it do not. On return
    // `x` and `y` are relative to the window returned: a point (30, 50) over a child at (10, 20)
    // becomes (20, 30). Right and bottom edges are outside, so a child at 10 that is 400 wide ends
    // before 410.
    GList* children = gdk_window_get_children(window);
    GdkWindow* found = window;
    for (GList* item = children; item; item = item->next) {
        auto* child = static_cast<GdkWindow*>(item->data);
        if (!gdk_window_is_visible(child)) continue;
        int left = 0, top = 0;
        gdk_window_get_position(child, &left, &top);
        if (x < left || y < top || x >= left + gdk_window_get_width(child) || y >= top + gdk_window_get_height(child))
            continue;
        x -= left;
        y -= top;
        found = pick(child, x, y);
        // The first child that holds the point covers its siblings there, so the search goes down
        // into it and never comes back to those beneath.
        break;
    }
    g_list_free(children);
    return found;
}

GdkDevice* pointer_device() {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

// Takes ownership of the event and frees it, so a caller must not touch it afterwards. The
// toolkit's handlers run inside gtk_main_do_event, before this returns; what they send on to a
// page arrives later and has to be waited for.
void deliver(GdkEvent* event, GdkDevice* device) {
    gdk_event_set_device(event, device);
    gdk_event_set_source_device(event, device);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Pointer events at a point of `widget`, delivered to whichever of our windows lies under it.
void pointer(GtkWidget* widget, double x, double y, const std::function<void(GdkWindow*, double, double)>& send) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int tx = 0, ty = 0;
    // `pick` starts at the top-level window, so the point is first moved into that window's
    // coordinates, dropping any fraction. If this assertion fails it leaves only this function:
    // `send` is not called and the test goes on with a recorded failure.
    ASSERT_TRUE(gtk_widget_translate_coordinates(widget, top, static_cast<int>(x), static_cast<int>(y), &tx, &ty));
    double wx = tx, wy = ty;
    GdkWindow* target = pick(gtk_widget_get_window(top), wx, wy);
    send(target, wx, wy);
}

void click(GtkWidget* widget, double x, double y, guint button = GDK_BUTTON_PRIMARY) {
    pointer(widget, x, y, [button](GdkWindow* target, double wx, double wy) {
        // A toolkit button counts a release as a click only when it knows the pointer is inside
        // it, so the pointer enters the window before the press.
        GdkEvent* enter = gdk_event_new(GDK_ENTER_NOTIFY);
        enter->crossing.window = GDK_WINDOW(g_object_ref(target));
        enter->crossing.x = wx;
        enter->crossing.y = wy;
        enter->crossing.detail = GDK_NOTIFY_NONLINEAR;
        enter->crossing.time = GDK_CURRENT_TIME;
        deliver(enter, pointer_device());
        testing_support::click_events(target, wx, wy, button,
                                      [](GdkEvent* event) { deliver(event, pointer_device()); });
    });
}

void wheel_down(GtkWidget* widget, double x, double y, int notches) {
    // The target is chosen once, so all the notches go to the same window even when the first of
    // them moves the content below the pointer.
    pointer(widget, x, y, [notches](GdkWindow* target, double wx, double wy) {
        for (int i = 0; i < notches; ++i) {
            GdkEvent* event = gdk_event_new(GDK_SCROLL);
            event->scroll.window = GDK_WINDOW(g_object_ref(target));
            event->scroll.x = wx;
            event->scroll.y = wy;
            int ox = 0, oy = 0;
            // Root coordinates are the target's origin on the screen plus the point in the target:
            // an origin of (100, 50) and a point of (30, 20) give (130, 70).
            gdk_window_get_origin(target, &ox, &oy);
            event->scroll.x_root = ox + wx;
            event->scroll.y_root = oy + wy;
            event->scroll.direction = GDK_SCROLL_DOWN;
            event->scroll.time = GDK_CURRENT_TIME;
            deliver(event, pointer_device());
        }
    });
}

// A key press and release sent to the window, as the keyboard would.
void key(GtkWidget* widget, guint keyval) {
    // Keys go to the top-level window, which passes them to whatever holds the focus. `widget`
    // therefore only names the window, and a test has to focus a field before typing into it.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The first key that produces the symbol supplies the hardware code. With no such key the code
    // stays 0 and only the symbol is sent; g_free accepts the null array of that case.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
        event->key.keyval = keyval;
        event->key.time = GDK_CURRENT_TIME;
        if (count > 0) event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        deliver(event, keyboard);
    }
    g_free(keys);
}

// Each byte becomes one key, so the text has to be ASCII: a character of several bytes would
// arrive as several keys.
void type(GtkWidget* widget, const std::string& text) {
    for (char c : text)
        key(widget, gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
}

void collect(GtkWidget* widget, std::vector<GtkWidget*>& into) {
    into.push_back(widget);
    // gtk_container_forall also visits the children a container made for itself, which
    // gtk_container_foreach leaves out. The callback is a plain C function pointer and cannot
    // capture, so the vector travels through its data argument.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { collect(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
            &into);
}

// Every widget over the page whose accessible name is `name`.
std::vector<GtkWidget*> named(GtkWidget* page_view, const std::string& name) {
    std::vector<GtkWidget*> all, found;
    // The search starts at the view's parent because the panel and the bar are placed beside the
    // view in that container, not inside the view.
    collect(gtk_widget_get_parent(page_view), all);
    for (GtkWidget* widget : all) {
        AtkObject* accessible = gtk_widget_get_accessible(widget);
        const char* its = accessible ? atk_object_get_name(accessible) : nullptr;
        // Widgets that exist but are not mapped are left out, so an empty result means that
        // nothing of this name is shown.
        if (its && name == its && gtk_widget_get_mapped(widget)) found.push_back(widget);
    }
    return found;
}

// Several matches fail the expectation yet still give the first one; no match gives null.
GtkWidget* one_named(GtkWidget* page_view, const std::string& name) {
    auto found = named(page_view, name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? nullptr : found[0];
}

void click_middle(GtkWidget* widget) {
    click(widget, gtk_widget_get_allocated_width(widget) / 2.0, gtk_widget_get_allocated_height(widget) / 2.0);
}

// Runs in the opened page, where eval_page on "main" would reach the interface. A failed
// evaluation becomes a text that equals none of the expected values, so a poll goes on and a plain
// comparison fails.
json in_page(fw::App& app, const std::string& body) {
    auto value = eval_page(app, kLabel, body);
    return value ? *value : json("no answer");
}

// An item's index is not its position in the list: reports name the pressed button by it (4 or 5)
// and key the fields' values by it ("1" and "2"). A label takes the place of the text as
// accessible name, so "Clear" is found as "Clear notes". The content height of 180 is below the
// panel's 200, so the rows fit without scrolling.
const char* kModel = R"({"x": 20, "y": 30, "w": 260, "h": 200, "revision": 7, "bright": true, "title": "Page tools",
    "contentHeight": 180, "items": [
      {"kind": "strong", "text": "Find", "x": 10, "y": 5, "w": 200, "h": 20},
      {"kind": "input", "label": "Find in page", "index": 1, "value": "alpha", "x": 10, "y": 30, "w": 200, "h": 30},
      {"kind": "button", "text": "Find next", "index": 4, "x": 10, "y": 70, "w": 120, "h": 30},
      {"kind": "button", "text": "Clear", "label": "Clear notes", "index": 5, "inline": true,
       "x": 10, "y": 105, "w": 120, "h": 30},
      {"kind": "textarea", "label": "Notes", "index": 2, "value": "note", "x": 10, "y": 140, "w": 200, "h": 30}]})";

TEST(ToolsPanelWindow, ButtonsFieldsAndDismissalReportAsTheUserActs) {
    // Declared outside `run` so that the server outlives the application that loads from it.
    HttpServer server(counted_site());
    run([&](fw::App& app) {
        GtkWidget* view = open_page(app, server);
        ASSERT_TRUE(view);
        // The length is given because the text has a zero byte inside it, where a plain C string
        // would end. All 16 bytes reach the command, which refuses the model.
        EXPECT_EQ(page(app, "tools-show", std::string("{\"title\": \"a\0b\"}", 16)),
                  (json{{"error", "Invalid tools model"}}));
        ASSERT_EQ(page(app, "tools-show", kModel), kOk);
        ASSERT_TRUE(pump_until([&] { return named(view, "Page tools").size() == 1; }));
        GtkWidget* panel = one_named(view, "Page tools");
        // A widget can be mapped before it has its final size, so the position is measured only
        // once the width matches the model's 260.
        pump_until([&] { return gtk_widget_get_allocated_width(panel) == 260; });
        int px = 0, py = 0;
        // The model's x and y count from the page's corner, not the window's: the result is (20,
        // 30) although the page itself lies at (10, 20).
        ASSERT_TRUE(gtk_widget_translate_coordinates(panel, view, 0, 0, &px, &py));
        EXPECT_EQ(px, 20);
        EXPECT_EQ(py, 30);
        EXPECT_EQ(gtk_widget_get_allocated_height(panel), 200);

        // A button reports its index, the revision and every field; a second press reports again.
        GtkWidget* clear = one_named(view, "Clear notes");
        ASSERT_TRUE(clear);
        click_middle(clear);
        ASSERT_TRUE(wait_count(app, "brisel-tools-action", 1)) << reports(app).dump();
        click_middle(clear);
        ASSERT_TRUE(wait_count(app, "brisel-tools-action", 2));
        // The values cover both fields, the text area included, and their keys are strings because
        // JSON object keys have to be. The revision comes back as the model gave it.
        const json expected = {{"index", 5}, {"revision", 7}, {"values", {{"1", "alpha"}, {"2", "note"}}}};
        EXPECT_EQ(reports(app)[0], expected);
        EXPECT_EQ(reports(app)[1], expected);

        // Return in the find field presses "Find next", with the field's current text.
        GtkWidget* find = one_named(view, "Find in page");
        ASSERT_TRUE(find);
        click_middle(find);
        // The click gives the field the focus but may leave the caret inside the word. End moves
        // it behind "alpha", so the typed letter gives "alphaz".
        key(view, GDK_KEY_End);
        type(view, "z");
        key(view, GDK_KEY_Return);
        ASSERT_TRUE(wait_count(app, "brisel-tools-action", 3));
        EXPECT_EQ(reports(app)[2], (json{{"index", 4}, {"revision", 7}, {"values", {{"1", "alphaz"}, {"2", "note"}}}}));

        // A click on the page beside the panel dismisses it and still reaches the page.
        click(view, 350, 250);
        // The panel covers x from 20 to 280 and y from 30 to 230, so (350, 250) is on the bare
        // page. A dismissal is reported as index -1, which no item of the model uses.
        ASSERT_TRUE(wait_count(app, "brisel-tools-action", 4));
        EXPECT_EQ(reports(app)[3]["index"], -1);
        // A count of exactly 1 also shows that the earlier clicks on the panel's button and field
        // did not fall through to the page.
        EXPECT_TRUE(pump_until([&] { return in_page(app, "return window.clicks") == 1; }));
        EXPECT_TRUE(named(view, "Page tools").size() == 1) << "a dismissal leaves the panel to the interface";

        // Other keys reach the page; Escape dismisses and goes no further.
        key(view, GDK_KEY_b);
        // The braces make a one-element array. That it holds nothing but "b" also shows that End,
        // "z" and Return, typed in the find field, stayed there.
        EXPECT_TRUE(pump_until([&] { return in_page(app, "return window.keys") == json{"b"}; }))
            << in_page(app, "return window.keys");
        key(view, GDK_KEY_Escape);
        ASSERT_TRUE(wait_count(app, "brisel-tools-action", 5));
        EXPECT_EQ(reports(app)[4]["index"], -1);
        // The next key serves as a marker: once the page has recorded "c" directly after "b", an
        // Escape passed on before it would have to stand between them.
        key(view, GDK_KEY_c);
        EXPECT_TRUE(pump_until([&] {
            return in_page(app, "return window.keys") == json{"b", "c"};
        })) << in_page(app, "return window.keys");

        // A click outside the page, on the interface, reports nothing.
        auto main_view = app.webview("main");
        // The page's bounds end at 410 by 320, so this point is on the interface around it.
        click(GTK_WIDGET(main_view->platform_view()), 700, 500);
        pump_for(kSettleTime);
        EXPECT_EQ(reports(app).size(), 5u) << reports(app).dump();

        ASSERT_EQ(page(app, "tools-hide"), kOk);
        EXPECT_TRUE(pump_until([&] { return named(view, "Page tools").empty(); }));
        key(view, GDK_KEY_Escape);
        pump_for(kSettleTime);
        EXPECT_EQ(reports(app).size(), 5u) << "a hidden panel hears nothing";
    });
}

TEST(ToolsPanelWindow, TheWheelScrollsTheRowsWhenTheyAreTallerAndThePageOtherwise) {
    HttpServer server(counted_site());
    run([&](fw::App& app) {
        GtkWidget* view = open_page(app, server);
        ASSERT_TRUE(view);
        ASSERT_EQ(page(app, "tools-show", kModel), kOk);
        ASSERT_TRUE(pump_until([&] { return named(view, "Page tools").size() == 1; }));
        GtkWidget* panel = one_named(view, "Page tools");
        pump_until([&] { return gtk_widget_get_allocated_width(panel) == 260; });
        // The rows end at x 210 and y 170, so (230, 190) is on the panel's empty ground and no
        // field under the pointer can take the wheel.
        wheel_down(panel, 230, 190, 5);
        EXPECT_TRUE(pump_until([&] { return in_page(app, "return scrollY > 0") == true; }))
            << "rows that fit pass the wheel to the page";

        // The page goes back to the top, so that the last check of this test sees only what the
        // second round of scrolling did.
        ASSERT_TRUE(in_page(app, "scrollTo(0, 0); return scrollY") == 0);
        json tall = json::parse(kModel);
        // 600 of content in a panel 200 high leaves 400 to scroll, which is what makes the panel
        // put its rows in a scroller.
        tall["contentHeight"] = 600;
        tall["revision"] = 8;
        ASSERT_EQ(page(app, "tools-show", tall.dump()), kOk);
        // Looks the scroller up afresh on each call, since showing a model can replace the
        // widgets, and gives null while there is none.
        auto scroller = [&]() -> GtkScrolledWindow* {
            std::vector<GtkWidget*> inside;
            for (GtkWidget* shown : named(view, "Page tools"))
                collect(shown, inside);
            for (GtkWidget* widget : inside)
                if (GTK_IS_SCROLLED_WINDOW(widget)) return GTK_SCROLLED_WINDOW(widget);
            return nullptr;
        };
        ASSERT_TRUE(pump_until([&] { return scroller() != nullptr; })) << "taller rows get a scroller";
        panel = one_named(view, "Page tools");
        pump_until([&] { return gtk_widget_get_allocated_width(panel) == 260; });
        GtkAdjustment* rows = gtk_scrolled_window_get_vadjustment(scroller());
        wheel_down(panel, 230, 190, 5);
        EXPECT_TRUE(pump_until([&] { return gtk_adjustment_get_value(rows) > 0; }));
        // The rows have moved by now; the extra time lets a scroll that also leaked to the page
        // show itself before its position is read.
        pump_for(kSettleTime);
        EXPECT_EQ(in_page(app, "return scrollY"), 0);
    });
}

// Stands for the context handed over with a panel or bar and counts how often it is given back. It
// has to outlive what holds it, because the release writes into it.
struct Released {
    int count = 0;
};

void count_release(void* context) {
    ++static_cast<Released*>(context)->count;
}

TEST(ToolsPanelWindow, EveryContextIsReleasedOnceAndAnUnreadableModelKeepsThePanel) {
    HttpServer server(counted_site());
    run([&](fw::App& app) {
        GtkWidget* view = open_page(app, server);
        ASSERT_TRUE(view);
        Released first, second, unreadable, bar_first, bar_second;
        // Frames far outside any window, or negative, are held to what the toolkit takes, without complaint.
        Released extreme;
        int complaints = 0;
        // Only messages of the "Gtk" log domain are counted. The handler keeps a pointer to
        // `complaints`, so it is removed before that variable goes out of scope.
        const guint watch = g_log_set_handler(
            "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); },
            &complaints);
        // 1e300 does not fit an int, and converting such a double is undefined in C++, so the
        // values have to be limited before the conversion. Negative widths and heights must not
        // reach the toolkit either.
        brisel_tools_show(view, R"({"x": -1e300, "y": 1e300, "w": 1e300, "h": -5, "contentHeight": 1e300, "items": [
            {"kind": "button", "text": "Far", "x": 1e300, "w": -1e300, "h": -3},
            {"kind": "input", "x": -1e300, "y": 1e300, "w": 1e300, "h": 1e300}]})",
                          &extreme, nullptr, count_release);
        // The toolkit checks sizes when it lays widgets out, which happens in the main loop, so
        // the loop has to run before the complaints are read.
        pump_for(kSettleTime);
        brisel_tools_show(view, R"({"revision": 1, "title": "First"})", &first, nullptr, count_release);
        pump_for(kSettleTime);
        g_log_remove_handler("Gtk", watch);
        EXPECT_EQ(complaints, 0);
        EXPECT_EQ(extreme.count, 1);
        brisel_tools_show(view, R"({"revision": 2, "title": "Second"})", &second, nullptr, count_release);
        // No events are pumped between the two calls: the earlier context is released inside the
        // call that shows the new panel.
        EXPECT_EQ(first.count, 1);
        EXPECT_EQ(second.count, 0);
        // Two ways to be unreadable: text that breaks off, and valid JSON that is not an object.
        // Both calls share one context, hence the count of 2, and the panel titled "Second" keeps
        // its own context throughout.
        brisel_tools_show(view, R"({"revision": 3, "title": )", &unreadable, nullptr, count_release);
        brisel_tools_show(view, "[1, 2]", &unreadable, nullptr, count_release);
        EXPECT_EQ(unreadable.count, 2) << "an unreadable model gives its context straight back";
        EXPECT_EQ(second.count, 0);
        pump_until([&] { return !named(view, "Second").empty(); });
        EXPECT_EQ(named(view, "Second").size(), 1u);
        EXPECT_TRUE(named(view, "First").empty());

        // A null picture of length 0 is accepted, so a bar can be shown without one. The last two
        // numbers place it as fractions of the page: 0.5 and 0.5 is the middle.
        brisel_comment_show(view, &bar_first, nullptr, 0, nullptr, count_release, 0.5, 0.5);
        brisel_comment_show(view, &bar_second, nullptr, 0, nullptr, count_release, 0.2, 0.2);
        EXPECT_EQ(bar_first.count, 1);
        pump_until([&] { return !named(view, "Annotation comment").empty(); });
        EXPECT_EQ(named(view, "Annotation comment").size(), 1u) << "showing again leaves one bar";

        // Hiding the page ends both, each once; so does closing it.
        ASSERT_EQ(page(app, "hide"), kOk);
        EXPECT_EQ(second.count, 1);
        EXPECT_EQ(bar_second.count, 1);
        EXPECT_TRUE(named(view, "Second").empty());
        Released third, bar_third;
        ASSERT_EQ(page(app, "show"), kOk);
        brisel_tools_show(view, R"({"revision": 4, "title": "Third"})", &third, nullptr, count_release);
        brisel_comment_show(view, &bar_third, nullptr, 0, nullptr, count_release, 0.5, 0.5);
        ASSERT_EQ(page(app, "close"), kOk);
        EXPECT_TRUE(pump_until([&] { return !app.webview(kLabel); }));
        EXPECT_EQ(third.count, 1);
        EXPECT_EQ(bar_third.count, 1);
        // Checked again after closing: contexts that were already given back when the page was
        // hidden or the panel replaced must not be released a second time.
        EXPECT_EQ(second.count, 1);
        EXPECT_EQ(bar_second.count, 1);
        EXPECT_EQ(first.count, 1);
        EXPECT_EQ(bar_first.count, 1);
    });
}

// A small stand-in for the orb picture.
std::string placeholder_png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(pixbuf, 0x3f7fffff);
    gchar* bytes = nullptr;
    gsize length = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", nullptr, nullptr));
    // PNG data contains zero bytes, so the string is built with the length; without it the copy
    // would stop at the first zero.
    std::string png(bytes, length);
    g_free(bytes);
    g_object_unref(pixbuf);
    return png;
}

TEST(CommentBarWindow, TheOrbShowsItsPictureAndTheGlassStyleIsValidCss) {
    HttpServer server(counted_site());
    run([&](fw::App& app) {
        GtkWidget* view = open_page(app, server);
        ASSERT_TRUE(view);
        const std::string png = placeholder_png();
        Released released;
        brisel_comment_show(view, &released, reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), nullptr,
                            count_release, 0.5, 0.5);
        GtkWidget* orb = one_named(view, "Choose another point with Veriz");
        ASSERT_TRUE(orb);
        GtkWidget* image = gtk_button_get_image(GTK_BUTTON(orb));
        ASSERT_TRUE(image && GTK_IS_IMAGE(image));
        GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
        ASSERT_TRUE(shown);
        // The placeholder is 64 by 64, so a size of 30 shows that the picture was scaled for the
        // button and not just passed through.
        EXPECT_EQ(gdk_pixbuf_get_width(shown), 30);
        EXPECT_EQ(gdk_pixbuf_get_height(shown), 30);
        EXPECT_STREQ(gtk_widget_get_tooltip_text(orb), "Choose another point");
        brisel_comment_hide(view);
        EXPECT_EQ(released.count, 1);

        for (bool bright : {true, false})
            for (bool reduce : {true, false}) {
                GtkCssProvider* provider = gtk_css_provider_new();
                GError* error = nullptr;
                EXPECT_TRUE(gtk_css_provider_load_from_data(
                    provider, native::browser::glass_css(32, bright, reduce).c_str(), -1, &error));
                // The message after << is evaluated only when the expectation fails, which is when
                // `error` is not null, so a style that parses never dereferences it.
                EXPECT_EQ(error, nullptr) << error->message;
                if (error) g_error_free(error);
                g_object_unref(provider);
            }
    });
}

TEST(CommentBarWindow, SendsTrimmedTextOnceCancelsAndRetargets) {
    HttpServer server(counted_site());
    run([&](fw::App& app) {
        GtkWidget* view = open_page(app, server);
        ASSERT_TRUE(view);
        // An annotation point needs two numbers; with one the command answers with an error and no
        // bar is opened.
        EXPECT_EQ(page(app, "comment", "[1]"), (json{{"error", "Invalid annotation point"}}));
        ASSERT_EQ(page(app, "comment", "[0.9, 0.95]"), kOk);
        ASSERT_TRUE(pump_until([&] { return named(view, "Annotation comment").size() == 1; }));
        GtkWidget* field = one_named(view, "Annotation comment");
        GtkWidget* send = one_named(view, "Send comment to Veriz");
        ASSERT_TRUE(field && send);
        // The bar is the field's grandparent, so a change to how the bar nests its widgets has to
        // be followed here and where it is looked up again below.
        GtkWidget* bar = gtk_widget_get_parent(gtk_widget_get_parent(field));
        pump_until([&] { return gtk_widget_get_allocated_width(bar) == 324; });
        int bx = 0, by = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(bar, view, 0, 0, &bx, &by));
        // On a page of 400 by 300 the point [0.9, 0.95] is (360, 285). A bar 324 wide starting at
        // 360 would end at 684, so it is moved left to 76; its top is 285 less its height of 52,
        // which is 233.
        EXPECT_EQ(bx, 400 - 324) << "near the right edge the bar ends at the page's edge";
        EXPECT_EQ(by, 285 - 52) << "near the bottom the bar opens above the point";
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(view))), field);
        EXPECT_FALSE(gtk_widget_get_sensitive(send));

        type(view, "   ");
        EXPECT_FALSE(gtk_widget_get_sensitive(send)) << "blank text cannot be sent";
        // Return on blank text has to send nothing. If it did, that report would come first and
        // the comparison with a single "hello" further down would fail.
        key(view, GDK_KEY_Return);
        type(view, "hello  ");
        EXPECT_TRUE(gtk_widget_get_sensitive(send));
        key(view, GDK_KEY_Return);
        // The field holds three spaces, "hello" and two more spaces by now; the report carries the
        // text without them.
        ASSERT_TRUE(wait_count(app, "brisel-comment", 1));
        key(view, GDK_KEY_Return);
        click_middle(send);
        pump_for(kSettleTime);
        // The second Return and the click on the send button had the settling time to produce
        // another report. An entry of three elements cannot be read as an object's member, so the
        // braces give an array in an array.
        EXPECT_EQ(heard(app, "brisel-comment"), (json{{kPageId, "send", "hello"}})) << "sent once until the next edit";
        EXPECT_FALSE(gtk_widget_get_sensitive(send));

        // Dictation cannot start here: the field keeps the focus and nothing is reported.
        click_middle(one_named(view, "Dictate comment"));
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(view))), field);

        key(view, GDK_KEY_Escape);
        ASSERT_TRUE(wait_count(app, "brisel-comment", 2));
        EXPECT_EQ(named(view, "Annotation comment").size(), 1u) << "the interface removes the bar, not Escape";
        click_middle(one_named(view, "Choose another point with Veriz"));
        ASSERT_TRUE(wait_count(app, "brisel-comment", 3));
        pump_for(kSettleTime);
        EXPECT_EQ(heard(app, "brisel-comment"),
                  (json{{kPageId, "send", "hello"}, {kPageId, "cancel", ""}, {kPageId, "retarget", ""}}));
        EXPECT_EQ(in_page(app, "return window.keys"), json::array()) << "the bar's keys stay in the bar";

        // Twice the page's width across and one height above it: a point outside the page is
        // accepted, and the bar still lies within the page, at x 76 and y 8.
        ASSERT_EQ(page(app, "comment", "[2, -1]"), kOk);
        pump_for(kSettleTime);
        EXPECT_EQ(named(view, "Annotation comment").size(), 1u) << "showing again leaves one bar";
        // Showing the bar again need not keep the old widgets, so the field and the bar are looked
        // up anew instead of using the earlier pointers.
        field = one_named(view, "Annotation comment");
        bar = gtk_widget_get_parent(gtk_widget_get_parent(field));
        ASSERT_TRUE(gtk_widget_translate_coordinates(bar, view, 0, 0, &bx, &by));
        EXPECT_EQ(bx, 400 - 324);
        EXPECT_EQ(by, 8);
        // This command is what takes the bar away; Escape only reported "cancel" and left it in
        // place.
        ASSERT_EQ(page(app, "cancel"), kOk);
        EXPECT_TRUE(pump_until([&] { return named(view, "Annotation comment").empty(); }));
    });
}

} // namespace
