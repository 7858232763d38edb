/*
 * Turns a method, a target and its neighbours into one estimate, choosing the solving route. A
 * calibration step may first shorten the neighbour list; the rest is then queued for batch
 * solving, solved at once by the shared kriging solver, or passed to the general function for the
 * method. Each route falls back to the next when it declines. Interpolation results are converted
 * to the kriging result form so that callers see one type.
 */
#include "orvanta/estimation/estimate.hpp"

#include <limits>
#include <new>

#include "orvanta/estimation/kriging_solver.hpp"
#include "orvanta/estimation/quality.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kEstimateNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEstimateInf = std::numeric_limits<double>::infinity();

// Merges several lambdas into one callable so that std::visit picks the one matching the active
// method. A method without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A missing variogram here is a fault in the calling code rather than bad user input, hence a
// different exception type from the returned errors.
const Variogram& need(const Variogram* v) {
    if (!v) throw InternalFault("a kriging method reached the solver without a variogram");
    return *v;
}

// Interpolators have no kriging system, so the multiplier and support variance are NaN rather than
// a misleading 0.
KrigingResult from_interpolation(const InterpolationResult& r) {
    KrigingResult k;
    k.estimate = r.estimate;
    // The spread is squared to stand in the variance field: 0.5 becomes 0.25. Without a spread it
    // is NaN.
    k.variance = r.spread ? *r.spread * *r.spread : kEstimateNaN;
    k.n_samples = r.n;
    k.lagrange = kEstimateNaN;
    k.support_variance = kEstimateNaN;
    return k;
}

Expected<KrigingResult> lift(Expected<InterpolationResult> r) {
    if (!r) return r.error();
    return from_interpolation(*r);
}

// The solver's request for the kriging methods it takes; nothing for the others and for a block whose
// discretisation is refused (the general path reports that). A block's covariances are kept in
// `block_rhs` for the request's lifetime.
std::optional<KrigingRequest> kriging_request(const Method& method, const Point3& t, std::span<const SampleRecord> nb,
                                              const Variogram& v, std::vector<double>& block_rhs) {
    KrigingRequest r;
    r.target = t;
    r.neighbors = nb;
    if (const auto* k = std::get_if<methods::Kriging>(&method)) {
        r.kind = k->kind;
        // A bordered kind carries the sum-to-one condition, which is a constant drift; otherwise
        // there is no drift row.
        r.drift = k->kind.bordered() ? DriftKind::Constant : DriftKind::None;
        return r;
    }
    if (const auto* u = std::get_if<methods::Universal>(&method)) {
        r.drift = DriftKind::Polynomial;
        r.degree = u->degree;
        return r;
    }
    if (const auto* b = std::get_if<methods::Block>(&method)) {
        if (discretization_error(b->disc)) return std::nullopt;
        const std::vector<Point3> pts = block_points(b->disc, t, b->size);
        block_rhs = mean_covariance_to_block(nb, pts, v);
        // The request refers to the caller's buffer, which must therefore outlive it; a vector
        // local to this function would be gone on return.
        r.rhs = block_rhs;
        r.support_variance = block_variance(pts, v);
        return r;
    }
    return std::nullopt;
}

}  // namespace

// Only the anisotropy is taken from the variogram, and a null one is allowed. The infinite
// distance and minimum of one leave the choice of neighbours to the search that came before.
InterpolationOptions interpolation_options(const Variogram* v) {
    InterpolationOptions o;
    if (v && v->anisotropy()) o.anisotropy = v->anisotropy();
    o.dmax = kEstimateInf;
    o.min_neighbors = 1;
    return o;
}

