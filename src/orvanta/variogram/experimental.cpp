/*
 * Computes experimental variograms by visiting pairs of samples, sorting them into distance
 * classes and turning the sums of each class into one value. Inputs are validated first, because
 * the pair loops rely on matching lengths, ordered grid cells and a limited number of classes.
 * Points are compared pair by pair, while grids reuse one classification for all pairs with the
 * same index offset. Both run through striped, which keeps the results independent of the thread
 * count. Cross, downhole and local-frame variants change the pairing or the classes and share the
 * finishing step.
 */
#include "orvanta/variogram/experimental.hpp"

#include "orvanta/core/grid.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "orvanta/core/error.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

namespace {

constexpr double kExperimentalDegree = 0.017453292519943295;  // π / 180

// Float to unsigned with saturation: negative and NaN give 0, values beyond the range the maximum.
std::uint64_t saturate_u64(double v) noexcept {
    if (!(v > 0)) return 0;
    // The limit is 2^64 as a double, since the largest 64-bit integer has no exact double.
    // Converting a value at or above it would be undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// NaN gives 0 and values outside the range give the nearest limit. The lower test is strict
// because -2^63 is itself representable.
std::int64_t saturate_i64(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

VariogramError constant_values() { return VariogramError::insufficient_data("values are constant"); }

template <VariogramEstimator E>
using EstimatorTag = std::integral_constant<VariogramEstimator, E>;

// Turns the runtime estimator into a compile-time tag, so the choice is made once before the pair
// loop and not again for each pair. Madogram leaves the switch and is served by the last return,
// which gives the function a value on all paths.
template <class F>
decltype(auto) with_estimator(VariogramEstimator e, F&& f) {
    using enum VariogramEstimator;
    switch (e) {
        case Matheron:
            return f(EstimatorTag<Matheron>{});
        case CressieHawkins:
            return f(EstimatorTag<CressieHawkins>{});
        case Covariance:
            return f(EstimatorTag<Covariance>{});
        case Correlogram:
            return f(EstimatorTag<Correlogram>{});
        case PairwiseRelative:
            return f(EstimatorTag<PairwiseRelative>{});
        case Madogram:
            break;
    }
    return f(EstimatorTag<Madogram>{});
}

// The direct terms of a pair; only the sums the estimator reads are formed.
template <VariogramEstimator E>
inline void add_direct(LagSums& s, double a, double b) noexcept {
    using enum VariogramEstimator;
    const double diff = a - b;
    if constexpr (E == Matheron) {
        s.sum_sq_diff += diff * diff;
    } else if constexpr (E == CressieHawkins) {
        s.sum_sqrt_abs_diff += std::sqrt(std::fabs(diff));
    } else if constexpr (E == Covariance || E == Correlogram) {
        s.sum_tail += a;
        s.sum_head += b;
        s.sum_product += a * b;
        // The correlogram also needs the spread of tails and heads, because finish_lag divides by
        // both standard deviations.
        if constexpr (E == Correlogram) {
            s.sum_tail_sq += a * a;
            s.sum_head_sq += b * b;
        }
    } else if constexpr (E == PairwiseRelative) {
        double sum = a + b;
        // Two zero values would give 0/0, so such a pair adds 0 and still counts. For 1 and 3 the
        // term is 4 · 4 / 16 = 1. Negative values have been refused by prepare_estimator.
        s.sum_relative += sum > 0 ? 4.0 * (diff * diff) / (sum * sum) : 0.0;
    } else {
        s.sum_abs_diff += std::fabs(diff);
    }
}

// Cross terms of a co-located pair, oriented by the pair's sign (t, w: stored tail and head).
inline void add_cross(LagSums& s, double z1t, double z2t, double z1w, double z2w, double sign) noexcept {
    // Exchanging the two ends changes both signs, so this product is the same for either
    // orientation.
    const double sq = (z1t - z1w) * (z2t - z2w);
    if (sign > 0 || sign < 0) {
        // With a positive sign the first variable is read at the stored tail and the second at the
        // stored head. A negative sign means the pair runs against the direction, so the ends are
        // exchanged.
        double z1p = sign > 0 ? z1t : z1w, z2q = sign > 0 ? z2w : z2t;
        s.sum_sq_diff += sq;
        s.sum_tail += z1p;
        s.sum_head += z2q;
        s.sum_product += z1p * z2q;
        s.sum_tail_sq += z1p * z1p;
        s.sum_head_sq += z2q * z2q;
        return;
    }
    // Without a direction, neither end is the natural tail. Averaging both orientations makes the
    // result independent of the order in which the samples are stored.
    s.sum_sq_diff += (sq + (z1w - z1t) * (z2w - z2t)) * 0.5;
    s.sum_tail += (z1t + z1w) * 0.5;
    s.sum_head += (z2w + z2t) * 0.5;
    s.sum_product += (z1t * z2w + z1w * z2t) * 0.5;
    s.sum_tail_sq += (z1t * z1t + z1w * z1w) * 0.5;
    s.sum_head_sq += (z2w * z2w + z2t * z2t) * 0.5;
}

// 64 stripes; stripe s handles items s, s + 64, ... in order; the stripes are merged in order, so the
// sums are formed identically on any number of threads.
template <class ItemFn>
ClassSums striped(std::uint64_t items, std::uint64_t classes, ItemFn&& item) {
    // Each stripe has its own block of classes, so the threads share no slot and need no lock. The
    // memory grows with stripes times classes, which is one reason why the number of classes is
    // limited.
    std::vector<LagSums> sums(static_cast<std::size_t>(kStripes * classes));
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(kStripes * classes), 0);
    tbb::parallel_for(0, kStripes, [&](int s) {
        LagSums* S = sums.data() + s * classes;
        std::uint64_t* C = counts.data() + s * classes;
        // Taking every kStripes-th item also spreads uneven work: in points_pairs a low row has
        // many partners and the last row has none.
        for (std::uint64_t it = static_cast<std::uint64_t>(s); it < items; it += kStripes) item(it, S, C);
    });
    // The merge runs on one thread after all stripes have finished, in a fixed order, because
    // floating-point sums depend on the order of addition.
    ClassSums out{std::vector<LagSums>(classes), std::vector<std::uint64_t>(classes, 0)};
    for (int s = 0; s < kStripes; ++s)
        for (std::uint64_t k = 0; k < classes; ++k) {
            out.sums[k].add(sums[s * classes + k]);
            out.counts[k] += counts[s * classes + k];
        }
    return out;
}

// Pair visitor: f(S, C, class, sign, tail row, head row).
template <class PairFn>
ClassSums points_pairs(std::span<const Point3> pts, const Matrix3* frames, const Lags& lags, std::uint64_t K,
                       const PreparedDirection* dir, PairFn&& pair) {
    const std::size_t n = pts.size();
    const double max_lag = lags.max_lag, width = lags.lag_width;
    const double last = static_cast<double>(K - 1);
    // Squared distances clearly beyond max_lag skip the square root; the margin keeps the decision
    // identical to comparing the rounded distance.
    const double cut2 = max_lag * max_lag * (1.0 + 1e-12);
    // Row i is paired with later rows alone, so each unordered pair is visited once, with the
    // lower row as tail.
    return striped(n, K, [&](std::uint64_t i, LagSums* S, std::uint64_t* C) {
        const Point3 p = pts[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            std::array<double, 3> h{pts[j][0] - p[0], pts[j][1] - p[1], pts[j][2] - p[2]};
            if (frames) {
                // The separation is expressed in the frame of the tail, the point with the lower
                // row.
                const Matrix3& a = frames[i];
                double m = a[0][0] * h[0] + a[0][1] * h[1] + a[0][2] * h[2];
                double s = a[1][0] * h[0] + a[1][1] * h[1] + a[1][2] * h[2];
                double w = a[2][0] * h[0] + a[2][1] * h[1] + a[2][2] * h[2];
                // Puts the component along the frame's first axis into y, where azimuth 0 points.
                // A separation of length d along that axis becomes (0, d, 0), so directions are
                // read relative to the local frame.
                h = {-s, m, w};
            }
            const double d2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
            // A NaN distance passes this test, since the comparison is false, and is dropped by
            // the checks that follow.
            if (d2 > cut2) continue;
            const double d = std::sqrt(d2);
            if (dir == nullptr) {
                if (d == 0 || !(d <= max_lag)) continue;
                double q = d / width;
                // A distance equal to max_lag would fall one past the end, so it joins the last
                // class: with width 10 and max_lag 50, d = 50 gives q = 5 and class 4. Testing
                // before the cast also keeps large quotients away from the conversion.
                std::uint64_t k = q >= last ? K - 1 : static_cast<std::uint64_t>(q);
                pair(S, C, k, 0.0, i, j);
            } else if (auto pc = classify_pair(h, d, lags, K, dir, false)) {
                pair(S, C, pc->lag_class, pc->sign, i, j);
            }
        }
    });
}

Matrix3 rotation_of(const GridCells& g) {
    return grid_rotation_matrix(g.rotation[0], g.rotation[1], g.rotation[2]);
}

// An index displacement between two cells with its class and sign worked out in advance. They hold
// for all pairs with that displacement, since the spacing is regular.
struct GridOffset {
    std::int64_t di, dj, dl;
    std::uint64_t lag_class;
    double sign;
};

// Marks a cell without a sample. Validation allows at most 4294967294 cells, so the highest row
// number stays below this value.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
// Largest grid that gets a direct lookup table. At four bytes per cell that is 1 GiB; sparser use
// of a larger grid falls back to binary search.
constexpr std::uint64_t kMaxRowTable = std::uint64_t{1} << 28;
constexpr double kMaxGridOffsets = 16777216.0;  // 2^24 candidate offsets

// nx·ny·nz, or none when it does not fit 64 bits.
std::optional<std::uint64_t> cell_total(const GridCells& g) {
    // The two variables take turns as operand and result, so t holds the full product once both
    // multiplications have succeeded.
    std::uint64_t t = g.count[0], r;
    if (__builtin_mul_overflow(t, g.count[1], &r)) return std::nullopt;
    if (__builtin_mul_overflow(r, g.count[2], &t)) return std::nullopt;
    return t;
}

template <class PairFn>
ClassSums grid_pairs(const GridCells& g, const Lags& lags, std::uint64_t K, const PreparedDirection* dir,
                     PairFn&& pair) {
    const auto nx = static_cast<std::int64_t>(g.count[0]), ny = static_cast<std::int64_t>(g.count[1]),
               nz = static_cast<std::int64_t>(g.count[2]);
    // The farthest index step along each axis that can still lie within max_lag, since one
    // component is never longer than the whole separation. With max_lag 25 and cells of 10 this is
    // 2. Rounding down comes before the saturating cast, and the grid's own extent caps the
    // result.
    const std::int64_t Lx = std::min(nx - 1, saturate_i64(std::floor(lags.max_lag / g.size[0])));
    const std::int64_t Ly = std::min(ny - 1, saturate_i64(std::floor(lags.max_lag / g.size[1])));
    const std::int64_t Lz = std::min(nz - 1, saturate_i64(std::floor(lags.max_lag / g.size[2])));
    // Formed in double so that huge grids cannot overflow before the limit is tested. The z part
    // counts upward steps alone, because the opposite offsets describe the same pairs.
    const double candidates = (double(Lz) + 1) * (2 * double(Ly) + 1) * (2 * double(Lx) + 1);
    if (candidates > kMaxGridOffsets)
        throw VariogramError::invalid_parameters("max_lag reaches too many grid offsets (" +
                                                 std::to_string(static_cast<std::uint64_t>(candidates)) +
                                                 "); use a smaller max_lag");
    const Matrix3 R = rotation_of(g);
    std::vector<GridOffset> offsets;
    for (std::int64_t dl = 0; dl <= Lz; ++dl)
        for (std::int64_t dj = -Ly; dj <= Ly; ++dj)
            for (std::int64_t di = -Lx; di <= Lx; ++di) {
                // Keeps one of each offset and its opposite and drops the zero offset. (1, 0, 0)
                // stays and (-1, 0, 0) goes, so no pair is counted twice.
                if (!(dl > 0 || (dl == 0 && dj > 0) || (dl == 0 && dj == 0 && di > 0))) continue;
                double lx = double(di) * g.size[0], ly = double(dj) * g.size[1], lz = double(dl) * g.size[2];
                // The offset is turned into world axes before classification, because the search
                // direction is given in those and not in the grid's own axes.
                std::array<double, 3> h{R[0][0] * lx + R[0][1] * ly + R[0][2] * lz,
                                        R[1][0] * lx + R[1][1] * ly + R[1][2] * lz,
                                        R[2][0] * lx + R[2][1] * ly + R[2][2] * lz};
                double d = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
                if (auto pc = classify_pair(h, d, lags, K, dir, false))
                    offsets.push_back({di, dj, dl, pc->lag_class, pc->sign});
            }

    // The product is known to exist here, since validate_variogram_inputs has refused grids whose
    // cell count overflows. It must therefore run before this function.
    const std::uint64_t total = *cell_total(g);
    // The cell indices are strictly increasing and inside the grid, so a list as long as the grid
    // holds index c at row c and needs no lookup.
    const bool full = g.cells.size() == total;
    std::vector<std::uint32_t> table;
    if (!full && total <= kMaxRowTable) {
        table.assign(total, kAbsent);
        for (std::size_t r = 0; r < g.cells.size(); ++r) table[g.cells[r]] = static_cast<std::uint32_t>(r);
    }
    auto row_of = [&](std::uint64_t c) -> std::uint64_t {
        if (full) return c;
        if (!table.empty()) return table[c];
        // Binary search depends on the increasing order checked during validation. A missing cell
        // gives the same marker as the table.
        auto it = std::lower_bound(g.cells.begin(), g.cells.end(), c);
        return it != g.cells.end() && *it == c ? static_cast<std::uint64_t>(it - g.cells.begin()) : kAbsent;
    };

    const std::uint64_t rows = static_cast<std::uint64_t>(ny * nz);
    // Rows of cells along x are grouped by 1024, rounding up: 2500 rows give 3 chunks. This splits
    // the work of one offset, so a few offsets on a large grid still occupy several stripes.
    const std::uint64_t chunks = (rows + 1023) / 1024;
    return striped(offsets.size() * chunks, K, [&](std::uint64_t item, LagSums* S, std::uint64_t* C) {
        // An item number encodes an offset and a chunk; the quotient selects the offset and the
        // remainder the chunk.
        const GridOffset& o = offsets[item / chunks];
        const std::uint64_t chunk = item % chunks;
        const std::uint64_t r_end = std::min(rows, (chunk + 1) * 1024);
        // The distance in linear cell index between tail and head. It is meaningful just when the
        // head lies inside the grid, which the limits on i and the row test below ensure.
        const std::int64_t shift = o.di + nx * (o.dj + ny * o.dl);
        // Limits i so that i + di stays within the row. With nx = 10, di = 3 gives 0 to 6 and di =
        // -3 gives 3 to 9.
        const std::int64_t i0 = std::max<std::int64_t>(0, -o.di), i1 = nx - std::max<std::int64_t>(0, o.di);
        for (std::uint64_t r = chunk * 1024; r < r_end; ++r) {
            const auto j = static_cast<std::int64_t>(r % ny), l = static_cast<std::int64_t>(r / ny);
            // The l index needs no lower test, because the offsets kept above have dl >= 0.
            if (j + o.dj < 0 || j + o.dj >= ny || l + o.dl >= nz) continue;
            for (std::int64_t i = i0; i < i1; ++i) {
                const std::uint64_t c = static_cast<std::uint64_t>(i + nx * static_cast<std::int64_t>(r));
                const std::uint64_t t = row_of(c);
                if (t == kAbsent && !full) continue;
                const std::uint64_t w =
                    row_of(static_cast<std::uint64_t>(static_cast<std::int64_t>(c) + shift));
                if (w == kAbsent && !full) continue;
                pair(S, C, o.lag_class, o.sign, t, w);
            }
        }
    });
}

template <class PairFn>
ClassSums located_pairs(const Locations& loc, const Lags& lags, std::uint64_t K, const PreparedDirection* dir,
                        PairFn&& pair) {
    if (loc.is_grid()) return grid_pairs(*loc.grid, lags, K, dir, pair);
    return points_pairs(loc.points, nullptr, lags, K, dir, pair);
}

std::optional<PreparedDirection> prepared(const std::optional<Direction>& d) {
    if (!d) return std::nullopt;
    return prepare_direction(*d);
}

// Accumulates one variable against itself. The sign is ignored, so tail and head stay in stored
// order. Local frames force the point path, as grid offsets share one classification and could not
// vary from place to place.
ClassSums direct_sums(const Locations& loc, const Matrix3* frames, std::span<const double> values,
                      const Lags& lags, std::uint64_t K, const PreparedDirection* dir,
                      VariogramEstimator estimator) {
    return with_estimator(estimator, [&](auto tag) {
        constexpr VariogramEstimator E = decltype(tag)::value;
        auto pair = [values](LagSums* S, std::uint64_t* C, std::uint64_t k, double, std::uint64_t t,
                             std::uint64_t w) {
            add_direct<E>(S[k], values[t], values[w]);
            ++C[k];
        };
        if (frames) return points_pairs(loc.points, frames, lags, K, dir, pair);
        return located_pairs(loc, lags, K, dir, pair);
    });
}

}  // namespace

// Rounds up, so an incomplete last class is kept: max_lag 50 with width 15 gives 4 classes, the
// last ending at 50. At least one class is returned, even when the quotient is NaN.
std::uint64_t lag_class_count(const Lags& lags) noexcept {
    std::uint64_t k = saturate_u64(std::ceil(lags.max_lag / lags.lag_width));
    return k == 0 ? 1 : k;
}

// Stores the tolerance as a cosine so that classify_pair can compare without an inverse cosine. A
// wider tolerance gives a smaller threshold: 60 degrees becomes 0.5.
PreparedDirection prepare_direction(const Direction& d) noexcept {
    const double az = d.azimuth * kExperimentalDegree, dip = d.dip * kExperimentalDegree;
    PreparedDirection p;
    p.u = {std::cos(dip) * std::sin(az), std::cos(dip) * std::cos(az), -std::sin(dip)};
    p.c_tol = std::cos(d.tolerance * kExperimentalDegree);
    p.bandwidth = d.bandwidth;
    return p;
}

std::string_view estimator_name(VariogramEstimator e) noexcept {
    // The order must match the enum, whose value is the index. estimator_from_name walks the same
    // six entries and needs an exact, case-sensitive match.
    static constexpr std::string_view names[] = {"matheron",    "cressie-hawkins",   "covariance",
                                                 "correlogram", "pairwise-relative", "madogram"};
    return names[static_cast<int>(e)];
}

std::optional<VariogramEstimator> estimator_from_name(std::string_view name) noexcept {
    for (int i = 0; i < 6; ++i)
        if (estimator_name(static_cast<VariogramEstimator>(i)) == name)
            return static_cast<VariogramEstimator>(i);
    return std::nullopt;
}

Matrix3 grid_rotation_matrix(double azimuth, double dip, double rake) noexcept {
    const core::Mat3 m = core::grid_rotation_matrix(azimuth, dip, rake);
    // Splits the nine values, taken as consecutive rows, into three rows of three.
    return {{{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}}};
}

double mean(std::span<const double> values) noexcept {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    double s = 0.0;
    for (double v : values) s += v;
    return s / static_cast<double>(values.size());
}

// Divides by the number of values and not by one less. An empty list gives NaN, and a constant
// list is what the callers detect as zero.
double population_variance(std::span<const double> values) noexcept {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double m = mean(values);
    double s = 0.0;
    for (double v : values) s += (v - m) * (v - m);
    return s / static_cast<double>(values.size());
}

// Checks everything the pair loops take for granted. The cell list is examined first, then the
// lengths and finally the lags, so with several mistakes the first of these is reported.
void validate_variogram_inputs(const Locations& loc, std::size_t value_count, const Lags& lags) {
    if (loc.is_grid()) {
        const GridCells& g = *loc.grid;
        try {
            core::BlockGrid{g.origin, g.size, g.count, g.rotation}.validate();
        } catch (const core::CoreError& e) {
            // Errors from the grid check are converted, so callers deal with a single error type.
            throw VariogramError::invalid_parameters(e.display());
        }
        auto total = cell_total(g);
        bool ok = total && g.cells.size() <= 4294967294ull;
        for (std::size_t i = 1; ok && i < g.cells.size(); ++i) ok = g.cells[i] > g.cells[i - 1];
        // With the indices strictly increasing, testing the last one covers all of them.
        if (ok && !g.cells.empty()) ok = g.cells.back() < *total;
        if (!ok)
            throw VariogramError::invalid_parameters(
                "grid cells must be strictly increasing indices inside the grid");
    }
    if (loc.size() != value_count)
        throw VariogramError::insufficient_data("locations and values length mismatch");
    if (value_count < 2) throw VariogramError::insufficient_data("at least 2 samples required");
    // The negated form also refuses NaN, which a plain test for <= 0 would let through.
    if (!(lags.lag_width > 0) || !(lags.max_lag > 0))
        throw VariogramError::invalid_parameters("lag_width and max_lag must be positive");
    // The number of classes sets how much memory striped allocates, so it is limited before any
    // sums are created.
    const std::uint64_t K = lag_class_count(lags);
    if (K > kMaxLagClasses)
        throw VariogramError::invalid_parameters("max_lag / lag_width gives " + std::to_string(K) +
                                                 " lag classes; at most " + std::to_string(kMaxLagClasses) +
                                                 " are allowed");
}

// Returns the variance, used as the reference for the covariance estimator, and the divisor for
// the results. It must be called before the sums are formed, because it refuses negative values
// for the pairwise-relative estimator.
std::pair<double, double> prepare_estimator(std::span<const double> values, VariogramEstimator estimator,
                                            bool standardize) {
    using enum VariogramEstimator;
    if (estimator == PairwiseRelative)
        for (double v : values)
            if (v < 0)
                throw VariogramError::invalid_parameters("pairwise-relative needs non-negative values");
    const double var = population_variance(values);
    // The correlogram and the pairwise-relative estimator are already free of units and keep the
    // divisor 1. The madogram grows linearly with the differences, so it is divided by the
    // standard deviation and the others by the variance.
    if (standardize && estimator != Correlogram && estimator != PairwiseRelative) {
        if (var == 0) throw constant_values();
        return {var, estimator == Madogram ? std::sqrt(var) : var};
    }
    // A constant variable is refused for the covariance estimator even without standardization.
    if (estimator == Covariance && var == 0) throw constant_values();
    return {var, 1.0};
}

std::optional<PairClass> classify_pair(const std::array<double, 3>& h, double d, const Lags& lags,
                                       std::uint64_t K, const PreparedDirection* dir,
                                       bool one_sided) noexcept {
    // A NaN distance (a NaN coordinate) belongs to no class.
    if (d == 0 || !(d <= lags.max_lag)) return std::nullopt;
    // Stays 0 when no direction is given, which add_cross reads as a request to average both
    // orientations.
    double sign = 0.0;
    if (dir) {
        const double uh = dir->u[0] * h[0] + dir->u[1] * h[1] + dir->u[2] * h[2];
        const double cos_t = uh / d;
        // The absolute value accepts pairs pointing either way along the direction.
        if (std::fabs(cos_t) < dir->c_tol) return std::nullopt;
        // In one-sided use the two ends belong to different data sets, so an opposite pair is a
        // different one and cannot simply be turned around.
        if (one_sided && cos_t < 0) return std::nullopt;
        if (dir->bandwidth) {
            const double h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
            // The distance from the direction's line follows from Pythagoras: h = (3, 4, 0) along
            // (0, 1, 0) gives sqrt(25 - 16) = 3. Rounding can make the difference slightly
            // negative, hence the maximum with 0.
            if (std::sqrt(std::max(h2 - uh * uh, 0.0)) > *dir->bandwidth) return std::nullopt;
        }
        // Reading the sign bit gives a negative zero the sign -1, so the result is never 0 when a
        // direction is given.
        sign = std::isnan(cos_t) ? cos_t : (std::signbit(cos_t) ? -1.0 : 1.0);
    }
    // A distance equal to max_lag can land one past the end and is moved into the last class.
    const std::uint64_t k = std::min(K - 1, saturate_u64(std::floor(d / lags.lag_width)));
    return PairClass{k, sign};
}

// Turns the sums of one class into a variogram value and a covariance, both divided by scale. An
// empty class gives nothing, and the covariance is NaN for estimators that do not form one.
std::optional<std::pair<double, double>> finish_lag(const LagSums& s, std::uint64_t count,
                                                    VariogramEstimator estimator, double reference,
                                                    double scale) {
    using enum VariogramEstimator;
    if (count == 0) return std::nullopt;
    const double n = static_cast<double>(count);
    const double mt = s.sum_tail / n, mh = s.sum_head / n;
    // Uses the means of the tails and heads of this class and not the overall mean, so a drift
    // between the two ends does not enter the covariance.
    const double c = s.sum_product / n - mh * mt;
    double gamma = 0.0, cov = std::numeric_limits<double>::quiet_NaN();
    switch (estimator) {
        case Matheron:
            gamma = (s.sum_sq_diff / n) * 0.5;
            break;
        case CressieHawkins: {
            const double q = s.sum_sqrt_abs_diff / n;
            // The mean square root is raised to the fourth power to return to squared units, then
            // divided by the Cressie-Hawkins bias correction, which depends on the number of
            // pairs. Roots soften the influence of single large differences.
            gamma = (q * q) * (q * q) * 0.5 / (0.045 / (n * n) + (0.494 / n + 0.457));
            break;
        }
        case Covariance:
            gamma = reference - c;
            cov = c;
            break;
        case Correlogram: {
            const double vt = s.sum_tail_sq / n - mt * mt, vh = s.sum_head_sq / n - mh * mh;
            // With no spread at either end the correlation is undefined, so the class is dropped.
            // This is the case for a class with a single pair.
            if (!(vt * vh > 0)) return std::nullopt;
            cov = c / std::sqrt(vt * vh);
            gamma = 1.0 - cov;
            break;
        }
        case PairwiseRelative:
            gamma = (s.sum_relative / n) * 0.5;
            break;
        case Madogram:
            gamma = (s.sum_abs_diff / n) * 0.5;
            break;
    }
    return std::pair{gamma / scale, cov / scale};
}

// Classes without a result are left out, so a position in the output is not a class number. The
// reported lag is the class centre: class 2 with width 10 gives 25.
ExperimentalVariogram finish_lags(const Lags& lags, std::span<const LagSums> sums,
                                  std::span<const std::uint64_t> counts, VariogramEstimator estimator,
                                  double reference, double scale) {
    ExperimentalVariogram out;
    const bool with_cov =
        estimator == VariogramEstimator::Covariance || estimator == VariogramEstimator::Correlogram;
    // The covariance list exists for these two estimators alone and then has one entry per
    // reported lag.
    if (with_cov) out.covariances.emplace();
    for (std::size_t k = 0; k < sums.size(); ++k) {
        auto r = finish_lag(sums[k], counts[k], estimator, reference, scale);
        if (!r) continue;
        out.lags.push_back((static_cast<double>(k) + 0.5) * lags.lag_width);
        out.gammas.push_back(r->first);
        out.counts.push_back(counts[k]);
        if (with_cov) out.covariances->push_back(r->second);
    }
    return out;
}

// The usual sequence for one variable: validate, prepare the scale, sum over pairs, finish. The
// variance serves as both the covariance reference and the basis of the scale.
ExperimentalVariogram collect_empirical_variogram_pairs(const Locations& loc, std::span<const double> values,
                                                        const Lags& lags, VariogramEstimator estimator,
                                                        const std::optional<Direction>& direction,
                                                        bool standardize) {
    validate_variogram_inputs(loc, values.size(), lags);
    auto [var, scale] = prepare_estimator(values, estimator, standardize);
    const std::uint64_t K = lag_class_count(lags);
    auto dir = prepared(direction);
    // The pointer refers to the local optional, which lives until the sums are complete; null
    // means all directions.
    ClassSums cs = direct_sums(loc, nullptr, values, lags, K, dir ? &*dir : nullptr, estimator);
    return finish_lags(lags, cs.sums, cs.counts, estimator, var, scale);
}

std::vector<ExperimentalVariogram> experimental_variograms_by_direction(
    const Locations& loc, std::span<const double> values, const Lags& lags, VariogramEstimator estimator,
    std::span<const std::optional<Direction>> directions, bool standardize) {
    std::vector<ExperimentalVariogram> out;
    // The results keep the order of the directions given, and an empty optional stands for the
    // variogram over all directions.
    out.reserve(directions.size());
    for (const auto& d : directions)
        out.push_back(collect_empirical_variogram_pairs(loc, values, lags, estimator, d, standardize));
    return out;
}

// ---- cross-variograms and grouped variograms ----

double standardization_scale(bool standardize, double var1, double var2) {
    if (!standardize) return 1.0;
    // A constant variable would make the divisor 0, so it is refused before the root is taken.
    if (var1 == 0 || var2 == 0) throw constant_values();
    return std::sqrt(var1 * var2);
}

// Pairs each point with all of the other set, since the two sets differ and no pair has a mirrored
// twin. The result has K + 1 classes; the additional last one collects near-coincident pairs for
// the zero-lag covariance.
ClassSums accumulate_cross_covariance_pairs(std::span<const Point3> points, std::span<const Point3> other,
                                            std::span<const double> z1, std::span<const double> z2,
                                            const Lags& lags, const std::optional<Direction>& direction) {
    if (points.size() != z1.size() || other.size() != z2.size())
        throw VariogramError::insufficient_data("locations and values length mismatch");
    if (!(lags.lag_width > 0) || !(lags.max_lag > 0))
        throw VariogramError::invalid_parameters("lag_width and max_lag must be positive");
    const std::uint64_t K = lag_class_count(lags);
    if (K > kMaxLagClasses)
        throw VariogramError::invalid_parameters("max_lag / lag_width gives " + std::to_string(K) +
                                                 " lag classes; at most " + std::to_string(kMaxLagClasses) +
                                                 " are allowed");
    auto dir = prepared(direction);
    const PreparedDirection* dp = dir ? &*dir : nullptr;
    const double half = lags.lag_width / 2;
    return striped(points.size(), K + 1, [&](std::uint64_t i, LagSums* S, std::uint64_t* C) {
        const Point3 p = points[i];
        const double a = z1[i];
        auto add = [&](std::uint64_t k, double b) {
            LagSums& s = S[k];
            s.sum_tail += a;
            s.sum_head += b;
            s.sum_product += a * b;
            s.sum_tail_sq += a * a;
            s.sum_head_sq += b * b;
            ++C[k];
        };
        for (std::size_t j = 0; j < other.size(); ++j) {
            std::array<double, 3> h{other[j][0] - p[0], other[j][1] - p[1], other[j][2] - p[2]};
            const double d = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            // The zero-lag slot takes pairs up to half a lag apart and ignores the direction. A
            // pair at a small non-zero distance can therefore count here and in class 0 as well,
            // while a pair at distance 0 counts here alone.
            if (d <= half) add(K, z2[j]);
            if (auto pc = classify_pair(h, d, lags, K, dp, true)) add(pc->lag_class, z2[j]);
        }
    });
}

// With separate points for the second variable, just the covariance estimator is possible and the
// zero-lag value is estimated from close pairs. With both variables at the same locations, it is
// computed directly from the paired values.
ExperimentalVariogram collect_cross_variogram_pairs(const Locations& loc, std::span<const double> z1,
                                                    const std::optional<std::span<const Point3>>& other,
                                                    std::span<const double> z2, const Lags& lags,
                                                    VariogramEstimator estimator,
                                                    const std::optional<Direction>& direction,
                                                    bool standardize) {
    using enum VariogramEstimator;
    validate_variogram_inputs(loc, z1.size(), lags);
    if (estimator != Matheron && estimator != Covariance)
        throw VariogramError::invalid_parameters(
            "cross-variograms take the matheron or covariance estimator");
    const std::uint64_t K = lag_class_count(lags);
    if (other) {
        if (loc.is_grid())
            throw VariogramError::invalid_parameters("a grid cross-variogram needs co-located values");
        validate_variogram_inputs(Locations::at_points(*other), z2.size(), lags);
        // The Matheron form multiplies increments of both variables over the same two points, so
        // each point needs both values.
        if (estimator == Matheron)
            throw VariogramError::invalid_parameters(
                "the cross-variogram needs co-located values; use the covariance estimator");
        ClassSums cs = accumulate_cross_covariance_pairs(loc.points, *other, z1, z2, lags, direction);
        // With reference 0 and scale 1 the second member is the plain covariance of the close
        // pairs. It serves as the reference for the other classes.
        auto zero = finish_lag(cs.sums[K], cs.counts[K], Covariance, 0.0, 1.0);
        if (!zero)
            throw VariogramError::insufficient_data(
                "no pairs closer than half a lag to estimate the zero-lag cross-covariance");
        const double c0 = zero->second;
        const double scale =
            standardization_scale(standardize, population_variance(z1), population_variance(z2));
        // Cuts off the extra zero-lag slot, which would otherwise be reported as one more distance
        // class.
        return finish_lags(lags, std::span(cs.sums).first(K), std::span(cs.counts).first(K), Covariance, c0,
                           scale);
    }
    if (z2.size() != z1.size())
        throw VariogramError::insufficient_data("other must have one value per location");
    const double m1 = mean(z1), m2 = mean(z2);
    double c0 = 0.0;
    // The covariance at distance 0, averaged over all locations. The covariance estimator
    // subtracts each class from it; the Matheron estimator does not read it.
    for (std::size_t i = 0; i < z1.size(); ++i) c0 += (z1[i] - m1) * (z2[i] - m2);
    c0 /= static_cast<double>(z1.size());
    double scale = 1.0;
    if (standardize) {
        const double v1 = population_variance(z1), v2 = population_variance(z2);
        if (v1 == 0 || v2 == 0) throw constant_values();
        // The geometric mean of both variances, so that the result has no units for either
        // variable.
        scale = std::sqrt(v1 * v2);
    }
    auto dir = prepared(direction);
    auto pair = [z1, z2](LagSums* S, std::uint64_t* C, std::uint64_t k, double sign, std::uint64_t t,
                         std::uint64_t w) {
        add_cross(S[k], z1[t], z2[t], z1[w], z2[w], sign);
        ++C[k];
    };
    ClassSums cs = located_pairs(loc, lags, K, dir ? &*dir : nullptr, pair);
    return finish_lags(lags, cs.sums, cs.counts, estimator, c0, scale);
}

ExperimentalVariogram collect_cross_variogram_pairs_at_points(
    std::span<const Point3> points, std::span<const double> z1, std::span<const Point3> other,
    std::span<const double> z2, const Lags& lags, VariogramEstimator estimator,
    const std::optional<Direction>& direction, bool standardize) {
    return collect_cross_variogram_pairs(Locations::at_points(points), z1, other, z2, lags, estimator,
                                         direction, standardize);
}

// Chooses the direct variogram when both indices agree and the cross-variogram otherwise.
// Estimators other than matheron and covariance therefore work for i == j and raise an error for
// two different variables.
std::vector<ExperimentalVariogram> collect_pair_variograms_by_direction(
    const Locations& loc, std::span<const std::vector<double>> variables, std::size_t i, std::size_t j,
    const Lags& lags, VariogramEstimator estimator, std::span<const std::optional<Direction>> directions,
    bool standardize) {
    if (i >= variables.size() || j >= variables.size())
        throw VariogramError::invalid_parameters("variable index outside the " +
                                                 std::to_string(variables.size()) + " variables");
    std::vector<ExperimentalVariogram> out;
    out.reserve(directions.size());
    for (const auto& d : directions) {
        if (i == j)
            out.push_back(
                collect_empirical_variogram_pairs(loc, variables[i], lags, estimator, d, standardize));
        else
            out.push_back(collect_cross_variogram_pairs(loc, variables[i], std::nullopt, variables[j], lags,
                                                        estimator, d, standardize));
    }
    return out;
}

// Compares samples within one hole alone. The classes are centred on multiples of the lag width,
// unlike the other functions, and the reported lag is the mean distance of the pairs in a class.
ExperimentalVariogram collect_downhole_variogram_pairs(std::span<const Point3> points,
                                                       std::span<const double> values,
                                                       std::span<const std::uint32_t> holes, const Lags& lags,
                                                       VariogramEstimator estimator,
                                                       const std::optional<Direction>& direction,
                                                       bool standardize) {
    validate_variogram_inputs(Locations::at_points(points), values.size(), lags);
    if (holes.size() != values.size())
        throw VariogramError::insufficient_data("holes must have one id per location");
    auto [var, scale] = prepare_estimator(values, estimator, standardize);
    const std::uint64_t K = lag_class_count(lags);
    auto dir = prepared(direction);
    std::vector<LagSums> sums(K);
    std::vector<std::uint64_t> counts(K, 0);
    std::vector<double> dist(K, 0.0);
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting row numbers brings the samples of a hole together without moving the data. Stability
    // keeps their given order, which decides tail and head and the order of summation.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return holes[a] < holes[b]; });
    with_estimator(estimator, [&](auto tag) {
        constexpr VariogramEstimator E = decltype(tag)::value;
        for (std::size_t start = 0; start < order.size();) {
            // Finds the end of the run with the same hole id; the pair loops below stay inside it.
            std::size_t end = start + 1;
            while (end < order.size() && holes[order[end]] == holes[order[start]]) ++end;
            for (std::size_t a = start; a < end; ++a)
                for (std::size_t b = a + 1; b < end; ++b) {
                    const Point3 &pt = points[order[a]], &ph = points[order[b]];
                    std::array<double, 3> h{ph[0] - pt[0], ph[1] - pt[1], ph[2] - pt[2]};
                    const double d = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
                    // Rounding to the nearest multiple puts distances from 5 up to 15 into the
                    // first class when the width is 10. A pair 4 apart rounds to 0 and is skipped,
                    // and 14 rounds to 1 and is stored at index 0.
                    const std::uint64_t k = saturate_u64(std::round(d / lags.lag_width));
                    if (!(d <= lags.max_lag) || k < 1) continue;
                    if (dir) {
                        if (d == 0) continue;
                        const double uh = dir->u[0] * h[0] + dir->u[1] * h[1] + dir->u[2] * h[2];
                        if (std::fabs(uh / d) < dir->c_tol) continue;
                        if (dir->bandwidth &&
                            std::sqrt(std::max(h[0] * h[0] + h[1] * h[1] + h[2] * h[2] - uh * uh, 0.0)) >
                                *dir->bandwidth)
                            continue;
                    }
                    const std::uint64_t c = std::min(k - 1, K - 1);
                    add_direct<E>(sums[c], values[order[a]], values[order[b]]);
                    ++counts[c];
                    dist[c] += d;
                }
            start = end;
        }
    });
    ExperimentalVariogram out = finish_lags(lags, sums, counts, estimator, var, scale);
    for (std::size_t r = 0; r < out.lags.size(); ++r) {
        // Recovers the class number from the centre, because finish_lags leaves out empty classes.
        // Class 3 with width 10 has its centre at 35, and 35 / 10 cuts down to 3.
        const auto k = static_cast<std::size_t>(out.lags[r] / lags.lag_width);
        out.lags[r] = dist[k] / static_cast<double>(counts[k]);
    }
    return out;
}

// Reads the direction in each tail point's own frame, so azimuth 0 follows the first axis of that
// frame even where it bends through the deposit. The frames must be in the order of the points.
ExperimentalVariogram collect_local_frame_variogram_pairs(std::span<const Point3> points,
                                                          std::span<const Matrix3> frames,
                                                          std::span<const double> values, const Lags& lags,
                                                          VariogramEstimator estimator,
                                                          const std::optional<Direction>& direction,
                                                          bool standardize) {
    validate_variogram_inputs(Locations::at_points(points), values.size(), lags);
    if (frames.size() != points.size()) throw VariogramError::invalid_parameters("one rotation per location");
    auto [var, scale] = prepare_estimator(values, estimator, standardize);
    const std::uint64_t K = lag_class_count(lags);
    auto dir = prepared(direction);
    ClassSums cs = direct_sums(Locations::at_points(points), frames.data(), values, lags, K,
                               dir ? &*dir : nullptr, estimator);
    return finish_lags(lags, cs.sums, cs.counts, estimator, var, scale);
}

// Compares madogram and variogram lag by lag. The constant is the square root of pi, so normally
// distributed differences give 1: their madogram is the root of the variogram divided by that
// constant. A lag whose variogram is not positive gives NaN.
std::vector<double> dissemination_degree(const ExperimentalVariogram& m, const ExperimentalVariogram& v) {
    // Exact equality of lags and counts is intended, since both inputs should come from the same
    // pairs and lag settings.
    bool same = m.lags.size() == v.lags.size() && m.counts == v.counts;
    for (std::size_t i = 0; same && i < m.lags.size(); ++i) same = m.lags[i] == v.lags[i];
    if (!same)
        throw VariogramError::invalid_parameters(
            "the madogram and the variogram need the same lags and pairs");
    const std::size_t n = std::min(m.gammas.size(), v.gammas.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = v.gammas[i] > 0 ? m.gammas[i] * 1.7724538509055159 / std::sqrt(v.gammas[i])
                                 : std::numeric_limits<double>::quiet_NaN();
    return out;
}

}  // namespace orvanta::variogram
