/*
 * Fits an RBF to constraint sets too large for one dense solve by covering them with overlapping
 * balls, fitting a small dense RBF in each and blending the results. The fit normalises positions
 * to the cube [-1, 1]^3, splits it as an octree, solves the leaves in parallel and groups the
 * patches into bands by radius. For evaluation, patch_weights finds the balls around a point
 * through the bands, and value and gradient combine the local fits. Cells and balls live in
 * normalised coordinates, while local fits take and return original ones.
 */
#include "orvanta/modeling/partition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/modeling/error.hpp"
#include "orvanta/modeling/memory_gate.hpp"

namespace orvanta::modeling {

namespace {

// A cell's corner lies sqrt(3) * h from its centre, so this ball covers its cell with a margin of
// 25 percent, which makes neighbouring balls overlap.
constexpr double kBallFactor = 2.1650635094610964;  // 1.25 * sqrt(3)
// Membership is strict (d2 < r2), so a radius set to the distance of a point must grow slightly
// for that point to count as inside.
constexpr double kGrowth = 1.000000001;
// Ends the splitting where more points coincide than a patch may hold, since no smaller cell would
// separate them. At depth 12 the half-width is 1/4096.
constexpr std::uint32_t kMaxDepth = 12;

struct Cell {
    Point3 centre{};
    double h = 1.0;
    std::uint32_t depth = 0;
};

double dist2(const Point3& a, const Point3& b) noexcept {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

std::unique_ptr<KdTree> build_tree(const std::vector<Point3>& pts) {
    if (pts.empty()) return nullptr;
    std::vector<double> xyz;
    xyz.reserve(3 * pts.size());
    for (const Point3& p : pts) xyz.insert(xyz.end(), p.begin(), p.end());
    try {
        return std::make_unique<KdTree>(xyz);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so without this earlier handler it would be
        // reported as an invalid parameter.
        throw;
    } catch (const std::exception& e) {
        throw ModelingError::invalid_parameter(e.what());
    }
}

// Indices, ascending, of the points strictly within `radius` of `centre`.
std::vector<std::size_t> points_within_radius(const KdTree* tree, const std::vector<Point3>& pts, const Point3& centre,
                                              double radius) {
    std::vector<std::size_t> out;
    if (!tree) return out;
    // The tree takes a squared radius; its hits are then retested with the strict comparison, and
    // the sort makes the order of the constraints independent of the tree's traversal.
    const double r2 = radius * radius;
    const double c[3] = {centre[0], centre[1], centre[2]};
    std::vector<KdHit> hits;
    tree->within(c, r2, hits);
    for (const KdHit& h : hits)
        if (dist2(pts[h.index], centre) < r2) out.push_back(h.index);
    std::sort(out.begin(), out.end());
    return out;
}

Point3 normalised(const std::optional<RbfAnisotropy>& an, const Point3& c, double s, const Point3& p) {
    const Point3 a = an ? an->map_point(p) : p;
    return {(a[0] - c[0]) / s, (a[1] - c[1]) / s, (a[2] - c[2]) / s};
}

// Gives the level L with 2^(L-1) < radius <= 2^L: a root ball of 2.165 goes to level 2, a child's
// of 1.083 to level 1. The bounds tests keep infinite logarithms out of the cast, which would be
// undefined behaviour.
std::int32_t band_level(double radius) noexcept {
    if (std::isnan(radius)) return 0;
    const double l = std::ceil(std::log2(radius));
    if (l >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (l <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(l);
}

}  // namespace

PartitionOfUnityRbf fit_partition_of_unity(const ConstraintSet& set, const RbfOptions& o, std::uint64_t rows) {
    check_constraint_set(set);
    if (rows < 10)
        throw ModelingError::invalid_parameter("patch must be 0 (dense) or at least 10, got " + std::to_string(rows));
    PartitionOfUnityRbf f;
    if (o.anisotropy) f.anisotropy = build_rbf_anisotropy(*o.anisotropy);
    const std::size_t nv = set.values.size(), nd = set.derivatives.size();

    const std::vector<Point3> mapped = mapped_constraint_positions(set, f.anisotropy);
    const CentreScale cs = constraint_centre_and_scale(mapped);
    f.centre = cs.centre;
    f.scale = cs.scale;
    std::vector<Point3> vpos, dpos, spos;
    vpos.reserve(nv);
    dpos.reserve(nd);
    for (std::size_t i = 0; i < nv; ++i) {
        vpos.push_back(normalised(std::nullopt, cs.centre, cs.scale, mapped[i]));
        if (set.values[i].kind == ValueKind::Sample) spos.push_back(vpos.back());
    }
    for (std::size_t j = 0; j < nd; ++j) dpos.push_back(normalised(std::nullopt, cs.centre, cs.scale, mapped[nv + j]));
    const auto vtree = build_tree(vpos);
    const auto dtree = build_tree(dpos);
    const auto stree = build_tree(spos);
    const std::size_t min_values = std::min<std::size_t>(nv, static_cast<std::size_t>(rows / 2));

    std::vector<Cell> leaves;
    std::vector<Cell> stack{Cell{}};
    while (!stack.empty()) {
        const Cell cell = stack.back();
        stack.pop_back();
        if (cell.depth < kMaxDepth) {
            const double r = cell.h * kBallFactor;
            // Counts the constraints in the ball, not in the cell, because the ball decides the
            // size of the local system.
            const std::size_t count = points_within_radius(vtree.get(), vpos, cell.centre, r).size() +
                                      points_within_radius(dtree.get(), dpos, cell.centre, r).size();
            if (count > rows) {
                // Bit a of b picks the side along axis a. Pushing from 7 down to 0 makes child 0
                // leave the stack first, so leaves come out in ascending child order.
                for (int b = 7; b >= 0; --b) {
                    Cell child;
                    child.h = cell.h / 2;
                    child.depth = cell.depth + 1;
                    for (int a = 0; a < 3; ++a) child.centre[a] = cell.centre[a] + (((b >> a) & 1) ? cell.h / 2 : -cell.h / 2);
                    stack.push_back(child);
                }
                continue;
            }
        }
        leaves.push_back(cell);
    }

    const double sigma = value_standard_deviation(set.values);
    const int p = kernel_exponent(o.kernel);
    std::vector<std::optional<RbfPatch>> solved(leaves.size());
    // Each local system is checked against free memory as if solved alone; the gate keeps the systems
    // built at once within that memory, whatever the number of threads.
    DenseMemoryGate gate(dense_memory_budget());
    // One leaf per chunk: when several fail, the lowest leaf's error is the one reported.
    for_each_chunk_in_order(leaves.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t li = begin; li < end; ++li) {
            const Cell& cell = leaves[li];
            const Point3& o_c = cell.centre;
            double rho = cell.h * kBallFactor;
            const double oc[3] = {o_c[0], o_c[1], o_c[2]};
            std::vector<KdHit> hits;
            // A sparse ball grows to its min_values nearest values, the last hit being taken as
            // the farthest. The radius never drops below the one that covers the cell.
            if (vtree && points_within_radius(vtree.get(), vpos, o_c, rho).size() < min_values) {
                vtree->nearest(oc, min_values, hits);
                if (!hits.empty()) rho = std::max(rho, std::sqrt(hits.back().d2) * kGrowth);
            }
            if (stree && points_within_radius(stree.get(), spos, o_c, rho).empty()) {
                stree->nearest(oc, 1, hits);
                if (!hits.empty()) rho = std::max(rho, std::sqrt(hits.front().d2) * kGrowth);
            }
            ConstraintSet local;
            // The local set keeps original positions because fit_dense_rbf applies the anisotropy
            // and its own normalisation.
            for (std::size_t i : points_within_radius(vtree.get(), vpos, o_c, rho)) local.values.push_back(set.values[i]);
            for (std::size_t j : points_within_radius(dtree.get(), dpos, o_c, rho))
                local.derivatives.push_back(set.derivatives[j]);
            std::vector<Point3> lm;
            for (const auto& v : local.values) lm.push_back(f.anisotropy ? f.anisotropy->map_point(v.position) : v.position);
            for (const auto& d : local.derivatives)
                lm.push_back(f.anisotropy ? f.anisotropy->map_point(d.position) : d.position);
            const double local_scale = constraint_centre_and_scale(lm).scale;
            const double sigma_l = value_standard_deviation(local.values);
            // Makes the local ridge terms as strong, relative to the kernel, as in one global fit.
            // Kernel entries grow by (global scale / local scale)^p, and fit_dense_rbf multiplies
            // the tolerances by the local deviation, which the division cancels. With p = 3,
            // scales 100 and 25 and deviations 2 and 1, k = 64 * 2 / 1 = 128. Neither divisor is
            // zero, as both helpers fall back to 1.
            const double k = std::pow(cs.scale / local_scale, p) * sigma / sigma_l;
            RbfOptions lo = o;
            lo.smoothing *= k;
            lo.boundary_tolerance *= k;
            lo.gradient_nugget *= k;
            const auto pass = gate.enter(dense_system_bytes(local.values.size() + local.derivatives.size() + 4));
            solved[li] = RbfPatch{fit_dense_rbf(local, lo, true), o_c, rho};
        }
    });
    f.patches.reserve(solved.size());
    for (auto& s : solved) f.patches.push_back(std::move(*s));

    std::map<std::int32_t, std::vector<std::size_t>> groups;
    // Similar radii share a tree so that a query with the band's largest radius does not gather
    // many small balls that miss the point.
    for (std::size_t i = 0; i < f.patches.size(); ++i) groups[band_level(f.patches[i].radius)].push_back(i);
    for (auto& [level, members] : groups) {
        PatchBand band;
        std::vector<Point3> centres;
        double r = 0.0;
        for (std::size_t i : members) {
            centres.push_back(f.patches[i].centre);
            if (f.patches[i].radius > r) r = f.patches[i].radius;
        }
        band.tree = build_tree(centres);
        band.members = std::move(members);
        band.radius = r;
        f.bands.push_back(std::move(band));
    }
    Mat3 d = f.anisotropy ? f.anisotropy->scaled_matrix() : Mat3{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    for (auto& row : d)
        for (double& v : row) v /= cs.scale;
    f.direction_map = d;
    return f;
}

std::vector<PatchWeight> PartitionOfUnityRbf::patch_weights(const Point3& x) const {
    const Point3 raw = normalised(anisotropy, centre, scale, x);
    Point3 u;
    bool clamped[3];
    // Points outside the cube take the weights of the nearest point in it, because the balls are
    // only sure to cover the cube. A clamped coordinate stays fixed as x moves, so its weight
    // gradient is zero.
    for (int a = 0; a < 3; ++a) {
        u[a] = std::clamp(raw[a], -1.0, 1.0);
        clamped[a] = u[a] != raw[a];
    }
    std::vector<PatchWeight> out;
    std::vector<KdHit> hits;
    const double q[3] = {u[0], u[1], u[2]};
    for (const PatchBand& band : bands) {
        band.tree->within(q, band.radius * band.radius, hits);
        for (const KdHit& h : hits) {
            const RbfPatch& patch = patches[band.members[h.index]];
            const double d2 = dist2(u, patch.centre);
            const double r2 = patch.radius * patch.radius;
            if (!(d2 < r2)) continue;
            const double t = std::sqrt(d2) / patch.radius;
            const double om = 1.0 - t;
            PatchWeight w;
            w.patch = band.members[h.index];
            // The weight falls smoothly from 1 at the centre to 0 at the rim; t = 0.5 gives 0.0625
            // * 3 = 0.1875. Its slope in t is -20 t (1 - t)^3, and the factor t cancels the
            // distance, so the gradient below has no 0 / 0 at the centre.
            w.weight = om * om * om * om * (4.0 * t + 1.0);
            for (int a = 0; a < 3; ++a)
                w.gradient[a] = clamped[a] ? 0.0 : -20.0 * om * om * om * (u[a] - patch.centre[a]) / r2;
            out.push_back(w);
        }
    }
    // Ordering by patch fixes the order of summation, so rounding does not depend on tree or band
    // order.
    std::sort(out.begin(), out.end(), [](const PatchWeight& a, const PatchWeight& b) { return a.patch < b.patch; });
    return out;
}

double PartitionOfUnityRbf::value(const Point3& x) const {
    double w_sum = 0.0, f_sum = 0.0;
    for (const PatchWeight& w : patch_weights(x)) {
        w_sum += w.weight;
        f_sum += w.weight * patches[w.patch].local.value(x);
    }
    // For a finite point the divisor is not zero: in the ball of the cell holding it t is at most
    // 0.8, which gives a weight of at least 0.2^4 * 4.2 = 0.00672.
    return f_sum / w_sum;
}

Point3 PartitionOfUnityRbf::gradient(const Point3& x) const {
    const std::vector<PatchWeight> ws = patch_weights(x);
    std::vector<double> fk(ws.size());
    double w_sum = 0.0, f_sum = 0.0;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        fk[i] = patches[ws[i].patch].local.value(x);
        w_sum += ws[i].weight;
        f_sum += ws[i].weight * fk[i];
    }
    const double blended = f_sum / w_sum;
    Point3 g{0.0, 0.0, 0.0}, wg{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const Point3 gk = patches[ws[i].patch].local.gradient(x);
        for (int a = 0; a < 3; ++a) {
            g[a] += ws[i].weight * gk[a];
            // Quotient rule for f_sum / w_sum: the change of the weights counts only through the
            // difference between a patch's value and the blend, so patches that agree add nothing
            // here.
            wg[a] += (fk[i] - blended) * ws[i].gradient[a];
        }
    }
    Point3 out;
    for (int a = 0; a < 3; ++a)
        out[a] = (g[a] + direction_map[0][a] * wg[0] + direction_map[1][a] * wg[1] + direction_map[2][a] * wg[2]) / w_sum;
    return out;
}

double RbfField::value(const Point3& x) const {
    if (dense()) return std::get<DenseRbf>(field).value(x);
    return std::get<PartitionOfUnityRbf>(field).value(x);
}

Point3 RbfField::gradient(const Point3& x) const {
    if (dense()) return std::get<DenseRbf>(field).gradient(x);
    return std::get<PartitionOfUnityRbf>(field).gradient(x);
}

RbfField fit_rbf(const ConstraintSet& set, const RbfOptions& o) {
    if (o.patch && *o.patch == 0) return RbfField{fit_dense_rbf(set, o)};
    if (o.patch) return RbfField{fit_partition_of_unity(set, o, *o.patch)};
    if (set.values.size() + set.derivatives.size() <= kDenseRbfRows) return RbfField{fit_dense_rbf(set, o)};
    return RbfField{fit_partition_of_unity(set, o, kDefaultPatchRows)};
}

}  // namespace orvanta::modeling
