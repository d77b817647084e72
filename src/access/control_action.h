#pragma once
// Pressing one accessible control, or setting its text, in another application. The control is named as an
// inspection listed it, by its path and its label, and both are checked again in the live tree before acting.

#include "framework/result.h"
#include "src/access/policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q0rv {

inline constexpr std::string_view kSelectControlFirst = "Select an app control first";
inline constexpr std::string_view kAppChanged = "The app changed. Inspect it again.";
inline constexpr std::string_view kControlChanged = "The app control changed or is protected. Inspect it again.";
inline constexpr std::string_view kEnterTextFirst = "Enter text first";
inline constexpr std::string_view kActionUnsupported = "This control does not support that action.";

inline constexpr std::string_view kPressAction = "press";
inline constexpr std::string_view kSetTextAction = "set_text";

fw::Result<> act_scoped(std::string_view bundle, const std::vector<std::uint64_t>& path, std::string_view expected,
                        std::string_view action, const std::optional<std::string>& text, const Policy& policy,
                        const std::optional<std::string>& title);

} // namespace q0rv
