/*
 * Builds the SNESIM model from training images and prepares the search trees a target lattice
 * needs. Model building checks the options, cuts continuous images into classes and makes one
 * offset template per multigrid level. Preparation then groups the targets by training image and
 * rounded anisotropy, carries the templates into image cells through each group's matrix, and
 * builds one tree per group and level. Trees are kept in a cache inside the model, guarded by its
 * mutex, so a later call with the same groups reuses them. Memory is estimated and checked before
 * any tree is built.
 */
#include "orvanta/simulation/snesim_model.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"

namespace orvanta::simulation {

namespace {

constexpr std::uint64_t kMaxLevels = 16;
// The largest 32-bit unsigned value; an estimate above it is refused before building.
constexpr std::uint64_t kMaxTreeNodes = 4294967295u;

std::string number_list(std::span<const double> v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + plain_number(v[i]);
    return s + "]";
}

// Both helpers stop at UINT64_MAX, so an estimate that overflows still fails the limit checks
// instead of wrapping to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Gives the images one common layout; the list must not be empty. Categorical images get equally
// long proportions, so 2 and 3 categories both become 3 with a 0 added. Continuous images get the
// overall minimum and maximum.
void harmonize_training_images(std::vector<TrainingImage>& images) {
    for (std::size_t i = 1; i < images.size(); ++i)
        if (images[i].is_categorical() != images[0].is_categorical())
            throw SimulationError::invalid_parameters(
                "training images 0 and " + std::to_string(i) +
                " differ in kind; give all categorical or all continuous images");
    if (images[0].is_categorical()) {
        std::size_t k = 0;
        for (const auto& im : images) k = std::max(k, im.proportions.size());
        for (auto& im : images) im.proportions.resize(k, 0.0);
    } else {
        double lo = images[0].min_value, hi = images[0].max_value;
        for (const auto& im : images) {
            lo = std::min(lo, im.min_value);
            hi = std::max(hi, im.max_value);
        }
        for (auto& im : images) {
            im.min_value = lo;
            im.max_value = hi;
        }
    }
}

}  // namespace

// Takes the quartiles of the pooled data by linear interpolation. The values {1, 2, 3, 4} give
// positions 0.75, 1.5 and 2.25 and cutoffs 1.75, 2.5 and 3.25.
std::vector<double> default_snesim_cutoffs(std::span<const TrainingImage> images) {
    std::uint64_t total = 0;
    for (const auto& im : images) total += im.data_cells.size();
    check_working_memory(total * 8, "the default cutoffs of " + std::to_string(total) + " training values");
    std::vector<double> s;
    s.reserve(total);
    for (const auto& im : images)
        for (std::uint32_t c : im.data_cells) s.push_back(im.values()[c]);
    std::sort(s.begin(), s.end());
    std::vector<double> out;
    if (s.empty()) return out;
    for (double p : {0.25, 0.5, 0.75}) {
        const double d = static_cast<double>(s.size() - 1) * p;
        const double lo = std::floor(d), hi = std::ceil(d);
        const double a = s[static_cast<std::size_t>(lo)], b = s[static_cast<std::size_t>(hi)];
        const double q = s.size() == 1 ? s[0] : a + (d - lo) * (b - a);
        // A cutoff equal to the smallest value would leave class 0 empty, and a repeated one would
        // leave an empty class between. {0, 0, 0, 4} has quartiles 0, 0 and 1, so only 1 is kept.
        if (!(q > s[0])) continue;
        if (!out.empty() && out.back() == q) continue;
        out.push_back(q);
    }
    return out;
}

std::vector<CellOffset> build_snesim_level_template(std::uint64_t level, std::span<const CellOffset> base,
                                                    std::uint64_t template_size,
                                                    const std::array<std::uint64_t, 3>& extents) {
    std::vector<CellOffset> t;
    if (level == 0) {
        t.assign(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min<std::uint64_t>(base.size(), template_size)));
    } else {
        // Coarser levels keep up to half the template as unscaled near offsets and fill the rest
        // with offsets multiplied by 2^level. Size 6 at level 1 takes 3 near ones, then up to 3
        // doubled ones.
        const std::uint64_t h = std::min<std::uint64_t>(base.size(), template_size / 2);
        t.assign(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(h));
        // The cap keeps the shift within a signed 64-bit integer.
        const std::int64_t s = std::int64_t{1} << std::min<std::uint64_t>(level, 62);
        for (const CellOffset& o : base) {
            if (t.size() >= template_size) break;
            const std::int64_t d[3] = {o.dx * s, o.dy * s, o.dz * s};
            bool inside = true;
            // An offset as long as the image along an axis can never have both ends inside it.
            for (int a = 0; a < 3; ++a)
                if (static_cast<std::uint64_t>(std::abs(d[a])) >= extents[a]) inside = false;
            if (!inside) continue;
            const CellOffset scaled{static_cast<std::int32_t>(d[0]), static_cast<std::int32_t>(d[1]),
                                    static_cast<std::int32_t>(d[2])};
            // Only the near half needs searching: distinct base offsets stay distinct when scaled
            // by one factor.
            if (std::find(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(h), scaled) !=
                t.begin() + static_cast<std::ptrdiff_t>(h))
                continue;
            t.push_back(scaled);
        }
    }
    // Shortest first, with ties settled by dx, dy, dz, so the order is fixed for given offsets.
    // The value simulation relies on it when it takes the leading offsets of level 0 as the
    // nearest.
    std::sort(t.begin(), t.end(), [](const CellOffset& a, const CellOffset& b) {
        const auto sq = [](const CellOffset& o) {
            return std::int64_t{o.dx} * o.dx + std::int64_t{o.dy} * o.dy + std::int64_t{o.dz} * o.dz;
        };
        const std::int64_t la = sq(a), lb = sq(b);
        if (la != lb) return la < lb;
        if (a.dx != b.dx) return a.dx < b.dx;
        if (a.dy != b.dy) return a.dy < b.dy;
        return a.dz < b.dz;
    });
    return t;
}

