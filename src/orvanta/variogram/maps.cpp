/*
 * Counts sample pairs once into a table of direction cells and lag classes, then answers every
 * direction query by adding up the cells near that direction. The map path reads the table at
 * evenly spaced angles in a plane and tries to fit a range to each. The volume path also fills a
 * cube of lag vectors, finds where the variogram crosses a common threshold in many directions,
 * fits an ellipsoid to those lags and rescales it with a pooled fit. Pair loops are split into a
 * fixed number of stripes, each with its own slice of storage, merged in stripe order, so sums do
 * not depend on the thread count.
 */
#include "orvanta/variogram/maps.hpp"

#include <tbb/parallel_for.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

namespace {

constexpr double kMapsDegree = 0.017453292519943295;
constexpr double kToDegrees = 57.29577951308232;
// Marks a lag class or cube cell for which finish_lag gave no value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Converting a double outside the integer's range is undefined behaviour, so the ends are handled
// first: NaN, zero and negatives give 0, and 2^64 or more gives the largest value. Values between
// are truncated, so callers apply ceil or floor themselves.
std::uint64_t saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

void check_tolerance(double tol) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(tol > 0 && tol <= 90))
        throw VariogramError::invalid_parameters("tolerance must be in (0, 90] degrees");
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The checks of the direction table that come before its size; returns its number of lag classes.
std::uint64_t checked_direction_lags(std::span<const Point3> points, std::span<const double> values,
                                     double max_lag, double lag_width) {
    // The sample checks come before the parameter checks, so a single sample with an absurd
    // max_lag is reported as too few samples.
    if (points.size() != values.size())
        throw VariogramError::insufficient_data("locations and values length mismatch");
    if (points.size() < 2) throw VariogramError::insufficient_data("at least 2 samples required");
    if (!(lag_width > 0) || !(max_lag > 0))
        throw VariogramError::invalid_parameters("lag_width and max_lag must be positive");
    // A partly covered last class still counts: max_lag 10 with lag_width 4 gives ceil(2.5) = 3
    // classes. The quotient can underflow to 0, or be NaN when both are infinite; both cases
    // become one class.
    const std::uint64_t K = saturate(std::ceil(max_lag / lag_width));
    return K == 0 ? 1 : K;
}

// Shared by the two width checks of compute_variogram_volume, so that both report the same limit
// in the same words.
VariogramError volume_extent_error() {
    return VariogramError::invalid_parameters("max_lag / lag_width must not exceed " +
                                              std::to_string(kMaxVolumeHalfExtent));
}

}  // namespace

