// In guest mode the calendars and screen recording are refused before anything is read or shown, even for the main
// window's own interface. This program always runs in guest mode: it starts itself again with "--guest" when it was
// started without it.

#include "framework/main_thread.h"
#include "src/calendar.h"
#include "src/workflow_capture.h"
#include "support/fakes.h"
#include "tests/support/guest.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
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
        auto recorded = testing_support::make_call(c.command, c.arguments, webview);
        ASSERT_TRUE(q0rv::dispatch(table, recorded.call, app.runtime()));
        for (int i = 0; i < 10'000 && recorded.answers->load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(recorded.answers->load(), 1);
        const fw::Result<json>& answer = **recorded.answer;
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