// Collects one base list of offsets around the origin and derives the n_levels + 1 templates from
// it, indexed by level.
std::vector<std::vector<CellOffset>> build_level_templates(const std::array<std::uint64_t, 3>& extents,
                                                           std::uint64_t template_size,
                                                           std::uint64_t n_levels) {
    // Unit cells on an unrotated lattice, so the identity frame measures offsets in cells.
    TargetLattice unit;
    for (int a = 0; a < 3; ++a) unit.grid.count[a] = std::max<std::uint64_t>(extents[a], 1);
    const Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // Exceeds the length of any offset within the extents, so the search below ends even when a
    // small image cannot supply the wanted number.
    const double limit = static_cast<double>(unit.grid.count[0]) + static_cast<double>(unit.grid.count[1]) +
                         static_cast<double>(unit.grid.count[2]);
    // Scaled offsets can be dropped as too long or as duplicates, so the base aims at twice the
    // template size.
    const double wanted = 2.0 * static_cast<double>(template_size);
    CellTemplate cells;
    // Radii run 1, 1.5, 2.25 and so on, each rebuilding the whole list.
    for (double r = 1;; r *= 1.5) {
        cells = build_cell_template(unit, identity, r);
        if (static_cast<double>(cells.offsets.size()) >= wanted || r > limit) break;
    }
    std::vector<CellOffset> base;
    base.reserve(cells.offsets.size());
    for (const auto& o : cells.offsets) base.push_back({o.di, o.dj, o.dk});
    std::vector<std::vector<CellOffset>> out;
    for (std::uint64_t level = 0; level <= n_levels; ++level)
        out.push_back(build_snesim_level_template(level, base, template_size, unit.grid.count));
    return out;
}

