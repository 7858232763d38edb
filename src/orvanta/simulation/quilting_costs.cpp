/*
 * Scores the positions in the training image where a patch could be taken, by the weighted
 * mismatch between the image there and what is known under the patch. build_cost_terms turns the
 * patch windows into terms, choose_cost_road estimates which way is cheaper, and the costs come
 * from direct_patch_costs or screened_patch_costs. The screened way approximates all costs with
 * Fourier transforms, drops positions that cannot be among the n_best cheapest, and recomputes the
 * rest exactly. Both ways number positions with x fastest, then y, then z. The image spectra live
 * in a cache that the setup holds and the first use fills.
 */
#include "orvanta/simulation/quilting_costs.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "orvanta/base/error.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/simulation/fft.hpp"

namespace orvanta::simulation {

// The index into spectra is the array number a CostTerm carries, so quilting_fft_cache must fill
// it in the same order as setup_arrays.
struct FftCache {
    FftPlans plans;
    std::vector<ChannelSpectra> spectra;  // the training image, then the secondary image when present
};

// Defined here and not in the header because destroying the unique_ptr member needs the complete
// FftCache.
FftCacheCell::FftCacheCell() = default;
FftCacheCell::~FftCacheCell() = default;

namespace {

struct ActiveCell {
    std::uint64_t offset;
    double value, weight;
};

// Lists the patch cells that can add to a cost, each with its distance from the patch's first cell
// in the image's own layout. In an image 30 cells wide, patch cell (2, 1, 0) lies at 2 + 30 * 1 =
// 32. The index i follows the patch layout, so it must advance for skipped cells too.
std::vector<ActiveCell> active_cells(const CostTerm& t, const Size3& ti, const Size3& patch) {
    std::vector<ActiveCell> out;
    for (std::uint64_t z = 0, i = 0; z < patch[2]; ++z)
        for (std::uint64_t y = 0; y < patch[1]; ++y)
            for (std::uint64_t x = 0; x < patch[0]; ++x, ++i)
                if (!std::isnan(t.values[i]) && t.weights[i] > 0)
                    out.push_back({x + ti[0] * (y + ti[1] * z), t.values[i], t.weights[i]});
    return out;
}

// A missing image value costs 1, the same as a wrong code or a continuous difference of 1 /
// inv_range. direct_costs repeats this arithmetic inline, so the two must change together.
double mismatch(float a, double v, const CostTerm& t) {
    if (std::isnan(a)) return 1.0;
    if (t.categorical) return static_cast<double>(a) != v ? 1.0 : 0.0;
    const double d = (static_cast<double>(a) - v) * t.inv_range;
    return d * d;
}

// cells[k] belongs to terms[k]; active is the number of cells over all terms, which is the work
// one position takes.
struct PreparedTerms {
    std::vector<std::vector<ActiveCell>> cells;
    std::uint64_t active = 0;
};

PreparedTerms prepare(std::span<const CostTerm> terms, const Size3& ti, const Size3& patch) {
    PreparedTerms p;
    for (const CostTerm& t : terms) {
        p.cells.push_back(active_cells(t, ti, patch));
        p.active += p.cells.back().size();
    }
    return p;
}

// Adds terms and cells in the same order as direct_costs, because floating-point sums depend on
// order and screened costs are expected to equal direct ones exactly. base is the image index of
// the patch's first cell.
double exact_cost(std::span<const CostTerm> terms, const PreparedTerms& prepared,
                  std::span<const std::span<const float>> arrays, std::uint64_t base) {
    double sum = 0;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const std::span<const float> a = arrays[terms[k].array];
        for (const ActiveCell& c : prepared.cells[k])
            sum += c.weight * mismatch(a[base + c.offset], c.value, terms[k]);
    }
    return sum;
}

// The spans look into the setup, which must outlive them. A term with array 1 needs a setup that
// has a secondary image.
std::vector<std::span<const float>> setup_arrays(const QuiltingSetup& setup) {
    std::vector<std::span<const float>> arrays{setup.ti_values};
    if (setup.secondary) arrays.emplace_back(setup.secondary->ti_values);
    return arrays;
}

std::vector<double> direct_costs(std::span<const CostTerm> terms, const PreparedTerms& prepared,
                                 std::span<const std::span<const float>> arrays, const Size3& ti,
                                 const Size3& patch) {
    // The patch must fit in the image along each axis, since these unsigned counts would wrap
    // otherwise.
    const Size3 c{ti[0] - patch[0] + 1, ti[1] - patch[1] + 1, ti[2] - patch[2] + 1};
    std::vector<double> out(c[0] * c[1] * c[2], 0.0);
    // A row of positions at once, cell by cell: every position still sums its terms and cells in
    // order, and the inner loop runs over contiguous image values.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, c[1] * c[2]), [&](const auto& r) {
        for (std::uint64_t row = r.begin(); row < r.end(); ++row) {
            const std::uint64_t y0 = row % c[1], z0 = row / c[1];
            // Each row of positions owns its own c[0] entries of out, so the tasks need no lock.
            double* acc = out.data() + c[0] * row;
            const std::uint64_t base = ti[0] * (y0 + ti[1] * z0);
            for (std::size_t k = 0; k < terms.size(); ++k) {
                const float* array = arrays[terms[k].array].data() + base;
                const double scale = terms[k].inv_range;
                for (const ActiveCell& cell : prepared.cells[k]) {
                    const float* a = array + cell.offset;
                    const double w = cell.weight, v = cell.value;
                    // A NaN image value is unequal to any code, so it costs 1 here without a
                    // separate test.
                    if (terms[k].categorical) {
                        for (std::uint64_t x0 = 0; x0 < c[0]; ++x0)
                            acc[x0] += w * (static_cast<double>(a[x0]) != v ? 1.0 : 0.0);
                    } else {
                        for (std::uint64_t x0 = 0; x0 < c[0]; ++x0) {
                            const double d = (static_cast<double>(a[x0]) - v) * scale;
                            // d is NaN where the image value is missing; the selection keeps that
                            // from spoiling the whole sum.
                            acc[x0] += w * (std::isnan(a[x0]) ? 1.0 : d * d);
                        }
                    }
                }
            }
        }
    });
    return out;
}

}  // namespace

