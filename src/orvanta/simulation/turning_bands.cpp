/*
 * Simulates Gaussian fields as sums of correlated values on randomly directed lines.
 * build_band_model maps the box into the anisotropy frame, sizes the lines of each structure
 * against a memory budget, and factors their covariance once. draw_band_set turns that shared,
 * read-only model into one realization: directions, line origins and noise coloured by the
 * factors. project_band_set then reads the nearest line value for each point, sums over bands and
 * structures, and mixes in a nugget hashed from the coordinates. Random numbers are drawn serially
 * and in a fixed order, and the parallel loops draw none, so results do not depend on thread
 * scheduling.
 */
#include "orvanta/simulation/turning_bands.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "orvanta/base/number_text.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

using variogram::Point3;
using variogram::Variogram;

namespace {

constexpr double kBudget = 8589934592.0;  // 2^33 bytes

// One structure after sizing: its unit-sill form, the spacing and number of its line points, how
// many lags (counting lag 0) stay correlated, and its amplitude in the sum.
struct Recorded {
    Variogram structure;
    double step;
    std::uint64_t points;
    std::uint64_t lags;
    double weight;
};

Point3 map_point(const variogram::Matrix3& m, const Point3& p) {
    return {m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2],
            m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2],
            m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2]};
}

double project(const Point3& q, const Point3& d) { return q[0] * d[0] + q[1] * d[1] + q[2] * d[2]; }

