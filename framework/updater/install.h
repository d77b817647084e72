#pragma once
// Replacing the running application with a release archive, and starting it afresh.

#include "framework/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fw {

// Where the running application lives and how it was started, taken once at start: the executable's real path
// (its folder is the application folder, with the executable and its resources/) and the original arguments,
// the program name first.
struct Installation {
    std::filesystem::path executable;
    std::vector<std::string> arguments;

    static Result<Installation> of_process(int argc, char** argv);
    std::filesystem::path folder() const { return executable.parent_path(); }
};

// Unpacks a gzip tar into `folder`, an empty folder. Refuses an entry with an absolute name or a ".." part, and any
// write through a symbolic link; what was unpacked before a refusal stays for the caller to remove.
Result<> extract_release(std::span<const std::uint8_t> archive, const std::filesystem::path& folder);

// Unpacks the archive beside the application folder and swaps it into place in one step. On failure the old
// folder is untouched and nothing of the new one remains.
Result<> install_release(std::span<const std::uint8_t> archive, const Installation& installation);

// Replaces the process with the installed executable, started with the original arguments. Returns only when
// that fails.
Result<> relaunch(const Installation& installation);

} // namespace fw
