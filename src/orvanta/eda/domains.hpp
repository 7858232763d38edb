#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/clustering.hpp"

namespace orvanta::eda {

enum class DomainMethod { Autocorrelation, Dual, Consensus };

struct DomainClustering {
    std::vector<std::optional<std::uint32_t>> labels;
    std::optional<std::vector<std::optional<double>>> agreement;
    double wcss = 0;
    double spatial_entropy = 0;
};

// Domain codes 0 .. k - 1 (by increasing mean of the first column) of the samples without NaN, from
// k-means of neighbourhood features, alone or summarised over an ensemble. `xyz` holds n (x, y, z)
// triples. The result depends only on the inputs and the seed.
DomainClustering cluster_domains(std::span<const double> xyz, std::span<const std::vector<double>> columns,
                                 std::uint64_t k, DomainMethod method, std::uint64_t neighbors,
                                 std::uint64_t realizations, std::uint64_t seed);

// A realization's draws: its neighbourhood size, uniform over ceil(N / 2) .. 2 N, and its columns, a
// random subset of ceil(C / 2) .. C of them in increasing order.
struct RealizationPlan {
    std::uint64_t neighbors = 0;
    std::vector<std::size_t> columns;
};
RealizationPlan plan_realization(CounterStream& stream, std::uint64_t neighbors, std::size_t column_count);

// Agreement of each position with its final cluster across the ensemble.
std::vector<double> agreement_by_sample(std::span<const std::uint32_t> clusters,
                                        const std::vector<std::vector<std::uint32_t>>& members,
                                        const std::vector<ConsensusCentre>& centroids, const LabelMatrix& l);

// Within-domain sum of squares of the standardised columns per labelled sample.
double domain_wcss(std::span<const std::vector<double>> columns, std::span<const std::optional<std::uint32_t>> codes);

// Mean normalised entropy of the codes among each labelled sample and its nearest labelled neighbours.
double domain_spatial_entropy(std::span<const double> xyz, std::span<const std::optional<std::uint32_t>> codes,
                              std::uint64_t neighbors);

}  // namespace orvanta::eda
