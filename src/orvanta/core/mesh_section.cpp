// Lines where parallel planes cut a mesh.

#include <algorithm>
#include <cmath>
#include <optional>
#include <deque>
#include <unordered_map>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::core {

namespace {

// Cuts a mesh with parallel planes and returns the cut lines as `Polylines`, one feature per line.
// For each offset, `section` measures every vertex's signed distance to the plane, turns each
// straddling triangle into a segment, links segments through shared edges into chains, and splits
// chains where face attributes change. Segments hold edge keys rather than points, so linking
// compares integers and coordinates are computed only at the end. The stages share the distance
// array `d`, which must hold the current offset's distances until that offset's points are made.
struct SectionSegment {
    EdgeKey falling;
    EdgeKey rising;
    std::uint32_t face;
};

// Indices into the segment list in walking order; when `closed` is set, the last segment's rising
// edge is the first one's falling edge.
struct Chain {
    std::vector<std::uint32_t> segments;
    bool closed = false;
};

// Equality of two face rows over every column; two nulls are equal, a null differs from any value.
struct FaceRows {
    const AttributeTable& table;
    bool equal(std::uint32_t a, std::uint32_t b) const {
        for (const auto& column : table.columns()) {
            const bool va = column->is_valid(a), vb = column->is_valid(b);
            if (va != vb) return false;
            if (va && columnar::compare_elements(*column, a, *column, b) != 0) return false;
        }
        return true;
    }
};

std::vector<SectionSegment> triangle_segments(const std::vector<Triangle>& triangles, const std::vector<double>& d) {
    std::vector<SectionSegment> out;
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        const Triangle& t = triangles[f];
        // A vertex exactly on the plane counts as above it, so no triangle needs a special case.
        // On a unit cube, offset 1 along +z still cuts the sides and gives a ring, while offset 0
        // finds every vertex above and gives nothing.
        const bool s[3] = {d[t[0]] >= 0.0, d[t[1]] >= 0.0, d[t[2]] >= 0.0};
        if (s[0] == s[1] && s[1] == s[2]) continue;
        SectionSegment seg{};
        seg.face = static_cast<std::uint32_t>(f);
        for (int k = 0; k < 3; ++k) {
            const int n = (k + 1) % 3;
            // With mixed signs, going round the corners drops below the plane once and comes back
            // once, so both keys get set. Distances 0.5, -0.5, -0.5 fall on edge 0-1 and rise on
            // edge 2-0.
            if (s[k] && !s[n]) seg.falling = edge_key(t[k], t[n]);
            if (!s[k] && s[n]) seg.rising = edge_key(t[k], t[n]);
        }
        out.push_back(seg);
    }
    return out;
}

// Links segments where one's rising edge is another's falling edge. Neighbours wound alike run
// along their shared edge in opposite directions, which makes these match; where the winding
// disagrees, the chain stops.
std::vector<Chain> chain_segments(const std::vector<SectionSegment>& segs) {
    std::unordered_map<EdgeKey, std::vector<std::uint32_t>, EdgeKeyHash> by_falling, by_rising;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        by_falling[segs[i].falling].push_back(static_cast<std::uint32_t>(i));
        by_rising[segs[i].rising].push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<bool> taken(segs.size(), false);
    auto next_untaken = [&](const auto& map, const EdgeKey& key) -> std::optional<std::uint32_t> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        // An edge used by more than two faces can list several candidates; the first one not taken
        // wins, so each segment ends up in one chain only.
        for (std::uint32_t s : it->second)
            if (!taken[s]) return s;
        return std::nullopt;
    };
    std::vector<Chain> chains;
    for (std::size_t seed = 0; seed < segs.size(); ++seed) {
        if (taken[seed]) continue;
        taken[seed] = true;
        std::vector<std::uint32_t> forward{static_cast<std::uint32_t>(seed)};
        while (auto next = next_untaken(by_falling, segs[forward.back()].rising)) {
            taken[*next] = true;
            forward.push_back(*next);
        }
        Chain chain;
        chain.closed = segs[forward.back()].rising == segs[seed].falling;
        if (!chain.closed) {
            std::deque<std::uint32_t> all(forward.begin(), forward.end());
            // The seed may lie in the middle of an open line, so the walk also extends backwards.
            // If the true order is 2, 0, 1, seed 0 collects 0, 1 going forward and then puts 2 in
            // front.
            while (auto prev = next_untaken(by_rising, segs[all.front()].falling)) {
                taken[*prev] = true;
                all.push_front(*prev);
            }
            chain.segments.assign(all.begin(), all.end());
        } else {
            chain.segments = std::move(forward);
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

// Positions where a segment's face row differs from the one before it. The seam between the last
// and first segments of a ring is not examined here.
std::vector<std::size_t> face_row_breaks(const Chain& chain, const std::vector<SectionSegment>& segs,
                                         const FaceRows& rows) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < chain.segments.size(); ++i)
        if (!rows.equal(segs[chain.segments[i]].face, segs[chain.segments[i - 1]].face)) out.push_back(i);
    return out;
}

