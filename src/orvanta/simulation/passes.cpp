/*
 * Decides which search pass serves each node before a random-path simulation starts. The data
 * become search records, each pass gets an index over them, and a node takes the first pass whose
 * search returns any data. Both `simulation_passes` and `search_pass_of_nodes` run the same
 * parallel query. The first works on indexes already built and turns the outcome into a usable
 * pass number; the second checks raw input, builds the indexes itself and keeps the information
 * that nothing was found.
 */
#include "orvanta/simulation/passes.hpp"

#include <tbb/parallel_for.h>

#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

// Record i stands for datum i. `coords`, `holes` and, when given, `domains` are read up to the
// length of `grades` without a check, so callers must compare the lengths first.
SampleRecords conditioning_sample_records(std::span<const Point3> coords,
                                          std::span<const double> grades,
                                          std::span<const std::optional<std::uint32_t>> holes,
                                          OptSpan<std::uint32_t> domains) {
    SampleRecords out(grades.size());
    for (std::size_t i = 0; i < grades.size(); ++i) {
        SampleRecord& r = out[i];
        r.hole = holes[i];
        if (domains) r.domain = (*domains)[i];
        r.x = coords[i][0];
        r.y = coords[i][1];
        r.z = coords[i][2];
        r.value = grades[i];
        r.error_variance = 0;
    }
    return out;
}

SearchIndex build_pass_search_index(std::span<const SampleRecord> records, const Search& search,
                                    const Variogram& variogram, bool local_anisotropy) {
    try {
        if (!local_anisotropy) return SearchIndex::build(records, search, variogram.anisotropy());
        // Every query brings its node's own ellipsoid, so the index itself keeps the identity frame.
        Search plain = search;
        // The search's own anisotropy is cleared on a copy, otherwise it would remain in the index
        // beside the ellipsoid each query brings.
        plain.anisotropy.reset();
        return SearchIndex::build(records, plain, std::nullopt);
    } catch (const estimation::EstimationError& e) {
        throw SimulationError::invalid_parameters(e.message());
    }
}

PassChoice first_pass_with_data(std::span<const SearchIndex> indexes, const Point3& location,
                                std::optional<std::uint32_t> domain, const variogram::Anisotropy* local) {
    for (std::size_t p = 0; p < indexes.size(); ++p) {
        auto r = local ? indexes[p].find_neighbors_local_anisotropy(location, domain, *local)
                       : indexes[p].find_neighbors_in_domain(location, domain);
        // A search that fails and one that returns nothing count alike: the next pass is tried.
        if (r.has_value() && !r->empty()) return {true, p};
    }
    // The pass number means nothing here, so callers must look at `found` before using it.
    return {false, 0};
}

namespace {

std::vector<PassChoice> passes_in_parallel(std::span<const SearchIndex> indexes,
                                           std::span<const Point3> nodes,
                                           std::span<const std::uint32_t> node_domains, bool data_domains,
                                           const LocalAnisotropy* field) {
    std::vector<PassChoice> out(nodes.size());
    // Each iteration writes only its own element of `out`, so no lock is needed and the result
    // does not depend on how the ranges of nodes are shared among threads.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size(), 256), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            std::optional<std::uint32_t> domain;
            // `node_domains` may be empty when the data have no domains, so it is indexed only
            // under this flag.
            if (data_domains) domain = node_domains[i];
            if (field) {
                const variogram::Anisotropy a = field->anisotropy_at(i);
                out[i] = first_pass_with_data(indexes, nodes[i], domain, &a);
            } else {
                out[i] = first_pass_with_data(indexes, nodes[i], domain, nullptr);
            }
        }
    });
    return out;
}

}  // namespace

std::vector<std::uint32_t> simulation_passes(std::span<const SearchIndex> indexes,
                                             std::span<const Point3> nodes,
                                             std::span<const std::uint32_t> node_domains, bool data_domains,
                                             const LocalAnisotropy* field) {
    // This also takes care of an empty list of passes, for which `size() - 1` below would wrap
    // around.
    if (indexes.size() <= 1) return std::vector<std::uint32_t>(nodes.size(), 0);
    const auto choices = passes_in_parallel(indexes, nodes, node_domains, data_domains, field);
    std::vector<std::uint32_t> out(nodes.size());
    const auto last = static_cast<std::uint32_t>(indexes.size() - 1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        out[i] = choices[i].found ? static_cast<std::uint32_t>(choices[i].pass) : last;
    return out;
}

// Unlike `simulation_passes`, this queries even when there is a single pass, since the caller
// wants to know whether data were found. The checks run in a fixed order that the tests rely on:
// data length, anisotropy field, domains, then holes.
std::vector<PassChoice> search_pass_of_nodes(
    std::span<const Point3> data_coords, std::span<const double> grades, OptSpan<std::uint32_t> holes,
    OptSpan<std::uint32_t> data_domains, std::span<const Point3> nodes, OptSpan<std::uint32_t> node_domains,
    const LocalAnisotropy* field, const Variogram& variogram, std::span<const Search> passes) {
    if (data_coords.size() != grades.size())
        throw SimulationError::invalid_parameters("data length mismatch");
    if (field && field->size() != nodes.size())
        throw SimulationError::invalid_parameters("one local anisotropy per grid node");
    const std::span<const std::uint32_t> nd = node_domains ? *node_domains : std::span<const std::uint32_t>();
    check_node_domains(data_domains, nd, grades.size(), nodes.size());
    const auto hole_ids = hole_ids_per_datum(holes, grades.size());
    const auto records = conditioning_sample_records(data_coords, grades, hole_ids, data_domains);
    std::vector<SearchIndex> indexes;
    indexes.reserve(passes.size());
    // The indexes keep the order of `passes`, so the position of an index is the pass number that
    // is reported.
    for (const Search& s : passes)
        indexes.push_back(build_pass_search_index(records, s, variogram, field != nullptr));
    return passes_in_parallel(indexes, nodes, nd, data_domains.has_value(), field);
}

}  // namespace orvanta::simulation
