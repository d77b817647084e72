#pragma once
// The hash behind the embedded file table. The build places every path with it and a lookup finds a path's slot with
// it; both include this one header, so the two can never disagree about where a path lies.
//
// The scheme is hash-and-displace: one hash of the path yields a bucket and two terms; the bucket's displacement
// (d1, d2), found by the build, turns the terms into a slot: (f2 + f1 * d1 + d2) mod slots. The build keeps trying
// displacements until every path of a bucket lands in a free slot of its own, so a lookup never searches.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fw::asset_hash {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PathHash {
    std::uint32_t bucket_term;
    std::uint32_t f1;
    std::uint32_t f2;
};

// Paths per bucket on average: small buckets are quick to place, and the displacement data stays a fifth of the
// number of paths.
constexpr std::size_t kPathsPerBucket = 5;

constexpr std::size_t bucket_count(std::size_t paths) { return (paths + kPathsPerBucket - 1) / kPathsPerBucket; }

// The finaliser of MurmurHash3: every input bit reaches every output bit, which plain FNV does not give.
constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// FNV-1a over the path's UTF-8 bytes, started from the seed, then mixed into the three parts.
constexpr PathHash hash(std::string_view path, std::uint64_t seed) {
    constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    constexpr std::uint64_t kSecondStream = 0x9e3779b97f4a7c15ULL;
    std::uint64_t state = kOffsetBasis ^ mix(seed);
    for (char c : path) {
        state ^= static_cast<unsigned char>(c);
        state *= kPrime;
    }
    const std::uint64_t low = mix(state);
    const std::uint64_t high = mix(state ^ kSecondStream);
    return {static_cast<std::uint32_t>(low >> 32), static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)};
}

constexpr std::size_t bucket_of(const PathHash& h, std::size_t buckets) { return h.bucket_term % buckets; }

// 64-bit arithmetic: f2 + f1 * d1 + d2 stays below 2^64 for 32-bit terms, so nothing wraps.
constexpr std::size_t slot_of(const PathHash& h, Displacement d, std::size_t slots) {
    return static_cast<std::size_t>((std::uint64_t{h.f2} + std::uint64_t{h.f1} * d.d1 + d.d2) % slots);
}

} // namespace fw::asset_hash
