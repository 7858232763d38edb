/*
 * Builds two kinds of surface from block models. build_grid_surface joins the cell centres of a
 * one-layer grid into a height mesh. build_block_shell snaps equal-sized blocks to a lattice,
 * marks the occupied cells, and then outputs the block faces that touch an empty cell or the
 * lattice border. The occupancy bits are completed on one thread before parallel tasks read them,
 * and task results are merged in row order, so the output does not depend on scheduling.
 */
#include "orvanta/blocks/shell.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/blocks/classes.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {

using core::Vec3;

// Gives a vertex to each row that has an elevation, then forms triangles in the squares between
// neighbouring cell centres. Rows without an elevation leave gaps, and the mesh takes over the
// model's crs and length unit.
core::Mesh build_grid_surface(const core::BlockModel& model, std::span<const std::optional<double>> elevations) {
    const core::BlockGrid& grid = model.grid();
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()) || grid.count[2] != 1)
        throw BlocksError::invalid_mesh("needs a regular or masked 2D block model");
    // The size limit keeps vertex numbers below kNone, which marks a row without a vertex.
    if (elevations.size() != model.row_count() || elevations.size() >= std::numeric_limits<std::uint32_t>::max())
        throw BlocksError::invalid_mesh("one elevation per block");

    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    const core::Mat3 r = grid.rotation_matrix();
    const std::uint64_t nx = grid.count[0], ny = grid.count[1];
    std::vector<Vec3> vertices;
    std::vector<std::uint32_t> vertex_of_row(elevations.size(), kNone);
    // Corners (i, j), i, j >= 1, of the squares that hold a vertex: only these can give triangles. A
    // sparse masked grid is never walked cell by cell.
    std::vector<std::uint64_t> corners;
    for (std::uint64_t row = 0; row < elevations.size(); ++row) {
        if (!elevations[row]) continue;
        const std::uint64_t cell = model.row_cell(row);
        const Vec3 c = grid.point_in_cell(r, cell, {0.5, 0.5, 0.5});
        vertex_of_row[row] = static_cast<std::uint32_t>(vertices.size());
        vertices.push_back({c[0], c[1], *elevations[row]});
        const auto ijk = grid.cell_ijk(cell);
        for (std::uint64_t dj = 0; dj < 2; ++dj)
            for (std::uint64_t di = 0; di < 2; ++di) {
                const std::uint64_t i = ijk[0] + di, j = ijk[1] + dj;
                // Corner (i, j) is the square whose upper cell is (i, j), so index 0 and indices
                // past the last cell have no square. In a 3 by 3 grid, cell (0, 0) adds only
                // corner 4, while cell (1, 1) adds 4, 5, 7 and 8.
                if (i >= 1 && i < nx && j >= 1 && j < ny) corners.push_back(i + nx * j);
            }
    }
    // Neighbouring cells report the same square, so duplicates must go or its triangles would be
    // repeated.
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());

    // Returns kNone both for a cell without rows and for a row without an elevation.
    auto vertex_at = [&](std::uint64_t i, std::uint64_t j) {
        const auto [lo, hi] = cell_rows(model, i + nx * j);
        return lo < hi ? vertex_of_row[lo] : kNone;
    };
    std::vector<core::Triangle> triangles;
    for (std::uint64_t corner : corners) {
        const std::uint64_t i = corner % nx, j = corner / nx;
        // The four cells go around the square in one direction, and dropping a missing one
        // preserves that order, so both cases below wind the same way.
        const std::uint32_t cyc[4] = {vertex_at(i - 1, j - 1), vertex_at(i, j - 1), vertex_at(i, j), vertex_at(i - 1, j)};
        std::uint32_t p[4];
        int k = 0;
        for (std::uint32_t v : cyc)
            if (v != kNone) p[k++] = v;
        if (k == 4) {
            triangles.push_back({p[0], p[1], p[2]});
            triangles.push_back({p[0], p[2], p[3]});
        } else if (k == 3) {
            // Three vertices fill half of the square; with fewer there is no triangle.
            triangles.push_back({p[0], p[1], p[2]});
        }
    }
    try {
        core::Mesh mesh = core::Mesh::make(std::move(vertices), std::move(triangles));
        mesh.crs = model.crs;
        mesh.length_unit = model.length_unit;
        return mesh;
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
}