// Visits each pair i < j once and files it under an azimuth sector, a dip band and a lag class,
// all 4.5 degrees wide in angle. The limit on K is checked before allocation because the working
// storage holds 16 · 1600 · K entries, about 6.5 million at K = 256.
DirectionBins bin_pairs_by_direction(std::span<const Point3> points, std::span<const double> values,
                                     double max_lag, double lag_width) {
    const std::uint64_t K = checked_direction_lags(points, values, max_lag, lag_width);
    if (K > kMaxDirectionLags)
        throw VariogramError::invalid_parameters("max_lag / lag_width gives " + std::to_string(K) +
                                                 " lag classes; the direction table allows at most " +
                                                 std::to_string(kMaxDirectionLags));
    // The stripe count is fixed rather than taken from the thread count: floating-point addition
    // depends on order, so a varying split would change the last digits of the sums.
    constexpr int kBinStripes = 16;
    const std::size_t table = kDirectionCells * K;
    std::vector<LagSums> sums(kBinStripes * table);
    std::vector<std::uint64_t> counts(kBinStripes * table, 0);
    const std::size_t n = points.size();
    const double last = static_cast<double>(K - 1);
    tbb::parallel_for(0, kBinStripes, [&](int s) {
        LagSums* S = sums.data() + s * table;
        std::uint64_t* C = counts.data() + s * table;
        // Stripe s takes samples s, s + 16, s + 32 and so on. Early samples have more partners j >
        // i than late ones, and interleaving spreads that uneven work over the stripes.
        for (std::size_t i = static_cast<std::size_t>(s); i < n; i += kBinStripes) {
            const Point3 p = points[i];
            for (std::size_t j = i + 1; j < n; ++j) {
                double hx = points[j][0] - p[0], hy = points[j][1] - p[1];
                const double hz = points[j][2] - p[2];
                const double d2 = hx * hx + hy * hy + hz * hz;
                // Samples at the same place have no direction, and the division by d below needs a
                // non-zero distance.
                if (d2 == 0) continue;
                const double d = std::sqrt(d2);
                // The negated test also drops pairs whose distance is NaN.
                if (!(d <= max_lag)) continue;
                // A pair has no preferred sense, so an upward offset is turned to point down. Only
                // hx and hy are flipped because hz is used from here on through its absolute value
                // alone.
                if (hz > 0) hx = -hx, hy = -hy;
                const double dip = std::asin(std::min(1.0, std::fabs(hz) / d)) * kToDegrees;
                // With the arguments in this order the angle is measured from +y towards +x, so an
                // offset along +x has azimuth 90.
                double az = std::atan2(hx, hy) * kToDegrees;
                if (az < 0) az += 360.0;
                // The caps catch the closed ends: a tiny negative azimuth plus 360 can round to
                // exactly 360, which would be sector 80, and a vertical pair has dip 90, which
                // would be band 20.
                const std::uint64_t a = std::min<std::uint64_t>(79, saturate(std::floor(az / 4.5)));
                const std::uint64_t b = std::min<std::uint64_t>(19, saturate(std::floor(dip / 4.5)));
                const double q = d / lag_width;
                // The last class is closed at its upper end. With max_lag 40 and lag_width 4, a
                // pair at distance 40 has q = 10 and goes to class 9 instead of past the table.
                const std::uint64_t k = q >= last ? K - 1 : saturate(std::floor(q));
                // The lag class varies fastest, then azimuth, then dip. Any reader of the table
                // has to use the same layout.
                const std::size_t e = k + K * (a + 80 * b);
                add_direct_terms(S[e], values[i], values[j]);
                ++C[e];
            }
        }
    });
    DirectionBins bins;
    bins.lag_width = lag_width;
    bins.n_lags = K;
    bins.sums.assign(table, LagSums{});
    bins.counts.assign(table, 0);
    // Merging runs serially in stripe order, which keeps the totals identical from run to run.
    for (int s = 0; s < kBinStripes; ++s)
        for (std::size_t e = 0; e < table; ++e) {
            bins.sums[e].add(sums[s * table + e]);
            bins.counts[e] += counts[s * table + e];
        }
    bins.cells.reserve(kDirectionCells);
    // Cells are pushed with azimuth fastest so that cells[a + 80 * b] matches the index used while
    // binning. Each entry is the unit vector through the middle of its cell, pointing down; cell 0
    // lies at azimuth 2.25 and dip 2.25.
    for (int b = 0; b < 20; ++b)
        for (int a = 0; a < 80; ++a) {
            const double al = (a + 0.5) * 4.5 * kMapsDegree, de = (b + 0.5) * 4.5 * kMapsDegree;
            bins.cells.push_back({std::sin(al) * std::cos(de), std::cos(al) * std::cos(de), -std::sin(de)});
        }
    return bins;
}

// Sums the whole cells whose centre lies within the tolerance of d or of its opposite, then lets
// finish_lag turn each class into a gamma. c_tol is the cosine of the tolerance, and d must have
// unit length for the comparison to hold. A class without pairs keeps gamma 0 with count 0, so
// callers must look at the count before using the gamma.
DirectionRead read_direction(const DirectionBins& bins, const std::array<double, 3>& d, double c_tol,
                             VariogramEstimator estimator, double variance, double scale) {
    const std::size_t K = bins.n_lags;
    std::vector<LagSums> sums(K);
    std::vector<std::uint64_t> counts(K, 0);
    for (std::size_t c = 0; c < kDirectionCells; ++c) {
        // The absolute value makes d and -d read alike. A c_tol of -1 is below any absolute value,
        // so it accepts every cell and gives the omnidirectional variogram.
        if (c_tol > std::fabs(dot(bins.cells[c], d))) continue;
        for (std::size_t k = 0; k < K; ++k) {
            sums[k].add(bins.sums[k + K * c]);
            counts[k] += bins.counts[k + K * c];
        }
    }
    DirectionRead out{std::vector<double>(K, 0.0), counts};
    for (std::size_t k = 0; k < K; ++k) {
        if (counts[k] == 0) continue;
        auto r = finish_lag(sums[k], counts[k], estimator, variance, scale);
        out.gammas[k] = r ? r->first : kNaN;
    }
    return out;
}

