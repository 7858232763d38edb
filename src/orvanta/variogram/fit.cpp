/*
 * Fits nugget, sills and ranges of a nested variogram model to an experimental variogram by
 * weighted least squares. For fixed ranges the model is linear in nugget and sills, so solve_sills
 * finds those directly and the search runs over the ranges alone. fit_variogram scans a grid of
 * increasing ranges, then refines the best starts with compass_search_ranges; a single structure
 * without bounds goes to fit_single_structure, which ends in the same refinement. Candidates are
 * compared by fit_objective, so every stage must receive the same weighting and weighting lags.
 */
#include "orvanta/variogram/fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

namespace {

constexpr double kFitInf = std::numeric_limits<double>::infinity();

// γ of a model without anisotropy at a scalar lag, as the fit evaluates it.
double model_gamma(const Variogram& v, double h) noexcept {
    if (!(h > 0)) return 0.0;
    return v.structure_gamma(h) + v.nugget();
}

// A missing bound becomes [0, infinity). The negated condition rejects NaN on either side as well,
// since comparisons with NaN are false; an infinite upper end is allowed.
Bound checked_bound(const std::optional<Bound>& b, const char* name) {
    Bound r = b.value_or(Bound{0.0, kFitInf});
    if (!(std::isfinite(r.low) && r.low >= 0 && r.low <= r.high))
        throw VariogramError::invalid_parameters(std::string(name) + " bounds need 0 <= low <= high, got (" +
                                                 plain_number(r.low) + ", " + plain_number(r.high) + ")");
    return r;
}

// Lists longer than lags are accepted, because the fits read just the first lags.size() entries.
void check_lists(const ExperimentalVariogram& ev) {
    if (ev.gammas.size() < ev.lags.size() || ev.counts.size() < ev.lags.size())
        throw VariogramError::invalid_parameters("experimental variogram lists have different lengths");
}

}  // namespace

// The floor of 1e-6 keeps the divisor away from zero, and fmax also replaces a NaN by it. With 50
// pairs and a gamma of 0.5 the weight is 50 / 0.25 = 200.
double lag_weight(Weighting w, std::uint64_t count, double gamma, double distance) noexcept {
    const double n = static_cast<double>(count);
    switch (w) {
        case Weighting::Uniform:
            return 1.0;
        case Weighting::Count:
            return n;
        case Weighting::CountOverGamma: {
            const double m = std::fmax(gamma, 1e-6);
            return n / (m * m);
        }
        case Weighting::CountOverDistance: {
            const double m = std::fmax(distance, 1e-6);
            return n / (m * m);
        }
    }
    return 1.0;
}

std::string_view weighting_name(Weighting w) noexcept {
    // Indexed by the enumerator's value, so the order must follow the enum, and a new enumerator
    // needs an entry here and a larger limit in weighting_from_name.
    static constexpr std::string_view names[] = {"uniform", "count", "count/gamma", "count/distance"};
    return names[static_cast<int>(w)];
}

std::optional<Weighting> weighting_from_name(std::string_view name) noexcept {
    for (int i = 0; i < 4; ++i)
        if (weighting_name(static_cast<Weighting>(i)) == name) return static_cast<Weighting>(i);
    return std::nullopt;
}

// Returns the nugget bound first and then one per sill, the column order of the design matrix in
// solve_sills.
FitBounds validate_fit_bounds(const FitOptions& o) {
    const std::size_t n = o.structures.size();
    if (n < 1 || n > 3)
        throw VariogramError::invalid_parameters("fit one to three structures, got " + std::to_string(n));
    FitBounds fb;
    fb.linear.push_back(checked_bound(o.nugget, "nugget"));
    for (const StructureSpec& s : o.structures) fb.linear.push_back(checked_bound(s.sill, "sill"));
    for (const StructureSpec& s : o.structures) {
        Bound r = checked_bound(s.range, "range");
        if (!(r.high > 0)) throw VariogramError::invalid_parameters("ranges must be > 0");
        // Ranges must stay above zero because the search scales them and the candidates use their
        // ratio. A lower end of 0 becomes 1e-6, capped at the upper end so that the interval stays
        // valid: [0, 1e-7] turns into [1e-7, 1e-7].
        fb.ranges.push_back(Bound{std::min(r.high, std::max(r.low, 1e-6)), r.high});
    }
    return fb;
}

