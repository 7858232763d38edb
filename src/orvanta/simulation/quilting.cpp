/*
 * Fills a grid with patches copied from a training image, so that realizations repeat the image's
 * patterns while keeping hard data. build_patch_catalogue comes first: it checks the options,
 * sizes the patches, marks usable image positions and gives each grid cell a status. The two check
 * functions can then add soft probabilities or a secondary variable to that setup.
 * simulate_image_quilting reads the setup without changing it, lays patches with x running fastest
 * and joins each to the values already there along a seam. The summary runners call it once per
 * realization, with a seed derived from the realization number.
 */
#include "orvanta/simulation/quilting.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/quilting_costs.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::simulation {

namespace {

std::string triple(const Size3& t) {
    return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}

std::uint64_t cells_of(const Size3& s) { return s[0] * s[1] * s[2]; }

}  // namespace

void check_quilting_options(const QuiltingOptions& o) {
    if (o.patch_size[0] < 1 || o.patch_size[1] < 1 || o.patch_size[2] < 1)
        throw SimulationError::invalid_parameters("patch_size is " + triple(o.patch_size) +
                                                  "; it must be at least 1 cell along every axis");
    // A one-cell axis is exempt: half of it is 0, and resolve_patch_geometry brings any overlap
    // there down to 0 anyway. For a patch of 7 cells the limit is 3.
    if (o.overlap)
        for (int a = 0; a < 3; ++a)
            if (o.patch_size[a] != 1 && (*o.overlap)[a] > o.patch_size[a] / 2)
                throw SimulationError::invalid_parameters("overlap is " + triple(*o.overlap) +
                                                          ", more than half of patch_size " +
                                                          triple(o.patch_size) + " along an axis");
    if (o.n_best < 1) throw SimulationError::invalid_parameters("n_best must be at least 1");
    const std::pair<const char*, double> weights[] = {{"data_weight", o.data_weight},
                                                      {"soft_weight", o.soft_weight},
                                                      {"secondary_weight", o.secondary_weight}};
    for (const auto& [name, w] : weights)
        if (!std::isfinite(w) || w < 0)
            throw SimulationError::invalid_parameters(std::string(name) + " is " + plain_number(w) +
                                                      "; it must be finite and at least 0");
}

// Treats each axis alone. The patch shrinks to the smallest of request, image and grid, and the
// overlap to at most half of that, so the step between patches is at least 1 cell.
PatchGeometry resolve_patch_geometry(const Size3& patch_size, const std::optional<Size3>& overlap,
                                     const Size3& ti_dims, const Size3& grid_dims) {
    PatchGeometry g;
    for (int a = 0; a < 3; ++a) {
        const std::uint64_t p = std::min({patch_size[a], ti_dims[a], grid_dims[a]});
        const std::uint64_t o =
            overlap ? std::min(p / 2, (*overlap)[a]) : std::min(p / 2, std::max<std::uint64_t>(1, p / 6));
        g.patch[a] = p;
        g.overlap[a] = o;
        const std::uint64_t span = grid_dims[a];
        // Rounds (span - o) / (p - o) up, so the last patch reaches or passes the grid's end. With
        // patch 12, image 100 and grid 50, the default overlap is min(6, max(1, 2)) = 2, and (48 +
        // 9) / 10 gives 5 patches, starting at 0, 10, 20, 30 and 40; the last overhangs by 2
        // cells.
        g.count[a] = std::min(patch_size[a], ti_dims[a]) >= span ? 1 : (span - o + (p - o) - 1) / (p - o);
    }
    return g;
}

