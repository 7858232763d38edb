#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/pairs.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

enum class CorrelationMethod { Pearson, Spearman, Covariance };

// Square, symmetric matrix stored row by row.
struct SquareMatrix {
    std::size_t size = 0;
    std::vector<double> values;
    double at(std::size_t r, std::size_t c) const { return values[r * size + c]; }
};

// Every pair of columns over the rows where both have a value, weighted by the optional weights.
SquareMatrix correlation_matrix(std::span<const std::vector<double>> columns, OptWeights weights,
                                CorrelationMethod method);

// Mid-rank of every value under the weights: the weight below its run of equal values plus half the
// run's weight. No NaN among the values.
std::vector<double> weighted_midranks(std::span<const double> values, std::span<const double> weights);

struct PairedBiasRow {
    double from;
    double to;
    std::uint64_t n;
    double mean_a;
    double mean_b;
    double bias;
};

// Means of both sides and the relative bias of b against a per bin [e(i), e(i+1)) of pairing distance,
// the last bin holding its upper edge too.
std::vector<PairedBiasRow> paired_bias_by_bin(std::span<const double> distance, std::span<const double> value_a,
                                              std::span<const double> value_b, std::span<const double> edges);

// Degrees; azimuth clockwise from north, dip downward from the horizontal.
struct PairDirection {
    double azimuth;
    double dip;
    double angle_tolerance;
};

// The checks h_scatter_pairs runs on its direction: "angle_tolerance must be >= 0", then "azimuth",
// "dip" and "angle_tolerance must be finite" (invalid input).
void check_pair_direction(const PairDirection& direction);

struct HScatterPairs {
    std::vector<double> head;
    std::vector<double> tail;
    double r;
};

// Head and tail values of the pairs lag +- tolerance apart (oriented from tail to head along the
// direction when one is given), and their correlation.
HScatterPairs h_scatter_pairs(std::span<const Point3> points, std::span<const double> values,
                              std::optional<std::span<const double>> tails, double lag, double tolerance,
                              const std::optional<PairDirection>& direction);

}  // namespace orvanta::eda
