// Writes simulation results as JSON for the outside checks in tests/python/test_simulation_outside.py,
// which compare them with numpy: the ensemble of conditional SGS at one node against simple kriging
// of the data scores, and the summary accumulator against plain array statistics.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/fft.hpp"
#include "orvanta/simulation/outside_json.hpp"
#include "orvanta/simulation/shared_path.hpp"
#include "orvanta/simulation/sis.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/turning_bands.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

using outside::number;

// Writes one member of the JSON object that main opens. The comma follows the closing bracket
// unless `last` is set, so exactly one call, the final one in main, may pass true: JSON allows no
// trailing comma. An empty vector gives `[]`.
void list(const char* name, const std::vector<double>& v, bool last = false) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::printf("%s", i ? ", " : "");
        number(v[i]);
    }
    std::printf("]%s\n", last ? "" : ",");
}

// Writes an array of arrays, one inner array per row; rows may differ in length. A comma always
// follows, so a `rows` call can never be the last member of the object.
void rows(const char* name, const std::vector<std::vector<double>>& m) {
    std::printf("\"%s\": [", name);
    for (std::size_t r = 0; r < m.size(); ++r) {
        std::printf("%s[", r ? ", " : "");
        for (std::size_t i = 0; i < m[r].size(); ++i) {
            std::printf("%s", i ? ", " : "");
            number(m[r][i]);
        }
        std::printf("]");
    }
    std::printf("],\n");
}

}  // namespace

