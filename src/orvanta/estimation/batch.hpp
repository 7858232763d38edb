#pragma once

// Multi-pass drivers: prediction, cross-validation and declustering weights over many targets.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/estimate.hpp"
#include "orvanta/estimation/pass_result.hpp"

namespace orvanta::estimation {

struct LocalAnisotropy;

// A target estimated by pass `pass` (0-based).
struct TargetResult {
    std::uint64_t pass = 0;
    TargetEstimate estimate;
};

// Estimates the targets named by `order` (indices into `targets`), one result per entry of `order`.
// `target_domains`, when given, holds a code for every listed target. The covariates serve only the
// external-drift method: one list per covariate over the targets, one row per sample. With a local
// anisotropy `field` (not yet located at the targets) every target is searched and kriged in the
// ellipsoid of its nearest field location; external drift is refused with a field by the callers.
// Without `with_neighborhood` the results carry no neighbourhood statistics or domains.
std::vector<std::optional<TargetResult>> estimator_predict_batch(
    std::span<const Search> passes, std::span<const std::uint64_t> order, std::span<const Point3> targets,
    const std::vector<std::optional<std::uint32_t>>* target_domains, const Method& method,
    std::span<const std::vector<double>> target_covariates, std::span<const std::vector<double>> sample_covariates,
    std::span<const SampleRecord> samples, const Variogram* variogram, const LocalAnisotropy* field = nullptr,
    bool with_neighborhood = true);

// The same, each estimated target's result handed to keep(k, result) as it comes (k its position in
// `order`, each at most once) rather than gathered: the run then holds `chunk` targets' results at a
// time whatever their number. The results are those of estimator_predict_batch for any chunk size.
using KeepTargetResult = std::function<void(std::size_t, TargetResult&&)>;
void estimator_predict_each(std::span<const Search> passes, std::span<const std::uint64_t> order,
                            const TargetPoints& targets,
                            const std::vector<std::optional<std::uint32_t>>* target_domains, const Method& method,
                            std::span<const std::vector<double>> target_covariates,
                            std::span<const std::vector<double>> sample_covariates,
                            std::span<const SampleRecord> samples, const Variogram* variogram,
                            const LocalAnisotropy* field, bool with_neighborhood, const KeepTargetResult& keep,
                            std::size_t chunk = kTargetChunk);

// The step of a target under a local anisotropy field located at the pending targets (`k` is the
// target's position there): its own ellipsoid for the search and the variogram.
std::optional<TargetEstimate> krige_target_local_anisotropy(const SearchIndex& index, const LocalAnisotropy& located,
                                                            std::size_t k, const Point3& target,
                                                            std::optional<std::uint32_t> domain,
                                                            std::span<const SampleRecord> samples,
                                                            const Method& method, const Search& search,
                                                            const Variogram* variogram);

// One target's step for the ordinary methods; nothing when the search or the solve fails. With a
// solver and a tag, a kriging solve may be queued on it (see estimate_one_target).
std::optional<TargetEstimate> predict_target(const SearchIndex& index, const Point3& target,
                                             std::optional<std::uint32_t> domain, std::span<const SampleRecord> samples,
                                             const Method& method, const Search& search, const Variogram* variogram,
                                             KrigingSolver* solver = nullptr,
                                             std::optional<std::size_t> tag = std::nullopt,
                                             bool with_neighborhood = true);

// One target's step for external-drift kriging, with the covariate rows of all samples and the
// target's own covariate row.
std::optional<TargetEstimate> predict_target_external_drift(const SearchIndex& index, const Point3& target,
                                                            std::optional<std::uint32_t> domain,
                                                            std::span<const SampleRecord> samples,
                                                            std::span<const std::vector<double>> sample_covariates,
                                                            std::span<const double> target_covariates,
                                                            std::uint64_t degree, const Search& search,
                                                            const Variogram& variogram,
                                                            KrigingSolver* solver = nullptr,
                                                            std::optional<std::size_t> tag = std::nullopt,
                                                            bool with_neighborhood = true);

using CrossValidationResult = PassResult<KrigingResult>;

// Leave-one-out without `folds`; otherwise k-fold with whole holes per fold. The results carry no
// weights. Throws EstimationError::InvalidParameters "k must be ≥ 2".
std::vector<std::optional<CrossValidationResult>> estimator_cross_validate_batch(
    std::span<const Search> passes, const Method& method, const Variogram* variogram,
    std::optional<std::uint64_t> folds, std::span<const SampleRecord> samples);

// The fold of every sample: whole holes share a fold.
std::vector<std::uint64_t> fold_of_samples(std::span<const SampleRecord> samples, std::uint64_t k);

struct TargetWeights {
    std::uint64_t pass = 0;
    std::vector<std::uint64_t> neighbors;
    std::vector<double> weights;
};

std::vector<std::optional<TargetWeights>> declustering_weights_batch(std::span<const Point3> targets,
                                                                     std::span<const Search> passes,
                                                                     std::span<const SampleRecord> samples,
                                                                     const Variogram* variogram, const Method& method);

std::optional<std::pair<std::vector<std::uint64_t>, std::vector<double>>> declustering_target_weights(
    const SearchIndex& index, const Point3& target, std::span<const SampleRecord> samples, const Method& method,
    const Search& search, const Variogram* variogram);

struct DeclusteringWeights {
    std::vector<double> weights;
    double mean = 0;
    double second = 0;
};

Expected<DeclusteringWeights> accumulate_declustering_weights(std::span<const std::optional<TargetWeights>> outcomes,
                                                              std::span<const double> values);

}  // namespace orvanta::estimation
