/*
 * Turns block values into a node lattice and cuts that lattice at an isovalue into a triangle
 * mesh. sample_block_grid places one node at each block centre, adds the caps and hands over to
 * SampledGrid::make, which checks the shape. extract_isosurface then splits each lattice cell into
 * six tetrahedra and triangulates those the surface crosses. Vertices are shared through an edge
 * map, which is what makes neighbouring triangles join by index.
 */
#include "orvanta/modeling/isosurface.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

SampledGrid SampledGrid::make(std::array<double, 3> origin, std::array<double, 3> spacing,
                              std::array<std::uint64_t, 3> counts, std::vector<double> values) {
    // The axis check comes first: sample_block_grid relies on it to report a lattice that is too
    // thin, for which it passes no values.
    for (auto c : counts)
        if (c < 2) throw ModelingError::invalid_parameter("grid needs at least 2 nodes on every axis");
    // Written as a negated test so that NaN is rejected along with zero, negative and infinite
    // spacings.
    for (double s : spacing)
        if (!(std::isfinite(s) && s > 0.0)) throw ModelingError::invalid_parameter("grid spacing must be positive");
    // Counts are bounded by the caller's block model, whose cell product fits 64 bits; guard anyway.
    unsigned __int128 product = static_cast<unsigned __int128>(counts[0]) * counts[1] * counts[2];
    if (product != values.size()) {
        // std::to_string has no 128-bit overload, so a product beyond 64 bits is reported in
        // words.
        const std::string expected = product > UINT64_MAX ? std::string("more than 2^64")
                                                           : std::to_string(static_cast<std::uint64_t>(product));
        throw ModelingError::invalid_parameter("grid holds " + std::to_string(values.size()) + " values, expected " +
                                               expected);
    }
    SampledGrid g;
    g.origin_ = origin;
    g.spacing_ = spacing;
    g.counts_ = counts;
    g.values_ = std::move(values);
    return g;
}

namespace {

using P3 = std::array<double, 3>;

// Working state of one extraction. The values in v must be final before the first edge_vertex
// call, since a cached vertex is not computed again.
struct Extractor {
    const SampledGrid& grid;
    double iso;
    // A copy of the grid's values, so that ties can be nudged while the grid stays untouched.
    std::vector<double> v;
    IsosurfaceMesh out;
    std::unordered_map<std::uint64_t, std::uint32_t> edges;  // key: lo * node count + hi

    // Undoes the node index i + nx * (j + ny * k). On a 3 x 3 x 3 lattice node 17 gives i = 2, j =
    // 2, k = 1.
    P3 position(std::uint64_t n) const {
        const auto& c = grid.counts();
        const std::uint64_t i = n % c[0], j = (n / c[0]) % c[1], k = n / (c[0] * c[1]);
        const auto& o = grid.origin();
        const auto& s = grid.spacing();
        return {o[0] + double(i) * s[0], o[1] + double(j) * s[1], o[2] + double(k) * s[2]};
    }

    // Returns the vertex where the surface crosses edge a-b, creating it on first use. Ordering
    // the ends makes both directions give the same key, so all tetrahedra around an edge get one
    // index.
    std::uint32_t edge_vertex(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
        // Unique for each pair, because hi is smaller than the node count.
        const std::uint64_t key = lo * v.size() + hi;
        auto it = edges.find(key);
        if (it != edges.end()) return it->second;
        const double vl = v[lo], vh = v[hi];
        // Fraction of the way from lo to hi: values -1 and 3 with isovalue 0 give t = 0.25. The
        // clamp keeps rounding from pushing the vertex off its edge.
        double t = vh == vl ? 0.5 : std::clamp((iso - vl) / (vh - vl), 0.0, 1.0);
        const P3 pl = position(lo), ph = position(hi);
        out.vertices.push_back({pl[0] + t * (ph[0] - pl[0]), pl[1] + t * (ph[1] - pl[1]), pl[2] + t * (ph[2] - pl[2])});
        const auto idx = static_cast<std::uint32_t>(out.vertices.size() - 1);
        edges.emplace(key, idx);
        return idx;
    }

