#pragma once
// Work handed to the main thread, the one that runs the GLib main loop and owns every window and web view.

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace fw {

// Records the calling thread as the main thread. Called once, before the main loop runs.
void set_main_thread();
bool on_main_thread();

// Queues work for the main loop and returns at once, even on the main thread. Work runs in the order it was
// queued. An exception that escapes it is written to standard error and swallowed: it must not unwind through
// the main loop.
void run_on_main(std::function<void()> work);

// Whether no work queued by run_on_main waits to run or is running. Work done at once on the main thread while
// this holds cannot overtake anything queued before it.
bool main_queue_empty();

namespace detail {
void post_to_main(std::move_only_function<void()> work);
}

// Runs fn on the main thread and returns its result, rethrowing what it threw. On the main thread it runs at once;
// elsewhere the calling thread waits, so the main thread must not be waiting for the caller.
template <class F> auto run_on_main_sync(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto answer = task.get_future();
    // A task the loop drops without running breaks the promise, so the wait ends with an exception, not a hang.
    detail::post_to_main([task = std::move(task)]() mutable { task(); });
    return answer.get();
}

} // namespace fw