// The steps build on one another: the geometry fixes the patch, the patch fixes which image
// positions are usable, and the cell statuses must be in place before the hard data raise some of
// them to 2.
QuiltingSetup build_patch_catalogue(const TrainingImage& ti, const TargetLattice& lattice,
                                    std::span<const std::array<double, 4>> hard_data,
                                    const QuiltingOptions& options) {
    check_quilting_options(options);
    QuiltingSetup s;
    s.categorical = ti.is_categorical();
    s.ti_dims = ti.dims;
    const std::uint64_t ti_cells = cells_of(ti.dims);
    if (s.categorical) {
        s.ti_values.resize(ti_cells);
        const auto& codes = ti.codes();
        // NaN is the null marker from here on, so codes and continuous values share one float
        // array.
        for (std::uint64_t c = 0; c < ti_cells; ++c)
            s.ti_values[c] = codes[c] == kNoCode ? NAN : static_cast<float>(codes[c]);
        s.n_codes = ti.proportions.size();
    } else {
        s.ti_values = ti.values();
    }
    // A constant image has no range to divide by and gets a factor of 0 instead of infinity.
    s.inv_range = ti.max_value - ti.min_value > 0 ? 1.0 / (ti.max_value - ti.min_value) : 0.0;

    const core::BlockGrid& grid = lattice.grid;
    s.geometry = resolve_patch_geometry(options.patch_size, options.overlap, ti.dims, grid.count);
    s.n_best = options.n_best;
    s.data_weight = options.data_weight;
    s.soft_weight = options.soft_weight;
    s.secondary_weight = options.secondary_weight;

    // Every worker holds a value per target grid cell besides the setup's statuses, and per patch its
    // windows, costs and seam graph (about 128 bytes a cell).
    const std::uint64_t grid_cells = grid.cell_count();
    const auto workers = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    // In floating point: a product that wraps in 64 bits would pass as small.
    const double per_cell = static_cast<double>(1 + 4 * workers);
    check_working_memory(saturating_u64(static_cast<double>(grid_cells) * per_cell),
                         "image quilting on " + std::to_string(grid_cells) + " target cells");
    const Size3& pg = s.geometry.patch;
    check_working_memory((pg[0] + 2) * (pg[1] + 2) * (pg[2] + 2) * 128 * workers,
                         "image quilting with patches of " + triple(pg) + " cells");

    const Size3& p = s.geometry.patch;
    const Size3 c = s.position_counts();
    s.valid_positions.assign(cells_of(c), 1);
    bool any_null = false;
    for (std::uint64_t cell = 0; cell < ti_cells; ++cell) {
        if (!std::isnan(s.ti_values[cell])) continue;
        any_null = true;
        const std::uint64_t x = cell % ti.dims[0], y = (cell / ti.dims[0]) % ti.dims[1],
                            z = cell / (ti.dims[0] * ti.dims[1]);
        // A null at x spoils each start from x + 1 - p to x: with p = 4, a null at x = 5 rules out
        // 2 to 5. Near the low edge, where x + 1 < p, the unsigned subtraction would wrap, so the
        // range begins at 0; its upper end is clipped to the number of starts.
        const std::uint64_t xl = x + 1 >= p[0] ? x + 1 - p[0] : 0, xh = std::min(c[0], x + 1);
        const std::uint64_t yl = y + 1 >= p[1] ? y + 1 - p[1] : 0, yh = std::min(c[1], y + 1);
        const std::uint64_t zl = z + 1 >= p[2] ? z + 1 - p[2] : 0, zh = std::min(c[2], z + 1);
        for (std::uint64_t z0 = zl; z0 < zh; ++z0)
            for (std::uint64_t y0 = yl; y0 < yh; ++y0)
                for (std::uint64_t x0 = xl; x0 < xh; ++x0)
                    s.valid_positions[x0 + c[0] * (y0 + c[1] * z0)] = 0;
    }
    // choose_position needs at least one valid position to draw from. Without nulls every flag is
    // still 1, so the scan is skipped.
    if (any_null &&
        std::find(s.valid_positions.begin(), s.valid_positions.end(), 1) == s.valid_positions.end())
        throw SimulationError::insufficient_data("no place in the training image holds a patch of " +
                                                 triple(p) +
                                                 " cells without a null; use a smaller patch_size");

    // Status 0 marks a cell outside the simulation, 1 a cell to fill and 2 a cell held by a hard
    // datum. Without an active list the whole grid is to be filled.
    if (lattice.active) {
        s.cell_status.assign(grid_cells, 0);
        for (std::uint64_t cell : *lattice.active) s.cell_status[cell] = 1;
    } else {
        s.cell_status.assign(grid_cells, 1);
    }

    const core::Mat3 r = grid.rotation_matrix();
    // Values are checked before positions, so a bad value fails even when its datum lies outside
    // the grid.
    for (const auto& d : hard_data) {
        const double v = d[3];
        if (s.categorical) {
            // The negated form also rejects NaN, for which every comparison is false. With 3
            // codes, 0, 1 and 2 pass while 1.5 and 3 fail.
            if (!(v - std::trunc(v) == 0 && v >= 0 && v < static_cast<double>(s.n_codes)))
                throw SimulationError::invalid_parameters(
                    "hard datum " + plain_number(v) + " is not a code of the training image (0 to " +
                    std::to_string(s.n_codes == 0 ? 0 : s.n_codes - 1) + ")");
        } else if (!std::isfinite(static_cast<float>(v))) {
            // The realization holds single-precision values: a datum beyond their range would be infinite.
            throw SimulationError::invalid_parameters("hard datum " + plain_number(v) + " is not finite");
        }
        const auto located = grid.locate(r, {d[0], d[1], d[2]});
        if (!located) continue;
        const std::uint64_t cell = located->cell;
        std::uint64_t node = cell;
        if (lattice.active) {
            const auto& act = *lattice.active;
            // The binary search needs the active list in ascending cell order. The place in that
            // list is the node number: with active cells {2, 5, 9}, cell 5 is node 1 and a datum
            // in cell 6 is dropped.
            const auto it = std::lower_bound(act.begin(), act.end(), cell);
            if (it == act.end() || *it != cell) continue;
            node = static_cast<std::uint64_t>(it - act.begin());
        }
        // The first datum in a cell wins; later ones there are ignored.
        if (s.cell_status[cell] == 2) continue;
        s.cell_status[cell] = 2;
        s.hard_data.push_back({cell, node, v});
    }
    std::stable_sort(s.hard_data.begin(), s.hard_data.end(),
                     [](const HardDatum& a, const HardDatum& b) { return a.cell < b.cell; });
    s.lattice = lattice;
    return s;
}

