// Recording a real window under X: the test answers the picker as a user would, and decodes the frames it takes.

#include "framework/main_thread.h"
#include "native/capture/image.h"
#include "src/local_data/workflow_capture.h"
#include "support/fakes.h"
#include "support/main_loop.h"
#include "support/private_desktop.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fw::json;
using testing_support::pump_for;
using testing_support::pump_until;
using testing_support::visible_toplevel;

// Windows are recorded as the screen shows them, so these tests get a screen that no other test program draws on.
[[maybe_unused]] const auto* desktop =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("1920x1080x24"));

constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
constexpr const char* kId = "8d3f1c2a-0b4e-4f6a-9c7d-2e5b1a0f9c33";
// Test programs may run side by side on one display: each offers a window of its own name.
const std::string kFixtureTitle = "Q0RV capture fixture " + std::to_string(::getpid());
constexpr int kFixtureWidth = 400;
constexpr int kFixtureHeight = 300;
constexpr std::uint8_t kFixtureColour[3] = {200, 30, 40};

// The shown window of ours with this title.
GtkWidget* window_titled(const char* title) {
    return visible_toplevel(
        [&](GtkWidget* widget) { return g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), title) == 0; });
}

GtkWidget* find_widget(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    for (GList* item = children; item && !found; item = item->next)
        found = find_widget(GTK_WIDGET(item->data), type);
    g_list_free(children);
    return found;
}

class X11Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
    void SetUp() override {
        fw::set_main_thread();
        fixture = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(fixture), kFixtureTitle.c_str());
        gtk_window_set_default_size(GTK_WINDOW(fixture), kFixtureWidth, kFixtureHeight);
        gtk_window_set_resizable(GTK_WINDOW(fixture), FALSE);
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_size_request(area, kFixtureWidth, kFixtureHeight);
        g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgb(cr, kFixtureColour[0] / 255.0, kFixtureColour[1] / 255.0,
                                                  kFixtureColour[2] / 255.0);
                             cairo_paint(cr);
                             return TRUE;
                         }),
                         nullptr);
        gtk_container_add(GTK_CONTAINER(fixture), area);
        // Each case keeps its fixture at a place of its own, clear of where the previous case's window was.
        const bool first =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("AChosen");
        gtk_window_move(GTK_WINDOW(fixture), 1480, first ? 40 : 400);
        gtk_widget_show_all(fixture);
        gdk_window_raise(gtk_widget_get_window(fixture));
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(fixture); }));
        pump_for(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        command("discard");
        if (fixture) gtk_widget_destroy(fixture);
        pump_for(std::chrono::milliseconds(50));
    }

    json command(const std::string& name) {
        auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", std::string(kMainPage));
        auto recorded =
            testing_support::make_call("workflow_capture", {{"command", name}, {"captureId", kId}}, webview);
        EXPECT_TRUE(q0rv::dispatch(q0rv::workflow_capture_commands(), recorded.call, app.runtime()));
        if (recorded.answers->load() == 0 || !**recorded.answer) return {{"failed", true}};
        return ***recorded.answer;
    }
    bool phase_becomes(const std::string& phase) {
        return pump_until([&] { return command("status")["phase"] == phase; });
    }

    // Starts a recording and answers the picker with the row labelled `choice` (the fixture window by default).
    void record_fixture(const std::string& choice = kFixtureTitle) {
        ASSERT_EQ(command("start"), json({{"phase", "picking"}}));
        GtkWidget* picker = nullptr;
        ASSERT_TRUE(pump_until([&] { return (picker = window_titled("Choose what to record")) != nullptr; }));
        GtkWidget* record = gtk_dialog_get_widget_for_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
        EXPECT_FALSE(gtk_widget_get_sensitive(record)) << "recording must wait for an explicit choice";

        auto* list = GTK_LIST_BOX(find_widget(picker, GTK_TYPE_LIST_BOX));
        ASSERT_TRUE(list);
        GtkListBoxRow* chosen = nullptr;
        for (int index = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, index); ++index) {
            GtkWidget* label = find_widget(GTK_WIDGET(row), GTK_TYPE_LABEL);
            if (label && gtk_label_get_text(GTK_LABEL(label)) == choice) chosen = row;
        }
        ASSERT_TRUE(chosen) << choice << " is not offered";
        gtk_list_box_select_row(list, chosen);
        ASSERT_TRUE(gtk_widget_get_sensitive(record));
        gtk_button_clicked(GTK_BUTTON(record));
        ASSERT_TRUE(phase_becomes("recording"));
    }

    // Decodes each frame and checks its size, its limit and (for the fixture's size) that it shows the fixture.
    void expect_fixture_frames(const json& frames, int expected_width = kFixtureWidth,
                               int expected_height = kFixtureHeight) {
        for (const json& frame : frames) {
            const std::string text = frame.get<std::string>();
            const std::string prefix = "data:image/jpeg;base64,";
            ASSERT_TRUE(text.starts_with(prefix));
            gsize length = 0;
            guchar* bytes = g_base64_decode(text.substr(prefix.size()).c_str(), &length);
            const std::vector<std::uint8_t> jpeg(bytes, bytes + length);
            g_free(bytes);
            EXPECT_GE(jpeg.size(), 1u);
            EXPECT_LE(jpeg.size(), 115'000u);
            auto image = native::capture::decode_jpeg(jpeg);
            ASSERT_TRUE(image) << image.error();
            EXPECT_EQ(image->width, expected_width);
            EXPECT_EQ(image->height, expected_height);
            if (image->width != kFixtureWidth || image->height != kFixtureHeight) continue;
            // A corner, away from where the pointer may be drawn; the decoded pixels are B, G, R, A.
            const std::uint8_t* pixel = &image->pixels[(static_cast<std::size_t>(10) * image->width + 10) * 4];
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(pixel[2 - c], kFixtureColour[c], 12) << "the frame does not show the fixture window";
        }
    }

    testing_support::FakeApp app;
    GtkWidget* fixture = nullptr;
};