// Returns how many leading neighbours to use and whether the quality target was reached. It
// evaluates kriging quality over nested sets of the neighbours, so their order decides which are
// dropped.
std::pair<std::uint64_t, CalibrationOutcome> calibrated_neighbor_count(const Method& method, const Search& search,
                                                                       const Point3& target,
                                                                       std::span<const SampleRecord> nb,
                                                                       const Variogram* variogram,
                                                                       const ExternalDriftValues* external) {
    const std::uint64_t count = nb.size();
    // Methods outside this list keep all their neighbours, as does any call without a variogram or
    // calibration.
    const bool calibrated = std::holds_alternative<methods::Kriging>(method) ||
                            std::holds_alternative<methods::Universal>(method) ||
                            std::holds_alternative<methods::ExternalDrift>(method) ||
                            std::holds_alternative<methods::Block>(method);
    if (!variogram || !search.calibration || !calibrated) return {count, CalibrationOutcome::NotCalibrated};
    const Variogram& v = *variogram;
    std::vector<double> c(count);
    // The prior variance of the quantity estimated: the sill for a point, replaced below by the
    // block variance for a block.
    double support = v.total_sill();
    DriftRows drift;
    if (const auto* b = std::get_if<methods::Block>(&method)) {
        // The full count is returned, so the solve that follows meets the same refused
        // discretisation and reports it.
        if (discretization_error(b->disc)) return {count, CalibrationOutcome::NotMet};
        const auto pts = block_points(b->disc, target, b->size);
        auto [kbar, bv] = block_covariance_terms(pts, nb, v);
        c = std::move(kbar);
        support = bv;
        drift = ordinary_drift_rows(count);
    } else {
        for (std::size_t i = 0; i < count; ++i) c[i] = v.covariance_between_points(nb[i].point(), target);
        if (const auto* k = std::get_if<methods::Kriging>(&method)) {
            // Simple kriging has its own drift rows; the remaining kinds share the ordinary ones.
            drift = k->kind.tag == Kind::Tag::Simple ? simple_drift_rows(count) : ordinary_drift_rows(count);
        } else if (const auto* u = std::get_if<methods::Universal>(&method)) {
            drift = build_polynomial_drift(points_of(nb), target, u->degree);
        } else {
            const auto& e = std::get<methods::ExternalDrift>(method);
            drift = build_polynomial_drift(points_of(nb), target, e.degree);
            // Without covariate values the quality is judged on the polynomial drift alone.
            if (external) drift = append_covariates(std::move(drift), external->samples, external->target);
        }
    }
    const auto entries = nested_kriging_quality(nb, v, c, drift, support);
    const auto& cal = *search.calibration;
    const auto [k, met] = calibrated_sample_count(cal.kind, cal.target, search.min_samples, entries, count);
    return {k, met ? CalibrationOutcome::Met : CalibrationOutcome::NotMet};
}

// Tries the shared solver first and uses the general function if that gives no result, so a
// failure there never ends the call by itself; the general route supplies the final result or
// error. Empty neighbour sets go straight to the general route.
Expected<KrigingResult> solve_estimator(const Method& method, const Point3& t, std::span<const SampleRecord> nb,
                                        const Variogram* variogram, KrigingSolver* solver) {
    if (variogram && !nb.empty()) {
        // Declared outside the condition so that the block covariances stay alive while the
        // request is solved.
        std::vector<double> block_rhs;
        if (const auto request = kriging_request(method, t, nb, *variogram, block_rhs)) {
            std::optional<KrigingSolver> local;
            // A solver is built on the spot only when the caller passed none.
            KrigingSolver& s = solver ? *solver : local.emplace(*variogram);
            if (auto r = s.solve(*request)) return std::move(*r);
        }
    }
    return std::visit(
        Overloaded{
            [&](const methods::Kriging& m) { return krige_point(m.kind, t, nb, need(variogram)); },
            [&](const methods::Universal& m) {
                // Drift rows depend on the target as well as the samples, so they are rebuilt on
                // each call.
                const DriftRows d = build_polynomial_drift(points_of(nb), t, m.degree);
                return krige_point_with_drift(t, nb, d, need(variogram));
            },
            [&](const methods::ExternalDrift&) -> Expected<KrigingResult> {
                return EstimationError::invalid_parameters(
                    "external-drift kriging needs covariates; only predict() supports it");
            },
            [&](const methods::Factorial& m) {
                return factorial_krige_point(t, nb, need(variogram), m.nugget, m.structures);
            },
            [&](const methods::Block& m) { return krige_block_method(t, m.size, m.disc, nb, need(variogram)); },
            [&](const methods::Bayesian& m) {
                const DriftRows d = build_polynomial_drift(points_of(nb), t, m.degree);
                return bayesian_krige_point(t, nb, d, need(variogram), m.mean, m.var);
            },
            [&](const methods::InverseDistance& m) {
                // These interpolation branches accept a null variogram, unlike the kriging ones,
                // which go through need().
                return lift(inverse_distance(t, nb, m.power, interpolation_options(variogram)));
            },
            [&](const methods::Nearest&) { return lift(nearest_neighbor(t, nb, interpolation_options(variogram))); },
            [&](const methods::MovingAverage&) {
                return lift(moving_average(t, nb, interpolation_options(variogram)));
            },
            [&](const methods::MovingMedian&) {
                return lift(moving_median(t, nb, interpolation_options(variogram)));
            },
            [&](const methods::LocalLeastSquares& m) {
                return lift(local_least_squares(t, nb, m.degree, interpolation_options(variogram)));
            },
        },
        method);
}

