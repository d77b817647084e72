#pragma once
// The page command's arguments and the readers of its values, each checked before anything happens.

#include "framework/call.h"
#include "framework/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q0rv::browser {

inline constexpr std::string_view kInvalidZoom = "Invalid zoom";
inline constexpr std::string_view kInvalidAnnotationPoint = "Invalid annotation point";
inline constexpr std::string_view kInvalidProfile = "Invalid brisel profile";

// Zoom factors a page accepts, both ends included.
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 2.0;
// A page is never smaller than one point either way.
inline constexpr double kMinSide = 1.0;

struct Frame {
    double x = 0, y = 0, width = kMinSide, height = kMinSide;
};

struct PageArguments {
    std::uint32_t id = 0;
    std::string action;
    std::string value;
    Frame frame;
    std::optional<std::string> profile;
};

// Reads "id", "action", "value", "bounds" and "profile", in that order; the first that is missing or of the wrong
// kind refuses the call with the framework's argument message.
fw::Result<PageArguments> read_page_arguments(const fw::Call& call);

// x and y unchanged; width and height raised to at least one point (a value that is no number counts as one).
Frame frame_from(const std::array<double, 4>& bounds);

// "brisel-page-" followed by the page number.
std::string page_label(std::uint32_t id);

// A factor from 0.5 to 2.0 written as a plain number, nothing around it.
fw::Result<double> parse_zoom(std::string_view value);

// JSON text of an array of exactly two numbers, each clamped into [0, 1].
fw::Result<std::array<double, 2>> parse_annotation_point(std::string_view value);

// The text as a script's string literal: quoted, with quotation marks, backslashes and control characters escaped.
std::string script_literal(std::string_view text);

bool has_nul(std::string_view text);

} // namespace q0rv::browser
