#pragma once
// Waits for the runtime tests. Each has a deadline far beyond any normal run, so that a fault which loses a wake-up
// fails the test instead of hanging it; no test measures time.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace runtime_test {

inline constexpr auto kHangGuard = std::chrono::seconds(60);

// A reusable meeting point for a fixed number of parties; false when the others did not all come in time.
class Barrier {
public:
    explicit Barrier(int parties) : parties_(parties) {}

    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        auto generation = generation_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++generation_;
            all_came_.notify_all();
            return true;
        }
        return all_came_.wait_for(lock, kHangGuard, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_came_;
    int parties_;
    int arrived_ = 0;
    unsigned long generation_ = 0;
};

template <class T> bool ready(std::future<T>& future) {
    return future.wait_for(kHangGuard) == std::future_status::ready;
}

} // namespace runtime_test