    // Adds a triangle wound so that its normal agrees with w, the direction from inside to
    // outside; swapping the last two corners flips the normal.
    void emit(std::uint32_t p, std::uint32_t q, std::uint32_t r, const P3& w) {
        const P3& a = out.vertices[p];
        const P3& b = out.vertices[q];
        const P3& c = out.vertices[r];
        const P3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, t{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const P3 n{u[1] * t[2] - u[2] * t[1], u[2] * t[0] - u[0] * t[2], u[0] * t[1] - u[1] * t[0]};
        // A triangle without area has no normal to orient, so it is dropped.
        if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] == 0.0) return;
        if (n[0] * w[0] + n[1] * w[1] + n[2] * w[2] >= 0.0)
            out.triangles.push_back({p, q, r});
        else
            out.triangles.push_back({p, r, q});
    }
};

// Corner numbers are bit patterns: bit 0 steps in x, bit 1 in y, bit 2 in z. All six tetrahedra
// share the diagonal 0-7, and using the same split in every cell makes the diagonals on a shared
// face coincide, so the surface has no cracks between cells.
constexpr int kTetrahedra[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7}, {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

}  // namespace

IsosurfaceMesh extract_isosurface(const SampledGrid& grid, double iso) {
    Extractor x{grid, iso, grid.values(), {}, {}};
    bool tie = false;
    double lo = INFINITY, hi = -INFINITY;
    for (double val : x.v) {
        if (val == iso) tie = true;
        // Infinite and NaN nodes are left out of the range, which would otherwise make eps
        // useless.
        if (std::isfinite(val)) {
            lo = std::min(lo, val);
            hi = std::max(hi, val);
        }
    }
    if (tie) {
        // Nodes exactly on the isovalue are lifted just above it; otherwise several edges would be
        // cut at the node itself and yield triangles without area. Values from -1 to 3 give a lift
        // of 4e-9. A flat field has no range, so the size of the isovalue sets the scale.
        const double eps = (std::isfinite(lo) && hi - lo > 0.0) ? 1e-9 * (hi - lo) : 1e-9 * std::max(std::fabs(iso), 1.0);
        for (double& val : x.v)
            if (val == iso) val += eps;
    }
    const auto& c = grid.counts();
    for (std::uint64_t k = 0; k + 1 < c[2]; ++k)
        for (std::uint64_t j = 0; j + 1 < c[1]; ++j)
            for (std::uint64_t i = 0; i + 1 < c[0]; ++i) {
                std::uint64_t corner[8];
                for (int b = 0; b < 8; ++b)
                    corner[b] = (i + (b & 1)) + c[0] * ((j + ((b >> 1) & 1)) + c[1] * (k + ((b >> 2) & 1)));
                for (const auto& tet : kTetrahedra) {
                    std::uint64_t in[4], outn[4];
                    int ni = 0, no = 0;
                    bool finite = true;
                    for (int t : tet) {
                        const double val = x.v[corner[t]];
                        if (!std::isfinite(val)) finite = false;
                        // Strictly above the isovalue counts as inside.
                        if (val > iso)
                            in[ni++] = corner[t];
                        else
                            outn[no++] = corner[t];
                    }
                    // A tetrahedron with a non-finite corner is skipped whole, which leaves the
                    // surface open there; one lying entirely on one side has no crossing.
                    if (!finite || ni == 0 || no == 0) continue;
                    P3 w{0.0, 0.0, 0.0};
                    for (int a = 0; a < no; ++a) {
                        const P3 p = x.position(outn[a]);
                        for (int d = 0; d < 3; ++d) w[d] += p[d] / no;
                    }
                    P3 mi{0.0, 0.0, 0.0};
                    for (int a = 0; a < ni; ++a) {
                        const P3 p = x.position(in[a]);
                        for (int d = 0; d < 3; ++d) mi[d] += p[d] / ni;
                    }
                    // w now runs from the mean of the inside corners to the mean of the outside
                    // corners, the reference that emit orients by.
                    for (int d = 0; d < 3; ++d) w[d] -= mi[d];
                    if (ni == 1) {
                        const auto a = x.edge_vertex(in[0], outn[0]);
                        const auto b = x.edge_vertex(in[0], outn[1]);
                        const auto cc = x.edge_vertex(in[0], outn[2]);
                        x.emit(a, b, cc, w);
                    } else if (ni == 2) {
                        const auto a = x.edge_vertex(in[0], outn[0]);
                        const auto b = x.edge_vertex(in[0], outn[1]);
                        const auto cc = x.edge_vertex(in[1], outn[1]);
                        x.emit(a, b, cc, w);
                        const auto e = x.edge_vertex(in[1], outn[0]);
                        x.emit(a, cc, e, w);
                    } else {
                        const auto a = x.edge_vertex(outn[0], in[0]);
                        const auto b = x.edge_vertex(outn[0], in[1]);
                        const auto cc = x.edge_vertex(outn[0], in[2]);
                        x.emit(a, b, cc, w);
                    }
                }
            }
    // The mesh is a member of a local, so without the explicit move it would be copied.
    return std::move(x.out);
}

