// The recording's phases, timers, refusals and frame selection, driven with a clock, timers, a picker and streams
// of the test's own.

#include "native/workflow/recorder.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using fw::json;
using native::capture::Image;
using native::workflow::CaptureStream;
using native::workflow::CaptureTarget;
using native::workflow::Recorder;

// Drives the recorder through its whole life without a screen or real time: start opens a picker,
// a choice creates a stream, the stream's start and stop callbacks move the phase on, and take or
// discard ends the recording. The fake platform holds the clock and the pending timers, and the
// fake stream holds the recorder's callbacks until a test calls them. Tests therefore decide when
// each outside event happens and read the result from the command replies or the phase. The last
// test checks the recording size calculation by itself.
constexpr const char* kId = "0123456789abcdef0123456789abcdef0123";
constexpr const char* kOtherId = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// Nothing completes by itself: start and stop just store the callback, so a test can look at the
// phase in between. Calling start_done with nullopt reports success and with a string reports
// failure. stop_done stays empty until stop has been called, and invoking an empty std::function
// throws.
class FakeStream final : public CaptureStream {
public:
    void start(std::function<void(std::optional<std::string>)> done) override { start_done = std::move(done); }
    void stop(std::function<void()> done) override {
        ++stops;
        stop_done = std::move(done);
    }
    std::function<void(std::optional<std::string>)> start_done;
    std::function<void()> stop_done;
    int stops = 0;
};

class FakePlatform final : public native::workflow::RecorderPlatform {
public:
    void show_picker(Recorder&) override {
        ++pickers_shown;
        picker_open = true;
    }
    void close_picker() override { picker_open = false; }
    // A refusal leaves last pointing at the stream from an earlier call, so a test that refuses
    // streams must not read last as the new one.
    std::shared_ptr<CaptureStream> make_stream(Recorder&, const CaptureTarget&,
                                               native::capture::PixelSize size) override {
        sizes.push_back(size);
        if (!streams_work) return nullptr;
        last = std::make_shared<FakeStream>();
        return last;
    }
    double now() override { return clock; }
    // Timers are keyed by absolute due time, and a multimap keeps those due at the same moment in
    // the order they were added. There is no way to cancel one, so a timer from a finished phase
    // still fires and the recorder has to ignore it.
    void after(double seconds, std::function<void()> work) override {
        timers.emplace(clock + seconds, std::move(work));
    }

    // Moves the clock on, running the timers that come due in order.
    void advance(double seconds) {
        const double until = clock + seconds;
        // The first timer is looked up afresh on each pass, because the work may add timers that
        // also fall due before until. A timer due exactly at until runs too.
        while (!timers.empty() && timers.begin()->first <= until) {
            auto due = timers.begin();
            // The clock stands at the due time while the work runs, so a timer set from inside it
            // counts from there. With the clock at 1044.9, a timer due at 1045 and advance(45),
            // the work sees 1045 and the clock ends at 1089.9.
            clock = due->first;
            auto work = std::move(due->second);
            // The work is moved out and its entry erased before the call, so the callback is free
            // to change the map or advance the clock without meeting its own entry again.
            timers.erase(due);
            work();
        }
        clock = until;
    }

    double clock = 1000;
    std::multimap<double, std::function<void()>> timers;
    std::shared_ptr<FakeStream> last;
    std::vector<native::capture::PixelSize> sizes;
    bool streams_work = true;
    bool picker_open = false;
    int pickers_shown = 0;
};

Image plain(int width = 64, int height = 48) {
    return Image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0x80)};
}

// Random pixels do not compress: at this size the JPEG is far above the frame limit.
Image noise() {
    // The fixed seed gives the same bytes on each run, so whether this image exceeds the limit
    // does not vary between runs.
    Image image{1000, 650, std::vector<std::uint8_t>(1000 * 650 * 4)};
    std::mt19937 random(7);
    for (auto& byte : image.pixels)
        byte = static_cast<std::uint8_t>(random());
    return image;
}

