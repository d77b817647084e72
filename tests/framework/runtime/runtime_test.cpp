/*
 * Checks that fw::Runtime moves blocking calls off its workers, resumes the waiting coroutine on a
 * worker, reports spawned tasks that throw, and destroys sleeping tasks along with itself. The
 * tests spawn coroutines that store what they saw in promises, and the test thread waits for the
 * matching futures through ready before it judges the results. Promises, barriers and flags are
 * passed by reference or pointer, so they must outlive the coroutines using them.
 */
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/runtime/waiting.h"

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime_test::Barrier;
using runtime_test::ready;

// Asks the pool's executor whether the calling thread is one of its own. The runtime's executor
// has to hold exactly this type, because target gives null for another one.
bool on_worker(const fw::Runtime& runtime) {
    return runtime.executor().target<asio::thread_pool::executor_type>()->running_in_this_thread();
}

struct Meeting {
    bool all_met = false;
    bool resumed_on_worker = false;
    std::thread::id blocking_thread;
};

asio::awaitable<void> meet_on_blocking_pool(fw::Runtime& runtime, Barrier& barrier, std::promise<Meeting>& done) {
    Meeting meeting;
    // The call may capture meeting by reference because the coroutine frame stays alive while it
    // is suspended here.
    meeting.all_met = co_await runtime.blocking([&] {
        meeting.blocking_thread = std::this_thread::get_id();
        return barrier.arrive_and_wait();
    });
    meeting.resumed_on_worker = on_worker(runtime);
    done.set_value(meeting);
}

// Four calls share a barrier for four while the runtime has two workers. If the calls held the
// workers, only two could arrive and all_met would be false.
TEST(Runtime, BlockingCallsRunTogetherBeyondTheNumberOfWorkers) {
    constexpr unsigned kWorkers = 2;
    constexpr int kCalls = kWorkers + 2;
    fw::Runtime runtime(kWorkers);
    ASSERT_EQ(runtime.workers(), kWorkers);
    Barrier barrier(kCalls);
    // The second round finds the threads of the first one idle or about to be: each call must still get a thread.
    for (int round = 0; round < 2; ++round) {
        // Sized up front and never grown, since the spawned coroutines keep references to the
        // elements.
        std::vector<std::promise<Meeting>> done(kCalls);
        for (auto& promise : done)
            runtime.spawn(meet_on_blocking_pool(runtime, barrier, promise));
        std::set<std::thread::id> threads;
        for (auto& promise : done) {
            auto future = promise.get_future();
            ASSERT_TRUE(ready(future));
            Meeting meeting = future.get();
            EXPECT_TRUE(meeting.all_met) << "round " << round;
            EXPECT_TRUE(meeting.resumed_on_worker) << "round " << round;
            threads.insert(meeting.blocking_thread);
        }
        // All four calls were inside the barrier at one time, so they must show four different
        // threads.
        EXPECT_EQ(threads.size(), std::size_t(kCalls)) << "round " << round;
    }
}

asio::awaitable<void> meet_in_pairs(fw::Runtime& runtime, Barrier& pairs, std::mutex& seen_lock,
                                    std::set<std::thread::id>& seen, std::promise<bool>& done) {
    bool met = co_await runtime.blocking([&] {
        {
            // The lock is released before the meeting. Held across it, it would keep the partner
            // from reaching the barrier, and the pair would never meet.
            std::lock_guard lock(seen_lock);
            seen.insert(std::this_thread::get_id());
        }
        return pairs.arrive_and_wait();
    });
    done.set_value(met);
}

