#pragma once
// "observe": a screenshot of the task window, scaled and JPEG-encoded, with the words recognised in it.

#include "framework/json.h"
#include "framework/result.h"
#include "native/capture/image.h"
#include "native/computer/window_identity.h"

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
};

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