int main() {
    std::printf("{\n");
    // Conditional SGS at one node among twelve data.
    random::Rng g(17);
    // The generator `g` also feeds the realizations, the transform grid and the window cells
    // further down, so adding, removing or moving a draw here changes all of those inputs too.
    std::vector<variogram::Point3> coords;
    std::vector<double> grades;
    for (int i = 0; i < 12; ++i) {
        // Braced initialisers are evaluated left to right, so x is drawn before y with every
        // compiler.
        coords.push_back({g.uniform(-6, 6), g.uniform(-6, 6), 0.5});
        grades.push_back(std::exp(g.standard_normal()));
    }
    TargetLattice lat;
    // The node is written below as (0, 0, 0.5), half a unit from this origin on each axis and at
    // the same height as the data. Change the two together.
    lat.grid.origin = {-0.5, -0.5, 0};
    lat.grid.count = {1, 1, 1};
    const double range = 10;
    const variogram::Variogram v(
        0.1, {variogram::Structure{variogram::Model::of(variogram::ModelKind::Spherical), 0.9, range}});
    estimation::Search s;
    // The data lie within 6 of the node along x and y, at most about 8.5 away, so a radius of 20
    // and a limit of 12 leave none of them out. The comparison with kriging on all twelve depends
    // on that.
    s.radius = 20;
    s.max_samples = 12;
    const std::vector<estimation::Search> passes{s};
    SharedPathInputs in;
    in.coords = coords;
    in.grades = grades;
    in.lattice = &lat;
    in.passes = passes;
    in.variogram = &v;
    in.seed = 5;
    in.start = 0;
    in.end = 4000;
    const SharedPathBatch b = simulate_sgs_shared_path(in);
    std::vector<double> xyz, node;
    for (const auto& c : coords) xyz.insert(xyz.end(), c.begin(), c.end());
    // The lattice has a single node, so the batch's values are the ensemble at that node. Widening
    // float to double is exact.
    for (float f : b.values) node.push_back(f);
    list("data_xyz", xyz);
    list("data_scores", b.conditioning.scores);
    list("node_xyz", {0, 0, 0.5});
    // Repeats by hand the nugget and sill given to the variogram above, which add up to 1.
    list("model", {0.1, 0.9, range});
    list("node_values", node);

    // The accumulator over 25 realizations of 9 rows.
    std::vector<std::vector<double>> reals(25, std::vector<double>(9));
    for (auto& r : reals)
        for (double& x : r) x = std::exp(g.standard_normal());
    SummaryOptions o;
    // A lognormal value exceeds 50 only when its normal draw passes ln 50, about 3.9, so most
    // likely none of the 225 values does and the last cutoff covers the case of nothing above it.
    o.cutoffs = {0.5, 1.0, 2.5, 50.0};
    o.quantiles = {0.05, 0.25, 0.5, 0.9};
    o.tolerances = {0.2, 0.5};
    SummaryAccumulator acc(reals.size(), o);
    for (const auto& r : reals) acc.add_realization(r);
    // Finishing consumes the accumulator, so it must follow the last `add_realization`.
    const ContinuousSummaryData d = std::move(acc).finish();
    rows("realizations", reals);
    list("cutoffs", o.cutoffs);
    list("quantiles", o.quantiles);
    list("tolerances", o.tolerances);
    list("mean", d.mean);
    list("variance", d.variance);
    rows("probability_above", d.probability_above);
    rows("mean_above", d.mean_above);
    rows("quantile_values", d.quantile_values);
    rows("precision", d.precision);
    list("realization_mean", d.realization_mean);

    // A three-dimensional transform of a 3 x 4 x 5 grid, x fastest.
    const FftPlans plans = make_fft_plans({3, 4, 5}, {1, 1, 1});
    std::vector<Complex> grid(60), scratch;
    for (auto& c : grid) c = {g.standard_normal(), g.standard_normal()};
    std::vector<double> re, im;
    for (const auto& c : grid) re.push_back(c.real()), im.push_back(c.imag());
    list("fft_in_re", re);
    list("fft_in_im", im);
    // The transform overwrites `grid`, which is why its input was copied out and printed first.
    fft3_in_place(plans, false, grid, scratch);
    re.clear();
    im.clear();
    for (const auto& c : grid) re.push_back(c.real()), im.push_back(c.imag());
    list("fft_out_re", re);
    list("fft_out_im", im);

    // Window averages on a 7 x 5 x 4 lattice with missing values, half-widths 1, 2 and 0.
    std::vector<double> cells(140);
    // About one cell in six is missing. A missing cell takes no normal draw, so the number of
    // draws depends on the outcomes.
    for (double& x : cells) x = g.below(6) == 0 ? NAN : g.standard_normal();
    LatticeWindow lw;
    lw.grid.count = {7, 5, 4};
    lw.half_widths = {1, 2, 0};
    list("window_values", cells);
    list("window_means", average_over_windows(WindowRows(lw), cells));

    // Unconditional turning bands on a 40 x 40 grid of unit spacing, spherical of range 15.
    const variogram::Variogram tbv = variogram::Variogram::single_structure(
        variogram::Model::of(variogram::ModelKind::Spherical), 1.0, 15.0);
    TurningBandsParams tp;
    // The box lists the minimum corner, then the maximum, and has to cover the points below, whose
    // indices run from 0 to 39. The model is built once; only the bands drawn from it differ
    // between fields.
    const BandModel bm = build_band_model({0, 0, 0, 39, 39, 0}, tbv, tp, 60);
    std::vector<variogram::Point3> pts;
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i < 40; ++i) pts.push_back({double(i), double(j), 0});
    std::vector<std::vector<double>> fields;
    for (std::uint64_t seed : turning_bands_seeds(11, 0, 60)) {
        // Each field has a generator of its own, so none of this advances `g`.
        Rng r(seed);
        fields.push_back(project_band_set(draw_band_set(bm, tp.n_bands, r), pts));
    }
    rows("tb_fields", fields);
    list("tb_model", {1.0, 15.0});

    // Gibbs draws at one site bounded to (0, inf), one run per seed.
    const std::vector<variogram::Point3> site{{0, 0, 0}};
    // With one site and a sill of 1 only the bound shapes the draw, so the expected law is the
    // half-normal, with mean sqrt(2/pi), about 0.798.
    const std::vector<std::pair<double, double>> half{{0.0, INFINITY}};
    std::vector<double> gibbs;
    for (std::uint64_t seed = 0; seed < 2000; ++seed)
        gibbs.push_back(gibbs_sample_bounded_gaussian(site, half, tbv, {3, 0, seed})[0]);
    list("gibbs_half_line", gibbs);

    // Where the first of ten entries lands in 20000 shuffles.
    std::vector<double> landing;
    for (std::uint64_t k = 0; k < 20000; ++k) {
        // The array is refilled for each shuffle, so every one starts from the same order. A fair
        // shuffle puts entry 0 at each position about 2000 times.
        std::uint32_t ids[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        Rng r(realization_seed(2, k));
        shuffle_indices(ids, r);
        for (int i = 0; i < 10; ++i)
            if (ids[i] == 0) landing.push_back(i);
    }
    // Passing true leaves out the comma before the closing brace.
    list("shuffle_positions", landing, true);
    std::printf("}\n");
    return 0;
}
