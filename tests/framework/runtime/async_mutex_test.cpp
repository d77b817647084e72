/*
 * Drives an asynchronous mutex through a queue of waiters on one loop, contention between the
 * threads of a worker pool, and the destruction of a coroutine that owns the lock. Coroutines take
 * the lock with co_await and give it up when their guard is destroyed, so the guard's scope is the
 * time the lock is held. The tests with hand-driven loops use poll() to bring every coroutine to a
 * standstill, check how many are queued, and only then let the holder go. Ids pushed to a shared
 * vector record who got the lock and in which order.
 */
#include "framework/async_mutex.h"
#include "framework/runtime.h"
#include "framework/runtime/waiting.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// A timer that never fires by itself: holders wait on it until the test opens it.
struct Gate {
    explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        // Cancelling the timer completes the wait with an error. It lands in this variable, so an
        // opened gate resumes the holder normally instead of throwing into it.
        asio::error_code cancelled;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    // Cancels only waits that have already begun: a coroutine that reached the gate after this
    // call would stay suspended.
    void open() { timer.cancel(); }
    asio::steady_timer timer;
};

asio::awaitable<void> hold_until(fw::AsyncMutex& mutex, Gate& gate, std::vector<int>& order, int id) {
    // The guard lives in the coroutine's frame, so the lock stays held across the suspension at
    // the gate.
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await gate.wait();
}

asio::awaitable<void> take_in_turn(fw::AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    // Give way while holding, so that a taker that could overtake the queue would get its chance.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    asio::io_context io;
    fw::AsyncMutex mutex;
    Gate gate(io);
    std::vector<int> order;
    constexpr int kWaiters = 5;
    asio::co_spawn(io, hold_until(mutex, gate, order, 0), asio::detached);
    for (int id = 1; id <= kWaiters; ++id)
        asio::co_spawn(io, take_in_turn(mutex, order, id), asio::detached);
    // Runs until nothing is ready: 0 holds the lock at the gate and 1 to 5 are queued. run() would
    // block here, as the pending timer wait counts as work.
    io.poll();
    ASSERT_EQ(mutex.waiting(), std::size_t(kWaiters));
    // Only queues the holder's wake-up. Nothing runs before io.run(), so 6 is spawned while 0
    // still owns the lock.
    gate.open();
    // A newcomer arriving as the lock passes on still queues behind everyone who waited.
    asio::co_spawn(io, take_in_turn(mutex, order, kWaiters + 1), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(mutex.waiting(), 0u);
}

// Shared by the contending coroutines. The flags are atomic so that they can still report the
// overlap if the mutex fails to exclude.
struct Exclusion {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> left_the_workers{false};
    int counter = 0; // guarded by the mutex alone
};

asio::awaitable<void> count_under_lock(fw::Runtime& runtime, fw::AsyncMutex& mutex, Exclusion& state, int rounds,
                                       std::promise<void>& done) {
    // target() gives null for any other executor type, so this relies on the runtime running on an
    // asio thread pool.
    auto on_worker = [&] {
        return runtime.executor().target<asio::thread_pool::executor_type>()->running_in_this_thread();
    };
    for (int round = 0; round < rounds; ++round) {
        auto guard = co_await mutex.lock();
        if (!on_worker()) state.left_the_workers = true;
        // fetch_add returns the count before this entry, so anything but 0 means another holder is
        // inside.
        if (state.inside.fetch_add(1) != 0) state.overlapped = true;
        int before = state.counter;
        // Suspends between reading and writing the counter, perhaps to resume on another worker. A
        // second holder let in here would read the same value, and one increment would be lost.
        co_await asio::post(runtime.executor(), asio::use_awaitable);
        state.counter = before + 1;
        state.inside.fetch_sub(1);
    }
    done.set_value();
}

TEST(AsyncMutex, OneHolderAtATimeAcrossTheRuntimesWorkers) {
    constexpr int kTasks = 8, kRounds = 50;
    std::vector<std::promise<void>> done(kTasks);
    fw::AsyncMutex mutex;
    Exclusion state;
    // Declared last, so it is destroyed before the mutex, state and promises that its coroutines
    // refer to.
    fw::Runtime runtime(4);
    for (auto& promise : done)
        runtime.spawn(count_under_lock(runtime, mutex, state, kRounds, promise));
    for (auto& promise : done) {
        auto future = promise.get_future();
        ASSERT_TRUE(runtime_test::ready(future));
    }
    // 8 tasks of 50 rounds make 400. The plain read is no race, because each future became ready
    // after its task's last write.
    EXPECT_EQ(state.counter, kTasks * kRounds);
    EXPECT_FALSE(state.overlapped);
    EXPECT_FALSE(state.left_the_workers);
}

// Waits on a timer of its own that never fires: only the destruction of its loop ends it.
asio::awaitable<void> hold_forever(fw::AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> take_and_note(fw::AsyncMutex& mutex, bool& taken) {
    auto guard = co_await mutex.lock();
    taken = true;
}

TEST(AsyncMutex, LockIsReleasedWhenItsCoroutineIsDestroyed) {
    struct Case {
        const char* name;
        bool handed_over_before_destruction; // the lock had passed to the waiter, which never got to run
    };
    const Case cases[] = {
        {"holder destroyed while it holds the lock", false},
        {"waiter destroyed after the lock passed to it", true},
    };
    for (const auto& c : cases) {
        // Declared before the loops, so it outlives the coroutine frames destroyed with them,
        // whose guards still have to release it.
        fw::AsyncMutex mutex;
        std::vector<int> order;
        auto doomed = std::make_unique<asio::io_context>();
        // Separate loops let the test advance or destroy one coroutine while the others stand
        // still.
        asio::io_context first, probe;
        Gate first_gate(first);
        if (c.handed_over_before_destruction) {
            asio::co_spawn(first, hold_until(mutex, first_gate, order, 0), asio::detached);
            first.poll();
            asio::co_spawn(*doomed, hold_forever(mutex, order, 1), asio::detached);
            doomed->poll();
            ASSERT_EQ(mutex.waiting(), 1u) << c.name;
            // Coroutine 0 now runs to its end and the lock passes to 1. The doomed loop is not
            // polled again, so 1 owns the lock without having resumed, and order still holds only
            // 0.
            first_gate.open();
            first.run();
            EXPECT_EQ(order, std::vector<int>{0}) << c.name;
        } else {
            asio::co_spawn(*doomed, hold_forever(mutex, order, 1), asio::detached);
            doomed->poll();
            EXPECT_EQ(order, std::vector<int>{1}) << c.name;
        }
        // The lock now belongs to the doomed coroutine, so the probe has to queue.
        bool probe_took_it = false;
        asio::co_spawn(probe, take_and_note(mutex, probe_took_it), asio::detached);
        probe.poll();
        ASSERT_EQ(mutex.waiting(), 1u) << c.name;
        // Destroys the suspended coroutine along with its loop. The lock must then reach the
        // probe, which waits on a loop that is still alive.
        doomed.reset();
        probe.run();
        EXPECT_TRUE(probe_took_it) << c.name;
        EXPECT_EQ(mutex.waiting(), 0u) << c.name;
    }
}

} // namespace
