#pragma once
// Turning the main loop from a test: until something holds, for a fixed time, and finding a shown window of ours.

#include <chrono>
#include <functional>
#include <glib.h>
#include <thread>

typedef struct _GtkWidget GtkWidget;

namespace testing_support {

// Turns the loop until `done` holds or `limit` passes; false on time-out.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Turns the loop for `duration`, so work on its way arrives (or is seen not to).
inline void pump_for(std::chrono::steady_clock::duration duration) {
    pump_until([] { return false; }, duration);
}

// The last shown top-level window in GTK's list for which `matches` holds, or null (tests/support/main_loop.cpp).
GtkWidget* visible_toplevel(const std::function<bool(GtkWidget*)>& matches);

} // namespace testing_support
