#include "framework/runtime.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fw {

namespace {

constexpr std::string_view kTaskFailed = "task failed";
constexpr std::string_view kTaskFailedUnknown = "task failed with an exception of unknown type";
constexpr std::string_view kSpawnedTaskFailed = "runtime: a spawned task ended with an exception: ";
constexpr std::string_view kNoBlockingThread = "runtime: unable to start a blocking-pool thread: ";

// Threads that serve blocking calls. A call goes to an idle thread when there is one, else to a new thread while
// the cap allows, else it waits in the queue for the next thread that finishes.
class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(BlockingPoolLimits limits) : limits_(limits) {
        limits_.max_threads = std::max(limits_.max_threads, 1u);
    }
    ~BlockingPool() { shutdown(); }

    void submit(Job job) {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            finished.swap(retired_);
            if (stopping_) {
                // Left in the queue: shutdown drops it without running it.
            } else if (idle_ > 0) {
                // Claim one idle thread for this call, so a second call right behind it does not count the same
                // thread as free and wait instead of getting a thread of its own.
                --idle_;
                ++claims_;
                work_ready_.notify_one();
            } else if (threads_.size() < limits_.max_threads) {
                start_thread();
            }
        }
        for (auto& thread : finished)
            thread.join();
    }

    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

    // Lets running calls finish, joins every thread and drops the calls that never started.
    void shutdown() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            work_ready_.notify_all();
            for (auto& [id, thread] : threads_)
                all.push_back(std::move(thread));
            threads_.clear();
            for (auto& thread : retired_)
                all.push_back(std::move(thread));
            retired_.clear();
        }
        for (auto& thread : all)
            thread.join();
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(queue_);
        }
    }

private:
    void start_thread() {
        try {
            std::thread thread([this] { serve(); });
            auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } catch (const std::system_error& error) {
            // With other threads alive the call just waits its turn; with none it would never run.
            if (!threads_.empty()) return;
            std::fprintf(stderr, "%.*s%s\n", int(kNoBlockingThread.size()), kNoBlockingThread.data(), error.what());
            std::abort();
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!queue_.empty() && !stopping_) {
                Job job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job();
                job = nullptr; // the call's captures go before the lock is taken again
                lock.lock();
            }
            if (stopping_ || !wait_for_claim(lock)) break;
        }
        retire();
    }

    // Waits idle until a call claims this thread (true), or until the idle time runs out or the pool stops.
    bool wait_for_claim(std::unique_lock<std::mutex>& lock) {
        ++idle_;
        auto deadline = std::chrono::steady_clock::now() + limits_.idle;
        for (;;) {
            auto status = work_ready_.wait_until(lock, deadline);
            if (claims_ > 0) {
                --claims_;
                return true;
            }
            if (stopping_ || status == std::cv_status::timeout) {
                --idle_;
                return false;
            }
        }
    }

    // Called with the lock held. A thread cannot join itself: the next submit (or shutdown) joins it.
    void retire() {
        auto node = threads_.extract(std::this_thread::get_id());
        if (node) retired_.push_back(std::move(node.mapped()));
    }

    BlockingPoolLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> retired_;
    std::size_t idle_ = 0;   // idle threads that no call has claimed yet
    std::size_t claims_ = 0; // calls that claimed an idle thread which has not woken yet
    bool stopping_ = false;
};

unsigned worker_count(unsigned asked) {
    if (asked > 0) return asked;
    return std::max(std::thread::hardware_concurrency(), 2u);
}

} // namespace

std::string task_failure_text(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string(kTaskFailed) + ": " + error.what();
    } catch (...) {
        return std::string(kTaskFailedUnknown);
    }
    return std::string(kTaskFailed);
}

struct Runtime::Impl {
    Impl(unsigned workers, BlockingPoolLimits limits) : worker_threads(workers), pool(workers), blocking(limits) {}

    unsigned worker_threads;
    asio::thread_pool pool;
    BlockingPool blocking;
};

Runtime::Runtime(unsigned workers, BlockingPoolLimits limits)
    : impl_(std::make_unique<Impl>(worker_count(workers), limits)) {}

Runtime::~Runtime() {
    // Workers first: once they are gone no task can start another blocking call. The blocking calls still running
    // then post their completions to the stopped pool, where they are destroyed with it.
    impl_->pool.stop();
    impl_->pool.join();
    impl_->blocking.shutdown();
}

asio::any_io_executor Runtime::executor() const {
    return impl_->pool.get_executor();
}

unsigned Runtime::workers() const {
    return impl_->worker_threads;
}

std::size_t Runtime::blocking_threads() const {
    return impl_->blocking.threads();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(impl_->pool.get_executor(), std::move(task), [](std::exception_ptr failure) {
        if (!failure) return;
        std::string text = task_failure_text(failure);
        std::fprintf(stderr, "%.*s%s\n", int(kSpawnedTaskFailed.size()), kSpawnedTaskFailed.data(), text.c_str());
    });
}

asio::awaitable<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::submit_blocking(Job job) {
    impl_->blocking.submit(std::move(job));
}

} // namespace fw