// Spreads 16 candidates evenly in ratio between half the smallest lag and 1.5 times the largest,
// within the bounds. Lags from 5 to 50 without bounds give 2.5 to 75, each about 1.25 times the
// one before.
std::vector<double> range_candidates(const Bound& range, double min_lag, double max_lag) {
    const double lo = std::fmin(std::fmax(range.low, min_lag / 2), range.high);
    const double hi = std::fmax(std::fmin(range.high, 1.5 * max_lag), lo);
    // A range pinned by equal bounds, or squeezed to one value, needs a single candidate.
    if (lo == hi) return {lo};
    std::vector<double> c;
    c.reserve(16);
    for (int k = 0; k < 15; ++k) c.push_back(lo * std::pow(hi / lo, static_cast<double>(k) / 15.0));
    c.push_back((hi / lo) * lo);
    return c;
}

double fit_objective(const Variogram& v, const ExperimentalVariogram& ev,
                     std::span<const double> weighting_lags, Weighting weighting) {
    double total = 0.0;
    for (std::size_t i = 0; i < ev.lags.size(); ++i) {
        const double gm = model_gamma(v, ev.lags[i]);
        // The weight uses the model's gamma, not the measured one, so under CountOverGamma it
        // changes with the model being scored.
        const double w = lag_weight(weighting, ev.counts[i], gm, weighting_lags[i]);
        const double r = ev.gammas[i] - gm;
        total += w * (r * r);
    }
    return total;
}

// Builds one row per lag, with the nugget column followed by one column per structure, and solves
// for the coefficients within their bounds. The ranges are taken as given.
Variogram solve_sills(const ExperimentalVariogram& ev, std::span<const double> weighting_lags,
                      const FitOptions& o, std::span<const Bound> linear, Weighting weighting,
                      std::span<const double> ranges) {
    const std::size_t m = ev.lags.size();
    const std::size_t ns = std::min(o.structures.size(), ranges.size());
    Rows design(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double h = ev.lags[i];
        design[i].reserve(ns + 1);
        // Mirrors model_gamma, where the nugget does not act at lag zero.
        design[i].push_back(h > 0 ? 1.0 : 0.0);
        for (std::size_t s = 0; s < ns; ++s)
            design[i].push_back(o.structures[s].model.normalized_gamma(h, ranges[s]));
    }
    std::vector<double> w(m), mref(ev.gammas.begin(), ev.gammas.begin() + static_cast<std::ptrdiff_t>(m));
    std::vector<double> x;
    // CountOverGamma weights depend on the curve being solved for, so the solve is repeated: the
    // first pass weights by the measured gammas, the next three by the previous fit. The other
    // weightings ignore gamma, and one pass settles them.
    const int passes = weighting == Weighting::CountOverGamma ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < m; ++i)
            w[i] = lag_weight(weighting, ev.counts[i], mref[i], weighting_lags[i]);
        x = solve_bounded_least_squares(design, std::span(ev.gammas).first(m), w, linear);
        for (std::size_t i = 0; i < m; ++i) {
            // Negative zero is the exact identity of addition, so a sum of negative zeros keeps
            // its sign.
            double s = -0.0;
            for (std::size_t k = 0; k < std::min(design[i].size(), x.size()); ++k) s += design[i][k] * x[k];
            mref[i] = s;
        }
    }
    std::vector<Structure> st;
    const std::size_t count = std::min(ns, x.size() - 1);
    for (std::size_t s = 0; s < count; ++s)
        st.push_back(Structure{o.structures[s].model, x[s + 1], ranges[s]});
    return Variogram(x[0], std::move(st));
}

