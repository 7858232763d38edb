/*
 * Merges points closer than a tolerance into shared vertices by hashing them into cubic cells one
 * tolerance wide. A point is looked up in the 27 cells around its own and either takes the index
 * of a listed vertex or is appended as a new one. An open-addressed table maps each occupied cell
 * to the head of a linked list of its vertices, with two bit filters in front that rule out most
 * empty space. Large batches are searched in parallel and then appended so that the indices match
 * those of inserting one by one. The resulting index map renumbers mesh triangles at the end.
 */
#include "orvanta/blocks/welder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Converting an out-of-range double to an integer is undefined, so the ends are handled first. The
// upper bound is 2^63, one more than kMax, and is itself excluded; -2^63 equals kMin and converts
// exactly. NaN becomes 0.
std::int64_t saturate(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return kMax;
    if (v < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);
}

// k + d without wrapping at the ends of the range.
std::int64_t step(std::int64_t k, int d) noexcept {
    if (d > 0 && k == kMax) return kMax;
    if (d < 0 && k == kMin) return kMin;
    return k + d;
}

}  // namespace

// Negative coordinates wrap to unsigned, where overflow is well defined. Different bits of the
// result serve different uses: the low ones pick the slot, those from bit 7 up pick the filter
// bit, and the top 32 are kept in the slot as a tag.
static std::size_t hash_key(const VertexWelder::Key& k) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(k[2]) * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Returns the head of the cell's list, or kEmpty. A clear filter bit proves the cell absent, while
// a set one may belong to another cell and needs the probe. The probe ends because at least half
// of the slots stay empty, and the masks need sizes that are powers of two.
std::uint32_t VertexWelder::find(const Key& k) const noexcept {
    if (slots_.empty()) return kEmpty;
    const std::size_t h = hash_key(k);
    const std::size_t bit = (h >> 7) & (seen_.size() * 64 - 1);
    if (!(seen_[bit >> 6] >> (bit & 63) & 1)) return kEmpty;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.head == kEmpty) return kEmpty;
        if (holds(s, h, k)) return s.head;
    }
}

// The block of 4 x 4 x 4 cells holding a cell (floor division).
static VertexWelder::Key block_of(const VertexWelder::Key& k) noexcept { return {k[0] >> 2, k[1] >> 2, k[2] >> 2}; }

// These bit positions must stay the same as those in find, maybe_near and append_new. A bit
// missing for an occupied cell would hide its vertices and let duplicates in.
void VertexWelder::mark_seen(const Key& k) noexcept {
    const std::size_t bit = (hash_key(k) >> 7) & (seen_.size() * 64 - 1);
    seen_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    const std::size_t block = hash_key(block_of(k)) & (blocks_.size() * 64 - 1);
    blocks_[block >> 6] |= std::uint64_t{1} << (block & 63);
}

