#pragma once

// Gaussian imputation of missing entries: per-variable normal scores, a Gaussian mixture of the score
// rows and, optionally, conditioning on nearby samples through a normal-score variogram.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/decluster.hpp"
#include "orvanta/transforms/linear.hpp"
#include "orvanta/transforms/mixture.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::transforms {

struct ImputerSpatial {
    variogram::Variogram variogram;
    std::uint64_t neighbors = 16;
};

struct GaussianImputer {
    std::vector<NormalScoreTable> tables;
    GaussianMixture mixture;
    std::optional<ImputerSpatial> spatial;
};

GaussianImputer fit_gaussian_imputer(std::span<const std::vector<double>> rows,
                                     std::optional<std::span<const double>> weights,
                                     std::optional<std::size_t> components, std::uint64_t seed);
GaussianImputer fit_gaussian_imputer_default(std::span<const std::vector<double>> rows,
                                             std::optional<std::span<const double>> weights);
GaussianImputer set_imputer_spatial(GaussianImputer imputer, variogram::Variogram variogram, std::uint64_t neighbors);

struct ConditionedRow {
    std::vector<double> values;        // known entries kept, unknown ones at their conditional means
    DenseMatrix covariance;            // of the unknown entries
    std::vector<std::uint32_t> unknown;  // ascending
};
// Entries that are not finite are unknown.
ConditionedRow condition_gaussian_row(std::span<const double> mean, const DenseMatrix& covariance,
                                      std::span<const double> values);

// Every NaN entry replaced by a draw; present entries returned bit for bit.
Rows impute_missing_values(const GaussianImputer& imputer, std::span<const std::vector<double>> rows,
                           std::optional<std::span<const Point3>> coords, std::uint64_t seed);

void write_gaussian_mixture(const GaussianMixture& m, json::Writer& w);
GaussianMixture read_gaussian_mixture(const json::Value& v);
void write_gaussian_imputer(const GaussianImputer& g, json::Writer& w);
// Also checks the sizes imputation relies on: tables against the mixture, means and covariances.
GaussianImputer read_gaussian_imputer(const json::Value& v);

}  // namespace orvanta::transforms
