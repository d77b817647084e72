// The shell's commands called by the product's own page in a real window under X: call capture lets go of a
// capture that WebKit really holds, the window is shown and marked for attention, and the permission summary sees
// the X11 display.

#include "framework/gtk/app_impl.h"
#include "interface_files.h"
#include "native/shell/media.h"
#include "src/shell/call_capture.h"
#include "src/shell/context.h"
#include "src/shell/dispatch.h"
#include "src/shell/shell_commands.h"
#include "tests/support/gui.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

using fw::json;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::pump_until;
using testing_support::run_gui;
using testing_support::wait_loaded;

// The refusal tests compare the whole JSON answer, so these two texts must match the commands'
// error messages letter for letter.
constexpr std::string_view kMainWindowOnly = "Call capture is only available in the main desktop window.";
constexpr std::string_view kIncomingCallsMainOnly = "Incoming calls are available in the main desktop window.";

// Joins the shell's and the call capture commands into one table and sends every call from a page
// through the product's own dispatch. The runtime is looked up from the calling web view at call
// time, because no app exists yet while the builder is being set up.
fw::AppBuilder shell_builder() {
    std::vector<q0rv::CommandRow> table = q0rv::shell_commands();
    for (q0rv::CommandRow& row : q0rv::call_capture_commands())
        table.push_back(std::move(row));
    fw::AppBuilder builder;
    // The handler owns the table, since calls arrive long after this function has returned.
    builder.invoke_handler([table = std::move(table)](fw::Call& call) {
        return q0rv::dispatch(table, call, call.webview->app().runtime());
    });
    builder.single_instance(false);
    return builder;
}

fw::Context product_context() {
    fw::Context context = q0rv::build_context(q0rv_embedded_files());
    // Set after build_context so that it replaces the identifier the product context came with.
    context.identifier = testing_support::unique_identifier();
    return context;
}

// The cast is unchecked and the result is a borrowed pointer, so this needs the GTK implementation
// and an existing "main" web view. The tests call it only after wait_loaded has succeeded for
// "main".
WebKitWebView* main_view(fw::App& app) {
    return std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"))->view();
}

GtkWindow* main_window(fw::App& app) {
    return std::static_pointer_cast<fw::gtk::WindowImpl>(app.window("main"))->gtk_window();
}

// Resets the simulated media state on both sides of each test. TearDown also runs after a failed
// ASSERT, so a fixture set by one test does not reach the next.
class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override { quorv_media_reset(); }
    void TearDown() override { quorv_media_reset(); }
};

TEST_F(ShellWindow, CallCaptureLetsGoOfTheDeviceThePageHoldsBeforeItAnswers) {
    run_gui(shell_builder(), product_context(), [](fw::App& app) {
        // An ASSERT that fails in here returns from this lambda only, which is why all later steps
        // of the test are inside it too.
        ASSERT_TRUE(wait_loaded(app, "main"));
        // WebKit's stand-in camera and microphone, so the page holds a real capture under X without hardware.
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(main_view(app)), TRUE);

        struct Case {
            std::string device;
            std::string constraints;
            json fixture;
            bool allowed;
        };
        // Both cases use the same fixture, so only the requested device differs: "soun" at 3 must
        // answer true for the microphone, "vide" at 2 must answer false for the camera. The held
        // stream has to end in either case.
        const std::vector<Case> cases = {
            {"microphone", "{audio: true}", {{"vide", 2}, {"soun", 3}}, true},
            {"camera", "{video: true}", {{"vide", 2}, {"soun", 3}}, false},
        };
        // Any name other than "camera" reads the microphone's state, so a further device in the
        // table would need its own branch here.
        auto state = [&](const std::string& device) {
            return device == "camera" ? webkit_web_view_get_camera_capture_state(main_view(app))
                                      : webkit_web_view_get_microphone_capture_state(main_view(app));
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.device);
            // The stream is kept on window because a later script has to look at the same track; a
            // local variable would be gone once this script ends.
            auto tracks = eval_page(app, "main",
                                    "window.heldStream = await navigator.mediaDevices.getUserMedia(" + c.constraints +
                                        "); return window.heldStream.getTracks().length;");
            ASSERT_TRUE(tracks) << tracks.error();
            ASSERT_EQ(*tracks, 1);
            // NONE is also the state before a capture begins. Without first seeing ACTIVE, the
            // wait for NONE at the end could pass without any release having happened.
            ASSERT_TRUE(pump_until([&] { return state(c.device) == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE; }));

            ASSERT_EQ(quorv_media_simulate(c.fixture.dump().c_str()), nullptr);
            // A refused device is still an "ok" answer, with the value false, and not an "error".
            EXPECT_EQ(page_invoke(app, "main", "prepare_call_capture", {{"device", c.device}}),
                      (json{{"ok", c.allowed}}));
            // The page's track has ended by the time its next script runs; WebKit's own report of the state
            // follows a moment later.
            EXPECT_EQ(*eval_page(app, "main", "return window.heldStream.getTracks()[0].readyState"), "ended");
            EXPECT_TRUE(pump_until([&] { return state(c.device) == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }));
        }
    });
}

