/*
 * Turns one window record into a JSON answer holding a JPEG data URL and the words found in the
 * picture, or an error text. observe() queues the orb's move, runs the capture ladder, checks a
 * titled window's identity again, and only then scales, encodes and reads text. The ladder goes
 * from a direct X11 grab to a grab by title and then to an external tool, stopping early on a
 * timeout or when the window is wholly covered. The grabs and the tool's picture share one rule,
 * may_show_over_target, for which overlying windows may stay visible. Each X11 step opens its own
 * connection, so the bounded capture thread shares none with its caller.
 */
#include "native/computer/observe.h"

#include "native/capture/x11_grab.h"
#include "native/computer/orb.h"
#include "native/computer/text_recognition.h"
#include "native/desktop/x11_windows.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <glib.h>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to the spawned tool, which finds the X display through the DISPLAY variable in it.
extern char** environ;

namespace native::computer {

namespace {

constexpr std::string_view kScreenRecordingNeeded =
    "Enable Screen Recording for Q0RV in macOS settings for screenshots "
    "and visual input. Accessible controls are still available.";
constexpr std::string_view kCaptureTimedOut = "The window screenshot timed out. Observe again.";
constexpr std::string_view kNoPrivateFolder = "Could not create a private screenshot directory.";
constexpr std::string_view kNotDecoded = "The screenshot could not be decoded.";
constexpr std::string_view kChangedDuringCapture = "The approved window changed during capture.";
constexpr std::string_view kTooLarge = "The screenshot is too large.";

// ImageMagick's window grabber: writes the picture of one window by its number.
constexpr const char* kCaptureTool = "/usr/bin/import";
constexpr int kSmallestImagePixels = 2;

// Window records come from the window list, whose geometry is X's 16-bit coordinates; anything beyond is no window.
int coordinate(double value) {
    // Clamping comes before rounding so that the cast to int cannot overflow: 40000.0 becomes
    // 32767.
    return static_cast<int>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}
// A negative size becomes 0 rather than wrapping or reaching the grab as a negative side.
int side(double value) {
    return static_cast<int>(std::lround(std::clamp(value, 0.0, 65535.0)));
}

capture::Area area_of(const WindowRecord& window) {
    return {coordinate(window.x), coordinate(window.y), side(window.width), side(window.height)};
}

// Both sides must reach the minimum: a 1 by 500 picture counts as no picture.
bool big_enough(const capture::Image& image) {
    return image.width >= kSmallestImagePixels && image.height >= kSmallestImagePixels;
}

// The orb's id is read once, when the predicate is built, so one capture judges every overlying
// window against the same orb. Everything is captured by value, so the predicate may outlive this
// call.
capture::MayShow may_show_over(pid_t target_pid) {
    return [target_pid, orb = orb_window_id()](const x11::StackedWindow& above) {
        return may_show_over_target(above, target_pid, orb);
    };
}

// The window's own picture: what the screen shows of its frame, less what other windows lay over it, read on a
// connection of its own.
WindowCapture capture_window(const WindowRecord& window) {
    // The code starts as kCaptureNotTried and keeps that value when no connection opens; the
    // ladder then goes on to its other ways.
    WindowCapture result;
    auto connection = x11::Connection::open();
    if (!connection) return result;
    // The window must still be shown and belong to the target process.
    bool found = false;
    // Id and process must both match, because an X window id can be used again by another client
    // once its window is gone.
    for (const auto& listed : desktop::list_windows(connection->get(), connection->screen_number()))
        if (listed.id == window.id && listed.pid == window.pid && !listed.hidden) found = true;
    if (!found || !capture::window_area(*connection, window.id)) {
        result.code = kCaptureNotCapturable;
        return result;
    }
    auto picture = capture::grab_window(*connection, window.id, area_of(window), may_show_over(window.pid));
    if (!picture || !big_enough(picture->image) || !picture->shown) {
        result.code = kCaptureNoImage;
        // Set only when a grab succeeded and showed nothing of the window. A failed grab leaves it
        // false, so the ladder may still try the other ways.
        result.covered = picture && !picture->shown;
        return result;
    }
    result.image = std::move(picture->image);
    return result;
}

// A wait the X server could stretch (a grab by another client) is bounded: the capture runs on a thread of its
// own, and a late result is dropped with it. Nothing the capture throws may end that thread: it ends the process.
WindowCapture capture_window_bounded(const WindowRecord& window) {
    // Shared between the caller and the thread: after a timeout the caller returns while the
    // thread may still be running, and the promise must live until the thread sets it. The window
    // record is copied into the thread for the same reason.
    auto promise = std::make_shared<std::promise<WindowCapture>>();
    std::future<WindowCapture> future = promise->get_future();
    std::thread([promise, window] {
        WindowCapture result;
        try {
            result = capture_window(window);
        } catch (...) {
            result = WindowCapture{kCaptureNoImage};
        }
        promise->set_value(std::move(result));
    }).detach();
    // A future taken from a promise does not block when destroyed, unlike one from std::async, so
    // returning on timeout really leaves the thread behind.
    if (future.wait_for(kWindowCaptureWait) != std::future_status::ready) {
        WindowCapture timed_out;
        timed_out.timed_out = true;
        return timed_out;
    }
    return future.get();
}

std::optional<capture::Image> capture_by_title(pid_t pid, const std::string& title) {
    auto connection = x11::Connection::open();
    if (!connection) return std::nullopt;
    for (const auto& listed : desktop::list_windows(connection->get(), connection->screen_number())) {
        // Matches process and title, not the window id. The first shown match decides: if its grab
        // fails, later windows with the same title are not tried.
        if (listed.pid != pid || listed.title != title || listed.hidden) continue;
        capture::Area area{listed.x, listed.y, static_cast<int>(listed.width), static_cast<int>(listed.height)};
        auto picture = capture::grab_window(*connection, listed.id, area, may_show_over(pid));
        if (picture && picture->shown && big_enough(picture->image)) return std::move(picture->image);
        return std::nullopt;
    }
    return std::nullopt;
}

// The screenshot tool pictures the window itself, without its frame, at a moment of its own: what covers the window
// is read right after and blanked. A picture of another size than the window cannot be matched to the screen.
bool hide_covered_in_tool_picture(const WindowRecord& window, capture::Image& picture) {
    auto connection = x11::Connection::open();
    if (!connection) return false;
    auto area = capture::window_area(*connection, window.id);
    // The sizes must be equal because the covered areas are placed by screen position: a picture
    // that included a frame, say 810 by 630 for an 800 by 600 window, would be blanked in the
    // wrong places.
    if (!area || area->width != picture.width || area->height != picture.height) return false;
    auto covered = capture::covering_areas(*connection, window.id, may_show_over(window.pid));
    if (!covered) return false;
    return capture::blank_covered(picture, *area, *covered, connection->screen_area()) > 0;
}

std::string folder_name() {
    gchar* uuid = g_uuid_string_random();
    std::string name = std::string("q0rv-capture-") + uuid;
    g_free(uuid);
    return name;
}

ToolCapture capture_with_tool(std::uint32_t window_number) {
    ToolCapture result;
    std::error_code no_temporary;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(no_temporary);
    if (no_temporary) {
        result.folder_failed = true;
        return result;
    }
    // mkdir fails when the name already exists, so going on means that the folder was newly made
    // by this call.
    std::filesystem::path folder = temporary / folder_name();
    // 0700 and no intermediate folders: the picture is nobody else's to read.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        result.folder_failed = true;
        return result;
    }
    // ImageMagick picks the output format from the extension; run_capture_ladder decodes the bytes
    // as JPEG, so the two must agree.
    const std::string output = (folder / "window.jpg").string();
    const std::string number = std::to_string(window_number);
    std::vector<std::string> arguments = {kCaptureTool, "-silent", "-window", number, output};
    // These pointers lead into the strings of `arguments`, which must not change or be destroyed
    // before posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    bool succeeded = false;
    if (posix_spawn(&child, kCaptureTool, &actions, nullptr, argv.data(), environ) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + kCaptureToolWait;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the tool still runs, so the loop can watch the
        // deadline: at 20 ms a poll, about 400 polls within 8 seconds.
        while (true) {
            pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) {
                succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                break;
            }
            // An interrupted call is simply tried again after the sleep; any other error means
            // that there is no child left to wait for.
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kCaptureToolPoll);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (succeeded) {
        std::ifstream file(output, std::ios::binary);
        if (file) result.bytes.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) result.bytes.reset();
    }
    std::error_code ignored;
    // The picture lives on only in result.bytes. An error here is ignored, so a failed cleanup
    // does not cost the caller the picture.
    std::filesystem::remove_all(folder, ignored);
    return result;
}

} // namespace

