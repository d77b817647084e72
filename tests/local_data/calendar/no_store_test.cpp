// With no calendar store on the bus, a snapshot fails with the read failure at once instead of waiting.

#include "src/local_data/calendar.h"
#include "support/call_through.h"
#include "support/fakes.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(CalendarWithoutStore, ASnapshotFailsWithinASecond) {
    // A bus that does not exist: nothing in this program has connected to the real one.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q0rv-no-bus", 1), 0);
    testing_support::FakeApp app;
    auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
    for (const fw::json& query : {fw::json::object(), fw::json{{"ids", {"a"}}, {"from", 0}, {"until", 1000}}}) {
        SCOPED_TRACE(query.dump());
        const auto started = std::chrono::steady_clock::now();
        const fw::Result<fw::json> answer =
            testing_support::call_through(q0rv::calendar_commands(), webview, "calendar_snapshot", {{"query", query}},
                                          {.run_main = false, .limit = std::chrono::seconds(30)});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), "Mac calendars could not be read.");
        EXPECT_LT(took, std::chrono::seconds(1));
    }
}

} // namespace
