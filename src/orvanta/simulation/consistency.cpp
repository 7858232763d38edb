/*
 * Turns hard data and a training image into sequences of small classes, counts every run of
 * `pattern_length` consecutive classes along one axis, and compares the two sets of frequencies.
 * Data are first reduced to one value per grid cell and joined into holes; the image is read line
 * by line. Both sides share the same number of classes, so equal codes mean equal patterns. The
 * distance between the histograms is then ranked among distances obtained by drilling holes of the
 * same lengths at random places in the image. Input checks run in a fixed order before the heavy
 * work, and the pattern count is bounded before any code is formed.
 */
#include "orvanta/simulation/consistency.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::simulation {

namespace {

// Marks a cell without a class. Class counts for continuous images stop at 254, so real classes
// reach 253 at most and cannot collide with it.
constexpr std::uint8_t kNoClass = 255;
const char* const kAxisLetter[3] = {"x", "y", "z"};

// Cell steps and counts of an image or grid along the first cross axis, the second and the axis.
struct LineGeometry {
    // Counts (`n`) and index steps (`s`) along the two cross axes `p` and `q` and the pattern axis
    // `a`.
    std::uint64_t np, nq, na;
    std::uint64_t sp, sq, sa;

    // Cells are numbered with x fastest. For a 2 x 1 x 8 image along z the steps are 1, 2 and 2,
    // so cell(1, 0, 3) is 1 + 0 + 6 = 7. The cross axes are the two remaining ones in ascending
    // order.
    LineGeometry(const std::array<std::uint64_t, 3>& n, std::uint64_t axis) {
        const std::uint64_t step[3] = {1, n[0], n[0] * n[1]};
        const std::uint64_t p = axis == 0 ? 1 : 0, q = axis == 2 ? 1 : 2;
        np = n[p], nq = n[q], na = n[axis];
        sp = step[p], sq = step[q], sa = step[axis];
    }
    std::uint64_t cell(std::uint64_t p, std::uint64_t q, std::uint64_t a) const {
        return p * sp + q * sq + a * sa;
    }
};

// Codes of every window of L cells of `classes` that holds no missing class.
void window_codes(std::span<const std::uint8_t> classes, std::uint64_t length, std::uint64_t k,
                  std::vector<std::uint64_t>& out) {
    if (classes.size() < length) return;
    for (std::size_t s = 0; s + length <= classes.size(); ++s) {
        // The window is read as a number in base k, first cell most significant: classes 2, 0, 1
        // with k = 3 give 2 * 9 + 0 * 3 + 1 = 19. Different windows get different codes as long as
        // each class is below k and k^length fits, which the caller checks beforehand.
        std::uint64_t code = 0;
        bool ok = true;
        for (std::size_t i = 0; i < length && ok; ++i) {
            // A missing class ends the loop after 255 has been added into `code`; that value is
            // discarded because `ok` is false.
            ok = classes[s + i] != kNoClass;
            code = code * k + classes[s + i];
        }
        if (ok) out.push_back(code);
    }
}

}  // namespace

// Sorts the codes so that equal ones become one run, then stores each run's length: {4, 1, 4}
// gives (1, 1), (4, 2) and a total of 3. Taken by value so the sort works on its own copy, which
// callers can move in.
PatternHistogram pattern_histogram(std::vector<std::uint64_t> codes) {
    std::sort(codes.begin(), codes.end());
    PatternHistogram h;
    for (std::size_t i = 0; i < codes.size();) {
        std::size_t j = i;
        while (j < codes.size() && codes[j] == codes[i]) ++j;
        h.counts.push_back({codes[i], j - i});
        i = j;
    }
    h.total = codes.size();
    return h;
}

// Walks both lists in step and relies on their codes being ascending and unique. The code itself
// is dropped: (1, 2), (4, 1) merged with (4, 3) gives (2, 0), (1, 3).
std::vector<std::pair<std::uint64_t, std::uint64_t>> merge_histograms(const PatternHistogram& a,
                                                                      const PatternHistogram& b) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::size_t i = 0, j = 0;
    while (i < a.counts.size() || j < b.counts.size()) {
        // Testing for the end of `b` first keeps `b.counts[j]` from being read past its end; the
        // next branch does the same for `a`.
        if (j == b.counts.size() || (i < a.counts.size() && a.counts[i].first < b.counts[j].first)) {
            out.push_back({a.counts[i++].second, 0});
        } else if (i == a.counts.size() || b.counts[j].first < a.counts[i].first) {
            out.push_back({0, b.counts[j++].second});
        } else {
            out.push_back({a.counts[i++].second, b.counts[j++].second});
        }
    }
    return out;
}

