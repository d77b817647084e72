#pragma once
// Finds, at build time, a displacement for every bucket of paths so that each path gets a slot of its own
// (hash-and-displace, with the hash of framework/asset_hash.h). The run time only computes; all searching is here.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "framework/asset_hash.h"

namespace embed {

struct PathPlacement {
    std::uint64_t seed = 0;
    std::vector<fw::asset_hash::Displacement> displacements; // one per bucket
    std::vector<std::size_t> slots;                          // the slot of each path, by the path's index
};

namespace detail {

// Two paths of one bucket whose terms are equal land together under every displacement, so the seed is hopeless.
inline bool terms_collide(const std::vector<std::size_t>& members,
                          const std::vector<fw::asset_hash::PathHash>& hashes) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> terms;
    terms.reserve(members.size());
    for (std::size_t path : members) terms.emplace_back(hashes[path].f1, hashes[path].f2);
    std::ranges::sort(terms);
    return std::ranges::adjacent_find(terms) != terms.end();
}

inline std::optional<PathPlacement> place_with_seed(std::span<const std::string> paths, std::uint64_t seed) {
    namespace ah = fw::asset_hash;
    const std::size_t slots = paths.size();
    const std::size_t buckets = ah::bucket_count(slots);

    std::vector<ah::PathHash> hashes;
    hashes.reserve(slots);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t path = 0; path < slots; ++path) {
        hashes.push_back(ah::hash(paths[path], seed));
        members[ah::bucket_of(hashes.back(), buckets)].push_back(path);
    }
    for (const auto& bucket : members) {
        if (terms_collide(bucket, hashes)) return std::nullopt;
    }

    // Fullest buckets first, while most slots are still free.
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, std::ranges::greater{}, [&](std::size_t bucket) { return members[bucket].size(); });

    PathPlacement placement{seed, std::vector<ah::Displacement>(buckets), std::vector<std::size_t>(slots)};
    std::vector<bool> taken(slots, false);
    std::vector<std::uint64_t> claimed_by_attempt(slots, 0); // tells slots claimed twice within one attempt apart
    std::uint64_t attempt = 0;
    for (std::size_t bucket : order) {
        const auto& bucket_paths = members[bucket];
        if (bucket_paths.empty()) break;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < slots && !placed; ++d2) {
                ++attempt;
                placed = std::ranges::all_of(bucket_paths, [&](std::size_t path) {
                    const std::size_t slot = ah::slot_of(hashes[path], {d1, d2}, slots);
                    if (taken[slot] || claimed_by_attempt[slot] == attempt) return false;
                    claimed_by_attempt[slot] = attempt;
                    placement.slots[path] = slot;
                    return true;
                });
                if (placed) placement.displacements[bucket] = {d1, d2};
            }
        }
        if (!placed) return std::nullopt;
        for (std::size_t path : bucket_paths) taken[placement.slots[path]] = true;
    }
    return placement;
}

} // namespace detail

// Seeds to try before giving up. One almost always suffices; each further seed draws fresh hashes.
constexpr std::uint64_t kSeedsToTry = 64;

// `paths` must be distinct. Nothing is found only when every seed fails, which means the hash is broken.
inline std::optional<PathPlacement> place_paths(std::span<const std::string> paths) {
    if (paths.empty()) return PathPlacement{};
    for (std::uint64_t seed = 0; seed < kSeedsToTry; ++seed) {
        if (auto placement = detail::place_with_seed(paths, seed)) return placement;
    }
    return std::nullopt;
}

} // namespace embed
