#pragma once
// Running a command through a program's command table as the page would call it, and awaiting its one answer, either
// while this thread stands in for the main thread and runs its work, or without running it.

#include "src/shell/dispatch.h"
#include "support/fakes.h"
#include "support/main_loop.h"

#include <chrono>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Only stops a broken build from hanging the run; no test depends on it.
constexpr auto kCallHangGuard = std::chrono::seconds(60);

// Waits without running main-thread work, so queued work stays queued.
inline bool wait_without_main(const std::function<bool()>& done,
                              std::chrono::steady_clock::duration limit = kCallHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the main-thread work queued so far.
inline void drain_main() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// How a call's answer is awaited.
struct CallWait {
    bool run_main = true;                                       // run the main thread's work meanwhile
    std::chrono::steady_clock::duration limit = kCallHangGuard; // "no answer" after this
    std::function<void()> meanwhile = {};                       // runs once the call is on its way
};

// Dispatches a call made with make_call and awaits its answer, which must come exactly once.
inline fw::Result<fw::json> answer_through(const std::vector<q0rv::CommandRow>& table, RecordedCall& recorded,
                                           const CallWait& wait = {}) {
    EXPECT_TRUE(q0rv::dispatch(table, recorded.call, recorded.call.webview->app().runtime()));
    auto answered = [&] { return recorded.answers->load() > 0; };
    if (wait.meanwhile) wait.meanwhile();
    const bool ended = wait.run_main ? pump_until(answered, wait.limit) : wait_without_main(answered, wait.limit);
    if (!ended) return fw::fail("no answer");
    EXPECT_EQ(recorded.answers->load(), 1);
    return **recorded.answer;
}

// Makes a call of `command` with `arguments` from `webview` through the table and awaits its answer.
inline fw::Result<fw::json> call_through(const std::vector<q0rv::CommandRow>& table,
                                         std::shared_ptr<fw::Webview> webview, std::string command, fw::json arguments,
                                         const CallWait& wait = {}) {
    auto recorded = make_call(std::move(command), std::move(arguments), std::move(webview));
    return answer_through(table, recorded, wait);
}

} // namespace testing_support
