// Local anisotropy fields derived from point clouds, gridded values, triangle meshes and other fields.

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/pass_driver.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Tensor = std::array<double, 6>;  // xx, xy, xz, yy, yz, zz

// values[i] belongs to vectors[i]. Callers rank the three indices and use the rank for both
// arrays, so the pairs stay together.
struct Eigen3 {
    std::array<double, 3> values;
    std::array<Point3, 3> vectors;  // unit, arbitrary sign
};

// Symmetric eigen decomposition; the iterative solver has an iteration cap, and a tensor it cannot
// decompose (non-finite entries) gives NaN values and axes.
Eigen3 decompose(const Tensor& t) {
    Eigen3 out;
    Eigen::Matrix3d m;
    m << t[0], t[1], t[2], t[1], t[3], t[4], t[2], t[4], t[5];
    const bool finite = m.allFinite();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    // The solver runs on finite tensors only, and the test below asks for info() only after
    // compute has run, because Eigen does not allow that call on an unused solver.
    if (finite) solver.compute(m);
    if (!finite || solver.info() != Eigen::Success) {
        out.values.fill(kNaN);
        out.vectors.fill({kNaN, kNaN, kNaN});
        return out;
    }
    for (int i = 0; i < 3; ++i) {
        out.values[i] = solver.eigenvalues()(i);
        // Eigen stores the eigenvectors as columns, so the component is the row index and i is the
        // column.
        out.vectors[i] = {solver.eigenvectors()(0, i), solver.eigenvectors()(1, i), solver.eigenvectors()(2, i)};
    }
    return out;
}

// Wraps a bare position as a sample record, because SearchIndex is built over records. Points,
// triangle centroids and field nodes all go through here to become searchable.
SampleRecord node_at(const Point3& p) {
    SampleRecord r;
    r.x = p[0], r.y = p[1], r.z = p[2];
    return r;
}

SampleRecords nodes_of(std::span<const Point3> points) {
    SampleRecords out;
    out.reserve(points.size());
    for (const Point3& p : points) out.push_back(node_at(p));
    return out;
}

// The product of v with its own transpose, in Tensor order. v and -v give the same result, so sums
// of these tensors combine axes without regard to their sign.
Tensor outer(const Point3& v) {
    return {v[0] * v[0], v[0] * v[1], v[0] * v[2], v[1] * v[1], v[1] * v[2], v[2] * v[2]};
}

void add(Tensor& a, const Tensor& b) {
    for (int i = 0; i < 6; ++i) a[i] += b[i];
}

Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Point3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Keeps a ratio between 0.05 and 1, so a direction with no spread at all gives 0.05 and not 0. NaN
// is returned as it is.
double clamp_ratio(double r) { return std::isnan(r) ? r : std::clamp(r, 0.05, 1.0); }

}  // namespace

// Runs a principal component analysis around each point: its k nearest points give a scatter
// tensor, whose two largest eigenvectors become the major and second axes. The ratios are square
// roots of eigenvalue ratios, so eigenvalues 4, 1 and 0.25 give 0.5 and 0.25. Ratios passed in
// replace the computed ones, while the axes still come from the points.
LocalAnisotropy LocalAnisotropy::from_points(std::span<const Point3> points, std::uint64_t k,
                                             const std::optional<std::array<double, 2>>& ratios) {
    if (points.size() < 3 || k < 3) throw EstimationError::invalid_parameters("need at least 3 points and k >= 3");
    Search search;
    // With an infinite radius only the sample count limits the neighbourhood, and the count is
    // capped at the number of points.
    search.radius = std::numeric_limits<double>::infinity();
    search.min_samples = 1;
    search.max_samples = std::min<std::uint64_t>(points.size(), k);
    const SampleRecords nodes = nodes_of(points);
    const SearchIndex index = SearchIndex::build(nodes, search, std::nullopt);
    std::vector<AxisFrame> frames(points.size());
    for_each_parallel(points.size(), [&](std::size_t i) {
        SearchScratch& scratch = target_scratch().search;
        // A failed search empties the list. The centroid is then 0/0, but nothing is added to the
        // tensor, which stays zero and leads to ratios of 1 and 1.
        if (index.find_neighbors_into(points[i], std::nullopt, std::nullopt, scratch)) scratch.out.clear();
        Point3 c{0, 0, 0};
        for (std::uint32_t j : scratch.out)
            for (int a = 0; a < 3; ++a) c[a] += points[j][a];
        const double n = static_cast<double>(scratch.out.size());
        for (double& v : c) v /= n;
        // The sum is not divided by n, since that would scale the three eigenvalues alike and
        // change neither the axes nor the ratios.
        Tensor s{};
        for (std::uint32_t j : scratch.out) add(s, outer(sub(points[j], c)));
        const Eigen3 e = decompose(s);
        std::array<int, 3> rank{0, 1, 2};
        // Ranks from the largest eigenvalue down. The stable sort keeps the solver's order for
        // equal values, so ties are broken the same way each time.
        std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) {
            return transforms::total_key(e.values[a]) > transforms::total_key(e.values[b]);
        });
        const double l1 = e.values[rank[0]], l2 = e.values[rank[1]], l3 = e.values[rank[2]];
        AxisFrame& f = frames[i];
        // Written as a negation so that NaN takes this branch as well as zero, the case of
        // coincident points. In the other branch, rounding can make a small eigenvalue slightly
        // negative, so it is raised to 0 before the root.
        if (!(l1 > 0))
            f.ratios = {1, 1};
        else
            f.ratios = {clamp_ratio(std::sqrt(std::max(l2, 0.0) / l1)), clamp_ratio(std::sqrt(std::max(l3, 0.0) / l1))};
        if (ratios) f.ratios = *ratios;
        f.major = e.vectors[rank[0]];
        f.second = e.vectors[rank[1]];
    });
    return from_axes({points.begin(), points.end()}, std::move(frames));
}

