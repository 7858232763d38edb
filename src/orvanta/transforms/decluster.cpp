/*
 * Computes weights that reduce the influence of crowded samples, along with the weighted mean they
 * give. The cell method counts samples per grid cell, repeats this for several shifted grid
 * origins and averages the results; the size scans rerun it for each candidate and compare the
 * means. The polygon method lays a regular grid of nodes over the samples' bounding box and
 * weights each sample by the number of nodes it is nearest to. Both scale the weights so that they
 * add up to the number of samples.
 */
#include "orvanta/transforms/decluster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <limits>

#include "orvanta/transforms/tree.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

std::int64_t saturating_floor(double q) noexcept {
    if (std::isnan(q)) return 0;
    const double f = std::floor(q);
    // Converting an out-of-range double to an integer is undefined, so both limits are tested
    // first. The upper test uses >= because 2^63 itself does not fit, while −2^63 does and may be
    // converted.
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

namespace {

// Open-addressing count table of cell keys; only lookups and the number of distinct keys are used.
class CellCounter {
  public:
    explicit CellCounter(std::size_t n) {
        // A power-of-two capacity lets a bit mask replace the modulo. At least twice as many slots
        // as samples leaves free ones, so probing ends as long as no more than n keys are added
        // between clears. For n = 100 the table has 256 slots.
        std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
        keys_.resize(cap);
        counts_.assign(cap, 0);
        mask_ = cap - 1;
    }
    void clear() {
        // A zero count marks a slot as free, so old keys can stay behind without being matched.
        std::fill(counts_.begin(), counts_.end(), 0u);
        distinct_ = 0;
    }
    // Slot of the key, inserted with count 0 when new; then counted once.
    std::size_t add(const std::array<std::int64_t, 3>& k) {
        // The arithmetic is unsigned because its overflow wraps, where signed overflow would be
        // undefined. The shifts bring high bits down to the low ones that the mask keeps.
        std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
        h ^= static_cast<std::uint64_t>(k[2]) * 0x165667B19E3779F9ull + (h >> 32);
        h ^= h >> 31;
        std::size_t s = h & mask_;
        while (counts_[s] != 0 && keys_[s] != k) s = (s + 1) & mask_;
        if (counts_[s] == 0) {
            keys_[s] = k;
            ++distinct_;
        }
        ++counts_[s];
        // The table does not grow or move entries, so the slot stays valid for count() until the
        // next clear().
        return s;
    }
    std::uint32_t count(std::size_t slot) const { return counts_[slot]; }
    std::size_t distinct() const { return distinct_; }

  private:
    std::vector<std::array<std::int64_t, 3>> keys_;
    std::vector<std::uint32_t> counts_;
    std::size_t mask_ = 0;
    std::size_t distinct_ = 0;
};

void check_samples(std::span<const Point3> coords, std::span<const double> values) {
    if (coords.empty()) throw TransformError::insufficient_data("no samples");
    if (values.size() != coords.size()) throw TransformError::invalid_parameters("length mismatch");
}

double weighted_mean(std::span<const double> w, std::span<const double> v) {
    double sw = 0.0, swv = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) swv += w[i] * v[i];
    for (double x : w) sw += x;
    return swv / sw;
}

}  // namespace

void check_cell_size(double cell_size, std::string_view name) {
    // The negated comparison also rejects NaN, which would pass a plain cell_size <= 0 test.
    if (!(cell_size > 0.0)) throw TransformError::invalid_parameters(std::string(name) + " must be > 0");
    // One infinite cell holds every sample at each origin, and its offsets (k / n × size) are not numbers.
    if (std::isinf(cell_size)) throw TransformError::invalid_parameters(std::string(name) + " must be finite");
}