// Works on its own copy of the setup and returns it. Rows come by node but are stored by code and
// then grid cell, so a patch window reads them with the same cell index as the values.
QuiltingSetup check_soft_probabilities(QuiltingSetup setup,
                                       std::span<const std::optional<std::vector<double>>> rows) {
    if (!setup.categorical)
        throw SimulationError::invalid_parameters("soft probabilities need a categorical training image");
    const std::uint64_t nodes = count_grid_targets(setup.lattice);
    if (rows.size() != nodes)
        throw SimulationError::invalid_parameters(std::to_string(rows.size()) +
                                                  " rows of soft probabilities for " + std::to_string(nodes) +
                                                  " nodes");
    const std::uint64_t grid_cells = setup.lattice.grid.cell_count();
    check_working_memory(setup.n_codes * grid_cells * sizeof(float),
                         "soft probabilities of " + std::to_string(setup.n_codes) + " codes");
    std::vector<std::vector<float>> soft(setup.n_codes, std::vector<float>(grid_cells, NAN));
    for (std::uint64_t n = 0; n < nodes; ++n) {
        if (!rows[n]) continue;
        const std::vector<double>& row = *rows[n];
        bool ok = row.size() == setup.n_codes;
        double sum = 0;
        for (double v : row) {
            ok = ok && std::isfinite(v) && v >= 0;
            sum += v;
        }
        if (!ok || !(sum > 0)) {
            std::string text = "[";
            for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + decimal_number(row[i]);
            throw SimulationError::invalid_parameters(
                "soft probabilities at node " + std::to_string(n) + " are " + text + "]; give " +
                std::to_string(setup.n_codes) + ", finite, at least 0 and not all 0");
        }
        const std::uint64_t cell = node_cell(setup.lattice, n);
        // A row need only be proportional: {1, 3} is stored as 0.25 and 0.75.
        for (std::uint64_t c = 0; c < setup.n_codes; ++c) soft[c][cell] = static_cast<float>(row[c] / sum);
    }
    setup.soft = std::move(soft);
    return setup;
}

QuiltingSetup check_secondary_training_image(QuiltingSetup setup, const TrainingImage& secondary,
                                             std::span<const std::optional<double>> values) {
    if (secondary.is_categorical())
        throw SimulationError::invalid_parameters("the secondary training image must be continuous");
    if (secondary.dims != setup.ti_dims)
        throw SimulationError::invalid_parameters("the secondary training image has " +
                                                  triple(secondary.dims) + " cells, the training image " +
                                                  triple(setup.ti_dims));
    const std::uint64_t nodes = count_grid_targets(setup.lattice);
    if (values.size() != nodes)
        throw SimulationError::invalid_parameters(std::to_string(values.size()) + " secondary values for " +
                                                  std::to_string(nodes) + " nodes");
    QuiltingSecondary sec;
    // Cells without a secondary value, inactive ones included, stay NaN. The patch loop also uses
    // NaN beyond the grid, so the costs see one kind of gap.
    sec.target_values.assign(setup.lattice.grid.cell_count(), NAN);
    for (std::uint64_t n = 0; n < nodes; ++n) {
        if (!values[n]) continue;
        const double v = *values[n];
        if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v)))
            throw SimulationError::invalid_parameters("secondary value " + plain_number(v) + " at node " +
                                                      std::to_string(n) + " is not finite");
        sec.target_values[node_cell(setup.lattice, n)] = static_cast<float>(v);
    }
    sec.ti_values = secondary.values();
    sec.inv_range = secondary.max_value - secondary.min_value > 0
                        ? 1.0 / (secondary.max_value - secondary.min_value)
                        : 0.0;
    setup.secondary = std::move(sec);
    return setup;
}

