#pragma once
// What the shell's tests share: a web view whose capture release can be scripted, a window that answers the focus
// question, waits on the main loop with the shell tests' own limit, and calls through the dispatcher
// (tests/support/call_through.h).

#include "framework/main_thread.h"
#include "native/shell/media.h"
#include "src/shell/dispatch.h"
#include "src/shell/shell_commands.h"
#include "support/call_through.h"
#include "support/fakes.h"
#include "support/main_loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

using fw::json;

constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
// Only stops a broken build from hanging the run; no test depends on it.
constexpr auto kHangGuard = std::chrono::seconds(60);

// How the page's capture release goes.
enum class Release { signals, fails, dropped };

using CaptureWebview = testing_support::FakeWebview;

// A release step that succeeds, fails with the framework's text, or ends without a signal; always on the main thread.
inline std::function<fw::Result<>()> release_outcome(Release release) {
    return [release]() -> fw::Result<> {
        EXPECT_TRUE(fw::on_main_thread()) << "the capture is released on the main thread";
        if (release == Release::fails) return fw::fail("The web view is no longer available.");
        if (release == Release::dropped) throw std::runtime_error("the release step ended without a signal");
        return {};
    };
}

using FocusWindow = testing_support::FakeWindow;

// Runs queued main-thread work until `done` holds.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = kHangGuard) {
    return testing_support::pump_until(done, limit);
}

using testing_support::call_through;
using testing_support::CallWait;
using testing_support::drain_main;
using testing_support::wait_without_main;

// "ok:<value>" or "error:<message>", so a table can hold both.
inline std::string outcome(const fw::Result<json>& result) {
    return result ? "ok:" + result->dump() : "error:" + result.error();
}
inline std::string error(std::string_view message) {
    return "error:" + std::string(message);
}

// Simulated camera and microphone authorisation for the length of a test.
class MediaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_main_thread();
        quorv_media_reset();
    }
    void TearDown() override {
        quorv_media_reset();
        drain_main();
    }
    static void simulate(const json& fixture) {
        char* failure = quorv_media_simulate(fixture.dump().c_str());
        ASSERT_EQ(failure, nullptr) << failure;
    }
};

} // namespace shell_test
