/*
 * Computes on block models that carry one class code per row: smoothing by majority vote,
 * absorbing small connected units into their surroundings, and distances to the nearest block of
 * another class. The first two find neighbours through the grid, with cell_rows turning a cell
 * into its rows for each layout, and let nothing cross from one domain to another. The distances
 * ignore the grid and query k-d trees of block centroids. Inputs are left as they are and results
 * come back as new vectors in row order. Row loops go through for_rows, where each index writes
 * only its own output slot.
 */
#include "orvanta/blocks/classes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {

namespace {

using core::BlockModel;
using Codes = std::span<const std::uint32_t>;
using Domains = std::optional<std::span<const std::uint32_t>>;

// Must run before any work: the loops index classes and domains by row without further checks.
// Absent domains mean the whole model is one domain.
void check_codes(const BlockModel& model, Codes classes, const Domains& domains) {
    if (classes.size() != model.row_count()) throw BlocksError::invalid_grid("one class per block");
    if (domains && domains->size() != classes.size()) throw BlocksError::invalid_grid("one domain per block");
}

// `f` may run on several threads at once and in any order, so it may write only what belongs to
// its index. Up to 1024 indices stay in one piece.
template <class F>
void for_rows(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}

// (class, total) pairs in order of first appearance; windows hold few classes.
struct Votes {
    std::vector<std::pair<std::uint32_t, double>> items;
    void add(std::uint32_t c, double w) {
        for (auto& it : items)
            if (it.first == c) {
                it.second += w;
                return;
            }
        items.emplace_back(c, w);
    }
};

// Among the classes with the largest total, the row's own wins, else the smallest code. Totals 7:
// 2.0, 3: 2.0 and 5: 1.0 give 7 when own is 7, but 3 when own is 5. Comparing with `!=` is exact
// because m is one of the totals. Without votes the row keeps its class.
std::uint32_t majority(const Votes& votes, std::uint32_t own) {
    double m = 0.0;
    for (const auto& it : votes.items) m = std::max(m, it.second);
    std::optional<std::uint32_t> best;
    for (const auto& it : votes.items) {
        if (it.second != m) continue;
        if (it.first == own) return own;
        if (!best || it.first < *best) best = it.first;
    }
    return best ? *best : own;
}

}  // namespace

// Gives a half-open range of rows, empty when the cell holds no block, so callers can loop over it
// without a special case.
std::pair<std::uint64_t, std::uint64_t> cell_rows(const BlockModel& model, std::uint64_t cell) {
    const auto& layout = model.layout();
    if (std::holds_alternative<core::RegularLayout>(layout)) {
        if (cell < model.row_count()) return {cell, cell + 1};
        return {0, 0};
    }
    if (const auto* m = std::get_if<core::MaskedLayout>(&layout)) {
        // Needs `index` in ascending order; a row's number is its position there. With index 2, 5,
        // 9, cell 5 gives {1, 2}, while cell 6 lands on 9 and gives the empty range.
        auto it = std::lower_bound(m->index.begin(), m->index.end(), cell);
        if (it == m->index.end() || *it != cell) return {0, 0};
        const auto r = static_cast<std::uint64_t>(it - m->index.begin());
        return {r, r + 1};
    }
    const auto& s = std::get<core::SubblockedLayout>(layout);
    // Needs `parent` sorted, so that the sub-blocks of a cell are consecutive rows. With parents
    // 0, 0, 3, cell 0 gives {0, 2} and cell 1 the empty {2, 2}.
    auto [lo, hi] = std::equal_range(s.parent.begin(), s.parent.end(), cell);
    return {static_cast<std::uint64_t>(lo - s.parent.begin()), static_cast<std::uint64_t>(hi - s.parent.begin())};
}

