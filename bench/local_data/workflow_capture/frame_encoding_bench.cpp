// What turning a recorded frame into its data URL costs beyond libjpeg-turbo: a 1000 × 650 screen-like frame
// encoded by the recording's own path (JPEG at quality 62, then base64) and by libjpeg-turbo alone with the same
// settings and a compressor kept between frames. The ratio of the two is printed last.

#include "bench/ratio_reporter.h"
#include "native/capture/image.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <turbojpeg.h>

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 650;
constexpr int kQuality = 62;

// Flat panels with text-like stripes: what a recorded window mostly holds.
native::capture::Image screen_like_frame() {
    native::capture::Image image{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4)};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* pixel = &image.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            const bool text = (y % 18) < 9 && (x * 7 + y) % 11 < 4 && x > 40 && x < 900;
            const std::uint8_t shade = text ? 30 : (x < 220 ? 236 : 252);
            pixel[0] = shade;
            pixel[1] = shade;
            pixel[2] = static_cast<std::uint8_t>(x < 220 ? 230 : shade);
            pixel[3] = 0xFF;
        }
    return image;
}

void RecordingFrame(benchmark::State& state) {
    const native::capture::Image frame = screen_like_frame();
    for (auto _ : state) {
        auto jpeg = native::capture::encode_jpeg(frame, kQuality);
        if (!jpeg) {
            state.SkipWithError("encoding failed");
            return;
        }
        std::string text = "data:image/jpeg;base64," + native::capture::base64(*jpeg);
        benchmark::DoNotOptimize(text.data());
    }
}

void TurboJpegAlone(benchmark::State& state) {
    const native::capture::Image frame = screen_like_frame();
    tjhandle compressor = tjInitCompress();
    for (auto _ : state) {
        unsigned char* encoded = nullptr;
        unsigned long size = 0;
        if (tjCompress2(compressor, frame.pixels.data(), kWidth, 0, kHeight, TJPF_BGRA, &encoded, &size, TJSAMP_420,
                        kQuality, TJFLAG_FASTDCT) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(encoded);
        tjFree(encoded);
    }
    tjDestroy(compressor);
}

BENCHMARK(RecordingFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(TurboJpegAlone)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratios(
        argc, argv, {{"recording frame / libjpeg-turbo alone", "RecordingFrame", "TurboJpegAlone"}});
}
