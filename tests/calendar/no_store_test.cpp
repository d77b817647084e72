// With no calendar store on the bus, a snapshot fails with the read failure at once instead of waiting.

#include "src/calendar.h"
#include "support/fakes.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(CalendarWithoutStore, ASnapshotFailsWithinASecond) {
    // A bus that does not exist: nothing in this program has connected to the real one.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q0rv-no-bus", 1), 0);
    testing_support::FakeApp app;
    auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
    for (const fw::json& query : {fw::json::object(), fw::json{{"ids", {"a"}}, {"from", 0}, {"until", 1000}}}) {
        SCOPED_TRACE(query.dump());
        auto recorded = testing_support::make_call("calendar_snapshot", {{"query", query}}, webview);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(q0rv::dispatch(q0rv::calendar_commands(), recorded.call, app.runtime()));
        while (recorded.answers->load() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(recorded.answers->load(), 1);
        const fw::Result<fw::json>& answer = **recorded.answer;
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), "Mac calendars could not be read.");
        EXPECT_LT(took, std::chrono::seconds(1));
    }
}

} // namespace
