// The native computer operations "permissions", "apps" and "launch", with desktop entries in a data folder of the
// test's own.

#include "access/access_support.h"
#include "access/desktop/desktop_support.h"
#include "framework/json.h"
#include "native/computer/computer.h"
#include "native/desktop/applications.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using access_test::ScopedEnvironment;
using access_test::ScratchFolder;
using desktop_test::computer;
using fw::json;
namespace fs = std::filesystem;

// Each test runs in a process of its own, so GIO reads this data folder fresh.
class Computer : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = testing_support::unique_fixture_bundle("net.example.Launched");
        // The desktop entry below passes this file to the fixture program after an "@", so the
        // launched process takes its identifier and window from here.
        access_test::write_file(scratch / "description.json",
                                json{{"id", bundle}, {"windows", {{{"title", "Launched"}}}}}.dump());
        // The entry's file name without ".desktop" is the bundle identifier that the tests pass to
        // "launch".
        access_test::write_file(scratch / "data" / "applications" / (bundle + ".desktop"),
                                "[Desktop Entry]\nType=Application\nName=Launch Fixture\nExec=" +
                                    std::string(FIXTURE_APP) + " @" + (scratch / "description.json").string() + "\n");
        access_test::write_file(scratch / "data" / "applications" / "net.example.Hidden.desktop",
                                "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\nExec=true\n");
        // Other tests' fixtures run the same program, with application ids that have no entry here; a program that
        // two entries run names neither, so those fixtures are not taken for this one.
        access_test::write_file(
            scratch / "data" / "applications" / "net.example.Twin.desktop",
            "[Desktop Entry]\nType=Application\nName=Twin\nNoDisplay=true\nExec=" + std::string(FIXTURE_APP) + "\n");
    }
    void TearDown() override {
        // The launched fixture is ours: end it by its process identifier.
        if (auto pid = native::desktop::running_process(bundle)) ::kill(*pid, SIGTERM);
    }

    // The order of these members matters: both variables are built from the scratch path, so the
    // folder has to be declared first. Destruction runs in reverse, so the variables end before
    // the folder does.
    ScratchFolder scratch;
    ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    // This folder is never filled, which keeps the applications installed on the machine out of
    // the replies.
    ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
    std::string bundle;
};

// Returns the whole entry, so a caller's comparison covers each of its fields. The reply must have
// an "apps" member, because indexing a constant JSON object with a missing key is not allowed.
std::optional<json> app_entry(const json& reply, const std::string& bundle) {
    for (const json& entry : reply["apps"])
        if (entry["bundle"] == bundle) return entry;
    return std::nullopt;
}

TEST_F(Computer, PermissionsAnswerFromTheDesktopWhateverThePayload) {
    for (const char* payload : {"{}", "not json", "[1,2]", ""}) {
        SCOPED_TRACE(payload);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(computer("permissions", payload), (json{{"accessibility", true}, {"screen", true}}));
        EXPECT_TRUE(computer("apps", payload).contains("apps"));
    }
    // Without a session bus there is no accessibility bus to trust.
    ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q0rv-test-bus");
    // Only the accessibility answer changes; the screen answer must not depend on the session bus.
    EXPECT_EQ(computer("permissions"), (json{{"accessibility", false}, {"screen", true}}));
}

TEST_F(Computer, LaunchOpensTheInstalledEntryAndAppsListItOnce) {
    auto before = computer("apps");
    EXPECT_EQ(app_entry(before, bundle), (json{{"bundle", bundle}, {"name", "Launch Fixture"}, {"running", false}}));
    EXPECT_FALSE(app_entry(before, "net.example.Hidden")) << "entries that are not shown are not applications";

    // Declared before the future, whose task uses it by reference. A future from std::async waits
    // for its task when destroyed, so the payload outlives the launch even if the test returns
    // early.
    json payload = {{"bundle", bundle}};
    std::future<json> launched =
        std::async(std::launch::async, [&] { return computer("launch", payload.dump().c_str()); });
    // The launch runs on another thread so that its time can be limited: no reply within 20
    // seconds is a failure.
    ASSERT_EQ(launched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(launched.get(), (json{{"ok", true}}));
    // There is no waiting here: once the launch has answered ok, the process must already be found
    // under its identifier.
    ASSERT_TRUE(native::desktop::running_process(bundle));

    auto after = computer("apps");
    // The application is now both installed and running, and the two must be merged into one
    // entry.
    EXPECT_EQ(std::ranges::count_if(after["apps"], [&](const json& entry) { return entry["bundle"] == bundle; }), 1);
    EXPECT_EQ(app_entry(after, bundle), (json{{"bundle", bundle}, {"name", "Launch Fixture"}, {"running", true}}));
}

TEST_F(Computer, UnknownBundlesAreNotInstalledAndComparedExactly) {
    std::string upper = bundle;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Five ways to miss: an unknown name, the wrong case, the entry's file name instead of its
    // identifier, an entry that is not shown, and an empty string. All give the same message.
    for (const std::string& candidate : {std::string("net.example.Nowhere"), upper, bundle + ".desktop",
                                         std::string("net.example.Hidden"), std::string()}) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ(computer("launch", json{{"bundle", candidate}}.dump().c_str()),
                  (json{{"error", "The selected app is not installed."}}));
    }
    EXPECT_EQ(computer("launch", "not json"), (json{{"error", "The selected app is not installed."}}));
}

// Operation names are compared exactly, so "PERMISSIONS" is not "permissions" and goes the way of
// any other operation. That way asks first whether the application runs: the name is reported as
// unknown only once the fixture is up.
TEST_F(Computer, OtherOperationsCheckTheApplicationFirst) {
    EXPECT_EQ(computer("observe", R"({"bundle": "net.example.Nowhere"})"),
              (json{{"error", "Open the target app, then observe it again."}}));
    EXPECT_EQ(computer("PERMISSIONS", R"({"bundle": "net.example.Nowhere"})"),
              (json{{"error", "Open the target app, then observe it again."}}));
    testing_support::FixtureApp running(FIXTURE_APP, {{"id", bundle}, {"windows", {{{"title", "Up"}}}}});
    ASSERT_TRUE(running.ready());
    // The result is not checked here. If the process were not found in time, the expectation below
    // would fail with the message about opening the application.
    desktop_test::wait_for_process(bundle, std::chrono::seconds(5));
    EXPECT_EQ(computer("Apps", json{{"bundle", bundle}}.dump().c_str()),
              (json{{"error", "Unknown native operation."}}));
}

} // namespace
