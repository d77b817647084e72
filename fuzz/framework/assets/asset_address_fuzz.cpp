// An address of the asset scheme, and the same bytes as a stored stream: the path that comes out is always UTF-8,
// and a stream that is not one the build wrote is at worst a missing file.

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/assets.h"

namespace fw {
[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}
} // namespace fw

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    std::string path = fw::asset_path_for(address);
    std::ranges::replace(path, '\0', ' '); // NUL is UTF-8, but GLib's check refuses it
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) std::abort();

    // One page whose stored stream is the input, claimed to hold up to 64 KiB.
    const std::uint64_t claimed_size = size == 0 ? 0 : (std::uint64_t{data[0]} << 8) | data[size - 1];
    const fw::AssetEntry entries[] = {{"/index.html", 0, size, claimed_size}};
    const fw::asset_hash::Displacement displacements[] = {{0, 0}};
    const fw::AssetTable table(fw::AssetTableData{
        .streams = {data, size}, .seed = 0, .entries = entries, .displacements = displacements});
    const auto served = table.resolve(address);
    if (served && (served->path != "/index.html" || served->bytes.size() != claimed_size)) std::abort();
    return 0;
}
