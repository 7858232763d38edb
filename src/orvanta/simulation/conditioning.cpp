/*
 * Turns sample values into Gaussian scores for conditional simulation and keeps, for each domain,
 * the transform needed to go back to grades. With a trend, the grade is first transformed
 * conditionally on the trend and the result then gets a normal score table; the way back undoes
 * the two steps in reverse order. Domain codes index the list of transforms directly, so codes
 * without data leave empty slots. The remaining functions prepare a collocated secondary variable,
 * spread hole numbers over the data and check that node domains have samples.
 */
#include "orvanta/simulation/conditioning.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace tf = orvanta::transforms;

// Has to apply the same steps in the same order as fit_conditioning_data, or a value would not
// land on the score that its table was fitted to.
double DomainTransform::to_gaussian(double trend_value, double grade) const {
    double s = grade;
    if (trend) {
        // The trend is variable 0 of the stepwise model and has nothing before it, so its list of
        // preceding scores is empty. Its score then conditions the grade, variable 1.
        const double yt = tf::stepwise_transform_value(*trend, {}, 0, trend_value);
        const double pre[1] = {yt};
        s = tf::stepwise_transform_value(*trend, pre, 1, grade);
    }
    return tf::transform_normal_score(table, s);
}

double DomainTransform::back_transform(double trend_value, double y) const {
    // The table was fitted last, so it is undone first. The trend score is then worked out
    // forwards again, because the stepwise inverse for the grade is conditional on it.
    const double s = tf::back_transform_normal_score(table, y);
    if (!trend) return s;
    const double yt = tf::stepwise_transform_value(*trend, {}, 0, trend_value);
    const double pre[1] = {yt};
    return tf::stepwise_back_transform_value(*trend, pre, 1, s);
}

const DomainTransform& ConditioningData::transform_of(std::uint32_t code) const {
    // Both cases occur with sparse codes: with data in domains 0 and 3, code 1 has an empty slot
    // and code 4 is past the end.
    if (code >= transforms.size() || !transforms[code])
        throw InternalFault("domain " + std::to_string(code) + " has no transform");
    return *transforms[code];
}

namespace {

// Runs a transform fit, turning its failure into the simulation error that carries its text.
template <class F>
auto fit_or_transform_error(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SimulationError&) {
        // A SimulationError already has the right type and passes through unchanged; other library
        // errors are rewrapped below with their text.
        throw;
    } catch (const Error& e) {
        throw SimulationError::transform(e.display());
    }
}

}  // namespace

TrendScores trend_conditional_scores(std::span<const double> trend, std::span<const double> grades,
                                     OptSpan<double> weights, std::uint64_t classes) {
    if (trend.size() != grades.size()) throw SimulationError::invalid_parameters("one trend value per datum");
    std::vector<std::vector<double>> rows;
    rows.reserve(grades.size());
    // Column 0 is the trend and column 1 the grade. The order is fixed, since DomainTransform asks
    // for the variables by these indexes.
    for (std::size_t i = 0; i < grades.size(); ++i) rows.push_back({trend[i], grades[i]});
    TrendScores out;
    out.model = fit_or_transform_error([&] { return tf::fit_stepwise_conditional(rows, weights, classes); });
    const tf::Rows t = fit_or_transform_error([&] { return tf::stepwise_transform_rows(out.model, rows); });
    out.scores.reserve(t.size());
    // Only the grade column is kept; the trend scores can be worked out again from the model.
    for (const auto& r : t) out.scores.push_back(r[1]);
    return out;
}

ConditioningData fit_conditioning_data(std::span<const double> values, OptSpan<double> weights,
                                       OptSpan<std::uint32_t> domains, OptSpan<double> trend,
                                       std::uint64_t classes) {
    const std::size_t n = values.size();
    if (weights && weights->size() != n) throw SimulationError::invalid_parameters("one weight per datum");
    if (domains && domains->size() != n) throw SimulationError::invalid_parameters("one domain per datum");
    if (trend && trend->size() != n) throw SimulationError::invalid_parameters("one trend value per datum");

    // Without domains all data share slot 0, and that slot exists even when there are no data.
    std::size_t slots = 1;
    if (domains) {
        std::uint64_t top = 0;
        for (std::uint32_t c : *domains) top = std::max<std::uint64_t>(top, c);
        // Codes 0 and 3 need 4 slots. The largest code is held in 64 bits, so adding one to
        // 4294967295 does not wrap to 0. With no data, top is 0 without any code 0 being there, so
        // the slot count is set to 0.
        slots = n == 0 ? 0 : static_cast<std::size_t>(top + 1);
        // A code is a caller's number: its slot list must fit before it is made.
        check_working_memory(static_cast<std::uint64_t>(slots) * sizeof(std::optional<DomainTransform>),
                             "domain code " + std::to_string(top));
    }
    std::vector<std::vector<std::size_t>> members(slots);
    // Indexes are added in data order, and the scores are later put back through them.
    for (std::size_t i = 0; i < n; ++i) members[domains ? (*domains)[i] : 0].push_back(i);

    ConditioningData out;
    out.scores.assign(n, 0.0);
    out.transforms.resize(slots);
    std::vector<double> w, v, t;
    for (std::size_t code = 0; code < slots; ++code) {
        const auto& idx = members[code];
        // An unused code keeps an empty transform, which transform_of reports as an error.
        if (idx.empty()) continue;
        w.clear();
        v.clear();
        t.clear();
        for (std::size_t i : idx) {
            if (weights) w.push_back((*weights)[i]);
            v.push_back(values[i]);
            if (trend) t.push_back((*trend)[i]);
        }
        // The span points into w, so it is made after w is filled and holds only until the next
        // turn clears it. Missing weights stay missing and do not become an empty span, whose
        // length would not match the data.
        const OptSpan<double> ws = weights ? OptSpan<double>(std::span<const double>(w)) : std::nullopt;
        DomainTransform dt;
        if (trend) {
            TrendScores ts = trend_conditional_scores(t, v, ws, classes);
            // From here v holds the trend-conditional scores in place of the grades, so the normal
            // score table below is fitted to them.
            v = std::move(ts.scores);
            dt.trend = std::move(ts.model);
        }
        tf::NormalScore ns = fit_or_transform_error([&] { return tf::fit_normal_score(v, ws); });
        // Position k counts within the domain and idx[k] within all data: for members 2 and 5, the
        // second score goes to place 5.
        for (std::size_t k = 0; k < idx.size(); ++k) out.scores[idx[k]] = ns.scores[k];
        dt.table = std::move(ns.table);
        out.transforms[code] = std::move(dt);
    }
    return out;
}