TEST_F(ShellWindow, OnlyTheMainWindowsInterfaceMayPrepareACallOrAnnounceOne) {
    run_gui(shell_builder(), product_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // Both devices are allowed here, so the refusals below can come only from which web view
        // is calling, not from the permission state.
        ASSERT_EQ(quorv_media_simulate(R"({"vide": 3, "soun": 3})"), nullptr);
        auto child = app.add_child_webview({"main", "brisel-page-1", "index.html", {0, 0, 200, 200}, false});
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(wait_loaded(app, "brisel-page-1"));

        // Cleared first, so a hint found set afterwards must come from the calls below.
        gtk_window_set_urgency_hint(main_window(app), FALSE);
        EXPECT_EQ(page_invoke(app, "brisel-page-1", "prepare_call_capture", {{"device", "camera"}}),
                  (json{{"error", kMainWindowOnly}}));
        EXPECT_EQ(page_invoke(app, "brisel-page-1", "notify_tandrel_call", {{"sound", true}}),
                  (json{{"error", kIncomingCallsMainOnly}}));
        // The condition never holds, so this runs the main loop for the full second. Nothing
        // announces that a hint will not come, so there is no event to wait for.
        pump_until([] { return false; }, std::chrono::seconds(1)); // queued window work, if any, has its chance
        EXPECT_FALSE(gtk_window_get_urgency_hint(main_window(app)));

        // The same command and argument succeed from the main web view, which shows that the child
        // was refused for being the caller.
        EXPECT_EQ(page_invoke(app, "main", "prepare_call_capture", {{"device", "camera"}}), (json{{"ok", true}}));
    });
}

TEST_F(ShellWindow, AnIncomingCallMarksTheWindowForAttention) {
    run_gui(shell_builder(), product_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // Another window takes the focus, as when the user is elsewhere when the call comes in.
        GtkWidget* elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(elsewhere);
        gtk_window_present(GTK_WINDOW(elsewhere));
        // A widget has no GdkWindow until it is realized, hence the null check.
        if (GdkWindow* surface = gtk_widget_get_window(elsewhere)) gdk_window_focus(surface, GDK_CURRENT_TIME);
        // Focus changes arrive in order: once the other window has it, no earlier focus-in of ours is still queued.
        ASSERT_TRUE(pump_until([&] {
            return gtk_window_is_active(GTK_WINDOW(elsewhere)) == TRUE &&
                   gtk_window_is_active(main_window(app)) == FALSE;
        }));
        // Cleared only after the focus has settled, because focus coming to the main window ends
        // the request and would hide the result.
        gtk_window_set_urgency_hint(main_window(app), FALSE);
        EXPECT_EQ(page_invoke(app, "main", "notify_tandrel_call", {{"sound", true}}), (json{{"ok", nullptr}}));
        // Polled, since the command's answer does not promise that the window work behind it has
        // already run.
        EXPECT_TRUE(pump_until([&] { return gtk_window_get_urgency_hint(main_window(app)) == TRUE; }));
        // The request ends once the user comes to the window.
        gtk_widget_destroy(elsewhere);
        gtk_window_present(main_window(app));
        if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main_window(app))))
            gdk_window_focus(surface, GDK_CURRENT_TIME);
        // The test does not clear the hint itself this time, so it can only go away through the
        // window gaining focus.
        EXPECT_TRUE(pump_until([&] { return gtk_window_get_urgency_hint(main_window(app)) == FALSE; }));
    });
}

TEST_F(ShellWindow, ShowAuthWindowShowsAHiddenWindow) {
    run_gui(shell_builder(), product_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        gtk_widget_hide(GTK_WIDGET(main_window(app)));
        // Confirms the starting point; otherwise a window that was never hidden would pass the
        // check below.
        ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main_window(app))));
        EXPECT_EQ(page_invoke(app, "main", "show_auth_window", json::object()), (json{{"ok", nullptr}}));
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main_window(app))) == TRUE; }));
    });
}

TEST_F(ShellWindow, PermissionSummarySeesTheX11DisplayAndTheAccessibilityBus) {
    run_gui(shell_builder(), product_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // With "soun" at 0 the microphone must be reported as "prompt", meaning still undecided.
        ASSERT_EQ(quorv_media_simulate(R"({"vide": 3, "soun": 0})"), nullptr);
        json summary = page_invoke(app, "main", "system_permission_status", json::object());
        ASSERT_TRUE(summary.contains("ok")) << summary;
        EXPECT_EQ(summary["ok"]["screen"], "granted");
        EXPECT_EQ(summary["ok"]["accessibility"], "granted"); // the test desktop has the bus switched on
        EXPECT_EQ(summary["ok"]["microphone"], "prompt");
        // Reading the summary must not ask the user for anything, even with the microphone
        // undecided.
        EXPECT_EQ(quorv_media_pending_requests(), 0u);
    });
}

} // namespace
