// The release manifest comes from the network: any bytes must yield a manifest or a refusal, and a manifest that is
// accepted must keep the promises its readers rely on.

#include "framework/updater/manifest.h"
#include "framework/url.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = fw::ReleaseManifest::parse(text);
    if (!manifest) {
        if (manifest.error().empty()) std::abort();
        return 0;
    }
    auto version = fw::Version::parse(manifest->version_text);
    if (!version || *version != manifest->version) std::abort();
    for (const auto& [platform, archive] : manifest->archives) {
        // Schemes are case-insensitive: "HTTPS://" is as good as "https://".
        auto address = fw::Url::parse(archive.url);
        if (!address || address->scheme != "https" || !address->host || address->host->empty()) std::abort();
        if (archive.signature.empty()) std::abort();
        if (manifest->archive_for(platform) != &archive) std::abort();
    }
    (void)manifest->archive_for(fw::current_platform());
    return 0;
}
