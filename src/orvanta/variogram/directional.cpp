/*
 * Fits one anisotropic variogram to several directional ones in stages. A pooled isotropic fit
 * comes first; direction_scale then finds how far each direction stretches that model, and a
 * least-squares quadratic form turns the stretches into axes and ratios. These seed a compass
 * search from two starting points, where each trial vector rescales the pooled lags and has its
 * sills solved again. The better result has its angles brought to a standard form before it is
 * returned. All stages share one parameter layout: three angles, two ratios, then the ranges from
 * index 5 on.
 */
#include "orvanta/variogram/directional.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

namespace {

constexpr double kDegree = 0.017453292519943295;

// Ranges begin at index 5, so the first comparison is x[5] < x[6]. With fewer than two ranges the
// answer is true, and equal or NaN neighbours give false.
bool ranges_increasing(std::span<const double> x) {
    for (std::size_t k = 6; k < x.size(); ++k)
        if (!(x[k - 1] < x[k])) return false;
    return true;
}

// A lower bound of 0 is accepted but lifted to 1e-6, because direction_distance_factors divides by
// the ratios. Taking the minimum with high keeps the interval ordered when high itself is below
// 1e-6. For example, (0, 1) becomes (1e-6, 1).
Bound ratio_bound(const std::optional<Bound>& given, Bound dflt) {
    Bound r = given.value_or(dflt);
    if (!(std::isfinite(r.low) && r.low >= 0 && r.low <= r.high))
        throw VariogramError::invalid_parameters("ratio bounds need 0 <= low <= high, got (" +
                                                 plain_number(r.low) + ", " + plain_number(r.high) + ")");
    if (!(r.high > 0)) throw VariogramError::invalid_parameters("ratios must be > 0");
    return Bound{std::min(r.high, std::max(r.low, 1e-6)), r.high};
}

// Scores the isotropic model against lags divided by s. When multiply_by_16 is set, s is ignored
// and the lags are multiplied by 16, which equals dividing by 0.0625. The unscaled lags are still
// handed to fit_objective beside the scaled ones.
double scale_score(const Variogram& iso, const ExperimentalVariogram& ev, double s, bool multiply_by_16,
                   Weighting weighting) {
    ExperimentalVariogram scaled = ev;
    for (double& h : scaled.lags) h = multiply_by_16 ? h * 16.0 : h / s;
    return fit_objective(iso, scaled, ev.lags, weighting);
}

}  // namespace

double direction_scale(const Variogram& iso, const ExperimentalVariogram& ev, Weighting weighting) {
    double best_s = 0.0625;
    double best = scale_score(iso, ev, best_s, true, weighting);
    // The coarse grid is even in log scale, from 2^(-31/8) to 2^4 in steps of 2^(1/8). The initial
    // 0.0625 is 2^-4, the point j = -32 of the same grid. The grid keeps the later walk from
    // starting in a poor local minimum.
    for (int j = -31; j <= 32; ++j) {
        const double s = std::exp2(j * 0.125);
        const double f = scale_score(iso, ev, s, false, weighting);
        if (total_order_less(f, best)) best = f, best_s = s;
    }
    // The walk starts with a factor of 2^(1/16), half a grid step in log scale.
    double a = 1.0442737824274138;
    // A step that improves neither way replaces a by its square root, so about 29 such steps bring
    // it below the limit. The step cap is needed because a score that keeps improving would never
    // shrink a.
    for (int step = 0; step < kMaxScaleSteps && a > 1.0000000001; ++step) {
        const double up = scale_score(iso, ev, best_s * a, false, weighting);
        const double down = scale_score(iso, ev, best_s / a, false, weighting);
        if (up < best) {
            best_s *= a;
            best = up;
        } else if (down < best) {
            best_s /= a;
            best = down;
        } else {
            a = std::sqrt(a);
        }
    }
    return best_s;
}

namespace {
std::array<double, 3> row(const Matrix3& m, int i) { return m[i]; }
}  // namespace

