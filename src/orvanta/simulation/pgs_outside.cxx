// Writes plurigaussian thresholds, bivariate normal probabilities, k-medoids selections and
// distribution corrections as JSON for tests/python/test_pgs_outside.py, which recomputes them with
// scipy and numpy.

#include <cmath>
#include <cstdio>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/correction.hpp"
#include "orvanta/simulation/outside_json.hpp"
#include "orvanta/simulation/pgs_fit.hpp"
#include "orvanta/simulation/selection.hpp"
#include "orvanta/simulation/truncation.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

using outside::number;

// The separator is written before every element except the first, so an empty vector prints as a
// valid empty array.
void list(const std::vector<double>& v) {
    std::printf("[");
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::printf("%s", i ? ", " : "");
        number(v[i]);
    }
    std::printf("]");
}

void rows(const std::vector<std::vector<double>>& m) {
    std::printf("[");
    for (std::size_t r = 0; r < m.size(); ++r) {
        std::printf("%s", r ? ", " : "");
        list(m[r]);
    }
    std::printf("]");
}

}  // namespace

// One generator feeds the later sections in turn, so adding or removing a draw changes every input
// after it. The inputs are printed next to the results, which lets the reader recompute them
// without reproducing the generator.
int main() {
    random::Rng rng(2024);
    std::printf("{\n\"thresholds\": [");
    // Proportions along field 0 of the default rule; the Gaussian bounds of every region.
    const std::vector<std::vector<double>> proportion_sets{
        {0.2, 0.3, 0.5}, {0.05, 0.1, 0.6, 0.25}, {3, 1, 1, 2, 5}};
    // The last set sums to 12 and not to 1, so it also exercises proportions given as relative
    // amounts.
    for (std::size_t s = 0; s < proportion_sets.size(); ++s) {
        const auto& p = proportion_sets[s];
        const TruncationRule r = compute_truncation_thresholds(default_hierarchy(p.size()), p);
        std::vector<double> lows, highs;
        for (const Region& g : r.regions) {
            lows.push_back(g.bounds[0].first);
            highs.push_back(g.bounds[0].second);
        }
        std::printf("%s{\"proportions\": ", s ? ", " : "");
        list(p);
        std::printf(", \"low\": ");
        list(lows);
        std::printf(", \"high\": ");
        list(highs);
        std::printf("}");
    }
    std::printf("],\n\"bivariate\": [");
    for (int i = 0; i < 40; ++i) {
        // Every fifth pair has b equal to a, which reaches the branch of the bivariate integral
        // that drops the (a - b) term.
        const double a = rng.standard_normal() * 1.5, b = i % 5 == 0 ? a : rng.standard_normal() * 1.5;
        // Correlations run from -0.9 up to 0.95, covering both signs of the integration angle.
        const double rho = -0.9 + 1.85 * rng.uniform(0.0, 1.0);
        std::printf("%s[", i ? ", " : "");
        number(a);
        std::printf(", ");
        number(b);
        std::printf(", ");
        number(rho);
        std::printf(", ");
        number(bivariate_normal_cdf(a, b, rho));
        std::printf("]");
    }
    std::printf("],\n\"kmedoids\": [");
    for (int c = 0; c < 6; ++c) {
        // The six cases have 5, 6, 7, 8, 9 and 5 realizations of four values each.
        const std::size_t m = 5 + c % 5, t = 4;
        std::vector<std::vector<double>> x(m, std::vector<double>(t));
        // Odd cases place the rows around 0, 10 and 20 by i % 3 with unit noise, giving well
        // separated groups; even cases are noise around 0 alone.
        for (std::size_t i = 0; i < m; ++i)
            for (auto& v : x[i])
                v = (c % 2 ? 10.0 * static_cast<double>(i % 3) : 0.0) + rng.standard_normal();
        // Asks for 1, 2, 3, 1, 2 and 3 medoids, so the last case has exactly one for each of its
        // three groups.
        const std::uint64_t n = 1 + static_cast<std::uint64_t>(c % 3);
        const auto chosen = select_realizations_kmedoids(x, n, static_cast<std::uint64_t>(c));
        // The distances are written too, so they can be checked apart from the selection that
        // rests on them.
        const auto d = realization_distances(x, finite_in_every_realization(x));
        std::printf("%s{\"rows\": ", c ? ", " : "");
        rows(x);
        std::printf(", \"n\": %llu, \"clustered\": %s, \"medoids\": [", static_cast<unsigned long long>(n),
                    c % 2 ? "true" : "false");
        for (std::size_t i = 0; i < chosen.size(); ++i)
            std::printf("%s%llu", i ? ", " : "", static_cast<unsigned long long>(chosen[i]));
        std::printf("], \"distances\": ");
        list(d);
        std::printf("}");
    }
    std::printf("],\n\"correction\": {");
    std::vector<double> values(30), weights(30), row(17);
    // Exponentials of normal draws give positive, skewed reference values.
    for (auto& v : values) v = std::exp(rng.standard_normal());
    // About one weight in five is exactly 0 and the rest lie between 0 and 3. The second draw
    // happens only for a nonzero weight, so the number of draws depends on the outcomes.
    for (auto& w : weights) w = rng.uniform(0.0, 1.0) < 0.2 ? 0.0 : rng.uniform(0.0, 1.0) * 3;
    for (auto& v : row) v = rng.standard_normal();
    // Puts one missing value among the 17, so the output also shows how the correction treats a
    // NaN beside finite values.
    row[4] = NAN;
    const EmpiricalReference ref = build_reference_distribution(values, std::span<const double>(weights));
    std::vector<double> ps, qs;
    // Both ends are included: 51 probabilities from 0 to 1 in steps of 0.02.
    for (int i = 0; i <= 50; ++i) {
        ps.push_back(i / 50.0);
        qs.push_back(empirical_reference_quantile(ref, i / 50.0));
    }
    // The correction takes a set of realizations, so the single row is wrapped in a vector and
    // read back as corrected[0].
    const auto corrected = correct_realization_values(std::vector<std::vector<double>>{row},
                                                      as_reference(ref), 1.0, std::nullopt);
    std::printf("\"values\": ");
    list(values);
    std::printf(", \"weights\": ");
    list(weights);
    std::printf(", \"p\": ");
    list(ps);
    std::printf(", \"quantiles\": ");
    list(qs);
    std::printf(", \"row\": ");
    list(row);
    std::printf(", \"corrected\": ");
    list(corrected[0]);
    std::printf("}\n}\n");
    return 0;
}