DeclusteringResult cell_declustering_weights(std::span<const Point3> coords, std::span<const double> values,
                                             double cell_size, std::uint64_t n_offsets) {
    if (n_offsets == 0) throw TransformError::invalid_parameters("n_offsets must be > 0");
    check_samples(coords, values);
    check_cell_size(cell_size);
    const std::size_t n = coords.size();
    CellCounter counter(n);
    std::vector<std::size_t> slot(n);
    std::vector<double> total(n, 0.0);
    const double offsets = static_cast<double>(n_offsets);
    for (std::uint64_t o = 0; o < n_offsets; ++o) {
        // Origins are spread evenly over one cell and shift all three axes alike: size 10 with 4
        // offsets gives 0, 2.5, 5 and 7.5.
        const double d = (static_cast<double>(o) / offsets) * cell_size;
        counter.clear();
        for (std::size_t i = 0; i < n; ++i) {
            std::array<std::int64_t, 3> key;
            // Flooring keeps cells equally wide on both sides of zero, where truncation would
            // merge two. With size 10 and shift 2.5, x = 1 falls in cell −1 and x = 4 in cell 0.
            for (int a = 0; a < 3; ++a) key[a] = saturating_floor((coords[i][a] - d) / cell_size);
            slot[i] = counter.add(key);
        }
        // Counts are final only once every sample is added, hence the second pass. Each cell
        // shares a weight of 1 among its samples, and n / cells brings the sum to n. For x = 1, 2,
        // 15 and size 10, two cells give a factor of 1.5 and weights 0.75, 0.75 and 1.5.
        const double factor = static_cast<double>(n) / static_cast<double>(counter.distinct());
        for (std::size_t i = 0; i < n; ++i) {
            const double w = (1.0 / static_cast<double>(counter.count(slot[i]))) * factor;
            total[i] = w / offsets + total[i];
        }
    }
    DeclusteringResult r;
    // The mean has to be taken before the weights are moved out of total.
    r.mean = weighted_mean(total, values);
    r.weights = std::move(total);
    r.cell_size = cell_size;
    return r;
}

std::vector<double> collect_cell_declustering_runs(std::span<const Point3> coords, std::span<const double> values,
                                                   std::span<const double> sizes, std::uint64_t n_offsets) {
    std::vector<double> out;
    out.reserve(sizes.size());
    // Input checks happen inside each run, so an empty size list returns an empty result without
    // looking at the samples.
    for (double s : sizes) out.push_back(cell_declustering_weights(coords, values, s, n_offsets).mean);
    return out;
}

std::pair<double, double> scan_cell_declustering_sizes(std::span<const Point3> coords, std::span<const double> values,
                                                       std::span<const double> sizes, std::uint64_t n_offsets,
                                                       bool maximize) {
    if (sizes.empty()) throw TransformError::invalid_parameters("no candidate sizes");
    double best_size = sizes[0];
    double best = maximize ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    for (double s : sizes) {
        const double m = cell_declustering_weights(coords, values, s, n_offsets).mean;
        // Strict comparison keeps the earliest size when means are equal.
        if (maximize ? m > best : m < best) {
            best = m;
            best_size = s;
        }
    }
    return {best_size, best};
}

