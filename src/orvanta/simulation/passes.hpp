#pragma once

// What the random-path simulators share before their path starts: the data as search records, one
// search index per pass and the pass each node keeps for the whole realization.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"

namespace orvanta::simulation {

using estimation::LocalAnisotropy;
using estimation::SampleRecord;
using estimation::SampleRecords;
using estimation::Search;
using estimation::SearchIndex;
using variogram::Point3;
using variogram::Variogram;

SampleRecords conditioning_sample_records(std::span<const Point3> coords,
                                          std::span<const double> grades,
                                          std::span<const std::optional<std::uint32_t>> holes,
                                          OptSpan<std::uint32_t> domains);

SearchIndex build_pass_search_index(std::span<const SampleRecord> records, const Search& search,
                                    const Variogram& variogram, bool local_anisotropy);

struct PassChoice {
    bool found = false;
    std::size_t pass = 0;
};

// `local` is the node's own anisotropy when a field is in use.
PassChoice first_pass_with_data(std::span<const SearchIndex> indexes, const Point3& location,
                                std::optional<std::uint32_t> domain, const variogram::Anisotropy* local);

// The pass of every node inside a simulation: pass 0 without a query when there is one pass, else the
// first pass with data, or the last.
std::vector<std::uint32_t> simulation_passes(std::span<const SearchIndex> indexes,
                                             std::span<const Point3> nodes,
                                             std::span<const std::uint32_t> node_domains, bool data_domains,
                                             const LocalAnisotropy* field);

std::vector<PassChoice> search_pass_of_nodes(
    std::span<const Point3> data_coords, std::span<const double> grades, OptSpan<std::uint32_t> holes,
    OptSpan<std::uint32_t> data_domains, std::span<const Point3> nodes, OptSpan<std::uint32_t> node_domains,
    const LocalAnisotropy* field, const Variogram& variogram, std::span<const Search> passes);

}  // namespace orvanta::simulation