// Leaves `model.images` categorical in both cases: continuous images are replaced by their classed
// versions, and the originals move into `model.continuous`. The images are harmonized first
// because the default cutoffs and the later steps need them all of one kind.
SnesimModel build_snesim_model(std::vector<TrainingImage> images, SnesimOptions options) {
    if (images.empty()) throw SimulationError::invalid_parameters("give at least one training image");
    harmonize_training_images(images);
    SnesimModel model;
    if (!images[0].is_categorical()) {
        std::vector<double> cutoffs = options.cutoffs ? *options.cutoffs : default_snesim_cutoffs(images);
        // The negated comparison also rejects NaN. An empty list is allowed and gives a single
        // class.
        for (std::size_t i = 0; i < cutoffs.size(); ++i)
            if (!std::isfinite(cutoffs[i]) || (i > 0 && !(cutoffs[i] > cutoffs[i - 1])))
                throw SimulationError::invalid_parameters("cutoffs " + number_list(cutoffs) +
                                                          " must be finite and strictly ascending");
        std::vector<TrainingImage> classed = classify_training_images(images, cutoffs);
        const std::size_t classes = cutoffs.size() + 1;
        SnesimContinuous cont;
        // One list per image and class, plus a last entry, at index images.size(), that pools the
        // images.
        cont.class_cells.assign(images.size() + 1, std::vector<std::vector<ClassCell>>(classes));
        for (std::size_t i = 0; i < images.size(); ++i)
            for (std::uint32_t c : images[i].data_cells) {
                const double v = images[i].values()[c];
                // upper_bound puts a value equal to a cutoff in the class above it, as for the
                // hard data.
                const auto cls = static_cast<std::size_t>(
                    std::upper_bound(cutoffs.begin(), cutoffs.end(), v) - cutoffs.begin());
                cont.class_cells[i][cls].push_back({static_cast<std::uint32_t>(i), c});
            }
        for (std::size_t cls = 0; cls < classes; ++cls) {
            auto& pooled = cont.class_cells[images.size()][cls];
            for (std::size_t i = 0; i < images.size(); ++i)
                pooled.insert(pooled.end(), cont.class_cells[i][cls].begin(), cont.class_cells[i][cls].end());
            // Refusing an empty pooled class is what lets the value simulation fall back on the
            // pool without checking it.
            if (pooled.empty())
                throw SimulationError::invalid_parameters("class " + std::to_string(cls) + " of cutoffs " +
                                                          number_list(cutoffs) +
                                                          " holds no value of the training images");
        }
        // The moves come last, since the loops above still read both the cutoffs and the images.
        cont.cutoffs = std::move(cutoffs);
        cont.images = std::move(images);
        images = std::move(classed);
        // Run again because the classed images need proportions of one common length as well.
        harmonize_training_images(images);
        model.continuous = std::move(cont);
    }
    if (!(std::isfinite(options.angle_step) && options.angle_step > 0))
        throw SimulationError::invalid_parameters("angle_step is " + plain_number(options.angle_step) +
                                                  "; it must be a finite number of degrees above 0");
    if (options.template_size < 1)
        throw SimulationError::invalid_parameters("template_size must be at least 1");
    if (options.n_levels > kMaxLevels)
        throw SimulationError::invalid_parameters("n_levels is " + std::to_string(options.n_levels) +
                                                  "; at most " + std::to_string(kMaxLevels));
    if (options.min_replicates < 1)
        throw SimulationError::invalid_parameters("min_replicates must be at least 1");
    // A servo of 1 would divide by zero in the factor below.
    if (!(options.servo >= 0 && options.servo < 1))
        throw SimulationError::invalid_parameters("servo is " + plain_number(options.servo) +
                                                  "; it must be in [0, 1)");
    const std::size_t k = images[0].proportions.size();
    if (options.target_proportions) {
        const auto& t = *options.target_proportions;
        if (t.size() != k)
            throw SimulationError::invalid_parameters(
                "give " + std::to_string(k) +
                " target proportions, one per category of the training image, got " +
                std::to_string(t.size()));
        double sum = 0;
        for (double p : t) {
            if (!(p >= 0 && p <= 1))
                throw SimulationError::invalid_parameters("target proportion " + plain_number(p) +
                                                          " is outside [0, 1]");
            sum += p;
        }
        // Allows for rounding in the given decimals, such as three shares of 0.3333333.
        if (!(std::fabs(sum - 1) <= 1e-6))
            throw SimulationError::invalid_parameters("target proportions sum to " + plain_number(sum) +
                                                      "; they must sum to 1");
        // The factor grows steeply towards 1: a servo of 0.5 gives 1 and 0.8 gives 4. The
        // correction exists only when targets are given and the servo is above 0.
        if (options.servo > 0) model.servo = SnesimServo{t, options.servo / (1 - options.servo)};
    }
    // The largest size per axis over the images, as one set of templates serves them all.
    std::array<std::uint64_t, 3> extent{1, 1, 1};
    for (const auto& im : images)
        for (int a = 0; a < 3; ++a) extent[a] = std::max(extent[a], im.dims[a]);
    model.templates = build_level_templates(extent, options.template_size, options.n_levels);
    model.images = std::move(images);
    model.options = std::move(options);
    return model;
}

