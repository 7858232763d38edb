#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/dense_matrix.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::random {
class Rng;
}

namespace orvanta::transforms {


struct GaussianMixture {
    std::vector<double> proportions;
    std::vector<std::vector<double>> means;
    std::vector<DenseMatrix> covariances;
    double log_likelihood = 0.0;
    double bic = 0.0;
};

// The Gaussian of one component restricted to a presence mask, and the regression of the missing
// variables on the present ones.
struct ConditionalFactor {
    std::vector<std::uint32_t> observed;
    std::vector<std::uint32_t> missing;
    DenseMatrix cholesky;                // n_obs × n_obs, lower
    DenseMatrix regression;              // n_mis × n_obs
    DenseMatrix conditional_covariance;  // n_mis × n_mis
    double log_det = 0.0;
};

struct ComponentExpectation {
    double responsibility = 0.0;
    std::vector<double> completed;
};

struct RowExpectation {
    double log_likelihood = 0.0;
    std::vector<ComponentExpectation> components;
};

using Mask = std::vector<bool>;
using FactorTable = std::vector<std::vector<ConditionalFactor>>;  // [component][mask]

ConditionalFactor conditional_factor(const DenseMatrix& covariance, const Mask& present);
// Whether the Cholesky factor that densities and sampling take of a covariance exists.
bool positive_definite(const DenseMatrix& covariance);
FactorTable conditional_factors(std::span<const DenseMatrix> covariances, std::span<const Mask> masks);
double observed_log_density(const ConditionalFactor& f, std::span<const double> mean, std::span<const double> row);
std::vector<double> complete_row(const ConditionalFactor& f, std::span<const double> mean, std::span<const double> row);
// `factors` holds one factor per component for the row's mask.
RowExpectation row_expectation(std::span<const double> proportions, std::span<const std::vector<double>> means,
                               std::span<const ConditionalFactor* const> factors, std::span<const double> row);
RowExpectation evaluate_mixture_row(const GaussianMixture& mixture, std::span<const double> row);

// Weighted k-means++ start: one centre index per point.
std::vector<std::uint32_t> kmeans_plus_plus(std::span<const std::vector<double>> points, std::span<const double> weights,
                                            std::size_t k, random::Rng& rng);
std::vector<std::uint32_t> assign_to_nearest_center(std::span<const std::vector<double>> points,
                                                    std::span<const std::vector<double>> centers);

// EM fit of k components to n rows of d values (NaN marks a missing entry). `iterations`, when
// given, receives the number of expectation steps run (for benchmarks and diagnostics).
GaussianMixture fit_gaussian_mixture(std::span<const std::vector<double>> rows,
                                     std::optional<std::span<const double>> weights, std::size_t components,
                                     std::uint64_t seed, std::size_t* iterations = nullptr);

// The count of components among 1..max_components with the lowest BIC (ties keep the smaller
// count), and the BIC of every count fitted. A count ≥ 2 that runs out of data or fails to converge
// ends the search; an invalid-parameters error, or any error at one component, fails the call.
struct MixtureChoice {
    GaussianMixture model;
    std::vector<std::pair<std::size_t, double>> bics;
};
MixtureChoice fit_gaussian_mixture_auto(std::span<const std::vector<double>> rows,
                                        std::optional<std::span<const double>> weights,
                                        std::size_t max_components, std::uint64_t seed);

std::size_t mixture_dimension(const GaussianMixture& m) noexcept;
double mixture_pdf_row(const GaussianMixture& m, std::span<const double> row);
std::vector<double> mixture_component_probabilities(const GaussianMixture& m, std::span<const double> row);
std::vector<DenseMatrix> mixture_sampling_factors(std::span<const DenseMatrix> covariances);
std::vector<std::vector<double>> sample_gaussian_mixture(const GaussianMixture& m, std::size_t n, std::uint64_t seed);
double mixture_cdf(const GaussianMixture& m, double x) noexcept;
double mixture_quantile(const GaussianMixture& m, double p) noexcept;
std::pair<std::vector<double>, DenseMatrix> mixture_moments(const GaussianMixture& m);
DenseMatrix mixture_correlation(const GaussianMixture& m);
std::pair<double, double> mixture_bounds(const GaussianMixture& m) noexcept;

ReferenceDistribution as_reference(const GaussianMixture& m) noexcept;
NormalScore fit_normal_score_from_mixture(std::span<const double> values, const GaussianMixture& reference);

}  // namespace orvanta::transforms