bool may_show_over_target(const x11::StackedWindow& above, pid_t target_pid, std::uint32_t orb_window) {
    if (!above.override_redirect) return false;
    // The zero checks keep unknown values from matching: orb 0 stands for no orb, and a window
    // without a known process must not equal a target pid of 0.
    return (orb_window != 0 && above.id == orb_window) || (above.pid > 0 && above.pid == target_pid);
}

fw::Result<capture::Image> run_capture_ladder(const CaptureLadder& ladder, bool titled, const WindowRecord& window) {
    // The code is the first capture's, even when a later way was the one that failed, because only
    // that way yields a code.
    auto not_captured = [&](long code) {
        return fw::fail("macOS could not capture this window (ScreenCaptureKit " + std::to_string(code) +
                        "; system capture unavailable; window " + describe(window.to_json()) + ").");
    };
    WindowCapture first = ladder.window();
    // A timeout ends the ladder: the title grab of display_ladder runs on the caller's thread
    // without a bound, so it is reached only after the first capture came back in time.
    if (first.timed_out) return fw::fail(std::string(kCaptureTimedOut));
    if (first.image) return std::move(*first.image);
    // Every other way would picture the same covered window.
    if (first.covered) return not_captured(first.code);
    if (titled)
        if (auto image = ladder.by_title()) return std::move(*image);
    ToolCapture tool = ladder.tool();
    if (tool.folder_failed) return fw::fail(std::string(kNoPrivateFolder));
    if (!tool.bytes) return not_captured(first.code);
    auto decoded = capture::decode_jpeg(*tool.bytes);
    if (!decoded || !big_enough(*decoded)) return fw::fail(std::string(kNotDecoded));
    // An empty function skips the blanking. A false answer drops the picture, so one that could
    // not be matched to the screen is not returned.
    if (ladder.hide_covered && !ladder.hide_covered(*decoded)) return not_captured(first.code);
    return std::move(*decoded);
}

