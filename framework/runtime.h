#pragma once
// The task runtime: a fixed set of worker threads that run coroutines, and an elastic pool of threads for calls
// that block (native calls, modal alerts, waits on other threads). A coroutine hands a blocking call to the pool
// and gives up its worker until the call returns, so a long wait never holds up other tasks.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace fw {

// Blocking calls are mostly waits for the user or for another thread, so the pool may grow far beyond the number
// of processors; the cap only stops a runaway from exhausting the process's threads. Beyond it, calls queue.
inline constexpr unsigned kMaxBlockingThreads = 512;
// A blocking thread that found no work for this long ends; the next call starts a fresh one.
inline constexpr std::chrono::milliseconds kBlockingThreadIdle = std::chrono::seconds(10);

struct BlockingPoolLimits {
    unsigned max_threads = kMaxBlockingThreads;
    std::chrono::milliseconds idle = kBlockingThreadIdle;
};

// The text that stands for a task or blocking call that ended with an exception instead of a result.
std::string task_failure_text(const std::exception_ptr& failure);

class Runtime {
public:
    // workers = 0: one per processor, at least two.
    explicit Runtime(unsigned workers = 0, BlockingPoolLimits limits = {});
    // Stops the workers (suspended tasks are destroyed, which runs their destructors), waits for the blocking calls
    // that are already running and drops the ones that have not started.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;
    unsigned workers() const;
    // Threads of the blocking pool that exist right now, busy or idle.
    std::size_t blocking_threads() const;

    // Starts a task that nothing waits for. An exception that escapes it is written to standard error and
    // swallowed, so one failed task never ends the process. Safe from any thread.
    void spawn(asio::awaitable<void> task);

    // Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor (the workers, for the
    // tasks of this runtime) with fn's result, or rethrows what fn threw.
    // g++ 12 may destroy a lambda twice when it is built inside the co_await expression and captures by copy or
    // move; build such a callable first (a named local, or a plain function that returns it) and move it in.
    template <class F> auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

    // Suspends the awaiting coroutine without holding a thread.
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

private:
    using Job = std::move_only_function<void()>;
    void submit_blocking(Job job);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// What a blocking call hands back across threads: its value, or nothing for void (and when it threw).
template <class R> struct BlockingOutcome { using type = std::optional<R>; };
template <> struct BlockingOutcome<void> { using type = std::optional<std::monostate>; };

} // namespace detail

template <class F> auto Runtime::blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "a blocking call hands its result to another thread: return a value");
    using Outcome = typename detail::BlockingOutcome<R>::type;

    auto initiate = [this](auto handler, F call) {
        auto resume_on = asio::get_associated_executor(handler, executor());
        submit_blocking([handler = std::move(handler), call = std::move(call), resume_on]() mutable {
            std::exception_ptr failure;
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<R>) {
                    call();
                    outcome.emplace();
                } else {
                    outcome.emplace(call());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Never resume the coroutine here: it would then run on the blocking thread.
            asio::post(resume_on, [handler = std::move(handler), failure, outcome = std::move(outcome)]() mutable {
                std::move(handler)(failure, std::move(outcome));
            });
        });
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

} // namespace fw
