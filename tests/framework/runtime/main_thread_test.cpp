/*
 * Checks how work reaches the main thread through GLib's default main context, either queued or
 * with the caller waiting for the answer. Each test first records its own thread as the main one.
 * No main loop runs by itself here, so queued work moves only while pump_until turns the context.
 */
#include "framework/main_thread.h"
#include "framework/runtime/waiting.h"

#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the main loop's ready work until done() holds; false when it never did.
template <class Done> bool pump_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + runtime_test::kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE keeps the iteration from blocking, so the deadline is checked even when no work
        // arrives. Yielding when nothing was dispatched gives the workers time to queue some.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::yield();
    }
    return true;
}

TEST(MainThread, QueuedWorkRunsOnTheMainThreadInOrderAndNeverAtOnce) {
    fw::set_main_thread();
    constexpr int kFromMain = 50, kFromWorker = 50;
    std::vector<int> order;
    bool all_on_main = true;
    // n is copied because the work runs after the loop has moved on. The shared variables need no
    // lock as long as all work runs on the pumping thread.
    auto record = [&](int n) {
        return [&order, &all_on_main, n] {
            all_on_main = all_on_main && fw::on_main_thread();
            order.push_back(n);
        };
    };
    for (int n = 0; n < kFromMain; ++n) {
        fw::run_on_main(record(n));
        EXPECT_TRUE(order.empty()) << "work queued on the main thread ran before run_on_main returned";
    }
    std::thread worker([&] {
        for (int n = kFromMain; n < kFromMain + kFromWorker; ++n)
            fw::run_on_main(record(n));
    });
    // Joining before pumping works only because run_on_main does not wait for the work to run. It
    // also means all 100 items are queued before the first one runs, 0 to 49 ahead of 50 to 99.
    worker.join();
    ASSERT_TRUE(pump_until([&] { return order.size() == std::size_t(kFromMain + kFromWorker); }));
    for (int n = 0; n < kFromMain + kFromWorker; ++n)
        EXPECT_EQ(order[n], n);
    EXPECT_TRUE(all_on_main);
}

TEST(MainThread, OnlyTheRecordedThreadIsTheMainThread) {
    fw::set_main_thread();
    EXPECT_TRUE(fw::on_main_thread());
    // Starts as true, so the check fails unless the other thread really writes false.
    bool elsewhere = true;
    std::thread([&] { elsewhere = fw::on_main_thread(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(MainThread, SyncCallFromAWorkerWaitsForTheMainThreadsAnswer) {
    fw::set_main_thread();
    // The blocking calls are made on other threads, as this one has to stay free to pump.
    auto value = std::async(std::launch::async, [] {
        return fw::run_on_main_sync(
            [] { return fw::on_main_thread() ? std::string("on main") : std::string("elsewhere"); });
    });
    bool void_ran_on_main = false;
    auto nothing =
        std::async(std::launch::async, [&] { fw::run_on_main_sync([&] { void_ran_on_main = fw::on_main_thread(); }); });
    auto thrown = std::async(std::launch::async, [] {
        try {
            // The exception is raised on the main thread but must come out of the call on the
            // worker, with its type and text kept.
            fw::run_on_main_sync([]() -> int { throw std::runtime_error("window is gone"); });
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("nothing thrown");
    });
    // A zero wait only asks. Blocking on a future here would stop the pumping that the workers
    // depend on.
    auto is_ready = [](auto& future) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(pump_until([&] { return is_ready(value) && is_ready(nothing) && is_ready(thrown); }));
    EXPECT_EQ(value.get(), "on main");
    nothing.get();
    EXPECT_TRUE(void_ran_on_main);
    EXPECT_EQ(thrown.get(), "window is gone");
}

TEST(MainThread, SyncCallOnTheMainThreadRunsAtOnce) {
    fw::set_main_thread();
    // No loop is pumped here: waiting for the loop would never end.
    EXPECT_EQ(fw::run_on_main_sync([] { return 5; }), 5);
}

TEST(MainThread, QueuedWorkThatThrowsIsReportedAndLaterWorkStillRuns) {
    fw::set_main_thread();
    bool later_ran = false;
    testing::internal::CaptureStderr();
    fw::run_on_main([] { throw std::runtime_error("page vanished"); });
    fw::run_on_main([&] { later_ran = true; });
    // Kept in a variable instead of asserted, so that the capture of stderr is ended before the
    // outcome is checked.
    bool pumped = pump_until([&] { return later_ran; });
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pumped);
    EXPECT_NE(written.find("page vanished"), std::string::npos) << written;
}

} // namespace