// Averages the divergence of each side from their midpoint m. If the data hold one code and the
// image splits evenly between it and another, the sum is 0.415 - 0.292 + 0.5 and the result about
// 0.311. Histograms with no code in common give 1.
double jensen_shannon_divergence(const PatternHistogram& data, const PatternHistogram& image) {
    if (data.total == 0 || image.total == 0) return std::numeric_limits<double>::quiet_NaN();
    const double td = static_cast<double>(data.total), ti = static_cast<double>(image.total);
    double sum = 0;
    for (const auto& [cd, ci] : merge_histograms(data, image)) {
        const double p = static_cast<double>(cd) / td, q = static_cast<double>(ci) / ti, m = (p + q) / 2;
        // A zero share contributes nothing; evaluating it would multiply 0 by minus infinity and
        // turn the sum into NaN. When p or q is positive, m is too.
        if (p != 0) sum += p * std::log2(p / m);
        if (q != 0) sum += q * std::log2(q / m);
    }
    // Rounding can push the sum slightly outside the range, so the ends are enforced.
    return std::clamp(sum / 2, 0.0, 1.0);
}

std::vector<double> class_cuts(std::span<const double> sorted, std::uint64_t n_classes) {
    const std::vector<double> s(sorted.begin(), sorted.end());
    std::vector<double> cuts;
    for (std::uint64_t k = 1; k < n_classes; ++k)
        cuts.push_back(sorted_sample_quantile(s, static_cast<double>(k) / static_cast<double>(n_classes)));
    return cuts;
}

// `upper_bound` puts a value equal to a cut into the class above it. When repeated data make two
// cuts equal, the class between them stays empty.
std::uint8_t class_of_value(double x, std::span<const double> cuts) {
    if (std::isnan(x)) return kNoClass;
    return static_cast<std::uint8_t>(std::upper_bound(cuts.begin(), cuts.end(), x) - cuts.begin());
}