// Azimuth turns from +y towards +x and positive dip points down: (0, 0) gives (0, 1, 0), azimuth
// 90 gives (1, 0, 0) and dip 90 gives (0, 0, -1).
std::array<double, 3> direction_unit_vector(const DirectionAngles& d) noexcept {
    const double a = d.azimuth * kDegree, b = d.dip * kDegree;
    return {std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), -std::sin(b)};
}

// A lag times its factor is the equivalent distance along the major axis. With ratio1 = 0.5, a lag
// along the second axis counts double, so the model reaches its range there at half the distance.
// x must hold at least five entries with non-zero ratios.
std::vector<double> direction_distance_factors(std::span<const double> x,
                                               std::span<const std::array<double, 3>> units) {
    const Matrix3 r = anisotropy_rotation_matrix(x[0], x[1], x[2]);
    std::vector<double> out;
    out.reserve(units.size());
    for (const auto& u : units) {
        const double a = r[0][0] * u[0] + r[0][1] * u[1] + r[0][2] * u[2];
        const double b = (r[1][0] * u[0] + r[1][1] * u[1] + r[1][2] * u[2]) / x[3];
        const double c = (r[2][0] * u[0] + r[2][1] * u[1] + r[2][2] * u[2]) / x[4];
        out.push_back(std::sqrt(a * a + b * b + c * c));
    }
    return out;
}

// The ranges x[5..] are passed to solve_sills as given, so the outer search varies just angles,
// ratios and ranges while the linear part is solved anew for each trial.
std::pair<double, Variogram> directional_objective(std::span<const double> x,
                                                   std::span<const std::array<double, 3>> units,
                                                   const PooledVariogram& pooled, const FitOptions& options,
                                                   std::span<const Bound> linear, Weighting weighting) {
    const std::vector<double> phi = direction_distance_factors(x, units);
    ExperimentalVariogram scaled = pooled.ev;
    // direction[i] picks the factor of the direction that lag i came from, so units must be in the
    // same order as the variograms that were pooled.
    for (std::size_t i = 0; i < scaled.lags.size(); ++i) scaled.lags[i] *= phi[pooled.direction[i]];
    Variogram v = solve_sills(scaled, pooled.ev.lags, options, linear, weighting, x.subspan(5));
    const double f = fit_objective(v, scaled, pooled.ev.lags, weighting);
    return {f, std::move(v)};
}

ParameterBounds directional_fit_bounds(std::span<const DirectionAngles> directions,
                                       const AnisotropyBounds& ab, const FitOptions& options,
                                       double largest_lag) {
    for (const DirectionAngles& d : directions)
        if (!std::isfinite(d.azimuth) || !std::isfinite(d.dip))
            throw VariogramError::invalid_parameters("directions must be finite");
    FitBounds fb = validate_fit_bounds(options);
    bool horizontal = true;
    // An empty direction list also counts as horizontal.
    for (const DirectionAngles& d : directions) horizontal = horizontal && d.dip == 0;
    ParameterBounds out;
    const std::optional<Bound>* angles[] = {&ab.azimuth, &ab.dip, &ab.rake};
    for (int i = 0; i < 3; ++i) {
        const auto& b = *angles[i];
        if (b) {
            if (!(std::isfinite(b->low) && std::isfinite(b->high) && b->low <= b->high))
                throw VariogramError::invalid_parameters("angle bounds need finite low <= high, got (" +
                                                         plain_number(b->low) + ", " + plain_number(b->high) +
                                                         ")");
            out.push_back(*b);
        } else if (horizontal && i > 0) {
            // Horizontal lags carry no information on dip or rake, so both are fixed at 0 unless
            // the caller bounds them. The azimuth (i = 0) stays free.
            out.push_back(Bound{0, 0});
        } else {
            out.push_back(std::nullopt);
        }
    }
    out.push_back(ratio_bound(ab.ratio1, Bound{0, 1}));
    // With dip and rake at 0 the third axis is vertical and horizontal lags have no component
    // along it, so ratio2 is fixed at 1 by default.
    out.push_back(ratio_bound(ab.ratio2, horizontal ? Bound{1, 1} : Bound{0, 1}));
    for (std::size_t s = 0; s < options.structures.size(); ++s) {
        Bound r = fb.ranges[s];
        // Without a caller's bound, a range may grow no further than the data reach. The maximum
        // with low keeps the interval ordered when all lags are shorter than low.
        if (!options.structures[s].range) r.high = std::max(largest_lag, r.low);
        out.push_back(r);
    }
    return out;
}

