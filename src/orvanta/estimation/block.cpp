/*
 * Estimates the average value over a block by kriging against a grid of points that stands in for
 * the block. The points come either from an axis-aligned box around a target or from rotated
 * offsets that are shifted to each centre. Sample-to-block and block-to-block covariances are
 * averaged over those points, and the dense solve in block_krige_point turns them into weights, an
 * estimate and a variance. The discretisation has to pass discretization_error before points are
 * built, since the point builders do not check the counts themselves. Failures are returned as
 * error values, not thrown.
 */
#include "orvanta/estimation/block.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/estimation/dense.hpp"
#include "orvanta/variogram/pair_sum.hpp"

namespace orvanta::estimation {

std::optional<EstimationError> discretization_error(const Discretization& d) {
    if (d.nx == 0 || d.ny == 0 || d.nz == 0) return EstimationError::invalid_parameters("discretization must be positive");
    // The product is taken in floating point because three 64-bit counts can wrap in integer
    // arithmetic and then look small enough to pass.
    const long double n = static_cast<long double>(d.nx) * d.ny * d.nz;
    const long double bytes = n * sizeof(Point3);
    // Checked for every block target: only a large discretisation is worth asking the kernel about.
    const auto avail = bytes > static_cast<long double>(kDenseCheckFloorBytes) ? available_memory_bytes()
                                                                               : std::optional<std::uint64_t>{};
    // The count limit holds even when avail is empty: 2000 x 2000 x 2000 is 8e9 points, above
    // 4294967295, and is refused whatever the memory.
    if (n > static_cast<long double>(std::numeric_limits<std::uint32_t>::max()) ||
        (avail && bytes > static_cast<long double>(*avail)))
        return EstimationError::invalid_parameters("a discretization of " + std::to_string(d.nx) + " x " +
                                                   std::to_string(d.ny) + " x " + std::to_string(d.nz) +
                                                   " points per block does not fit in memory");
    return std::nullopt;
}

// Needs counts that discretization_error accepts: a zero count divides by zero below, and a huge
// one could wrap the integer product given to reserve.
std::vector<Point3> block_points(const Discretization& d, const Point3& c, const Point3& s) {
    std::vector<Point3> pts;
    pts.reserve(d.nx * d.ny * d.nz);
    const std::uint64_t n[3] = {d.nx, d.ny, d.nz};
    double step[3], first[3];
    for (int a = 0; a < 3; ++a) {
        step[a] = s[a] / static_cast<double>(n[a]);
        // Points sit at the middle of each part, so none lies on the block's faces. With size 10,
        // centre 100 and 4 parts, the step is 2.5 and the first point is 1.25 + 95 = 96.25,
        // followed by 98.75, 101.25 and 103.75.
        first[a] = step[a] * 0.5 + (c[a] - s[a] * 0.5);
    }
    for (std::uint64_t i = 0; i < d.nx; ++i)
        for (std::uint64_t j = 0; j < d.ny; ++j)
            for (std::uint64_t k = 0; k < d.nz; ++k)
                pts.push_back({first[0] + static_cast<double>(i) * step[0],
                               first[1] + static_cast<double>(j) * step[1],
                               first[2] + static_cast<double>(k) * step[2]});
    return pts;
}

std::vector<Point3> rotated_offsets(const Discretization& d, const Point3& size, const Point3& rotation) {
    // Building the points about the origin makes the rotation turn them about the block's own
    // centre. The result can then be reused for any block of this size by adding its centre.
    std::vector<Point3> pts = block_points(d, {0, 0, 0}, size);
    const Matrix3 r = rotation_of_angles(rotation[0], rotation[1], rotation[2]);
    for (Point3& p : pts) p = mat_vec(r, p);
    return pts;
}

std::vector<Point3> rotated_offsets(const Discretization& d, const core::BlockModel& model) {
    const core::BlockGrid& g = model.grid();
    return rotated_offsets(d, {g.size[0], g.size[1], g.size[2]}, {g.rotation[0], g.rotation[1], g.rotation[2]});
}

// Gives one value per sample, in sample order: the average of its covariances with the block's
// points. The points must not be empty, or the mean is 0 / 0.
std::vector<double> mean_covariance_to_block(std::span<const SampleRecord> nb, std::span<const Point3> pts,
                                             const Variogram& v) {
    std::vector<double> k(nb.size());
    const double n = static_cast<double>(pts.size());
    for (std::size_t i = 0; i < nb.size(); ++i) {
        const Point3 x = nb[i].point();
        double s = 0.0;
        for (const Point3& d : pts) s += v.covariance_between_points_no_nugget(x, d);
        k[i] = s / n;
    }
    return k;
}

double block_variance(std::span<const Point3> pts, const Variogram& v) {
    const double n = static_cast<double>(pts.size());
    // The sum runs over ordered pairs, including each point with itself, so the divisor is n
    // squared. It is formed in double, where a large count cannot wrap.
    return variogram::sum_pair_covariances(v, pts, pts, variogram::PairCovariance::NoNugget) / (n * n);
}

std::pair<std::vector<double>, double> block_covariance_terms(std::span<const Point3> pts,
                                                              std::span<const SampleRecord> nb,
                                                              const Variogram& v) {
    return {mean_covariance_to_block(nb, pts, v), block_variance(pts, v)};
}

// Solves one kriging system whose right-hand side is the sample-to-block means. The variogram's
// covariances fill the matrix, and the kind decides whether a constraint row is added and how the
// weights become an estimate.
Expected<KrigingResult> block_krige_point(const Kind& kind, std::span<const Point3> pts,
                                          std::span<const SampleRecord> nb, const Variogram& v) {
    const std::size_t n = nb.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    const std::vector<double> kbar = mean_covariance_to_block(nb, pts, v);
    const double bv = block_variance(pts, v);
    // A bordered system has one more unknown, the Lagrange multiplier, which forces the weights to
    // sum to 1.
    const std::size_t m = kind.bordered() ? n + 1 : n;
    // The size is checked before the matrix is allocated, since its storage grows with the square
    // of m.
    if (auto e = dense_size_error(m, "block kriging matrix")) return std::move(*e);
    DenseMatrix a(m);
    std::vector<double> b(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3 pi = nb[i].point();
        // Between samples the covariance keeps the nugget, unlike the block terms in kbar and bv,
        // which leave it out.
        for (std::size_t j = 0; j < n; ++j) a(i, j) = v.covariance_between_points(pi, nb[j].point());
        // A sample's own error variance belongs on the diagonal alone, as it is not shared with
        // other samples. It also separates two samples at the same place, whose rows would
        // otherwise be identical and make the matrix singular.
        a(i, i) += nb[i].error_variance;
        b[i] = kbar[i];
    }
    if (kind.bordered()) {
        for (std::size_t i = 0; i < n; ++i) a(n, i) = a(i, n) = 1.0;
        b[n] = 1.0;
    }
    LuFactors lu;
    if (!lu.factor(std::move(a))) return EstimationError::singular_system("block kriging matrix not invertible");
    // The solve works in place: s enters as the right-hand side and leaves holding the n weights,
    // followed by the multiplier if there is one.
    std::vector<double> s = b;
    lu.solve(s);
    KrigingResult r;
    r.weights.assign(s.begin(), s.begin() + n);
    const double mu = kind.bordered() ? s[n] : 0.0;
    double est = 0.0;
    switch (kind.tag) {
        case Kind::Tag::Ordinary:
            for (std::size_t i = 0; i < n; ++i) est += r.weights[i] * nb[i].value;
            break;
        case Kind::Tag::Simple:
            // Weights apply to departures from the known mean, so they need not sum to 1. With
            // mean 2, weights 0.5 and 0.2 and values 4 and 3, the estimate is 2 + 1.0 + 0.2 = 3.2.
            for (std::size_t i = 0; i < n; ++i) est += r.weights[i] * (nb[i].value - kind.parameter);
            est = kind.parameter + est;
            break;
        case Kind::Tag::Indicator:
            for (std::size_t i = 0; i < n; ++i) est += r.weights[i] * indicator_of(nb[i].value, kind.parameter);
            // Negative weights can push a weighted sum of indicators outside the range of a
            // probability.
            est = std::clamp(est, 0.0, 1.0);
            break;
    }
    double wk = 0.0;
    for (std::size_t i = 0; i < n; ++i) wk += r.weights[i] * kbar[i];
    r.estimate = est;
    // The multiplier is subtracted because it enters the system with a plus sign. A block variance
    // of 0.8, a weighted covariance of 0.6 and a multiplier of 0.05 leave 0.15.
    r.variance = clamp_variance(bv - wk - mu);
    r.n_samples = n;
    r.lagrange = mu;
    r.support_variance = bv;
    return r;
}

Expected<KrigingResult> krige_block_method(const Point3& target, const Point3& size, const Discretization& disc,
                                           std::span<const SampleRecord> nb, const Variogram& v) {
    if (auto e = discretization_error(disc)) return std::move(*e);
    const std::vector<Point3> pts = block_points(disc, target, size);
    return block_krige_point(Kind::ordinary(), pts, nb, v);
}

// Results follow the order of the variograms. The first failure ends the run and discards the
// results already gathered.
Expected<std::vector<KrigingResult>> krige_with_each_variogram(
    const Kind& kind, const Point3& centre, std::optional<std::span<const Point3>> offsets,
    std::span<const SampleRecord> nb, std::span<const Variogram> variograms,
    const std::optional<std::optional<Anisotropy>>& override_anisotropy) {
    std::vector<KrigingResult> out;
    out.reserve(variograms.size());
    std::vector<Point3> pts;
    if (offsets) {
        pts.reserve(offsets->size());
        // The block's points do not depend on the variogram, so they are placed once and shared by
        // the whole loop.
        for (const Point3& d : *offsets) pts.push_back({centre[0] + d[0], centre[1] + d[1], centre[2] + d[2]});
    }
    for (const Variogram& v0 : variograms) {
        std::optional<Variogram> copy;
        // The outer optional says whether to override at all, the inner one what to use: an outer
        // value holding an empty inner one removes the anisotropy, while an empty outer one keeps
        // the variogram's own.
        if (override_anisotropy) copy = Variogram(v0.nugget(), v0.structures(), *override_anisotropy);
        const Variogram& v = copy ? *copy : v0;
        auto r = offsets ? block_krige_point(kind, pts, nb, v) : krige_point(kind, centre, nb, v);
        if (!r) return r.error();
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace orvanta::estimation
