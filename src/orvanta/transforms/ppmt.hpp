#pragma once

// Projection-pursuit multivariate transform: marginal normal scores, whitening, then steps that
// Gaussianise the rows along their least Gaussian random directions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/transforms/linear.hpp"

namespace orvanta::transforms {

struct PpmtParams {
    std::uint64_t iterations = 30;
    std::uint64_t candidates = 60;
    std::uint64_t seed = 0;
    bool marginal = true;
};

struct PpmtStep {
    std::vector<double> direction;  // unit vector in the whitened space
    std::vector<double> values;     // training projections, ascending
    std::vector<double> scores;     // Gaussian quantiles of (r + 0.5) / n
};

struct Ppmt {
    std::size_t dim = 0;
    std::vector<NormalScoreTable> marginals;  // none, or one per variable
    std::vector<double> mean;
    DenseMatrix whiten;
    DenseMatrix dewhiten;
    std::vector<PpmtStep> steps;
};

// The direction stream: a 64-bit linear congruential state, one Gaussian per draw.
class PpmtStream {
  public:
    explicit PpmtStream(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}
    double next_unit();
    double next_gaussian();

  private:
    std::uint64_t state_;
};

// Skewness² / 12 + excess kurtosis² / 48 of the values.
double projection_index(std::span<const double> p);
double interpolate_step_table(std::span<const double> xs, std::span<const double> ys, double x);

Ppmt fit_ppmt(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights,
              const PpmtParams& params);
Rows ppmt_transform_rows(const Ppmt& ppmt, std::span<const std::vector<double>> rows);
Rows ppmt_inverse_transform_rows(const Ppmt& ppmt, std::span<const std::vector<double>> rows);

void write_ppmt_params(const PpmtParams& p, json::Writer& w);
PpmtParams read_ppmt_params(const json::Value& v);
void write_ppmt(const Ppmt& p, json::Writer& w);
// Also checks the sizes the maps rely on (dimensions, step tables, marginal tables).
Ppmt read_ppmt(const json::Value& v);

}  // namespace orvanta::transforms