// saturating_u64 for t >= 0, inlined: it runs once per point and band.
inline std::uint64_t line_index(double t) noexcept {
    if (!(t > 0)) return 0;
    // Converting a double of 2^64 or more to an unsigned 64-bit integer is undefined, so such
    // values saturate first.
    if (t >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(t);
}

// Row-by-row Cholesky factorisation of the line's covariance, which depends only on i - j. Each
// row stores just the columns inside the band and ends with its diagonal entry, so the first
// stored column is i + 1 - row.size(). With c = 3, row 5 holds columns 3, 4 and 5. draw_band_set
// relies on this layout.
std::vector<std::vector<double>> band_cholesky_factor(const Recorded& r) {
    const std::uint64_t f = r.points;
    const std::uint64_t c = std::max<std::uint64_t>(std::min(r.lags, f), 1);
    std::vector<double> cov(c);
    for (std::uint64_t k = 0; k < c; ++k) cov[k] = line_covariance(r.structure, r.step, k);
    std::vector<std::vector<double>> l(f);
    bool ok = true;
    for (std::uint64_t i = 0; i < f && ok; ++i) {
        const std::uint64_t j0 = i + 1 > c ? i + 1 - c : 0;
        auto& row = l[i];
        row.assign(i - j0 + 1, 0.0);
        for (std::uint64_t j = j0; j < i; ++j) {
            const auto& rj = l[j];
            const std::uint64_t rj0 = j + 1 - rj.size();
            double s = cov[i - j];
            // Entries left of either row's first stored column are zero, so the sum starts at the
            // later of the two starts.
            for (std::uint64_t m = std::max(j0, rj0); m < j; ++m) s -= row[m - j0] * rj[m - rj0];
            row[j - j0] = s / rj.back();
        }
        // The small addition to the diagonal keeps pivots of a nearly singular covariance from
        // being rounded to zero or below.
        double d = cov[0] + 1e-9;
        for (std::uint64_t m = j0; m < i; ++m) d -= row[m - j0] * row[m - j0];
        // Written as a negation so that a NaN pivot also counts as failure.
        if (!(d > 0))
            ok = false;
        else
            row.back() = std::sqrt(d);
    }
    if (ok) return l;
    // Not positive definite: the structure's lines become white noise.
    for (std::uint64_t i = 0; i < f; ++i) {
        // Rows keep the lengths a successful factorisation gives them. With only the diagonal set
        // to one, multiplying by the factor returns the noise unchanged.
        const std::uint64_t len = std::min(i + 1, c);
        l[i].assign(len, 0.0);
        l[i].back() = 1.0;
    }
    return l;
}

// The lines of each structure of positive sill, and the bytes their factors and the band values of
// `realizations` take. Sizing stops at the structure that takes the total past `budget`, before its
// lag scan (which walks the whole line), and reports that structure's step.
struct BandPlan {
    std::vector<Recorded> recorded;
    double bytes = 0;
    double step = 0;
    bool over = false;
};

// Sizes the lines without allocating them. A structure costs 8 bytes times its points, times the
// bands of all realizations plus its factor's row width. Counts of zero realizations or bands are
// taken as one, as draw_band_set does for bands.
BandPlan plan_band_lines(double diag, const Variogram& variogram, const TurningBandsParams& params,
                         std::uint64_t realizations, double budget) {
    double sills = 0;
    for (const auto& s : variogram.structures()) sills += s.sill;
    const double t = static_cast<double>(std::max<std::uint64_t>(realizations, 1)) *
                     static_cast<double>(std::max<std::uint64_t>(params.n_bands, 1));
    BandPlan plan;
    for (const auto& s : variogram.structures()) {
        if (!(s.sill > 0)) continue;
        const double a = params.step ? *params.step : s.range / 50;
        // The negated test refuses NaN as well as zero, negative and infinite steps. Structures
        // without a positive sill were skipped above, so their range does not matter.
        if (!(std::isfinite(a) && a > 0))
            throw SimulationError::invalid_parameters(
                "the band step is " + plain_number(a) +
                "; give a positive step or structures of positive range");
        // No direction can make the box's projection longer than the diagonal, so this count
        // covers any band. The two extra points leave room for the upper neighbour read in
        // project_band_set. For a diagonal of 141.8 and a step of 2 it is 71 + 2 = 73; for a
        // single-point box it is 2.
        const std::uint64_t f = saturating_u64(std::ceil(diag / a) + 2);
        const double fd = static_cast<double>(f);
        plan.step = a;
        // A lower bound that assumes a factor row of one entry. A diagonal of 1e5 at step 0.001
        // with 300 bands and one realization needs about 1e8 * 301 * 8 bytes, or 240.8 GB, and
        // stops here.
        if (fd * (t + 1) * 8 + plan.bytes > budget) {
            plan.bytes += fd * (t + 1) * 8;
            plan.over = true;
            return plan;
        }
        // The weight is the square root of the structure's share of the sills, nugget excluded, so
        // the variances of independent structures add up to one.
        Recorded r{Variogram::single_structure(s.model, 1.0, s.range), a, f, 1, std::sqrt(s.sill / sills)};
        // No lag to scan below two points (a NaN box saturates F to 0).
        for (std::uint64_t k = f < 2 ? 0 : f - 1; k >= 1; --k)
            if (std::fabs(line_covariance(r.structure, a, k)) >= 1e-12) {
                // The scan runs down from the farthest lag, so zero crossings at shorter lags do
                // not cut the band. For a spherical structure of range 100 at step 2, lag 51 is
                // zero and lag 50 is still slightly non-zero, which gives 51 lags.
                r.lags = k + 1;
                break;
            }
        plan.bytes += fd * (t + static_cast<double>(r.lags)) * 8;
        if (plan.bytes > budget) {
            plan.over = true;
            return plan;
        }
        plan.recorded.push_back(std::move(r));
    }
    return plan;
}

struct BandFrame {
    variogram::Matrix3 rotation;
    std::array<Point3, 8> corners;
    double diag;
};

// The box's corners in the range-normalised frame and the diagonal of their bounding box there.
BandFrame band_frame(const std::array<double, 6>& box, const Variogram& variogram) {
    BandFrame frame;
    const auto& an = variogram.anisotropy();
    frame.rotation = an ? an->scaled_rotation() : variogram::Matrix3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int i = 0; i < 8; ++i) {
        // The bits of i choose the lower or upper bound for x, y and z: i = 5 takes the largest x,
        // the smallest y and the largest z.
        const Point3 c{(i & 1) ? box[3] : box[0], (i & 2) ? box[4] : box[1], (i & 4) ? box[5] : box[2]};
        frame.corners[i] = map_point(frame.rotation, c);
    }
    Point3 lo = frame.corners[0], hi = frame.corners[0];
    for (const Point3& c : frame.corners)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
    const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    frame.diag = std::sqrt(dx * dx + dy * dy + dz * dz);
    return frame;
}

