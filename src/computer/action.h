#pragma once
// The shape of one action of a computer-use task, checked before anything else runs.

#include "framework/json.h"
#include "framework/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace q0rv::computer {

inline constexpr std::string_view kMissingAction = "Missing action";
inline constexpr std::string_view kUnsupportedAction = "Unsupported Mac action";
inline constexpr std::string_view kInvalidKey = "Invalid key";
inline constexpr std::string_view kCoordinatesOutside = "Coordinates must be inside the observed window.";
inline constexpr std::string_view kInvalidScrollDirection = "Invalid scroll direction";
inline constexpr std::string_view kInvalidAppIdentifier = "Invalid app identifier";
inline constexpr std::string_view kInvalidControlReference = "Invalid control reference";
inline constexpr std::string_view kInvalidText = "Invalid text";

inline constexpr std::size_t kMaxKeyBytes = 50;
inline constexpr std::size_t kMaxActionTextBytes = 4'000;
inline constexpr std::size_t kMaxControlPathEntries = 32;
// Every path entry is a child index below this.
inline constexpr std::uint64_t kMaxControlIndex = 200;
inline constexpr std::size_t kMaxLaunchBundleBytes = 199;

// The action's kind, or the first refusal. Members the kind does not use are not looked at.
fw::Result<std::string> validate_action(const fw::json& action);

} // namespace q0rv::computer
