#pragma once
// Saving a file the interface previews (an image or a video): the page sends the proposed name and the bytes, the
// user chooses where they go in the save dialog.

#include "framework/result.h"
#include "src/dispatch.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace q0rv {

// The longest proposed file name, in bytes.
inline constexpr std::size_t kMaxMediaNameBytes = 1024;

struct MediaFile {
    std::string name;
    std::span<const std::uint8_t> bytes;
};

// Splits the raw body (the name, one zero byte, the file's bytes) and checks the name and the bytes.
fw::Result<MediaFile> split_media_body(std::span<const std::uint8_t> body);

// The row of `save_preview_media`.
std::vector<CommandRow> media_preview_commands();

} // namespace q0rv
