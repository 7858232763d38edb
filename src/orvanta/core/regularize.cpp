/*
 * Carries the columns of one block model onto the blocks of another, weighting each source row by
 * the volume it shares with a target block. block_overlaps validates the pair, builds overlap
 * lists for a chunk of targets in parallel, then passes them to one carry per column: FloatCarry
 * averages, VoteCarry picks a source row. A carry is prepared before its first fill and finished
 * once, since finish gives up its state. Workers share the result vectors without locks because a
 * target writes just its own slot. Regularizing and the sub-blocked case of to_regular build on
 * this; filter selects rows directly and keeps their order, which the cell lookup relies on.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/core/work_limit.hpp"

// Exchange of column values between block models through the volume their blocks share, and the
// derived forms built on it (regular form, row filter).
namespace orvanta::core {
namespace {

using columnar::ArrowError;

// Runs body(i) for each i in [0, n), with no promised order and possibly on several threads at
// once. A body may therefore write nothing but slots that belong to its own i. The grain of 1024
// keeps short ranges from being split into tasks that cost more than their work.
template <class F>
void regularize_for_rows(std::uint64_t n, F&& body) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

// f64 to unsigned with saturation: NaN and negatives give 0.
std::uint64_t saturate(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, takes
    // this branch too.
    if (!(v > 0.0)) return 0;
    // The bound is 2^64, one above the largest result. Converting a double of that size or more to
    // the integer type is undefined behaviour, so the test has to come before the cast.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// A half-open box of grid cells, lo included and hi excluded on each axis. An axis with hi at or
// below lo is empty, which is how a target outside the source grid shows up.
struct CellRange {
    std::array<std::uint64_t, 3> lo, hi;
    std::uint64_t cells() const {
        std::uint64_t n = 1;
        for (int a = 0; a < 3; ++a) {
            // The lengths are unsigned, so a plain hi - lo on an empty axis would wrap to a huge
            // number instead of counting as 0.
            const std::uint64_t len = hi[a] > lo[a] ? hi[a] - lo[a] : 0;
            // A product that does not fit is reported as the largest value, which the caller's
            // running total then rejects.
            if (__builtin_mul_overflow(n, len, &n)) return std::numeric_limits<std::uint64_t>::max();
        }
        return n;
    }
};

using Overlap = std::pair<std::uint64_t, double>;

bool is_float(columnar::TypeId id) {
    return id == columnar::TypeId::Float16 || id == columnar::TypeId::Float32 || id == columnar::TypeId::Float64;
}

// The rows of the source that a cell holds: [first, last).
std::pair<std::uint64_t, std::uint64_t> rows_of_cell(const BlockLayout& layout, std::uint64_t c) {
    // In a regular layout the row number is the cell's linear index, so the answer needs no
    // search.
    if (std::holds_alternative<RegularLayout>(layout)) return {c, c + 1};
    if (const auto* m = std::get_if<MaskedLayout>(&layout)) {
        // Binary search, which holds only while the index is in ascending order. With index {3, 7,
        // 9}, cell 7 gives rows [1, 2) and cell 8 gives the empty range [0, 0).
        const auto it = std::lower_bound(m->index.begin(), m->index.end(), c);
        if (it == m->index.end() || *it != c) return {0, 0};
        const auto r = static_cast<std::uint64_t>(it - m->index.begin());
        return {r, r + 1};
    }
    const auto& p = std::get<SubblockedLayout>(layout).parent;
    // The sub-blocks of one cell must lie next to each other, with parents ascending. With parents
    // {0, 0, 2}, cell 0 gives [0, 2) and cell 1 gives the empty range [2, 2).
    const auto [first, last] = std::equal_range(p.begin(), p.end(), c);
    return {static_cast<std::uint64_t>(first - p.begin()), static_cast<std::uint64_t>(last - p.begin())};
}

// The overlap lists of a chunk of targets, list t - first for target t.
using ChunkLists = std::vector<std::vector<Overlap>>;

// A floating-point column carried as the volume-weighted mean, filled a chunk of targets at a time.
struct FloatCarry {
    // Borrowed, not owned: the source model has to stay alive until the last fill.
    const columnar::Array* values;
    std::vector<double> out;
    // A byte per row: neighbouring rows go to different workers, and bits that share a word would
    // lose each other's writes.
    std::vector<std::uint8_t> carried;

    FloatCarry(const columnar::Array& v, std::uint64_t n) : values(&v), out(n, 0.0), carried(n, 0) {}

    void fill(std::uint64_t first, const ChunkLists& lists, std::uint64_t count, const std::vector<double>& fractions,
              double min_fraction) {
        regularize_for_rows(count, [&](std::uint64_t i) {
            const std::uint64_t t = first + i;
            double w = 0.0, s = 0.0;
            // Null rows add to neither sum, so the mean is taken over the volume that has a value.
            // A value of 2.0 over volume 3 and 5.0 over volume 1 give s = 11 and w = 4, hence
            // 2.75; a null row of volume 6 beside them changes nothing here.
            for (const auto& [row, v] : lists[i]) {
                const auto r = static_cast<std::int64_t>(row);
                if (values->is_null(r)) continue;
                w += v;
                s += columnar::numeric_value(*values, r) * v;
            }
            const double f = fractions[t];
            // The threshold looks at the geometric fraction, in which null rows do count. The test
            // f > 0 keeps untouched targets null even when min_fraction is 0, and w > 0 avoids a
            // division by zero where all overlapping rows are null.
            if (f > 0.0 && f >= min_fraction && w > 0.0) {
                out[t] = s / w;
                carried[t] = 1;
            }
        });
    }

    columnar::ArrayPtr finish() {
        // Packing the bytes into bits is fine at this point because a single thread does it after
        // the parallel fills. Both vectors are given up here, so the carry cannot be filled or
        // finished again.
        const std::vector<bool> valid(carried.begin(), carried.end());
        carried = {};
        return columnar::make_float64_array(std::move(out), &valid);
    }
};

// Whether two valid values that the columnar order calls equal are the same value. Then any row of
// the winning value stands for its lowest-indexed row, and no table over the source rows is needed;
// otherwise (nested values, where equal may differ in layout) each source row is given the code of its
// value first. Dictionary columns are judged by their dictionary (see VoteCarry).
bool equal_means_same(columnar::TypeId id) {
    using columnar::TypeId;
    switch (id) {
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList:
        case TypeId::Struct:
        case TypeId::Map: return false;
        default: return true;
    }
}

template <class T>
int three_way(T a, T b) {
    // Yields -1, 0 or 1 without subtracting the values, which could overflow for signed types and
    // wrap for unsigned ones.
    return (a > b) - (a < b);
}

// Any other column, voted: most volume wins, ties to the smaller value; the value is taken from its
// lowest-indexed row.
struct VoteCarry {
    // Must stay declared ahead of coded: members are initialised in declaration order, and the
    // initialiser of coded reads the type through this pointer after v has been moved into it.
    columnar::ArrayPtr values;
    bool coded;
    // Filled for coded columns: per source row, the rank of its value among the distinct values,
    // or -1 for null. Equal values share a code, and a smaller code means a smaller value.
    std::vector<std::int64_t> code;
    // Indexed by code: the source row that supplies the value.
    std::vector<std::int64_t> representative;
    // Of a dictionary column whose entries are distinct: each entry's place in the order of the
    // values, so that rows compare by their indices alone.
    std::vector<std::int64_t> entry_rank;
    // Per target, the source row whose value it receives, or -1 while nothing has won. It holds
    // rows in every mode, so finish need not know how the vote was keyed.
    std::vector<std::int64_t> pick;

    VoteCarry(columnar::ArrayPtr v, std::uint64_t n)
        : values(std::move(v)), coded(!equal_means_same(values->type.id)), pick(n, -1) {}

    // The work over the whole source column, if any; columns are prepared side by side.
    void prepare() {
        // Comes before the test of coded, because ranking the entries may itself switch the column
        // to coded.
        if (values->type.id == columnar::TypeId::Dictionary) rank_entries();
        if (!coded) return;
        const std::vector<std::int64_t> order = columnar::sort_indices(*values);
        code.assign(static_cast<std::size_t>(values->length), -1);
        std::int64_t previous = -1;
        for (const std::int64_t row : order) {
            if (values->is_null(row)) continue;
            // Walking the rows in sorted order, a change from the last valid row opens a new code.
            // Values b, a, null, b become codes 1, 0, -1, 1 with representatives {1, 0}. The first
            // row listed for a value represents it, so the choice of the lowest row depends on
            // equal rows staying in row order in the sort.
            if (previous < 0 || columnar::compare_elements(*values, previous, *values, row) != 0)
                representative.push_back(row);
            code[static_cast<std::size_t>(row)] = static_cast<std::int64_t>(representative.size()) - 1;
            previous = row;
        }
    }

    // Entries that repeat a value would let equal rows carry different indices: such a column is
    // coded row by row.
    void rank_entries() {
        const columnar::Array& d = *values->dictionary;
        const std::vector<std::int64_t> order = columnar::sort_indices(d);
        entry_rank.assign(static_cast<std::size_t>(d.length), 0);
        for (std::size_t k = 0; k < order.size(); ++k) {
            // Sorting puts equal entries side by side, so comparing neighbours finds every repeat.
            // The half-built ranks are then dropped and prepare goes on to code the rows.
            if (k > 0 && columnar::compare_elements(d, order[k - 1], d, order[k]) == 0) {
                entry_rank = {};
                coded = true;
                return;
            }
            // The inverse of the sort order: entries {"b", "a"} sort as {1, 0}, so entry 0 gets
            // rank 1 and entry 1 gets rank 0.
            entry_rank[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k);
        }
    }

    // `key(row)` names a row's value and `order(a, b)` compares two keys three-way; a key below 0 does
    // not vote.
    template <class Key, class Order>
    void vote(std::uint64_t first, const ChunkLists& lists, std::uint64_t count, const std::vector<double>& fractions,
              double min_fraction, Key&& key, Order&& order) {
        regularize_for_rows(count, [&](std::uint64_t i) {
            const std::uint64_t t = first + i;
            const double f = fractions[t];
            // The same threshold as for the float mean; a target that fails it keeps its -1.
            if (!(f > 0.0 && f >= min_fraction)) return;
            // A target overlaps few source rows: a small list of (key, total) in first-seen order,
            // kept by each worker from target to target.
            thread_local std::vector<std::pair<std::int64_t, double>> totals;
            // The list outlives the target and the column it was filled for, so stale totals must
            // go first. Clearing keeps the allocation for the next target.
            totals.clear();
            for (const auto& [row, v] : lists[i]) {
                const std::int64_t c = key(row);
                if (c < 0) continue;
                // Keys are matched through order and not by number, since two different source
                // rows may hold the same value. The first row seen then stands for that value.
                auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& p) { return order(p.first, c) == 0; });
                if (it == totals.end())
                    totals.emplace_back(c, v);
                else
                    it->second += v;
            }
            std::int64_t best = -1;
            double best_total = 0.0;
            for (const auto& [c, total] : totals) {
                const bool larger = best < 0 || total > best_total;
                // Ties are decided by value and not by list position. If keys 4 and 2 both total
                // 3.0 in coded form, 2 wins whichever came first.
                if (larger || (total == best_total && order(c, best) < 0)) {
                    best = c;
                    best_total = total;
                }
            }
            // In coded mode the winner is a code and has to be turned into a row; otherwise the
            // key already is one.
            if (best >= 0) pick[t] = coded ? representative[static_cast<std::size_t>(best)] : best;
        });
    }

    // Keys are source rows, compared by their values.
    template <class Order>
    void vote_rows(std::uint64_t first, const ChunkLists& lists, std::uint64_t count,
                   const std::vector<double>& fractions, double min_fraction, Order&& order) {
        const columnar::Array& a = *values;
        vote(first, lists, count, fractions, min_fraction,
             [&](std::uint64_t row) {
                 const auto r = static_cast<std::int64_t>(row);
                 return a.is_null(r) ? std::int64_t{-1} : r;
             },
             order);
    }

    // Compares the stored fixed-width values directly, so T has to match the column's storage type
    // in width and signedness.
    template <class T>
    void vote_fixed(std::uint64_t first, const ChunkLists& lists, std::uint64_t count,
                    const std::vector<double>& fractions, double min_fraction) {
        const T* v = values->values<T>();
        vote_rows(first, lists, count, fractions, min_fraction,
                  [v](std::int64_t a, std::int64_t b) { return three_way(v[a], v[b]); });
    }

    void fill(std::uint64_t first, const ChunkLists& lists, std::uint64_t count, const std::vector<double>& fractions,
              double min_fraction) {
        using columnar::TypeId;
        const columnar::Array& a = *values;
        // Has to come before the switch: a dictionary with repeated entries is coded and has no
        // entry ranks, so the Dictionary case would index an empty vector.
        if (coded) {
            vote(first, lists, count, fractions, min_fraction, [&](std::uint64_t row) { return code[row]; },
                 [](std::int64_t x, std::int64_t y) { return three_way(x, y); });
            return;
        }
        switch (a.type.id) {
            case TypeId::Dictionary:
                return vote_rows(first, lists, count, fractions, min_fraction, [&a, this](std::int64_t x, std::int64_t y) {
                    return three_way(entry_rank[static_cast<std::size_t>(a.dictionary_index(x))],
                                     entry_rank[static_cast<std::size_t>(a.dictionary_index(y))]);
                });
            case TypeId::Int8: return vote_fixed<std::int8_t>(first, lists, count, fractions, min_fraction);
            case TypeId::Int16: return vote_fixed<std::int16_t>(first, lists, count, fractions, min_fraction);
            // Dates and times vote as the integers they are stored as, so types of the same width
            // and sign share one instantiation.
            case TypeId::Int32:
            case TypeId::Date32:
            case TypeId::Time32: return vote_fixed<std::int32_t>(first, lists, count, fractions, min_fraction);
            case TypeId::Int64:
            case TypeId::Date64:
            case TypeId::Time64:
            case TypeId::Timestamp:
            case TypeId::Duration: return vote_fixed<std::int64_t>(first, lists, count, fractions, min_fraction);
            case TypeId::UInt8: return vote_fixed<std::uint8_t>(first, lists, count, fractions, min_fraction);
            case TypeId::UInt16: return vote_fixed<std::uint16_t>(first, lists, count, fractions, min_fraction);
            case TypeId::UInt32: return vote_fixed<std::uint32_t>(first, lists, count, fractions, min_fraction);
            case TypeId::UInt64: return vote_fixed<std::uint64_t>(first, lists, count, fractions, min_fraction);
            case TypeId::Utf8:
            case TypeId::LargeUtf8:
            case TypeId::Utf8View:
            case TypeId::Binary:
            case TypeId::LargeBinary:
            case TypeId::BinaryView:
            case TypeId::FixedSizeBinary:
                return vote_rows(first, lists, count, fractions, min_fraction, [&a](std::int64_t x, std::int64_t y) {
                    const int c = a.bytes_value(x).compare(a.bytes_value(y));
                    return (c > 0) - (c < 0);
                });
            default:
                return vote_rows(first, lists, count, fractions, min_fraction, [&a](std::int64_t x, std::int64_t y) {
                    return columnar::compare_elements(a, x, a, y);
                });
        }
    }

    columnar::ArrayPtr finish() {
        // The codes have one entry per source row and are no longer needed, so their memory is
        // released before the result column is built.
        code = {};
        return columnar::take(*values, pick);
    }
};

}  // namespace

// Uses the default chunk size. The chunk sets how many overlap lists are held at once and does not
// alter the result, since each target is worked out independently.
BlockOverlaps block_overlaps(const BlockModel& source, const BlockModel& target, double min_fraction) {
    return block_overlaps(source, target, min_fraction, kOverlapChunk);
}

BlockOverlaps block_overlaps(const BlockModel& source, const BlockModel& target, double min_fraction,
                             std::uint64_t chunk) {
    const BlockGrid& sg = source.grid();
    const BlockGrid& tg = target.grid();
    // The comparison is exact because everything below treats the move between the two frames as a
    // pure shift; boxes turned by even a slight angle would not stay aligned with the source axes.
    if (!(sg.rotation[0] == tg.rotation[0] && sg.rotation[1] == tg.rotation[1] && sg.rotation[2] == tg.rotation[2]))
        throw CoreError::invalid_geometry("models must share the rotation");
    check_same_crs("source blocks", source.crs, "target blocks", target.crs);
    check_same_length_unit("source blocks", source.length_unit, "target blocks", target.length_unit);
    // A chunk of 0 would never advance the loop over targets.
    chunk = std::max<std::uint64_t>(chunk, 1);
    const std::uint64_t nt = target.row_count();
    // Every target row holds its fraction and its entry in each carried column throughout the run:
    // a target too large for the memory is refused before any row is looked at.
    {
        // Counts 8 bytes for the fraction, 9 per float column (value and carried byte) and 8 per
        // voted column (its pick). Two float columns and one text column come to 8 + 18 + 8 = 34
        // bytes per target.
        const auto& columns = source.attributes();
        std::uint64_t per_target = sizeof(double);
        for (std::size_t c = 0; c < columns.num_columns(); ++c)
            per_target += is_float(columns.field(c).type.id) ? sizeof(double) + 1 : sizeof(std::int64_t);
        check_block_memory(nt, per_target);
    }

    const Mat3 r = sg.rotation_matrix();
    // The difference of the origins is then dotted with matrix entries 0, 3, 6, then 1, 4, 7, then
    // 2, 5, 8, which expresses it along the grid's own axes, where the boxes are measured.
    const Vec3 d{tg.origin[0] - sg.origin[0], tg.origin[1] - sg.origin[1], tg.origin[2] - sg.origin[2]};
    const Vec3 offset{r[0] * d[0] + r[3] * d[1] + r[6] * d[2], r[1] * d[0] + r[4] * d[1] + r[7] * d[2],
                      r[2] * d[0] + r[5] * d[1] + r[8] * d[2]};
    // A target row's box in the source frame (equal rotations make that a shift) and its cells there;
    // boxes are worked out as they are needed, never held for every row.
    auto moved_box = [&](std::uint64_t t) {
        // A box holds its three lower bounds in 0 to 2 and the matching upper bounds in 3 to 5, so
        // both halves take the same shift.
        LocalBox b = target.local_box(t);
        for (int a = 0; a < 3; ++a) {
            b[a] += offset[a];
            b[a + 3] += offset[a];
        }
        return b;
    };
    // Rounds outwards to whole cells and clamps to the grid. With cells of size 10 and a count of
    // 5, a box from 15 to 30 gives lo = 1 and hi = 3, so cells 1 and 2; cell 3, which it merely
    // touches, is left out. A box below the grid gets hi = 0 and one beyond it gets lo at or above
    // hi, both empty.
    auto cell_range = [&](const LocalBox& t) {
        CellRange c{};
        for (int a = 0; a < 3; ++a) {
            c.lo[a] = saturate(std::floor(t[a] / sg.size[a]));
            c.hi[a] = std::min(saturate(std::ceil(t[a + 3] / sg.size[a])), sg.count[a]);
        }
        return c;
    };
    // The cells visited are bounded before any list is built.
    std::uint64_t visits = 0;
    // The limit applies to the sum over all targets. The overflow test comes first because a
    // wrapped sum could slip under the limit.
    for (std::uint64_t t = 0; t < nt; ++t)
        if (__builtin_add_overflow(visits, cell_range(moved_box(t)).cells(), &visits) || visits > kMaxOverlapVisits)
            throw CoreError::invalid_geometry("too many cells");

    BlockOverlaps out;
    const auto& attributes = source.attributes();
    std::vector<FloatCarry> floats;
    std::vector<VoteCarry> votes;
    // Where each column's carry lives: (is float, position in its list).
    std::vector<std::pair<bool, std::size_t>> carries;
    // A position is stored, not a pointer, because the lists move their elements as they grow.
    // Preparing in parallel works because a carry changes just its own state, and TBB rethrows a
    // worker's exception in this thread, where it is translated.
    try {
        for (std::size_t c = 0; c < attributes.num_columns(); ++c) {
            const auto& column = attributes.column(c);
            if (is_float(attributes.field(c).type.id)) {
                carries.emplace_back(true, floats.size());
                floats.emplace_back(*column, nt);
            } else {
                carries.emplace_back(false, votes.size());
                votes.emplace_back(column, nt);
            }
        }
        tbb::parallel_for(std::size_t{0}, votes.size(), [&](std::size_t k) { votes[k].prepare(); });
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }

    out.fractions.resize(nt);
    ChunkLists lists(static_cast<std::size_t>(std::min(chunk, nt)));
    // Chunks run one after another and reuse the same lists, so memory for overlaps is bounded by
    // the chunk and not by the target. The last chunk may be shorter, which is why count is passed
    // along with the lists.
    for (std::uint64_t first = 0; first < nt; first += chunk) {
        const std::uint64_t count = std::min(chunk, nt - first);
        regularize_for_rows(count, [&](std::uint64_t i) {
            const std::uint64_t t = first + i;
            const LocalBox b = moved_box(t);
            // Overlaps of at most a billionth of the target's volume are ignored, so that rounding
            // at a shared face does not add a neighbour. For a 10 by 10 by 10 target the cut is
            // 1e-6.
            const double w = (b[5] - b[2]) * ((b[4] - b[1]) * (b[3] - b[0])) * 1e-9;
            const CellRange c = cell_range(b);
            auto& list = lists[i];
            list.clear();
            for (std::uint64_t k = c.lo[2]; k < c.hi[2]; ++k)
                for (std::uint64_t j = c.lo[1]; j < c.hi[1]; ++j)
                    for (std::uint64_t ii = c.lo[0]; ii < c.hi[0]; ++ii) {
                        const auto [lo, hi] = rows_of_cell(source.layout(), sg.linear_index(ii, j, k));
                        for (std::uint64_t s = lo; s < hi; ++s) {
                            const LocalBox sb = cell_box(sg, {ii, j, k}, source.row_extent(s));
                            // Each axis is clamped at 0 before multiplying. Without that, gaps on
                            // two axes, say -2 and -3, would multiply into a positive volume for
                            // blocks that do not meet.
                            const double v = std::max(std::min(b[5], sb[5]) - std::max(b[2], sb[2]), 0.0) *
                                             (std::max(std::min(b[4], sb[4]) - std::max(b[1], sb[1]), 0.0) *
                                              std::max(std::min(b[3], sb[3]) - std::max(b[0], sb[0]), 0.0));
                            if (v > w) list.emplace_back(s, v);
                        }
                    }
            double sum = 0.0;
            for (const auto& o : list) sum += o.second;
            // Rounding can push the sum slightly above the target's volume, hence the cap at 1.
            out.fractions[t] = std::min(sum / target.volume(t), 1.0);
        });
        // The parallel loop above has ended, so the lists and fractions of this chunk are complete
        // before a carry reads them. Columns go one at a time, each spreading its targets over the
        // workers.
        for (auto& f : floats) f.fill(first, lists, count, out.fractions, min_fraction);
        for (auto& v : votes) v.fill(first, lists, count, out.fractions, min_fraction);
    }
    // Frees the overlap lists before the result columns are allocated.
    lists = {};
    try {
        // Walks the source table again, so the results come out in its column order although
        // floats and votes were kept apart.
        for (std::size_t c = 0; c < attributes.num_columns(); ++c) {
            const auto [is_f, at] = carries[c];
            out.columns.emplace_back(attributes.field(c).name, is_f ? floats[at].finish() : votes[at].finish());
        }
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
    return out;
}

namespace {

// Adds carried columns and gives each the unit of its source column.
AttributeTable add_carried(AttributeTable table, const BlockOverlaps& overlaps, const AttributeTable& source) {
    // Units are matched by name, so they are applied once all the columns are in the table.
    for (const auto& [name, column] : overlaps.columns) table = batch_with_column(table, name, column);
    for (const auto& [name, unit] : column_units(source)) table = batch_with_column_unit(table, name, unit);
    return table;
}

}  // namespace

BlockModel BlockModel::regularize(const BlockModel& source, const BlockModel& target, double min_fraction) {
    // Phrased as a negation so that NaN is refused as well.
    if (!(min_fraction >= 0.0 && min_fraction <= 1.0))
        throw CoreError::invalid_geometry("min_fraction must be in [0, 1]");
    BlockOverlaps overlaps = block_overlaps(source, target, min_fraction);
    // The fractions are moved into a column of their own behind the carried ones; the vector must
    // not be read after this.
    overlaps.columns.emplace_back("fraction", columnar::make_float64_array(std::move(overlaps.fractions)));
    AttributeTable table = add_carried(target.attributes(), overlaps, source.attributes());
    table = batch_with_column_unit(table, "fraction", std::string("ratio"));
    return target.with_attributes(std::move(table));
}

BlockModel BlockModel::to_regular() const {
    if (std::holds_alternative<RegularLayout>(layout_)) return clone();
    const std::uint64_t cells = grid_.cell_count();
    // One row per cell: the row map or the overlap lists, plus every column.
    check_block_memory(cells, 64 + 16 * attributes_.num_columns());
    if (const auto* m = std::get_if<MaskedLayout>(&layout_)) {
        // Inverts the mask: entry c is the row stored for cell c, or -1 where the cell has none.
        // An index of {2, 5} on six cells gives {-1, -1, 0, -1, -1, 1}.
        std::vector<std::int64_t> rows(cells, -1);
        for (std::size_t r = 0; r < m->index.size(); ++r) rows[m->index[r]] = static_cast<std::int64_t>(r);
        std::vector<columnar::Field> fields;
        std::vector<columnar::ArrayPtr> columns;
        try {
            for (std::size_t c = 0; c < attributes_.num_columns(); ++c) {
                columnar::Field f = attributes_.field(c);
                // Cells without a row become null, so a field declared non-nullable in the source
                // cannot stay so.
                f.nullable = true;
                fields.push_back(std::move(f));
                columns.push_back(columnar::take(*attributes_.column(c), rows));
            }
            // The row count is passed explicitly because a model without attributes has no column
            // to take it from.
            auto table = columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                                     static_cast<std::int64_t>(cells));
            BlockModel out(grid_, RegularLayout{}, std::move(table));
            out.crs = crs;
            out.length_unit = length_unit;
            return out;
        } catch (const ArrowError& e) {
            throw CoreError::arrow(e);
        }
    }
    const BlockModel target =
        new_regular(grid_, empty_table(static_cast<std::int64_t>(cells), attributes_.schema()->metadata));
    // Source and target share one grid, so a cell overlaps just its own sub-blocks. With a minimum
    // of 0, a cell that is filled at all gets values; the fractions themselves are not added to
    // the table.
    const BlockOverlaps overlaps = block_overlaps(*this, target, 0.0);
    BlockModel out = target.with_attributes(add_carried(target.attributes(), overlaps, attributes_));
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

BlockModel BlockModel::filter(const columnar::Array& mask) const {
    if (static_cast<std::uint64_t>(mask.length) != row_count())
        throw CoreError::length_mismatch(row_count(), static_cast<std::uint64_t>(mask.length));
    AttributeTable table;
    try {
        table = attributes_.num_columns() > 0 ? columnar::filter(attributes_, mask) : AttributeTable();
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
    // Must precede the loop below, which reads the mask as bits. A model without columns skips the
    // columnar filter, so for it this is the sole check of the mask's type.
    if (mask.type.id != columnar::TypeId::Boolean)
        throw CoreError::arrow(ArrowError(ArrowError::Kind::InvalidArgument,
                                          "filter mask must be Boolean, not " + mask.type.to_string()));
    std::vector<std::uint64_t> kept;
    // A null in the mask counts as false. Rows are collected in ascending order, and the layouts
    // built from them stay sorted for that reason.
    for (std::int64_t i = 0; i < mask.length; ++i)
        if (mask.is_valid(i) && mask.bool_value(i)) kept.push_back(static_cast<std::uint64_t>(i));
    // With no columns to carry the length, the number of kept rows has to be given to the table
    // directly.
    if (attributes_.num_columns() == 0)
        table = empty_table(static_cast<std::int64_t>(kept.size()), attributes_.schema()->metadata);
    BlockLayout layout;
    if (std::holds_alternative<RegularLayout>(layout_)) {
        // Rows of a regular model are cell indices, so the kept rows serve directly as the mask's
        // index.
        layout = MaskedLayout{std::move(kept)};
    } else if (const auto* m = std::get_if<MaskedLayout>(&layout_)) {
        std::vector<std::uint64_t> index(kept.size());
        // Goes from kept row to cell: index {3, 7, 9} with rows 0 and 2 kept becomes {3, 9}.
        for (std::size_t i = 0; i < kept.size(); ++i) index[i] = m->index[kept[i]];
        layout = MaskedLayout{std::move(index)};
    } else {
        const auto& s = std::get<SubblockedLayout>(layout_);
        SubblockedLayout sub{{}, {}, s.subgrid};
        sub.parent.reserve(kept.size());
        sub.extents.reserve(kept.size());
        // Parents and extents are copied in step, since entry r of both describes the same
        // sub-block. A cell may lose some or all of its sub-blocks; the remaining ones keep their
        // place and size.
        for (const auto r : kept) {
            sub.parent.push_back(s.parent[r]);
            sub.extents.push_back(s.extents[r]);
        }
        layout = std::move(sub);
    }
    BlockModel out(grid_, std::move(layout), std::move(table));
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

}  // namespace orvanta::core
