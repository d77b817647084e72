/*
 * Turns a page call's raw arguments into typed values. read_page_arguments checks kinds and
 * repairs the frame, but leaves the value as text because its meaning depends on the action; the
 * other readers interpret it once the action is known.
 */
#include "src/browser/page_arguments.h"

#include "framework/args.h"
#include "framework/json.h"
#include "src/browser/page_events.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace q0rv::browser {

namespace {
constexpr std::string_view kPageLabelPrefix = "brisel-page-";

double at_least_one(double side) {
    // NaN needs its own test because every comparison with it is false. A side of 0.4 or NaN
    // becomes 1, and 300 stays 300.
    return std::isnan(side) || side < kMinSide ? kMinSide : side;
}
} // namespace

fw::Result<PageArguments> read_page_arguments(const fw::Call& call) {
    fw::Args args(call);
    PageArguments read;
    read.id = TRY(args.u32("id"));
    read.action = TRY(args.string("action"));
    read.value = TRY(args.string("value"));
    read.frame = frame_from(TRY(args.four_numbers("bounds")));
    read.profile = TRY(args.optional_string("profile"));
    return read;
}

Frame frame_from(const std::array<double, 4>& bounds) {
    return Frame{bounds[0], bounds[1], at_least_one(bounds[2]), at_least_one(bounds[3])};
}

std::string page_label(std::uint32_t id) {
    return fmt::format("{}{}", kPageLabelPrefix, id);
}

fw::Result<double> parse_zoom(std::string_view value) {
    std::optional<double> zoom = parse_decimal(value);
    // Out-of-range factors are refused, not clamped: 2 passes and 2.01 fails.
    if (!zoom || *zoom < kMinZoom || *zoom > kMaxZoom) return fw::fail(std::string(kInvalidZoom));
    return *zoom;
}

fw::Result<std::array<double, 2>> parse_annotation_point(std::string_view value) {
    auto parsed = fw::parse_json(value);
    if (!parsed) return fw::fail(std::string(kInvalidAnnotationPoint));
    const fw::json& point = *parsed;
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
        return fw::fail(std::string(kInvalidAnnotationPoint));
    // Once the shape is right, stray values are pulled to the edge: [1.5, -0.2] gives 1 and 0.
    return std::array<double, 2>{std::clamp(point[0].get<double>(), 0.0, 1.0),
                                 std::clamp(point[1].get<double>(), 0.0, 1.0)};
}

std::string script_literal(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD rather than ending the command.
    return fw::to_text(fw::json(std::string(text)));
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

} // namespace q0rv::browser
