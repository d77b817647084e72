#pragma once
// The single screen-workflow recording: a window or a screen chosen in a picker, recorded for at most 75 seconds
// into at most twelve JPEG frames. Everything here runs on the main thread; the platform (picker, stream, clock,
// timers) comes in through `RecorderPlatform`, so the phases can be driven by tests with a clock of their own.

#include "framework/json.h"
#include "native/capture/image.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace native::workflow {

inline constexpr double kPickerTimeoutSeconds = 45;
inline constexpr double kLongestRecordingSeconds = 75;
inline constexpr double kReadyLifetimeSeconds = 90;
inline constexpr double kFirstFramesIntervalSeconds = 1.0;
inline constexpr double kLaterFramesIntervalSeconds = 6.5;
inline constexpr std::size_t kFastFrames = 2;
inline constexpr int kJpegQuality = 62;
inline constexpr std::size_t kMaxFrameBytes = 115'000;
inline constexpr std::size_t kMaxFrames = 12;
inline constexpr double kFramesPerSecond = 4;

// What the user chose: a window or a whole screen, with its size in points.
struct CaptureTarget {
    enum class Kind { window, screen } kind = Kind::window;
    unsigned long id = 0; // the X window (for a screen: its root window)
    double width = 0;
    double height = 0;
    double pixels_per_point = 1;
};

// A running capture. Frames and the end of the stream are reported to the recorder on the main thread.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Starts delivering frames; `done` gets an error text when it could not start (on the main thread, later).
    virtual void start(std::function<void(std::optional<std::string> error)> done) = 0;
    // Stops delivering; `done` (when given) runs on the main thread once the stream has stopped.
    virtual void stop(std::function<void()> done) = 0;
};

class Recorder;

class RecorderPlatform {
public:
    virtual ~RecorderPlatform() = default;
    // Shows the picker; the recorder hears of the choice through `Recorder::picked` or `Recorder::picker_failed`.
    virtual void show_picker(Recorder& recorder) = 0;
    virtual void close_picker() = 0;
    // A stream of `target` at `size`, reporting through `Recorder::frame` and `Recorder::stream_ended` with itself
    // as the stream; none when it cannot be made.
    virtual std::shared_ptr<CaptureStream> make_stream(Recorder& recorder, const CaptureTarget& target,
                                                       capture::PixelSize size) = 0;
    // Seconds of a monotonic clock.
    virtual double now() = 0;
    // Runs `work` on the main thread after `seconds`.
    virtual void after(double seconds, std::function<void()> work) = 0;
};

class Recorder {
public:
    explicit Recorder(RecorderPlatform& platform) : platform_(platform) {}

    // The command interpreter: "start", "status", "stop", "take" or "discard" for the recording `identifier`.
    fw::json command(const std::string& command, const std::string& identifier);

    // Picker callbacks; they count only while the phase is "picking".
    void picked(const CaptureTarget& target);
    void picker_failed();
    // Stream callbacks; they count only for the current stream.
    void frame(const CaptureStream* stream, const capture::Image& image, double arrival);
    void stream_ended(const CaptureStream* stream);

    const std::string& phase() const { return phase_; }

private:
    fw::json status() const;
    void detach_picker();
    void mark_ready();
    void finish();
    void discard();
    void fail(std::string error);

    RecorderPlatform& platform_;
    std::optional<std::string> identifier_;
    std::string phase_;
    std::optional<std::string> error_;
    std::shared_ptr<CaptureStream> stream_;
    std::vector<std::string> frames_;
    double started_ = 0;
    std::optional<double> last_sample_;
    // Raised on every discard, so callbacks of an earlier recording with the same identifier are told apart.
    std::uint64_t generation_ = 0;
};

} // namespace native::workflow