// Window sizes count cells along each axis, with the row's own cell in the middle. Zero iterations
// return the classes unchanged.
std::vector<std::uint32_t> smooth_block_classes(const BlockModel& model, Codes classes,
                                                const std::array<std::uint64_t, 3>& window, std::uint64_t iterations,
                                                Domains domains) {
    check_codes(model, classes, domains);
    for (std::uint64_t w : window)
        if (w % 2 == 0) throw BlocksError::invalid_grid("window sizes must be odd");

    const core::BlockGrid& grid = model.grid();
    const std::size_t n = classes.size();
    std::vector<double> weights = model.volumes();
    const double cell_volume = grid.size[0] * grid.size[1] * grid.size[2];
    // A block votes with its share of a grid cell: one of eight equal sub-blocks weighs 0.125, so
    // a split cell counts as much as a whole one.
    for (double& w : weights) w /= cell_volume;

    // A half-width beyond the grid adds only cells outside it, so clamping changes nothing.
    std::array<std::int64_t, 3> half{};
    // A window of 5 reaches 2 cells each way; a window of 101 over 10 cells is cut from 50 to 10.
    for (int a = 0; a < 3; ++a)
        half[a] = static_cast<std::int64_t>(std::min<std::uint64_t>(window[a] / 2, grid.count[a]));
    // Signed copies, because the window's indices go below zero and must compare as negative.
    std::array<std::int64_t, 3> count{};
    for (int a = 0; a < 3; ++a) count[a] = static_cast<std::int64_t>(grid.count[a]);

    std::vector<std::uint32_t> current(classes.begin(), classes.end());
    // Every vote of a pass reads `current` and writes `next`, so the result does not depend on the
    // order in which rows are visited.
    std::vector<std::uint32_t> next(n);
    for (std::uint64_t pass = 0; pass < iterations; ++pass) {
        for_rows(n, [&](std::size_t r) {
            const auto ijk = grid.cell_ijk(model.row_cell(r));
            Votes votes;
            for (std::int64_t dk = -half[2]; dk <= half[2]; ++dk) {
                const std::int64_t k = static_cast<std::int64_t>(ijk[2]) + dk;
                if (k < 0 || k >= count[2]) continue;
                for (std::int64_t dj = -half[1]; dj <= half[1]; ++dj) {
                    const std::int64_t j = static_cast<std::int64_t>(ijk[1]) + dj;
                    if (j < 0 || j >= count[1]) continue;
                    for (std::int64_t di = -half[0]; di <= half[0]; ++di) {
                        const std::int64_t i = static_cast<std::int64_t>(ijk[0]) + di;
                        if (i < 0 || i >= count[0]) continue;
                        const auto [lo, hi] = cell_rows(model, grid.linear_index(i, j, k));
                        for (std::uint64_t q = lo; q < hi; ++q) {
                            if (domains && (*domains)[q] != (*domains)[r]) continue;
                            votes.add(current[q], weights[q]);
                        }
                    }
                }
            }
            // The window includes the row itself, so its own class is always among the votes.
            next[r] = majority(votes, current[r]);
        });
        // A pass that changes nothing is a fixed point: further passes would repeat it.
        const bool unchanged = next == current;
        // Swapped before the test so that `current` is the newest pass on either way out; `next`
        // is fully overwritten by the following pass.
        current.swap(next);
        if (unchanged) break;
    }
    return current;
}

namespace {

// Rows of the cells around a row's parent cell (its own cell included), the row itself excluded.
class Neighbours {
public:
    // Connectivity 6 keeps 7 offsets and 26 keeps 27, as the zero offset is in both: sub-blocks
    // that share a parent cell are neighbours too. Other values act as 6, so the caller checks
    // them first.
    Neighbours(const BlockModel& model, std::uint64_t connectivity) : model_(model), grid_(model.grid()) {
        for (int dk = -1; dk <= 1; ++dk)
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di)
                    if (connectivity == 26 || std::abs(di) + std::abs(dj) + std::abs(dk) <= 1)
                        offsets_.push_back({di, dj, dk});
    }

