#include "framework/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fw {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD
// The top bit of each byte of a word: clear in all eight when they are all ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The length of the well-formed sequence at `at`, or, when it is ill-formed, the negated length of its maximal
// subpart (at least one byte), so a replacement stands for exactly that many bytes.
int sequence_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (at + i >= text.size()) return -i;
        const unsigned char next = byte(at + i);
        const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) return -i;
    }
    return length;
}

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