// Keeps the classes that have pairs and a usable gamma. Fewer than 3 such classes, or fewer than
// 30 pairs among them, return nothing, which callers treat as a direction without a range rather
// than as an error.
std::optional<ExperimentalVariogram> direction_fit_input(std::span<const double> centres,
                                                         std::span<const double> gammas,
                                                         std::span<const std::uint64_t> counts) {
    ExperimentalVariogram ev;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < gammas.size() && k < centres.size() && k < counts.size(); ++k) {
        if (counts[k] == 0 || std::isnan(gammas[k])) continue;
        ev.lags.push_back(centres[k]);
        ev.gammas.push_back(gammas[k]);
        ev.counts.push_back(counts[k]);
        total += counts[k];
    }
    if (ev.lags.size() < 3 || total < 30) return std::nullopt;
    return ev;
}

// Builds an orthonormal basis of the plane from u and v, bins the pairs once, and reads one row
// per angle. The parameter checks run before the binning, which is the costly step, except for the
// table size, which needs the number of classes.
VariogramMapGrid compute_variogram_map(std::span<const Point3> points, std::span<const double> values,
                                       const std::array<double, 3>& u, const std::array<double, 3>& v,
                                       const MapParameters& params) {
    if (params.angle_steps == 0) throw VariogramError::invalid_parameters("angle_steps must be positive");
    check_tolerance(params.tolerance);
    const double nu = std::sqrt(dot(u, u));
    if (!(nu >= 1e-12)) throw VariogramError::invalid_parameters("plane basis vector u is degenerate");
    const std::array<double, 3> e1{u[0] / nu, u[1] / nu, u[2] / nu};
    const double ev = dot(e1, v);
    // Takes from v its part along e1, so v need not be perpendicular to u: u = (1, 0, 0) with v =
    // (1, 1, 0) leaves w = (0, 1, 0). What remains is near zero when the two are parallel, and
    // then no plane is defined.
    const std::array<double, 3> w{v[0] - ev * e1[0], v[1] - ev * e1[1], v[2] - ev * e1[2]};
    const double nw = std::sqrt(dot(w, w));
    if (!(nw >= 1e-12)) throw VariogramError::invalid_parameters("plane basis vectors u and v are parallel");
    const std::array<double, 3> e2{w[0] / nw, w[1] / nw, w[2] / nw};
    const double c_tol = std::cos(params.tolerance * M_PI / 180.0);
    // A plain variable rather than a structured binding: the lambdas below capture it.
    const double variance = prepare_estimator(values, params.estimator, false).first;
    // The result table is sized by user numbers: check it before any allocation.
    const std::uint64_t steps = params.angle_steps;
    if (steps > (std::uint64_t{1} << 20))
        throw VariogramError::invalid_parameters("angle_steps must not exceed " +
                                                 std::to_string(std::uint64_t{1} << 20));
    DirectionBins bins = bin_pairs_by_direction(points, values, params.max_lag, params.lag_width);
    const std::size_t K = bins.n_lags;
    // The product cannot overflow, since steps is at most 2^20 and K at most 2^8. With 256 classes
    // this limit allows 262144 angles.
    if (steps * K > (std::uint64_t{1} << 26))
        throw VariogramError::invalid_parameters("angle_steps times lag classes must not exceed " +
                                                 std::to_string(std::uint64_t{1} << 26));
    VariogramMapGrid g;
    for (std::size_t k = 0; k < K; ++k) g.lags.push_back((static_cast<double>(k) + 0.5) * params.lag_width);
    // The angles cover half a turn, with π itself left out, because opposite directions read the
    // same cells.
    for (std::uint64_t s = 0; s < steps; ++s)
        g.angles.push_back(static_cast<double>(s) * M_PI / static_cast<double>(steps));
    // Sized before the parallel loop so that each angle writes only to its own slot and needs no
    // lock.
    std::vector<DirectionRead> rows(steps);
    g.ranges.assign(steps, std::nullopt);
    tbb::parallel_for(std::uint64_t{0}, steps, [&](std::uint64_t s) {
        const double th = g.angles[s];
        const std::array<double, 3> d{std::cos(th) * e1[0] + std::sin(th) * e2[0],
                                      std::cos(th) * e1[1] + std::sin(th) * e2[1],
                                      std::cos(th) * e1[2] + std::sin(th) * e2[2]};
        rows[s] = read_direction(bins, d, c_tol, params.estimator, variance, 1.0);
        if (auto input = direction_fit_input(g.lags, rows[s].gammas, rows[s].counts)) {
            try {
                g.ranges[s] = fit_single_structure(*input, params.model, params.weighting)
                                  .variogram.structures()[0]
                                  .range;
            } catch (const VariogramError&) {
            }
        }
    });
    for (const DirectionRead& r : rows) {
        g.gammas.insert(g.gammas.end(), r.gammas.begin(), r.gammas.end());
        g.counts.insert(g.counts.end(), r.counts.begin(), r.counts.end());
    }
    return g;
}

