#pragma once
// Which window of an application a computer-use task works on: found through the accessibility tree and the window
// manager's stacking list, and accepted only once it reads the same twice in a row.

#include "framework/json.h"
#include "native/desktop/accessibility.h"
#include "native/desktop/x11_windows.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace native::computer {

inline constexpr auto kSettlingLimit = std::chrono::milliseconds(1500);
inline constexpr auto kSettlingPoll = std::chrono::milliseconds(100);
// How far an accessibility rectangle may lie from a listed window's bounds, in each of x, y, width and height.
inline constexpr double kBoundsTolerancePoints = 1.0;
// A window that draws its own title bar may keep an invisible border for resizing (and shadows) inside its X window
// without telling the window manager; its toolkit then reports the window without that border, the same on every
// side. Wider borders than this are no such border.
inline constexpr double kLargestOwnBorderPoints = 32.0;
// Smaller windows are no task windows (hidden helpers, 1-pixel input-only windows).
inline constexpr double kSmallestWindowPoints = 2.0;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// "{{x, y}, {width, height}}".
std::string rect_text(const Rect& rect);

// The window a task works on. Equal only when all six values are.
struct WindowRecord {
    std::uint32_t id = 0;
    pid_t pid = 0;
    double x = 0, y = 0, width = 0, height = 0;

    bool operator==(const WindowRecord&) const = default;
    fw::json to_json() const;
    // None unless every member is present and a number.
    static std::optional<WindowRecord> from_json(const fw::json& value);
};

// Written by the identification: "focusedBounds" and, when nothing matched, "candidates".
struct WindowDiagnostics {
    std::optional<std::string> focused_bounds;
    std::optional<std::vector<std::pair<std::uint32_t, std::string>>> candidates;
};

// A dictionary as people read it: keys and values in braces, one entry per line.
std::string describe(const fw::json& dictionary);
std::string describe(const WindowDiagnostics& diagnostics);

// One window of the stacking list, as the search sees it.
struct ListedWindow {
    std::uint32_t id = 0;
    pid_t pid = 0;
    bool ordinary = true; // a normal window or dialog: no desktop, dock, panel, menu or notification
    bool on_screen = true;
    std::optional<Rect> bounds; // with the window manager's frame
    std::optional<Rect> client; // the application's own window, without that frame
    std::string title;
};

// What the accessibility bus says of the task window. Toolkits differ in what the rectangle means: the window with
// its frame, the client area without it, or (at 0, 0) the window's size alone, relative to itself.
struct AccessibleWindow {
    Rect rectangle;
    std::optional<std::string> title;
};

// The search of the stacking list (front to back): first among the windows on the screen, then among all. A
// window number other than 0 decides alone; without one, the accessible window must match within the tolerance
// (its rectangle the frame or the client area, or at 0, 0 its size the client's) and, when several windows do, be
// the only one of them with its title; with neither, the frontmost ordinary window of the process is taken. Writes
// "candidates" when nothing matched.
std::optional<WindowRecord> search_window_list(pid_t pid, std::uint32_t window_number,
                                               const std::optional<AccessibleWindow>& accessible,
                                               std::span<const ListedWindow> front_to_back,
                                               WindowDiagnostics* diagnostics);

// The task's process as one operation reads it: its accessible application, found once, and one connection to the
// X server, opened once, for every reading the operation makes. Finding the application asks the accessibility
// bus about every application on it, and a connection costs a handshake: neither changes between the readings of
// one operation. An application not found (not on the bus yet) is looked for again at the next reading.
class TaskProcess {
public:
    explicit TaskProcess(pid_t pid);
    ~TaskProcess();
    TaskProcess(const TaskProcess&) = delete;
    TaskProcess& operator=(const TaskProcess&) = delete;

    pid_t pid() const { return pid_; }
    const desktop::AxElement& application() const;
    // Whether the last identification through this object found a window: when it did not, the application is
    // looked for afresh the next time.
    void found_window(bool found) { refind_ = !found; }
    // The connection, which may be in error (every reading through it then finds nothing), and its screen number.
    xcb_connection_t* connection() const { return connection_; }
    int screen() const { return screen_; }
    // The stacking list the last identification read, for a check that follows it at once: taken, it is gone.
    void keep_listing(std::vector<desktop::WindowInfo> windows) { listing_ = std::move(windows); }
    std::optional<std::vector<desktop::WindowInfo>> take_listing() { return std::exchange(listing_, std::nullopt); }

private:
    pid_t pid_;
    mutable std::optional<desktop::AxElement> application_;
    mutable bool refind_ = false;
    xcb_connection_t* connection_ = nullptr;
    int screen_ = 0;
    std::optional<std::vector<desktop::WindowInfo>> listing_;
};

// The task window of the process: with a title, the one accessible window of exactly that title; without, the
// focused window of the application. None when no window qualifies.
std::optional<WindowRecord> identify_window(pid_t pid, const std::optional<std::string>& title,
                                            WindowDiagnostics* diagnostics);
std::optional<WindowRecord> identify_window(TaskProcess& process, const std::optional<std::string>& title,
                                            WindowDiagnostics* diagnostics);

// Identifies the window until two readings `poll` apart (from the start of one to the start of the next) agree, for
// at most `limit`.
std::optional<WindowRecord> settled_window(pid_t pid, const std::optional<std::string>& title,
                                           WindowDiagnostics& diagnostics,
                                           std::chrono::milliseconds limit = kSettlingLimit,
                                           std::chrono::milliseconds poll = kSettlingPoll);
std::optional<WindowRecord> settled_window(TaskProcess& process, const std::optional<std::string>& title,
                                           WindowDiagnostics& diagnostics,
                                           std::chrono::milliseconds limit = kSettlingLimit,
                                           std::chrono::milliseconds poll = kSettlingPoll);

} // namespace native::computer
