/*
 * Turns Python arguments into experimental variograms and exposes the results as Python objects.
 * The entry point reads and checks its arguments while holding the GIL, chooses one of five engine
 * routines from the combination of `anisotropy`, `holes`, `other_coords` and `other`, and runs it
 * with the GIL released. Samples reach the engine either as points or, for a regular or masked
 * block model, as grid cells. The resulting record is stored together with the length unit of the
 * coordinates and the unit of the values; getters copy it out to numpy, and the `fit` and `nugget`
 * methods hand it back to the engine.
 */
#include "orvanta/py/variogram/experimental.hpp"

#include <cmath>
#include <numeric>
#include <variant>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/variogram/local_anisotropy.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/variogram/checks.hpp"
#include "orvanta/py/variogram/fit.hpp"
#include "orvanta/variogram/fit.hpp"

namespace orvanta::py {

namespace ve = orvanta::variogram;

namespace {

// ---- the class ----

constexpr const char* kExperimentalDoc =
    "Lag centers, semivariances and pair counts; ``covariances`` holds C(h)\n"
    "for the covariance estimator, ρ(h) for the correlogram, and is None\n"
    "otherwise.";

// Gives a reference into the Python object, not a copy, so it holds only while `self` is alive.
// The getters and methods below use it within a single call, during which the caller keeps `self`.
const ExperimentalValue& experimental_self_value(PyObject* self) {
    return ExperimentalVariogramClass::value(self);
}

Ref ev_length_unit(PyObject* self) { return host_optional_text(experimental_self_value(self).length_unit); }
Ref ev_unit(PyObject* self) { return host_optional_text(experimental_self_value(self).unit); }
Ref ev_lags(PyObject* self) { return numpy_from_f64_copy(experimental_self_value(self).record.lags); }
Ref ev_gammas(PyObject* self) { return numpy_from_f64_copy(experimental_self_value(self).record.gammas); }
// Pair counts leave as float64 like the other arrays, through a temporary vector of doubles. Whole
// numbers up to 2^53 survive that conversion exactly.
Ref ev_counts(PyObject* self) {
    const auto& counts = experimental_self_value(self).record.counts;
    return numpy_from_f64_copy(std::vector<double>(counts.begin(), counts.end()));
}
// The optional separates "no covariances for this estimator" from an array of them: the first
// becomes None. None is handed out as a new reference, since the caller will release what it gets.
Ref ev_covariances(PyObject* self) {
    const auto& c = experimental_self_value(self).record.covariances;
    if (!c) return Ref::borrow(Py_None);
    return numpy_from_f64_copy(*c);
}

// Goes straight into the type's repr slot, so it has the raw signature Python expects and passes
// its body through `run_entry` itself; the getters get their wrapper from the `getter` template
// instead.
PyObject* ev_repr(PyObject* self) {
    return run_entry([&] {
        return host_text("ExperimentalVariogram(" +
                         std::to_string(experimental_self_value(self).record.lags.size()) + " lags)");
    });
}

// The fit arguments start at slot 0 because `self` is passed apart from `a`. The function form of
// the same fit reads them from slot 1, after its `experimental` argument.
Ref ev_fit_body(PyObject* self, const Args& a) {
    const vario::FitArguments args = vario::read_fit_arguments(a, 0);
    return vario::fit_variogram_from_arguments(experimental_self_value(self), args);
}
// The first line up to `--` follows CPython's convention for a text signature: it is split off
// from the help text, so the separator and the blank line after it have to stay.
constexpr EntryDef ev_fit_def{
    "fit($self, model=..., *, weighting=\"count\", nugget=None, sills=None, ranges=None)\n--\n\n"
    "Weighted least-squares fit; see `Variogram.fit`.",
    &ev_fit_body};

Ref ev_nugget_body(PyObject* self, const Args& a) {
    // `lags` is keyword-only for the caller but still takes slot 0, its place in the signature. An
    // omitted argument is null, and the 3 used then has to agree with the default printed in the
    // docstring.
    const std::uint64_t lags = a[0] ? to_u64(a[0], "lags", Reading::Converted) : 3;
    return host_float(ve::estimate_nugget(experimental_self_value(self).record, lags));
}
constexpr EntryDef ev_nugget_def{
    "nugget($self, *, lags=3)\n--\n\n"
    "Nugget extrapolated to zero lag from the first `lags` lags.\n"
    "\n"
    "Intercept of a pair-count-weighted straight line through them, with\n"
    "intercept and slope kept non-negative. Meant for a downhole variogram\n"
    "(``holes=`` in `experimental_variogram`), whose shortest lags are the\n"
    "closest pairs available.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lags : int\n"
    "    Number of shortest lags, at least 2.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float",
    &ev_nugget_body};

// The all-null last entry ends the table; Python walks the entries until it meets one. The type
// refers to this array by address, so it needs static storage.
PyMethodDef ev_methods[] = {
    method_def<ev_fit_def>("fit"),
    method_def<ev_nugget_def>("nugget"),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a null setter, which makes the attributes read-only from Python: assigning to
// `lags` raises AttributeError. As with the methods, the null entry marks the end.
PyGetSetDef ev_getset[] = {
    {"length_unit", &getter<ev_length_unit>, nullptr,
     "Length unit of the lags and ranges; None when not declared.", nullptr},
    {"unit", &getter<ev_unit>, nullptr, "Unit of the values; semivariances and sills are in its square.",
     nullptr},
    {"lags", &getter<ev_lags>, nullptr, nullptr, nullptr},
    {"gammas", &getter<ev_gammas>, nullptr, nullptr, nullptr},
    {"counts", &getter<ev_counts>, nullptr, nullptr, nullptr},
    {"covariances", &getter<ev_covariances>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- argument readers ----

std::vector<double> read_finite_values(PyObject* container, PyObject* values, std::string_view name) {
    // `values` may be the data or the name of a column in `container`. The resolved object is held
    // in a Ref until its numbers are copied, because a column looked up here may have no other
    // owner.
    Ref resolved = resolve_column_argument(container, values, name);
    return extract_finite_f64_vector(resolved.get(), name);
}

// A block model laid out on a regular or masked grid gives its cells; nothing else does.
bool grid_cells_of(PyObject* coords, SampleLocations& out) {
    // Both refusals come before the first write to `out`, so after a false result the caller can
    // go on to fill the same object with points.
    if (!BlockModelClass::is_instance(coords)) return false;
    const core::BlockModel& model = BlockModelClass::value(coords);
    const core::BlockGrid& grid = model.grid();
    if (std::holds_alternative<core::RegularLayout>(model.layout())) {
        // A regular layout has every cell, so the list is simply 0, 1, 2 and so on: a grid of 6
        // cells gets 0 to 5. Values are matched to cells by their position in this list.
        out.cells.resize(grid.cell_count());
        std::iota(out.cells.begin(), out.cells.end(), std::uint64_t{0});
    } else if (const auto* masked = std::get_if<core::MaskedLayout>(&model.layout())) {
        // A masked layout already lists the cells it keeps. The list is copied, so the locations
        // own their cells whatever becomes of the model.
        out.cells = masked->index;
    } else {
        return false;
    }
    out.grid.origin = {grid.origin[0], grid.origin[1], grid.origin[2]};
    out.grid.size = {grid.size[0], grid.size[1], grid.size[2]};
    out.grid.count = grid.count;
    out.grid.rotation = {grid.rotation[0], grid.rotation[1], grid.rotation[2]};
    // Set after `cells` has its final content: this is a view into that vector, and a later resize
    // or a move of the whole struct could leave it pointing at the wrong memory.
    out.grid.cells = out.cells;
    return true;
}

}  // namespace

const char* ExperimentalVariogramClass::doc() { return kExperimentalDoc; }

// The slots carry plain addresses of the static tables above, so the type and the tables share one
// copy of each definition.
void ExperimentalVariogramClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_methods, ev_methods});
    slots.push_back({Py_tp_getset, ev_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&ev_repr)});
}