// Spreads m unit vectors over the lower half sphere. Equal steps in z cut the sphere into bands of
// equal area, and phi turns by a constant amount from one vector to the next. For m = 9 z runs
// from -0.5/9 to -8.5/9, so no vector is exactly horizontal or vertical.
std::vector<std::array<double, 3>> half_sphere_directions(std::size_t m) {
    std::vector<std::array<double, 3>> d;
    d.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double z = -(static_cast<double>(i) + 0.5) / static_cast<double>(m);
        const double rho = std::sqrt(1 - z * z), phi = static_cast<double>(i) * 2.399963229728653;
        d.push_back({rho * std::cos(phi), rho * std::sin(phi), z});
    }
    return d;
}

// Finds the first lag at which gamma reaches t, interpolating linearly from the point before it;
// the curve starts at lag 0 with the nugget. With nugget 0.1, t = 0.5 and gammas 0.3 at lag 10 and
// 0.7 at lag 20, the fraction is 0.5 and the result 15. A curve that stays below t, or a NaN t,
// gives nothing.
std::optional<double> half_sill_lag(const ExperimentalVariogram& in, double nugget, double t) {
    // Capping the start at t keeps the fraction within 0 to 1. With a nugget at or above t, a
    // first gamma above t then gives lag 0, which fit_range_ellipsoid leaves out.
    double h_prev = 0.0, g_prev = (nugget < t || std::isnan(t)) ? nugget : t;
    for (std::size_t k = 0; k < in.lags.size(); ++k) {
        const double h = in.lags[k], g = in.gammas[k];
        if (g >= t) {
            const double f = g > g_prev ? (t - g_prev) / (g - g_prev) : 1.0;
            return h_prev + (h - h_prev) * f;
        }
        h_prev = h;
        g_prev = g;
    }
    return std::nullopt;
}

// Turns a missing input and a failed fit into one and the same error; the message of the inner
// failure is dropped.
Variogram fit_structure_or_fail(const std::optional<ExperimentalVariogram>& input, const Model& model,
                                Weighting weighting) {
    if (input) {
        try {
            return fit_single_structure(*input, model, weighting).variogram;
        } catch (const VariogramError&) {
        }
    }
    throw VariogramError::fitting_failed("too few pairs to fit a structure");
}

