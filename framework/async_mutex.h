#pragma once
// A lock for coroutines: a taker that must wait gives up its thread instead of blocking it, and takers get the lock
// in the order they asked for it.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace fw {

class AsyncMutex {
public:
    // Holds the lock until destroyed, also when the coroutine that holds it is destroyed without finishing.
    // Moving it hands the lock on. It is not tied to a thread.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) owner_->unlock();
        }

    private:
        friend AsyncMutex;
        explicit Guard(AsyncMutex& owner) : owner_(&owner) {}
        AsyncMutex* owner_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Resolves once the lock is the caller's. A waiting coroutine resumes on its own executor.
    asio::awaitable<Guard> lock();

    // Coroutines waiting for the lock right now.
    std::size_t waiting() const;

private:
    using Waiter = std::move_only_function<void(Guard)>;

    bool take_if_free();
    // Queues the waiter, or hands it the lock at once if it was released after take_if_free.
    void wait_for_turn(Waiter waiter);
    void unlock();

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (take_if_free()) co_return Guard(*this);
    auto initiate = [this](auto handler) {
        auto resume_on = asio::get_associated_executor(handler);
        wait_for_turn([handler = std::move(handler), resume_on](Guard guard) mutable {
            // The guard travels with the resumption: if the executor drops it without running it, the guard's
            // destructor passes the lock on instead of leaving it taken by nobody.
            asio::post(resume_on, [handler = std::move(handler), guard = std::move(guard)]() mutable {
                std::move(handler)(std::move(guard));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Guard)>(std::move(initiate),
                                                                                        asio::use_awaitable);
}

} // namespace fw