// The members are public because the ending functions in one test's table reach them through a
// RecorderPhases reference, which protected access would not allow from the derived test class.
class RecorderPhases : public ::testing::Test {
public:
    json run(const std::string& command, const std::string& id = kId) { return recorder.command(command, id); }
    // start → picked → started: a recording in phase "recording".
    void record() {
        ASSERT_EQ(run("start"), json({{"phase", "picking"}}));
        recorder.picked({CaptureTarget::Kind::window, 42, 800, 600, 1});
        ASSERT_TRUE(platform.last);
        platform.last->start_done(std::nullopt);
        ASSERT_EQ(recorder.phase(), "recording");
    }
    // The time is an absolute clock value, not a delay. Timers due by then run first, so a frame
    // delivered past the 75-second limit would meet a recording that is already stopping.
    void deliver(double at, const Image& image = plain()) {
        platform.advance(at - platform.clock);
        recorder.frame(platform.last.get(), image, platform.clock);
    }
    // A successful take also forgets the recording, so this can be asked once per recording. A
    // reply without frames, such as idle, counts as 0.
    std::size_t frames_taken() {
        json taken = run("take");
        return taken.contains("frames") ? taken["frames"].size() : 0;
    }

    // The platform has to be declared before the recorder: members are built in this order and
    // destroyed in reverse, so the recorder's reference stays valid for its whole life.
    FakePlatform platform;
    Recorder recorder{platform};
};

TEST_F(RecorderPhases, RepliesAndRefusalsAroundOneRecording) {
    EXPECT_EQ(run("status"), json({{"phase", "idle"}})) << "nothing open: every command but start is idle";
    EXPECT_EQ(run("start"), json({{"phase", "picking"}}));
    EXPECT_TRUE(platform.picker_open);
    EXPECT_EQ(run("start", kOtherId), json({{"error", "A recording is already open."}}));
    EXPECT_EQ(run("start"), json({{"error", "A recording is already open."}}));
    EXPECT_EQ(run("status", kOtherId), json({{"phase", "idle"}}));
    EXPECT_EQ(run("take", kOtherId), json({{"phase", "idle"}}));
    EXPECT_EQ(run("discard", kOtherId), json({{"phase", "idle"}}));
    EXPECT_EQ(run("status"), json({{"phase", "picking"}, {"seconds", 0}})) << "another id changed nothing";
    // Stop and take are no errors while the picker is open. They report the current phase and
    // leave it alone, and discard is what closes the picker and frees the slot.
    EXPECT_EQ(run("stop"), json({{"phase", "picking"}, {"seconds", 0}}));
    EXPECT_EQ(run("take"), json({{"phase", "picking"}, {"seconds", 0}}));
    EXPECT_EQ(run("discard"), json({{"phase", "idle"}}));
    EXPECT_FALSE(platform.picker_open);
    EXPECT_EQ(run("status"), json({{"phase", "idle"}}));
    EXPECT_EQ(run("start", kOtherId), json({{"phase", "picking"}})) << "a discarded recording frees the slot";
}

TEST_F(RecorderPhases, PickerEndingsBecomeErrorsThatKeepTheRecordingUntilDiscarded) {
    struct Case {
        std::string name;
        // Each ending starts with the picker open for 44.9 seconds, just short of its 45-second
        // limit. The time-out row then advances past that limit, while the others fail at once.
        std::function<void(RecorderPhases&)> ending;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](RecorderPhases& t) { t.recorder.picker_failed(); },
         "Screen recording was cancelled or unavailable."},
        {"no choice in 45 seconds", [](RecorderPhases& t) { t.platform.advance(45); },
         "The screen picker timed out. Try again."},
        {"a stream that cannot be made",
         [](RecorderPhases& t) {
             // Streams are refused for this one choice and allowed again right after, since the
             // next row uses the same platform and needs a stream to fail on starting.
             t.platform.streams_work = false;
             t.recorder.picked({CaptureTarget::Kind::screen, 1, 1920, 1080, 1});
             t.platform.streams_work = true;
         },
         "Screen recording was cancelled or unavailable."},
        {"a stream that cannot start",
         [](RecorderPhases& t) {
             t.recorder.picked({CaptureTarget::Kind::screen, 1, 1920, 1080, 1});
             t.platform.last->start_done(std::string("no"));
         },
         "macOS could not start recording. Try another window or import a video."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("start"), json({{"phase", "picking"}}));
        platform.advance(44.9);
        EXPECT_EQ(recorder.phase(), "picking");
        c.ending(*this);
        EXPECT_EQ(run("status"), json({{"phase", "error"}, {"seconds", 0}, {"error", c.error}}));
        EXPECT_FALSE(platform.picker_open);
        EXPECT_EQ(run("start", kOtherId), json({{"error", "A recording is already open."}}));
        // In the rows that failed early the 45-second picker timer is still pending and fires
        // during this wait. It must not disturb the error, and it is used up before the next row
        // starts.
        platform.advance(200);
        EXPECT_EQ(recorder.phase(), "error") << "an error stays until discarded";
        EXPECT_EQ(run("discard"), json({{"phase", "idle"}}));
    }
    // A late picker answer after the error changes nothing.
    recorder.picker_failed();
    EXPECT_EQ(run("status"), json({{"phase", "idle"}}));
}