    // Calls `f` once for each other row in the surrounding cells. Adjacency is by parent cell, so
    // every sub-block of an adjacent cell counts, wherever it lies in that cell.
    template <class F>
    void each(std::uint64_t r, F&& f) const {
        const auto ijk = grid_.cell_ijk(model_.row_cell(r));
        for (const auto& o : offsets_) {
            std::uint64_t idx[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                const std::int64_t v = static_cast<std::int64_t>(ijk[a]) + o[a];
                if (v < 0 || v >= static_cast<std::int64_t>(grid_.count[a])) inside = false;
                // A negative v wraps to a huge number here, but `inside` is then false and the
                // index is never used.
                idx[a] = static_cast<std::uint64_t>(v);
            }
            if (!inside) continue;
            const auto [lo, hi] = cell_rows(model_, grid_.linear_index(idx[0], idx[1], idx[2]));
            for (std::uint64_t q = lo; q < hi; ++q)
                if (q != r) f(q);
        }
    }

private:
    // Held by reference: the model must outlive this object.
    const BlockModel& model_;
    const core::BlockGrid& grid_;
    std::vector<std::array<int, 3>> offsets_;
};

}  // namespace

// Flood fill first splits the rows into units of one class and domain. Then, smallest first, each
// unit below the minimum takes the class with the most volume around it and merges with the
// adjacent units of that class. Every merge leaves fewer units, so the loop ends. The minimum is a
// volume or a number of rows, as `by_volume` says.
std::vector<std::uint32_t> remove_small_block_units(const BlockModel& model, Codes classes, UnitMinimum minimum,
                                                    std::uint64_t connectivity, Domains domains) {
    check_codes(model, classes, domains);
    if (connectivity != 6 && connectivity != 26) throw BlocksError::invalid_grid("connectivity must be 6 or 26");
    // Written as a negated condition so that NaN is refused too. A minimum of 0 is allowed and
    // changes nothing, since no total lies below it.
    if (minimum.by_volume && !(std::isfinite(minimum.value) && minimum.value >= 0.0))
        throw BlocksError::invalid_grid("min volume must be finite and not negative");

    const std::size_t n = classes.size();
    const Neighbours neighbours(model, connectivity);
    const std::vector<double> volumes = model.volumes();
    auto same_domain = [&](std::uint64_t a, std::uint64_t b) { return !domains || (*domains)[a] == (*domains)[b]; };

    // Units are numbered densely in order of their smallest row, so a unit's number orders as its id.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> unit_of(n, kNone);
    std::uint32_t units = 0;
    // An explicit stack rather than recursion, as one unit may span the whole model.
    std::vector<std::uint64_t> stack;
    for (std::uint64_t start = 0; start < n; ++start) {
        if (unit_of[start] != kNone) continue;
        const std::uint32_t u = units++;
        unit_of[start] = u;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t r = stack.back();
            stack.pop_back();
            neighbours.each(r, [&](std::uint64_t q) {
                // Rows are marked when pushed, not when popped, so none enters the stack twice.
                if (unit_of[q] == kNone && classes[q] == classes[r] && same_domain(q, r)) {
                    unit_of[q] = u;
                    stack.push_back(q);
                }
            });
        }
    }

    // From here on `members` and `total` hold good only for a unit that is its own root in `link`;
    // a merged unit's list is empty and its total out of date.
    std::vector<std::vector<std::uint64_t>> members(units);
    std::vector<double> total(units, 0.0);
    for (std::uint64_t r = 0; r < n; ++r) {
        members[unit_of[r]].push_back(r);
        total[unit_of[r]] += minimum.by_volume ? volumes[r] : 1.0;
    }
    std::vector<std::uint32_t> link(units);
    for (std::uint32_t u = 0; u < units; ++u) link[u] = u;
    // Follows links to the surviving unit, shortening the path on the way: with 4 to 3 to 2,
    // find(4) links 4 straight to 2. `unit_of` keeps the first numbering, so a row's present unit
    // is find(unit_of[row]).
    auto find = [&](std::uint32_t u) {
        while (link[u] != u) {
            link[u] = link[link[u]];
            u = link[u];
        }
        return u;
    };

    // Ordered by total, then unit number, so the smallest unit goes first and ties are settled the
    // same way on every run.
    std::set<std::pair<double, std::uint32_t>> queue;
    // Set exactly while {total[u], u} is in the queue; both must change together.
    std::vector<char> queued(units, 0);
    for (std::uint32_t u = 0; u < units; ++u)
        if (total[u] < minimum.value) {
            queue.emplace(total[u], u);
            queued[u] = 1;
        }

    std::vector<std::uint32_t> current(classes.begin(), classes.end());
    // A row is already noted in this round when its stamp equals the current one, which saves
    // clearing n entries per round. Rounds count from 1, so 0 means not yet seen.
    std::vector<std::uint64_t> seen_stamp(n, 0);
    std::uint64_t stamp = 0;
    std::vector<std::uint64_t> noted;
    std::vector<std::pair<std::uint32_t, double>> class_volume;
    std::vector<std::uint32_t> merge;
    while (!queue.empty()) {
        const std::uint32_t u = queue.begin()->second;
        queue.erase(queue.begin());
        queued[u] = 0;
        ++stamp;
        noted.clear();
        class_volume.clear();
        for (std::uint64_t x : members[u]) {
            neighbours.each(x, [&](std::uint64_t o) {
                // A neighbour may touch many rows of the unit, yet its volume must count once.
                // Neighbours of the same class and domain belong to the unit itself.
                if (!same_domain(o, x) || current[o] == current[x] || seen_stamp[o] == stamp) return;
                seen_stamp[o] = stamp;
                noted.push_back(o);
                auto it = std::find_if(class_volume.begin(), class_volume.end(),
                                       [&](const auto& cv) { return cv.first == current[o]; });
                if (it == class_volume.end())
                    class_volume.emplace_back(current[o], volumes[o]);
                else
                    it->second += volumes[o];
            });
        }
        // Nothing of another class in its domain adjoins this unit, so it stays below the minimum
        // and is not queued again.
        if (noted.empty()) continue;

        // The largest volume wins and a tie goes to the smaller code: classes 5 and 2 with 3.0
        // each give 2. Whole neighbouring blocks are counted, not the area of contact.
        std::uint32_t chosen = class_volume.front().first;
        double best = class_volume.front().second;
        for (const auto& [c, v] : class_volume)
            if (v > best || (v == best && c < chosen)) {
                chosen = c;
                best = v;
            }

        // All adjacent units of the chosen class join, not just one, since they now connect
        // through this unit. This keeps touching rows of one class and domain in a single unit,
        // which the neighbour test above relies on.
        merge.assign(1, u);
        for (std::uint64_t o : noted)
            if (current[o] == chosen) merge.push_back(find(unit_of[o]));
        std::sort(merge.begin(), merge.end());
        merge.erase(std::unique(merge.begin(), merge.end()), merge.end());

        // Must come before the merge, which may empty members[u] or add rows to it that already
        // have the class.
        for (std::uint64_t x : members[u]) current[x] = chosen;
        // The unit with the most rows survives, so the shorter lists are the ones copied; a row
        // that moves ends in a list at least twice as long.
        std::uint32_t root = merge.front();
        for (std::uint32_t v : merge)
            if (members[v].size() > members[root].size()) root = v;
        // The queue finds entries by total, so they must go before the totals change; the root's
        // own entry goes as well.
        for (std::uint32_t v : merge)
            if (queued[v]) {
                queue.erase({total[v], v});
                queued[v] = 0;
            }
        for (std::uint32_t v : merge) {
            if (v == root) continue;
            link[v] = root;
            members[root].insert(members[root].end(), members[v].begin(), members[v].end());
            // Swapping with an empty vector gives the memory back, which clear() need not do.
            std::vector<std::uint64_t>().swap(members[v]);
            total[root] += total[v];
        }
        // The merged unit may still be too small and then waits its turn under its new total.
        if (total[root] < minimum.value) {
            queue.emplace(total[root], root);
            queued[root] = 1;
        }
    }
    return current;
}