const ExperimentalValue& downcast_experimental_variogram(PyObject* obj, std::string_view name) {
    return ExperimentalVariogramClass::downcast(obj, name);
}

Ref new_experimental_variogram_object(ExperimentalValue value) {
    return ExperimentalVariogramClass::new_object(std::move(value));
}

// The match is exact and case-sensitive: "Matheron" is refused. Only the two hyphenated names have
// a second spelling, so a new hyphenated estimator needs both forms listed here.
ve::VariogramEstimator parse_estimator(std::string_view text) {
    using E = ve::VariogramEstimator;
    if (text == "matheron") return E::Matheron;
    if (text == "cressie-hawkins" || text == "cressie_hawkins") return E::CressieHawkins;
    if (text == "covariance") return E::Covariance;
    if (text == "correlogram") return E::Correlogram;
    if (text == "pairwise-relative" || text == "pairwise_relative") return E::PairwiseRelative;
    if (text == "madogram") return E::Madogram;
    raise_invalid("unknown estimator " + quoted(text));
}

// Expects a freshly made `out`: the point path fills `points` but leaves `on_grid` at its initial
// false. With no method given, the grid is tried first and anything that has no grid falls through
// to points.
void resolve_sample_locations(PyObject* coords, const std::optional<std::string>& method,
                              SampleLocations& out) {
    if (method && *method != "pairs" && *method != "grid")
        raise_invalid("unknown method " + quoted(*method) + "; use \"pairs\" or \"grid\"");
    // An explicit "pairs" skips the grid test altogether, so even a regular block model is then
    // read through its coordinates.
    const bool want_pairs = method && *method == "pairs";
    if (!want_pairs && grid_cells_of(coords, out)) {
        out.on_grid = true;
        return;
    }
    // Reached only when no grid was found, so an explicit "grid" fails here instead of quietly
    // turning into the slower pair search.
    if (method && *method == "grid") raise_invalid("method=\"grid\" needs a regular or masked BlockModel");
    out.points = extract_finite_coordinates(coords);
}

