#pragma once
// "observe": a screenshot of the task window, scaled and JPEG-encoded, with the words recognised in it.

#include "framework/json.h"
#include "framework/result.h"
#include "native/capture/image.h"
#include "native/computer/window_identity.h"
#include "native/x11/stacking.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace native::computer {

inline constexpr int kLongestScreenshotSide = 1280;
inline constexpr int kJpegQuality = 65;
inline constexpr std::size_t kLargestJpegBytes = 900'000;
inline constexpr auto kWindowCaptureWait = std::chrono::seconds(8);
inline constexpr auto kCaptureToolWait = std::chrono::seconds(8);
inline constexpr auto kCaptureToolPoll = std::chrono::milliseconds(20);
// The orb sits this far in from the window's right and top edges.
inline constexpr double kOrbInsetPoints = 28;

// Codes of the window capture: 0 when it was not tried, −1 when the window cannot be captured (gone, not shown, not
// the process's), −2 when it gave no image.
inline constexpr long kCaptureNotTried = 0;
inline constexpr long kCaptureNotCapturable = -1;
inline constexpr long kCaptureNoImage = -2;

struct WindowCapture {
    long code = kCaptureNotTried;
    std::optional<capture::Image> image;
    bool timed_out = false;
    bool covered = false; // every shown pixel of the window lay under other windows: no other way may picture it
};

struct ToolCapture {
    bool folder_failed = false;
    std::optional<std::vector<std::uint8_t>> bytes; // none: not launched, timed out, failed or unreadable
};

// The ways to a picture of the window, tried in this order until one gives an image.
struct CaptureLadder {
    std::function<WindowCapture()> window;                   // the window itself
    std::function<std::optional<capture::Image>()> by_title; // the area of the window of the task's title
    std::function<ToolCapture()> tool;                       // the screenshot tool, when one is installed
    // Blanks what covers the window in the tool's picture; false when nothing of the window is left or the picture
    // cannot be matched to the screen. None: the picture is taken as it is.
    std::function<bool(capture::Image&)> hide_covered;
};

// Whether a window above the task window may show in its picture. Managed windows never do: another application's
// window, or another window of the same application, is not the window the user approved. An override-redirect
// window (a menu, tooltip or list that its application places itself) may when the task's process made it, by the
// X server's word: its menus open over its window and are part of what it shows; and when it is this program's orb,
// known by its window number, which shows nothing of any application. Every other one is blanked, and so is one
// whose maker the server cannot name, whatever process it says it belongs to.
bool may_show_over_target(const x11::StackedWindow& above, pid_t target_pid, std::uint32_t orb_window);

// The picture, or the failure text of the observation.
fw::Result<capture::Image> run_capture_ladder(const CaptureLadder& ladder, bool titled, const WindowRecord& window);

// The ladder of the real display for this window.
CaptureLadder display_ladder(const WindowRecord& window, const std::optional<std::string>& title);

// The longer side at most 1280 pixels, never enlarged; each side at least 1.
capture::PixelSize screenshot_size(int width, int height);

// "data:image/jpeg;base64,…" of the scaled picture, or "The screenshot is too large.".
fw::Result<std::string> jpeg_data_url(const capture::Image& scaled);

// The whole operation after the window is settled.
fw::json observe(pid_t pid, const std::optional<std::string>& title, const WindowRecord& window,
                 std::uint64_t generation);

} // namespace native::computer