DeclusteringResult polygon_declustering_weights(std::span<const Point3> coords, std::span<const double> values,
                                                std::uint64_t nodes) {
    check_samples(coords, values);
    const std::size_t n = coords.size();
    double lo[3], hi[3], extent[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<double>::infinity();
        hi[a] = -std::numeric_limits<double>::infinity();
        for (const auto& p : coords) {
            // An infinite coordinate would make the box, and so the node count, unbounded.
            if (!std::isfinite(p[a])) continue;
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
        extent[a] = hi[a] - lo[a];
    }
    bool active[3];
    int n_active = 0;
    for (int a = 0; a < 3; ++a) n_active += (active[a] = extent[a] > 1e-9);
    DeclusteringResult r;
    r.cell_size = 0.0;
    // With no axis of noticeable extent there is nothing to divide up, so all samples weigh 1 and
    // the mean is the plain average.
    if (n_active == 0) {
        r.weights.assign(n, 1.0);
        double s = 0.0;
        for (double v : values) s += v;
        r.mean = s / static_cast<double>(n);
        return r;
    }
    const double want = static_cast<double>(std::max<std::uint64_t>(nodes, 1));
    // An active axis shorter than the spacing would still get one node per spacing along the others
    // and multiply the node count far beyond the request: treat it as flat and space the rest again.
    double s = 0.0;
    // Dropping an axis changes the spacing of the others, so it is recomputed until none is
    // dropped. Extents 1e6, 1e6 and 1e-8 with 10000 nodes first give s = 1, which drops the thin
    // axis; then s = sqrt(1e12 / 1e4) = 1e4, or 100 × 100 nodes.
    for (;;) {
        double prod = 1.0;
        int count = 0;
        for (int a = 0; a < 3; ++a)
            if (active[a]) {
                prod *= extent[a];
                ++count;
            }
        s = std::pow(prod / want, 1.0 / count);
        bool dropped = false;
        for (int a = 0; a < 3; ++a)
            if (active[a] && extent[a] < s && count > 1) {
                active[a] = false;
                dropped = true;
            }
        if (!dropped) break;
    }
    std::uint64_t counts[3];
    double step[3];
    for (int a = 0; a < 3; ++a) {
        if (active[a]) {
            const double c = std::ceil(extent[a] / s);
            // The literal equals 2^64 as a double, and converting that much or more to the integer
            // type would be undefined.
            counts[a] = c >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                   : std::max<std::uint64_t>(static_cast<std::uint64_t>(c), 1);
        } else {
            counts[a] = 1;
        }
        // A flat axis has a single step as long as its extent, which puts its one layer of nodes
        // in the middle.
        step[a] = extent[a] / static_cast<double>(counts[a]);
    }
    // Samples with a non-finite coordinate are never nearest to a node.
    std::vector<double> xyz;
    // Skipped samples shift the positions in the tree, so this maps a tree point back to its
    // sample number.
    std::vector<std::uint32_t> index;
    xyz.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(coords[i][0]) && std::isfinite(coords[i][1]) && std::isfinite(coords[i][2])) {
            xyz.insert(xyz.end(), coords[i].begin(), coords[i].end());
            index.push_back(static_cast<std::uint32_t>(i));
        }
    KdTree tree = build_tree(xyz);
    std::vector<std::uint64_t> hits(n, 0);
    std::vector<KdHit> found;
    for (std::uint64_t iz = 0; iz < counts[2]; ++iz)
        for (std::uint64_t iy = 0; iy < counts[1]; ++iy)
            for (std::uint64_t ix = 0; ix < counts[0]; ++ix) {
                // Nodes sit at the centres of their steps: an extent of 2 split in two puts them
                // at 0.5 and 1.5 from the low edge.
                const double q[3] = {lo[0] + (static_cast<double>(ix) + 0.5) * step[0],
                                     lo[1] + (static_cast<double>(iy) + 0.5) * step[1],
                                     lo[2] + (static_cast<double>(iz) + 0.5) * step[2]};
                try {
                    tree.nearest(q, 1, found);
                } catch (const KdTreeReach&) {
                    refuse_far_points("coords");
                }
                if (!found.empty()) ++hits[index[found[0].index]];
            }
    // Multiplying as doubles avoids wrapping the 64-bit counts.
    const double total_nodes =
        static_cast<double>(counts[0]) * static_cast<double>(counts[1]) * static_cast<double>(counts[2]);
    // Scales node counts so the weights sum to n: with 4 samples and 10 nodes the factor is 0.4,
    // and a sample owning 5 nodes weighs 2.
    const double factor = static_cast<double>(n) / total_nodes;
    r.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.weights[i] = static_cast<double>(hits[i]) * factor;
    r.mean = weighted_mean(r.weights, values);
    return r;
}

}  // namespace orvanta::transforms
