/*
 * Groups samples by k-means, on rows of numbers or on sets of labels from several realizations,
 * and prepares the features that such clustering works on. Columns are standardized first;
 * neighbour lists built from the coordinates then let the two feature builders mix each sample
 * with its surroundings. Both kinds of clustering go through one Lloyd routine, which sees its
 * data only through a small space type. Random numbers come from a counter stream that the caller
 * passes by reference, so the order of calls on it decides the result. Parallel loops fill
 * separate slots, while sums that affect a choice are taken serially.
 */
#include "orvanta/eda/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/error.hpp"
#include "orvanta/base/kdtree.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

// Starting label that no real cluster index should equal, so the first assignment always counts as
// a change.
constexpr std::uint32_t kNoCluster = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxUpdates = 100;
constexpr int kRestarts = 10;

// Each index writes only its own output slot, so results do not depend on the number of workers.
template <class F>
void parallel_rows(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}

// Seeding by k-means++ then Lloyd rounds over `space`, which gives the row count, centres made from a
// row or from the members of a cluster, and the distance of a row to a centre.
template <class Space>
KmeansRun lloyd(const Space& space, std::size_t k, CounterStream& stream) {
    using Centre = typename Space::Centre;
    // Needs at least one row and k of at least 1. Seeding takes exactly one draw per centre, k in
    // all, so a run moves the stream on by the same amount whatever the data.
    const std::size_t n = space.rows();
    std::vector<Centre> centres;
    centres.reserve(k);
    centres.push_back(space.centre_of_row(uniform_index(stream.draw(), n)));
    std::vector<double> d(n);
    parallel_rows(n, [&](std::size_t i) { d[i] = space.distance(i, centres[0]); });
    while (centres.size() < k) {
        const double u = stream.draw();
        double w = 0;
        // Added in row order on one thread, because rounding that varied with the workers could
        // change which row is chosen.
        for (double v : d) w += v;
        // The last row is the fallback when no running sum passes the target, as happens if the
        // distances add up to infinity.
        std::size_t next = n - 1;
        if (w > 0) {
            const double target = u * w;
            double running = 0;
            for (std::size_t j = 0; j < n; ++j) {
                running += d[j];
                // Picks a row with probability proportional to its distance from the nearest
                // centre so far. With distances 0, 1, 3 and u = 0.5 the target is 2, the running
                // sums are 0, 1, 4, and row 2 is taken. The strict comparison keeps rows at
                // distance zero from being picked.
                if (running > target) {
                    next = j;
                    break;
                }
            }
        } else {
            // Every row lies on a centre already, so one is drawn evenly, reusing u to keep to one
            // draw per centre.
            next = uniform_index(u, n);
        }
        centres.push_back(space.centre_of_row(next));
        const Centre& c = centres.back();
        parallel_rows(n, [&](std::size_t i) { d[i] = std::min(d[i], space.distance(i, c)); });
    }

    std::vector<std::uint32_t> labels(n, kNoCluster), previous(n);
    std::vector<double> dist(n);
    for (std::size_t updates = 0;;) {
        previous = labels;
        parallel_rows(n, [&](std::size_t i) {
            std::uint32_t best = 0;
            double best_d = space.distance(i, centres[0]);
            for (std::size_t c = 1; c < k; ++c) {
                const double dc = space.distance(i, centres[c]);
                // Strict, so a tie goes to the centre with the lowest index.
                if (dc < best_d) {
                    best_d = dc;
                    best = static_cast<std::uint32_t>(c);
                }
            }
            labels[i] = best;
            dist[i] = best_d;
        });
        // Unchanged labels would give the same members again. Leaving here, before any update,
        // keeps the distances consistent with the labels.
        if (labels == previous) break;
        std::vector<std::vector<std::uint32_t>> members(k);
        // Filled serially in ascending row order, so the sums behind each centre round the same
        // way on every run.
        for (std::size_t i = 0; i < n; ++i) members[labels[i]].push_back(static_cast<std::uint32_t>(i));
        for (std::size_t c = 0; c < k; ++c) {
            if (!members[c].empty()) {
                centres[c] = space.centre_of_members(members[c]);
                continue;
            }
            // An empty cluster is moved onto the row farthest from its assigned centre. Averaging
            // no members would divide by zero.
            std::size_t far = 0;
            for (std::size_t i = 1; i < n; ++i)
                if (dist[i] > dist[far]) far = i;
            centres[c] = space.centre_of_row(far);
            // Zeroing the distance steers a second empty cluster in the same round to a different
            // row.
            dist[far] = 0;
        }
        // On reaching the limit the loop ends without another assignment, so the labels are those
        // found before the last update.
        if (++updates == kMaxUpdates) break;
    }
    KmeansRun run;
    run.objective = 0;
    for (double v : dist) run.objective += v;
    run.labels = std::move(labels);
    return run;
}