// Treats each range r along a unit direction as a surface point p and solves p^T Q p = 1 for the
// six distinct entries of Q by least squares. The eigenvectors of Q are the axes, and an
// eigenvalue λ belongs to a half-length 1 / sqrt(λ), so the smallest eigenvalue gives the major
// axis: λ = 1/3600 means 60.
EllipsoidFit fit_range_ellipsoid(std::span<const std::array<double, 3>> directions,
                                 std::span<const std::optional<double>> ranges) {
    std::vector<std::array<double, 6>> rows;
    for (std::size_t i = 0; i < directions.size() && i < ranges.size(); ++i) {
        if (!ranges[i] || !(*ranges[i] > 0) || !std::isfinite(*ranges[i])) continue;
        const double r = *ranges[i];
        const double x = r * directions[i][0], y = r * directions[i][1], z = r * directions[i][2];
        // The columns stand for Qxx, Qyy, Qzz, Qxy, Qxz and Qyz. The mixed products are doubled
        // because each off-diagonal entry occurs twice in the symmetric form.
        rows.push_back({x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z});
    }
    if (rows.size() < 9)
        throw VariogramError::insufficient_data(
            "only " + std::to_string(rows.size()) +
            " directions had enough pairs for a range; widen tolerance or max_lag");
    Eigen::MatrixXd A(static_cast<Eigen::Index>(rows.size()), 6);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 6; ++c) A(Eigen::Index(r), c) = rows[r][c];
    // Minimum-norm solution with an absolute cut-off on the singular values.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& sv = svd.singularValues();
    const Eigen::VectorXd uty = svd.matrixU().transpose() * Eigen::VectorXd::Ones(A.rows());
    Eigen::VectorXd q = Eigen::VectorXd::Zero(6);
    for (Eigen::Index k = 0; k < sv.size(); ++k)
        if (sv[k] > 1e-12) q += svd.matrixV().col(k) * (uty[k] / sv[k]);
    Eigen::Matrix3d Q;
    Q << q[0], q[3], q[4], q[3], q[1], q[5], q[4], q[5], q[2];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(Q);
    const Eigen::Vector3d lam = eig.eigenvalues();
    int order[3] = {0, 1, 2};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && total_order_less(lam[order[j]], lam[order[j - 1]]); --j)
            std::swap(order[j], order[j - 1]);
    // A zero or negative eigenvalue describes an open surface, and 1 / sqrt would have no finite
    // length to return.
    if (!(lam[order[0]] > 0))
        throw VariogramError::fitting_failed(
            "the fitted ranges do not bound an ellipsoid; widen tolerance or max_lag");
    auto vec = [&](int k) {
        return std::array<double, 3>{eig.eigenvectors()(0, k), eig.eigenvectors()(1, k),
                                     eig.eigenvectors()(2, k)};
    };
    std::array<double, 3> major = vec(order[0]);
    // An eigenvector's sign is arbitrary. Pointing the major axis down settles it and keeps the
    // dip from being negative.
    if (major[2] > 0) major = {-major[0], -major[1], -major[2]};
    auto angles = anisotropy_angles_from_axes(major, vec(order[1]));
    // Half a turn about the major axis maps the ellipsoid onto itself, so a rake of 200 is
    // reported as 20.
    if (angles[2] >= 180) angles[2] -= 180;
    return EllipsoidFit{angles[0],
                        angles[1],
                        angles[2],
                        1 / std::sqrt(lam[order[0]]),
                        1 / std::sqrt(lam[order[1]]),
                        1 / std::sqrt(lam[order[2]])};
}

