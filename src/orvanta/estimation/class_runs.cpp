/*
 * Kriges many targets in parallel, each from its own small set of neighbours. For cokriging the
 * inputs are checked first, then the targets go through the pass driver as a single pass: one
 * callback solves a chunk into slots, the other forwards each result under its target's index, and
 * the list form is built on top of that. The Hermite factors skip the driver and loop over one
 * shared search index. Both routes get neighbours as positions in the records and use them to pick
 * from a second list of samples, so the two lists must share one order.
 */
#include "orvanta/estimation/class_runs.hpp"

#include <algorithm>
#include <numeric>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

// The cokriged result at pending position j of a chunk, or nothing where the search or the system fails.
std::optional<KrigingResult> cokrige_at(const PassContext& c, std::size_t j, const Point3& t,
                                        std::span<const CoSample> samples,
                                        std::span<const CollocatedVariable> collocated, std::uint64_t target_variable,
                                        const Coregionalization& model, const CoKind& kind) {
    TargetScratch& s = target_scratch();
    std::optional<Anisotropy> local;
    if (c.located) {
        try {
            // The located field is read by chunk position j, not by target index. An Error here
            // costs this one target its result and lets the others go on.
            local = c.located->anisotropy_at(j);
        } catch (const Error&) {
            return std::nullopt;
        }
        // A true return means that the search found no usable neighbourhood, so the target ends
        // here without a result.
        if (c.index.find_neighbors_local_anisotropy_into(t, std::nullopt, *local, s.search)) return std::nullopt;
        c.index.order_by_distance_in_place(t, c.located->angles[j], s.search.out, s.search);
    } else {
        if (c.index.find_neighbors_into(t, std::nullopt, std::nullopt, s.search)) return std::nullopt;
        // The order of the neighbours becomes the order of the equations, and so decides the last
        // bits of the result.
        c.index.order_by_distance_in_place(t, std::nullopt, s.search.out, s.search);
    }
    std::vector<CoSample> neighbors;
    neighbors.reserve(s.search.out.size());
    for (std::uint32_t i : s.search.out) neighbors.push_back(samples[i]);
    // Collocated values are listed for the whole run while j counts within the chunk, so j has to
    // be mapped to the target's own index before reading them.
    const std::uint64_t target = c.target_indices[j];
    std::vector<std::pair<std::uint64_t, double>> here;
    here.reserve(collocated.size());
    for (const CollocatedVariable& v : collocated) here.push_back({v.variable, v.values[target]});
    // The local anisotropy goes into a copy of the model, because the model itself is shared by
    // the targets being solved in parallel.
    auto r = c.located ? cokrige_target(t, target_variable, neighbors, here,
                                        Coregionalization(model).with_anisotropy(local), kind)
                       : cokrige_target(t, target_variable, neighbors, here, model, kind);
    if (!r) return std::nullopt;
    r->weights = std::vector<double>();  // a list per target outweighs its results
    return std::move(*r);
}

}  // namespace

void cokrige_targets_each(const TargetPoints& targets, std::span<const SampleRecord> records,
                          std::span<const CoSample> samples, const Search& search,
                          std::span<const CollocatedVariable> collocated, std::uint64_t target_variable,
                          const Coregionalization& model, const CoKind& kind, const LocalAnisotropy* field,
                          const std::function<void(std::uint64_t, const KrigingResult&)>& keep, std::size_t chunk) {
    // Neighbour positions found among the records index straight into samples, so a shorter sample
    // list would be read past its end.
    if (records.size() != samples.size()) throw InternalFault("cokriging samples and records differ in count");
    // The system takes its values from samples as they are, so a clamp set on the search would
    // have no effect on them.
    if (search.high_grade && search.high_grade->mode == HighGradeMode::Clamp)
        throw EstimationError::invalid_parameters("cokriging does not clamp high grades");
    for (const CollocatedVariable& c : collocated)
        if (c.values.size() != targets.count)
            throw EstimationError::invalid_parameters("one collocated value per target");
    // The order is the identity, so order[k] below is simply target k.
    std::vector<std::uint64_t> order(targets.count);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    const Search passes[1] = {search};
    run_passes_each<KrigingResult>(
        passes, order, targets, nullptr, field, records, model.anisotropy(),
        [&](const PassContext& c, std::span<const Point3> points, std::span<std::optional<KrigingResult>> out) {
            // Each j writes only its own slot of out, so the parallel body needs no lock.
            for_each_parallel(points.size(), [&](std::size_t j) {
                out[j] = cokrige_at(c, j, points[j], samples, collocated, target_variable, model, kind);
            });
        },
        [&](std::size_t k, std::size_t, KrigingResult&& r) { keep(order[k], r); }, chunk);
}

std::vector<std::optional<KrigingResult>> cokrige_targets(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> records,
                                                          std::span<const CoSample> samples, const Search& search,
                                                          std::span<const CollocatedVariable> collocated,
                                                          std::uint64_t target_variable,
                                                          const Coregionalization& model, const CoKind& kind,
                                                          const LocalAnisotropy* field, std::size_t chunk) {
    // Sized up front so that results can be stored by target index in whatever order they come; a
    // target that is never handed over stays empty.
    std::vector<std::optional<KrigingResult>> out(targets.size());
    cokrige_targets_each(targets, records, samples, search, collocated, target_variable, model, kind, field,
                         [&](std::uint64_t i, const KrigingResult& r) { out[i] = r; }, chunk);
    return out;
}

std::vector<std::optional<std::vector<double>>> disjunctive_factor_targets(std::span<const Point3> targets,
                                                                           std::span<const SampleRecord> records,
                                                                           std::span<const GaussianSample> gaussian,
                                                                           const Search& search,
                                                                           const Variogram& variogram,
                                                                           std::uint64_t order) {
    if (records.size() != gaussian.size()) throw InternalFault("disjunctive samples and records differ in count");
    // Built once before the loop and only read inside it.
    const SearchIndex index = SearchIndex::build(records, search, variogram.anisotropy());
    std::vector<std::optional<std::vector<double>>> out(targets.size());
    for_each_parallel(targets.size(), [&](std::size_t i) {
        TargetScratch& s = target_scratch();
        const Point3& t = targets[i];
        // Returning leaves only this iteration, and out[i] stays empty.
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
    // Starting from -0.0 keeps the sign of a zero sum: -0.0 + -0.0 is -0.0, while 0.0 + -0.0 is
    // 0.0. With no terms the result is -0.0. With coefficients {2, -1} and factors {1, 0.3, 0.5} n
    // is 2 and the sum is 2 - 0.3 = 1.7.
    double sum = -0.0;
    for (std::size_t k = 0; k < n; ++k) sum += anamorphosis.coefficients[k] * factors[k];
    return sum;
}

}  // namespace orvanta::estimation