// Applies the matrix to each offset and rounds to the nearest cell, halves upwards: 1.5 becomes 2
// and -1.5 becomes -1. Order and length are kept, even if two offsets land on the same cell,
// because position t must still match offset t on the lattice.
std::vector<CellOffset> transform_template(std::span<const CellOffset> templ, const ClassMatrix& m) {
    const ClassMatrix identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (m == identity) return {templ.begin(), templ.end()};
    // Converting a NaN or out-of-range double to an integer is undefined, so these cases are
    // settled first.
    const auto clamp = [](double v) -> std::int32_t {
        if (std::isnan(v)) return 0;
        if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
        if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(v);
    };
    std::vector<CellOffset> out;
    out.reserve(templ.size());
    for (const CellOffset& g : templ) {
        const double x = g.dx, y = g.dy, z = g.dz;
        out.push_back({clamp(std::floor(m[0] * x + m[1] * y + m[2] * z + 0.5)),
                       clamp(std::floor(m[3] * x + m[4] * y + m[5] * z + 0.5)),
                       clamp(std::floor(m[6] * x + m[7] * y + m[8] * z + 0.5))});
    }
    return out;
}

std::uint64_t estimate_search_tree_nodes(const TrainingImage& image, std::uint64_t k,
                                         std::span<const CellOffset> templ) {
    return estimate_tree_nodes(image.dims, image.data_cells.size(), k, templ);
}

namespace {

// Identifies a template class by its image and its six rounded parameters as bit patterns.
// Integers give the map a strict order; which order does not matter, as classes are numbered by
// first appearance.
struct ClassKey {
    std::uint32_t image;
    std::array<std::uint64_t, 6> bits;
    auto operator<=>(const ClassKey&) const = default;
};

// Adding 0.0 turns -0.0 into +0.0, which would otherwise differ in bits.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v + 0.0); }

// Rounds to a multiple of the step and, with `wrap`, brings the result into [0, 360). With step
// 15, -10 rounds to -15 and wraps to 345; with step 5, 358 rounds to 360 and wraps to 0.
double round_angle(double a, double step, bool wrap) {
    double r = std::round(a / step) * step;
    if (wrap) {
        r = std::fmod(r, 360.0);
        if (r < 0) r += 360.0;
    }
    return r + 0.0;  // one zero for both signs, so keys compare bitwise
}

std::string anisotropy_text(std::uint64_t node, const SnesimAnisotropy& a) {
    return "the anisotropy of target " + std::to_string(node) + " is angles " + number_list(a.angles) +
           ", ratios " + number_list(a.ratios) + ", scale " + plain_number(a.scale) +
           "; give finite angles and ratios and scales above 0";
}

// Gives the matrix that carries an offset in lattice cells to one in training image cells. If the
// angles match the grid's rotation and the cells are cubes, an affinity of {2, 1, 1} turns dx = 4
// into 2.
ClassMatrix class_matrix(const core::BlockGrid& grid, const std::array<double, 3>& angles,
                         const std::array<double, 3>& affinity) {
    const core::Mat3 rc = core::grid_rotation_matrix(angles[0], angles[1], angles[2]);
    const core::Mat3 rl = grid.rotation_matrix();
    // M = C^-1 · D · Rc^T · Rl · C
    ClassMatrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            // Summing over rows j of both matrices forms the product with Rc transposed.
            for (int j = 0; j < 3; ++j) s += rc[j * 3 + r] * rl[j * 3 + c];
            const double v = s * grid.size[c] / affinity[r] / grid.size[r];
            // Rounding residue becomes exactly 0, since matrices are later compared exactly with
            // the identity and with cached ones.
            m[r * 3 + c] = std::fabs(v) < 1e-9 ? 0.0 : v;
        }
    return m;
}

}  // namespace

