/*
 * Fits a rotation, a semi-major ratio and a range scale at each node from the samples around it.
 * Settings are checked first, then anisotropy frames and one search index are built, which a
 * parallel loop over the nodes shares. An iteration gathers a window, sorts its pairs into
 * direction and distance bins and, given enough pairs, minimises a weighted misfit by a grid
 * search followed by shrinking coordinate steps. It writes only its own slot of the frames and
 * scales, which are joined into one field after the loop.
 */
#include "orvanta/estimation/local_variogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kLocalVariogramInf = std::numeric_limits<double>::infinity();
// Five accumulators per bin, per node at a time on every worker.
constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 24;

struct Bins {
    std::vector<double> count, squares, u, v, w;
    explicit Bins(std::size_t n) : count(n, 0.0), squares(n, 0.0), u(n, 0.0), v(n, 0.0), w(n, 0.0) {}
};

// The reduced bins of one node: pair count, semivariance and mean components.
struct Lag {
    // gamma is the sum of squared differences over twice the count: differences 1 and 3 give 10 /
    // 4 = 2.5. u and v are plain means, but w is the mean of the squared component.
    double count, gamma, u, v, w;
};

struct Fit {
    // phi is in degrees and the other two are natural logs, so the defaults stand for no rotation,
    // ratio 1 and scale 1. They survive a search in which no misfit is below infinity.
    double phi = 0, log_rho = 0, log_sigma = 0;
};

}  // namespace

std::uint64_t local_lag_count(double max_lag, double lag) {
    const double q = std::ceil(max_lag / lag);
    // The negated test also catches NaN, and the cast below would be undefined for a quotient of
    // 2^64 or more.
    if (!(q < 18446744073709551615.0)) return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(q));
}

std::uint64_t local_lag_index(double distance, double lag, std::uint64_t n_lags) {
    const double q = std::floor(distance / lag);
    // Comparing as doubles keeps a huge quotient away from the cast. With max_lag 9 and lag 3
    // there are three classes; distance 9 gives 3 and is capped to 2. n_lags must be at least 1.
    return q >= static_cast<double>(n_lags - 1) ? n_lags - 1 : static_cast<std::uint64_t>(q);
}

