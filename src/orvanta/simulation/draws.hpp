#pragma once

// The seeding and the draws every simulator takes from a realization's generator.

#include <cstdint>
#include <span>

#include "orvanta/base/random.hpp"

namespace orvanta::simulation {

using random::Rng;

// Seed of realization k of a run keyed by `seed`: SplitMix64(SplitMix64(seed) XOR k).
inline std::uint64_t realization_seed(std::uint64_t seed, std::uint64_t k) noexcept {
    return random::item_seed(seed, k);
}

// Fisher–Yates from the end with exactly uniform bounded draws; 0 or 1 entries consume nothing.
inline void shuffle_indices(std::span<std::uint32_t> indices, Rng& rng) noexcept {
    random::shuffle(indices, rng);
}

// mu + sigma·x for a ziggurat standard normal x.
inline double standard_normal_ziggurat(Rng& rng, double mu, double sigma) noexcept {
    return mu + sigma * rng.standard_normal();
}

}  // namespace orvanta::simulation
