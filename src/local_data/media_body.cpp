#include "src/local_data/media_body.h"

#include "framework/utf8.h"

#include <algorithm>
#include <string_view>

namespace q0rv {

namespace {

constexpr std::string_view kInvalidName = "Invalid media filename";
constexpr std::string_view kEmptyFile = "The media file is empty";

// Control characters (C0, DEL and C1), and the two path separators: a name is one file name, never a path.
bool forbidden_in_name(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\';
}

// The text is valid UTF-8 here, so only whole sequences are decoded.
bool name_has_forbidden_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        if (forbidden_in_name(c)) return true;
        i += length;
    }
    return false;
}

} // namespace

fw::Result<MediaFile> split_media_body(std::span<const std::uint8_t> body) {
    const std::size_t searched = std::min(body.size(), kMaxMediaNameBytes + 1);
    const auto zero = std::find(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(searched), 0);
    if (zero == body.begin() + static_cast<std::ptrdiff_t>(searched)) return fw::fail(std::string(kInvalidName));

    const std::string name(body.begin(), zero);
    if (name.empty() || !fw::valid_utf8(name) || name_has_forbidden_character(name))
        return fw::fail(std::string(kInvalidName));

    const std::span<const std::uint8_t> bytes = body.subspan(name.size() + 1);
    if (bytes.empty()) return fw::fail(std::string(kEmptyFile));
    return MediaFile{name, bytes};
}

} // namespace q0rv