SampledGrid sample_block_grid(std::array<double, 3> size, std::array<std::uint64_t, 3> n,
                              const std::vector<double>& cells, const std::vector<std::uint8_t>* mask, double iso,
                              bool closed) {
    const std::uint64_t total = n[0] * n[1] * n[2];
    if (cells.size() != total || (mask && mask->size() != cells.size()))
        throw ModelingError::invalid_parameter("block grid needs " + std::to_string(total) + " cell values");
    const std::uint64_t pad = closed ? 1 : 0;
    const std::array<std::uint64_t, 3> nodes{n[0] + 2 * pad, n[1] + 2 * pad, n[2] + 2 * pad};
    std::vector<double> values;
    // A lattice too thin is not sampled; make then throws because of its node count.
    if (nodes[0] >= 2 && nodes[1] >= 2 && nodes[2] >= 2) {
        values.reserve(nodes[0] * nodes[1] * nodes[2]);
        for (std::uint64_t k = 0; k < nodes[2]; ++k)
            for (std::uint64_t j = 0; j < nodes[1]; ++j)
                for (std::uint64_t i = 0; i < nodes[0]; ++i) {
                    // Maps a lattice node to the nearest cell on one axis. With 3 cells and
                    // padding, nodes 0 to 4 map to cells 0, 0, 1, 2, 2.
                    auto clampi = [&](std::uint64_t a, std::uint64_t count) -> std::uint64_t {
                        if (a < pad) return 0;
                        return std::min(a - pad, count - 1);
                    };
                    const std::uint64_t ci = clampi(i, n[0]), cj = clampi(j, n[1]), ck = clampi(k, n[2]);
                    const std::uint64_t c = ci + n[0] * (cj + n[1] * ck);
                    const double val = cells[c];
                    // True only where clamping moved nothing, so padding nodes are told apart from
                    // the cells they copy.
                    const bool inner = i == ci + pad && j == cj + pad && k == ck + pad;
                    const bool block = inner && (!mask || (*mask)[c] == 1);
                    // The cap mirrors values above the isovalue to below it and leaves lower ones
                    // as they are. With isovalue 1, a block of 1.8 gets a cap of 0.2, so the
                    // surface passes midway between the two nodes.
                    values.push_back(block ? val : closed ? iso - std::fabs(val - iso) : NAN);
                }
    }
    // The first node is the first block's centre, half a block in, or half a block outside when
    // padded.
    const std::array<double, 3> origin{(0.5 - double(pad)) * size[0], (0.5 - double(pad)) * size[1],
                                       (0.5 - double(pad)) * size[2]};
    return SampledGrid::make(origin, size, nodes, std::move(values));
}

}  // namespace orvanta::modeling
