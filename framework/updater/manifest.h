#pragma once
// The release manifest that the release server publishes: the newest version and, per platform, the address of its
// archive and the archive's signature. docs/update-manifest.md describes the format.

#include "framework/result.h"
#include "framework/semver.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct ReleaseArchive {
    std::string url;       // an https address
    std::string signature; // Base64 of the signature file, exactly as published
};

struct ReleaseManifest {
    std::string version_text; // as announced
    Version version;
    std::map<std::string, ReleaseArchive, std::less<>> archives; // by platform key

    static Result<ReleaseManifest> parse(std::string_view text);
    // The archive for a platform key, if the release has one.
    const ReleaseArchive* archive_for(std::string_view platform) const;
};

// The platform key of this build: "linux-" followed by the processor family ("x86_64", "aarch64").
std::string_view current_platform();

} // namespace fw
