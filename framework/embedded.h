#pragma once
// Files placed in the executable at build time (cmake/embed.cmake). Each is followed by a NUL byte.

#include <cstdint>
#include <string_view>

#define FW_EMBEDDED_FILE(symbol)                                                                                       \
    extern "C" const char symbol[];                                                                                    \
    extern "C" const std::uint64_t symbol##_size;

namespace fw {
inline std::string_view embedded(const char* bytes, std::uint64_t size) { return {bytes, size}; }
} // namespace fw