// Values are read before points, so when both are bad the error names the values. The count check
// makes `v[i]` belong to `points[i]`, which the engine calls rely on.
std::pair<Points, std::vector<double>> read_sample_values(PyObject* container, PyObject* values,
                                                          std::string_view name) {
    std::vector<double> v = read_finite_values(container, values, name);
    Points points = extract_finite_coordinates(container);
    check_value_count(points.size(), v.size(), name);
    return {std::move(points), std::move(v)};
}

namespace {

// ---- experimental_variogram ----

constexpr const char* kExperimentalVariogramDoc =
    "experimental_variogram(coords, values, lag, max_lag, *, azimuth=None, dip=0.0, tolerance=22.5, "
    "bandwidth=None, estimator=\"matheron\", standardize=False, other=None, other_coords=None, holes=None, "
    "method=None, anisotropy=None)\n--\n\n"
    "Experimental variogram, omnidirectional unless `azimuth` is given, or the\n"
    "cross-variogram of `values` and `other`.\n"
    "\n"
    "Every estimator is returned in variogram form, so any of them can be fitted.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coords : array_like, shape (n, 2) or (n, 3), PointSet or BlockModel\n"
    "values : array_like, shape (n,), or str\n"
    "    Values, or the column of ``coords`` holding them; so are ``other``\n"
    "    (of ``other_coords`` when given) and ``holes``.\n"
    "lag, max_lag : float or str\n"
    "    Lag-bin width and largest pair distance, in the length unit of\n"
    "    `coords` or as text such as ``\"10 m\"``.\n"
    "azimuth, dip, tolerance : float\n"
    "    Direction and cone half-angle in degrees; omnidirectional when\n"
    "    ``azimuth`` is None.\n"
    "bandwidth : float, optional\n"
    "    Largest offset of a pair from the direction line.\n"
    "estimator : {\"matheron\", \"cressie-hawkins\", \"covariance\", \"correlogram\", \"pairwise-relative\", "
    "\"madogram\"}\n"
    "    Classical, robust, σ² − C(h), 1 − ρ(h), the pairwise-relative\n"
    "    variogram (non-negative values only), or the madogram\n"
    "    Σ |Δz| / 2N, in the units of the values: √(γ/π) for Gaussian\n"
    "    increments and less sensitive than γ to a few extreme pairs (see\n"
    "    `dissemination`).\n"
    "standardize : bool\n"
    "    Divide by the sample variance so the sill is 1, the madogram by the\n"
    "    standard deviation. The correlogram and pairwise-relative estimates\n"
    "    are dimensionless and left unchanged; a cross-variogram is divided by\n"
    "    σ₁σ₂.\n"
    "other : array_like, shape (m,), optional\n"
    "    Second variable, for its cross-variogram with ``values``: \"matheron\"\n"
    "    gives γ₁₂(h) = Σ Δz₁·Δz₂ / 2N, \"covariance\" gives C₁₂(0) − C₁₂(h) with\n"
    "    C₁₂(h) in ``covariances``. C₁₂(h) pairs ``values`` at the tail with\n"
    "    ``other`` at the head, so the directional cone is one-sided: reversing\n"
    "    ``azimuth`` estimates C₂₁(h); omnidirectional averages both.\n"
    "other_coords : array_like, shape (m, 2) or (m, 3), optional\n"
    "    Where ``other`` is sampled when not at ``coords``. Only the\n"
    "    cross-covariance is defined then, with C₁₂(0) estimated from the pairs\n"
    "    closer than half a lag.\n"
    "holes : array_like, shape (n,), optional\n"
    "    Hole id of each sample, for a downhole variogram: only pairs in the\n"
    "    same hole count, lag ``k`` gathers the pairs within ``lag / 2`` of\n"
    "    ``k * lag`` and reports their mean distance. With ``azimuth``, only\n"
    "    the pairs inside the direction cone count, e.g. the flat stretches of\n"
    "    bent holes. Not with ``other``.\n"
    "method : {None, \"pairs\", \"grid\"}\n"
    "    How pairs are found. \"pairs\" compares every two samples, O(n²).\n"
    "    \"grid\" needs a regular or masked BlockModel: every pair of cells one\n"
    "    index offset apart has the same separation, so each offset within\n"
    "    ``max_lag`` and the direction cone is binned once and its pairs are\n"
    "    gathered by shifting cell indices, O(n x offsets), with the same pairs\n"
    "    and estimates as \"pairs\" up to round-off; offsets exactly on a lag or\n"
    "    cone boundary are decided once, where round-off can split their pairs\n"
    "    in the search. None takes \"grid\" for such a BlockModel without\n"
    "    ``holes`` or ``other_coords``, else \"pairs\".\n"
    "anisotropy : LocalAnisotropy, optional\n"
    "    Local frames: each pair's separation is read in the frame of the\n"
    "    nearest location to its tail, and ``azimuth`` and ``dip`` are relative\n"
    "    to it (azimuth 0 the local major axis, 90 the semi-major, dip 90 the\n"
    "    minor), so the cone follows a folded or rotating continuity. Pairs\n"
    "    come from \"pairs\"; not with ``other`` or ``holes``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ExperimentalVariogram";

// Slots follow the order of the signature, from 0 for `coords` to 14 for `anisotropy`. An omitted
// argument is null, so the defaults for dip, tolerance, estimator and standardize are supplied
// here and must stay equal to those in the docstring.
Ref experimental_variogram_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* values = a[1];
    PyObject* lag_arg = a[2];
    PyObject* max_lag_arg = a[3];
    // Kept optional because 0 is a real direction: an absent azimuth means omnidirectional, while
    // azimuth 0 asks for a cone.
    std::optional<double> azimuth;
    if (a.optional(4)) azimuth = to_f64(a[4], "azimuth", Reading::Converted);
    const double dip = a[5] ? to_f64(a[5], "dip", Reading::Converted) : 0.0;
    const double tolerance = a[6] ? to_f64(a[6], "tolerance", Reading::Converted) : 22.5;
    // Only the object is fetched at this point. Converting it needs the length unit of the
    // coordinates, which is looked up further down.
    PyObject* bandwidth_arg = a.optional(7);
    const std::string estimator_text = a[8] ? to_text(a[8], "estimator", Reading::Converted) : "matheron";
    const bool standardize = a[9] ? to_bool(a[9], "standardize", Reading::Converted) : false;
    PyObject* other = a.optional(10);
    PyObject* other_coords = a.optional(11);
    PyObject* holes = a.optional(12);
    std::optional<std::string> method;
    if (a.optional(13)) method = to_text(a[13], "method", Reading::Converted);
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.optional(14));

    // This unit serves twice: lag, max_lag and bandwidth are converted to it, and the result
    // carries it as the unit of its lags. With coordinates in metres, a lag of "10 m" reads as 10.
    const std::optional<std::string> length_unit = get_length_unit_attribute(coords);
    const std::optional<std::string> unit = find_carried_unit(values, coords);

    ve::Lags lags;
    lags.lag_width = extract_quantity_in_unit(lag_arg, length_unit, "lag");
    lags.max_lag = extract_quantity_in_unit(max_lag_arg, length_unit, "max_lag");
    std::optional<double> bandwidth;
    if (bandwidth_arg) bandwidth = extract_quantity_in_unit(bandwidth_arg, length_unit, "bandwidth");
    // Zero is accepted, unlike for `lag`. The check runs whenever a bandwidth is given, with or
    // without an azimuth.
    if (bandwidth) check_finite_non_negative(*bandwidth, "bandwidth");
    // Written as a negated condition so that NaN is refused too: each comparison with NaN is
    // false, which makes the whole test fail. Equal values fail as well, so lag 10 with max_lag 10
    // raises.
    if (!(0 < lags.lag_width && lags.lag_width < lags.max_lag)) raise_invalid("need 0 < lag < max_lag");
    const ve::VariogramEstimator estimator = parse_estimator(estimator_text);

    std::optional<ve::Direction> direction;
    // The cone's angles are refused alike without an azimuth: a value that names no cone is no default.
    if (azimuth) check_finite_angle(*azimuth, "azimuth");
    check_finite_angle(dip, "dip");
    check_angle_tolerance(tolerance, "tolerance");
    // An empty `direction` is how the engine calls are told to be omnidirectional. Bandwidth, dip
    // and tolerance travel inside it, so they have an effect only together with an azimuth.
    if (azimuth) direction = ve::Direction{bandwidth, *azimuth, dip, tolerance};

    ve::ExperimentalVariogram record;
    // The branches go from the most restrictive case to the plainest. Each refuses the arguments
    // it cannot combine with before reading any samples, so a conflict is reported without the
    // cost of extracting arrays.
    if (field) {
        if (other || other_coords || holes) raise_invalid("anisotropy takes neither holes nor other");
        if (method && *method != "pairs") raise_invalid("anisotropy needs method=\"pairs\"");
        auto [points, z] = read_sample_values(coords, values, "values");
        // Only the orientation of each sample's nearest field location is used.
        const estimation::LocalAnisotropy located = field->at(points);
        // One rotation matrix per located sample, in the order of `points`, so that a pair's frame
        // can be found from the index of its tail.
        std::vector<ve::Matrix3> frames;
        frames.reserve(located.size());
        for (const auto& angles : located.angles)
            frames.push_back(ve::anisotropy_rotation_matrix(angles[0], angles[1], angles[2]));
        // From here to the end of the block no Python object may be touched; points, frames and
        // values are all C++ data by now. Declared last, the guard is destroyed first, so the GIL
        // is held again before anything else is cleaned up.
        ReleaseGil unlocked;
        record = ve::collect_local_frame_variogram_pairs(points, frames, z, lags, estimator, direction, standardize);
    } else if (holes || other_coords) {
        // Hole ids and a second set of coordinates both work on points, so the grid is refused
        // here, while no method or "pairs" goes on.
        if (method && *method == "grid")
            raise_invalid("method=\"grid\" takes neither holes nor other_coords");
        auto [points, z] = read_sample_values(coords, values, "values");
        if (holes) {
            Ref ids_obj = resolve_column_argument(coords, holes, "holes");
            // The ids are read from Python while the GIL is still held; the engine then works on
            // their codes alone. Passing the number of points ties one id to each sample.
            const std::optional<HoleIds> ids = extract_hole_ids(ids_obj.get(), points.size());
            if (other) raise_invalid("holes does not take other");
            ReleaseGil unlocked;
            record = ve::collect_downhole_variogram_pairs(points, z, ids->codes, lags, estimator, direction,
                                                          standardize);
        } else {
            // Coordinates alone name no second variable, so there would be nothing to pair with
            // `values`.
            if (!other) raise_invalid("other_coords needs other");
            // A column name given as `other` is looked up in `other_coords`, and the count is
            // checked against those points. The two sample sets may therefore differ in size, such
            // as 500 values against 80.
            auto [other_points, z2] = read_sample_values(other_coords, other, "other");
            ReleaseGil unlocked;
            record = ve::collect_cross_variogram_pairs_at_points(points, z, other_points, z2, lags, estimator,
                                                                 direction, standardize);
        }
    } else {
        const std::vector<double> z = read_finite_values(coords, values, "values");
        SampleLocations locations;
        // Filled in place and not returned by value, because the grid view inside points at the
        // struct's own cell list. It also has to outlive the engine call, which gets only a view
        // of it.
        resolve_sample_locations(coords, method, locations);
        // For a grid the size is the number of listed cells, not of the full box: a masked model
        // keeping 4 of 10 cells needs 4 values.
        check_value_count(locations.size(), z.size(), "values");
        if (other) {
            const std::vector<double> z2 = read_finite_values(coords, other, "other");
            // Both variables share the same locations here, so `other` needs exactly one entry per
            // entry of `values`, and no second set of locations is passed on.
            check_value_count(z.size(), z2.size(), "other");
            ReleaseGil unlocked;
            record = ve::collect_cross_variogram_pairs(locations.view(), z, std::nullopt, z2, lags, estimator,
                                                       direction, standardize);
        } else {
            ReleaseGil unlocked;
            record = ve::collect_empirical_variogram_pairs(locations.view(), z, lags, estimator, direction,
                                                           standardize);
        }
    }
    // Runs after every guard above has gone out of scope, since creating a Python object needs the
    // GIL.
    return new_experimental_variogram_object(ExperimentalValue{std::move(record), length_unit, unit});
}
constexpr EntryDef experimental_variogram_def{kExperimentalVariogramDoc, &experimental_variogram_body};

}  // namespace

PyMethodDef experimental_variogram_function =
    method_def<experimental_variogram_def>("experimental_variogram");

}  // namespace orvanta::py
