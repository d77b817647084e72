#pragma once
// The words of a screenshot, with their boxes as fractions of the picture, read with Tesseract.

#include "framework/json.h"
#include "native/capture/image.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native::computer {

inline constexpr auto kRecognitionWait = std::chrono::seconds(8);
inline constexpr double kLowestWordConfidence = 0.5;
inline constexpr std::size_t kLongestWordUnits = 80;
inline constexpr std::size_t kMostTextTargets = 96;
// Interface text is small: the picture is read at twice its size and the boxes mapped back.
inline constexpr int kRecognitionUpscale = 2;

// One word as the recogniser gives it: its text, its confidence (0 to 1) and its box in pixels of the picture.
struct RecognisedWord {
    std::string text;
    double confidence = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};

// How many UTF-16 code units a UTF-8 text takes.
std::size_t utf16_units(std::string_view text);

// The text targets of recognised words: enough confidence, each run of non-space characters of a word one target,
// at most 80 UTF-16 units each and 96 in all, boxes as fractions of a `width` × `height` picture.
fw::json text_targets_of(const std::vector<RecognisedWord>& words, int width, int height);

// Recognises the picture's words; an empty array when recognition fails or takes longer than its wait.
fw::json text_targets(const capture::Image& image);

// The recogniser's words of the picture, in reading order; none when recognition fails or outlasts `wait`.
//
// Recognition runs in a helper process: this executable started again with kRecognitionHelperArgument, whose
// start-up code serves recognitions and exits before anything else of the program begins. The helper is started
// with OMP_THREAD_LIMIT=1 in its environment: the recogniser's parallel loops name their own thread counts, which
// only that limit bounds, and it is read once when the OpenMP runtime loads; several threads spinning against other
// work made recognition several times slower on a busy machine. The helper is kept for the next picture; when the
// wait ends first it is killed and reaped before this returns, so nothing of a recognition outlives its caller.
std::vector<RecognisedWord> recognise_words(const capture::Image& image,
                                            std::chrono::milliseconds wait = kRecognitionWait);

inline constexpr std::string_view kRecognitionHelperArgument = "--q0rv-recognise-text";

// `grey` (`source_width` × `source_height` levels, rows packed) at `factor` times its size into `out`, with bilinear
// interpolation between pixel centres and the edges repeated, so that small letters get enough pixels.
void upscaled(std::span<const std::uint8_t> grey, int source_width, int source_height, int factor,
              std::vector<std::uint8_t>& out);

} // namespace native::computer