namespace {

// One of the n_best cheapest valid positions, visited from a random start, drawn uniformly.
std::uint64_t choose_position(const QuiltingSetup& setup, std::span<const double> costs, random::Rng& rng) {
    const std::uint64_t npos = costs.size();
    // Among equal costs the positions visited first are kept, so a fixed start would favour the
    // same part of the image at every tie.
    const std::uint64_t start = rng.below_u64(npos);
    std::vector<std::pair<double, std::uint64_t>> best;
    best.reserve(std::min<std::uint64_t>(setup.n_best, npos) + 1);
    for (std::uint64_t t = 0; t < npos; ++t) {
        const std::uint64_t pos = (start + t) % npos;
        if (!setup.valid_positions[pos]) continue;
        const double cost = costs[pos];
        // The list stays sorted by cost, and once it is full a tie with its last entry does not
        // get in. With n_best 2, costs {5, 3, 3, 1} and start 2, positions 2 and 3 enter, 0 and 1
        // are turned away, and the draw is between 3 and 2.
        if (best.size() == setup.n_best && !(cost < best.back().first)) continue;
        const auto at = std::upper_bound(best.begin(), best.end(), cost,
                                         [](double c, const auto& e) { return c < e.first; });
        best.insert(at, {cost, pos});
        if (best.size() > setup.n_best) best.pop_back();
    }
    return best[rng.below_u64(best.size())].second;
}

}  // namespace

