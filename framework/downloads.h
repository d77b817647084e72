#pragma once
// Where downloaded files go: the user's Downloads folder, under a name that is a plain file name and new there.

#include "framework/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace fw {

// The user's Downloads folder (XDG user directories).
Result<std::filesystem::path> downloads_folder();

// The last component of a file name a site suggested, with separators, NUL and control characters gone; "Download"
// when nothing usable is left. The result never names a parent or another folder.
std::string download_base_name(std::string_view suggested);

// Creates a new, empty file in `folder` named `name`, or "stem (2).ext", "stem (3).ext", … when that exists, and
// returns its path. Existing files are never opened, so nothing is overwritten; fails when no file can be created.
Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder, std::string_view name);

} // namespace fw
