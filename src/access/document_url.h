#pragma once
// The local path a "file:" document address names, as applications report it for what they show.

#include <optional>
#include <string>
#include <string_view>

namespace q0rv {

// The percent-decoded path of a "file:" address with a hierarchical path and an empty or "localhost" host; none for
// anything else, and for a path that would hold a NUL byte. Query and fragment are ignored.
std::optional<std::string> file_url_path(std::string_view url);

} // namespace q0rv