// Works by grid cell, with NaN for a cell not yet filled, and returns values by node. The patches
// cover the grid and each chosen position is free of nulls, so every active cell holds a value by
// the end.
std::vector<double> simulate_image_quilting(const QuiltingSetup& setup, std::uint64_t seed) {
    const core::BlockGrid& grid = setup.lattice.grid;
    const Size3 g = grid.count;
    std::vector<float> values(grid.cell_count(), NAN);
    for (const HardDatum& d : setup.hard_data) values[d.cell] = static_cast<float>(d.value);
    random::Rng rng(seed);

    const PatchGeometry& geo = setup.geometry;
    const Size3& p = geo.patch;
    const Size3& ti = setup.ti_dims;
    const std::uint64_t pcells = cells_of(p);
    const Size3 c = setup.position_counts();
    std::vector<float> w(pcells), t(pcells), sec;
    std::vector<std::uint8_t> s(pcells);
    std::vector<std::uint64_t> cell_of(pcells);
    std::vector<std::vector<float>> soft;
    if (setup.secondary) sec.resize(pcells);
    if (setup.soft) soft.assign(setup.n_codes, std::vector<float>(pcells));
    constexpr std::uint64_t kOutside = std::numeric_limits<std::uint64_t>::max();

    const std::uint64_t patches = cells_of(geo.count);
    for (std::uint64_t i = 0; i < patches; ++i) {
        const Size3 idx{i % geo.count[0], (i / geo.count[0]) % geo.count[1],
                        i / (geo.count[0] * geo.count[1])};
        // Neighbouring patches share the overlap, so origins advance by the patch less the
        // overlap: patch 12 and overlap 2 put index 3 at cell 30.
        const Size3 o{idx[0] * (p[0] - geo.overlap[0]), idx[1] * (p[1] - geo.overlap[1]),
                      idx[2] * (p[2] - geo.overlap[2])};
        bool empty_node = false;
        std::uint64_t n_hard = 0, n_filled = 0;
        for (std::uint64_t z = 0, k = 0; z < p[2]; ++z)
            for (std::uint64_t y = 0; y < p[1]; ++y)
                for (std::uint64_t x = 0; x < p[0]; ++x, ++k) {
                    const std::uint64_t gx = o[0] + x, gy = o[1] + y, gz = o[2] + z;
                    // A trailing patch may overhang the grid. Its outside cells look like empty
                    // inactive ones, NaN with status 0, so they are neither counted nor written.
                    if (gx >= g[0] || gy >= g[1] || gz >= g[2]) {
                        cell_of[k] = kOutside;
                        w[k] = NAN;
                        s[k] = 0;
                    } else {
                        const std::uint64_t cell = gx + g[0] * (gy + g[1] * gz);
                        cell_of[k] = cell;
                        w[k] = values[cell];
                        s[k] = setup.cell_status[cell];
                    }
                    empty_node = empty_node || (s[k] == 1 && std::isnan(w[k]));
                    n_hard += s[k] == 2 ? 1 : 0;
                    n_filled += std::isnan(w[k]) ? 0 : 1;
                }
        // A window with nothing left to fill is skipped before any random draw, and its values
        // stay as they are.
        if (!empty_node) continue;
        // Hard cells are filled from the start, so this cannot go below 0; it counts the cells
        // filled by earlier patches.
        const std::uint64_t n_over = n_filled - n_hard;
        for (std::uint64_t k = 0; k < pcells; ++k) {
            const bool in = cell_of[k] != kOutside;
            if (setup.secondary) sec[k] = in ? setup.secondary->target_values[cell_of[k]] : NAN;
            for (std::uint64_t code = 0; code < soft.size(); ++code)
                soft[code][k] = in ? (*setup.soft)[code][cell_of[k]] : NAN;
        }
        const PatchWindows windows{w, s, sec, soft, n_over, n_hard};
        const std::vector<CostTerm> terms = build_cost_terms(setup, windows);
        // A road set in the setup overrides the choice. Either road must return one cost per
        // position in the order of valid_positions, because choose_position reads both with one
        // index.
        const CostRoad road = setup.road ? *setup.road : choose_cost_road(terms, setup, p);
        const std::vector<double> costs = road == CostRoad::Screened
                                              ? screened_patch_costs(setup, terms, setup.n_best)
                                              : direct_patch_costs(setup, terms);
        const std::uint64_t pos = choose_position(setup, costs, rng);
        const std::uint64_t x0 = pos % c[0], y0 = (pos / c[0]) % c[1], z0 = pos / (c[0] * c[1]);
        for (std::uint64_t z = 0, k = 0; z < p[2]; ++z)
            for (std::uint64_t y = 0; y < p[1]; ++y)
                for (std::uint64_t x = 0; x < p[0]; ++x, ++k)
                    t[k] = setup.ti_values[(x0 + x) + ti[0] * ((y0 + y) + ti[1] * (z0 + z))];
        std::vector<std::uint8_t> take;
        // With no earlier or hard value in the window there is nothing to cut a seam against, so
        // the whole patch is taken.
        if (n_over + n_hard == 0) {
            take.assign(pcells, 1);
        } else {
            SeamInputs in;
            in.old_values = w;
            in.status = s;
            in.new_values = t;
            in.patch = p;
            in.overlap = geo.overlap;
            in.index = idx;
            in.categorical = setup.categorical;
            in.inv_range = setup.inv_range;
            in.grid_values = values;
            in.grid = g;
            in.origin = o;
            take = seam_mask(in);
        }
        // Only cells of status 1 change, which keeps hard data and leaves inactive cells NaN. An
        // empty cell takes the new value even where the seam would keep the old one, since it has
        // none.
        for (std::uint64_t k = 0; k < pcells; ++k)
            if (s[k] == 1 && (std::isnan(w[k]) || take[k])) values[cell_of[k]] = t[k];
    }

    std::vector<double> out = gather_node_values(setup.lattice, values, 0, count_grid_targets(setup.lattice));
    // The grid holds single precision, where 0.1 becomes about 0.1000000015; writing the datum
    // again by node returns it exactly.
    for (const HardDatum& d : setup.hard_data) out[d.node] = d.value;
    return out;
}

ContinuousSummaryData run_continuous_simulation_quilting(const QuiltingSetup& setup, std::uint64_t n,
                                                         std::uint64_t seed, SummaryOptions options,
                                                         const SummaryRowPlan& plan) {
    // The seed of a realization comes from the base seed and k alone, so it does not depend on
    // which realizations ran before.
    return run_continuous_summary(n, std::move(options), [&](std::uint64_t k) {
        return average_summary_rows(plan, simulate_image_quilting(setup, realization_seed(seed, k)));
    });
}

CategoricalSummaryData run_categorical_simulation_quilting(const QuiltingSetup& setup, std::uint64_t n,
                                                           std::uint64_t seed, const KeepSelection& keep,
                                                           const std::optional<SummaryRows>& blocks) {
    return run_categorical_summary(n, setup.n_codes, keep, [&](std::uint64_t k) {
        const std::vector<double> values = simulate_image_quilting(setup, realization_seed(seed, k));
        std::vector<std::uint64_t> codes(values.size());
        // The values are whole codes from the image or the hard data and no node is left NaN,
        // which has no defined conversion to an integer.
        for (std::size_t i = 0; i < values.size(); ++i) codes[i] = static_cast<std::uint64_t>(values[i]);
        return blocks ? majority_category_per_row(*blocks, codes, setup.n_codes) : codes;
    });
}

}  // namespace orvanta::simulation