// size must be a power of two. Slots keep only a head and a tag, so each cell's key is recomputed
// from its head vertex. The lists in next_ are untouched, as a slot carries its head along. The
// filters get 8 and 32 bits per slot and are refilled from scratch, since their masks change with
// the size.
void VertexWelder::rebuild(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{kEmpty, 0});
    seen_.assign(slots_.size() / 8, 0);
    blocks_.assign(slots_.size() / 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.head == kEmpty) continue;
        const Key k = key_of(vertices_[s.head]);
        mark_seen(k);
        std::size_t i = hash_key(k) & mask;
        while (slots_[i].head != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// Makes room for that many new cells at no more than half load. From an empty table, 100 cells
// need 200 slots, so the size goes 64, 128, 256.
void VertexWelder::reserve_cells(std::size_t more) {
    std::size_t size = slots_.size();
    while (2 * (listed_ + more) > size) size = std::max<std::size_t>(64, 2 * size);
    if (size != slots_.size()) rebuild(size);
}

// Saves up to 27 lookups when nothing is around. On an axis where k is 5, cells 4 to 6 lie in
// block 1 alone; where k is 3, cells 2 to 4 span blocks 0 and 1. A false result is certain, a true
// one only a hint. The filter must not be empty, or the mask would index past it.
bool VertexWelder::maybe_near(const Key& k) const noexcept {
    const Key lo = block_of({step(k[0], -1), step(k[1], -1), step(k[2], -1)});
    const Key hi = block_of({step(k[0], 1), step(k[1], 1), step(k[2], 1)});
    const std::size_t bits = blocks_.size() * 64 - 1;
    // The cells around k span one or two blocks per axis.
    for (std::int64_t x = lo[0];; ++x) {
        for (std::int64_t y = lo[1];; ++y) {
            for (std::int64_t z = lo[2];; ++z) {
                const std::size_t bit = hash_key({x, y, z}) & bits;
                if (blocks_[bit >> 6] >> (bit & 63) & 1) return true;
                if (z == hi[2]) break;
            }
            if (y == hi[1]) break;
        }
        if (x == hi[0]) break;
    }
    return false;
}

// The vertex must already be in vertices_, and next_ must gain exactly one entry per listed
// vertex, in index order, because it is addressed by index minus first_listed_. The new vertex
// becomes the head and links to the former one, or to kEmpty. listed_ counts occupied cells, not
// vertices: with 64 slots, the 33rd cell forces a rebuild.
void VertexWelder::add_to_cell(const Key& k, std::uint32_t index) {
    if (2 * (listed_ + 1) > slots_.size()) rebuild(std::max<std::size_t>(64, 2 * slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    const std::size_t h = hash_key(k);
    std::size_t i = h & mask;
    while (slots_[i].head != kEmpty && !holds(slots_[i], h, k)) i = (i + 1) & mask;
    Slot& s = slots_[i];
    next_.push_back(s.head);
    if (s.head == kEmpty) {
        mark_seen(k);
        s = Slot{index, static_cast<std::uint32_t>(h >> 32)};
        ++listed_;
    } else {
        s.head = index;
    }
}

// Rounding down keeps cells equally wide across zero: with tolerance 0.5, 1.2 falls in cell 2 and
// -0.1 in cell -1, where truncation would give 0. Points within the tolerance therefore differ by
// at most one cell per axis.
VertexWelder::Key VertexWelder::key_of(const Vec3& p) const noexcept {
    return {saturate(std::floor(p[0] / tolerance_)), saturate(std::floor(p[1] / tolerance_)),
            saturate(std::floor(p[2] / tolerance_))};
}

// Despite the name, this returns the lowest index within the tolerance, not the closest vertex, so
// the order of a cell's list has no effect. The test on listed_ must come first, as the filter is
// empty before the first cell. A NaN distance fails the comparison and never welds.
std::uint32_t VertexWelder::nearest_listed(const Key& k, const Vec3& p) const noexcept {
    if (listed_ == 0 || !maybe_near(k)) return kEmpty;
    const double tol2 = tolerance_ * tolerance_;
    std::uint32_t best = kEmpty;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                for (std::uint32_t i = find({step(k[0], dx), step(k[1], dy), step(k[2], dz)}); i != kEmpty;
                     i = next_[i - first_listed_]) {
                    // kEmpty is above any valid index, so the first candidate always passes. Cells
                    // visited twice because step saturated are harmless here.
                    if (i >= best) continue;
                    const Vec3& v = vertices_[i];
                    const double ex = v[0] - p[0], ey = v[1] - p[1], ez = v[2] - p[2];
                    if (tol2 >= ex * ex + ey * ey + ez * ez) best = i;
                }
            }
    return best;
}

// The limit keeps kEmpty from ever being a real index. The position is stored before the cell is
// linked, since slot keys are worked out from vertices_.
std::uint32_t VertexWelder::append(const Key& k, const Vec3& p) {
    if (vertices_.size() >= kEmpty) throw BlocksError::invalid_mesh("more than 2^32 - 1 vertices");
    const auto index = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(p);
    add_to_cell(k, index);
    return index;
}

// The outcome depends on order. With tolerance 1, x = 0, 0.9, 1.8 gives two vertices, as 1.8 is
// too far from 0; starting with 0.9 gives one.
std::uint32_t VertexWelder::insert(const Vec3& p) {
    const Key k = key_of(p);
    const std::uint32_t best = nearest_listed(k, p);
    return best != kEmpty ? best : append(k, p);
}

std::vector<std::uint32_t> VertexWelder::insert_each(std::span<const Vec3> points) {
    std::vector<std::uint32_t> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = insert(points[i]);
    return out;
}

// Gives the same indices as insert_each. A point with no earlier list point within the tolerance
// can be settled against the existing vertices alone, in parallel; the others depend on what
// became of those earlier points and are replayed in order.
std::vector<std::uint32_t> VertexWelder::insert_all(std::span<const Vec3> points) {
    const std::size_t m = points.size();
    // One by one too when the new indices could reach the markers below: append then refuses at the limit.
    if (tbb::this_task_arena::max_concurrency() <= 1 || m < 4096 || vertices_.size() + m >= kEmpty - 1)
        return insert_each(points);
    std::vector<std::uint32_t> out(m);
    struct Listed {
        Key key;
        std::uint32_t index;
    };
    const auto before = [](const Key& a, const Key& b) {
        if (a[0] != b[0]) return a[0] < b[0];
        if (a[1] != b[1]) return a[1] < b[1];
        return a[2] < b[2];
    };
    // The list's points by cell, so that each column of three cells along z is one run.
    std::vector<Listed> sorted(m);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 4096), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
            sorted[i] = {key_of(points[i]), static_cast<std::uint32_t>(i)};
    });
    // The tie on index makes the order total, so the result does not hinge on how the sort treats
    // equal cells.
    tbb::parallel_sort(sorted.begin(), sorted.end(), [&](const Listed& a, const Listed& b) {
        return before(a.key, b.key) || (!before(b.key, a.key) && a.index < b.index);
    });
    // Per point: the vertex already listed that it welds to (kEmpty for none), or kCrowded when an
    // earlier point of the list lies within the tolerance in the cells searched, so that the
    // answer depends on which of those became vertices.
    constexpr std::uint32_t kCrowded = kEmpty - 1;
    const double tol2 = tolerance_ * tolerance_;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 2048), [&](const auto& r) {
        // Where each of the nine columns around the point starts in `sorted`: the starts only move
        // forward as the points do, unless saturated keys fold a column back.
        std::array<std::size_t, 9> at{};
        std::array<Key, 9> last{};
        bool first = true;
        for (std::size_t s = r.begin(); s != r.end(); ++s) {
            const Key& k = sorted[s].key;
            const std::uint32_t i = sorted[s].index;
            const Vec3& p = points[i];
            bool crowded = false;
            for (int c = 0; c < 9; ++c) {
                // c counts the nine (x, y) offsets: c = 0 is (-1, -1), c = 4 the point's own
                // column and c = 5 is (0, 1).
                const Key lo{step(k[0], c / 3 - 1), step(k[1], c % 3 - 1), step(k[2], -1)};
                const Key hi{lo[0], lo[1], step(k[2], 1)};
                if (first || before(lo, last[c]))
                    at[c] = static_cast<std::size_t>(
                        std::lower_bound(sorted.begin(), sorted.end(), lo,
                                         [&](const Listed& e, const Key& key) { return before(e.key, key); }) -
                        sorted.begin());
                else
                    while (at[c] < m && before(sorted[at[c]].key, lo)) ++at[c];
                // This runs for the remaining columns even after a hit, because the next point
                // continues from these cursors.
                last[c] = lo;
                for (std::size_t t = at[c]; !crowded && t < m && !before(hi, sorted[t].key); ++t) {
                    // Skips the point itself and later ones, which cannot influence it when points
                    // are inserted in order.
                    if (sorted[t].index >= i) continue;
                    const Vec3& v = points[sorted[t].index];
                    const double ex = v[0] - p[0], ey = v[1] - p[1], ez = v[2] - p[2];
                    crowded = tol2 >= ex * ex + ey * ey + ez * ez;
                }
            }
            first = false;
            // Each i occurs once in sorted, so workers write separate elements, and the table is
            // only read during this pass.
            out[i] = crowded ? kCrowded : nearest_listed(k, p);
        }
    });
    if (std::find(out.begin(), out.end(), kCrowded) == out.end()) {
        append_new(points, out);
        return out;
    }
    reserve_cells(static_cast<std::size_t>(std::count(out.begin(), out.end(), kEmpty)));
    // Input order matters here: a crowded point must find the vertices made from earlier points,
    // and new indices must rise with position in the list.
    for (std::size_t i = 0; i < m; ++i) {
        if (out[i] == kCrowded)
            out[i] = insert(points[i]);
        else if (out[i] == kEmpty)
            out[i] = append(key_of(points[i]), points[i]);
    }
    return out;
}