// Six calls meet two by two under a cap of two threads, which takes three rounds. With fewer than
// two calls running at once, no pair could meet.
TEST(Runtime, CallsBeyondTheBlockingThreadCapWaitTheirTurn) {
    constexpr unsigned kCap = 2;
    constexpr int kCalls = 6;
    fw::Runtime runtime(2, {.max_threads = kCap});
    Barrier pairs(2);
    std::mutex seen_lock;
    std::set<std::thread::id> seen;
    std::vector<std::promise<bool>> done(kCalls);
    for (auto& promise : done)
        runtime.spawn(meet_in_pairs(runtime, pairs, seen_lock, seen, promise));
    for (auto& promise : done) {
        auto future = promise.get_future();
        ASSERT_TRUE(ready(future));
        EXPECT_TRUE(future.get());
    }
    // No lock is needed to read seen: each insertion came before its promise was set, and all the
    // futures have been waited for.
    EXPECT_LE(seen.size(), std::size_t(kCap));
    EXPECT_LE(runtime.blocking_threads(), std::size_t(kCap));
}

asio::awaitable<void> one_blocking_call(fw::Runtime& runtime, std::promise<int>& done) {
    done.set_value(co_await runtime.blocking([] { return 7; }));
}

// The short idle time lets the thread retire between calls. Once the first pass has seen zero
// threads, the second 7 can only come from a thread started anew.
TEST(Runtime, IdleBlockingThreadsRetireAndNewOnesStartLater) {
    fw::Runtime runtime(1, {.idle = std::chrono::milliseconds(1)});
    for (int call = 0; call < 2; ++call) {
        std::promise<int> done;
        runtime.spawn(one_blocking_call(runtime, done));
        auto future = done.get_future();
        ASSERT_TRUE(ready(future));
        EXPECT_EQ(future.get(), 7);
        // Retirement happens in the background, so the count is polled; the deadline turns a
        // thread that stays into a failed expectation instead of an endless loop.
        auto deadline = std::chrono::steady_clock::now() + runtime_test::kHangGuard;
        while (runtime.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(runtime.blocking_threads(), 0u) << "call " << call;
    }
}

// The starting values differ from what the test expects, so a step that never ran is noticed.
// failure_value, for one, starts as a successful 0.
struct Outcomes {
    int value = 0;
    bool void_call_ran = false;
    std::unique_ptr<std::string> move_only;
    fw::Result<int> failure_value = 0;
    std::string thrown;
    bool resumed_on_worker_after_throw = false;
};

asio::awaitable<void> blocking_outcomes(fw::Runtime& runtime, std::promise<Outcomes>& done) {
    Outcomes outcomes;
    outcomes.value = co_await runtime.blocking([] { return 41 + 1; });
    co_await runtime.blocking([&] { outcomes.void_call_ran = true; });
    outcomes.move_only = co_await runtime.blocking([] { return std::make_unique<std::string>("moved"); });
    outcomes.failure_value =
        co_await runtime.blocking([]() -> fw::Result<int> { return fw::fail("The device is busy."); });
    try {
        // The explicit int is needed because a lambda with only a throw would be deduced to return
        // void.
        co_await runtime.blocking([]() -> int { throw std::runtime_error("native call failed"); });
    } catch (const std::runtime_error& error) {
        outcomes.thrown = error.what();
        outcomes.resumed_on_worker_after_throw = on_worker(runtime);
    }
    done.set_value(std::move(outcomes));
}

TEST(Runtime, BlockingCallHandsBackItsValueOrRethrowsOnAWorker) {
    fw::Runtime runtime(2);
    std::promise<Outcomes> done;
    runtime.spawn(blocking_outcomes(runtime, done));
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    Outcomes outcomes = future.get();
    EXPECT_EQ(outcomes.value, 42);
    EXPECT_TRUE(outcomes.void_call_ran);
    ASSERT_TRUE(outcomes.move_only);
    EXPECT_EQ(*outcomes.move_only, "moved");
    EXPECT_EQ(outcomes.failure_value, fw::Result<int>(fw::fail("The device is busy.")));
    EXPECT_EQ(outcomes.thrown, "native call failed");
    EXPECT_TRUE(outcomes.resumed_on_worker_after_throw);
}

// The co_return is never reached, but it makes the function a coroutine. Without it the exception
// would leave the call in the test itself, not the spawned task.
asio::awaitable<void> throw_runtime_error() {
    throw std::runtime_error("lost the window");
    co_return;
}
asio::awaitable<void> throw_number() {
    throw 42;
    co_return;
}
// Lets the single worker take a few turns first: the failed task's report is queued behind this task's start.
asio::awaitable<void> signal_after_a_few_turns(std::promise<void>& done) {
    auto executor = co_await asio::this_coro::executor;
    for (int turn = 0; turn < 3; ++turn)
        co_await asio::post(executor, asio::use_awaitable);
    done.set_value();
}

TEST(Runtime, SpawnedTaskThatThrowsIsReportedAndTheRuntimeCarriesOn) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*task)();
        std::string report;
    };
    const Case cases[] = {
        {"standard exception", throw_runtime_error, "task failed: lost the window"},
        {"exception of another type", throw_number, "task failed with an exception of unknown type"},
    };
    for (const auto& c : cases) {
        // One worker runs everything in the order it was queued, so the report is written before the signal.
        fw::Runtime runtime(1);
        testing::internal::CaptureStderr();
        runtime.spawn(c.task());
        std::promise<void> next_ran;
        runtime.spawn(signal_after_a_few_turns(next_ran));
        auto future = next_ran.get_future();
        // Kept in a variable instead of asserted at once: the capture has to be ended on either
        // outcome before the next case starts another.
        bool carried_on = ready(future);
        std::string written = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(carried_on) << c.name;
        EXPECT_NE(written.find(c.report), std::string::npos) << c.name << ": " << written;
    }
}

