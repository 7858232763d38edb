#pragma once

// Representative realizations: a seeded k-medoids++ start refined by PAM swaps over the Euclidean
// distances between realizations, on the targets finite in every realization.

#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::simulation {

std::vector<std::size_t> finite_in_every_realization(std::span<const std::vector<double>> rows);
// m x m, row-major, both triangles.
std::vector<double> realization_distances(std::span<const std::vector<double>> rows,
                                          std::span<const std::size_t> targets);
std::vector<std::uint64_t> select_realizations_kmedoids(std::span<const std::vector<double>> rows,
                                                        std::uint64_t n, std::uint64_t seed);

}  // namespace orvanta::simulation