// Produces the cube of gammas and, from the direction table, the ellipsoid's rotation and ranges.
// The order matters: the omnidirectional fit sets the threshold, the threshold gives a lag per
// direction, those lags give the ellipsoid's shape, and the pooled fit gives its size. If any of
// these steps fails the call throws, and the finished cube is lost with it.
VariogramVolumeGrid compute_variogram_volume(std::span<const Point3> points, std::span<const double> values,
                                             const VolumeParameters& params) {
    if (params.directions < kMinVolumeDirections)
        throw VariogramError::invalid_parameters("directions must be at least " +
                                                 std::to_string(kMinVolumeDirections));
    check_tolerance(params.tolerance);
    const double c_tol = std::cos(params.tolerance * M_PI / 180.0);
    // A plain variable rather than a structured binding: the lambdas below capture it.
    const double variance = prepare_estimator(values, params.estimator, false).first;
    // A cube too wide for the direction table is refused with the cube's own message.
    if (checked_direction_lags(points, values, params.max_lag, params.lag_width) > kMaxDirectionLags)
        throw volume_extent_error();
    DirectionBins bins = bin_pairs_by_direction(points, values, params.max_lag, params.lag_width);
    const std::uint64_t U = saturate(std::ceil(params.max_lag / params.lag_width));
    if (U > kMaxVolumeHalfExtent) throw volume_extent_error();
    if (params.directions > (std::uint64_t{1} << 20))
        throw VariogramError::invalid_parameters("directions must not exceed " +
                                                 std::to_string(std::uint64_t{1} << 20));

    // The cube, in 8 stripes merged in order.
    const std::int64_t Ui = static_cast<std::int64_t>(U), V = 2 * Ui + 1;
    const std::size_t cells = static_cast<std::size_t>(V * V * V);
    constexpr int kCubeStripes = 8;
    std::vector<LagSums> sums(kCubeStripes * cells);
    std::vector<std::uint64_t> counts(kCubeStripes * cells, 0);
    const std::size_t n = points.size();
    const double w = params.lag_width;
    tbb::parallel_for(0, kCubeStripes, [&](int s) {
        LagSums* S = sums.data() + s * cells;
        std::uint64_t* C = counts.data() + s * cells;
        for (std::size_t i = static_cast<std::size_t>(s); i < n; i += kCubeStripes)
            for (std::size_t j = i + 1; j < n; ++j) {
                const double hx = points[j][0] - points[i][0], hy = points[j][1] - points[i][1],
                             hz = points[j][2] - points[i][2];
                if (hx == 0 && hy == 0 && hz == 0) continue;
                // std::round takes halves away from zero, so h and -h always round to opposite
                // cells and the cube stays symmetric.
                const double mx = std::round(hx / w), my = std::round(hy / w), mz = std::round(hz / w);
                // Compared as doubles before the casts, so NaN or huge offsets never reach an
                // integer conversion. The limit applies to each component and not to the distance,
                // so corner cells hold pairs longer than max_lag.
                if (!(std::fabs(mx) <= double(U) && std::fabs(my) <= double(U) && std::fabs(mz) <= double(U)))
                    continue;
                const auto ix = static_cast<std::int64_t>(mx), iy = static_cast<std::int64_t>(my),
                           iz = static_cast<std::int64_t>(mz);
                // With Ui = 6 and V = 13, the rounded offset (1, 0, -2) gives a = 1265 and the
                // opposite one b = 931. The two add up to cells - 1, so mirror cells are found by
                // counting from the other end.
                const std::size_t a = static_cast<std::size_t>(((ix + Ui) * V + (iy + Ui)) * V + (iz + Ui));
                const std::size_t b = static_cast<std::size_t>(((Ui - ix) * V + (Ui - iy)) * V + (Ui - iz));
                add_direct_terms(S[a], values[i], values[j]);
                ++C[a];
                // The same pair seen from j to i, hence the swapped values. When the offset rounds
                // to the centre, a equals b and that cell counts the pair twice.
                add_direct_terms(S[b], values[j], values[i]);
                ++C[b];
            }
    });
    VariogramVolumeGrid g;
    g.gammas.resize(cells);
    g.counts.assign(cells, 0);
    for (std::size_t c = 0; c < cells; ++c) {
        LagSums total;
        for (int s = 0; s < kCubeStripes; ++s) {
            total.add(sums[s * cells + c]);
            g.counts[c] += counts[s * cells + c];
        }
        auto r = finish_lag(total, g.counts[c], params.estimator, variance, 1.0);
        g.gammas[c] = r ? r->first : kNaN;
    }
    for (std::int64_t k = 0; k < V; ++k) g.lags.push_back(static_cast<double>(k - Ui) * w);

    std::vector<double> centres;
    for (std::uint64_t k = 0; k < U; ++k) centres.push_back((static_cast<double>(k) + 0.5) * w);
    // The tolerance cosine of -1 takes in all cells, so the direction passed here has no effect.
    DirectionRead omni = read_direction(bins, {0, 0, -1}, -1.0, params.estimator, variance, 1.0);
    const Variogram start = fit_structure_or_fail(direction_fit_input(centres, omni.gammas, omni.counts),
                                                  params.model, params.weighting);
    // The threshold is the nugget plus half the fitted sill. Using one value for all directions
    // makes their crossing lags comparable; these are not yet ranges, and only their proportions
    // matter until gscale is applied.
    const double c0 = start.nugget(), t = c0 + 0.5 * start.structures()[0].sill;

    const std::size_t m = params.directions;
    const auto dirs = half_sphere_directions(m);
    std::vector<std::optional<ExperimentalVariogram>> inputs(m);
    g.direction_ranges.assign(m, std::nullopt);
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t i) {
        DirectionRead r = read_direction(bins, dirs[i], c_tol, params.estimator, variance, 1.0);
        inputs[i] = direction_fit_input(centres, r.gammas, r.counts);
        if (inputs[i]) g.direction_ranges[i] = half_sill_lag(*inputs[i], c0, t);
    });
    const EllipsoidFit e = fit_range_ellipsoid(dirs, g.direction_ranges);

    const Matrix3 axes = anisotropy_rotation_matrix(e.azimuth, e.dip, e.rake);
    struct Point {
        double lag, gamma;
        std::uint64_t count;
    };
    std::vector<Point> pts;
    for (std::size_t i = 0; i < m; ++i) {
        if (!inputs[i]) continue;
        // Stretches the components along the shorter axes until the ellipsoid becomes a sphere
        // with the major radius. With major 60 and semi 30, a direction along the semi axis gets s
        // = 2, so its lag 10 joins the pool as 20.
        const double a1 = dot(axes[0], dirs[i]), a2 = dot(axes[1], dirs[i]) * e.major / e.semi,
                     a3 = dot(axes[2], dirs[i]) * e.major / e.minor;
        const double s = std::sqrt(a1 * a1 + a2 * a2 + a3 * a3);
        for (std::size_t k = 0; k < inputs[i]->lags.size(); ++k)
            pts.push_back({inputs[i]->lags[k] * s, inputs[i]->gammas[k], inputs[i]->counts[k]});
    }
    // Many directions can share a stretched lag; the stable sort keeps those in direction order,
    // so the pooled fit gets the same input each time.
    std::stable_sort(pts.begin(), pts.end(),
                     [](const Point& a, const Point& b) { return total_order_less(a.lag, b.lag); });
    ExperimentalVariogram stretched;
    for (const Point& p : pts) {
        stretched.lags.push_back(p.lag);
        stretched.gammas.push_back(p.gamma);
        stretched.counts.push_back(p.count);
    }
    const Variogram fitted = fit_structure_or_fail(stretched, params.model, params.weighting);
    // The pooled fit supplies the true major range M, and one factor scales all lengths, keeping
    // the proportions: for major 20, semi 10 and M = 60 the factor is 3 and the semi range 30.
    const double M = fitted.structures()[0].range, gscale = M / e.major;
    g.ranges = {M, e.semi * gscale, e.minor * gscale};
    g.rotation = {e.azimuth, e.dip, e.rake};
    // Brings the crossing lags to the same scale as the reported ranges.
    for (auto& r : g.direction_ranges)
        if (r) *r *= gscale;
    for (const auto& d : dirs) {
        const double len = std::sqrt(dot(d, d));
        double az = std::atan2(d[0], d[1]) * kToDegrees;
        if (az < 0) az += 360.0;
        // Dip is positive downwards, hence the minus sign. The clamp keeps a ratio that rounding
        // pushed just past 1 from turning asin into NaN.
        const double dip = len > 0 ? std::asin(std::clamp(-d[2] / len, -1.0, 1.0)) * kToDegrees : 0.0;
        g.directions.push_back({az, dip});
    }
    return g;
}

}  // namespace orvanta::variogram
