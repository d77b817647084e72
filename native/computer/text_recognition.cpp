#include "native/computer/text_recognition.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <thread>

namespace native::computer {

namespace {

constexpr int kScreenDotsPerInch = 96;

// One recogniser per process: loading the English model costs far more than a page of interface text. Calls are
// serialised; computer-use operations run one at a time anyway.
std::timed_mutex recogniser_mutex;

tesseract::TessBaseAPI* recogniser() {
    static std::unique_ptr<tesseract::TessBaseAPI> api = [] {
        auto made = std::make_unique<tesseract::TessBaseAPI>();
        if (made->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return std::unique_ptr<tesseract::TessBaseAPI>();
        // Interface text is scattered labels, not a page of prose.
        made->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        // Light text on dark ground is read as it is; trying every line inverted as well doubles the time.
        made->SetVariable("tessedit_do_invert", "0");
        return made;
    }();
    return api.get();
}

// Grey levels at twice the size, interpolated, so that small letters get enough pixels.
std::vector<std::uint8_t> upscaled_grey(const capture::Image& image, int factor) {
    const int width = image.width * factor, height = image.height * factor;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t index = 0; index < grey.size(); ++index) {
        const std::uint8_t* pixel = &image.pixels[index * 4]; // B, G, R, A
        grey[index] = static_cast<std::uint8_t>((pixel[0] * 29u + pixel[1] * 150u + pixel[2] * 77u) >> 8);
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const double sy = std::max(0.0, (y + 0.5) / factor - 0.5);
        const int y0 = std::min(static_cast<int>(sy), image.height - 1), y1 = std::min(y0 + 1, image.height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < width; ++x) {
            const double sx = std::max(0.0, (x + 0.5) / factor - 0.5);
            const int x0 = std::min(static_cast<int>(sx), image.width - 1), x1 = std::min(x0 + 1, image.width - 1);
            const double fx = sx - x0;
            auto at = [&](int px, int py) { return grey[static_cast<std::size_t>(py) * image.width + px]; };
            const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
            const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
            out[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(top * (1 - fy) + bottom * fy + 0.5);
        }
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        units += c >= 0xF0 ? 2 : 1;       // four-byte sequences are surrogate pairs
    }
    return units;
}

fw::json text_targets_of(const std::vector<RecognisedWord>& words, int width, int height) {
    fw::json targets = fw::json::array();
    if (width <= 0 || height <= 0) return targets;
    for (const RecognisedWord& word : words) {
        if (word.confidence < kLowestWordConfidence) continue;
        std::size_t at = 0;
        while (at < word.text.size()) {
            while (at < word.text.size() && is_space(word.text[at]))
                ++at;
            std::size_t end = at;
            while (end < word.text.size() && !is_space(word.text[end]))
                ++end;
            if (end == at) break;
            if (targets.size() >= kMostTextTargets) return targets;
            std::string_view match(word.text.data() + at, end - at);
            at = end;
            if (utf16_units(match) > kLongestWordUnits) continue;
            targets.push_back({{"text", std::string(match)},
                               {"x", double(word.left) / width},
                               {"y", double(word.top) / height},
                               {"width", double(word.right - word.left) / width},
                               {"height", double(word.bottom - word.top) / height}});
        }
    }
    return targets;
}

namespace {

struct Recognition {
    std::atomic<bool> cancelled{false};
    std::promise<std::vector<RecognisedWord>> words;
};

bool cancelled(void* recognition, int) {
    return static_cast<Recognition*>(recognition)->cancelled.load();
}

std::vector<RecognisedWord> recognise_now(const capture::Image& image, Recognition& recognition,
                                          std::chrono::steady_clock::time_point deadline) {
    std::vector<RecognisedWord> words;
    // A recognition that outlived its caller's wait may still hold the recogniser; it stops at its next check.
    std::unique_lock lock(recogniser_mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return words;
    tesseract::TessBaseAPI* api = recogniser();
    if (!api) return words;
    // One thread: the recogniser's parallel loops spin while they wait, and on a busy machine that costs several
    // times the work itself.
    omp_set_num_threads(1);
    std::vector<std::uint8_t> grey = upscaled_grey(image, kRecognitionUpscale);
    const int width = image.width * kRecognitionUpscale, height = image.height * kRecognitionUpscale;
    api->SetImage(grey.data(), width, height, 1, width);
    api->SetSourceResolution(kScreenDotsPerInch * kRecognitionUpscale);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancelled;
    monitor.cancel_this = &recognition;
    monitor.set_deadline_msecs(static_cast<int>(std::max<long>(
        1,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
    if (api->Recognize(&monitor) != 0 || monitor.deadline_exceeded() || recognition.cancelled) {
        api->Clear();
        return words;
    }
    std::unique_ptr<tesseract::ResultIterator> iterator(api->GetIterator());
    if (iterator) {
        do {
            std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_WORD));
            if (!text) continue;
            RecognisedWord word;
            word.text = text.get();
            word.confidence = iterator->Confidence(tesseract::RIL_WORD) / 100.0;
            if (!iterator->BoundingBox(tesseract::RIL_WORD, &word.left, &word.top, &word.right, &word.bottom)) continue;
            word.left /= kRecognitionUpscale;
            word.top /= kRecognitionUpscale;
            word.right = (word.right + kRecognitionUpscale - 1) / kRecognitionUpscale;
            word.bottom = (word.bottom + kRecognitionUpscale - 1) / kRecognitionUpscale;
            words.push_back(std::move(word));
        } while (iterator->Next(tesseract::RIL_WORD));
    }
    api->Clear();
    return words;
}

} // namespace

std::vector<RecognisedWord> recognise_words(const capture::Image& image) {
    if (image.empty()) return {};
    // The recogniser runs on a thread of its own so that the wait is bounded whatever phase it is in; a late
    // result is dropped.
    const auto deadline = std::chrono::steady_clock::now() + kRecognitionWait;
    auto recognition = std::make_shared<Recognition>();
    std::future<std::vector<RecognisedWord>> result = recognition->words.get_future();
    std::thread([recognition, image, deadline] {
        recognition->words.set_value(recognise_now(image, *recognition, deadline));
    }).detach();
    if (result.wait_until(deadline) != std::future_status::ready) {
        recognition->cancelled = true;
        return {};
    }
    return result.get();
}

fw::json text_targets(const capture::Image& image) {
    return text_targets_of(recognise_words(image), image.width, image.height);
}

} // namespace native::computer
