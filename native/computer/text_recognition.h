#pragma once
// The words of a screenshot, with their boxes as fractions of the picture, read with Tesseract.

#include "framework/json.h"
#include "native/capture/image.h"

#include <chrono>
#include <cstddef>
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

// The recogniser's words of the picture, in reading order.
std::vector<RecognisedWord> recognise_words(const capture::Image& image);

} // namespace native::computer
