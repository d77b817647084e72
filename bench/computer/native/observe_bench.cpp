// "observe" of a 1280 × 800 window against the same pipeline done directly, and text recognition against Tesseract
// called directly, in paired rounds of one loop.
//
// The floor of "observe" is every step the operation must take, done the most direct way in this process: the
// window read twice 0.1 s apart until the readings agree (from X alone: the floor leaves out the accessibility
// reading each identification makes), the window's area read with one GetImage on a kept connection, JPEG at the
// same quality straight from the server's pixels, and Tesseract on the same picture in grey at twice its size with
// the same settings and one OpenMP thread, its words read with their boxes; the JPEG is written as Base64 text.
// The floor has no limits, no checks, no blanking of covering windows, no helper process and no JSON.
//
// Each round runs both of a pair back to back, in an order that alternates from round to round; each round's ratio
// and the median of those ratios are printed, with the median times. Needs a display, a window manager and the
// accessibility bus (run it under tools/with-desktop.sh).
//   observe_bench [rounds]

#include "bench/median.h"
#include "native/capture/image.h"
#include "native/capture/x11_grab.h"
#include "native/computer/computer.h"
#include "native/computer/text_recognition.h"
#include "native/desktop/applications.h"
#include "native/desktop/x11_windows.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <glib.h>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kJpegQuality = 65;
constexpr int kUpscale = 2;
constexpr auto kSettlingPoll = std::chrono::milliseconds(100);

template <class T> using XReply = std::unique_ptr<T, decltype(&std::free)>;

struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rectangle&) const = default;
};

struct Word {
    std::string text;
    int left, top, right, bottom;
};

// Grey levels with the weights of the recogniser's input, from B, G, R, x pixels whose rows lie `stride` apart.
std::vector<std::uint8_t> grey_of(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = pixels + y * stride;
        std::uint8_t* out = &grey[static_cast<std::size_t>(y) * width];
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = static_cast<std::uint8_t>((in[0] * 29u + in[1] * 150u + in[2] * 77u) >> 8);
    }
    return grey;
}

// Twice the size, bilinear with the pixel centres aligned (weights ¼ and ¾), edges repeated.
std::vector<std::uint8_t> doubled(const std::vector<std::uint8_t>& grey, int width, int height) {
    const int out_width = width * 2;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * height * 2);
    std::vector<unsigned> column(width); // one source row mixed with its nearer neighbour row, ×4
    for (int oy = 0; oy < height * 2; ++oy) {
        const int near = oy / 2, far = std::clamp(oy % 2 ? near + 1 : near - 1, 0, height - 1);
        const std::uint8_t* a = &grey[static_cast<std::size_t>(near) * width];
        const std::uint8_t* b = &grey[static_cast<std::size_t>(far) * width];
        for (int x = 0; x < width; ++x)
            column[x] = 3u * a[x] + b[x];
        std::uint8_t* line = &out[static_cast<std::size_t>(oy) * out_width];
        for (int ox = 0; ox < out_width; ++ox) {
            const int nx = ox / 2, fx = std::clamp(ox % 2 ? nx + 1 : nx - 1, 0, width - 1);
            line[ox] = static_cast<std::uint8_t>((3u * column[nx] + column[fx] + 8) >> 4);
        }
    }
    return out;
}

// The recogniser as the helper sets it up, in this process (whose OpenMP runtime has one thread).
class DirectRecogniser {
public:
    bool load() {
        if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return false;
        api_.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        api_.SetVariable("tessedit_do_invert", "0");
        return true;
    }

    std::vector<Word> words(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
        const std::vector<std::uint8_t> big = doubled(grey_of(pixels, width, height, stride), width, height);
        api_.SetImage(big.data(), width * kUpscale, height * kUpscale, 1, width * kUpscale);
        api_.SetSourceResolution(96 * kUpscale);
        std::vector<Word> found;
        if (api_.Recognize(nullptr) == 0) {
            std::unique_ptr<tesseract::ResultIterator> iterator(api_.GetIterator());
            if (iterator) do {
                    std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_WORD));
                    int left = 0, top = 0, right = 0, bottom = 0;
                    if (text && iterator->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom) &&
                        iterator->Confidence(tesseract::RIL_WORD) >= 50)
                        found.push_back(
                            {text.get(), left / kUpscale, top / kUpscale, right / kUpscale, bottom / kUpscale});
                } while (iterator->Next(tesseract::RIL_WORD));
        }
        api_.Clear();
        return found;
    }

