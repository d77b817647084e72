/*
 * Runs one screen recording at a time as a state machine: picking, starting, recording, stopping,
 * then ready or error, and back to idle on discard. Commands carry the identifier given at start,
 * while the platform reports the picked target, the frames and the stream's end. Sampled frames
 * collect as JPEG data URLs until a take hands them over. Timers and stream callbacks can arrive
 * late, so each compares the generation or the stream it was made for with the current one before
 * it acts.
 */
#include "native/workflow/recorder.h"

#include <cmath>
#include <utility>

namespace native::workflow {

namespace {

constexpr const char* kAlreadyOpen = "A recording is already open.";
constexpr const char* kPickerTimedOut = "The screen picker timed out. Try again.";
constexpr const char* kPickerCancelled = "Screen recording was cancelled or unavailable.";
constexpr const char* kCouldNotStart = "macOS could not start recording. Try another window or import a video.";
constexpr const char* kTooFewFrames = "Recording ended before two frames were captured.";

// These texts are both the state that the code compares and the "phase" value that callers
// receive, so changing one changes the replies.
constexpr const char* kIdle = "idle";
constexpr const char* kPicking = "picking";
constexpr const char* kStarting = "starting";
constexpr const char* kRecording = "recording";
constexpr const char* kStopping = "stopping";
constexpr const char* kReady = "ready";
constexpr const char* kError = "error";

} // namespace

fw::json Recorder::status() const {
    fw::json reply = {{"phase", phase_.empty() ? kIdle : phase_}, {"seconds", 0}};
    // Whole seconds, cut rather than rounded: started at 100.0 and asked at 112.9, it reports 12.
    // The count runs from the pick, so it includes the time the stream took to start.
    if (phase_ == kRecording) reply["seconds"] = static_cast<std::int64_t>(std::trunc(platform_.now() - started_));
    if (error_) reply["error"] = *error_;
    return reply;
}

fw::json Recorder::command(const std::string& command, const std::string& identifier) {
    if (command == "start") {
        if (identifier_) return {{"error", kAlreadyOpen}};
        identifier_ = identifier;
        // Set before the picker is shown, because a pick that arrives in any other phase is
        // ignored.
        phase_ = kPicking;
        frames_.clear();
        platform_.show_picker(*this);
        // The generation is captured by value: after a discard it no longer matches, so this timer
        // cannot fail a later recording that is also picking.
        platform_.after(kPickerTimeoutSeconds, [this, generation = generation_] {
            if (generation == generation_ && identifier_ && phase_ == kPicking) {
                detach_picker();
                fail(kPickerTimedOut);
            }
        });
        return {{"phase", kPicking}};
    }
    // A command for another identifier is told idle and leaves the open recording untouched.
    if (!identifier_ || *identifier_ != identifier) return {{"phase", kIdle}};
    if (command == "discard") {
        discard();
        return {{"phase", kIdle}};
    }
    if (command == "stop") {
        finish();
        return status();
    }
    if (command == "take" && phase_ == kReady) {
        // Copied before the discard, which empties the list. Frames can therefore be taken once;
        // before the ready phase, a take just returns the status.
        fw::json frames = frames_;
        discard();
        return {{"frames", std::move(frames)}};
    }
    return status();
}

void Recorder::picked(const CaptureTarget& target) {
    if (phase_ != kPicking) return;
    const capture::PixelSize size = capture::recording_size(target.width, target.height, target.pixels_per_point);
    std::shared_ptr<CaptureStream> stream = platform_.make_stream(*this, target, size);
    // The phase is still picking here, which picker_failed requires before it will report the
    // failure.
    if (!stream) {
        picker_failed();
        return;
    }
    stream_ = stream;
    last_sample_.reset();
    started_ = platform_.now();
    phase_ = kStarting;
    // The callback holds the stream weakly, so a stream that stores it does not keep itself alive.
    // A start that completes after a discard finds a different or empty `stream_` and does
    // nothing.
    stream->start([this, weak = std::weak_ptr<CaptureStream>(stream)](std::optional<std::string> error) {
        auto started = weak.lock();
        if (!started || started != stream_) return;
        if (error) {
            fail(kCouldNotStart);
            detach_picker();
            return;
        }
        phase_ = kRecording;
        platform_.after(kLongestRecordingSeconds, [this, generation = generation_] {
            if (generation == generation_ && identifier_) finish();
        });
    });
}

void Recorder::picker_failed() {
    if (phase_ != kPicking) return;
    detach_picker();
    fail(kPickerCancelled);
}

void Recorder::frame(const CaptureStream* stream, const capture::Image& image, double arrival) {
    if (!stream || stream != stream_.get() || phase_ != kRecording) return;
    // The early frames use one spacing and the later ones another, measured from the last frame
    // kept. The first frame has no predecessor and passes at once.
    const double interval = frames_.size() < kFastFrames ? kFirstFramesIntervalSeconds : kLaterFramesIntervalSeconds;
    if (last_sample_ && arrival - *last_sample_ < interval) return;
    auto url = capture::jpeg_data_url(image, kJpegQuality, kMaxFrameBytes);
    // A frame that does not fit is dropped without moving the clock, so the next one is tried at once.
    if (!url) return;
    std::string text = std::move(*url);
    // Once the list is full, each new frame replaces the last entry, so the opening frames stay
    // and the final one is the most recent.
    if (frames_.size() < kMaxFrames)
        frames_.push_back(std::move(text));
    else
        frames_.back() = std::move(text);
    last_sample_ = arrival;
}

void Recorder::stream_ended(const CaptureStream* stream) {
    if (!stream || stream != stream_.get()) return;
    // Cleared first, so if a stop was already under way its completion no longer matches and
    // cannot mark the recording ready a second time.
    stream_.reset();
    detach_picker();
    if (frames_.size() >= kFastFrames)
        mark_ready();
    else
        fail(kTooFewFrames);
}

void Recorder::detach_picker() {
    platform_.close_picker();
}

void Recorder::mark_ready() {
    phase_ = kReady;
    // Frames that nobody takes are discarded when this time runs out, which also lets a new
    // recording start.
    platform_.after(kReadyLifetimeSeconds, [this, generation = generation_] {
        if (generation == generation_ && identifier_ && phase_ == kReady) discard();
    });
}

void Recorder::finish() {
    if (phase_ != kRecording) return;
    // Leaving the recording phase refuses further frames and makes a second finish harmless, as
    // when the length limit fires just after a stop command.
    phase_ = kStopping;
    std::shared_ptr<CaptureStream> stream = stream_;
    stream->stop([this, weak = std::weak_ptr<CaptureStream>(stream), generation = generation_] {
        auto stopped = weak.lock();
        if (generation != generation_ || !stopped || stopped != stream_) return;
        stream_.reset();
        detach_picker();
        mark_ready();
    });
}

void Recorder::discard() {
    // Detached from `stream_` before it is stopped, so whatever the old stream still reports is
    // ignored.
    std::shared_ptr<CaptureStream> old = std::move(stream_);
    stream_.reset();
    detach_picker();
    if (old) old->stop({});
    identifier_.reset();
    frames_.clear();
    error_.reset();
    phase_ = kIdle;
    // Disarms every timer set for the recording just dropped.
    ++generation_;
}

// The identifier stays set, so a new start is refused until this recording is discarded, and the
// caller can still read the error.
void Recorder::fail(std::string error) {
    phase_ = kError;
    error_ = std::move(error);
}

} // namespace native::workflow
