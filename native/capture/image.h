#pragma once
// Captured pixels, scaling and JPEG encoding: what screen recordings and window screenshots share.

#include "framework/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace native::capture {

// 32-bit pixels in memory order B, G, R, A (X11's usual 24- and 32-bit layout), rows packed.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4 bytes

    bool empty() const { return width <= 0 || height <= 0; }
};

// The size a capture of `width` × `height` points is recorded at: the longer side at most `longest` pixels, never
// above the display's pixels per point; a side that rounds below 3 becomes 2. An empty area counts as 1000 × 650.
struct PixelSize {
    int width;
    int height;
};
PixelSize recording_size(double width, double height, double pixels_per_point, double longest = 1000);

// Scales with an area average (every source pixel counts, so thin text and lines survive shrinking).
Image scaled(const Image& source, int width, int height);
// The same; a picture already of that size is handed on without a copy (a window's pixels are megabytes).
Image scaled(Image&& source, int width, int height);

// JPEG of the image at `quality` (1 to 100), without alpha, 4:2:0 chroma.
fw::Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);

// Decodes a JPEG into 32-bit pixels; an error when the bytes are no image this decoder reads.
fw::Result<Image> decode_jpeg(const std::vector<std::uint8_t>& bytes);

std::string base64(const std::vector<std::uint8_t>& bytes);

// The image as a "data:image/jpeg;base64," URL of a JPEG at `quality`; none when it cannot be encoded or the JPEG is
// empty or larger than `max_bytes`.
std::optional<std::string> jpeg_data_url(const Image& image, int quality, std::size_t max_bytes);

} // namespace native::capture
