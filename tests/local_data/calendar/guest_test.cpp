// In guest mode the calendars and screen recording are refused before anything is read or shown, even for the main
// window's own interface. This program always runs in guest mode: it starts itself again with "--guest" when it was
// started without it.

#include "framework/main_thread.h"
#include "src/local_data/calendar.h"
#include "src/local_data/workflow_capture.h"
#include "support/call_through.h"
#include "support/fakes.h"
#include "tests/support/guest.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using fw::json;

TEST(GuestMode, CalendarsAndRecordingAreRefusedInTheMainWindow) {
    fw::set_main_thread();
    testing_support::FakeApp app;
    auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
    std::vector<q0rv::CommandRow> table = q0rv::calendar_commands();
    for (q0rv::CommandRow& row : q0rv::workflow_capture_commands())
        table.push_back(std::move(row));
    struct Case {
        std::string command;
        json arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"calendar_snapshot", {{"query", json::object()}}, "Mac calendars are available in the regular Q0RV window."},
        {"calendar_open_system", json::object(), "Mac calendars are available in the regular Q0RV window."},
        {"workflow_capture",
         {{"command", "start"}, {"captureId", "0f8c2b1e-5d3a-4c7b-9e21-6a4d8f0b3c52"}},
         "Recording is available in the signed-in desktop window."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const fw::Result<json> answer = testing_support::call_through(
            table, webview, c.command, c.arguments, {.run_main = false, .limit = std::chrono::seconds(10)});
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), c.expected);
    }
}

} // namespace

int main(int argc, char** argv) {
    testing_support::ensure_guest_mode(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
