#include "framework/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fw {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD
// The top bit of each byte of a word: clear in all eight when they are all ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080;

} // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // Runs of ASCII, the most common text, are passed over eight bytes at a time.
        while (at + sizeof(std::uint64_t) <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            if (word & kHighBits) break;
            at += sizeof word;
        }
        if (at == text.size()) break;
        const int length = sequence_at(text, at);
        if (length < 0) return false;
        at += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const int length = sequence_at(text, at);
        if (length > 0) {
            result.append(text.substr(at, length));
            at += length;
        } else {
            result.append(kReplacementCharacter);
            at += -length;
        }
    }
    return result;
}

} // namespace fw