// Runs in stages: check options, place data in cells, assign classes, bound the pattern count,
// build holes, count events, then draw references. An error from an early stage hides those of
// later ones, so moving a stage changes which message a caller gets.
TrainingImageConsistency compute_training_image_consistency(const TrainingImage& image,
                                                            const core::BlockGrid& grid,
                                                            std::span<const std::array<double, 3>> coords,
                                                            std::span<const double> values,
                                                            const ConsistencyOptions& o) {
    using SE = SimulationError;
    const bool categorical = image.is_categorical();
    const std::uint64_t length = o.pattern_length;
    if (coords.size() != values.size())
        throw SE::invalid_parameters(std::to_string(coords.size()) + " coordinates but " +
                                     std::to_string(values.size()) + " values");
    if (o.axis > 2)
        throw SE::invalid_parameters("axis must be 0 (x), 1 (y) or 2 (z), got " + std::to_string(o.axis));
    if (length < 2)
        throw SE::invalid_parameters("pattern_length must be at least 2, got " + std::to_string(length));
    // A categorical image brings its own number of classes, so `n_classes` is ignored for it.
    if (!categorical && (o.n_classes < 2 || o.n_classes > 254))
        throw SE::invalid_parameters("n_classes must be 2 to 254, got " + std::to_string(o.n_classes));
    if (o.n_samples < 1) throw SE::invalid_parameters("n_samples must be at least 1");
    // The product is replaced by the largest value when it would overflow; a wrapped product could
    // look small enough to pass.
    check_working_memory(o.n_samples > (UINT64_MAX >> 4) ? UINT64_MAX : o.n_samples * 16,
                         std::to_string(o.n_samples) + " reference draws");
    const auto too_short = [&](const char* what, std::uint64_t n) {
        return SE::invalid_parameters(
            std::string(what) + " has " + std::to_string(n) + " cells along " + kAxisLetter[o.axis] +
            ", fewer than pattern_length " + std::to_string(length) +
            "; choose the axis the holes follow (z for vertical holes, y on a 2D grid) "
            "or lower pattern_length");
    };
    // Both need at least one full window along the axis. The grid is reported first when both are
    // too short.
    if (grid.count[o.axis] < length) throw too_short("the grid", grid.count[o.axis]);
    if (image.dims[o.axis] < length) throw too_short("the training image", image.dims[o.axis]);

    // Data cells: the datum nearest each cell's centre, the earlier one on a tie.
    struct Placed {
        std::uint64_t cell;
        // Squared distance from the cell centre in fractions of a cell, so a long cell side does
        // not count for more than a short one.
        double d;
        std::size_t datum;
    };
    std::vector<Placed> placed;
    const core::Mat3 r = grid.rotation_matrix();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NaN value must not claim a cell, or it could displace a real datum further from the
        // centre.
        if (std::isnan(values[i])) continue;
        const auto at = grid.locate(r, coords[i]);
        if (!at) continue;
        const auto& f = at->fraction;
        placed.push_back(
            {at->cell,
             (f[0] - 0.5) * (f[0] - 0.5) + (f[1] - 0.5) * (f[1] - 0.5) + (f[2] - 0.5) * (f[2] - 0.5), i});
    }
    // Groups the data by cell with the preferred datum first, so the loop below can keep the first
    // entry of each cell and skip the rest.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.cell != b.cell) return a.cell < b.cell;
        if (a.d != b.d) return a.d < b.d;
        return a.datum < b.datum;
    });
    std::vector<std::pair<std::uint64_t, double>> cells;  // (cell, value), ascending
    for (const Placed& p : placed)
        if (cells.empty() || cells.back().first != p.cell) cells.push_back({p.cell, values[p.datum]});

    // Classes of the data cells and of the image.
    const std::uint64_t n_image = image.dims[0] * image.dims[1] * image.dims[2];
    std::vector<std::uint8_t> data_class(cells.size());
    std::vector<std::uint8_t> image_class;
    std::uint64_t k = 0;
    if (categorical) {
        // One proportion per code, so valid codes run from 0 to k - 1.
        k = image.proportions.size();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const double v = cells[i].second;
            // Written as a negated condition so that infinities fail as well: infinity minus
            // itself is NaN, which does not equal 0. Only values that won their cell are tested
            // here.
            if (!(v - std::trunc(v) == 0 && v >= 0 && v < static_cast<double>(k)))
                throw SE::invalid_parameters("hard data code " + plain_number(v) +
                                             " is not a code of the training image (0 to " +
                                             std::to_string(k - 1) + ")");
            data_class[i] = static_cast<std::uint8_t>(v);
        }
        image_class = image.codes();
    } else {
        k = o.n_classes;
        std::vector<double> sorted;
        for (const auto& c : cells) sorted.push_back(c.second);
        std::sort(sorted.begin(), sorted.end(), total_order_less);
        // Cuts come from the data cells and are applied to the image too. Separate cuts would hide
        // a difference in the level of the values.
        const std::vector<double> cuts = class_cuts(sorted, k);
        for (std::size_t i = 0; i < cells.size(); ++i) data_class[i] = class_of_value(cells[i].second, cuts);
        image_class.resize(n_image);
        const auto& v = image.values();
        for (std::uint64_t c = 0; c < n_image; ++c) image_class[c] = class_of_value(v[c], cuts);
    }

    // Computes k^length with overflow detection and refuses results above 2^63 - 1. Four classes
    // pass at length 31 (2^62) and fail at 32 (2^64). The bound also keeps the arithmetic in
    // `window_codes` from wrapping.
    std::uint64_t patterns = 1;
    for (std::uint64_t i = 0; i < length; ++i)
        if (__builtin_mul_overflow(patterns, k, &patterns) || patterns > 9223372036854775807ull)
            throw SE::invalid_parameters(std::to_string(k) + " classes and pattern_length " +
                                         std::to_string(length) +
                                         " give more patterns than can be counted; lower pattern_length");

    // Holes: runs of data cells that follow each other along the axis on one line.
    const LineGeometry gl(grid.count, o.axis);
    struct Record {
        std::uint64_t p, q, a;
        std::uint8_t cls;
    };
    std::vector<Record> records;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto ijk = grid.cell_ijk(cells[i].first);
        // The two coordinates that stay fixed along a line of the chosen axis; together they
        // identify the line.
        const std::uint64_t p = o.axis == 0 ? ijk[1] : ijk[0], q = o.axis == 2 ? ijk[1] : ijk[2];
        records.push_back({p, q, ijk[o.axis], data_class[i]});
    }
    // `cells` is in grid order with x fastest, so vertical neighbours on a 3 x 3 grid lie 9
    // indices apart. Sorting by line and then depth makes them adjacent.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return std::tie(a.p, a.q, a.a) < std::tie(b.p, b.q, b.a);
    });
    std::vector<std::vector<std::uint8_t>> holes;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A new line or a gap in depth starts a new hole: depths 3, 4, 5 and 7 make holes of three
        // cells and one. Holes are defined by cells alone, so data from two drillholes that meet
        // in one column are joined.
        const bool continues = i > 0 && records[i].p == records[i - 1].p &&
                               records[i].q == records[i - 1].q && records[i].a == records[i - 1].a + 1;
        if (!continues) holes.emplace_back();
        holes.back().push_back(records[i].cls);
    }
    std::vector<std::uint64_t> codes;
    // Each hole is scanned separately, so no window spans a gap. A hole of n cells gives n -
    // length + 1 events, or none if it is shorter.
    for (const auto& h : holes) window_codes(h, length, k, codes);
    const PatternHistogram data = pattern_histogram(std::move(codes));
    // Stopping here also guarantees a non-zero divisor for `unseen` and at least one data cell for
    // the proportions.
    if (data.total == 0)
        throw SE::insufficient_data("no hole has " + std::to_string(length) +
                                    " consecutive informed cells along " + kAxisLetter[o.axis] +
                                    "; lower pattern_length, or match the grid cell size along " +
                                    kAxisLetter[o.axis] + " to the sample spacing");

    // The image's events, once for every comparison.
    const LineGeometry il(image.dims, o.axis);
    // Checked before the codes are collected, of which there is at most one per image cell.
    check_working_memory(n_image * 2 * sizeof(std::uint64_t),
                         "the patterns of a training image of " + std::to_string(n_image) + " cells");
    std::vector<std::uint8_t> line(il.na);
    std::vector<std::uint64_t> image_codes;
    for (std::uint64_t q = 0; q < il.nq; ++q)
        for (std::uint64_t p = 0; p < il.np; ++p) {
            // Copying one line at a time makes its cells contiguous for `window_codes` and keeps
            // windows from running on into the next line.
            for (std::uint64_t a = 0; a < il.na; ++a) line[a] = image_class[il.cell(p, q, a)];
            window_codes(line, length, k, image_codes);
        }
    const PatternHistogram reference_image = pattern_histogram(std::move(image_codes));

    TrainingImageConsistency out;
    out.distance = jensen_shannon_divergence(data, reference_image);
    out.n_events = data.total;
    out.n_cells = cells.size();

    std::vector<double> divergences(o.n_samples);
    // Each draw writes its own slot and seeds its generator from the seed and its index, so the
    // result does not depend on how threads divide the range.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, o.n_samples), [&](const auto& range) {
        std::vector<std::uint8_t> piece;
        for (std::uint64_t s = range.begin(); s < range.end(); ++s) {
            random::Rng rng(random::item_seed(o.seed, s));
            std::vector<std::uint64_t> drawn;
            for (const auto& h : holes) {
                // A hole longer than the image is split: 25 cells in an image 10 deep become
                // pieces of 10, 10 and 5, each at its own random place. Windows across the splits
                // are lost, so 23 events of length 3 become 19.
                for (std::uint64_t left = h.size(); left > 0;) {
                    const std::uint64_t v = std::min(left, il.na);
                    left -= v;
                    // Skipped before any random number is taken, so holes too short to matter
                    // leave the other draws unchanged.
                    if (v < length) continue;
                    // The order column, row, start is part of the reproducible sequence; swapping
                    // the calls would change every reference value.
                    const std::uint64_t p = rng.below_u64(il.np), q = rng.below_u64(il.nq);
                    // The + 1 includes the deepest start at which the piece still fits; a piece as
                    // long as the line has start 0 as its one choice.
                    const std::uint64_t start = rng.below_u64(il.na - v + 1);
                    piece.resize(v);
                    for (std::uint64_t a = 0; a < v; ++a) piece[a] = image_class[il.cell(p, q, start + a)];
                    window_codes(piece, length, k, drawn);
                }
            }
            // Gives NaN when all pieces landed where the image has no complete window; those draws
            // are filtered out below.
            divergences[s] = jensen_shannon_divergence(pattern_histogram(std::move(drawn)), reference_image);
        }
    });
    for (double d : divergences)
        if (!std::isnan(d)) out.reference.push_back(d);
    std::sort(out.reference.begin(), out.reference.end(), total_order_less);

    // Without a distance, or without a reference draw that gave a divergence, there is nothing to rank:
    // NaN rather than a p-value of 1 that reads as agreement.
    if (std::isnan(out.distance) || out.reference.empty()) {
        out.p_value = std::numeric_limits<double>::quiet_NaN();
    } else {
        const auto at_least = static_cast<double>(std::count_if(out.reference.begin(), out.reference.end(),
                                                                [&](double x) { return x >= out.distance; }));
        // The observed distance counts as one more member of the reference set, so the p-value
        // cannot be 0. With 50 draws and none reaching the distance it is 1 / 51.
        out.p_value = (1 + at_least) / (1 + static_cast<double>(out.reference.size()));
    }
    // The share of data events, counted with repeats, whose pattern does not occur in the image at
    // all.
    double unseen = 0;
    for (const auto& [cd, ci] : merge_histograms(data, reference_image))
        if (ci == 0) unseen += static_cast<double>(cd);
    out.unseen = unseen / static_cast<double>(data.total);
    if (categorical) {
        out.data_proportions.assign(k, 0.0);
        // Proportions are over data cells, including those in holes too short to give an event.
        for (std::uint8_t c : data_class) out.data_proportions[c] += 1.0 / static_cast<double>(cells.size());
    }
    out.proportions = image.proportions;
    return out;
}

}  // namespace orvanta::simulation
