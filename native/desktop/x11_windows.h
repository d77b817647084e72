#pragma once
// The top-level windows of the X display: from the window manager's EWMH client list, or, when no window manager
// publishes one, from the root window's mapped children. The window number is the X window id.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct xcb_connection_t;

namespace native::desktop {

struct WindowInfo {
    std::uint32_t id = 0;
    pid_t pid = 0;              // the process that made it, by the X server's word; 0 when it cannot say
    std::string title;          // _NET_WM_NAME, else WM_NAME
    std::string application_id; // _GTK_APPLICATION_ID
    std::string class_name;     // WM_CLASS: the instance name
    std::string class_class;    // WM_CLASS: the class
    std::string type;           // the first _NET_WM_WINDOW_TYPE atom's name; empty when unset
    // Bounds in root coordinates, the window manager's frame extents included.
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool focused = false; // the window manager's active window
    bool hidden = false;  // minimised (_NET_WM_STATE_HIDDEN): in the list, but not on the screen
};

// Whether an X display can be opened ($DISPLAY): on X11 every client may read the screen.
bool x11_display_available();

// Front to back. Empty when no display can be opened ($DISPLAY).
std::vector<WindowInfo> list_windows();
// The same, read on a connection the caller holds open, for the screen of that number.
std::vector<WindowInfo> list_windows(xcb_connection_t* connection, int screen_number);
// Where one window lies now, as a listing gives it (x, y, width and height with the frame; only those and the id
// are filled in); none when it is gone.
std::optional<WindowInfo> read_bounds(xcb_connection_t* connection, int screen_number, std::uint32_t window);

} // namespace native::desktop