private:
    tesseract::TessBaseAPI api_;
};

// The floor of "observe", on one kept connection.
class DirectObserve {
public:
    DirectObserve(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, DirectRecogniser& recogniser)
        : connection_(connection), root_(root), window_(window), recogniser_(recogniser) {
        compressor_ = tjInitCompress();
    }
    ~DirectObserve() { tjDestroy(compressor_); }

    std::optional<Rectangle> reading() {
        auto geometry_cookie = xcb_get_geometry(connection_, window_);
        auto origin_cookie = xcb_translate_coordinates(connection_, window_, root_, 0, 0);
        XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, geometry_cookie, nullptr),
                                                  &std::free);
        XReply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(connection_, origin_cookie, nullptr), &std::free);
        if (!geometry || !origin) return std::nullopt;
        return Rectangle{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    }

    std::optional<Rectangle> settled() {
        std::optional<Rectangle> previous;
        for (int attempt = 0; attempt < 15; ++attempt) {
            std::optional<Rectangle> current = reading();
            if (current && current == previous) return current;
            previous = current;
            std::this_thread::sleep_for(kSettlingPoll);
        }
        return std::nullopt;
    }

    // The length of the JPEG's Base64 text and the words; none when a step failed.
    std::optional<std::pair<unsigned long, std::vector<Word>>> run() {
        std::optional<Rectangle> area = settled();
        if (!area) return std::nullopt;
        XReply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, area->x, area->y,
                                              area->width, area->height, ~0u),
                                nullptr),
            &std::free);
        if (!image || xcb_get_image_data_length(image.get()) < area->width * area->height * 4) return std::nullopt;
        const std::uint8_t* pixels = xcb_get_image_data(image.get());
        const std::size_t stride = static_cast<std::size_t>(area->width) * 4;
        // The window is no larger than a screenshot's longest side: its scaling keeps every pixel as it is.
        unsigned char* encoded = nullptr;
        unsigned long size = 0;
        if (tjCompress2(compressor_, pixels, area->width, static_cast<int>(stride), area->height, TJPF_BGRX, &encoded,
                        &size, TJSAMP_420, kJpegQuality, TJFLAG_FASTDCT) != 0)
            return std::nullopt;
        // The picture travels as Base64 text, as in "observe"'s reply.
        gchar* text = g_base64_encode(encoded, size);
        size = std::strlen(text);
        g_free(text);
        tjFree(encoded);
        return std::pair{size, recogniser_.words(pixels, area->width, area->height, stride)};
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_window_t window_;
    DirectRecogniser& recogniser_;
    tjhandle compressor_ = nullptr;
};

double seconds_of(const std::function<bool()>& run) {
    const auto start = Clock::now();
    const bool ok = run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1;
}

using bench_support::median;

struct Pair {
    const char* label;
    std::function<bool()> ours;
    std::function<bool()> floor;
    std::vector<double> ours_seconds, floor_seconds;
};