TEST_F(RecorderPhases, ARecordingStopsAfter75SecondsAndIsForgottenAfter90MoreSeconds) {
    ASSERT_EQ(run("start"), json({{"phase", "picking"}}));
    platform.advance(10);
    recorder.picked({CaptureTarget::Kind::window, 42, 800, 600, 1});
    EXPECT_EQ(run("status"), json({{"phase", "starting"}, {"seconds", 0}}));
    platform.advance(0.8);
    platform.last->start_done(std::nullopt);
    // The clock is now 1013.3 and the stream was created at 1010, so 3.3 seconds are reported as
    // 3. Counting from the start command would give 13.
    platform.advance(2.5);
    EXPECT_EQ(run("status"), json({{"phase", "recording"}, {"seconds", 3}}))
        << "seconds count from the stream's creation";
    platform.advance(40); // the picker's 45 seconds have passed: its timer must not touch a recording
    EXPECT_EQ(recorder.phase(), "recording");
    deliver(platform.clock);
    deliver(platform.clock + 1);
    // The 75 seconds run from the start's completion, at 1010.8 on this clock.
    platform.advance(1085.8 - platform.clock - 0.01);
    EXPECT_EQ(recorder.phase(), "recording");
    platform.advance(0.02);
    EXPECT_EQ(run("status"), json({{"phase", "stopping"}, {"seconds", 0}}));
    EXPECT_EQ(run("take"), json({{"phase", "stopping"}, {"seconds", 0}}));
    // Reaching the limit only asks the stream to stop. The recording becomes ready once the stream
    // confirms it, and the following two advances, to 1175.71 and 1175.91, fall on either side of
    // the 90 seconds.
    platform.last->stop_done();
    EXPECT_EQ(recorder.phase(), "ready");
    platform.advance(89.9);
    EXPECT_EQ(recorder.phase(), "ready");
    platform.advance(0.2);
    EXPECT_EQ(run("status"), json({{"phase", "idle"}}));
    EXPECT_EQ(run("start", kOtherId), json({{"phase", "picking"}}));
}

