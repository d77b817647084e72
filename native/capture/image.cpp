/*
 * Works out the pixel size for a picture, resamples BGRA pictures to a given size, and turns them
 * into JPEG bytes or a data URL and back. jpeg_data_url chains encode_jpeg and base64, while the
 * sizing, scaling and decoding functions stand alone. Pixels are four bytes each in rows without
 * padding, which the index arithmetic and the TurboJPEG calls both depend on. The only state kept
 * between calls is one JPEG compressor per thread.
 */
#include "native/capture/image.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <turbojpeg.h>

namespace native::capture {

namespace {

constexpr double kEmptyWidth = 1000;
constexpr double kEmptyHeight = 650;
constexpr int kSmallestSide = 3;
constexpr int kSmallSide = 2;

struct JpegHandle {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Never answers less than 2: 0.2 rounds to 0 and becomes 2, while 2.5 rounds to 3 and stays.
int pixel_side(double side, double scale) {
    const auto pixels = static_cast<int>(std::round(side * scale)); // half away from zero
    return pixels < kSmallestSide ? kSmallSide : pixels;
}

} // namespace

PixelSize recording_size(double width, double height, double pixels_per_point, double longest) {
    if (width < 1 || height < 1) {
        width = kEmptyWidth;
        height = kEmptyHeight;
    }
    const double scale = std::min(pixels_per_point, longest / std::max(width, height));
    return {pixel_side(width, scale), pixel_side(height, scale)};
}

// Averages the block of source pixels behind each target pixel. Going from 5 columns to 2, the
// blocks are columns 0-1 and 2-4, so none is skipped or counted twice.
Image scaled(const Image& source, int width, int height) {
    if (!source.empty() && source.width == width && source.height == height) return source;
    Image target{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // An empty source is no error: the result has the requested size with every byte zero.
    if (source.empty() || width <= 0 || height <= 0) return target;
    for (int y = 0; y < height; ++y) {
        const int top = static_cast<int>(static_cast<long>(y) * source.height / height);
        // When enlarging, both bounds can fall on the same row; the minimum of one row keeps the
        // pixel count above zero.
        const int bottom = std::max(top + 1, static_cast<int>(static_cast<long>(y + 1) * source.height / height));
        for (int x = 0; x < width; ++x) {
            const int left = static_cast<int>(static_cast<long>(x) * source.width / width);
            const int right = std::max(left + 1, static_cast<int>(static_cast<long>(x + 1) * source.width / width));
            unsigned sum[4] = {0, 0, 0, 0};
            for (int sy = top; sy < bottom; ++sy) {
                const std::uint8_t* row = &source.pixels[(static_cast<std::size_t>(sy) * source.width + left) * 4];
                for (int sx = left; sx < right; ++sx, row += 4)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += row[c];
            }
            // Adding half the count rounds to nearest: 3 and 4 sum to 7, and (7 + 1) / 2 gives 4.
            const unsigned count = static_cast<unsigned>((bottom - top) * (right - left));
            std::uint8_t* out = &target.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            for (int c = 0; c < 4; ++c)
                out[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return target;
}

// A source already at the requested size is moved out, pixels and all, instead of copied.
Image scaled(Image&& source, int width, int height) {
    if (!source.empty() && source.width == width && source.height == height) return std::move(source);
    return scaled(static_cast<const Image&>(source), width, height);
}

fw::Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality) {
    if (image.empty()) return fw::fail("The image is empty.");
    thread_local std::unique_ptr<void, JpegHandle> compressor(tjInitCompress());
    if (!compressor) return fw::fail("The JPEG encoder could not start.");
    // TurboJPEG allocates this buffer itself, so both ways out must release it with tjFree.
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), image.pixels.data(), image.width, 0, image.height, TJPF_BGRA, &encoded, &size,
                    TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
        std::string reason = tjGetErrorStr2(compressor.get());
        tjFree(encoded);
        return fw::fail(reason);
    }
    std::vector<std::uint8_t> bytes(encoded, encoded + size);
    tjFree(encoded);
    return bytes;
}

fw::Result<Image> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return fw::fail("The image is empty.");
    std::unique_ptr<void, JpegHandle> decompressor(tjInitDecompress());
    if (!decompressor) return fw::fail("The JPEG decoder could not start.");
    // The header is read first because its dimensions size the pixel buffer that the decoder
    // fills.
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    if (tjDecompressHeader3(decompressor.get(), data, bytes.size(), &width, &height, &subsampling, &colourspace) != 0 ||
        width <= 0 || height <= 0)
        return fw::fail("The image could not be read.");
    Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    if (tjDecompress2(decompressor.get(), data, bytes.size(), image.pixels.data(), width, 0, height, TJPF_BGRA, 0) != 0)
        return fw::fail("The image could not be read.");
    return image;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // Leftover bytes are padded to a full group of four: the single byte 0x4D gives "TQ==", and
    // 0x4D 0x61 gives "TWE=".
    if (bytes.size() - i == 1) {
        const unsigned v = bytes[i] << 16;
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return text;
}

// The limit is inclusive and applies to the JPEG bytes, not the text, which is about a third
// longer. An encoding failure also gives nothing, and its reason is dropped.
std::optional<std::string> jpeg_data_url(const Image& image, int quality, std::size_t max_bytes) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg || jpeg->empty() || jpeg->size() > max_bytes) return std::nullopt;
    return "data:image/jpeg;base64," + base64(*jpeg);
}

} // namespace native::capture