// Returns the overlap and hard data term first, then the secondary term, then one term per code.
// Each group's weight is divided by its number of known cells, so a large group does not outweigh
// a small one by size alone. n_over and n_hard must be nonzero when cells of their status occur.
std::vector<CostTerm> build_cost_terms(const QuiltingSetup& setup, const PatchWindows& w) {
    const std::size_t cells = w.values.size();
    std::vector<CostTerm> terms;
    CostTerm overlap{0,
                     {w.values.begin(), w.values.end()},
                     std::vector<double>(cells, 0.0),
                     setup.inv_range,
                     setup.categorical};
    for (std::size_t i = 0; i < cells; ++i) {
        if (w.status[i] == 1 && !std::isnan(w.values[i]))
            overlap.weights[i] = 1.0 / static_cast<double>(w.n_over);
        else if (w.status[i] == 2)
            overlap.weights[i] = setup.data_weight / static_cast<double>(w.n_hard);
    }
    terms.push_back(std::move(overlap));
    if (setup.secondary) {
        CostTerm t{1, {w.secondary.begin(), w.secondary.end()}, {}, setup.secondary->inv_range, false};
        const auto known = static_cast<std::uint64_t>(
            std::count_if(t.values.begin(), t.values.end(), [](float v) { return !std::isnan(v); }));
        // Unknown cells get the weight too and drop out later through their NaN value. The maximum
        // with 1 keeps the division defined when nothing is known.
        t.weights.assign(cells,
                         setup.secondary_weight / static_cast<double>(std::max<std::uint64_t>(1, known)));
        terms.push_back(std::move(t));
    }
    if (setup.soft) {
        std::uint64_t known = 0;
        // Counts code 0 only, which relies on all codes being known at the same cells.
        for (std::size_t i = 0; i < cells; ++i) known += std::isnan(w.soft[0][i]) ? 0 : 1;
        // Every code is charged by its probability wherever the image holds another code. With
        // probabilities 0.25 and 0.75 for codes 0 and 1, an image cell of code 1 costs 0.25 times
        // soft_weight / known, and code 0 costs 0.75 times it.
        for (std::uint64_t code = 0; code < setup.n_codes; ++code) {
            CostTerm t{0, std::vector<float>(cells, NAN), std::vector<double>(cells, 0.0), 0.0, true};
            for (std::size_t i = 0; i < cells; ++i) {
                const float p = w.soft[code][i];
                if (std::isnan(p)) continue;
                t.values[i] = static_cast<float>(code);
                t.weights[i] = p * setup.soft_weight / static_cast<double>(known);
            }
            terms.push_back(std::move(t));
        }
    }
    return terms;
}