struct RowSpace {
    using Centre = std::vector<double>;
    const Matrix& x;
    std::size_t rows() const { return x.rows; }
    Centre centre_of_row(std::size_t i) const { return Centre(x.row(i), x.row(i) + x.cols); }
    // The mean of the member rows. The list must not be empty, which lloyd ensures by handling
    // empty clusters itself.
    Centre centre_of_members(const std::vector<std::uint32_t>& members) const {
        Centre c(x.cols, 0.0);
        for (std::uint32_t i : members)
            for (std::size_t j = 0; j < x.cols; ++j) c[j] += x.at(i, j);
        for (double& v : c) v /= static_cast<double>(members.size());
        return c;
    }
    // Squared Euclidean distance, left without a root: the nearest centre is the same, and both
    // the seeding weights and the objective are meant to be squared distances.
    double distance(std::size_t i, const Centre& c) const {
        const double* r = x.row(i);
        double s = 0;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const double t = r[j] - c[j];
            s += t * t;
        }
        return s;
    }
};

// Positions as one-hot vectors of their labels, never stored: a distance needs R lookups.
struct OneHotSpace {
    using Centre = ConsensusCentre;
    const LabelMatrix& l;
    std::size_t rows() const { return l.positions; }
    Centre centre_of_row(std::size_t p) const {
        Centre c;
        c.entries.assign(l.realizations * l.k, 0.0);
        for (std::size_t r = 0; r < l.realizations; ++r) c.entries[r * l.k + l.at(p, r)] = 1.0;
        // Each realization contributes a single 1, so the squared length of a row equals the
        // number of realizations.
        c.norm2 = static_cast<double>(l.realizations);
        return c;
    }
    Centre centre_of_members(const std::vector<std::uint32_t>& members) const { return one_hot_centroid(l, members); }
    double distance(std::size_t p, const Centre& c) const {
        const std::uint32_t* row = l.labels.data() + p * l.realizations;
        double t = 0;
        for (std::size_t r = 0; r < l.realizations; ++r) t += c.entries[r * l.k + row[r]];
        // Expands the squared distance as |x|^2 - 2 x.c + |c|^2, where |x|^2 is the number of
        // realizations. With 3 realizations and a centre made from a row that agrees in 2 of them,
        // this is 3 - 4 + 3 = 2. Rounding can take the result just under zero, hence the floor.
        return std::max(static_cast<double>(l.realizations) - 2 * t + c.norm2, 0.0);
    }
};

}  // namespace

double CounterStream::draw() noexcept {
    ++counter_;
    // Shifting a 64-bit word right by 11 leaves 53 bits, which a double holds exactly; scaling by
    // 2^-53 puts the draw in [0, 1).
    return static_cast<double>(random::item_seed(key_, counter_) >> 11) * 0x1.0p-53;
}

std::size_t uniform_index(double u, std::size_t n) noexcept {
    const double product = std::floor(u * static_cast<double>(n));
    std::size_t i = 0;
    // Converting a double of 2^64 or more to an integer is undefined, so such products are set to
    // the maximum first.
    if (product >= 18446744073709551616.0) i = std::numeric_limits<std::size_t>::max();
    else if (product > 0) i = static_cast<std::size_t>(product);
    // u = 0.5 and n = 5 give index 2. The product can round up to n when u is close to 1, so the
    // index is held to n - 1; n must not be zero, or that bound wraps.
    return std::min(n - 1, i);
}

