#include "framework/main_thread.h"

#include "framework/runtime.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <glib.h>
#include <string_view>
#include <thread>

namespace fw {

namespace {

constexpr std::string_view kMainWorkFailed = "main thread: queued work ended with an exception: ";

std::atomic<std::thread::id> main_thread_id;
// Work queued for the main loop and not yet released: counted up when queued, down once it has run or was dropped.
std::atomic<std::size_t> queued_work{0};

using Work = std::move_only_function<void()>;

gboolean run_work(gpointer data) {
    auto& work = *static_cast<Work*>(data);
    try {
        work();
    } catch (...) {
        std::string text = task_failure_text(std::current_exception());
        std::fprintf(stderr, "%.*s%s\n", int(kMainWorkFailed.size()), kMainWorkFailed.data(), text.c_str());
    }
    return G_SOURCE_REMOVE;
}

void release_work(gpointer data) {
    delete static_cast<Work*>(data);
    queued_work.fetch_sub(1, std::memory_order_release);
}

} // namespace

void set_main_thread() {
    main_thread_id.store(std::this_thread::get_id(), std::memory_order_release);
}

bool on_main_thread() {
    return main_thread_id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void run_on_main(std::function<void()> work) {
    detail::post_to_main(std::move(work));
}

bool main_queue_empty() {
    return queued_work.load(std::memory_order_acquire) == 0;
}

namespace detail {

void post_to_main(std::move_only_function<void()> work) {
    // Idle sources of one priority are dispatched in the order they were added, which keeps the queue FIFO; the
    // default priority puts the work level with input and timers instead of behind them.
    queued_work.fetch_add(1, std::memory_order_relaxed);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), release_work);
}

} // namespace detail

} // namespace fw