// Lives in a coroutine frame and sets the flag when that frame is destroyed, even if the coroutine
// never resumes.
struct Tracker {
    bool* destroyed;
    ~Tracker() { *destroyed = true; }
};

asio::awaitable<void> sleep_for_an_hour(fw::Runtime& runtime, std::promise<void>& asleep, bool* destroyed) {
    Tracker tracker{destroyed};
    asleep.set_value();
    co_await runtime.sleep(std::chrono::hours(1));
}

asio::awaitable<void> short_sleep(fw::Runtime& runtime, std::promise<void>& woke) {
    co_await runtime.sleep(std::chrono::milliseconds(1));
    woke.set_value();
}

TEST(Runtime, SleepingTaskHoldsNoWorkerAndIsDestroyedWithTheRuntime) {
    bool destroyed = false;
    {
        // Declared before the runtime and so destroyed after it, which keeps the tasks' references
        // valid until the runtime is gone.
        std::promise<void> asleep, woke;
        fw::Runtime runtime(1);
        runtime.spawn(sleep_for_an_hour(runtime, asleep, &destroyed));
        auto asleep_future = asleep.get_future();
        ASSERT_TRUE(ready(asleep_future));
        // The only worker is free while the first task sleeps.
        runtime.spawn(short_sleep(runtime, woke));
        auto woke_future = woke.get_future();
        ASSERT_TRUE(ready(woke_future));
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

fw::Result<int> parse_positive(int value) {
    if (value <= 0) return fw::fail("Enter a positive number.");
    return value;
}

// With 21 the check passes and the result is 42. With -1 CO_TRY ends the coroutine with the
// failure of parse_positive, and the multiplication is not reached.
asio::awaitable<fw::Result<int>> doubled(int value) {
    int checked = CO_TRY(parse_positive(value));
    co_return checked * 2;
}

asio::awaitable<void> run_doubled(std::promise<std::vector<fw::Result<int>>>& done) {
    std::vector<fw::Result<int>> results;
    results.push_back(co_await doubled(21));
    results.push_back(co_await doubled(-1));
    done.set_value(std::move(results));
}

TEST(Runtime, FailureInsideACoroutineEndsItWithTheMessage) {
    fw::Runtime runtime(1);
    std::promise<std::vector<fw::Result<int>>> done;
    runtime.spawn(run_doubled(done));
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    auto results = future.get();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], fw::Result<int>(42));
    EXPECT_EQ(results[1], fw::Result<int>(fw::fail("Enter a positive number.")));
}

} // namespace