std::vector<double> direct_patch_costs(std::span<const CostTerm> terms,
                                       std::span<const std::span<const float>> arrays, const Size3& ti_dims,
                                       const Size3& patch) {
    return direct_costs(terms, prepare(terms, ti_dims, patch), arrays, ti_dims, patch);
}

// Pays no heed to valid_positions: invalid positions get a cost as well, where
// screened_patch_costs gives infinity.
std::vector<double> direct_patch_costs(const QuiltingSetup& setup, std::span<const CostTerm> terms) {
    const auto arrays = setup_arrays(setup);
    return direct_patch_costs(terms, arrays, setup.ti_dims, setup.geometry.patch);
}

// Compares estimated operation counts and takes the transforms only when they are strictly cheaper
// and fit the memory limit. With no active cell the direct count is 0, so the direct road wins.
CostRoad choose_cost_road(std::span<const CostTerm> terms, const QuiltingSetup& setup, const Size3& patch) {
    const Size3& ti = setup.ti_dims;
    const PreparedTerms prepared = prepare(terms, ti, patch);
    const double npos =
        static_cast<double>((ti[0] - patch[0] + 1) * (ti[1] - patch[1] + 1) * (ti[2] - patch[2] + 1));
    const double direct = static_cast<double>(prepared.active) * npos;
    // Channels: three per continuous array compared, one per code compared.
    std::set<std::pair<std::uint32_t, std::int64_t>> pairs;
    // Stands in for a code in the pairs of continuous terms, so that several such terms on one
    // array count its three channels once.
    constexpr std::int64_t kNoCode = std::numeric_limits<std::int64_t>::min();
    for (std::size_t k = 0; k < terms.size(); ++k)
        for (const ActiveCell& c : prepared.cells[k])
            pairs.insert(
                {terms[k].array, terms[k].categorical ? static_cast<std::int64_t>(c.value) : kNoCode});
    double channels = 0;
    for (const auto& p : pairs) channels += p.second == kNoCode ? 3 : 1;
    const Shape3 padded = choose_fft_padded_shape({0, 1, 2}, ti, patch);
    const double n =
        static_cast<double>(padded[0]) * static_cast<double>(padded[1]) * static_cast<double>(padded[2]);
    const double k = ti[2] < 2 ? 0.5 : 20.0;
    const double fft = std::log2(std::max(n, 2.0)) * n * (channels + 1) * k;
    const double s = setup.secondary ? 1 : 0, q = setup.categorical ? static_cast<double>(setup.n_codes) : 3;
    const double b = 16 * (3 * s + q);
    const double threads = static_cast<double>(tbb::this_task_arena::max_concurrency());
    // The estimate grows with the concurrency of the current arena, so the same patch can take
    // different roads under different thread counts.
    const double memory = ((b + 24) * threads + b) * n;
    return fft < direct && memory <= 1073741824.0 ? CostRoad::Screened : CostRoad::Direct;
}

