/*
 * Turns a trained model and hard data into random categories or values on the nodes of a target
 * lattice, and summarises many such realizations. The two entry functions check their inputs,
 * place the data on nodes, prepare the template classes once and then run the realizations, which
 * share those prepared inputs. A realization starts from the hard codes and walks a seeded path,
 * so a code drawn at one node conditions the nodes visited after it. Continuous models run that
 * categorical pass first, then walk the same path again and copy a training value of the drawn
 * class into each node. Random streams derive from the realization's seed, with separate items for
 * the two passes.
 */
#include "orvanta/simulation/snesim.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"

namespace orvanta::simulation {

namespace {

// Neighbours of lattice nodes by cell offset, with the node's (i, j, k) computed once.
struct NodeGrid {
    // Held by reference, so the lattice must outlive this object.
    const TargetLattice& lattice;
    std::array<std::int64_t, 3> count;

    explicit NodeGrid(const TargetLattice& l)
        : lattice(l),
          count{static_cast<std::int64_t>(l.grid.count[0]), static_cast<std::int64_t>(l.grid.count[1]),
                static_cast<std::int64_t>(l.grid.count[2])} {}

    // The triple is signed so that adding an offset may go below zero, which `at` then detects.
    std::array<std::int64_t, 3> ijk(std::uint64_t node) const {
        const auto c = lattice.grid.cell_ijk(node_cell(lattice, node));
        return {static_cast<std::int64_t>(c[0]), static_cast<std::int64_t>(c[1]),
                static_cast<std::int64_t>(c[2])};
    }