// Weighted Pearson correlation in two passes, means first. For x = 1, 2, 3 and y = 2, 4, 6 with
// equal weights, c is 4, vx is 2 and vy is 8, so r = 4 / √16 = 1.
double weighted_correlation(std::span<const double> x, std::span<const double> y, OptSpan<double> weights) {
    const std::size_t n = x.size();
    auto wt = [&](std::size_t i) { return weights ? (*weights)[i] : 1.0; };
    double W = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        W += wt(i);
        sx += wt(i) * x[i];
        sy += wt(i) * y[i];
    }
    const double mx = sx / W, my = sy / W;
    double c = 0, vx = 0, vy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        c += wt(i) * dx * dy;
        vx += wt(i) * dx * dx;
        vy += wt(i) * dy * dy;
    }
    const double r = c / std::sqrt(vx * vy);
    // A constant variable, empty input or a zero weight sum makes the ratio non-finite, and 0 is
    // returned.
    return std::isfinite(r) ? r : 0.0;
}

CollocatedSecondary resolve_collocated_correlation(std::span<const double> secondary, OptSpan<double> weights,
                                                   std::span<const double> primary_scores,
                                                   std::optional<double> correlation) {
    if (weights && weights->size() != secondary.size())
        throw SimulationError::invalid_parameters("one weight per datum");
    tf::NormalScore ns = fit_or_transform_error([&] { return tf::fit_normal_score(secondary, weights); });
    double rho;
    if (correlation) {
        // A given correlation is used as it is, without comparing the lengths of secondary and
        // primary data, and is range-checked below instead of clamped.
        rho = *correlation;
    } else {
        if (secondary.size() != primary_scores.size())
            throw SimulationError::invalid_parameters("one secondary value per datum");
        rho = weighted_correlation(primary_scores, ns.scores, weights);
        // By Cauchy–Schwarz an estimate lies in [-1, 1]; only rounding can carry it past an end.
        rho = std::clamp(rho, -1.0, 1.0);
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (!(std::fabs(rho) <= 1.0))
        throw SimulationError::invalid_parameters("correlation " + plain_number(rho) + " outside [-1, 1]");
    return {std::move(ns.table), rho};
}

std::vector<std::optional<std::uint32_t>> hole_ids_per_datum(OptSpan<std::uint32_t> holes, std::size_t n) {
    // Without holes each datum gets an empty id, so the result has n entries either way.
    if (!holes) return std::vector<std::optional<std::uint32_t>>(n);
    if (holes->size() != n) throw SimulationError::invalid_parameters("one hole per datum");
    return {holes->begin(), holes->end()};
}

void check_node_domains(OptSpan<std::uint32_t> data_domains, std::span<const std::uint32_t> node_domains,
                        std::size_t n_data, std::size_t n_nodes) {
    // Without data domains the node domains are not looked at, not even their count.
    if (!data_domains) return;
    if (data_domains->size() != n_data) throw SimulationError::invalid_parameters("one domain per datum");
    if (node_domains.size() != n_nodes) throw SimulationError::invalid_parameters("one domain per node");
    // Works on a sorted copy without repeats, as binary_search needs sorted input and the caller's
    // span is read-only. Data codes 3, 0, 3 become 0, 3, and a node in domain 1 is then refused.
    std::vector<std::uint32_t> codes(data_domains->begin(), data_domains->end());
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    for (std::uint32_t c : node_domains)
        if (!std::binary_search(codes.begin(), codes.end(), c))
            throw SimulationError::invalid_parameters("domain " + std::to_string(c) + " has no samples");
}

}  // namespace orvanta::simulation
