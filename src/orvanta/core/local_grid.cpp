/*
 * Moves coordinates between a local site grid and a projected system by a plan scale, rotation and
 * shift plus a separate height shift. The parameters are either fitted to pairs of control points
 * or read from JSON. Each apply method first compares coordinate system names, then sends its
 * geometry through transform_point, and finally labels the result. Forward means local to
 * projected. Heights are shifted but never scaled.
 */
#include "orvanta/core/local_grid.hpp"

#include <cmath>

#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::core {

namespace {

constexpr double kLocalGridDegToRad = 0.017453292519943295;

// Returns scale times the cosine and sine of the negated angle, because positive rotation is
// clockwise. With rotation 90 and scale 1 the pair is (0, -1), so local (0, 1) maps to (1, 0)
// before the shift.
std::pair<double, double> plan_factors(const LocalGrid& g) noexcept {
    const double t = -g.rotation * kLocalGridDegToRad;
    return {g.scale * std::cos(t), g.scale * std::sin(t)};
}

double local_grid_wrap_degrees(double a) noexcept {
    double r = std::fmod(a, 360.0);
    if (r < 0.0) r += 360.0;
    return r;
}

// Forward results carry the grid's system name; inverse results carry none, as the local grid has
// no name of its own.
std::optional<std::string> moved_crs(const LocalGrid& g, bool forward) { return forward ? g.crs : std::nullopt; }

}  // namespace

// Least-squares fit in plan. Pairs are matched by position in the two lists, so their order must
// agree. Both sets are centred on their means, which separates scale and rotation from the shift.
LocalGrid LocalGrid::fit(std::span<const Vec3> local, std::span<const Vec3> projected, bool fit_z,
                         std::optional<std::string> crs) {
    if (local.size() != projected.size()) throw CoreError::length_mismatch(local.size(), projected.size());
    for (auto list : {local, projected})
        for (const Vec3& p : list)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                throw CoreError::invalid_geometry("control points must be finite");
    const std::size_t n = local.size();
    Vec3 lc{0.0, 0.0, 0.0}, pc{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            lc[a] += local[i][a];
            pc[a] += projected[i][a];
        }
    // The n > 0 condition avoids 0 / 0 for empty lists, which the check on n below then refuses.
    for (int a = 0; a < 3 && n > 0; ++a) {
        lc[a] /= static_cast<double>(n);
        pc[a] /= static_cast<double>(n);
    }
    // Sums the local spread s, the dot products c and the cross products d. For local (0, 0), (1,
    // 0) and projected (0, 0), (0, -2) they are 0.5, 0 and -1, giving a = 0, b = -2: scale 2 and
    // rotation 90.
    double s = 0.0, c = 0.0, d = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double lx = local[i][0] - lc[0], ly = local[i][1] - lc[1];
        const double px = projected[i][0] - pc[0], py = projected[i][1] - pc[1];
        s += lx * lx + ly * ly;
        c += px * lx + py * ly;
        d += py * lx - px * ly;
    }
    // s is zero when all local points share one plan position, and the divisions by s below would
    // then be meaningless.
    if (n < 2 || s == 0.0)
        throw CoreError::invalid_geometry("need at least two control points at distinct local positions");
    const double a = c / s, b = d / s;
    LocalGrid g;
    g.scale = std::hypot(a, b);
    // Projected points all at one plan position give scale 0, which no inverse can undo.
    if (!(g.scale > 0.0) || !std::isfinite(g.scale))
        throw CoreError::invalid_geometry("need at least two control points at distinct projected positions");
    // The negative factor converts radians to degrees and reverses the sign, mirroring the negated
    // angle in plan_factors.
    g.rotation = local_grid_wrap_degrees(std::atan2(b, a) * -57.29577951308232);
    // Chosen so that the local mean, once scaled and rotated, lands exactly on the projected mean.
    g.shift = {pc[0] - (a * lc[0] - b * lc[1]), pc[1] - (a * lc[1] + b * lc[0])};
    g.z_shift = fit_z ? pc[2] - lc[2] : 0.0;
    g.crs = std::move(crs);
    return g;
}

// The inverse subtracts the shift, then applies the transposed factors divided by a * a + b * b,
// the scale squared. A zero scale would divide by zero there.
Vec3 LocalGrid::transform_point(const Vec3& p, bool forward) const noexcept {
    const auto [a, b] = plan_factors(*this);
    if (forward) return {(a * p[0] + shift[0]) - b * p[1], (b * p[0] + shift[1]) + a * p[1], p[2] + z_shift};
    const double dx = p[0] - shift[0], dy = p[1] - shift[1];
    const double n = a * a + b * b;
    return {(a * dx + b * dy) / n, (a * dy - b * dx) / n, p[2] - z_shift};
}

// Rejects moving an object that is already at its destination, or moving back one that is not in
// the grid's system. Names are normalized before comparison, and if either side has none nothing
// can be checked, so the call passes.
void LocalGrid::check_crs(const std::optional<std::string>& object_crs, bool forward) const {
    if (!object_crs || !crs) return;
    const bool same = normalize_crs_name(*object_crs) == normalize_crs_name(*crs);
    if (forward && same) throw CoreError::invalid_geometry("the coordinates are already in " + *crs);
    if (!forward && !same) throw CoreError::invalid_geometry("the coordinates are in " + *object_crs + ", not " + *crs);
}