LocalAnisotropy fit_local_variogram_parameters(std::span<const Point3> coords, std::span<const double> values,
                                               std::span<const Point3> nodes, const Variogram& variogram,
                                               const LocalAnisotropy* anisotropy, const LocalVariogramSettings& set) {
    if (values.size() != coords.size()) throw EstimationError::invalid_parameters("one value per sample");
    // The negation rejects NaN as well as zero and negative settings.
    if (!(set.window > 0 && set.lag > 0 && set.max_lag > 0))
        throw EstimationError::invalid_parameters("window, lag and max_lag must be positive");
    if (set.sectors < 1) throw EstimationError::invalid_parameters("sectors must be at least 1");
    if (!(variogram.total_sill() > 0) || !variogram.has_finite_sill())
        throw EstimationError::invalid_parameters("the variogram needs a positive, finite sill");
    if (anisotropy && anisotropy->size() == 0)
        throw EstimationError::invalid_parameters("the anisotropy field is empty");
    const std::uint64_t n_lags = local_lag_count(set.max_lag, set.lag);
    // Dividing the limit avoids overflow in n_lags * sectors: 8 sectors allow up to 2097152 lags.
    if (n_lags > kMaxBins / set.sectors)
        throw EstimationError::invalid_parameters("too many lag bins; raise lag or lower max_lag or sectors");
    const std::size_t n_bins = static_cast<std::size_t>(n_lags * set.sectors);

    LocalAnisotropy sample_field, node_field;
    if (anisotropy) {
        sample_field = anisotropy->at(coords);
        node_field = anisotropy->at(nodes);
    } else {
        Point3 angles{0, 0, 0};
        std::array<double, 2> ratios{1, 1};
        if (const auto& a = variogram.anisotropy()) {
            angles = {a->azimuth(), a->dip(), a->rake()};
            ratios = {a->semi() / a->major(), a->minor() / a->major()};
        }
        // A one-node field carries the variogram's own orientation, so the rest of the fit runs
        // the same with or without a given field.
        const LocalAnisotropy base = LocalAnisotropy::make({{0, 0, 0}}, {angles}, {ratios});
        sample_field = base.at(coords);
        node_field = base.at(nodes);
    }
    const std::vector<Matrix3> sample_frames = sample_field.rotation_matrices();
    const std::vector<Matrix3> node_frames = node_field.rotation_matrices();

    Search search;
    search.radius = set.window;
    search.min_samples = 1;
    // The cap equals the sample count, so it never thins a window; the 1 covers empty input.
    search.max_samples = std::max<std::size_t>(coords.size(), 1);
    SampleRecords records(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i)
        records[i].x = coords[i][0], records[i].y = coords[i][1], records[i].z = coords[i][2];
    const SearchIndex index = SearchIndex::build(records, search, std::nullopt);

    const double total_sill = variogram.total_sill();
    const double pi = std::numbers::pi;
    const double sector_width = pi / static_cast<double>(set.sectors);
    std::vector<AxisFrame> frames(nodes.size());
    std::vector<double> scales(nodes.size());
    for_each_parallel(nodes.size(), [&](std::size_t i) {
        SearchScratch& scratch = target_scratch().search;
        if (index.find_neighbors_into(nodes[i], std::nullopt, std::nullopt, scratch)) scratch.out.clear();
        std::vector<std::uint32_t> window(scratch.out.begin(), scratch.out.end());
        // Floating-point sums depend on order, so sorting makes them independent of the order the
        // search returns. It also puts the lower index first in each pair, which decides whose
        // frame is used.
        std::sort(window.begin(), window.end());
        double mean = 0;
        for (std::uint32_t j : window) mean += values[j];
        mean /= static_cast<double>(window.size());
        double variance = -0.0;
        for (std::uint32_t j : window) variance += (values[j] - mean) * (values[j] - mean);
        if (!window.empty()) variance /= static_cast<double>(window.size());

        Bins bins(n_bins);
        for (std::size_t a = 0; a < window.size(); ++a) {
            const std::uint32_t j = window[a];
            const Matrix3& f = sample_frames[j];
            for (std::size_t b = a + 1; b < window.size(); ++b) {
                const std::uint32_t k = window[b];
                const Point3 d = sub(coords[k], coords[j]);
                const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                const double dist = std::sqrt(d2);
                // Coincident samples have no direction to put in a sector.
                if (d2 == 0 || dist > set.max_lag) continue;
                double u = d[0] * f[0][0] + d[1] * f[0][1] + d[2] * f[0][2];
                double v = d[0] * f[1][0] + d[1] * f[1][1] + d[2] * f[1][2];
                double w = d[0] * f[2][0] + d[1] * f[2][1] + d[2] * f[2][2];
                // A pair has no sense of direction, so one half-plane is turned onto the other.
                // Otherwise separations of 3 and -3 along an axis would average to 0 within a bin.
                if (std::atan2(-v, u) < 0) u = -u, v = -v, w = -w;
                double theta = std::fmod(std::atan2(-v, u), pi);
                if (theta < 0) theta += pi;
                // With 8 sectors of 22.5 degrees, a pair at -80 is turned to 100 and lands in
                // sector 4. The min guards against a quotient rounding up to the sector count.
                const std::uint64_t sector =
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(theta / sector_width), set.sectors - 1);
                const std::uint64_t lag = local_lag_index(dist, set.lag, n_lags);
                const std::size_t bin = static_cast<std::size_t>(sector * n_lags + lag);
                const double dz = values[j] - values[k];
                bins.count[bin] += 1;
                bins.squares[bin] += dz * dz;
                bins.u[bin] += u;
                bins.v[bin] += v;
                bins.w[bin] += w * w;
            }
        }
        std::vector<Lag> lags;
        double pairs = 0;
        for (std::size_t b = 0; b < n_bins; ++b) {
            const double c = bins.count[b];
            pairs += c;
            if (c > 0) lags.push_back({c, bins.squares[b] / (2 * c), bins.u[b] / c, bins.v[b] / c, bins.w[b] / c});
        }
        const double mu = node_field.ratios[i][1];
        Fit best;
        if (pairs >= static_cast<double>(set.min_pairs)) {
            // Scales the model so that its total sill matches the window's variance; the search
            // then adjusts shape only, not height.
            const double k = variance / total_sill;
            auto objective = [&](const Fit& c) {
                const double sigma = std::exp(c.log_sigma), rho = std::exp(c.log_rho);
                const double rad = c.phi * pi / 180;
                const double cs = std::cos(rad), sn = std::sin(rad);
                double s = 0;
                for (const Lag& l : lags) {
                    const double up = (cs * l.u - sn * l.v) / sigma;
                    const double vp = (sn * l.u + cs * l.v) / (rho * sigma);
                    // Distance after dividing each axis by its relative range. With phi 0, sigma 2
                    // and rho 0.5, a mean u of 30 counts as 15 and a mean v of 30 as 30.
                    const double h = std::sqrt(up * up + vp * vp + l.w / ((mu * sigma) * (mu * sigma)));
                    // The error is relative, so short lags with small semivariances still count: 3
                    // against a model value of 2 gives 0.5, and 40 such pairs add 10.
                    const double r = l.gamma / (k * variogram.gamma_at_lag(h)) - 1;
                    s += l.count * (r * r);
                }
                return s;
            };
            double best_value = kLocalVariogramInf;
            // A given field fixes the orientation, leaving 10 x 17 = 170 candidates instead of
            // 3060. Ratios run from 0.05 to 1 and scales from 0.1 to 10, evenly spaced in their
            // logs.
            const int n_phi = anisotropy ? 1 : 18;
            for (int p = 0; p < n_phi; ++p)
                for (int r = 0; r <= 9; ++r)
                    for (int g = 0; g <= 16; ++g) {
                        const Fit c{10.0 * p, std::log(0.05) * (1 - r / 9.0), std::log(0.1) + g * std::log(100.0) / 16};
                        const double value = objective(c);
                        // The strict comparison keeps the earliest of equal candidates and never
                        // accepts NaN.
                        if (value < best_value) best_value = value, best = c;
                    }
            // Each step starts at half the grid spacing: 5 degrees, log(20) / 18 and log(100) /
            // 32. A zero step leaves phi untouched.
            double steps[3] = {anisotropy ? 0.0 : 5.0, 0.1664295707529995, 0.14391156831212787};
            for (int sweep = 0; sweep < 8; ++sweep) {
                for (int p = 0; p < 3; ++p) {
                    if (steps[p] == 0) continue;
                    for (double sign : {-1.0, 1.0}) {
                        // Copied afresh from best, so a step accepted a moment ago is the base for
                        // the next one.
                        Fit trial = best;
                        double* x = p == 0 ? &trial.phi : p == 1 ? &trial.log_rho : &trial.log_sigma;
                        *x += sign * steps[p];
                        trial.log_rho = std::clamp(trial.log_rho, std::log(0.05), 0.0);
                        trial.log_sigma = std::clamp(trial.log_sigma, std::log(0.1), std::log(10.0));
                        const double value = objective(trial);
                        if (value < best_value) best_value = value, best = trial;
                    }
                }
                for (double& s : steps) s /= 2;
            }
        } else {
            best.log_rho = std::log(node_field.ratios[i][0]);
        }
        // Refinement may leave phi outside the half turn; -5 becomes 175, which is the same axis.
        double phi = std::fmod(best.phi, 180.0);
        if (phi < 0) phi += 180;
        const double rad = phi * pi / 180;
        const Matrix3& f = node_frames[i];
        const double cs = std::cos(rad), sn = std::sin(rad);
        AxisFrame& out = frames[i];
        for (int a = 0; a < 3; ++a) {
            // The turn stays in the plane of the node's first two axes, with the sign convention
            // of the objective: phi 90 gives major = -f[1] and second = f[0].
            out.major[a] = cs * f[0][a] - sn * f[1][a];
            out.second[a] = sn * f[0][a] + cs * f[1][a];
        }
        // The fallback ratio is read directly, since exp(log(x)) need not return x exactly.
        out.ratios = {pairs >= static_cast<double>(set.min_pairs) ? std::exp(best.log_rho) : node_field.ratios[i][0],
                      mu};
        scales[i] = std::exp(best.log_sigma);
    });
    LocalAnisotropy field = LocalAnisotropy::from_axes({nodes.begin(), nodes.end()}, std::move(frames));
    return LocalAnisotropy::with_scales(std::move(field), std::move(scales));
}

}  // namespace orvanta::estimation