std::vector<Chain> split_chain_by_face_rows(const Chain& chain, const std::vector<SectionSegment>& segs,
                                            const FaceRows& rows) {
    auto breaks = face_row_breaks(chain, segs, rows);
    if (chain.closed && breaks.empty()) return {chain};
    std::vector<std::uint32_t> items = chain.segments;
    // Equal rows across the seam mean the seed fell inside a run, so the ring is turned to start
    // at its first break. Rows A A B B A have breaks 2 and 4; rotating by 2 gives B B A A A with
    // one break left at 2, hence two pieces instead of three. `breaks` cannot be empty here, since
    // an unbroken ring has already returned.
    if (chain.closed && rows.equal(segs[items.back()].face, segs[items.front()].face)) {
        const std::size_t first = breaks.front();
        std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first), items.end());
        breaks.erase(breaks.begin());
        for (std::size_t& b : breaks) b -= first;
    }
    std::vector<Chain> pieces;
    std::size_t start = 0;
    breaks.push_back(items.size());
    for (std::size_t b : breaks) {
        Chain piece;
        piece.segments.assign(items.begin() + static_cast<std::ptrdiff_t>(start),
                              items.begin() + static_cast<std::ptrdiff_t>(b));
        pieces.push_back(std::move(piece));
        start = b;
    }
    return pieces;
}

// Interpolates from the end at or above the plane, whichever way the key is ordered, so both faces
// on an edge get the identical point. The other end is strictly below, which keeps the divisor
// positive: distances 0.5 and -1.5 give t = 0.25.
Vec3 edge_crossing(const EdgeKey& key, const std::vector<double>& d, const std::vector<Vec3>& vertices) {
    std::uint32_t base = key.first, other = key.second;
    if (!(d[base] >= 0.0)) std::swap(base, other);
    const double t = d[base] / (d[base] - d[other]);
    const Vec3& b = vertices[base];
    const Vec3& o = vertices[other];
    return {b[0] + t * (o[0] - b[0]), b[1] + t * (o[1] - b[1]), b[2] + t * (o[2] - b[2])};
}

}  // namespace

Polylines Mesh::section(const Vec3& origin, const Vec3& normal, std::span<const double> offsets) const {
    const double len2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    const double len = std::sqrt(len2);
    // The negated comparison also catches NaN. A finite normal is refused too if its squared
    // length overflows or underflows to zero, as with 1e200.
    if (!(len2 > 0.0) || !std::isfinite(len) || !std::isfinite(origin[0]) || !std::isfinite(origin[1]) ||
        !std::isfinite(origin[2]))
        throw CoreError::invalid_geometry("origin must be finite and normal finite and non-zero");
    for (double o : offsets)
        if (!std::isfinite(o)) throw CoreError::invalid_geometry("offsets must be finite");
    if (face_attributes_.index_of("offset"))
        throw CoreError::invalid_geometry("face attribute `offset` is reserved for the section offset");
    if (face_attributes_.num_rows() > 0)
        for (const auto& column : face_attributes_.columns()) {
            // Comparing row 0 with itself brings out a column that cannot be compared before any
            // cutting starts, as a `CoreError`.
            try {
                (void)columnar::compare_elements(*column, 0, *column, 0);
            } catch (const columnar::ArrowError& e) {
                throw CoreError::arrow(e);
            }
        }
    const FaceRows rows{face_attributes_};
    // Offsets are distances along the unit normal, so the length of `normal` does not scale them.
    const Vec3 u{normal[0] / len, normal[1] / len, normal[2] / len};

    std::vector<Vec3> points;
    std::vector<std::uint32_t> part_offsets{0};
    std::vector<bool> closed_flags;
    std::vector<std::uint32_t> part_faces;
    std::vector<double> part_offset_values;
    std::vector<double> d(vertices_.size());
    for (double offset : offsets) {
        for (std::size_t v = 0; v < vertices_.size(); ++v) {
            const Vec3& p = vertices_[v];
            d[v] = (((p[0] - origin[0]) * u[0] + (p[1] - origin[1]) * u[1]) + (p[2] - origin[2]) * u[2]) - offset;
        }
        const auto segs = triangle_segments(triangles_, d);
        for (const Chain& chain : chain_segments(segs)) {
            for (const Chain& piece : split_chain_by_face_rows(chain, segs, rows)) {
                std::vector<Vec3> pts;
                // n segments give n + 1 points: the first falling crossing, then every rising one.
                // In a ring the last repeats the first and is dropped.
                pts.push_back(edge_crossing(segs[piece.segments.front()].falling, d, vertices_));
                for (std::uint32_t s : piece.segments) pts.push_back(edge_crossing(segs[s].rising, d, vertices_));
                if (piece.closed) pts.pop_back();
                std::vector<Vec3> kept;
                // Where the plane passes through a vertex, several edges cross at that same point;
                // repeats are merged before deciding whether enough points remain for a line or
                // ring.
                for (const Vec3& p : pts)
                    if (kept.empty() || kept.back() != p) kept.push_back(p);
                if (piece.closed && kept.size() > 1 && kept.back() == kept.front()) kept.pop_back();
                if (kept.size() < (piece.closed ? 3u : 2u)) continue;
                points.insert(points.end(), kept.begin(), kept.end());
                part_offsets.push_back(static_cast<std::uint32_t>(points.size()));
                closed_flags.push_back(piece.closed);
                // Rows are equal throughout a piece, so its first face can stand for all of them.
                part_faces.push_back(segs[piece.segments.front()].face);
                part_offset_values.push_back(offset);
            }
        }
    }
    // Each part is its own feature, so the offsets are simply 0, 1, 2 and so on, with one more
    // entry than there are parts.
    std::vector<std::uint32_t> feature_offsets(part_faces.size() + 1);
    for (std::size_t i = 0; i < feature_offsets.size(); ++i) feature_offsets[i] = static_cast<std::uint32_t>(i);
    AttributeTable table = take_rows(face_attributes_, part_faces);
    table = batch_with_column(table, "offset", columnar::make_float64_array(std::move(part_offset_values)));
    Polylines out = Polylines::make(std::move(points), std::move(part_offsets), std::move(feature_offsets),
                                    std::move(closed_flags), std::move(table));
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

}  // namespace orvanta::core