// Assigns each target a template class and supplies the trees of each class. Zones pick the
// training image, with image 0 used when none are given. The order is checks, grouping, memory
// estimate, then building, so bad input or an excessive estimate throws before the cache is
// changed.
SnesimClasses prepare_snesim_classes(const SnesimModel& model, const TargetLattice& lattice,
                                     std::optional<std::span<const SnesimAnisotropy>> anisotropy,
                                     std::optional<std::span<const std::uint32_t>> zones,
                                     std::uint64_t budget, std::span<const std::uint64_t> hard_nodes) {
    const std::uint64_t n = count_grid_targets(lattice);
    const std::uint64_t images = model.images.size();
    if (zones) {
        if (zones->size() != n)
            throw SimulationError::invalid_parameters("give one zone per target, " + std::to_string(n) +
                                                      ", got " + std::to_string(zones->size()));
        for (std::uint32_t z : *zones)
            if (z >= images)
                throw SimulationError::invalid_parameters(
                    "zone " + std::to_string(z) + " has no training image; there are " +
                    std::to_string(images) + " (zones 0 to " + std::to_string(images - 1) + ")");
    }
    if (anisotropy && anisotropy->size() != n)
        throw SimulationError::invalid_parameters("give one local anisotropy per target, " +
                                                  std::to_string(n) + ", got " +
                                                  std::to_string(anisotropy->size()));
    // In floating point: a count of targets whose byte count wraps in 64 bits would pass as small.
    check_working_memory(saturating_u64(static_cast<double>(n) * 5),
                         "template classes of " + std::to_string(n) + " targets");
    SnesimClasses out;
    out.node_class.resize(n);
    std::vector<TemplateClass> classes;
    const auto zone = [&](std::uint64_t i) -> std::uint32_t { return zones ? (*zones)[i] : 0; };
    if (!anisotropy) {
        // Classes are numbered by first appearance, so zones {2, 0, 2} give node classes {0, 1,
        // 0}. An image that no target uses gets no class and no trees.
        std::vector<std::int64_t> index_of(images, -1);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint32_t z = zone(i);
            if (index_of[z] < 0) {
                index_of[z] = static_cast<std::int64_t>(classes.size());
                classes.push_back({z, {1, 0, 0, 0, 1, 0, 0, 0, 1}});
            }
            out.node_class[i] = static_cast<std::uint32_t>(index_of[z]);
        }
    } else {
        const double step = model.options.angle_step;
        // The angle step in radians also serves as the step of the logarithm of the affinities. At
        // 10 degrees it is about 0.1745, so an affinity of 1.1 rounds to exp(0.1745), about 1.19.
        const double u = step * std::numbers::pi / 180.0;
        // On a single layer the last two angles and the third affinity are fixed, so differences
        // in them do not split classes.
        const bool flat = lattice.grid.count[2] == 1;
        std::vector<std::array<double, 6>> keys(n);
        // Bad targets are only marked in the parallel loop. The serial loop below throws, so the
        // error names the lowest bad target however the threads ran. Bytes let the threads write
        // neighbouring entries independently.
        std::vector<std::uint8_t> bad(n, 0);
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const auto& r) {
            for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
                const SnesimAnisotropy& a = (*anisotropy)[i];
                bool ok = a.ratios[0] > 0 && a.ratios[1] > 0 && a.scale > 0 && std::isfinite(a.scale) &&
                          std::isfinite(a.ratios[0]) && std::isfinite(a.ratios[1]);
                for (double g : a.angles) ok = ok && std::isfinite(g);
                if (!ok) {
                    bad[i] = 1;
                    continue;
                }
                const auto affine = [&](double v) { return std::exp(std::round(std::log(v) / u) * u); };
                keys[i] = {round_angle(a.angles[0], step, true),
                           flat ? 0.0 : round_angle(a.angles[1], step, false),
                           flat ? 0.0 : round_angle(a.angles[2], step, true),
                           affine(a.scale * a.ratios[0]),
                           affine(a.scale),
                           flat ? 1.0 : affine(a.scale * a.ratios[1])};
            }
        });
        // Filled serially in target order, which makes the class numbers independent of the
        // parallel loop above.
        std::map<ClassKey, std::uint32_t> seen;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (bad[i]) throw SimulationError::invalid_parameters(anisotropy_text(i, (*anisotropy)[i]));
            ClassKey key{zone(i), {}};
            for (int j = 0; j < 6; ++j) key.bits[j] = bits_of(keys[i][j]);
            // The candidate number is the next free index and is stored only when the key is new,
            // so a matrix is computed once per class.
            auto [it, fresh] = seen.try_emplace(key, static_cast<std::uint32_t>(classes.size()));
            if (fresh)
                classes.push_back({key.image, class_matrix(lattice.grid, {keys[i][0], keys[i][1], keys[i][2]},
                                                           {keys[i][3], keys[i][4], keys[i][5]})});
            out.node_class[i] = it->second;
        }
    }
    out.hard.assign(n, 0);
    // Nodes beyond the lattice are ignored.
    for (std::uint64_t node : hard_nodes)
        if (node < n) out.hard[node] = 1;

    const std::uint64_t k = model.categories();
    const std::size_t levels = model.templates.size();
    SnesimTreeCache& cache = *model.tree_cache;
    // Held until the function returns, so calls on the same model wait for each other, including
    // while trees are built.
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto suffix = [&] {
        return std::string("; ") +
               (anisotropy ? "widen angle_step (now " + plain_number(model.options.angle_step) +
                                 ") for fewer template classes, "
                           : "") +
               "lower template_size (now " + std::to_string(model.options.template_size) +
               ") or n_levels (now " + std::to_string(model.options.n_levels) +
               "), or use a smaller training image";
    };
    std::vector<std::vector<std::vector<CellOffset>>> templates(classes.size());
    std::vector<std::vector<std::uint64_t>> need(classes.size());
    std::uint64_t memory = 0;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        const TrainingImage& image = model.images[classes[c].image];
        for (std::size_t l = 0; l < levels; ++l) {
            templates[c].push_back(transform_template(model.templates[l], classes[c].matrix));
            const std::uint64_t nodes = estimate_search_tree_nodes(image, k, templates[c][l]);
            if (nodes > kMaxTreeNodes)
                throw SimulationError::invalid_parameters(
                    "a search tree may need " + std::to_string(nodes) + " nodes, more than the " +
                    std::to_string(kMaxTreeNodes) + " it can hold" + suffix());
            // Bytes estimated for one tree: 8 per node and category. They are kept per class and
            // level so that cached trees can be left out of the later check.
            need[c].push_back(sat_mul(sat_mul(nodes, k), 8));
            memory = sat_add(memory, need[c].back());
        }
    }
    // Compares the trees of all classes with the budget, cached ones included, so the outcome does
    // not depend on earlier calls. A budget of 0 sets no limit.
    if (budget != 0 && memory > budget) {
        const MemoryFigures f = memory_figures(static_cast<double>(memory), static_cast<double>(budget));
        throw SimulationError::invalid_parameters("the search trees of " + std::to_string(classes.size()) +
                                                  " template classes may need " + f.need + " of memory but " +
                                                  f.limit + " is available" + suffix());
    }

    std::vector<SharedTrees> trees(classes.size());
    const auto same = [](const TemplateClass& a, const TemplateClass& b) {
        if (a.image != b.image) return false;
        for (int j = 0; j < 9; ++j)
            if (!(a.matrix[j] == b.matrix[j])) return false;
        return true;
    };
    // Holds one (class, level) pair per tree to build. The levels of a class stand next to each
    // other in ascending order, which the regrouping after the build relies on.
    std::vector<std::pair<std::size_t, std::size_t>> jobs;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        for (const auto& [cached, shared] : cache.entries)
            if (same(cached, classes[c])) {
                trees[c] = shared;
                break;
            }
        if (!trees[c])
            for (std::size_t l = 0; l < levels; ++l) jobs.emplace_back(c, l);
    }
    // The budget is the caller's; the memory that exists is checked whatever the budget.
    std::uint64_t fresh = 0;
    // Only trees that must be built now count here; reused ones already occupy their memory.
    for (const auto& [c, l] : jobs) fresh = sat_add(fresh, need[c][l]);
    check_working_memory(
        fresh, "building the search trees of " + std::to_string(classes.size()) + " template classes");
    std::vector<SearchTree> built(jobs.size());
    // Each job writes its own slot of `built`, so the loop needs no further lock.
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t j) {
        const auto [c, l] = jobs[j];
        const TrainingImage& image = model.images[classes[c].image];
        built[j] = build_search_tree(image.codes(), image.dims, k, templates[c][l]);
    });
    // Gathers `levels` consecutive trees into one shared list per class, so that index l is again
    // the tree of level l.
    for (std::size_t j = 0; j < jobs.size();) {
        const std::size_t c = jobs[j].first;
        auto list = std::make_shared<std::vector<SearchTree>>();
        for (std::size_t l = 0; l < levels; ++l) list->push_back(std::move(built[j + l]));
        trees[c] = std::move(list);
        j += levels;
    }
    // The cache keeps just the classes of this call. Trees of dropped classes live on as long as
    // an earlier result still shares them.
    cache.entries.clear();
    for (std::size_t c = 0; c < classes.size(); ++c) {
        cache.entries.emplace_back(classes[c], trees[c]);
        // Pushed in class order, so the numbers in `node_class` index this list.
        out.classes.push_back({classes[c].image, classes[c].matrix, trees[c]});
    }
    return out;
}

// Counts the classes cached by the latest completed preparation. It takes the cache lock and so
// waits while another call is building trees.
std::uint64_t template_class_count(const SnesimModel& model) {
    std::lock_guard<std::mutex> lock(model.tree_cache->mutex);
    return model.tree_cache->entries.size();
}

}  // namespace orvanta::simulation
