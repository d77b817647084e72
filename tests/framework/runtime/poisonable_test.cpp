/*
 * Exercises a lock around a value that turns later takers away once an exception has driven a
 * holder out, and a flag that is either taken at once or refused. The caller passes the refusal
 * texts with each attempt, and the tests compare them to tell a poisoned lock from one that is
 * merely held. Poisoning is decided when the guard is destroyed, so the cases differ mainly in how
 * and when that happens.
 */
#include "framework/poisonable.h"
#include "framework/runtime/waiting.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Passed as the refusal for a poisoned lock.
constexpr std::string_view kBusy = "Computer busy";
// Passed as the refusal for a lock or flag that is held at that moment.
constexpr std::string_view kHeld = "Another Mac operation is in progress.";

using Lock = fw::Poisonable<int>;

// Runs body from a destructor while an exception unwinds the stack.
void during_unwinding(const std::function<void()>& body) {
    // The body runs with one exception already in flight. It must catch whatever it throws itself,
    // because an exception leaving a destructor ends the program.
    struct RunsOnExit {
        const std::function<void()>& body;
        ~RunsOnExit() { body(); }
    };
    try {
        RunsOnExit on_exit{body};
        throw std::runtime_error("outer failure");
    } catch (const std::runtime_error&) {
    }
}

TEST(Poisonable, OnlyAHolderLeftByAnExceptionPoisonsTheLock) {
    struct Case {
        const char* name;
        std::function<void(Lock&)> hold;
        bool poisoned;
    };
    const Case cases[] = {
        {"holder finishes normally", [](Lock& lock) { *lock.lock(kBusy).value() = 2; }, false},
        {"holder throws",
         [](Lock& lock) {
             try {
                 // Unwinding destroys this guard before the handler is entered, and that is the
                 // moment the lock becomes poisoned.
                 auto guard = lock.lock(kBusy).value();
                 *guard = 2;
                 throw std::runtime_error("failed half-way");
             } catch (const std::runtime_error&) {
             }
         },
         true},
        {"guard moved out of the scope that took it, released normally",
         [](Lock& lock) {
             // Outlives the inner block, so the lock is released at the end of the lambda. The
             // emptied guard left in the block must neither release nor poison it.
             std::optional<Lock::Guard> kept;
             {
                 auto guard = lock.lock(kBusy).value();
                 kept.emplace(std::move(guard));
             }
             **kept = 2;
         },
         false},
        {"taken and released while another exception unwinds",
         [](Lock& lock) { during_unwinding([&] { *lock.lock(kBusy).value() = 2; }); }, false},
        {"holder throws while another exception unwinds",
         [](Lock& lock) {
             // One exception is in flight when the guard is taken and two when it is destroyed. In
             // the case above it is one both times, so asking only whether some exception is in
             // flight could not tell the two apart.
             during_unwinding([&] {
                 try {
                     auto guard = lock.lock(kBusy).value();
                     throw std::runtime_error("inner failure");
                 } catch (const std::runtime_error&) {
                 }
             });
         },
         true},
    };
    for (const auto& c : cases) {
        Lock lock(1);
        c.hold(lock);
        EXPECT_EQ(lock.poisoned(), c.poisoned) << c.name;
        auto again = lock.lock(kBusy);
        if (c.poisoned) {
            EXPECT_EQ(again, fw::fail(std::string(kBusy))) << c.name;
        } else {
            ASSERT_TRUE(again) << c.name;
            // Holders that finish normally leave 2 behind, replacing the initial 1. The first star
            // opens the result, the second reads through the guard.
            EXPECT_EQ(**again, 2) << c.name;
        }
    }
}

TEST(Poisonable, TryLockNeverWaits) {
    struct Case {
        const char* name;
        bool hold;
        bool poison;
        // Empty when the attempt must succeed.
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {"free", false, false, std::nullopt},
        {"held by this very thread", true, false, kHeld},
        {"poisoned", false, true, kBusy},
    };
    for (const auto& c : cases) {
        fw::Poisonable<> lock;
        if (c.poison) {
            try {
                auto guard = lock.lock(kBusy).value();
                throw std::runtime_error("failed");
            } catch (const std::runtime_error&) {
            }
        }
        // Declared outside the condition, so that a guard taken here is still alive during the
        // attempt.
        std::optional<fw::Poisonable<>::Guard> held;
        if (c.hold) held.emplace(lock.lock(kBusy).value());
        // In the second case this thread already holds the lock, so an attempt that waited would
        // never return.
        auto attempt = lock.try_lock(kBusy, kHeld);
        if (c.refusal)
            EXPECT_EQ(attempt, fw::fail(std::string(*c.refusal))) << c.name;
        else
            EXPECT_TRUE(attempt) << c.name;
    }
}

TEST(Poisonable, SecondTakerWaitsForTheHolderAndSeesItsChanges) {
    Lock lock(0);
    std::promise<void> waiting;
    // Declared outside the guard's block: the future of std::async waits for its task when
    // destroyed, and inside the block the task could be waiting for this very lock.
    std::future<int> seen;
    {
        auto guard = lock.lock(kBusy).value();
        *guard = 1;
        seen = std::async(std::launch::async, [&] {
            // Signals just before asking for the lock, so the task may not be waiting yet when the
            // holder writes 2. It reads 2 either way, because that write comes before the release.
            waiting.set_value();
            return *lock.lock(kBusy).value();
        });
        auto started = waiting.get_future();
        ASSERT_TRUE(runtime_test::ready(started));
        *guard = 2;
    }
    ASSERT_TRUE(runtime_test::ready(seen));
    EXPECT_EQ(seen.get(), 2);
}

TEST(Poisonable, WaitingTakerIsRefusedWhenTheHolderFails) {
    fw::Poisonable<> lock;
    std::promise<void> waiting;
    std::future<fw::Result<>> taken;
    try {
        auto guard = lock.lock(kBusy).value();
        taken = std::async(std::launch::async, [&]() -> fw::Result<> {
            waiting.set_value();
            TRY(lock.lock(kBusy));
            return {};
        });
        auto started = waiting.get_future();
        ASSERT_TRUE(runtime_test::ready(started));
        // Unwinding destroys the guard and poisons the lock, so the task gets the refusal whether
        // it was already waiting or asks only afterwards.
        throw std::runtime_error("failed while others wait");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(runtime_test::ready(taken));
    EXPECT_EQ(taken.get(), fw::fail(std::string(kBusy)));
}

TEST(TryFlag, SecondTakerIsRefusedUntilTheHolderLetsGo) {
    fw::TryFlag flag;
    {
        auto holder = flag.try_take(kHeld);
        ASSERT_TRUE(holder);
        EXPECT_TRUE(flag.taken());
        EXPECT_EQ(flag.try_take(kHeld), fw::fail(std::string(kHeld)));
        // Handing the holder on keeps the flag taken.
        auto moved = std::move(*holder);
        // Overwrites the holder that was moved from, whose destruction must not clear the flag.
        holder = fw::fail("dropped");
        EXPECT_TRUE(flag.taken());
        bool other_thread_refused = false;
        // Asked from another thread too, since the refusal must not depend on who took the flag.
        std::thread([&] { other_thread_refused = !flag.try_take(kHeld); }).join();
        EXPECT_TRUE(other_thread_refused);
    }
    // The moved holder was destroyed at the end of the block, which let the flag go.
    EXPECT_FALSE(flag.taken());
    EXPECT_TRUE(flag.try_take(kHeld));
}

} // namespace
