#pragma once
// Threads that keep processors busy for as long as they live: a machine loaded with other work, made on purpose.

#include <atomic>
#include <thread>
#include <vector>

namespace computer_native_test {

class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int index = 0; index < count; ++index)
            threads_.emplace_back([this] {
                unsigned long long spins = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    ++spins;
                spun_ += spins;
            });
    }
    ~BusyThreads() {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> spun_{0};
    std::vector<std::thread> threads_;
};

} // namespace computer_native_test
