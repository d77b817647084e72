#pragma once
// What the shell's tests share: a web view whose capture release can be scripted, a window that answers the focus
// question, and running a command through the dispatcher while this thread stands in for the main thread.

#include "framework/main_thread.h"
#include "native/media.h"
#include "src/dispatch.h"
#include "src/shell_commands.h"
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

// Waits without running main-thread work, so queued work stays queued.
inline bool wait_without_main(const std::function<bool()>& done, std::chrono::seconds limit = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void drain_main() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// "ok:<value>" or "error:<message>", so a table can hold both.
inline std::string outcome(const fw::Result<json>& result) {
    return result ? "ok:" + result->dump() : "error:" + result.error();
}
inline std::string error(std::string_view message) {
    return "error:" + std::string(message);
}

// Makes a call through the table. The answer is awaited while this thread runs the main thread's work, unless
// `run_main` is false.
inline fw::Result<json> call_through(const std::vector<q0rv::CommandRow>& table, std::shared_ptr<fw::Webview> webview,
                                     std::string command, json arguments, bool run_main = true,
                                     const std::function<void()>& meanwhile = {}) {
    auto recorded = testing_support::make_call(std::move(command), std::move(arguments), std::move(webview));
    EXPECT_TRUE(q0rv::dispatch(table, recorded.call, recorded.call.webview->app().runtime()));
    auto answered = [&] { return recorded.answers->load() > 0; };
    if (meanwhile) meanwhile();
    const bool ended = run_main ? pump_until(answered) : wait_without_main(answered);
    if (!ended) return fw::fail("no answer");
    EXPECT_EQ(recorded.answers->load(), 1);
    return **recorded.answer;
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
