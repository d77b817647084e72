#pragma once
// Locks for state that a failure can leave half-changed.
//
// Poisonable<T> is a mutex around a value. When a holder's scope is left by an exception, the value may be
// inconsistent, so the lock marks itself poisoned and every later taker is refused with the caller's "busy" message
// instead of seeing that value. The poison is permanent.
//
// TryFlag is for an operation that may run only once at a time and is never waited for: a second taker is refused.

#include "framework/result.h"

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace fw {

template <class T = void> class Poisonable {
    struct Nothing {};
    using Value = std::conditional_t<std::is_void_v<T>, Nothing, T>;

public:
    // Holds the lock until destroyed. Moving it hands the lock on; the release may happen on any thread.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) owner_->release(std::uncaught_exceptions() > exceptions_at_lock_);
        }

        template <class U = T>
        requires(!std::is_void_v<U>) U& operator*() const { return owner_->value_; }
        template <class U = T>
        requires(!std::is_void_v<U>) U* operator->() const { return &owner_->value_; }

    private:
        friend Poisonable;
        // The count of exceptions in flight when the lock was taken tells, at release, whether the holder's scope
        // is being left by a new one.
        explicit Guard(Poisonable& owner) : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        int exceptions_at_lock_;
    };

    Poisonable() requires std::default_initializable<Value>
    = default;
    explicit Poisonable(Value value) requires(!std::is_void_v<T>) : value_(std::move(value)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // Waits while another holder has the lock; refuses with busy_message once the lock is poisoned.
    Result<Guard> lock(std::string_view busy_message) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_ || poisoned_; });
        if (poisoned_) return fail(std::string(busy_message));
        held_ = true;
        return Guard(*this);
    }

    // Never waits: held_message while another holder has the lock, busy_message once it is poisoned.
    Result<Guard> try_lock(std::string_view busy_message, std::string_view held_message) {
        std::lock_guard lock(mutex_);
        if (held_) return fail(std::string(held_message));
        if (poisoned_) return fail(std::string(busy_message));
        held_ = true;
        return Guard(*this);
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    void release(bool unwinding) {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            if (unwinding) poisoned_ = true;
        }
        // Once poisoned, every waiter is refused, so wake them all.
        if (unwinding)
            released_.notify_all();
        else
            released_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool poisoned_ = false;
    [[no_unique_address]] Value value_{};
};

class TryFlag {
public:
    // Holds the flag until destroyed; moving it hands the flag on.
    class Holder {
    public:
        Holder(Holder&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
        Holder& operator=(Holder&&) = delete;
        ~Holder() {
            if (flag_) flag_->taken_.store(false, std::memory_order_release);
        }

    private:
        friend TryFlag;
        explicit Holder(TryFlag& flag) : flag_(&flag) {}
        TryFlag* flag_;
    };

    TryFlag() = default;
    TryFlag(const TryFlag&) = delete;
    TryFlag& operator=(const TryFlag&) = delete;

    // Takes the flag, or refuses with held_message at once while another holder has it.
    Result<Holder> try_take(std::string_view held_message) {
        if (taken_.exchange(true, std::memory_order_acquire)) return fail(std::string(held_message));
        return Holder(*this);
    }

    bool taken() const { return taken_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> taken_{false};
};

} // namespace fw
