/*
 * Works out where the bar and its controls sit over a page, and turns field text into a comment
 * fit to send. Trimming and counting both walk the text through next_scalar, so they agree on
 * where a character ends. A comment is trimmed before it is measured, so blanks around it use up
 * none of the limit.
 */
#include "native/browser/comment_bar_layout.h"

#include <algorithm>

namespace native::browser {

namespace {

// A frame given from the bar's lower-left corner, measured from its top-left corner instead.
Rect from_bottom(double x, double y, double width, double height) {
    return {x, kBarHeightPoints - y - height, width, height};
}

// Decodes one scalar value of valid UTF-8 at `at` and moves past it; broken bytes count as one unit each.
char32_t next_scalar(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > text.size() || length == 1) {
        ++at;
        return lead;
    }
    // Keeps the lead byte's payload bits: for three bytes the mask is 0xFF >> 4, or 0x0F, and each
    // later byte adds six bits. E2 82 AC becomes 0x20AC.
    char32_t scalar = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return scalar;
}

// White space and line ends: tab, the line-end controls, the space separators.
bool blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

Rect comment_bar_frame(double page_width, double page_height, double anchor_x, double anchor_y) {
    const double width = std::min(kBarWidthPoints, page_width);
    // With a page width of 1000 and an anchor at 0.9, 910 is pulled back to 1000 - 324 = 676. On a
    // page narrower than the bar the upper bound is 0, so the bar starts at the left edge.
    const double x =
        std::min(std::max(anchor_x * page_width + kBarOffsetPoints, 0.0), std::max(page_width - width, 0.0));
    const double anchor = anchor_y * page_height;
    // On a page 600 high an anchor at 0.5 opens the bar at 308; at 0.95, 570 + 54 passes 600, so
    // it goes above, at 570 - 8 - 44 = 518.
    double y = anchor + kBarBelowNeedPoints <= page_height ? anchor + kBarGapPoints
                                                           : anchor - kBarGapPoints - kBarHeightPoints;
    y = std::min(std::max(y, 0.0), std::max(page_height - kBarHeightPoints, 0.0));
    return {x, y, width, kBarHeightPoints};
}

BarLayout comment_bar_layout(double bar_width) {
    return {
        .orb = from_bottom(7, 6, 32, 32),
        .renderer = from_bottom(8, 7, 30, 30),
        .field = from_bottom(44, 10, std::max(bar_width - 152, kMinFieldWidthPoints), 24),
        .dictation = from_bottom(bar_width - 96, 5, 36, 36),
        .send = from_bottom(bar_width - 54, 1, 42, 42),
    };
}

std::string trim_comment(std::string_view text) {
    std::size_t start = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        const std::size_t here = at;
        if (!blank(next_scalar(text, at))) {
            // The start is taken before decoding and the end after it, so multi-byte characters
            // stay whole and inner blanks are kept.
            if (!seen) start = here;
            seen = true;
            end = at;
        }
    }
    return seen ? std::string(text.substr(start, end - start)) : std::string();
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0, at = 0;
    while (at < text.size())
        units += next_scalar(text, at) >= 0x10000 ? 2 : 1;
    return units;
}

std::optional<std::string> sendable_comment(std::string_view text) {
    std::string trimmed = trim_comment(text);
    const std::size_t units = utf16_length(trimmed);
    if (units < 1 || units > kMaxCommentUnits) return std::nullopt;
    return trimmed;
}

} // namespace native::browser