Matrix standardize_columns(std::span<const std::vector<double>> columns, std::span<const std::size_t> indices) {
    Matrix z;
    z.rows = indices.size();
    z.cols = columns.size();
    z.data.resize(z.rows * z.cols);
    const double m = static_cast<double>(indices.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::vector<double>& col = columns[c];
        double sum = 0;
        for (std::size_t i : indices) sum += col[i];
        const double mean = sum / m;
        double ss = 0;
        for (std::size_t i : indices) ss += (col[i] - mean) * (col[i] - mean);
        const double variance = ss / m;
        // A constant column has zero variance. Dividing by 1 turns it into zeros instead of NaN.
        // Otherwise values 1 and 3 become -1 and 1.
        const double sd = variance > 0 ? std::sqrt(variance) : 1.0;
        // Row p stands for sample indices[p], so later row numbers refer to the selection and not
        // to the original columns.
        for (std::size_t p = 0; p < indices.size(); ++p) z.data[p * z.cols + c] = (col[indices[p]] - mean) / sd;
    }
    return z;
}

std::vector<std::vector<std::uint32_t>> spatial_neighbor_lists(std::span<const double> xyz, std::size_t m) {
    std::optional<KdTree> tree;
    try {
        tree.emplace(xyz);
    } catch (const Error& e) {
        throw EdaError::invalid_input(e.display());
    }
    const std::size_t n = xyz.size() / 3;
    std::vector<std::vector<std::uint32_t>> lists(n);
    // The sample itself is normally among its own nearest hits, so one extra is fetched; the guard
    // stops the largest m from wrapping to zero.
    const std::size_t fetch = m == std::numeric_limits<std::size_t>::max() ? m : m + 1;
    try {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& r) {
            std::vector<KdHit> hits;
            for (std::size_t p = r.begin(); p != r.end(); ++p) {
                const double q[3] = {xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]};
                hits.clear();
                tree->nearest(q, fetch, hits);
                // Removed by index, not by zero distance, so another sample at the same place
                // remains a neighbour.
                std::erase_if(hits, [&](const KdHit& h) { return h.index == p; });
                // Equal distances are ordered by index, giving the lists a fixed order that the
                // feature builders rely on when they take a prefix.
                std::stable_sort(hits.begin(), hits.end(), [](const KdHit& a, const KdHit& b) {
                    if (total_order_less(a.d2, b.d2)) return true;
                    if (total_order_less(b.d2, a.d2)) return false;
                    return a.index < b.index;
                });
                auto& list = lists[p];
                // A sample crowded out of its own hits by coincident ones leaves m + 1 others,
                // hence the cut; small data sets leave fewer than m.
                const std::size_t keep = std::min(m, hits.size());
                list.reserve(keep);
                for (std::size_t i = 0; i < keep; ++i) list.push_back(hits[i].index);
            }
        });
    } catch (const KdTreeReach&) {
        // An exception thrown in a worker is passed on by parallel_for to this thread, where it
        // can be caught.
        throw EdaError::invalid_input("coords lie too far apart: their squared distances overflow");
    }
    return lists;
}

Matrix autocorrelation_features(const Matrix& z, const std::vector<std::vector<std::uint32_t>>& lists,
                                std::span<const std::size_t> selected, std::size_t m) {
    Matrix f;
    f.rows = z.rows;
    f.cols = 2 * selected.size();
    f.data.resize(f.rows * f.cols);
    parallel_rows(z.rows, [&](std::size_t p) {
        const auto& list = lists[p];
        // The lists run from nearest to farthest, so the first m entries are the nearest ones. A
        // list without entries, or m = 0, would make the mean below 0 / 0.
        const std::size_t kn = std::min(list.size(), m);
        double* out = f.data.data() + p * f.cols;
        for (std::size_t s = 0; s < selected.size(); ++s) {
            const std::size_t c = selected[s];
            double sum = 0;
            for (std::size_t i = 0; i < kn; ++i) sum += z.at(list[i], c);
            // Each selected column yields a pair: the sample's own value, then its neighbours'
            // mean. A value of 1 with neighbours 2 and 4 gives 1 and 3.
            out[2 * s] = z.at(p, c);
            out[2 * s + 1] = sum / static_cast<double>(kn);
        }
    });
    return f;
}