void apply_parameter_bounds(std::vector<double>& x, const ParameterBounds& bounds) {
    for (std::size_t i = 0; i < x.size() && i < bounds.size(); ++i) {
        if (!bounds[i]) continue;
        const Bound& b = *bounds[i];
        // Assigning a fixed bound directly also replaces a NaN, which std::clamp would let
        // through.
        x[i] = b.low == b.high ? b.low : std::clamp(x[i], b.low, b.high);
    }
}

// Tries each coordinate in both directions and moves at once when the objective falls, so later
// coordinates start from the new point. The first step is 45 degrees for an angle and a factor of
// 1.5 or 0.5 for a ratio or range. A sweep without progress halves s, and 29 halvings from 0.5 end
// the search. The starting vector should already respect the bounds and the range order, since it
// is scored unchecked.
DirectionalSearch refine_directional_parameters(
    std::vector<double> x, const ParameterBounds& bounds,
    const std::function<double(std::span<const double>)>& objective) {
    double f = objective(x);
    double s = 0.5;
    std::vector<double> trial;
    for (int sweep = 0; sweep < 5000; ++sweep) {
        bool accepted = false;
        for (std::size_t i = 0; i < x.size(); ++i)
            for (double g : {s, -s}) {
                trial = x;
                trial[i] = i < 3 ? x[i] + 90.0 * g : (1.0 + g) * x[i];
                apply_parameter_bounds(trial, bounds);
                // A fixed or clamped coordinate that did not move would cost an objective call for
                // nothing, and ranges out of order are not admitted.
                if (trial[i] == x[i] || !ranges_increasing(trial)) continue;
                const double ft = objective(trial);
                // The relative margin stops rounding noise from being accepted as progress again
                // and again. A NaN score fails the comparison and is rejected.
                if (ft < f - 1e-12 * std::fabs(f)) {
                    x = trial;
                    f = ft;
                    accepted = true;
                }
            }
        if (!accepted) {
            s *= 0.5;
            if (s < 1e-9) break;
        }
    }
    return DirectionalSearch{std::move(x), f};
}

// Turns the search result into one agreed description of the same ellipsoid. A bounded azimuth
// leaves the angles untouched; a bounded dip or rake allows just the azimuth to be reduced; with
// all three free, the axes may be relabelled and flipped.
Anisotropy finish_anisotropy(std::span<const double> x, const ParameterBounds& bounds,
                             const std::optional<Bound>& caller_ratio1,
                             const std::optional<Bound>& caller_ratio2) {
    double az = x[0], dip = x[1], rake = x[2], r1 = x[3], r2 = x[4];
    if (!bounds[0]) {
        if (bounds[1] || bounds[2]) {
            // In a horizontal plane half a turn maps each axis onto its own line, so 180 degrees
            // is a full period there. An azimuth of -150 then becomes 30.
            const double period = dip == 0 && std::fmod(rake, 180.0) == 0 ? 180.0 : 360.0;
            az = std::fmod(az, period);
            if (az < 0) az += period;
            // Adding the period to a tiny negative remainder can round to the period itself, which
            // belongs at 0.
            if (az >= period) az = 0.0;
        } else {
            const Matrix3 r = anisotropy_rotation_matrix(az, dip, rake);
            std::array<double, 3> a1 = row(r, 0), a2 = row(r, 1);
            // Relabelling is done when the caller bounded neither ratio, since a bound belongs to
            // one particular axis. The cross product makes the old third axis the second, and its
            // ratio moves with it: (0.3, 0.6) becomes (0.6, 0.3).
            if (!caller_ratio1 && !caller_ratio2 && r1 < r2) {
                a2 = {a1[1] * a2[2] - a1[2] * a2[1], a1[2] * a2[0] - a1[0] * a2[2],
                      a1[0] * a2[1] - a1[1] * a2[0]};
                std::swap(r1, r2);
            }
            auto angles = anisotropy_angles_from_axes(a1, a2);
            // An axis stands for a line, so reversing it leaves distances unchanged. Reversing
            // both brings the azimuth below 180; reversing the second alone then does the same for
            // the rake.
            if (angles[0] >= 180) {
                for (int k = 0; k < 3; ++k) a1[k] = -a1[k], a2[k] = -a2[k];
                angles = anisotropy_angles_from_axes(a1, a2);
            }
            if (angles[2] >= 180) {
                for (double& v : a2) v = -v;
                angles = anisotropy_angles_from_axes(a1, a2);
            }
            az = angles[0], dip = angles[1], rake = angles[2];
        }
    }
    if (!(r1 > 0) || !(r2 > 0)) throw VariogramError::invalid_anisotropy("all ranges must be positive");
    return Anisotropy::make(az, dip, rake, 1.0, r1, r2);
}