// OpenMP reads its thread limit once, when it loads with the recogniser; the helper of "observe" runs with one
// thread, so this process must too, from its start.
void with_one_openmp_thread(char** argv) {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    if (limit && std::strcmp(limit, "1") == 0) return;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::perror("observe_bench: could not start again with one OpenMP thread");
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    with_one_openmp_thread(argv);
    // The recognition helper keeps the memory it freed for the next picture; the floor's recogniser, in this
    // process, gets the same.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    if (auto limit = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_thread_limit")))
        std::printf("OpenMP thread limit of this process: %d\n", limit());

    json labels = json::array();
    for (int row = 0; row < 12; ++row)
        labels.push_back({{"type", "label"}, {"text", "Invoice " + std::to_string(row) + " settled for the quarter"}});
    labels.push_back({{"type", "button"}, {"label", "Save"}});
    testing_support::FixtureApp fixture(
        FIXTURE_APP,
        json{{"id", testing_support::unique_fixture_bundle("net.example.Bench")},
             {"windows", {{{"title", "Bench"}, {"size", {1280, 800}}, {"decorated", false}, {"controls", labels}}}}});
    for (int attempt = 0; attempt < 200 && !native::desktop::running_process(fixture.bundle()); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto connection = native::x11::Connection::open();
    if (!connection) {
        std::fprintf(stderr, "observe_bench: no display\n");
        return 1;
    }
    std::optional<native::desktop::WindowInfo> window;
    for (int attempt = 0; attempt < 200 && !window; ++attempt) {
        for (const auto& listed : native::desktop::list_windows())
            if (listed.pid == fixture.pid() && listed.width == 1280 && listed.height == 800) window = listed;
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!window) {
        std::fprintf(stderr, "observe_bench: the fixture's 1280 x 800 window did not show\n");
        return 1;
    }
    // The labels are drawn once the window is mapped; the pictures of both loops must show them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto grabbed =
        native::capture::grab_area(*connection, {window->x, window->y, 1280, 800}, native::capture::Pointer::Left_out);
    if (!grabbed) {
        std::fprintf(stderr, "observe_bench: the window could not be read\n");
        return 1;
    }
    const native::capture::Image picture = std::move(*grabbed);

    DirectRecogniser recogniser;
    if (!recogniser.load()) {
        std::fprintf(stderr, "observe_bench: no English model\n");
        return 1;
    }
    DirectObserve direct(connection->get(), connection->root(), window->id, recogniser);
    if (auto area = direct.reading(); !area || *area != Rectangle{window->x, window->y, 1280, 800}) {
        std::fprintf(stderr, "observe_bench: the window's own area is not its frame (decorated?)\n");
        return 1;
    }

    // Both recognitions read the same words before anything is timed.
    const std::vector<native::computer::RecognisedWord> ours_words = native::computer::recognise_words(picture);
    const std::vector<Word> direct_words =
        recogniser.words(picture.pixels.data(), picture.width, picture.height, picture.width * 4u);
    std::size_t kept = 0;
    for (const auto& word : ours_words)
        kept += word.confidence >= native::computer::kLowestWordConfidence;
    std::printf("words read: ours %zu (of them %zu confident), directly %zu confident\n", ours_words.size(), kept,
                direct_words.size());
    if (kept != direct_words.size() || kept == 0) {
        std::fprintf(stderr, "observe_bench: the two recognitions read different words\n");
        return 1;
    }

    const std::string payload = json{{"bundle", fixture.bundle()}}.dump();
    std::vector<Pair> pairs;
    pairs.push_back({"observe / the same pipeline directly",
                     [&] {
                         std::unique_ptr<char, decltype(&std::free)> reply(quorv_computer("observe", payload.c_str()),
                                                                           &std::free);
                         // Keys are in ascending order: a failure's reply starts with its "error".
                         return reply && std::strncmp(reply.get(), "{\"error\"", 8) != 0;
                     },
                     [&] { return direct.run().has_value(); },
                     {},
                     {}});
    pairs.push_back(
        {"text recognition / Tesseract directly",
         [&] { return !native::computer::recognise_words(picture).empty(); },
         [&] {
             return !recogniser.words(picture.pixels.data(), picture.width, picture.height, picture.width * 4u).empty();
         },
         {},
         {}});

    // One round of each first, untimed: the helper starts and loads its model on first use.
    for (Pair& pair : pairs)
        if (seconds_of(pair.ours) < 0 || seconds_of(pair.floor) < 0) {
            std::fprintf(stderr, "observe_bench: %s failed before timing\n", pair.label);
            return 1;
        }
    for (int round = 0; round < rounds; ++round)
        for (Pair& pair : pairs) {
            if (round % 2 == 0) {
                pair.ours_seconds.push_back(seconds_of(pair.ours));
                pair.floor_seconds.push_back(seconds_of(pair.floor));
            } else {
                pair.floor_seconds.push_back(seconds_of(pair.floor));
                pair.ours_seconds.push_back(seconds_of(pair.ours));
            }
        }

    bool complete = true;
    for (const Pair& pair : pairs) {
        std::vector<double> ratios;
        for (std::size_t round = 0; round < pair.ours_seconds.size(); ++round)
            if (pair.ours_seconds[round] > 0 && pair.floor_seconds[round] > 0)
                ratios.push_back(pair.ours_seconds[round] / pair.floor_seconds[round]);
        if (ratios.size() != pair.ours_seconds.size()) {
            std::printf("%s: a round failed\n", pair.label);
            complete = false;
            continue;
        }
        std::printf("%s, median of %d rounds: ours %.1f ms, floor %.1f ms\nrounds' ratios:", pair.label, rounds,
                    median(pair.ours_seconds) * 1000, median(pair.floor_seconds) * 1000);
        for (double ratio : ratios)
            std::printf(" %.3f", ratio);
        std::printf("\n%s, median of the rounds' ratios: %.3f (%.3f to %.3f)\n", pair.label, median(ratios),
                    *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
    }
    return complete ? 0 : 1;
}
