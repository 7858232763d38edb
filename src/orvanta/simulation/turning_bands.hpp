#pragma once

// Unconditional standard Gaussian fields by turning bands: a model built once per run, one set of
// bands drawn per realization, and its evaluation at any points.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

struct TurningBandsParams {
    std::uint64_t n_bands = 300;
    std::optional<double> step;
    estimation::Search search;
    std::uint64_t seed = 0;
};

struct LineProcess {
    std::vector<std::vector<double>> factor;  // rows of the lower banded Cholesky factor
    double step = 0;
    double weight = 0;
};

struct BandModel {
    std::array<variogram::Point3, 8> corners{};
    std::vector<LineProcess> lines;
    variogram::Matrix3 rotation{};  // point -> range-normalised frame
    double nugget_fraction = 0;
};

struct BandLines {
    double step = 0;
    double weight = 0;
    std::vector<std::vector<double>> values;  // per band
};

struct BandSet {
    std::vector<variogram::Point3> directions;
    std::vector<double> origins;
    std::vector<BandLines> structures;
    variogram::Matrix3 rotation{};
    double nugget_fraction = 0;
    std::uint64_t nugget_seed = 0;
};

// `box`: smallest x, y, z then largest x, y, z.
BandModel build_band_model(const std::array<double, 6>& box, const variogram::Variogram& variogram,
                           const TurningBandsParams& params, std::uint64_t realizations);
// Bytes the band model of build_band_model and the band values of `realizations` take, and the step
// of the last structure sized; sizing stops at the structure that takes the total past `budget`.
struct BandMemory {
    double bytes = 0;
    double step = 0;
};
BandMemory band_model_memory(const std::array<double, 6>& box, const variogram::Variogram& variogram,
                             const TurningBandsParams& params, std::uint64_t realizations, double budget);
// "turning bands with a step of {} over this box need about {} GB for {} realizations of {} bands,
// above {limit}; {advice}"
std::string band_memory_message(double step, double bytes, std::uint64_t realizations, std::uint64_t bands,
                                std::string_view limit, std::string_view advice);
// The same above "the {budget} budget", both figures as fine as it takes to tell them apart.
std::string band_budget_message(double step, double bytes, std::uint64_t realizations, std::uint64_t bands,
                                double budget, std::string_view advice);
std::vector<std::uint64_t> turning_bands_seeds(std::uint64_t seed, std::uint64_t start, std::uint64_t end);
std::vector<std::uint64_t> turning_bands_seeds_from_values(std::span<const std::uint64_t> values);

// The turning-bands line covariance d/dh [h rho(h)] of a unit-sill structure at lag index k.
double line_covariance(const variogram::Variogram& structure, double step, std::uint64_t k);

BandSet draw_band_set(const BandModel& model, std::uint64_t n_bands, Rng& rng);
std::vector<double> project_band_set(const BandSet& set, std::span<const variogram::Point3> points);

}  // namespace orvanta::simulation