// Tries each range at 1 + s and 1 - s times its value and halves s after a sweep without gain. The
// start r must be strictly increasing and inside fb, because later trials are checked but the
// start is not.
FitResult compass_search_ranges(const ExperimentalVariogram& ev, std::span<const double> weighting_lags,
                                const FitOptions& o, const FitBounds& fb, Weighting weighting,
                                std::vector<double> r) {
    auto evaluate = [&](std::span<const double> ranges) {
        Variogram v = solve_sills(ev, weighting_lags, o, fb.linear, weighting, ranges);
        double f = fit_objective(v, ev, weighting_lags, weighting);
        return FitResult{std::move(v), f};
    };
    FitResult best = evaluate(r);
    double s = 0.5;
    int sweeps = 0;
    std::vector<double> trial;
    while (sweeps < 500) {
        ++sweeps;
        bool accepted = false;
        for (std::size_t i = 0; i < r.size(); ++i)
            for (double factor : {1.0 + s, 1.0 - s}) {
                // Clamping may land on the current value, for instance at a bound, and the trial
                // is then skipped to save a solve.
                const double t = std::clamp(factor * r[i], fb.ranges[i].low, fb.ranges[i].high);
                if (t == r[i]) continue;
                trial = r;
                trial[i] = t;
                bool increasing = true;
                for (std::size_t k = 1; k < trial.size(); ++k)
                    increasing = increasing && trial[k - 1] < trial[k];
                if (!increasing) continue;
                FitResult cand = evaluate(trial);
                // A gain is applied at once, so the next factor starts from the new range: from 20
                // with s = 0.5, accepting 30 makes the next trial 15, while refusing it makes it
                // 10. A NaN objective fails the strict comparison and is never accepted.
                if (cand.objective < best.objective) {
                    r[i] = t;
                    best = std::move(cand);
                    accepted = true;
                }
            }
        if (!accepted) {
            s *= 0.5;
            // Reached after 23 halvings from 0.5; the cap of 500 sweeps ends slow runs earlier.
            if (s < 1e-7) break;
        }
    }
    return best;
}

FitResult fit_variogram(const ExperimentalVariogram& ev, const FitOptions& o, Weighting weighting) {
    check_lists(ev);
    // Any bound at all, even on one parameter, sends a single structure down the general path,
    // since fit_single_structure takes none.
    if (o.structures.size() == 1 && !o.nugget && !o.structures[0].sill && !o.structures[0].range)
        return fit_single_structure(ev, o.structures[0].model, weighting);
    FitBounds fb = validate_fit_bounds(o);
    double lmax = 0.0, lmin = kFitInf;
    for (double h : ev.lags) {
        if (std::isnan(h)) continue;
        lmax = std::max(lmax, h);
        if (h > 0) lmin = std::min(lmin, h);
    }
    // The negated test also covers lags that are all NaN or zero, so lmin is finite from here on.
    if (ev.lags.empty() || !(lmax > 0)) throw VariogramError::fitting_failed("empty experimental variogram");
    const std::size_t n = o.structures.size();
    std::vector<std::vector<double>> cands(n);
    for (std::size_t s = 0; s < n; ++s) cands[s] = range_candidates(fb.ranges[s], lmin, lmax);

    struct Kept {
        double objective;
        std::vector<double> ranges;
    };
    std::vector<Kept> kept;
    std::vector<std::size_t> idx(n, 0);
    std::vector<double> ranges(n);
    std::span<const double> wl(ev.lags);
    while (true) {
        for (std::size_t s = 0; s < n; ++s) ranges[s] = cands[s][idx[s]];
        bool increasing = true;
        // Demanding strictly increasing ranges removes permutations of the same nested model. Two
        // unbounded structures share one candidate list, which leaves 120 of the 256 combinations.
        for (std::size_t s = 1; s < n; ++s) increasing = increasing && ranges[s - 1] < ranges[s];
        if (increasing) {
            Variogram v = solve_sills(ev, wl, o, fb.linear, weighting, ranges);
            kept.push_back({fit_objective(v, ev, wl, weighting), ranges});
        }
        // Advances idx like an odometer with the first structure turning fastest; the scan ends
        // when the last digit wraps.
        std::size_t s = 0;
        while (s < n && ++idx[s] == cands[s].size()) idx[s++] = 0;
        if (s == n) break;
    }
    if (kept.empty()) throw VariogramError::invalid_parameters("range bounds leave no increasing order");
    // A plain < on objectives would break the ordering rules of the sort if one were NaN.
    // Stability keeps ties in scan order, so the chosen starts are reproducible.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return total_order_less(a.objective, b.objective); });
    std::optional<FitResult> best;
    // Refining up to 16 starts lowers the risk of settling in a poor local minimum; on equal
    // objectives the earlier start wins.
    for (std::size_t k = 0; k < std::min<std::size_t>(16, kept.size()); ++k) {
        FitResult r = compass_search_ranges(ev, wl, o, fb, weighting, kept[k].ranges);
        if (!best || r.objective < best->objective) best = std::move(r);
    }
    return std::move(*best);
}