// Up to this many classes, the trees hold the complement of each class.
constexpr std::size_t kComplementClasses = 4;

// Distances run between centroids, not block faces. With a target, each row is measured to the
// nearest block on the other side, negative inside the target when `is_signed`: centroids at x =
// 5, 15, 25 with classes 1, 1, 2 and target 1 give -20, -10, 10. Without a target, `is_signed` has
// no effect. Rows with no such block get NaN.
std::vector<double> class_contact_distances(const BlockModel& model, Codes classes, std::optional<std::uint32_t> target,
                                            bool is_signed) {
    if (classes.size() != model.row_count()) throw BlocksError::invalid_grid("one class per block");
    const std::size_t n = classes.size();
    const std::vector<core::Vec3> centroids = model.centroids();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // An empty set gives no tree, which callers turn into NaN. A BlocksError passes as it is;
    // other errors are turned into one.
    auto build = [&](const std::vector<double>& xyz) -> std::optional<KdTree> {
        if (xyz.empty()) return std::nullopt;
        try {
            return KdTree(xyz);
        } catch (const BlocksError&) {
            throw;
        } catch (const Error& e) {
            throw BlocksError::invalid_grid(e.what());
        }
    };
    auto nearest = [&](const KdTree& tree, const core::Vec3& p) {
        // One buffer per thread, reused between queries, so concurrent rows do not share it.
        thread_local std::vector<KdHit> hits;
        const double q[3] = {p[0], p[1], p[2]};
        try {
            tree.nearest(q, 1, hits);
        } catch (const KdTreeReach&) {
            throw BlocksError::invalid_grid("model: blocks lie too far apart: their squared distances overflow");
        }
        return hits.empty() ? kNaN : std::sqrt(hits.front().d2);
    };

    std::vector<double> out(n, kNaN);
    if (target) {
        std::vector<double> in_xyz, out_xyz;
        for (std::size_t r = 0; r < n; ++r) {
            auto& dst = classes[r] == *target ? in_xyz : out_xyz;
            dst.insert(dst.end(), centroids[r].begin(), centroids[r].end());
        }
        const std::optional<KdTree> in_tree = build(in_xyz);
        const std::optional<KdTree> out_tree = build(out_xyz);
        const double s = is_signed ? -1.0 : 1.0;
        for_rows(n, [&](std::size_t r) {
            if (classes[r] == *target)
                out[r] = out_tree ? s * nearest(*out_tree, centroids[r]) : kNaN;
            else
                out[r] = in_tree ? nearest(*in_tree, centroids[r]) : kNaN;
        });
        return out;
    }

    std::vector<std::uint32_t> distinct(classes.begin(), classes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Position of each row's class among the sorted distinct codes: classes 7, 3, 7 give slots 1,
    // 0, 1.
    std::vector<std::uint32_t> slot(n);
    for (std::size_t r = 0; r < n; ++r)
        slot[r] = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), classes[r]) -
                                             distinct.begin());
    // With few classes, one tree per class over all other classes answers each row in one query; with
    // many, one tree per class and a query per other class keep memory at one copy of the centroids.
    // Both give the exact nearest centroid of another class.
    const bool complement = distinct.size() <= kComplementClasses;
    // As complements, k classes store each centroid k - 1 times, so at most three times at the
    // limit of four; otherwise each is stored once.
    std::vector<std::vector<double>> xyz(distinct.size());
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < distinct.size(); ++c)
            if ((complement && c != slot[r]) || (!complement && c == slot[r]))
                xyz[c].insert(xyz[c].end(), centroids[r].begin(), centroids[r].end());
    std::vector<std::optional<KdTree>> trees(distinct.size());
    for_rows(distinct.size(), [&](std::size_t c) {
        trees[c] = build(xyz[c]);
        // Frees the coordinates as soon as their tree exists, so that they do not pile up beside
        // the trees.
        std::vector<double>().swap(xyz[c]);
    });
    for_rows(n, [&](std::size_t r) {
        if (complement) {
            // With a single class its complement is empty, there is no tree, and every row gets
            // NaN.
            out[r] = trees[slot[r]] ? nearest(*trees[slot[r]], centroids[r]) : kNaN;
            return;
        }
        double best = kNaN;
        for (std::size_t c = 0; c < trees.size(); ++c) {
            if (c == slot[r] || !trees[c]) continue;
            const double d = nearest(*trees[c], centroids[r]);
            // The NaN test lets the first distance in, as `d < best` is false while best is NaN.
            if (std::isnan(best) || d < best) best = d;
        }
        out[r] = best;
    });
    return out;
}

}  // namespace orvanta::blocks