namespace {

double shell_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

[[noreturn]] void not_a_rotation(const char* why) {
    throw BlocksError::invalid_grid(std::string("block model's grid orientation is not a rotation (") + why + ")");
}

// Saturating conversion of an already rounded value.
std::uint64_t to_count(double v) {
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(v > 0.0)) return 0;
    // Casting a double beyond the integer's range is undefined, so large values are capped first.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// lower is the minimum corner in the rotated frame of the axes, not in world coordinates, and step
// is the size of one cell.
struct Lattice {
    Vec3 lower;
    Vec3 step;
    std::array<std::uint64_t, 3> count;
};

// Cell ranges per axis; end is one past the last cell.
struct ShellBox {
    std::array<std::uint64_t, 3> start, end;
};

// Converts a block's lower face and its size to cell units and accepts it only if both lie within
// 0.02 of whole numbers. With lower 0 and step and size 10, a centroid at 25.1 gives t = 2.01 and
// cells [2, 3), while 25.5 gives 2.05 and is refused. The negated comparisons also refuse NaN.
std::optional<ShellBox> place_on_lattice(const Lattice& l, const Vec3& c, const Vec3& s) {
    ShellBox b{};
    for (int a = 0; a < 3; ++a) {
        const double t = (c[a] - s[a] / 2 - l.lower[a]) / l.step[a];
        const double k = std::round(t);
        const double w = s[a] / l.step[a];
        const double m = std::round(w);
        if (!(std::abs(t - k) <= 0.02) || !(std::abs(w - m) <= 0.02) || m < 1 || k < 0) return std::nullopt;
        b.start[a] = to_count(k);
        // Clamping to the lattice keeps later bit lookups in range; a range left empty by it is
        // refused.
        b.end[a] = std::min(to_count(k + m), l.count[a]);
        if (b.start[a] >= b.end[a]) return std::nullopt;
    }
    return b;
}

// One bit per lattice cell, with the first axis running fastest. Cell 70 is bit 6 of word 1, and
// 130 cells take three words. The constructor multiplies without a check, so the cell count must
// be known not to overflow. Neighbouring cells share a word, so set must not run on several
// threads at once.
class Occupancy {
public:
    explicit Occupancy(const Lattice& l) : n_(l.count), bits_((n_[0] * n_[1] * n_[2] + 63) / 64, 0) {}
    std::uint64_t index(std::uint64_t i, std::uint64_t j, std::uint64_t k) const { return i + n_[0] * (j + n_[1] * k); }
    void set(std::uint64_t c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
    bool get(std::uint64_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1u; }

private:
    std::array<std::uint64_t, 3> n_;
    std::vector<std::uint64_t> bits_;
};

// Output of one task. Its triangle indices count from this part's own first vertex and are shifted
// when the parts are merged.
struct Partial {
    std::vector<double> vertices;
    std::vector<std::uint32_t> triangles;
    std::vector<double> values;
};

}  // namespace

// Returns the axes unchanged if they form a right-handed rotation and throws otherwise. Finiteness
// is tested first because NaN would slip through the later greater-than comparisons.
Axes check_grid_orientation(const Axes& axes) {
    for (const Vec3& a : axes) {
        if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(a[2])) not_a_rotation("non-finite axis");
        if (std::abs(shell_dot(a, a) - 1.0) > 1e-6) not_a_rotation("axis is not unit length");
    }
    const auto& [a, b, c] = axes;
    if (std::abs(shell_dot(a, b)) > 1e-6 || std::abs(shell_dot(a, c)) > 1e-6 ||
        std::abs(shell_dot(b, c)) > 1e-6)
        not_a_rotation("axes are not perpendicular");
    const Vec3 axb{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    // For perpendicular unit axes this product is close to 1 when right-handed and -1 when
    // left-handed.
    if (shell_dot(axb, c) < 0) not_a_rotation("axes are left-handed");
    return axes;
}

// Runs in order: bounds, lattice size, occupancy, then faces. A lone block gives 6 faces, hence 24
// vertices and 12 triangles; two blocks side by side give 10 faces, as the shared pair is hidden.
ShellArrays build_block_shell(std::span<const Vec3> centroids, const Vec3& cell_size,
                              std::optional<std::span<const double>> values, const ShellLimits& limits,
                              const Axes& axes) {
    if (centroids.empty()) throw BlocksError::invalid_grid("block model is empty");
    if (values && values->size() != centroids.size()) throw InternalFault("block shell needs one value per block");
    const Vec3& s = cell_size;
    for (double v : s)
        if (!(v > 0.0) || !std::isfinite(v)) throw BlocksError::invalid_grid("block model has a block with a non-positive size");

    // Rotates a world point into the axes' frame by dot products. world below undoes this with the
    // transposed matrix, which is the inverse only for perpendicular unit axes.
    auto local = [&](const Vec3& p) {
        return Vec3{shell_dot(axes[0], p), shell_dot(axes[1], p), shell_dot(axes[2], p)};
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    Vec3 lower{kInf, kInf, kInf}, upper{-kInf, -kInf, -kInf};
    for (const Vec3& p : centroids) {
        const Vec3 c = local(p);
        for (int a = 0; a < 3; ++a) {
            // fmin and fmax ignore a NaN operand, so one bad centroid cannot spoil the bounds; it
            // is counted as misplaced later.
            lower[a] = std::fmin(lower[a], c[a] - s[a] / 2);
            upper[a] = std::fmax(upper[a], c[a] + s[a] / 2);
        }
    }
    Lattice lat{lower, s, {}};
    for (int a = 0; a < 3; ++a) lat.count[a] = std::max<std::uint64_t>(1, to_count(std::round((upper[a] - lower[a]) / s[a])));
    std::uint64_t cells = 0;
    // Checked before the limit, because a wrapped product could look small enough to pass.
    if (__builtin_mul_overflow(lat.count[0], lat.count[1], &cells) || __builtin_mul_overflow(cells, lat.count[2], &cells))
        throw BlocksError::invalid_grid("block model's lattice is too large to index");
    if (cells > limits.max_cells)
        throw BlocksError::invalid_grid("block model spans " + std::to_string(cells) + " lattice cells, over the " +
                                        std::to_string(limits.max_cells) +
                                        " cell limit — its blocks are far smaller than its extent");

    Occupancy occ(lat);
    std::uint64_t placed = 0, misplaced = 0;
    for (const Vec3& p : centroids) {
        // This must be the same test that row_faces uses, so that a block's faces match the cells
        // it occupies.
        const auto box = place_on_lattice(lat, local(p), s);
        if (!box) {
            ++misplaced;
            continue;
        }
        ++placed;
        for (std::uint64_t k = box->start[2]; k < box->end[2]; ++k)
            for (std::uint64_t j = box->start[1]; j < box->end[1]; ++j)
                for (std::uint64_t i = box->start[0]; i < box->end[0]; ++i) occ.set(occ.index(i, j, k));
    }
    // Tolerates up to 5 percent of misplaced blocks, which are simply left out of the shell: 5 in
    // 100 pass, 6 in 100 throw.
    if (misplaced > 0 && misplaced * 20 > placed + misplaced)
        throw BlocksError::invalid_grid(std::to_string(misplaced) + " of " + std::to_string(placed + misplaced) +
                                        " blocks don't sit on a regular lattice; this model can't be drawn as a shell");

    auto world = [&](const std::array<std::uint64_t, 3>& idx, std::vector<double>& out) {
        // Corners are computed from whole lattice indices, so adjacent faces get identical
        // coordinates at shared corners even though their vertices are separate.
        const Vec3 q{lat.lower[0] + static_cast<double>(idx[0]) * lat.step[0],
                     lat.lower[1] + static_cast<double>(idx[1]) * lat.step[1],
                     lat.lower[2] + static_cast<double>(idx[2]) * lat.step[2]};
        for (int w = 0; w < 3; ++w) out.push_back(q[0] * axes[0][w] + q[1] * axes[1][w] + q[2] * axes[2][w]);
    };
    auto row_faces = [&](std::size_t row, Partial& part) {
        const auto box = place_on_lattice(lat, local(centroids[row]), s);
        if (!box) return;
        for (int a = 0; a < 3; ++a) {
            // Taking u and v in cyclic order makes u x v point along +a for right-handed axes, and
            // the winding below relies on it.
            const int u = (a + 1) % 3, v = (a + 2) % 3;
            for (int high = 0; high < 2; ++high) {
                bool visible;
                std::uint64_t layer = 0;
                if (!high) {
                    // A face on the lattice border has no neighbouring cell and is always visible.
                    // Setting visible here also keeps the scan from running, which matters as
                    // layer would lie outside the occupancy bits.
                    visible = box->start[a] == 0;
                    if (!visible) layer = box->start[a] - 1;
                } else {
                    visible = box->end[a] >= lat.count[a];
                    layer = box->end[a];
                }
                // Looks through the neighbouring layer and stops at the first empty cell; the face
                // is then drawn whole.
                for (std::uint64_t iu = box->start[u]; !visible && iu < box->end[u]; ++iu)
                    for (std::uint64_t iv = box->start[v]; !visible && iv < box->end[v]; ++iv) {
                        std::array<std::uint64_t, 3> idx{};
                        idx[a] = layer;
                        idx[u] = iu;
                        idx[v] = iv;
                        if (!occ.get(occ.index(idx[0], idx[1], idx[2]))) visible = true;
                    }
                if (!visible) continue;
                const std::uint64_t fixed = high ? box->end[a] : box->start[a];
                auto corner = [&](bool eu, bool ev) {
                    std::array<std::uint64_t, 3> idx{};
                    idx[a] = fixed;
                    idx[u] = eu ? box->end[u] : box->start[u];
                    idx[v] = ev ? box->end[v] : box->start[v];
                    return idx;
                };
                const auto first = static_cast<std::uint32_t>(part.vertices.size() / 3);
                world(corner(false, false), part.vertices);
                // The high face goes around u first and the low face v first, so both are
                // counter-clockwise when seen from outside the block.
                if (high) {
                    world(corner(true, false), part.vertices);
                    world(corner(true, true), part.vertices);
                    world(corner(false, true), part.vertices);
                } else {
                    world(corner(false, true), part.vertices);
                    world(corner(true, true), part.vertices);
                    world(corner(true, false), part.vertices);
                }
                part.triangles.insert(part.triangles.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
                // The row's value is repeated for the face's four vertices, keeping values
                // parallel to vertices.
                if (values) part.values.insert(part.values.end(), 4, (*values)[row]);
            }
        }
    };

    // Working in batches bounds the extra memory, since the face limit is tested after each one. A
    // batch splits into at most 64 pieces.
    constexpr std::size_t kBatch = 65'536, kPiece = 1'024;
    const std::string too_many = "block model's shell exceeds " + std::to_string(limits.max_faces) +
                                 " faces — narrow it with a slab or an attribute cutoff";
    ShellArrays out;
    std::vector<Partial> parts;
    for (std::size_t begin = 0; begin < centroids.size(); begin += kBatch) {
        const std::size_t end = std::min(centroids.size(), begin + kBatch);
        // Rounds up, so a last batch of 2500 rows gets 3 pieces; the assignment also clears the
        // previous results.
        parts.assign((end - begin + kPiece - 1) / kPiece, Partial{});
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t p = r.begin(); p != r.end(); ++p) {
                const std::size_t lo = begin + p * kPiece, hi = std::min(end, lo + kPiece);
                // Each task writes only to its own parts, so no locking is needed.
                for (std::size_t row = lo; row < hi; ++row) row_faces(row, parts[p]);
            }
        });
        for (Partial& part : parts) {
            // Kept in 64 bits so that the range check can see a total too large for 32.
            const std::uint64_t base = out.vertices.size() / 3;
            // Vertex indices are 32-bit; a shell that outgrows them is far beyond any face limit in use.
            if (base + part.vertices.size() / 3 > std::numeric_limits<std::uint32_t>::max())
                throw BlocksError::invalid_grid(too_many);
            out.vertices.insert(out.vertices.end(), part.vertices.begin(), part.vertices.end());
            for (std::uint32_t t : part.triangles) out.triangles.push_back(static_cast<std::uint32_t>(t + base));
            out.values.insert(out.values.end(), part.values.begin(), part.values.end());
        }
        // Each face contributes two triangles, which is six indices.
        if (out.triangles.size() / 6 > limits.max_faces) throw BlocksError::invalid_grid(too_many);
    }
    return out;
}

}  // namespace orvanta::blocks
