#pragma once

// Direct sequential simulation: nodes kriged from grades in data units and drawn from each domain's
// declustered histogram with the kriged mean and variance.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"

namespace orvanta::simulation {

inline constexpr std::size_t kDssRows = 41;
inline constexpr std::size_t kDssColumns = 161;

// Row r: Gaussian spread 2r / 40; column j: Gaussian mean 8j / 160 - 4; row-major.
struct DssTables {
    std::vector<double> means;
    std::vector<double> variances;
};

struct DssDomain {
    bool degenerate = true;
    variogram::Variogram variogram;
    DomainTransform transform;
    DssTables tables;
    double mean = 0;
};

struct DssFit {
    std::vector<DssDomain> domains;  // indexed by domain code
    std::vector<variogram::Point3> coords;
    std::vector<double> grades;
    std::optional<std::vector<double>> weights;
    std::optional<std::vector<std::uint32_t>> holes;
    std::optional<std::vector<std::uint32_t>> domain_codes;
    variogram::Variogram model;
    // The label each domain code stands for, as messages name it; without one, the code itself.
    std::vector<std::string> domain_names;
};

struct DssSecondary {
    double mean = 0;
    double sd = 0;
    double correlation = 0;
};

struct DssRun {
    std::span<const variogram::Point3> nodes;
    OptSpan<std::uint32_t> node_domains;
    const estimation::LocalAnisotropy* field = nullptr;
    std::span<const estimation::Search> searches;
    std::uint64_t seed = 0;
    std::uint64_t chunk_limit = 512;  // as for the Gaussian random path
    bool memory_checked = false;      // as for the Gaussian random path
};

struct DssResult {
    std::vector<double> grades;
    std::uint64_t unreachable = 0;
};

DssFit fit_dss_conditioning(std::span<const variogram::Point3> coords, std::span<const double> grades,
                            OptSpan<double> weights, OptSpan<std::uint32_t> holes,
                            OptSpan<std::uint32_t> domains, const variogram::Variogram& model);
DssTables build_dss_tables(const DomainTransform& transform);
DssSecondary fit_dss_secondary(std::span<const double> secondary, const DssFit& fit,
                               std::optional<double> correlation);

// (Gaussian mean, variance) at which row r of the tables reaches mean x; nothing outside the row.
std::optional<std::pair<double, double>> lookup_gaussian_mean(const DssTables& tables, std::size_t row,
                                                              double x);
struct LocalDraw {
    double grade;
    bool unreachable;
};
LocalDraw draw_from_local_distribution(const DssDomain& domain, double mean, double variance, double z);

// The standardized node secondary, or nothing when the correlation is exactly 0 (the run then has none).
std::optional<std::vector<double>> check_node_secondary(const DssSecondary& settings,
                                                        std::span<const double> values, std::size_t nodes);

// What simulate_dss_random_path refuses of `run` before it simulates a node, refused in its order.
void validate_dss_run(const DssFit& fit, const DssRun& run);
// `secondary`: the standardized secondary at every node with the correlation.
DssResult simulate_dss_random_path(
    const DssFit& fit, const DssRun& run,
    std::optional<std::pair<std::span<const double>, double>> secondary = std::nullopt);
DssResult simulate_dss_random_path_collocated(const DssFit& fit, const DssSecondary& settings,
                                              std::span<const double> node_secondary, const DssRun& run);

}  // namespace orvanta::simulation