// The lambdas copy the record and the title, so the ladder may be kept after the arguments are
// gone.
CaptureLadder display_ladder(const WindowRecord& window, const std::optional<std::string>& title) {
    return CaptureLadder{
        [window] { return capture_window_bounded(window); },
        [window, title] { return title ? capture_by_title(window.pid, *title) : std::nullopt; },
        [window] { return capture_with_tool(window.id); },
        [window](capture::Image& picture) { return hide_covered_in_tool_picture(window, picture); },
    };
}

capture::PixelSize screenshot_size(int width, int height) {
    // A 2560 by 1440 picture gets scale 0.5 and becomes 1280 by 720; 800 by 600 keeps scale 1. The
    // 1 in the inner max avoids dividing by zero for an empty picture. The outer max below matters
    // for thin ones: 10000 by 3 gives a height of 0.384, cut to 0 and raised to 1.
    const double scale = std::min(1.0, double(kLongestScreenshotSide) / std::max({width, height, 1}));
    return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

fw::Result<std::string> jpeg_data_url(const capture::Image& scaled) {
    auto url = capture::jpeg_data_url(scaled, kJpegQuality, kLargestJpegBytes);
    if (!url) return fw::fail(std::string(kTooLarge));
    return std::move(*url);
}

fw::json observe(pid_t pid, const std::optional<std::string>& title, const WindowRecord& window,
                 std::uint64_t generation) {
    auto failure = [](std::string_view text) { return fw::json{{"error", text}}; };
    // For a window at x 100, y 50 of 800 by 600 the orb goes to 872, 78. A window narrower than 28
    // gets it at its left edge, and one lower than 56 at half its height.
    const double orb_x = window.x + std::max(window.width - kOrbInsetPoints, 0.0);
    const double orb_y = window.y + std::min(window.height * 0.5, kOrbInsetPoints);
    // Queued before anything can fail, so the orb moves even when the observation then ends in an
    // error.
    queue_orb_move(window.id, generation, orb_x, orb_y, true);

    if (!desktop::x11_display_available()) return failure(kScreenRecordingNeeded);
    auto image = run_capture_ladder(display_ladder(window, title), title.has_value(), window);
    if (!image) return failure(image.error());
    // Looked up again after the picture was taken: if the title now leads to another window or
    // record, the picture is dropped. Without a title this check is skipped.
    if (title && identify_window(pid, title, nullptr) != window) return failure(kChangedDuringCapture);

    // The size must be read here, since the next line moves the image away.
    capture::PixelSize size = screenshot_size(image->width, image->height);
    capture::Image scaled = capture::scaled(std::move(*image), size.width, size.height);
    auto url = jpeg_data_url(scaled);
    if (!url) return failure(url.error());
    // Text is read from the scaled picture, the same one that was encoded, not from the full-size
    // capture.
    return fw::json{{"window", window.to_json()}, {"image", *url}, {"textTargets", text_targets(scaled)}};
}

} // namespace native::computer