// Each xor-shift and each multiplication by an odd constant can be inverted modulo 2^64, so
// different inputs keep different outputs.
std::uint64_t mix(std::uint64_t s) {
    s = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    s = (s ^ (s >> 27)) * 0x94D049BB133111EBull;
    return s ^ (s >> 31);
}

// A standard normal that is a pure function of the coordinates and the key: the three coordinates
// are chained through the hash, and two uniforms from it go through the Box-Muller transform. No
// generator state is involved, so points can be evaluated in any order.
double hashed_normal(const Point3& p, std::uint64_t key) {
    constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
    // Adding 0.0 turns -0.0 into 0.0, which otherwise has different bits and would hash to another
    // value.
    std::uint64_t s = mix((std::bit_cast<std::uint64_t>(p[0] + 0.0) ^ key) + golden);
    s = mix((s ^ std::bit_cast<std::uint64_t>(p[1] + 0.0)) + golden);
    s = mix((s ^ std::bit_cast<std::uint64_t>(p[2] + 0.0)) + golden);
    // The top 53 bits give a multiple of 2^-53 and may all be zero; the added half step keeps u1
    // above zero, so the logarithm stays finite.
    const double u1 = static_cast<double>(s >> 11) * 0x1p-53 + 0x1p-54;
    const std::uint64_t s2 = mix(s + golden);
    const double u2 = static_cast<double>(s2 >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

}  // namespace

// Takes the derivative by a central difference whose half-width is h / 10000, but at least 1e-7.
// Lag zero returns its exact value of 1. For a spherical structure of range 100, k = 10 and step 2
// give h = 20 and about 1 - 0.6 + 0.016 = 0.416.
double line_covariance(const Variogram& structure, double step, std::uint64_t k) {
    const double h = static_cast<double>(k) * step;
    if (!(h > 0)) return 1.0;
    const double d = std::max(h * 1e-4, 1e-7);
    const double total = structure.total_sill();
    auto rho = [&](double x) { return structure.covariance_at_lag(x) / total; };
    return ((h + d) * rho(h + d) - (h - d) * rho(h - d)) / (2 * d);
}

// The figure is in decimal gigabytes (1e9 bytes), rounded to one decimal.
std::string band_memory_message(double step, double bytes, std::uint64_t realizations, std::uint64_t bands,
                                std::string_view limit, std::string_view advice) {
    char gb[64];
    std::snprintf(gb, sizeof gb, "%.1f", bytes / 1e9);
    return "turning bands with a step of " + plain_number(step) + " over this box need about " + gb +
           " GB for " + std::to_string(realizations) + " realizations of " + std::to_string(bands) +
           " bands, above " + std::string(limit) + "; " + std::string(advice);
}

std::string band_budget_message(double step, double bytes, std::uint64_t realizations, std::uint64_t bands,
                                double budget, std::string_view advice) {
    const MemoryFigures f = memory_figures(bytes, budget);
    return "turning bands with a step of " + plain_number(step) + " over this box need about " + f.need + " for " +
           std::to_string(realizations) + " realizations of " + std::to_string(bands) + " bands, above the " +
           f.limit + " budget; " + std::string(advice);
}

// Runs the same sizing as build_band_model but factors nothing and reports an exceeded budget
// through the figures instead of throwing. An invalid step still throws.
BandMemory band_model_memory(const std::array<double, 6>& box, const Variogram& variogram,
                             const TurningBandsParams& params, std::uint64_t realizations, double budget) {
    const BandPlan plan =
        plan_band_lines(band_frame(box, variogram).diag, variogram, params, realizations, budget);
    return {plan.bytes, plan.step};
}

BandModel build_band_model(const std::array<double, 6>& box, const Variogram& variogram,
                           const TurningBandsParams& params, std::uint64_t realizations) {
    const BandFrame frame = band_frame(box, variogram);
    BandModel model;
    model.rotation = frame.rotation;
    model.corners = frame.corners;
    BandPlan plan = plan_band_lines(frame.diag, variogram, params, realizations, kBudget);
    // Checked before any factor is allocated, since an over-budget plan lacks the structure that
    // broke the limit and those after it.
    if (plan.over)
        throw SimulationError::invalid_parameters(
            band_memory_message(plan.step, plan.bytes, realizations, params.n_bands, "8 GB",
                                "give a larger step, fewer bands or realizations, or a smaller box"));
    std::vector<Recorded>& recorded = plan.recorded;
    model.lines.resize(recorded.size());
    // The vector already has its final size and each task writes only its own element, so no
    // locking is needed.
    tbb::parallel_for(std::size_t{0}, recorded.size(), [&](std::size_t i) {
        model.lines[i].factor = band_cholesky_factor(recorded[i]);
        model.lines[i].step = recorded[i].step;
        model.lines[i].weight = recorded[i].weight;
    });
    const double nu = variogram.nugget() / variogram.total_sill();
    // A NaN share, as from a nugget and total sill that are both zero, is kept. The later tests
    // for a share above zero are then false, and no nugget is applied.
    model.nugget_fraction = std::isnan(nu) ? nu : std::clamp(nu, 0.0, 1.0);
    return model;
}

// The range excludes `end` and is empty when start >= end. Each seed depends only on the base seed
// and its index, so a run may be split: the range 3 to 4 yields the same seed as entry 3 of a
// range from 0.
std::vector<std::uint64_t> turning_bands_seeds(std::uint64_t seed, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = start; k < end; ++k) out.push_back(realization_seed(seed, k));
    return out;
}

