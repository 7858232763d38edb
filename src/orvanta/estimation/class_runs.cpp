#include "orvanta/estimation/class_runs.hpp"

#include <algorithm>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

std::vector<std::optional<KrigingResult>> cokrige_targets(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> records,
                                                          std::span<const CoSample> samples, const Search& search,
                                                          std::span<const CollocatedVariable> collocated,
                                                          std::uint64_t target_variable,
                                                          const Coregionalization& model, const CoKind& kind) {
    if (records.size() != samples.size()) throw InternalFault("cokriging samples and records differ in count");
    for (const CollocatedVariable& c : collocated)
        if (c.values.size() != targets.size())
            throw EstimationError::invalid_parameters("one collocated value per target");
    const SearchIndex index = SearchIndex::build(records, search, model.anisotropy());
    std::vector<std::optional<KrigingResult>> out(targets.size());
    for_each_parallel(targets.size(), [&](std::size_t i) {
        TargetScratch& s = target_scratch();
        const Point3& t = targets[i];
        if (index.find_neighbors_into(t, std::nullopt, std::nullopt, s.search)) return;
        index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
        std::vector<CoSample> neighbors;
        neighbors.reserve(s.search.out.size());
        for (std::uint32_t j : s.search.out) neighbors.push_back(samples[j]);
        std::vector<std::pair<std::uint64_t, double>> here;
        here.reserve(collocated.size());
        for (const CollocatedVariable& c : collocated) here.push_back({c.variable, c.values[i]});
        auto r = cokrige_target(t, target_variable, neighbors, here, model, kind);
        if (!r) return;
        r->weights = std::vector<double>();  // a list per target outweighs its results
        out[i] = std::move(*r);
    });
    return out;
}

std::vector<std::optional<std::vector<double>>> disjunctive_factor_targets(std::span<const Point3> targets,
                                                                           std::span<const SampleRecord> records,
                                                                           std::span<const GaussianSample> gaussian,
                                                                           const Search& search,
                                                                           const Variogram& variogram,
                                                                           std::uint64_t order) {
    if (records.size() != gaussian.size()) throw InternalFault("disjunctive samples and records differ in count");
    const SearchIndex index = SearchIndex::build(records, search, variogram.anisotropy());
    std::vector<std::optional<std::vector<double>>> out(targets.size());
    for_each_parallel(targets.size(), [&](std::size_t i) {
        TargetScratch& s = target_scratch();
        const Point3& t = targets[i];
        if (index.find_neighbors_into(t, std::nullopt, std::nullopt, s.search)) return;
        index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
        std::vector<GaussianSample> neighbors;
        neighbors.reserve(s.search.out.size());
        for (std::uint32_t j : s.search.out) neighbors.push_back(gaussian[j]);
        auto r = krige_hermite_factors(t, neighbors, variogram, order);
        if (r) out[i] = std::move(*r);
    });
    return out;
}

double disjunctive_grade(const transforms::HermiteAnamorphosis& anamorphosis, std::span<const double> factors) {
    const std::size_t n = std::min(anamorphosis.coefficients.size(), factors.size());
    double sum = -0.0;
    for (std::size_t k = 0; k < n; ++k) sum += anamorphosis.coefficients[k] * factors[k];
    return sum;
}

}  // namespace orvanta::estimation