// Builds a structure tensor per cell: the outer products of the gradients in a box of window cells
// to each side are summed, and the direction with the smallest eigenvalue, along which the values
// change least, becomes the major axis. The work takes two passes because a cell's tensor reads
// the gradients of its neighbours, which must be finished first.
LocalAnisotropy LocalAnisotropy::from_grid(const core::BlockGrid& grid, std::span<const double> values,
                                           std::uint64_t window, const std::optional<std::array<double, 2>>& ratios) {
    const std::uint64_t cells = grid.cell_count();
    if (values.size() != cells) throw EstimationError::invalid_parameters("one value per grid cell");
    const core::Mat3 r = grid.rotation_matrix();
    const std::array<std::uint64_t, 3> n = grid.count;
    std::vector<std::optional<Point3>> gradient(cells);
    for_each_parallel(cells, [&](std::size_t c) {
        const double v = values[c];
        if (!std::isfinite(v)) return;
        const auto ijk = grid.cell_ijk(c);
        Point3 g{0, 0, 0};
        for (int a = 0; a < 3; ++a) {
            // The value one cell away along axis a, or nothing at the grid's edge or where the
            // value is not finite. The edge tests come before the subtraction because the indices
            // are unsigned and 0 - 1 would wrap.
            auto value_at = [&](int step) -> std::optional<double> {
                auto q = ijk;
                if (step < 0 && q[a] == 0) return std::nullopt;
                if (step > 0 && q[a] + 1 >= n[a]) return std::nullopt;
                q[a] = step < 0 ? q[a] - 1 : q[a] + 1;
                const double w = values[grid.linear_index(q[0], q[1], q[2])];
                if (!std::isfinite(w)) return std::nullopt;
                return w;
            };
            const auto plus = value_at(1), minus = value_at(-1);
            const double h = grid.size[a];
            // Central difference with both neighbours, one-sided with one, and 0 with none. Values
            // 2, 5, 6 at cell size 1 give the middle cell (6 - 2) / 2 = 2.
            if (plus && minus)
                g[a] = (*plus - *minus) / (2 * h);
            else if (plus)
                g[a] = (*plus - v) / h;
            else if (minus)
                g[a] = (v - *minus) / h;
        }
        // The differences run along the grid's own axes, and the row-major rotation matrix turns
        // them into the coordinates of the axes and centres. Cells without a finite value returned
        // earlier, so they have no gradient and add nothing to a window.
        gradient[c] = Point3{r[0] * g[0] + r[1] * g[1] + r[2] * g[2], r[3] * g[0] + r[4] * g[1] + r[5] * g[2],
                             r[6] * g[0] + r[7] * g[1] + r[8] * g[2]};
    });
    const bool flat = n[2] == 1;
    std::vector<Tensor> tensors(cells);
    for_each_parallel(cells, [&](std::size_t c) {
        const auto ijk = grid.cell_ijk(c);
        // The window is clipped to the grid: the cells beyond it would be skipped one by one.
        std::array<std::uint64_t, 3> lo, hi;
        // The comparisons subtract from the index and never add the window to it first, so a huge
        // window cannot overflow. With 6 cells, index 2 and a window of 2^62, the range is 0 to 5.
        for (int a = 0; a < 3; ++a) {
            lo[a] = ijk[a] >= window ? ijk[a] - window : 0;
            hi[a] = n[a] - 1 - ijk[a] >= window ? ijk[a] + window : n[a] - 1;
        }
        Tensor t{};
        for (std::uint64_t k = lo[2]; k <= hi[2]; ++k)
            for (std::uint64_t j = lo[1]; j <= hi[1]; ++j)
                for (std::uint64_t i = lo[0]; i <= hi[0]; ++i)
                    if (const auto& g = gradient[grid.linear_index(i, j, k)]) add(t, outer(*g));
        // With one layer there is no difference along the grid's z axis, so the vertical would
        // have the smallest eigenvalue and become the major axis. Raising zz ranks it last: xx =
        // 4, yy = 1, zz = 0 gives zz = 50. The tiny constant keeps zz positive where the gradients
        // are all zero.
        if (flat) t[5] = t[5] + 10 * (t[0] + t[3] + t[5]) + 2.2250738585072014e-308;
        tensors[c] = t;
    });
    std::vector<AxisFrame> frames(cells);
    std::vector<Point3> centres(cells);
    for (std::uint64_t c = 0; c < cells; ++c) {
        const Eigen3 e = decompose(tensors[c]);
        std::array<int, 3> rank{0, 1, 2};
        // Ascending, the reverse of from_points: there a large eigenvalue means a long axis, here
        // it means a fast change and so a short one.
        std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) { return e.values[a] < e.values[b]; });
        // Eigenvalues within the decomposition's rounding of the largest are zero: a rank-one tensor (one
        // gradient, window 0) would otherwise take its semi ratio from the ratio of two noise values.
        const double noise = 64 * std::numeric_limits<double>::epsilon() * std::abs(e.values[rank[2]]);
        auto settled = [&](double l) { return std::abs(l) <= noise ? 0.0 : l; };
        const double lmin = settled(e.values[rank[0]]), lmid = settled(e.values[rank[1]]), lmax = e.values[rank[2]];
        AxisFrame& f = frames[c];
        // Eigenvalues 1, 4 and 16 give sqrt(1/4) = 0.5 and sqrt(1/16) = 0.25. A denominator that
        // is zero or NaN gives 1.
        f.ratios = {lmid > 0 ? clamp_ratio(std::sqrt(std::max(lmin, 0.0) / lmid)) : 1.0,
                    lmax > 0 ? clamp_ratio(std::sqrt(std::max(lmin, 0.0) / lmax)) : 1.0};
        if (ratios) f.ratios = *ratios;
        f.major = e.vectors[rank[0]];
        f.second = e.vectors[rank[1]];
        const core::Vec3 centre = grid.cell_center(c);
        centres[c] = {centre[0], centre[1], centre[2]};
    }
    LocalAnisotropy field = from_axes(std::move(centres), std::move(frames));
    // On a single layer the largest eigenvalue is the raised vertical one and says nothing about
    // the values, so the minor ratio is replaced by the semi-major one.
    if (flat && !ratios)
        for (auto& q : field.ratios) q[1] = q[0];
    return field;
}

