// "observe" of a 1280 × 800 window (settling, capture, scaling, JPEG, text recognition) against the floor of
// libjpeg-turbo encoding the same pixels; and the text recognition of that picture against Tesseract called directly
// on it. Needs a display, a window manager and the accessibility bus (run it under tools/with-desktop.sh).

#include "bench/ratio_reporter.h"
#include "native/capture/image.h"
#include "native/capture/x11_grab.h"
#include "native/computer.h"
#include "native/computer/text_recognition.h"
#include "native/desktop/applications.h"
#include "support/fixture_app.h"

#include <cstdlib>
#include <memory>
#include <tesseract/baseapi.h>
#include <thread>
#include <turbojpeg.h>

namespace {

using nlohmann::json;

// Both are filled by start_fixture before the benchmarks run and shared by them: Observe needs the
// live application, while the other three read only the captured pixels. An empty picture is the
// sole sign that the setup failed.
std::unique_ptr<testing_support::FixtureApp> fixture;
native::capture::Image picture;

void start_fixture() {
    json labels = json::array();
    for (int row = 0; row < 12; ++row)
        labels.push_back({{"type", "label"}, {"text", "Invoice " + std::to_string(row) + " settled for the quarter"}});
    labels.push_back({{"type", "button"}, {"label", "Save"}});
    fixture = std::make_unique<testing_support::FixtureApp>(
        FIXTURE_APP,
        json{{"id", testing_support::unique_fixture_bundle("net.example.Bench")},
             {"windows", {{{"title", "Bench"}, {"size", {1280, 800}}, {"decorated", false}, {"controls", labels}}}}});
    // Polls for at most 100 × 50 ms, about 5 seconds, and then goes on whether or not the process
    // was seen; a failed start shows up later as an empty picture.
    for (int attempt = 0; attempt < 100 && !native::desktop::running_process(fixture->bundle()); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A process can be listed before its window is mapped and drawn, so the capture waits a little
    // longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto connection = native::x11::Connection::open();
    if (!connection) return;
    // The loop doesn't stop at the first match: if the process has several windows, the last one
    // grabbed successfully is kept.
    for (const auto& window : native::desktop::list_windows())
        if (window.pid == fixture->pid()) {
            auto grabbed =
                native::capture::grab_area(*connection, {window.x, window.y, int(window.width), int(window.height)},
                                           native::capture::Pointer::Left_out);
            if (grabbed) picture = std::move(*grabbed);
        }
}

void Observe(benchmark::State& state) {
    const std::string payload = json{{"bundle", fixture->bundle()}}.dump();
    for (auto _ : state) {
        // The timed work includes the JSON text of the reply and parsing it here. The reply is
        // released with free on the error path too, after its text has served as the message.
        char* reply = quorv_computer("observe", payload.c_str());
        if (!reply || json::parse(reply).contains("error")) state.SkipWithError(reply ? reply : "no reply");
        std::free(reply);
    }
}

void JpegOfTheSamePixels(benchmark::State& state) {
    tjhandle compressor = tjInitCompress();
    for (auto _ : state) {
        // A null buffer with size 0 makes libjpeg-turbo allocate the output itself, so each pass
        // must release it with tjFree.
        unsigned char* encoded = nullptr;
        unsigned long size = 0;
        // Pitch 0 means tightly packed rows: 1280 pixels of 4 bytes give 5120 bytes a row.
        tjCompress2(compressor, picture.pixels.data(), picture.width, 0, picture.height, TJPF_BGRA, &encoded, &size,
                    TJSAMP_420, 65, TJFLAG_FASTDCT);
        benchmark::DoNotOptimize(size);
        tjFree(encoded);
    }
    tjDestroy(compressor);
}

void Recognition(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(native::computer::text_targets(picture));
}

void TesseractDirectly(benchmark::State& state) {
    tesseract::TessBaseAPI api;
    // The model is loaded once, outside the timed loop, so only recognition is measured.
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        state.SkipWithError("no English model");
        return;
    }
    api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api.SetVariable("tessedit_do_invert", "0");
    for (auto _ : state) {
        api.SetImage(picture.pixels.data(), picture.width, picture.height, 4, picture.width * 4);
        // The resolution belongs to the current image, so it has to be set after SetImage on every
        // pass.
        api.SetSourceResolution(96);
        api.Recognize(nullptr);
        std::unique_ptr<char[]> text(api.GetUTF8Text());
        benchmark::DoNotOptimize(text.get());
        // Drops the image and results but keeps the loaded model for the next pass.
        api.Clear();
    }
}

// Wall-clock time is used because CPU time of this thread would miss work done in other threads or
// processes, such as the X server.
BENCHMARK(Observe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegOfTheSamePixels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Recognition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TesseractDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    start_fixture();
    if (picture.empty()) {
        std::fprintf(stderr, "observe_bench: the fixture window could not be read (no display?)\n");
        return 1;
    }
    int status =
        bench_support::run_with_ratios(argc, argv,
                                       {{"observe / JPEG of the same pixels", "Observe", "JpegOfTheSamePixels"},
                                        {"text recognition / Tesseract directly", "Recognition", "TesseractDirectly"}});
    // Ends the fixture while main is still running instead of leaving it to static destruction.
    fixture.reset();
    return status;
}