// Expects out to hold no kCrowded. The points marked kEmpty are then mutually farther apart than
// the tolerance, so they can be appended without searching again.
void VertexWelder::append_new(std::span<const Vec3> points, std::vector<std::uint32_t>& out) {
    // Each point's new index is the vertices so far plus the new points before it, counted by chunks.
    constexpr std::size_t kChunk = 16384;
    const std::size_t m = points.size(), chunks = (m + kChunk - 1) / kChunk;
    std::vector<std::size_t> before(chunks + 1, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c)
            before[c + 1] = static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(c * kChunk),
                                                                out.begin() + static_cast<std::ptrdiff_t>(std::min(m, (c + 1) * kChunk)),
                                                                kEmpty));
    });
    // Turns counts into starting offsets. Chunks with 5, 0 and 7 new points give 0, 5, 5, 12; with
    // base 100 the third chunk numbers from 105.
    for (std::size_t c = 0; c < chunks; ++c) before[c + 1] += before[c];
    const std::size_t more = before[chunks], base = vertices_.size();
    // The table cannot be rebuilt while workers hold references into it, so room is made
    // beforehand for the worst case, where each new point opens its own cell.
    reserve_cells(more);
    // Room as appending one by one would have made it, so that later insertions grow it no sooner.
    const auto grow = [](auto& list, std::size_t size) {
        std::size_t room = list.capacity();
        while (room < size) room = room ? 2 * room : 1;
        list.reserve(room);
        list.resize(size);
    };
    grow(vertices_, base + more);
    grow(next_, next_.size() + more);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
            std::size_t index = base + before[c];
            for (std::size_t i = c * kChunk; i < std::min(m, (c + 1) * kChunk); ++i)
                if (out[i] == kEmpty) {
                    vertices_[index] = points[i];
                    out[i] = static_cast<std::uint32_t>(index++);
                }
        }
    });
    // Every new position is in place, so a slot's key can be worked out from any head. A cell's
    // list and where a cell lands in the table depend on which worker comes first; a search takes
    // the smallest index within the tolerance whatever the order, so the answers do not.
    // A lock-free swap is a plain 8-byte compare-and-swap, so the table's ordinary reads after the
    // workers join see whole slots.
    static_assert(std::atomic_ref<Slot>::is_always_lock_free &&
                  alignof(Slot) >= std::atomic_ref<Slot>::required_alignment);
    const std::size_t mask = slots_.size() - 1;
    // Bits of different cells can share a word, so a plain read and write could lose one. Relaxed
    // order is enough because the filters are not read until the workers have joined.
    const auto set_bit = [](std::vector<std::uint64_t>& bits, std::size_t bit) {
        std::atomic_ref<std::uint64_t>(bits[bit >> 6]).fetch_or(std::uint64_t{1} << (bit & 63),
                                                                std::memory_order_relaxed);
    };
    std::atomic<std::size_t> cells{0};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(base, base + more, 4096), [&](const auto& r) {
        std::size_t opened = 0;
        for (std::size_t v = r.begin(); v != r.end(); ++v) {
            const auto index = static_cast<std::uint32_t>(v);
            const Key k = key_of(vertices_[v]);
            const std::size_t h = hash_key(k);
            const Slot mine{index, static_cast<std::uint32_t>(h >> 32)};
            // A failed swap goes round with i unchanged and reloads the slot, which another worker
            // has just opened or given a new head. An occupied slot never changes cell, so probing
            // past one that holds a different key stays valid.
            for (std::size_t i = h & mask;;) {
                std::atomic_ref<Slot> slot(slots_[i]);
                Slot cur = slot.load(std::memory_order_acquire);
                if (cur.head == kEmpty) {
                    next_[v - first_listed_] = kEmpty;
                    if (!slot.compare_exchange_strong(cur, mine, std::memory_order_acq_rel)) continue;
                    set_bit(seen_, (h >> 7) & (seen_.size() * 64 - 1));
                    set_bit(blocks_, hash_key(block_of(k)) & (blocks_.size() * 64 - 1));
                    ++opened;
                    break;
                }
                if (holds(cur, h, k)) {
                    // The link is rewritten on every attempt, since a failed swap means that
                    // cur.head is no longer the head.
                    next_[v - first_listed_] = cur.head;
                    if (!slot.compare_exchange_strong(cur, mine, std::memory_order_acq_rel)) continue;
                    break;
                }
                i = (i + 1) & mask;
            }
        }
        cells.fetch_add(opened, std::memory_order_relaxed);
    });
    // Only the worker whose swap filled an empty slot counted it, so the sum is the number of
    // cells opened.
    listed_ += cells.load();
}

// Face f always comes from triangle f, and corners that welded to the same vertex are kept as they
// are. vertex_map needs an entry for each vertex the triangles use, as the lookups are not
// bounds-checked.
CorefineMesh corefine_mesh(const core::Mesh& mesh, std::span<const std::uint32_t> vertex_map) {
    CorefineMesh out;
    const auto& triangles = mesh.triangles();
    out.faces.resize(triangles.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, triangles.size(), 16384), [&](const auto& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f) {
            const core::Triangle& t = triangles[f];
            out.faces[f] = {vertex_map[t[0]], vertex_map[t[1]], vertex_map[t[2]]};
        }
    });
    return out;
}

}  // namespace orvanta::blocks
