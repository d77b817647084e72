// Reading the words of a picture: on a machine busy with other work, and within the wait, with nothing of a
// recognition left running after it.

#include "computer/native/busy_work.h"
#include "native/capture/image.h"
#include "native/computer/text_recognition.h"

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using native::capture::Image;
using native::computer::recognise_words;

// Rows of labels at the size of interface text, dark on light, like a form or a table of a real window.
const std::vector<std::string> kRows = {
    "Quarterly invoices for the northern region", "Customer Amount Status Due",
    "Harbour Supplies 1200 Paid March",           "Granite Works 830 Open April",
    "Meadow Bakery 415 Overdue February",         "Save Publish Cancel Settings",
    "Download the report as a spreadsheet",       "Notes: send reminders every Monday morning",
};

// The rows drawn `copies` times down a picture of `width` × `height`.
Image interface_picture(int width, int height, int copies = 1) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cairo = cairo_create(surface);
    cairo_set_source_rgb(cairo, 0.97, 0.97, 0.96);
    cairo_paint(cairo);
    cairo_set_source_rgb(cairo, 0.12, 0.12, 0.14);
    PangoLayout* layout = pango_cairo_create_layout(cairo);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 10");
    pango_layout_set_font_description(layout, font);
    int y = 12;
    for (int copy = 0; copy < copies; ++copy)
        for (const std::string& row : kRows) {
            pango_layout_set_text(layout, row.c_str(), -1);
            cairo_move_to(cairo, 16, y);
            pango_cairo_show_layout(cairo, layout);
            y += 24;
        }
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // Cairo's 32-bit pixels are B, G, R, x in memory on this machine, as captured pixels are.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int row = 0; row < height; ++row)
        std::memcpy(&image.pixels[static_cast<std::size_t>(row) * width * 4], data + row * stride,
                    static_cast<std::size_t>(width) * 4);
    cairo_surface_destroy(surface);
    return image;
}

std::set<std::string> texts(const std::vector<native::computer::RecognisedWord>& words) {
    std::set<std::string> found;
    for (const auto& word : words)
        found.insert(word.text);
    return found;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Processes whose parent is this one, whatever they run.
std::vector<std::string> children() {
    std::vector<std::string> found;
    const std::string parent = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (name) state ppid ...; the name may hold spaces, so read from its closing parenthesis.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == parent) found.push_back(entry->d_name);
    }
    if (proc) closedir(proc);
    return found;
}

TEST(Recognition, ReadsTheWordsWithinItsWaitWhileTheMachineIsBusy) {
    const Image picture = interface_picture(960, 240);
    // The helper starts and loads its model once per program; what the load must not stretch is the reading.
    ASSERT_FALSE(recognise_words(picture).empty());
    computer_native_test::BusyThreads busy(8);
    const std::set<std::string> found = texts(recognise_words(picture));
    for (const char* word : {"Quarterly", "invoices", "Customer", "Overdue", "Publish", "spreadsheet", "Monday"})
        EXPECT_TRUE(found.contains(word)) << word << " among " << found.size() << " words";
}

TEST(Recognition, PicturesOfOtherSizesInARowAreEachReadWhole) {
    // The helper keeps its buffers from picture to picture: a smaller picture after a larger one must show only
    // itself, and the larger one after it all of its own again.
    const Image whole = interface_picture(960, 240), top = interface_picture(960, 60);
    EXPECT_TRUE(texts(recognise_words(whole)).contains("Monday"));
    const std::set<std::string> found = texts(recognise_words(top));
    EXPECT_TRUE(found.contains("Quarterly"));
    for (const char* word : {"Monday", "spreadsheet", "Overdue"})
        EXPECT_FALSE(found.contains(word)) << word << " is not in the smaller picture";
    EXPECT_TRUE(texts(recognise_words(whole)).contains("Monday"));
}

// Bilinear between pixel centres, edges repeated, rounded half up: the enlargement as a formula.
std::uint8_t enlarged_pixel(const std::vector<std::uint8_t>& grey, int width, int height, int factor, int x, int y) {
    auto source = [&](int at, int size) {
        const double position = std::max(0.0, (at + 0.5) / factor - 0.5);
        const int first = std::min(static_cast<int>(position), size - 1);
        return std::tuple{first, std::min(first + 1, size - 1), position - first};
    };
    auto [x0, x1, fx] = source(x, width);
    auto [y0, y1, fy] = source(y, height);
    auto at = [&](int px, int py) { return double(grey[static_cast<std::size_t>(py) * width + px]); };
    const double value =
        (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    return static_cast<std::uint8_t>(std::floor(value + 0.5));
}

TEST(Recognition, PicturesAreEnlargedByInterpolationBetweenPixelCentres) {
    struct Case {
        int width, height, factor;
    };
    std::uint32_t seed = 12345;
    for (const Case c : {Case{1, 1, 2}, Case{1, 7, 2}, Case{5, 1, 2}, Case{37, 23, 2}, Case{16, 9, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + std::to_string(c.factor));
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(c.width) * c.height);
        for (auto& level : grey)
            level = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        grey[0] = 255; // the brightest and darkest levels must not wrap
        grey.back() = 0;
        std::vector<std::uint8_t> out(3, 99); // a buffer of another picture, reused
        native::computer::upscaled(grey, c.width, c.height, c.factor, out);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.width) * c.height * c.factor * c.factor);
        int wrong = 0;
        for (int y = 0; y < c.height * c.factor; ++y)
            for (int x = 0; x < c.width * c.factor; ++x)
                wrong += out[static_cast<std::size_t>(y) * c.width * c.factor + x] !=
                         enlarged_pixel(grey, c.width, c.height, c.factor, x, y);
        EXPECT_EQ(wrong, 0);
    }
    std::vector<std::uint8_t> out(4, 1);
    native::computer::upscaled({}, 0, 5, 2, out);
    EXPECT_TRUE(out.empty()) << "an empty picture enlarges to nothing";
}

TEST(Recognition, AWaitThatRunsOutLeavesNothingRunning) {
    // Far more text than can be read in a fifth of a second.
    const Image picture = interface_picture(1280, 800, 4);
    const int threads_before = thread_count();
    const auto started = std::chrono::steady_clock::now();
    auto words = recognise_words(picture, 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(thread_count(), threads_before) << "no recognition thread left behind";
    EXPECT_TRUE(children().empty()) << "no recognition process left behind";
    // The bound plus the time to stop and reap the helper, generous for a loaded machine.
    EXPECT_LT(took, 200ms + 5s);

    // And the next recognition is not held up by the one that was stopped.
    EXPECT_TRUE(texts(recognise_words(interface_picture(960, 240))).contains("Quarterly"));
}

} // namespace
