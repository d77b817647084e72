#pragma once
// The raw body of a media save: the proposed file name, one zero byte, then the file's bytes.

#include "framework/result.h"

#include <cstdint>
#include <span>
#include <string>

namespace q0rv {

// The longest proposed file name, in bytes.
inline constexpr std::size_t kMaxMediaNameBytes = 1024;

struct MediaFile {
    std::string name;
    std::span<const std::uint8_t> bytes;
};

// Splits the raw body (the name, one zero byte, the file's bytes) and checks the name and the bytes.
fw::Result<MediaFile> split_media_body(std::span<const std::uint8_t> body);

} // namespace q0rv