TEST_F(RecorderPhases, StopAndTheSystemEndingTheStreamReachReadyOrError) {
    // The minimum of two frames applies only when the system ends the stream. A requested stop
    // reaches ready even with no frame at all.
    struct Case {
        std::string name;
        int frames;
        bool system_ends;
        std::string phase;
    };
    const std::vector<Case> cases = {
        {"stopped with no frame", 0, false, "ready"},
        {"stopped with one frame", 1, false, "ready"},
        {"ended by the system with one frame", 1, true, "error"},
        {"ended by the system with two frames", 2, true, "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record();
        // A gap of 1.5 seconds is above the one second needed between the first two frames, so
        // each delivered frame is kept and the count at the end matches.
        for (int i = 0; i < c.frames; ++i)
            deliver(platform.clock + 1.5);
        if (c.system_ends) {
            recorder.stream_ended(platform.last.get());
        } else {
            run("stop");
            platform.last->stop_done();
        }
        EXPECT_EQ(recorder.phase(), c.phase);
        if (c.phase == "error") {
            EXPECT_EQ(run("status")["error"], "Recording ended before two frames were captured.");
            run("discard");
        } else {
            EXPECT_EQ(frames_taken(), static_cast<std::size_t>(c.frames));
        }
        EXPECT_EQ(run("take"), json({{"phase", "idle"}})) << "taking forgets the recording";
    }
}

TEST_F(RecorderPhases, CallbacksOfAnEarlierStreamOrRecordingChangeNothing) {
    record();
    // Holding the first stream here keeps it alive after record() replaces platform.last, so its
    // address cannot be reused by the second one. Both recordings have the same identifier, which
    // leaves the stream pointer to tell their callbacks apart.
    auto first = platform.last;
    EXPECT_EQ(run("discard"), json({{"phase", "idle"}}));
    EXPECT_EQ(first->stops, 1) << "discard stops the stream";
    record(); // the same identifier again
    recorder.stream_ended(first.get());
    recorder.frame(first.get(), plain(), platform.clock + 5);
    // Discard may have stopped the stream with an empty callback, and calling that would throw.
    first->stop_done ? first->stop_done() : void();
    EXPECT_EQ(recorder.phase(), "recording");
    platform.advance(74);
    EXPECT_EQ(recorder.phase(), "recording") << "the first recording's 75-second timer was honoured";
}

TEST_F(RecorderPhases, FramesAreKeptOneSecondApartThenEvery6And5SecondsUpToTwelve) {
    record();
    const double t0 = platform.clock;
    struct Step {
        double at;
        std::size_t kept_after;
    };
    // A gap is measured from the last kept frame, not the last delivered one. The second is kept
    // at 1.0, so the third is due at 1.0 + 6.5 = 7.5 and the fourth at 14.0, which is why 13.9 is
    // passed over. Going on by 6.5, the twelfth falls at 66.0.
    const std::vector<Step> steps = {
        {0.0, 1},  {0.25, 1},  {0.99, 1},  {1.0, 2},  // one second while fewer than two are kept
        {2.0, 2},  {7.49, 2},  {7.5, 3},   {13.9, 3}, // then 6.5 seconds
        {14.0, 4}, {20.5, 5},  {27.0, 6},  {33.5, 7},  {40.0, 8},
        {46.5, 9}, {53.0, 10}, {59.5, 11}, {66.0, 12}, {72.5, 12}, // the thirteenth replaces the twelfth
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        // Each frame a shade of its own, so a replaced frame shows.
        Image image = plain();
        std::fill(image.pixels.begin(), image.pixels.end(), static_cast<std::uint8_t>(step.at * 3));
        deliver(t0 + step.at, image);
    }
    run("stop");
    platform.last->stop_done();
    json taken = run("take");
    ASSERT_EQ(taken["frames"].size(), 12u);
    for (const json& frame : taken["frames"])
        EXPECT_TRUE(frame.get<std::string>().starts_with("data:image/jpeg;base64,/9j/")) << "not a JPEG data URL";
    EXPECT_NE(taken["frames"][11], taken["frames"][10]);
}

TEST_F(RecorderPhases, AFrameAboveTheSizeLimitIsDroppedAndTheNextIsTriedAtOnce) {
    record();
    deliver(platform.clock);
    const double after_first = platform.clock;
    // The noise comes 1.2 seconds after the first frame, so it is due and only its size can rule
    // it out. Had it counted as the last kept frame, the plain one 0.1 seconds later would be too
    // early and take would return a single frame.
    deliver(after_first + 1.2, noise());
    deliver(after_first + 1.3);
    run("stop");
    platform.last->stop_done();
    // The expected text is built with the same encoder at quality 62, and the whole data URL is
    // compared, so a change of quality in the recorder also fails here.
    const std::string plain_frame =
        "data:image/jpeg;base64," + native::capture::base64(native::capture::encode_jpeg(plain(), 62).value());
    EXPECT_EQ(run("take"), json({{"frames", {plain_frame, plain_frame}}}))
        << "the oversized frame was kept, or it moved the clock";
}

TEST(RecordingSize, TheLongerSideIsAtMost1000PixelsAndNeverBelowTwo) {
    struct Case {
        double width, height, scale;
        int expected_width, expected_height;
    };
    // Sizes are multiplied by the scale first and shrunk only if the longer side then exceeds
    // 1000: 800x600 at scale 2 is 1600x1200, which times 0.625 gives 1000x750. Smaller sizes are
    // not enlarged. A side of 0 or 0.5 brings the fallback of 1000x650, while 1x1 is raised to
    // 2x2. Fractions go to the nearest whole pixel, so 2.5 becomes 3, and 1333x3 has a height of
    // about 2.25, which becomes 2.
    const std::vector<Case> cases = {
        {0, 0, 1, 1000, 650},      {0.5, 300, 1, 1000, 650}, {2000, 1000, 1, 1000, 500},
        {500, 300, 1, 500, 300},   {400, 300, 2, 800, 600},  {800, 600, 2, 1000, 750},
        {1, 1, 1, 2, 2},           {3000, 2, 1, 1000, 2},    {1000, 2.5, 1, 1000, 3},
        {333, 1000, 1, 333, 1000}, {1333, 3, 1, 1000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto size = native::capture::recording_size(c.width, c.height, c.scale);
        EXPECT_EQ(size.width, c.expected_width);
        EXPECT_EQ(size.height, c.expected_height);
    }
}

} // namespace
