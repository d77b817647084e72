// In guest mode call capture is refused before the window is touched, while incoming calls still reach the user.
// This program always runs in guest mode: it starts itself again with "--guest" when it was started without it.

#include "tests/support/guest.h"
#include "shell_support.h"
#include "src/shell/call_capture.h"
#include "src/shell/guest.h"
#include "src/shell/shell_commands.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace shell_test;
using fw::json;

constexpr std::string_view kMainWindowOnly = "Call capture is only available in the main desktop window.";

class GuestWindow : public MediaFixture {
protected:
    testing_support::FakeApp app;
    std::shared_ptr<FocusWindow> window = std::make_shared<FocusWindow>("main");
    std::shared_ptr<CaptureWebview> webview =
        std::make_shared<CaptureWebview>(app, "main", "q0rv://localhost/index.html?preview=1&panel=tandrel-os", window);
};

TEST_F(GuestWindow, CallCaptureIsRefusedAndTheWindowStaysWhereItIs) {
    ASSERT_TRUE(q0rv::guest_window());
    simulate({{"vide", 3}, {"soun", 0}});
    for (std::string device : {"camera", "microphone"}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(
            outcome(call_through(q0rv::call_capture_commands(), webview, "prepare_call_capture", {{"device", device}})),
            error(kMainWindowOnly));
    }
    drain_main();
    EXPECT_EQ(window->forward_operations(), 0);
    EXPECT_TRUE(webview->stopped.empty());
    EXPECT_EQ(quorv_media_pending_requests(), 0u);
}

TEST_F(GuestWindow, IncomingCallsWorkAsInTheRegularWindow) {
    ASSERT_TRUE(q0rv::guest_window());
    EXPECT_EQ(outcome(call_through(q0rv::shell_commands(), webview, "notify_tandrel_call", {{"sound", true}})),
              "ok:null");
    EXPECT_EQ(window->attention, 1);
    EXPECT_EQ(window->beeps, 1);
}

} // namespace

int main(int argc, char** argv) {
    testing_support::ensure_guest_mode(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