std::vector<std::uint64_t> turning_bands_seeds_from_values(std::span<const std::uint64_t> values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (std::uint64_t x : values) out.push_back(random::splitmix64(random::splitmix64(x)));
    return out;
}

// Draws one realization. The generator is consumed band by band: a direction, then the noise of
// each structure in model order, and finally the nugget seed. Changing this order changes the
// field obtained from a given seed.
BandSet draw_band_set(const BandModel& model, std::uint64_t n_bands, Rng& rng) {
    const std::uint64_t n = std::max<std::uint64_t>(n_bands, 1);
    BandSet set;
    set.rotation = model.rotation;
    set.nugget_fraction = model.nugget_fraction;
    set.structures.resize(model.lines.size());
    for (std::size_t s = 0; s < model.lines.size(); ++s) {
        set.structures[s].step = model.lines[s].step;
        set.structures[s].weight = model.lines[s].weight;
        set.structures[s].values.resize(n);
    }
    // Noise first, in the fixed order of draws; the line values are made from it afterwards.
    for (std::uint64_t b = 0; b < n; ++b) {
        Point3 d;
        // Three independent normals scaled to unit length are uniformly distributed over the
        // sphere. A nearly zero vector has no usable direction and is drawn again.
        for (;;) {
            const double x = rng.standard_normal(), y = rng.standard_normal(), z = rng.standard_normal();
            const double m = std::sqrt(z * z + (y * y + x * x));
            if (m > 1e-9) {
                d = {x / m, y / m, z / m};
                break;
            }
        }
        // A linear projection over a box has its extremes at corners, so starting the line at the
        // smallest one gives points inside the box non-negative positions.
        double lo = INFINITY, hi = -INFINITY;
        for (const Point3& c : model.corners) {
            const double p = project(c, d);
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        set.directions.push_back(d);
        set.origins.push_back(lo);
        for (std::size_t s = 0; s < model.lines.size(); ++s) {
            const LineProcess& lp = model.lines[s];
            const std::uint64_t f = lp.factor.size();
            // project_band_set reads a line point and its successor, so a line needs at least two.
            // A box with infinite bounds can end up with none.
            if (f < 2) throw InternalFault("a line of fewer than two points");
            const std::uint64_t k = saturating_u64(std::ceil(std::max(hi - lo, lp.step) / lp.step));
            // The line is cut to what this direction needs, and the leading rows of the factor are
            // themselves the factor of that shorter line. An extent of 5 at step 2 gives ceil(2.5)
            // + 2 = 5 points. The comparison keeps k + 2 from wrapping, and f caps the length at
            // the rows available.
            const std::uint64_t len = std::min(k > UINT64_MAX - 2 ? UINT64_MAX : k + 2, f);
            auto& noise = set.structures[s].values[b];
            noise.resize(len);
            for (double& v : noise) v = rng.standard_normal();
        }
    }
    // Drawn after all band noise and only when a nugget exists, so it leaves the bands of this
    // realization unaffected.
    if (model.nugget_fraction > 0) set.nugget_seed = rng.next_u64();
    for (std::size_t s = 0; s < model.lines.size(); ++s) {
        const auto& factor = model.lines[s].factor;
        auto& values = set.structures[s].values;
        // Tasks take eight bands each and write only to those bands. For 300 bands there are 38
        // groups, the last holding 4.
        tbb::parallel_for(std::uint64_t{0}, (n + 7) / 8, [&](std::uint64_t g) {
            for (std::uint64_t b = g * 8; b < std::min(n, g * 8 + 8); ++b) {
                // The result overwrites values[b] in place while later rows still need the
                // original noise, hence the copy.
                const std::vector<double> z = values[b];
                for (std::size_t i = 0; i < z.size(); ++i) {
                    const auto& row = factor[i];
                    const std::size_t j0 = i + 1 - row.size();
                    double y = 0;
                    for (std::size_t j = j0; j <= i; ++j) y += row[j - j0] * z[j];
                    values[b][i] = y;
                }
            }
        });
    }
    return set;
}

// Evaluates one realization at the given points, returning values in their order. Points outside
// the box are accepted but take the value at the nearer end of a line they overshoot.
std::vector<double> project_band_set(const BandSet& set, std::span<const Point3> points) {
    std::vector<double> out(points.size());
    // The sum over n independent bands has n times the variance of one, so dividing by sqrt(n)
    // restores unit variance.
    const double scale = 1.0 / std::sqrt(static_cast<double>(set.directions.size()));
    const double nu = set.nugget_fraction;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 1024), [&](const auto& r) {
        // Bands outside, a block of points inside: one line stays in cache while the block, whose
        // points are neighbours in the caller's order, reads it. Each point still sums its bands in
        // band order, so the values are those of a point-by-point loop.
        constexpr std::size_t kBlock = 256;
        std::array<Point3, kBlock> q;
        std::array<double, kBlock> total, acc;
        for (std::size_t start = r.begin(); start < r.end(); start += kBlock) {
            const std::size_t m = std::min(kBlock, r.end() - start);
            for (std::size_t i = 0; i < m; ++i) {
                q[i] = map_point(set.rotation, points[start + i]);
                total[i] = 0;
            }
            for (const BandLines& bl : set.structures) {
                const std::size_t bands =
                    std::min({set.directions.size(), set.origins.size(), bl.values.size()});
                const double step = bl.step;
                std::fill_n(acc.begin(), m, 0.0);
                for (std::size_t b = 0; b < bands; ++b) {
                    const auto& y = bl.values[b];
                    const Point3 d = set.directions[b];
                    const double origin = set.origins[b];
                    // The subtraction is unsigned, so each line must hold at least two values, as
                    // draw_band_set ensures. The limit keeps v + 1 inside the line.
                    const std::uint64_t last = y.size() - 2;
                    for (std::size_t i = 0; i < m; ++i) {
                        double t = (project(q[i], d) - origin) / step;
                        // Positions before the origin, and NaN, read the first line point.
                        if (!(t > 0)) t = 0;
                        // With t = 3.7, v is 3 and the remainder 0.7 selects y[4]. A point far
                        // past the end has v held at `last` and a large remainder, so it reads the
                        // final line point.
                        const std::uint64_t v = std::min<std::uint64_t>(line_index(std::floor(t)), last);
                        // The nearest line point: interpolating between points would smooth away a
                        // short-scale share of the variance, the more so the coarser the step.
                        acc[i] += t - static_cast<double>(v) < 0.5 ? y[v] : y[v + 1];
                    }
                }
                for (std::size_t i = 0; i < m; ++i) total[i] += acc[i] * bl.weight;
            }
            for (std::size_t i = 0; i < m; ++i) {
                double v = total[i] * scale;
                // The square roots keep the total variance at one: a nugget share of 0.2 leaves
                // 0.8 to the bands. The hash takes the original coordinates, not the rotated ones,
                // so repeated points share their nugget.
                if (nu > 0)
                    v = v * std::sqrt(1 - nu) + hashed_normal(points[start + i], set.nugget_seed) * std::sqrt(nu);
                out[start + i] = v;
            }
        }
    });
    return out;
}

}  // namespace orvanta::simulation