FitResult fit_single_structure(const ExperimentalVariogram& ev, const Model& model, Weighting weighting) {
    check_lists(ev);
    if (ev.lags.empty()) throw VariogramError::fitting_failed("empty experimental variogram");
    // S starts at a tiny positive value, so the sill grid stays positive when the gammas are zero
    // or negative. H stays negative if the lags are all NaN, which later skips the final
    // refinement.
    double S = 2.2250738585072014e-308, H = std::numeric_limits<double>::lowest();
    for (std::size_t i = 0; i < ev.lags.size(); ++i) {
        if (!std::isnan(ev.gammas[i])) S = std::max(S, ev.gammas[i]);
        if (!std::isnan(ev.lags[i])) H = std::max(H, ev.lags[i]);
    }
    std::span<const double> wl(ev.lags);
    auto score = [&](double c0, double c, double a) {
        return fit_objective(Variogram(c0, {Structure{model, c, a}}), ev, wl, weighting);
    };
    double bn = 0.0, bc = S, ba = H, bf = kFitInf;
    // Scans 7 * 12 * 12 = 1008 models: nugget from 0 to S / 2, sill from S / 8 to 1.5 S, range
    // from H / 8 to 1.5 H.
    for (int k = 0; k <= 6; ++k)
        for (int u = 1; u <= 12; ++u)
            for (int v = 1; v <= 12; ++v) {
                const double c0 = k * S / 12, c = u * (1.5 * S) / 12, a = v * (1.5 * H) / 12;
                const double f = score(c0, c, a);
                if (f < bf) bn = c0, bc = c, ba = a, bf = f;
            }
    double s = 0.5;
    for (int sweep = 0; sweep < 40 && s >= 1e-4; ++sweep) {
        bool accepted = false;
        // Trials 0 and 1 move the nugget, 2 and 3 the sill, 4 and 5 the range, up before down.
        // Since steps multiply, a nugget of 0 cannot leave 0 here; the solve at the end can still
        // raise it.
        for (int t = 0; t < 6; ++t) {
            const double factor = t % 2 == 0 ? 1.0 + s : 1.0 - s;
            double n0 = bn, c = bc, a = ba;
            if (t < 2)
                n0 = std::max(bn * factor, 0.0);
            else if (t < 4)
                c = std::max(bc * factor, 1e-9);
            else
                a = std::max(ba * factor, 1e-6);
            const double f = score(n0, c, a);
            if (f < bf) {
                bn = n0, bc = c, ba = a, bf = f;
                accepted = true;
            }
        }
        if (!accepted) s *= 0.5;
    }
    // The relative steps above stop at 1e-4, short of the least-squares optimum; finish with the exact
    // nugget and sill solve and the range search of the general path, kept only when strictly better.
    FitResult best{Variogram(bn, {Structure{model, bc, ba}}), bf};
    if (H > 0 && std::isfinite(H)) {
        // Options without bounds would send fit_variogram straight back to this function, so the
        // range search is called directly.
        FitOptions free{std::nullopt, {StructureSpec{std::nullopt, std::nullopt, model}}};
        FitBounds fb = validate_fit_bounds(free);
        FitResult polished =
            compass_search_ranges(ev, wl, free, fb, weighting, {std::max(ba, fb.ranges[0].low)});
        if (polished.objective < best.objective) best = std::move(polished);
    }
    return best;
}

// Fits a straight line to the first lags, weighted by pair count, and returns its intercept.
// Gammas 3 and 5 at lags 10 and 20 give a slope of 0.2 and a nugget of 1. Intercept and slope are
// both held at or above 0, so a line that would cross below zero yields no negative nugget.
double estimate_nugget(const ExperimentalVariogram& ev, std::size_t lags) {
    const std::size_t n = std::min(lags, ev.lags.size());
    if (n < 2) throw VariogramError::fitting_failed("the nugget needs at least two lags");
    check_lists(ev);
    Rows rows(n);
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = {1.0, ev.lags[i]};
        w[i] = static_cast<double>(ev.counts[i]);
    }
    const Bound free{0.0, kFitInf};
    const Bound bounds[] = {free, free};
    return solve_bounded_least_squares(rows, std::span(ev.gammas).first(n), w, bounds)[0];
}

}  // namespace orvanta::variogram
