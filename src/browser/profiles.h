#pragma once
// Browser profiles: a page whose profile is a UUID keeps its website data in that profile's folder, shared with every
// page of the profile; any other page keeps it in memory for its own life only.

#include "framework/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q0rv::browser {

inline constexpr std::string_view kCouldNotCreateProfile = "Could not create browser profile";

// The UUID in lower case when the text is one (8-4-4-4-12 hexadecimal digits); nothing otherwise.
std::optional<std::string> canonical_uuid(std::string_view profile);

// The folder of a profile's store: "browser-profiles/<uuid>" in the application's data folder
// ($XDG_DATA_HOME, else ~/.local/share, followed by the identifier). Nothing for a profile that is no UUID.
fw::Result<std::optional<std::filesystem::path>> profile_folder(std::string_view identifier, std::string_view profile);

} // namespace q0rv::browser
