#pragma once
// Where the comment bar sits over a page and when its comment may be sent, free of any toolkit. Every frame here is
// measured from the top-left corner, in points.

#include "native/browser/tools_panel_model.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace native::browser {

inline constexpr double kBarWidthPoints = 324;
inline constexpr double kBarHeightPoints = 44;
// The bar starts this far right of the point the user picked, and opens this far below it (or above it).
inline constexpr double kBarOffsetPoints = 10;
inline constexpr double kBarGapPoints = 8;
// Below the anchor only when the whole bar and its gap fit under it.
inline constexpr double kBarBelowNeedPoints = 54;
// The comment field never gets narrower than this, however narrow the page.
inline constexpr double kMinFieldWidthPoints = 12;
// A comment is 1 to this many UTF-16 units long once trimmed.
inline constexpr std::size_t kMaxCommentUnits = 1800;

// The bar's frame inside a page of the given size, for an anchor given as fractions of it.
Rect comment_bar_frame(double page_width, double page_height, double anchor_x, double anchor_y);

// The controls' frames inside a bar of the given width.
struct BarLayout {
    Rect orb, renderer, field, dictation, send;
};
BarLayout comment_bar_layout(double bar_width);

// The text without white space and line ends at either end.
std::string trim_comment(std::string_view text);
// Length in UTF-16 units: a character outside the Basic Multilingual Plane counts two.
std::size_t utf16_length(std::string_view text);
// The comment that would be sent for this field text, or nothing when it is blank or too long.
std::optional<std::string> sendable_comment(std::string_view text);

} // namespace native::browser