FitResult fit_directional(std::span<const ExperimentalVariogram> evs,
                          std::span<const DirectionAngles> directions, const FitOptions& options,
                          const AnisotropyBounds& ab, Weighting weighting) {
    if (evs.size() != directions.size())
        throw VariogramError::invalid_parameters(std::to_string(evs.size()) +
                                                 " experimental variograms for " +
                                                 std::to_string(directions.size()) + " directions");
    const FitBounds fb = validate_fit_bounds(options);
    std::vector<std::array<double, 3>> units;
    for (const DirectionAngles& d : directions) units.push_back(direction_unit_vector(d));
    PooledVariogram pooled;
    for (std::size_t d = 0; d < evs.size(); ++d) {
        const ExperimentalVariogram& ev = evs[d];
        // Longer gamma or count lists are accepted, and their entries past the last lag are
        // ignored.
        if (ev.gammas.size() < ev.lags.size() || ev.counts.size() < ev.lags.size())
            throw VariogramError::invalid_parameters("experimental variogram lists have different lengths");
        for (std::size_t i = 0; i < ev.lags.size(); ++i) {
            pooled.ev.lags.push_back(ev.lags[i]);
            pooled.ev.gammas.push_back(ev.gammas[i]);
            pooled.ev.counts.push_back(ev.counts[i]);
            pooled.direction.push_back(d);
        }
    }
    double largest = 0.0;
    for (double h : pooled.ev.lags)
        if (!std::isnan(h)) largest = std::max(largest, h);
    const ParameterBounds bounds = directional_fit_bounds(directions, ab, options, largest);
    const Variogram iso = fit_variogram(pooled.ev, options, weighting).variogram;
    const std::size_t n = options.structures.size();

    // Stage 2 and 3: per-direction stretch factors and the metric they imply.
    double A[6][6] = {}, c[6] = {}, l = 0.0;
    const double count = static_cast<double>(evs.size());
    for (std::size_t d = 0; d < evs.size(); ++d) {
        if (evs[d].lags.empty()) continue;
        const double s = direction_scale(iso, evs[d], weighting);
        // The sought matrix M should satisfy u'Mu = 1/s² in each direction, so a direction with
        // stretch 0.5 contributes the target 4.
        const double t = 1.0 / (s * s);
        const auto& u = units[d];
        // Coefficients of the six distinct entries of M in the order xx, yy, zz, xy, xz, yz. The
        // mixed ones are doubled because M is symmetric.
        const double f[6] = {u[0] * u[0],     u[1] * u[1],     u[2] * u[2],
                             2 * u[0] * u[1], 2 * u[0] * u[2], 2 * u[1] * u[2]};
        for (int k = 0; k < 6; ++k) {
            for (int j = 0; j < 6; ++j) A[k][j] += f[k] * f[j];
            c[k] += f[k] * t;
        }
        l += t / count;
    }
    // A small ridge makes the system solvable when the directions do not determine all six
    // entries, as with horizontal data. It pulls the diagonal towards l and the mixed entries
    // towards 0, thus towards an isotropic form.
    const double delta = 1e-6 * (A[0][0] + A[1][1] + A[2][2] + A[3][3] + A[4][4] + A[5][5]);
    Rows sys(6, std::vector<double>(7));
    for (int k = 0; k < 6; ++k) {
        for (int j = 0; j < 6; ++j) sys[k][j] = A[k][j] + (k == j ? delta : 0.0);
        sys[k][6] = c[k] + (k < 3 ? l * delta : 0.0);
    }
    std::vector<double> m = solve_dense_system(sys, 6).value_or(std::vector<double>{l, l, l, 0, 0, 0});
    Eigen::Matrix3d M;
    M << m[0], m[3], m[4], m[3], m[1], m[5], m[4], m[5], m[2];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(M);
    Eigen::Vector3d values = eig.eigenvalues();
    Eigen::Matrix3d vectors = eig.eigenvectors();
    // Ascending order puts the smallest eigenvalue first. Since the form measures 1/s², that
    // eigenvector has the longest reach and becomes the major axis.
    int order[3] = {0, 1, 2};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && total_order_less(values[order[j]], values[order[j - 1]]); --j)
            std::swap(order[j], order[j - 1]);
    auto column = [&](int k) { return std::array<double, 3>{vectors(0, k), vectors(1, k), vectors(2, k)}; };
    const auto angles = anisotropy_angles_from_axes(column(order[0]), column(order[1]));

    std::vector<double> start_a{angles[0], angles[1], angles[2], 1.0, 1.0};
    for (const Structure& st : iso.structures()) start_a.push_back(st.range);
    start_a.resize(5 + n, start_a.size() > 5 ? start_a.back() : 1.0);
    apply_parameter_bounds(start_a, bounds);
    // The bounds may have moved the angles away from the eigenvectors, so M is measured again
    // along the axes actually used.
    const Matrix3 R = anisotropy_rotation_matrix(start_a[0], start_a[1], start_a[2]);
    // The fitted form may have zero or negative eigenvalues. The 1% floor keeps the square roots
    // below defined and limits the starting ratios to between 0.1 and 10 before the bounds apply.
    const double floor = 0.01 * std::max({std::fabs(values[0]), std::fabs(values[1]), std::fabs(values[2])});
    double q[3];
    for (int k = 0; k < 3; ++k) {
        Eigen::Vector3d a(R[k][0], R[k][1], R[k][2]);
        q[k] = std::max(a.dot(M * a), floor);
    }
    std::vector<double> start_b = start_a;
    // Reach is 1/sqrt(q), so a ratio is sqrt(q0/q) for its axis: q0 = 1 and q1 = 4 give 0.5.
    // Ranges are likewise stretched along the major axis by 1/sqrt(q0).
    start_b[3] = std::sqrt(q[0] / q[1]);
    start_b[4] = std::sqrt(q[0] / q[2]);
    for (std::size_t s = 0; s < n && s < iso.structures().size(); ++s)
        start_b[5 + s] = iso.structures()[s].range / std::sqrt(q[0]);
    apply_parameter_bounds(start_b, bounds);

    auto objective = [&](std::span<const double> x) {
        return directional_objective(x, units, pooled, options, fb.linear, weighting).first;
    };
    std::optional<DirectionalSearch> best;
    // Searching from the estimated anisotropy and from ratios of 1 lowers the risk of ending in a
    // poor local minimum. On a tie the first result stays.
    for (const std::vector<double>* start : {&start_b, &start_a}) {
        if (!ranges_increasing(*start)) continue;
        DirectionalSearch r = refine_directional_parameters(*start, bounds, objective);
        if (!best || r.objective < best->objective) best = std::move(r);
    }
    if (!best) throw VariogramError::invalid_parameters("range bounds leave no increasing order");
    Anisotropy an = finish_anisotropy(best->x, bounds, ab.ratio1, ab.ratio2);
    // Evaluates the search's own vector once more to obtain the solved sills; finish_anisotropy
    // changes just the labelling attached to them.
    auto [f, v] = directional_objective(best->x, units, pooled, options, fb.linear, weighting);
    return FitResult{Variogram(v.nugget(), v.structures(), an), f};
}

}  // namespace orvanta::variogram