// Hands the system to the solver under `tag` and returns a placeholder. An empty result means
// nothing was queued and the caller has to solve the target itself.
std::optional<TargetEstimate> queue_estimate(const Method& method, const Point3& target,
                                             std::span<const SampleRecord> nb, const Variogram& variogram,
                                             KrigingSolver& solver, std::size_t tag, bool weights) {
    if (nb.empty()) return std::nullopt;
    // This buffer lasts only until the function returns, so queued work must not depend on it
    // afterwards.
    std::vector<double> block_rhs;
    auto request = kriging_request(method, target, nb, variogram, block_rhs);
    if (!request) return std::nullopt;
    request->weights = weights;
    if (!solver.queue(tag, *request)) return std::nullopt;
    // Unknown until the solver delivers; should an allocation failure lose the batch, the target
    // reads as unestimated rather than as a number.
    TargetEstimate e;
    e.result.estimate = e.result.variance = kEstimateNaN;
    return e;
}

// Runs one target from calibration to optional diagnostics. Calibration comes first because the
// solve, the statistics and the domain list must all describe the same neighbours.
Expected<TargetEstimate> estimate_one_target(const Method& method, const Search& search, const Point3& target,
                                             std::span<const SampleRecord> nb, const Variogram* variogram,
                                             KrigingSolver* solver, std::optional<std::size_t> tag,
                                             bool with_neighborhood) {
    try {
        const auto [n, outcome] = calibrated_neighbor_count(method, search, target, nb, variogram, nullptr);
        // If calibration keeps 8 of 12 neighbours, only the first 8 go further.
        const auto used = nb.first(static_cast<std::size_t>(n));
        TargetEstimate e;
        bool queued = false;
        // Queuing needs a solver, a tag, a variogram and at least one neighbour; otherwise the
        // target is solved immediately.
        if (solver && tag && variogram && !used.empty()) {
            // Only the diagnostics that come with the neighbourhood read the weights.
            if (auto q = queue_estimate(method, target, used, *variogram, *solver, *tag, with_neighborhood)) {
                e = std::move(*q);
                queued = true;
            }
        }
        if (!queued) {
            auto solved = solve_estimator(method, target, used, variogram, solver);
            if (!solved) return solved.error();
            e.result = std::move(*solved);
        }
        if (with_neighborhood) {
            // Filled in even for a queued target, since these figures come from the neighbours and
            // do not need the estimate.
            e.stats = neighborhood_stats_at(target, used, n, kEstimateInf, nullptr);
            e.domains.reserve(used.size());
            for (const SampleRecord& r : used) e.domains.push_back(r.domain);
        }
        e.calibration = outcome;
        return e;
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes the error of this one target, so a loop over targets can
        // carry on.
        return EstimationError::invalid_parameters("not enough memory to estimate a target from " +
                                                   std::to_string(nb.size()) + " samples");
    }
}

}  // namespace orvanta::estimation