Matrix dual_features(const Matrix& z, const std::vector<std::vector<std::uint32_t>>& lists,
                     std::span<const std::size_t> selected, std::size_t m) {
    Matrix f;
    f.rows = z.rows;
    f.cols = selected.size();
    f.data.resize(f.rows * f.cols);
    // Up to 2m spatial neighbours are candidates, of which the m most alike in the selected
    // columns are kept; the doubling saturates instead of wrapping.
    const std::size_t twice = m > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * m;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, z.rows, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<std::pair<double, std::uint32_t>> cand;
        for (std::size_t p = r.begin(); p != r.end(); ++p) {
            const auto& list = lists[p];
            const std::size_t nc = std::min(list.size(), twice);
            cand.clear();
            for (std::size_t i = 0; i < nc; ++i) {
                double d = 0;
                for (std::size_t c : selected) {
                    const double t = z.at(p, c) - z.at(list[i], c);
                    d += t * t;
                }
                cand.emplace_back(d, list[i]);
            }
            // Stable, so candidates equally alike keep their spatial order and the nearer one
            // survives the cut.
            std::stable_sort(cand.begin(), cand.end(),
                             [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
            cand.resize(std::min(cand.size(), m));
            // The sample joins after the cut, so it always counts and the mean never divides by
            // zero. With m = 1, own value 2 and neighbours 5 and 1, the squared differences are 9
            // and 1; the 1 is kept and the result is (1 + 2) / 2 = 1.5.
            cand.emplace_back(0.0, static_cast<std::uint32_t>(p));
            double* out = f.data.data() + p * f.cols;
            for (std::size_t s = 0; s < selected.size(); ++s) {
                double sum = 0;
                for (const auto& q : cand) sum += z.at(q.second, selected[s]);
                out[s] = sum / static_cast<double>(cand.size());
            }
        }
    });
    return f;
}

KmeansRun kmeans_once(const Matrix& x, std::size_t k, CounterStream& stream) {
    return lloyd(RowSpace{x}, k, stream);
}

std::vector<std::uint32_t> kmeans_best_of_ten(const Matrix& x, std::size_t k, CounterStream& stream) {
    KmeansRun kept = kmeans_once(x, k, stream);
    // A NaN objective would lose no comparison, so it is replaced by infinity and a later run with
    // a finite objective can take over.
    double best = std::isnan(kept.objective) ? std::numeric_limits<double>::infinity() : kept.objective;
    for (int i = 1; i < kRestarts; ++i) {
        KmeansRun run = kmeans_once(x, k, stream);
        // Runs follow one another because each continues the stream where the last stopped; on a
        // tie the earlier run stays.
        if (run.objective < best) {
            best = run.objective;
            kept = std::move(run);
        }
    }
    return std::move(kept.labels);
}

ConsensusCentre one_hot_centroid(const LabelMatrix& l, std::span<const std::uint32_t> members) {
    ConsensusCentre c;
    c.entries.assign(l.realizations * l.k, 0.0);
    for (std::uint32_t q : members)
        for (std::size_t r = 0; r < l.realizations; ++r) c.entries[r * l.k + l.at(q, r)] += 1.0;
    const double b = static_cast<double>(members.size());
    for (double& v : c.entries) {
        // Entries become the share of members with each label. Labels 0, 0, 0, 1 in one
        // realization give 0.75 and 0.25, and add 0.625 to the squared length stored for the
        // distance formula.
        v /= b;
        c.norm2 += v * v;
    }
    return c;
}

std::vector<std::uint32_t> consensus_kmeans(const LabelMatrix& l, std::size_t k, CounterStream& stream) {
    std::vector<std::uint32_t> kept;
    // Infinity suffices as a start, since one-hot distances are finite as long as centres are
    // averaged over members.
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kRestarts; ++i) {
        KmeansRun run = lloyd(OneHotSpace{l}, k, stream);
        if (run.objective < best) {
            best = run.objective;
            kept = std::move(run.labels);
        }
    }
    return kept;
}

}  // namespace orvanta::eda
