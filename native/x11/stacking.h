#pragma once
// What lies above a window on the screen, in the X server's own stacking order.

#include "native/x11/connection.h"

#include <sys/types.h>
#include <vector>

namespace native::x11 {

struct StackedWindow {
    xcb_window_t id = 0;
    Area area;                      // in root coordinates, its border included
    bool override_redirect = false; // menus, tooltips, notifications: placed by their application, not managed
    pid_t pid = 0;                  // of a popup: its maker by the server's word (0: unknown); else 0
};

// The windows shown above `window`, bottom to top. They are the root's children above the one that holds `window`
// (the window itself, or the window manager's frame around it): managed frames and override-redirect windows alike,
// which the window manager's own stacking list leaves out. Windows that are not shown or draw nothing (input-only)
// are left out. An error when `window` is gone or not shown.
fw::Result<std::vector<StackedWindow>> shown_above(const Connection& connection, xcb_window_t window);

// The same, with where the window that holds `window` lies now: what input at a point of the screen reaches.
struct Stacking {
    Area area; // the root's child that holds `window`, in root coordinates, its border included
    std::vector<StackedWindow> above;
};
fw::Result<Stacking> stacking_of(const Connection& connection, xcb_window_t window);

} // namespace native::x11