    // Returns the node at p + o, or nothing when that cell lies outside the grid or is not active.
    // With counts (4, 3, 2), p = (1, 2, 0) and o = (1, 0, 1) the cell is 2 + 4 * (2 + 3 * 1) = 22.
    // With an active list the node is the cell's position in that list, and the binary search
    // needs the list ascending.
    std::optional<std::uint64_t> at(const std::array<std::int64_t, 3>& p, const CellOffset& o) const {
        const std::int64_t i = p[0] + o.dx, j = p[1] + o.dy, k = p[2] + o.dz;
        if (i < 0 || i >= count[0] || j < 0 || j >= count[1] || k < 0 || k >= count[2]) return std::nullopt;
        const auto cell = static_cast<std::uint64_t>(i + count[0] * (j + count[1] * k));
        if (!lattice.active) return cell;
        const auto& a = *lattice.active;
        const auto it = std::lower_bound(a.begin(), a.end(), cell);
        if (it == a.end() || *it != cell) return std::nullopt;
        return static_cast<std::uint64_t>(it - a.begin());
    }
};

// Walks the categories in code order, skipping zeros; the last positive one when rounding runs past.
std::uint8_t draw_category(const std::vector<double>& p, double u, double sum) {
    // Scaling u by the sum lets p be unnormalised. For p = {0.2, 0, 0.8} and u = 0.6, x starts at
    // 0.6, drops to 0.4 after category 0, and 0.4 < 0.8 picks category 2.
    double x = u * sum;
    std::optional<std::size_t> last;
    for (std::size_t c = 0; c < p.size(); ++c) {
        if (p[c] == 0) continue;
        last = c;
        if (x < p[c]) return static_cast<std::uint8_t>(c);
        x -= p[c];
    }
    // With p all zero this gives 0; the callers draw only when the sum is positive.
    return static_cast<std::uint8_t>(last.value_or(0));
}

double sum_of(const std::vector<double>& p) {
    double s = 0;
    for (double v : p) s += v;
    return s;
}

SoftRows normalize_soft_rows(std::span<const std::optional<std::vector<double>>> rows, std::uint64_t nodes,
                             std::uint64_t k) {
    if (rows.size() != nodes)
        throw SimulationError::invalid_parameters("give one row of soft probabilities per target, " +
                                                  std::to_string(nodes) + ", got " +
                                                  std::to_string(rows.size()));
    // Checked before the allocations: 8 bytes per probability and 1 presence byte per target.
    check_working_memory(nodes * (k * 8 + 1), "soft probabilities of " + std::to_string(nodes) + " targets");
    SoftRows out;
    out.rows.assign(nodes * k, 0.0);
    out.present.assign(nodes, 0);
    for (std::uint64_t i = 0; i < nodes; ++i) {
        // An absent row keeps its zeros and `present` 0, which makes the simulation skip the soft
        // step at that node.
        if (!rows[i]) continue;
        const auto& r = *rows[i];
        double sum = 0;
        bool ok = r.size() == k;
        for (double v : r) {
            ok = ok && std::isfinite(v) && v >= 0;
            sum += v;
        }
        // Written as !(sum > 0) so that a NaN sum fails too. An empty row cannot pass either,
        // since its sum is 0.
        if (!ok || !(sum > 0))
            throw SimulationError::invalid_parameters("soft probabilities must be " + std::to_string(k) +
                                                      " finite, non-negative values, not all zero");
        // A row {2, 6} is stored as {0.25, 0.75}.
        for (std::uint64_t c = 0; c < k; ++c) out.rows[i * k + c] = r[c] / sum;
        out.present[i] = 1;
    }
    return out;
}

std::vector<std::uint64_t> hard_node_list(const HardCategories& hard) {
    std::vector<std::uint64_t> out;
    out.reserve(hard.nodes.size());
    for (const auto& [node, code] : hard.nodes) out.push_back(node);
    return out;
}

}  // namespace

// With target {0.3, 0.7}, counts {5, 5} and factor 1 the corrections are {-0.2, 0.2}: a category
// above its target share is pushed down, one below it is pushed up.
bool servo_corrections(const SnesimServo& servo, std::span<const std::uint64_t> counts,
                       std::span<double> corr) {
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    if (total == 0) return false;
    for (std::size_t c = 0; c < counts.size(); ++c)
        corr[c] =
            (servo.target[c] - static_cast<double>(counts[c]) / static_cast<double>(total)) * servo.factor;
    return true;
}

void apply_servo_correction(std::span<double> p, std::span<const double> corr) {
    // The exact test works because callers divide p by its sum first, and a lone non-zero entry
    // divided by itself is exactly 1.
    for (double v : p)
        if (v == 1) return;
    // The result is not renormalised and may be all zero, so callers sum it again before drawing.
    for (std::size_t c = 0; c < p.size(); ++c) p[c] = std::max(p[c] + corr[c], 0.0);
}

// Sorts the located data by node and lets each run of equal nodes vote for one code. Codes index
// the count arrays unchecked, so callers must pass codes below model.categories().
HardCategories place_hard_categories(const SnesimModel& model, const TargetLattice& lattice,
                                     std::span<const variogram::Point3> points,
                                     std::span<const std::uint64_t> codes,
                                     std::optional<std::span<const double>> values) {
    struct Placed {
        std::uint64_t node;
        std::uint64_t code;
        double distance;
        std::size_t datum;
    };
    const core::Mat3 r = lattice.grid.rotation_matrix();
    std::vector<Placed> placed;
    for (std::size_t d = 0; d < points.size(); ++d) {
        const auto located = lattice.grid.locate(r, {points[d][0], points[d][1], points[d][2]});
        // Data outside the grid are dropped without an error, as are data on inactive cells
        // further down.
        if (!located) continue;
        std::uint64_t node = located->cell;
        if (lattice.active) {
            const auto& a = *lattice.active;
            const auto it = std::lower_bound(a.begin(), a.end(), node);
            if (it == a.end() || *it != node) continue;
            node = static_cast<std::uint64_t>(it - a.begin());
        }
        const auto& f = located->fraction;
        // Squared distance from the cell centre in fractions of a cell, so a long cell side weighs
        // no more than a short one.
        const double dist =
            (f[0] - 0.5) * (f[0] - 0.5) + (f[1] - 0.5) * (f[1] - 0.5) + (f[2] - 0.5) * (f[2] - 0.5);
        placed.push_back({node, codes[d], dist, d});
    }
    // Makes the data of one node adjacent for the run scan and yields `nodes` in ascending order.
    // Being stable, it keeps the input order within a node, so the sums below add up in a fixed
    // order.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.node < b.node; });
    HardCategories out;
    const std::uint64_t k = model.categories();
    if (values) out.values.assign(count_grid_targets(lattice), std::nan(""));
    std::vector<std::uint64_t> count(k);
    std::vector<double> nearest(k);
    for (std::size_t s = 0; s < placed.size();) {
        std::size_t e = s;
        while (e < placed.size() && placed[e].node == placed[s].node) ++e;
        std::fill(count.begin(), count.end(), 0);
        std::fill(nearest.begin(), nearest.end(), INFINITY);
        for (std::size_t i = s; i < e; ++i) {
            ++count[placed[i].code];
            nearest[placed[i].code] = std::min(nearest[placed[i].code], placed[i].distance);
        }
        // Starting from a code that occurs in this run keeps count[best] above zero, so the mean
        // below has at least one datum.
        std::uint64_t best = placed[s].code;
        for (std::uint64_t c = 0; c < k; ++c) {
            if (count[c] == 0) continue;
            // Codes {1, 1, 0} give 1 by majority. With codes {2, 0} the counts tie and the datum
            // nearer the centre wins; at equal distance the smaller code 0 does.
            if (count[c] > count[best] || (count[c] == count[best] && nearest[c] < nearest[best]) ||
                (count[c] == count[best] && nearest[c] == nearest[best] && c < best))
                best = c;
        }
        out.nodes.emplace_back(placed[s].node, static_cast<std::uint8_t>(best));
        if (values) {
            // Averages only the data of the winning class, so the value agrees with the node's
            // code. Values 4 and 6 in class 1 and 1 in class 0 give class 1 and value 5.
            double sum = 0;
            std::uint64_t m = 0;
            for (std::size_t i = s; i < e; ++i)
                if (placed[i].code == best) {
                    sum += (*values)[placed[i].datum];
                    ++m;
                }
            out.values[placed[s].node] = sum / static_cast<double>(m);
        }
        s = e;
    }
    return out;
}

std::vector<std::uint8_t> simulate_snesim_realization(const SnesimModel& model, const TargetLattice& lattice,
                                                      const HardCategories& hard, const SoftRows* soft,
                                                      const SnesimClasses& classes, std::uint64_t seed_k) {
    const std::uint64_t n = count_grid_targets(lattice);
    const std::uint64_t k = model.categories();
    const std::uint64_t top = model.options.n_levels;
    // The loop below draws for every node it meets without testing for hard data, so
    // `classes.hard` must flag the same nodes as `hard.nodes`; a hard node on the path would be
    // redrawn and counted twice.
    const SharedPath path = build_shared_path(lattice, top, seed_k, classes.hard);
    std::vector<std::uint8_t> codes(n, kNoCode);
    std::vector<std::uint64_t> counts(k, 0);
    // Hard codes go in before the walk, so they condition the first draws and count towards the
    // shares the servo compares with its target.
    for (const auto& [node, code] : hard.nodes) {
        codes[node] = code;
        ++counts[code];
    }
    // Item 1 drives the categories and item 2 the values in simulate_snesim_values, which keeps
    // the two passes on separate streams.
    Rng rng(random::item_seed(seed_k, 1));
    const NodeGrid grid(lattice);
    LookupScratch scratch;
    std::vector<std::uint8_t> event;
    std::vector<double> p(k), corr(k, 0.0);
    const SnesimServo* servo = model.servo ? &*model.servo : nullptr;

    const auto apply_servo = [&](bool active) {
        if (active) apply_servo_correction(p, corr);
    };

    for (std::uint32_t node : path.path) {
        const auto ijk = grid.ijk(node);
        // The node's level selects both the template and the tree, which must match: position t of
        // the event refers to offset t of that tree's template.
        const std::uint8_t level =
            multigrid_level(static_cast<std::uint64_t>(ijk[0]), static_cast<std::uint64_t>(ijk[1]),
                            static_cast<std::uint64_t>(ijk[2]), top);
        const auto& templ = model.templates[level];
        event.resize(templ.size());
        for (std::size_t t = 0; t < templ.size(); ++t) {
            const auto other = grid.at(ijk, templ[t]);
            // Outside the grid, inactive and not yet simulated all read as kNoCode.
            event[t] = other ? codes[*other] : kNoCode;
        }
        // Uses the shares before this node is drawn. While no node has a code this is false and
        // the probabilities stay uncorrected.
        const bool servo_on = servo && servo_corrections(*servo, counts, corr);
        const SnesimClass& cls = classes.classes[classes.node_class[node]];
        const SearchTree& tree = (*cls.trees)[level];
        const std::vector<double>& p0 = servo ? servo->target : model.images[cls.image].proportions;
        // One number per node, drawn before the lookup and reused at each depth tried and in the
        // fallback, so the stream advances equally whatever the data event holds.
        const double u = rng.unit53();
        const LookupResult found = lookup_data_event(tree, event, model.options.min_replicates, scratch);
        const double* soft_row = soft && soft->present[node] ? &soft->rows[node * k] : nullptr;
        std::optional<std::uint8_t> pick;
        // Goes from the last depth found back to the first and stops at the first one that leaves
        // a positive probability.
        for (std::size_t at = found.depths.size(); at-- > 0 && !pick;) {
            const std::uint32_t d = found.depths[at];
            const std::uint32_t* nc = &found.counts[at * k];
            // Scales each count by the ratio of the category's informed count in row 0 to that in
            // row d. A count of 10 with 100 in row 0 and 80 in row d becomes 12.5. A zero count
            // skips the division.
            for (std::uint64_t c = 0; c < k; ++c)
                p[c] = nc[c] == 0 ? 0.0
                                  : static_cast<double>(nc[c]) * tree.informed_counts[c] /
                                        tree.informed_counts[k * d + c];
            const double s0 = sum_of(p);
            // Needed before the servo, whose corrections are in units of proportions and whose
            // test looks for exactly 1.
            for (double& v : p) v /= s0;
            apply_servo(servo_on);
            // Multiplies by the soft probability over the prior share: p = 0.5 with soft 0.6 and
            // prior 0.3 becomes 1.0. A category with no prior share gets 0 instead of a division
            // by zero.
            if (soft_row)
                for (std::uint64_t c = 0; c < k; ++c) p[c] = p0[c] > 0 ? p[c] * soft_row[c] / p0[c] : 0.0;
            // Clipping and zero soft probabilities can remove every category; the loop then tries
            // the next depth.
            const double s = sum_of(p);
            if (s > 0) pick = draw_category(p, u, s);
        }
        // No depth gave a draw, so the tree's overall counts are used, with the servo but without
        // the soft row. If even these end at zero the code is 0.
        if (!pick) {
            for (std::uint64_t c = 0; c < k; ++c) p[c] = tree.counts[c];
            const double s0 = sum_of(p);
            for (double& v : p) v /= s0;
            apply_servo(servo_on);
            const double s = sum_of(p);
            pick = s > 0 ? draw_category(p, u, s) : 0;
        }
        codes[node] = *pick;
        ++counts[*pick];
    }
    return codes;
}

std::vector<double> simulate_snesim_values(const SnesimModel& model, const TargetLattice& lattice,
                                           const HardCategories& hard, const SnesimClasses& classes,
                                           std::uint64_t seed_k) {
    // Dereferenced unchecked: the model must be continuous.
    const SnesimContinuous& cont = *model.continuous;
    const std::vector<std::uint8_t> codes =
        simulate_snesim_realization(model, lattice, hard, nullptr, classes, seed_k);
    std::vector<double> values = hard.values;
    // NaN marks a node without a value yet. If `hard.values` is empty, this fills the whole vector
    // with NaN.
    values.resize(codes.size(), std::nan(""));
    // Built from the same arguments as in the categorical pass, so the nodes are visited in the
    // same order.
    const SharedPath path = build_shared_path(lattice, model.options.n_levels, seed_k, classes.hard);
    Rng rng(random::item_seed(seed_k, 2));
    const NodeGrid grid(lattice);
    const auto& level0 = model.templates[0];
    // Level templates are sorted by length, so these are the eight shortest offsets, or fewer when
    // the template is smaller.
    const std::span<const CellOffset> near(level0.data(), std::min<std::size_t>(8, level0.size()));
    std::vector<std::vector<CellOffset>> image_offsets;
    // Entry h of a class is near[h] carried into training image cells. The pairing by position is
    // what lets a lattice neighbour be compared with an image cell.
    for (const SnesimClass& c : classes.classes) image_offsets.push_back(transform_template(near, c.matrix));
    const double span = cont.images[0].max_value - cont.images[0].min_value;
    // Penalty for a neighbour with no training value: the squared full range. The images carry one
    // common range, so the first image's will do.
    const double outside = span * span;
    std::vector<std::pair<double, CellOffset>> neighbours;
    const std::size_t pooled = cont.images.size();

    for (std::uint32_t node : path.path) {
        const std::uint8_t c = codes[node];
        const std::uint32_t ci = classes.node_class[node];
        const SnesimClass& cls = classes.classes[ci];
        const auto* list = &cont.class_cells[cls.image][c];
        // The class may be absent from this zone's image. The last list pools all images, and the
        // model is refused if a pooled class is empty, so a cell can be drawn.
        if (list->empty()) list = &cont.class_cells[pooled][c];
        const auto ijk = grid.ijk(node);
        neighbours.clear();
        for (std::size_t h = 0; h < near.size(); ++h) {
            const auto other = grid.at(ijk, near[h]);
            if (other && !std::isnan(values[*other]))
                neighbours.emplace_back(values[*other], image_offsets[ci][h]);
        }
        const std::uint64_t r = list->size();
        const std::uint64_t draws = std::min<std::uint64_t>(32, r);
        // Stands as the choice when no neighbour has a value; otherwise it is candidate 0 below.
        ClassCell chosen = (*list)[rng.below_u64(r)];
        if (!neighbours.empty()) {
            double best = INFINITY;
            for (std::uint64_t j = 0; j < draws; ++j) {
                const ClassCell cand = j == 0 ? chosen : (*list)[rng.below_u64(r)];
                const TrainingImage& im = cont.images[cand.image];
                const auto& dims = im.dims;
                // Unpacks the cell index with x fastest: for dims (10, 5, 2), cell 73 is x = 3, y
                // = 7 % 5 = 2, z = 73 / 50 = 1.
                const auto cx = static_cast<std::int64_t>(cand.cell % dims[0]);
                const auto cy = static_cast<std::int64_t>((cand.cell / dims[0]) % dims[1]);
                const auto cz = static_cast<std::int64_t>(cand.cell / (dims[0] * dims[1]));
                double mismatch = 0;
                for (const auto& [v, o] : neighbours) {
                    const std::int64_t x = cx + o.dx, y = cy + o.dy, z = cz + o.dz;
                    const auto nx = static_cast<std::int64_t>(dims[0]),
                               ny = static_cast<std::int64_t>(dims[1]),
                               nz = static_cast<std::int64_t>(dims[2]);
                    double iv = NAN;
                    if (x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz)
                        iv = im.values()[static_cast<std::uint64_t>(x + nx * (y + ny * z))];
                    mismatch += std::isnan(iv) ? outside : (iv - v) * (iv - v);
                }
                // Candidate 0 sets the first score, and the strict comparison keeps the earlier
                // candidate on a tie.
                if (j == 0 || mismatch < best) {
                    best = mismatch;
                    if (j > 0) chosen = cand;
                }
            }
        }
        // Copied from a training cell, not interpolated, and seen as a neighbour value by the
        // nodes that follow.
        values[node] = static_cast<double>(cont.images[chosen.image].values()[chosen.cell]);
    }
    return values;
}

CategoricalSummaryData simulate_snesim_categorical(const SnesimModel& model, const TargetLattice& lattice,
                                                   const SnesimInputs& in, const KeepSelection& keep) {
    if (model.continuous)
        throw SimulationError::invalid_parameters(
            "the training images are continuous; simulate values instead");
    const std::uint64_t k = model.categories();
    if (in.points.size() != in.codes.size())
        throw SimulationError::invalid_parameters("one category per location");
    // Must come before the placement, which uses the codes as array indices.
    for (std::uint64_t c : in.codes)
        if (c >= k)
            throw SimulationError::invalid_parameters("category " + std::to_string(c) +
                                                      " is not in the training image, whose codes are 0 to " +
                                                      std::to_string(k - 1));
    const HardCategories hard = place_hard_categories(model, lattice, in.points, in.codes, std::nullopt);
    std::optional<SoftRows> soft;
    if (in.soft) soft = normalize_soft_rows(*in.soft, count_grid_targets(lattice), k);
    const SnesimClasses classes =
        prepare_snesim_classes(model, lattice, in.anisotropy, in.zones, in.budget, hard_node_list(hard));
    return summarize_snesim_categories(model, lattice, hard, soft ? &*soft : nullptr, classes, in.n, in.seed,
                                       keep);
}

CategoricalSummaryData summarize_snesim_categories(const SnesimModel& model, const TargetLattice& lattice,
                                                   const HardCategories& hard, const SoftRows* soft,
                                                   const SnesimClasses& classes, std::uint64_t n,
                                                   std::uint64_t seed, const KeepSelection& keep) {
    // Each realization depends only on its own seed derived from `seed` and r, not on the results
    // of other realizations.
    return run_categorical_summary(n, model.categories(), keep, [&](std::uint64_t r) {
        const auto codes =
            simulate_snesim_realization(model, lattice, hard, soft, classes, realization_seed(seed, r));
        return std::vector<std::uint64_t>(codes.begin(), codes.end());
    });
}

ContinuousSummaryData simulate_snesim_continuous(const SnesimModel& model, const TargetLattice& lattice,
                                                 const SnesimInputs& in, SummaryOptions options) {
    if (!model.continuous)
        throw SimulationError::invalid_parameters(
            "the training images are categorical; simulate categories instead");
    if (in.points.size() != in.values.size())
        throw SimulationError::invalid_parameters("one value per location");
    const auto& cutoffs = model.continuous->cutoffs;
    std::vector<std::uint64_t> classes_of;
    classes_of.reserve(in.values.size());
    for (double v : in.values) {
        if (!std::isfinite(v))
            throw SimulationError::invalid_parameters("data value " + plain_number(v) + " is not finite");
        // The class is the number of cutoffs not above v, the same rule that sorts the training
        // cells. With cutoffs {1, 2}, 0.5 is class 0, 1 is class 1 and 2.5 is class 2.
        classes_of.push_back(static_cast<std::uint64_t>(std::upper_bound(cutoffs.begin(), cutoffs.end(), v) -
                                                        cutoffs.begin()));
    }
    const HardCategories hard = place_hard_categories(model, lattice, in.points, classes_of, in.values);
    const SnesimClasses classes =
        prepare_snesim_classes(model, lattice, in.anisotropy, in.zones, in.budget, hard_node_list(hard));
    return run_continuous_summary(in.n, std::move(options), [&](std::uint64_t r) {
        return simulate_snesim_values(model, lattice, hard, classes, realization_seed(in.seed, r));
    });
}

}  // namespace orvanta::simulation