TEST_F(X11Capture, AChosenWindowIsRecordedAndTakenAsDecodableFrames) {
    record_fixture();
    pump_for(std::chrono::milliseconds(2600));
    const json stopping = command("stop");
    EXPECT_TRUE(stopping["phase"] == "stopping" || stopping["phase"] == "ready") << stopping.dump();
    ASSERT_TRUE(phase_becomes("ready"));
    const json taken = command("take");
    ASSERT_TRUE(taken.contains("frames")) << taken.dump();
    EXPECT_GE(taken["frames"].size(), 2u);
    expect_fixture_frames(taken["frames"]);
    EXPECT_EQ(command("status"), json({{"phase", "idle"}}));
}

TEST_F(X11Capture, AWholeScreenIsRecordedWithItsLongerSideAt1000Pixels) {
    record_fixture("Screen 1");
    // A whole screen takes longer to grab and scale than a window: on a loaded machine the first frame came later
    // than 1.6 s.
    pump_for(std::chrono::milliseconds(2600));
    command("stop");
    ASSERT_TRUE(phase_becomes("ready"));
    const json taken = command("take");
    ASSERT_TRUE(taken.contains("frames")) << taken.dump();
    EXPECT_GE(taken["frames"].size(), 1u);
    // The test display is 1920 × 1080: 1000 × 562.5, rounded half away from zero.
    expect_fixture_frames(taken["frames"], 1000, 563);
}

TEST_F(X11Capture, AWindowThatClosesEndsTheRecordingWithItsFrames) {
    record_fixture();
    pump_for(std::chrono::milliseconds(2600));
    gtk_widget_destroy(fixture);
    fixture = nullptr;
    ASSERT_TRUE(phase_becomes("ready"));
    const json taken = command("take");
    ASSERT_TRUE(taken.contains("frames")) << taken.dump();
    EXPECT_GE(taken["frames"].size(), 2u);
}

TEST_F(X11Capture, CancellingThePickerIsAnErrorUntilDiscarded) {
    ASSERT_EQ(command("start"), json({{"phase", "picking"}}));
    GtkWidget* picker = nullptr;
    ASSERT_TRUE(pump_until([&] { return (picker = window_titled("Choose what to record")) != nullptr; }));
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL)));
    EXPECT_EQ(command("status"),
              json({{"phase", "error"}, {"seconds", 0}, {"error", "Screen recording was cancelled or unavailable."}}));
    EXPECT_FALSE(window_titled("Choose what to record"));
    EXPECT_EQ(command("discard"), json({{"phase", "idle"}}));
}

} // namespace
