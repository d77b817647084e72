// Feeds arbitrary bytes to the media save's body reader. What it accepts must be a valid, non-empty name of at most
// 1,024 bytes without a separator or control character, and the body's own bytes after the first zero byte.

#include "framework/utf8.h"
#include "src/local_data/media_body.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    auto file = q0rv::split_media_body(body);
    if (!file) return 0;
    const std::string& name = file->name;
    if (name.empty() || name.size() > q0rv::kMaxMediaNameBytes || !fw::valid_utf8(name)) std::abort();
    if (name.find_first_of(std::string_view("/\\\0\t\n\x7f", 6)) != std::string::npos) std::abort();
    if (body[name.size()] != 0 || std::memcmp(name.data(), data, name.size()) != 0) std::abort();
    if (file->bytes.empty() || file->bytes.data() != data + name.size() + 1 ||
        file->bytes.size() != size - name.size() - 1)
        std::abort();
    return 0;
}