// The first caller builds the cache and concurrent callers wait; if building throws, a later call
// tries again. Copies of a setup share the cell, so the images, the patch size and the categorical
// flag must stay as they are after the first use.
const FftCache& quilting_fft_cache(const QuiltingSetup& setup) {
    FftCacheCell& cell = *setup.fft_cache;
    std::call_once(cell.once, [&] {
        auto cache = std::make_unique<FftCache>();
        const Shape3 ti = setup.ti_dims;
        cache->plans = make_fft_plans(ti, setup.geometry.patch);
        std::vector<TrainingVariable> variables{{setup.ti_values, setup.categorical}};
        if (setup.secondary) variables.push_back({setup.secondary->ti_values, false});
        cache->spectra = training_image_spectra(variables, cache->plans, ti);
        cell.cache = std::move(cache);
    });
    return *cell.cache;
}

std::vector<double> screened_patch_costs(const QuiltingSetup& setup, std::span<const CostTerm> terms,
                                         std::uint64_t n_best) {
    const FftCache& cache = quilting_fft_cache(setup);
    const Size3& ti = setup.ti_dims;
    const Size3& patch = setup.geometry.patch;
    std::vector<TemplateEntry> entries;
    for (const CostTerm& t : terms) entries.push_back({t.values, t.weights, t.inv_range, t.array});
    FftScratch scratch;
    const std::vector<double> approx =
        fft_overlap_errors(cache.spectra, cache.plans, ti, patch, entries, scratch);

    // Only valid positions may set the cut-off; a cheap invalid one would push it too low and drop
    // positions that are needed.
    std::vector<double> kept;
    for (std::size_t p = 0; p < approx.size(); ++p)
        if (setup.valid_positions[p]) kept.push_back(approx[p]);
    const std::size_t k = std::min<std::size_t>(kept.size(), n_best);
    // Without this return, a zero n_best or a setup with no valid position would read before the
    // start of kept.
    if (k == 0) return std::vector<double>(approx.size(), std::numeric_limits<double>::infinity());
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k - 1), kept.end(),
                     total_order_less);
    const double q = kept[k - 1];

    // The bound on how far the transforms' rounding can move a cost.
    double beta = 0;
    // Each term adds its total weight times its largest plausible squared difference, at least 1.
    // With weights summing to 2, inv_range 0.2, half_range 10 and far 5, the scale is max(1, 4, 1)
    // = 4 and the term adds 8 before the factor 1e-7.
    for (const CostTerm& t : terms) {
        double w = 0, far = 0;
        const ChannelSpectra& s = cache.spectra[t.array];
        for (std::size_t i = 0; i < t.values.size(); ++i) {
            if (std::isnan(t.values[i])) continue;
            if (t.weights[i] > 0) w += t.weights[i];
            far = std::max(far, std::fabs(t.values[i] - s.centre));
        }
        double scale = 1;
        if (!s.categorical) {
            const double a = s.half_range * t.inv_range, b = far * t.inv_range;
            scale = std::max({1.0, a * a, b * b});
        }
        beta += scale * w;
    }
    beta *= 1e-7;
    // If no approximation is off by more than beta, the k positions at or below q cost at most q +
    // beta exactly. Any position that cheap is approximated at no more than q + 2 * beta, so the
    // margin has to be doubled.
    const double threshold = q + 2 * beta;

    const PreparedTerms prepared = prepare(terms, ti, patch);
    const auto arrays = setup_arrays(setup);
    const std::uint64_t cx = ti[0] - patch[0] + 1, cy = ti[1] - patch[1] + 1;
    std::vector<double> out(approx.size(), std::numeric_limits<double>::infinity());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, approx.size()), [&](const auto& r) {
        for (std::size_t p = r.begin(); p < r.end(); ++p) {
            // Written as a negated comparison so that a NaN approximation is dropped as well.
            if (!setup.valid_positions[p] || !(approx[p] <= threshold)) continue;
            // Undoes the position numbering. With cx = 24, cy = 19 and an image 30 wide, p = 50
            // gives x0 = 2, y0 = 2, z0 = 0 and base 2 + 30 * 2 = 62.
            const std::uint64_t x0 = p % cx, y0 = (p / cx) % cy, z0 = p / (cx * cy);
            out[p] = exact_cost(terms, prepared, arrays, x0 + ti[0] * (y0 + ti[1] * z0));
        }
    });
    return out;
}

}  // namespace orvanta::simulation
