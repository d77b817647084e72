#pragma once
// Synthetic pointer input for GTK windows of the test process: events built as the X server would send them.

#include <functional>
#include <gtk/gtk.h>

namespace testing_support {

// A move of the pointer to (x, y) of `window`, then a press and a release of `button` there. Each event is handed to
// `deliver`, which sends it on and frees it.
void click_events(GdkWindow* window, double x, double y, guint button, const std::function<void(GdkEvent*)>& deliver);

} // namespace testing_support
