// The simulated desktop's entry points.

#include "native/desktop.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the text the desktop functions hand back: it comes from the C heap, so it must go to free,
// not delete. Wrapping each result at once also releases it when a failed ASSERT leaves the test
// early.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A null listing becomes "(null)", since building a std::string from a null pointer is undefined;
// a comparison then fails with readable text.
std::string running() {
    Text listed(quorv_desktop_running_applications());
    return listed ? std::string(listed.get()) : std::string("(null)");
}

class SimulatedDesktop : public ::testing::Test {
protected:
    // The loaded desktop outlives a single test body, and TearDown runs even after a failed
    // ASSERT, so no fixture carries over into the next test.
    void TearDown() override { quorv_desktop_reset(); }
};

TEST_F(SimulatedDesktop, ResetDesktopIsEmptyAndUntrusted) {
    // A null result means the fixture was accepted; otherwise the text is the reason. Loading a
    // trusted, non-empty desktop first gives the reset something to clear.
    Text refused(quorv_desktop_load_fixture(R"({"accessibility": true, "applications": [{"bundle": "a.b"}]})"));
    ASSERT_EQ(refused, nullptr);
    quorv_desktop_reset();
    EXPECT_FALSE(quorv_desktop_accessibility_trusted());
    EXPECT_EQ(running(), "[]");
}

TEST_F(SimulatedDesktop, FixtureGivesApplicationsInItsOwnOrder) {
    Text refused(quorv_desktop_load_fixture(R"({
        "accessibility": true,
        "applications": [
            {"bundle": "com.example.Zed", "name": "Zed", "windows": []},
            {"bundle": null, "name": "helper"},
            {"name": "agent"},
            {"bundle": "com.example.Alpha", "name": null},
            {"bundle": "com.example.Zed", "name": "Zed"}
        ],
        "calendars": []
    })"));
    ASSERT_EQ(refused, nullptr) << refused.get();
    EXPECT_TRUE(quorv_desktop_accessibility_trusted());
    // Compared as exact text, so order and spacing count: Zed stays ahead of Alpha, the repeated
    // Zed is kept, and a missing "bundle" reads as null just like an explicit one.
    EXPECT_EQ(running(), R"([{"bundle":"com.example.Zed","name":"Zed"},{"bundle":null,"name":"helper"},)"
                         R"({"bundle":null,"name":"agent"},{"bundle":"com.example.Alpha","name":null},)"
                         R"({"bundle":"com.example.Zed","name":"Zed"}])");
}

TEST_F(SimulatedDesktop, RefusedFixtureLeavesTheDesktopAsItWas) {
    const std::string good = R"({"accessibility": true, "applications": [{"bundle": "a.b", "name": "A"}]})";
    Text loaded(quorv_desktop_load_fixture(good.c_str()));
    ASSERT_EQ(loaded, nullptr);
    const std::string before = running();

    struct Case {
        const char* fixture;
        std::string reason;
    };
    // Applications are counted from 0: the entry with "bundle" 3 is second, hence "Application 1",
    // and the valid one before it must not be loaded either.
    const std::vector<Case> cases = {
        {nullptr, "The desktop fixture must be a JSON object."},
        {"[]", "The desktop fixture must be a JSON object."},
        {"{", "The text is not valid JSON."},
        {R"({"accessibility": 1})", "The desktop fixture's \"accessibility\" must be true or false."},
        {R"({"applications": {}})", "The desktop fixture's \"applications\" must be a list of objects."},
        {R"({"applications": ["a.b"]})", "The desktop fixture's \"applications\" must be a list of objects."},
        {R"({"applications": [{"bundle": "a.b"}, {"bundle": 3}]})",
         "Application 1 of the desktop fixture: \"bundle\" must be text or null."},
        {R"({"applications": [{"name": true}]})",
         "Application 0 of the desktop fixture: \"name\" must be text or null."},
        {R"({"accessibility": false, "accessibility": true})", "A JSON object names one member twice."},
    };
    // The cases share the desktop loaded above, so a fixture applied even in part would show in
    // the two state checks.
    for (const Case& c : cases) {
        Text refused(quorv_desktop_load_fixture(c.fixture));
        ASSERT_NE(refused, nullptr) << (c.fixture ? c.fixture : "(null)");
        EXPECT_EQ(std::string(refused.get()), c.reason);
        EXPECT_TRUE(quorv_desktop_accessibility_trusted()) << c.reason;
        EXPECT_EQ(running(), before) << c.reason;
    }
}

} // namespace