PointSet LocalGrid::apply_to_points(const PointSet& points, bool forward) const {
    check_crs(points.crs, forward);
    std::vector<Vec3> moved(points.coords());
    for (Vec3& p : moved) p = transform_point(p, forward);
    require_finite_coordinates(moved, &CoreError::crs);
    PointSet out = PointSet::make(std::move(moved), points.attributes());
    // The set is built anew from coordinates and attributes, so the length unit has to be carried
    // over by hand.
    out.length_unit = points.length_unit;
    out.crs = moved_crs(*this, forward);
    return out;
}

Polylines LocalGrid::apply_to_polylines(const Polylines& lines, bool forward) const {
    check_crs(lines.crs, forward);
    Polylines out = lines.with_mapped_vertices([&](const Vec3& p) { return transform_point(p, forward); });
    // Finite input can still overflow when scaled and shifted, so the check runs on the moved
    // vertices.
    require_finite_coordinates(out.vertices(), &CoreError::crs);
    out.crs = moved_crs(*this, forward);
    return out;
}

Mesh LocalGrid::apply_to_mesh(const Mesh& mesh, bool forward) const {
    check_crs(mesh.crs, forward);
    Mesh out = mesh.with_mapped_vertices([&](const Vec3& p) { return transform_point(p, forward); });
    require_finite_coordinates(out.vertices(), &CoreError::crs);
    out.crs = moved_crs(*this, forward);
    return out;
}

BlockModel LocalGrid::apply_to_block_model(const BlockModel& model, bool forward) const {
    check_crs(model.crs, forward);
    const BlockGrid& g = model.grid();
    // Only plan distances are scaled. A tilted block would be sheared out of its box shape by
    // that, whereas a block turned by azimuth alone stays a box. The tolerance allows for rounding
    // in a fitted scale.
    if ((g.rotation[1] != 0.0 || g.rotation[2] != 0.0) && std::abs(scale - 1.0) > 1e-12)
        throw CoreError::invalid_geometry("a dipping or raked block model needs a local grid of scale 1");
    BlockGrid moved = g;
    const Vec3 o = transform_point(g.origin, forward);
    moved.origin = o;
    // Applied to the two plan sizes only; the third keeps its length like any height.
    const double f = forward ? scale : 1.0 / scale;
    moved.size[0] = g.size[0] * f;
    moved.size[1] = g.size[1] * f;
    // Grid azimuth and this rotation both run clockwise, so they add going forward and subtract
    // going back.
    moved.rotation[0] =
        local_grid_wrap_degrees(forward ? g.rotation[0] + rotation : g.rotation[0] - rotation);
    moved.validate();
    BlockModel out = model.with_grid(moved);
    out.crs = moved_crs(*this, forward);
    return out;
}

std::vector<Vec3> LocalGrid::residuals(std::span<const Vec3> local, std::span<const Vec3> projected) const {
    // Lists of unequal length are compared up to the shorter one; extra points are ignored.
    const std::size_t n = std::min(local.size(), projected.size());
    std::vector<Vec3> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 m = transform_point(local[i], true);
        // The sign is target minus fitted, so a positive first component means the control point
        // lies at a larger x than the transform predicts.
        out[i] = {projected[i][0] - m[0], projected[i][1] - m[1], projected[i][2] - m[2]};
    }
    return out;
}

// Emits the members without opening or closing an object, leaving the enclosing braces to the
// caller. A missing system name is written as an explicit null.
void LocalGrid::write_members(json::Writer& w) const {
    w.key("scale");
    w.number(scale);
    w.key("rotation");
    w.number(rotation);
    w.key("shift");
    w.begin_array();
    w.number(shift[0]);
    w.number(shift[1]);
    w.end_array();
    w.key("z_shift");
    w.number(z_shift);
    w.key("crs");
    if (crs)
        w.string(*crs);
    else
        w.null();
}

namespace {
std::array<double, 2> read_shift(const json::Value& v) {
    constexpr std::string_view expected = "an array of length 2";
    if (!v.is_array()) throw json::invalid_type(v, expected);
    const std::size_t n = v.items().size();
    // The exact length is checked before indexing, and the error's expectation text depends on
    // whether there are too few or too many elements.
    if (n != 2) throw json::invalid_length(n, n < 2 ? expected : std::string_view("fewer elements in array"));
    return {json::read_number(v.items()[0]), json::read_number(v.items()[1])};
}
}  // namespace

LocalGrid LocalGrid::read(const json::Value& v) {
    LocalGrid g;
    // The handlers write into g by reference, so it is filled while read_record runs and returned
    // only if nothing throws.
    json::Field fields[] = {
        {"scale", [&](const json::Value& x) { g.scale = json::read_number(x); }},
        {"rotation", [&](const json::Value& x) { g.rotation = json::read_number(x); }},
        {"shift", [&](const json::Value& x) { g.shift = read_shift(x); }},
        {"z_shift", [&](const json::Value& x) { g.z_shift = json::read_number(x); }},
        {"crs", [&](const json::Value& x) { g.crs = json::read_optional_string(x); }, !v.is_array()},
    };
    json::read_record(v, json::RecordShape{"struct LocalGrid", "struct LocalGrid", true, json::Repeats::Refuse}, fields);
    return g;
}

}  // namespace orvanta::core
