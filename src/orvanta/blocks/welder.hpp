#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

using core::Vec3;

// One shared vertex table: a point within the tolerance of an existing vertex takes that vertex's
// index (the lowest such index), any other point becomes a new vertex. Positions never move.
class VertexWelder {
public:
    explicit VertexWelder(double tolerance) : tolerance_(tolerance) {}
    // Over vertices that are never welded to; only points inserted later weld, to each other.
    VertexWelder(std::vector<Vec3> existing, double tolerance)
        : vertices_(std::move(existing)), first_listed_(static_cast<std::uint32_t>(vertices_.size())),
          tolerance_(tolerance) {}

    // Room in the lookup table for `points` more vertices, so that inserting them rebuilds it no more.
    void reserve(std::size_t points) { reserve_cells(points); }
    std::uint32_t insert(const Vec3& p);
    // The same indices as inserting the points one by one in order. With more than one worker, the
    // searches run in parallel and only points with an earlier point of the list nearby, and the new
    // vertices, are taken in order.
    std::vector<std::uint32_t> insert_all(std::span<const Vec3> points);
    // The same, one by one on this worker: for when the other workers are busy.
    std::vector<std::uint32_t> insert_each(std::span<const Vec3> points);

    const std::vector<Vec3>& vertices() const noexcept { return vertices_; }
    const Vec3& position(std::uint32_t i) const noexcept { return vertices_[i]; }
    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(vertices_.size()); }
    double tolerance() const noexcept { return tolerance_; }
    std::vector<Vec3> take_vertices() && { return std::move(vertices_); }
    // Lets go of the lookup table and keeps the positions: for once every point has been inserted.
    // Nothing may be inserted afterwards (the table is gone).
    void finish_inserting() noexcept {
        slots_ = {};
        seen_ = {};
        blocks_ = {};
        next_ = {};
    }

    using Key = std::array<std::int64_t, 3>;
    // floor(c / tolerance) per axis, saturated to the 64-bit range; NaN gives 0.
    Key key_of(const Vec3& p) const noexcept;

private:
    // Open-addressing table from a cell key to the newest vertex listed in it; older vertices of the
    // cell follow through next_ (the smallest index within the tolerance wins, so list order is free).
    // A slot holds no key: the cell's key is that of its head vertex's position, worked out again
    // only when the upper half of the key's hash matches.
    struct alignas(8) Slot {  // aligned so that a slot can be swapped whole by many workers
        std::uint32_t head;  // kEmpty for a free slot
        std::uint32_t tag;   // the upper 32 bits of the key's hash
    };
    bool holds(const Slot& s, std::size_t hash, const Key& k) const noexcept {
        if (s.tag != static_cast<std::uint32_t>(hash >> 32)) return false;
        const Key c = key_of(vertices_[s.head]);  // element by element: the arrays' == goes through memcmp
        return c[0] == k[0] && c[1] == k[1] && c[2] == k[2];
    }
    std::uint32_t find(const Key& k) const noexcept;  // head of the cell, or kEmpty
    // The smallest listed vertex within the tolerance in the 27 cells around k, or kEmpty.
    std::uint32_t nearest_listed(const Key& k, const Vec3& p) const noexcept;
    std::uint32_t append(const Key& k, const Vec3& p);
    void add_to_cell(const Key& k, std::uint32_t index);
    void mark_seen(const Key& k) noexcept;
    // The points where `out` holds kEmpty appended in order, their cells filled side by side.
    void append_new(std::span<const Vec3> points, std::vector<std::uint32_t>& out);
    // Whether some listed vertex may lie in the 27 cells around k: one bit per block of 4 x 4 x 4
    // cells (hashed), and the cells around k touch at most 8 blocks, so most points far from any
    // vertex are answered by 8 probes rather than 27.
    bool maybe_near(const Key& k) const noexcept;
    // Room in the table for `more` cells, grown as the insertions would grow it.
    void reserve_cells(std::size_t more);
    void rebuild(std::size_t slots);
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    std::vector<Vec3> vertices_;
    std::vector<Slot> slots_;
    // One bit per hashed key, eight per slot: most neighbour cells are empty, and this answers them
    // from cache rather than from the table.
    std::vector<std::uint64_t> seen_;
    std::vector<std::uint64_t> blocks_;  // 32 bits per slot, see maybe_near
    std::vector<std::uint32_t> next_;  // per vertex inserted after creation (offset by first_listed_)
    std::size_t listed_ = 0;
    std::uint32_t first_listed_ = 0;
    double tolerance_;
};

// A list per face, stored flat: face f's items are items[start[f], start[f + 1]); no start at all
// means every list is empty.
template <class T>
struct FaceLists {
    std::vector<std::size_t> start;
    std::vector<T> items;

    std::span<const T> operator[](std::size_t f) const noexcept {
        if (start.empty()) return {};
        return {items.data() + start[f], items.data() + start[f + 1]};
    }
    // From (face, item) pairs; each face keeps its items in the order given.
    static FaceLists from_pairs(std::size_t faces, const std::vector<std::pair<std::uint32_t, T>>& pairs) {
        FaceLists out;
        // Most lists of a boolean are empty (faces in a shared plane are rare): no start for those.
        if (pairs.empty()) return out;
        out.start.assign(faces + 1, 0);
        for (const auto& [f, item] : pairs) ++out.start[f + 1];
        for (std::size_t f = 0; f < faces; ++f) out.start[f + 1] += out.start[f];
        out.items.resize(pairs.size());
        std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
        for (const auto& [f, item] : pairs) out.items[fill[f]++] = item;
        return out;
    }
};

// One input mesh of a boolean, welded: its faces through the shared table, and per face the
// crossing segments and the other mesh's faces found in its plane.
struct CorefineMesh {
    std::vector<core::Triangle> faces;
    FaceLists<std::pair<std::uint32_t, std::uint32_t>> segments;
    FaceLists<std::uint32_t> coplanar;
};

// The mesh's faces through `vertex_map`, its vertices' indices in the shared table (as inserting them
// in order gives them); nothing is dropped.
CorefineMesh corefine_mesh(const core::Mesh& mesh, std::span<const std::uint32_t> vertex_map);

}  // namespace orvanta::blocks