// Gives each target the orientation of the triangle whose centroid is nearest; the distance is to
// the centroid, not to the surface. The plane's horizontal direction s and its dip direction d
// become the two axes, and strike decides which of them is the major one.
LocalAnisotropy LocalAnisotropy::from_mesh(std::span<const Point3> vertices,
                                           std::span<const std::array<std::uint64_t, 3>> triangles,
                                           std::span<const Point3> targets, bool strike,
                                           const std::array<double, 2>& ratios) {
    if (triangles.empty()) throw EstimationError::invalid_parameters("mesh has no triangles");
    std::vector<Point3> normals;
    SampleRecords centroids;
    normals.reserve(triangles.size());
    centroids.reserve(triangles.size());
    for (const auto& tri : triangles) {
        for (std::uint64_t v : tri)
            if (v >= vertices.size()) throw EstimationError::invalid_parameters("triangle index outside the vertices");
        const Point3 &a = vertices[tri[0]], &b = vertices[tri[1]], &c = vertices[tri[2]];
        Point3 nrm = cross(sub(b, a), sub(c, a));
        // Turns the normal upward so that the winding of a triangle does not matter. Its length is
        // left as it is and divided out when a target uses it.
        if (nrm[2] < 0) nrm = {-nrm[0], -nrm[1], -nrm[2]};
        normals.push_back(nrm);
        centroids.push_back(node_at({(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3}));
    }
    Search search;
    search.radius = std::numeric_limits<double>::infinity();
    search.min_samples = 1;
    search.max_samples = 1;
    const SearchIndex index = SearchIndex::build(centroids, search, std::nullopt);
    std::vector<AxisFrame> frames(targets.size());
    for_each_parallel(targets.size(), [&](std::size_t i) {
        SearchScratch& scratch = target_scratch().search;
        // Triangle 0 is used when the search returns nothing; it exists because an empty mesh was
        // refused above.
        std::uint32_t nearest = 0;
        if (!index.find_neighbors_into(targets[i], std::nullopt, std::nullopt, scratch) && !scratch.out.empty())
            nearest = scratch.out.front();
        const Point3& raw = normals[nearest];
        const double len = norm(raw);
        const Point3 nrm{raw[0] / len, raw[1] / len, raw[2] / len};
        Point3 s = cross({0, 0, 1}, nrm);
        const double ls = norm(s);
        // A horizontal triangle has no strike, as its normal is parallel to z and the cross
        // product vanishes. The y axis is taken instead, which makes d equal to (-1, 0, 0).
        s = ls < 1e-9 ? Point3{0, 1, 0} : Point3{s[0] / ls, s[1] / ls, s[2] / ls};
        const Point3 d = cross(nrm, s);
        frames[i] = strike ? AxisFrame{s, d, ratios} : AxisFrame{d, s, ratios};
    });
    return from_axes({targets.begin(), targets.end()}, std::move(frames));
}

// Averages the field over the nodes within radius of each node. Axes have no sign, so two opposite
// vectors for the same axis would cancel in a plain mean; summing outer products and taking the
// dominant eigenvector avoids that. Ratios and scales are plain means.
LocalAnisotropy LocalAnisotropy::smooth(const LocalAnisotropy& field, double radius) {
    const std::size_t n = field.size();
    const auto rotations = field.rotation_matrices();
    Search search;
    search.radius = radius;
    search.min_samples = 1;
    // The count limit equals the number of nodes, so only the radius restricts the neighbourhood.
    // The maximum with 1 covers an empty field.
    search.max_samples = std::max<std::size_t>(n, 1);
    const SampleRecords nodes = nodes_of(field.coords);
    const SearchIndex index = SearchIndex::build(nodes, search, std::nullopt);
    std::vector<AxisFrame> frames(n);
    std::vector<double> scales(n);
    for_each_parallel(n, [&](std::size_t i) {
        SearchScratch& scratch = target_scratch().search;
        if (index.find_neighbors_into(field.coords[i], std::nullopt, std::nullopt, scratch)) scratch.out.clear();
        const double k = static_cast<double>(scratch.out.size());
        Tensor major{}, semi{};
        std::array<double, 2> ratios{0, 0};
        double scale = 0;
        for (std::uint32_t j : scratch.out) {
            const Matrix3& r = rotations[j];
            add(major, outer(r[0]));
            add(semi, outer(r[1]));
            ratios[0] += field.ratios[j][0] / k;
            ratios[1] += field.ratios[j][1] / k;
            scale += field.scales[j] / k;
        }
        auto largest = [](const Eigen3& e) {
            int best = 0;
            for (int a = 1; a < 3; ++a)
                if (e.values[a] > e.values[best]) best = a;
            return e.vectors[best];
        };
        // The two axes are averaged separately and need not come out perpendicular, which
        // from_axes has to settle. Adding k terms that were each divided by k can round to just
        // above 1, hence the cap on the ratios.
        frames[i] = {largest(decompose(major)), largest(decompose(semi)),
                     {std::min(ratios[0], 1.0), std::min(ratios[1], 1.0)}};
        scales[i] = scale;
    });
    LocalAnisotropy out = from_axes(field.coords, std::move(frames));
    // from_axes is given no scales, so the averaged ones are set on the finished field.
    out.scales = std::move(scales);
    return out;
}

}  // namespace orvanta::estimation
