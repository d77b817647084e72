#pragma once
// Turning the GLib main loop inside a timed part: blocking for events, never sleeping, so a wait ends as soon as what
// it waits for has happened.

#include <chrono>
#include <functional>
#include <glib.h>

namespace bench_support {

// Runs the default main context, blocking for events, until `done` holds or `limit` passes.
inline bool run_loop_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    bool timed_out = false;
    guint guard = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(guard);
    return done();
}

} // namespace bench_support
