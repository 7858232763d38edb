/*
 * Backs the Python Search class: constructor arguments, JSON text or an existing search become a
 * checked SearchRepr, which the getters read back. A SearchRepr holds the numeric search together
 * with the length unit and the soft distances keyed by domain label. The constructor leaves the
 * numeric search's own soft field empty; resolve_search_for_fit fills it once the domains of a fit
 * give each label a code. Estimators take their searches through extract_searches or the
 * require_plain functions, which refuse options the caller does not support.
 */
#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/estimation/error.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/variogram/checks.hpp"

namespace orvanta::py::estim {

using estimation::Calibration;
using estimation::PlaneSectors;
using estimation::Search;
using estimation::persist::LabelledSoft;
using estimation::persist::LabelledSoftPair;

namespace {

// Starts with a space because the class or caller name is put directly in front of it.
const char* const kCalibrationRefusal =
    " does not take target_slope or target_efficiency; they calibrate the ordinary, simple, indicator, universal, "
    "external-drift and block kriging estimators";

// Quotient rounded up, without the overflow that adding b - 1 to a could bring: 16 over 3 is 5
// plus 1 for the remainder, so 6, and 16 over 4 stays 4. b must not be 0; the callers ensure it
// with a maximum of 1 or a test for a count above 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// None when the rotation and ratios describe a sphere (exactly), else the ellipsoid's shape.
std::optional<variogram::Anisotropy> anisotropy_from_rotation_and_ratios(const std::array<double, 3>& rotation,
                                                                        double semi, double minor) {
    // The comparison is exact, so a ratio of 0.999999 or an azimuth of 360 still makes an
    // ellipsoid. Without one the search follows the variogram's anisotropy, so ratios of (1, 1)
    // and no rotation mean the same as giving neither.
    if (rotation[0] == 0.0 && rotation[1] == 0.0 && rotation[2] == 0.0 && semi == 1.0 && minor == 1.0)
        return std::nullopt;
    // The major axis is fixed at 1, so the shape holds only ratios and the size stays in the
    // search's radius. That lets vary_search widen all three ranges by changing one number.
    return variogram::Anisotropy::make(rotation[0], rotation[1], rotation[2], 1.0, semi, minor);
}

// Takes a HighGrade as it is, or a tuple of two members that both read as numbers. A list, a
// longer tuple or an unreadable member ends in the one refusal at the bottom.
HighGrade read_high_grade_option(PyObject* o) {
    if (HighGradeClass::is_instance(o)) return HighGradeClass::value(o);
    if (PyTuple_Check(o) && PyTuple_Size(o) == 2) {
        // PyTuple_GetItem gives borrowed references, so neither member is released here; the tuple
        // keeps them alive.
        PyObject* t = PyTuple_GetItem(o, 0);
        PyObject* r = PyTuple_GetItem(o, 1);
        double threshold = 0.0, radius = 0.0;
        const bool threshold_ok = try_as_f64(t, threshold);
        // The converted radius only shows that r reads as a number and is not a string;
        // make_high_grade is given r itself.
        const bool radius_ok = !PyUnicode_Check(r) && try_as_f64(r, radius);
        if (threshold_ok && radius_ok) return make_high_grade(threshold, r, std::nullopt, "drop");
    }
    raise_invalid("high_grade must be a HighGrade or (threshold, radius)");
}

// The negated comparison refuses NaN as well as negative numbers, since NaN >= 0 is false. A
// distance of 0 passes.
double soft_distance(PyObject* value) {
    const double d = to_f64(value, "soft");
    if (!(d >= 0)) raise_invalid("soft distances must be >= 0");
    return d;
}

// A number fills distance and leaves pairs empty; a dict fills pairs and leaves distance unset,
// which is how get_soft tells the two forms apart. An empty dict still counts as a soft setting,
// so resolve_search_for_fit asks for domains even then.
LabelledSoft read_soft_option(PyObject* o) {
    if (!PyDict_Check(o)) {
        check_real_numbers(o, "soft");
        const double d = PyFloat_AsDouble(o);
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid number, so the
        // pending Python error decides. It is cleared before InvalidInput takes its place; a real
        // -1.0 goes on to the range test below.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_invalid("soft must be a distance or a dict {(target_domain, sample_domain): distance}");
        }
        if (!(d >= 0)) raise_invalid("soft distances must be >= 0");
        return LabelledSoft{d, {}};
    }
    LabelledSoft soft;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next keeps its place in pos, which must start at 0, and hands out borrowed
    // references. The dict must not gain or lose keys while the loop runs.
    Py_ssize_t pos = 0;
    const char* label_prefix = "argument 'soft': labels must be strings, finite numbers or booleans, not ";
    while (PyDict_Next(o, &pos, &key, &value)) {
        if (!PyTuple_Check(key) || PyTuple_Size(key) != 2)
            raise_invalid("soft keys must be (target_domain, sample_domain) pairs");
        LabelledSoftPair pair;
        pair.target = to_label(PyTuple_GetItem(key, 0), label_prefix);
        pair.sample = to_label(PyTuple_GetItem(key, 1), label_prefix);
        pair.distance = soft_distance(value);
        // A pair works one way: the key (A, B) lets samples of B inform targets in A, and the
        // reverse needs a key of its own.
        soft.pairs.push_back(std::move(pair));
    }
    return soft;
}

// Arguments in the order of the constructor's signature.
enum SearchArg {
    // These values index Args, whose signature is parsed from the text of SearchClass::doc(). A
    // parameter inserted in only one of the two places would shift every option after it.
    kRadius,
    kMaxSamples,
    kMinSamples,
    kOctant,
    kSectors,
    kMaxPerSector,
    kMaxPerHole,
    kRotation,
    kRatios,
    kRanges,
    kMinSectors,
    kMaxEmptySectors,
    kMinHoles,
    kHighGrade,
    kSoft,
    kTargetSlope,
    kTargetEfficiency,
    kLengthUnit,
};

// Converts most arguments first and then runs the numbered steps, whose order decides which
// refusal a call with several faults gets. The radius, high_grade and soft objects stay unread
// until their own steps, so a fault in them is reported after the conversions above.
SearchRepr validate_search_options(const Args& a) {
    PyObject* radius_arg = a.optional(kRadius);
    // The defaults 16, 1 and false repeat those in the signature text of SearchClass::doc(), and
    // the two must change together.
    const std::uint64_t max_samples = a.given(kMaxSamples) ? to_u64(a[kMaxSamples], "max_samples") : 16;
    const std::uint64_t min_samples = a.given(kMinSamples) ? to_u64(a[kMinSamples], "min_samples") : 1;
    const bool octant = a.given(kOctant) ? to_bool(a[kOctant], "octant") : false;
    const auto sectors = to_optional_u64(a[kSectors], "sectors");
    const auto max_per_sector = to_optional_u64(a[kMaxPerSector], "max_per_sector");
    const auto max_per_hole = to_optional_u64(a[kMaxPerHole], "max_per_hole");
    std::optional<std::array<double, 3>> rotation, ranges;
    std::optional<std::array<double, 2>> ratios;
    if (a.optional(kRotation)) rotation = to_tuple<3>(a[kRotation], "rotation");
    if (a.optional(kRatios)) ratios = to_tuple<2>(a[kRatios], "ratios");
    if (a.optional(kRanges)) ranges = to_tuple<3>(a[kRanges], "ranges");
    const auto min_sectors = to_optional_u64(a[kMinSectors], "min_sectors");
    const auto max_empty_sectors = to_optional_u64(a[kMaxEmptySectors], "max_empty_sectors");
    const auto min_holes = to_optional_u64(a[kMinHoles], "min_holes");
    PyObject* high_grade_arg = a.optional(kHighGrade);
    PyObject* soft_arg = a.optional(kSoft);
    std::optional<double> target_slope, target_efficiency;
    if (a.optional(kTargetSlope)) target_slope = to_f64(a[kTargetSlope], "target_slope");
    if (a.optional(kTargetEfficiency)) target_efficiency = to_f64(a[kTargetEfficiency], "target_efficiency");
    std::optional<std::string> length_unit;
    if (a.optional(kLengthUnit)) length_unit = to_text(a[kLengthUnit], "length_unit");

    SearchRepr repr;
    Search& s = repr.search;
    // max_per_sector is not copied with the other fields, because it lands in the plane sectors or
    // in the octant cap depending on which of them was given.
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    s.octant = octant;
    s.max_per_hole = max_per_hole;
    s.min_sectors = min_sectors;
    s.max_empty_sectors = max_empty_sectors;
    s.min_holes = min_holes;

    // 1. Radius and ranges.
    std::optional<std::string> radius_unit;
    if (radius_arg && ranges) raise_invalid("give radius or ranges, not both");
    if (!radius_arg && !ranges) raise_invalid("give radius or ranges");
    if (ranges) {
        if (ratios) raise_invalid("give ratios with radius, not with ranges");
        const auto& r = *ranges;
        // Written as a negation so that a NaN range is refused too. It also keeps the division by
        // the major range below from meeting a zero.
        if (!(r[0] > 0 && r[1] > 0 && r[2] > 0)) raise_invalid("ranges must be > 0");
        s.radius = r[0];
        // Ranges of (80, 40, 10) become radius 80 with ratios 0.5 and 0.125, so step 8 handles
        // both ways of giving an ellipsoid. Ratios given together with ranges were refused above,
        // so no argument is overwritten.
        ratios = std::array<double, 2>{r[1] / r[0], r[2] / r[0]};
    } else {
        // A radius can bring a unit of its own, which step 2 compares with length_unit as plain
        // text: two spellings of one unit count as different.
        ReadQuantity q = extract_quantity(radius_arg, "radius");
        s.radius = q.value;
        radius_unit = std::move(q.unit);
    }
    // 2. Length unit.
    if (length_unit && radius_unit && *length_unit != *radius_unit)
        raise_invalid("the variogram and search lengths are in " + *length_unit + " and " + *radius_unit +
                      "; give them one length unit");
    if (length_unit || radius_unit) {
        // Called only for its check of the unit's name, as the result is dropped. No length is
        // converted here; the unit is stored as text beside the number. When both units are given
        // they are equal by now, so either could be kept.
        core::parse_length_unit(length_unit ? *length_unit : *radius_unit);
        repr.length_unit = length_unit ? length_unit : radius_unit;
    }
    // 3. Calibration.
    if (target_slope && target_efficiency) raise_invalid("give at most one of target_slope and target_efficiency");
    // Kriging efficiency can be negative and is at most 1, so only the upper end is bounded. The
    // slope below must instead be positive and has no upper bound.
    if (target_efficiency) {
        if (!(std::isfinite(*target_efficiency) && *target_efficiency <= 1))
            raise_invalid("target_efficiency must be finite and <= 1");
        s.calibration = Calibration{Calibration::Kind::Efficiency, *target_efficiency};
    }
    if (target_slope) {
        if (!(std::isfinite(*target_slope) && *target_slope > 0)) raise_invalid("target_slope must be finite and > 0");
        s.calibration = Calibration{Calibration::Kind::Slope, *target_slope};
    }
    // 4. High grade.
    if (high_grade_arg) s.high_grade = read_high_grade_option(high_grade_arg);
    // 5, 6. Sector caps.
    if (max_per_sector && !octant && !sectors) raise_invalid("max_per_sector needs octant or sectors");
    // Without max_per_sector the cap is max_samples shared among the sectors and rounded up: 16
    // samples in 6 sectors give 3 each. The maximum with 1 only prevents a division by zero; a
    // count of 0 is stored unchanged and reaches validate().
    if (sectors)
        s.sectors = PlaneSectors{*sectors, max_per_sector ? *max_per_sector
                                                          : ceil_div(max_samples, std::max<std::uint64_t>(*sectors, 1))};
    // 7. Soft boundaries by label.
    if (soft_arg) repr.soft = read_soft_option(soft_arg);
    // 8. Ellipsoid.
    if (rotation || ratios) {
        // Either half may be missing: angles default to 0 and ratios to 1. A rotation of (30, 0,
        // 0) alone therefore still makes an ellipsoid, with three equal axes, and the search no
        // longer follows the variogram's anisotropy.
        const std::array<double, 3> angles = rotation.value_or(std::array<double, 3>{0, 0, 0});
        const std::array<double, 2> r = ratios.value_or(std::array<double, 2>{1, 1});
        s.anisotropy = anisotropy_from_rotation_and_ratios(angles, r[0], r[1]);
        check_anisotropy_angles(s.anisotropy);
    }
    // 9. Octant cap.
    if (octant && !sectors) s.max_per_octant = max_per_sector;
    // 10, 11.
    s.soft.reset();
    // Comes last because it has to see the final radius, ellipsoid, sectors and caps together. The
    // numeric soft field is empty at this point, so the soft labels play no part in this check.
    s.validate();
    return repr;
}

}  // namespace

// Text read by from_json does not pass through the constructor, so the unit, calibration, angles
// and high grade are checked again before the search's own rules. The calibration bounds and
// messages repeat those of validate_search_options and must change with them.
void check_stored_search(const SearchRepr& repr) {
    const Search& s = repr.search;
    if (repr.length_unit) core::parse_length_unit(*repr.length_unit);
    if (s.calibration) {
        const double v = s.calibration->target;
        if (s.calibration->kind == Calibration::Kind::Efficiency && !(std::isfinite(v) && v <= 1))
            raise_invalid("target_efficiency must be finite and <= 1");
        if (s.calibration->kind == Calibration::Kind::Slope && !(std::isfinite(v) && v > 0))
            raise_invalid("target_slope must be finite and > 0");
    }
    check_anisotropy_angles(s.anisotropy);
    if (s.high_grade) check_stored_high_grade(*s.high_grade);
    s.validate();
}

namespace {

// The signature is parsed at the first construction and kept for later calls. The options are
// validated before alloc_with is entered, so refused arguments leave no half-made object. Passing
// on t gives a Python subclass an instance of its own type.
PyObject* search_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(SearchClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        return Ref::steal(SearchClass::alloc_with(t, validate_search_options(a)));
    });
}

// Refers into the object's own SearchRepr, so the reference is good only while self is alive.
const Search& search_of(PyObject* self) { return SearchClass::value(self).search; }

Ref search_get_radius(PyObject* self) { return host_float(search_of(self).radius); }
Ref get_length_unit(PyObject* self) {
    const auto& u = SearchClass::value(self).length_unit;
    return u ? host_text(*u) : host_none();
}
Ref get_max_samples(PyObject* self) { return host_u64(search_of(self).max_samples); }
Ref get_min_samples(PyObject* self) { return host_u64(search_of(self).min_samples); }
Ref get_octant(PyObject* self) { return host_bool(search_of(self).octant); }
Ref get_sectors(PyObject* self) {
    const Search& s = search_of(self);
    return s.sectors ? host_u64(s.sectors->count) : host_none();
}
// One Python name covers two fields. Plane sectors have a cap even when the caller gave none,
// while the octant cap stays None: with the default 16 samples, sectors=6 reads back 3 and
// octant=True reads back None.
Ref get_max_per_sector(PyObject* self) {
    const Search& s = search_of(self);
    if (s.sectors) return host_u64(s.sectors->max_per_sector);
    return host_optional_u64(s.max_per_octant);
}
Ref get_min_sectors(PyObject* self) { return host_optional_u64(search_of(self).min_sectors); }
Ref get_max_empty_sectors(PyObject* self) { return host_optional_u64(search_of(self).max_empty_sectors); }
Ref get_min_holes(PyObject* self) { return host_optional_u64(search_of(self).min_holes); }
Ref get_max_per_hole(PyObject* self) { return host_optional_u64(search_of(self).max_per_hole); }
// Computed from the radius and ratios, since the ranges themselves are not stored: 80 with 0.5 and
// 0.125 gives 80, 40, 10. Other ranges can come back changed in the last digit by rounding. Three
// equal ranges without a rotation give None, because they were stored as a sphere with no shape.
Ref search_get_ranges(PyObject* self) {
    const Search& s = search_of(self);
    if (!s.anisotropy) return host_none();
    return host_tuple<3>({s.radius, s.radius * s.anisotropy->semi(), s.radius * s.anisotropy->minor()});
}
Ref search_get_rotation(PyObject* self) {
    const Search& s = search_of(self);
    if (!s.anisotropy) return host_none();
    return host_tuple<3>({s.anisotropy->azimuth(), s.anisotropy->dip(), s.anisotropy->rake()});
}
Ref search_get_ratios(PyObject* self) {
    const Search& s = search_of(self);
    if (!s.anisotropy) return host_none();
    return host_tuple<2>({s.anisotropy->semi(), s.anisotropy->minor()});
}
Ref get_high_grade(PyObject* self) {
    const Search& s = search_of(self);
    if (!s.high_grade) return host_none();
    // The Python object gets a copy, so it stays usable after the search is gone, and each read of
    // the attribute makes a new object.
    HighGrade copy = *s.high_grade;
    return HighGradeClass::new_object(std::move(copy));
}
// Gives back the form the caller used, a number or a dict. The dict is built anew at each read, so
// changing it does not change the search.
Ref get_soft(PyObject* self) {
    const auto& soft = SearchClass::value(self).soft;
    if (!soft) return host_none();
    if (soft->distance) return host_float(*soft->distance);
    Ref dict = check(PyDict_New());
    for (const LabelledSoftPair& p : soft->pairs) {
        Ref key = check(PyTuple_New(2));
        // PyTuple_SetItem takes over the reference, hence release(). PyDict_SetItem below takes
        // references of its own, hence get(), and the temporary float and the key are released
        // here afterwards.
        check_status(PyTuple_SetItem(key.get(), 0, label_to_host(p.target).release()));
        check_status(PyTuple_SetItem(key.get(), 1, label_to_host(p.sample).release()));
        check_status(PyDict_SetItem(dict.get(), key.get(), host_float(p.distance).get()));
    }
    return dict;
}
// Slope and efficiency share one calibration field, so its kind decides which of the two getters
// returns the target; the other returns None.
Ref get_target_slope(PyObject* self) {
    const auto& c = search_of(self).calibration;
    return c && c->kind == Calibration::Kind::Slope ? host_float(c->target) : host_none();
}
Ref get_target_efficiency(PyObject* self) {
    const auto& c = search_of(self).calibration;
    return c && c->kind == Calibration::Kind::Efficiency ? host_float(c->target) : host_none();
}

// The setter column is null in every row, which makes the attributes read-only from Python.
// CPython finds the end of the table by the row of nulls, so new entries go before it.
PyGetSetDef search_getset[] = {
    {"radius", &getter<search_get_radius>, nullptr, nullptr, nullptr},
    {"length_unit", &getter<get_length_unit>, nullptr,
     "Length unit of the radius and of the variogram's ranges used with it;\nNone when not declared.",
     nullptr},
    {"max_samples", &getter<get_max_samples>, nullptr, nullptr, nullptr},
    {"min_samples", &getter<get_min_samples>, nullptr, nullptr, nullptr},
    {"octant", &getter<get_octant>, nullptr, nullptr, nullptr},
    {"sectors", &getter<get_sectors>, nullptr,
     "Number of angular sectors in the major / semi-major plane; None without.", nullptr},
    {"max_per_sector", &getter<get_max_per_sector>, nullptr,
     "Cap per sector, or per octant when given with `octant`.", nullptr},
    {"min_sectors", &getter<get_min_sectors>, nullptr, nullptr, nullptr},
    {"max_empty_sectors", &getter<get_max_empty_sectors>, nullptr, nullptr, nullptr},
    {"min_holes", &getter<get_min_holes>, nullptr, nullptr, nullptr},
    {"ranges", &getter<search_get_ranges>, nullptr,
     "Ranges `(major, semi, minor)` of the search ellipsoid; None as for\n`rotation`.", nullptr},
    {"max_per_hole", &getter<get_max_per_hole>, nullptr, nullptr, nullptr},
    {"high_grade", &getter<get_high_grade>, nullptr, nullptr, nullptr},
    {"rotation", &getter<search_get_rotation>, nullptr,
     "Azimuth, dip and rake of the search ellipsoid; None when the search\nfollows the variogram's anisotropy.",
     nullptr},
    {"soft", &getter<get_soft>, nullptr,
     "The soft distance, or the dict of distances by domain pair; None\nwhen domain boundaries are hard.",
     nullptr},
    {"target_slope", &getter<get_target_slope>, nullptr,
     "Slope of regression the search is calibrated to; None when it is not.", nullptr},
    {"target_efficiency", &getter<get_target_efficiency>, nullptr,
     "Kriging efficiency the search is calibrated to; None when it is not.", nullptr},
    {"ratios", &getter<search_get_ratios>, nullptr,
     "Semi-major/major and minor/major ratios; None as for `rotation`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The name given here must be the one search_from_json passes to parse_model_json, or the text
// could not be read back.
Ref search_to_json(PyObject* self, const Args&) {
    const SearchRepr& r = SearchClass::value(self);
    return host_text(serialize_model_json("Search", r, estimation::persist::serialize_search_repr));
}
// The part before the -- line is the call signature in the form CPython splits from the docstring,
// with $self for the bound instance.
constexpr EntryDef search_to_json_def{
    "to_json($self)\n--\n\nJSON of the parameters and, once fitted, the fitted state.", &search_to_json};

Ref search_from_json(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text");
    return SearchClass::new_object(parse_model_json(text, "Search", [](const json::Value& object) {
        SearchRepr repr = estimation::persist::read_search_json_fields(object);
        // Checked inside the reader, before new_object is called, so fields that fail never become
        // a Search object.
        check_stored_search(repr);
        return repr;
    }));
}
constexpr EntryDef search_from_json_def{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.",
    &search_from_json};

// Every pass is made from the base, not from the pass before it: a radius of 80 with the default
// factors gives 80, 160 and 240. Counts that are not given are the base's own, and min_holes
// always is.
Ref search_passes(PyObject*, const Args& a) {
    if (!SearchClass::is_instance(a[0])) raise_argument_type("base", a[0], "Search");
    const SearchRepr& base = SearchClass::value(a[0]);
    std::vector<double> factors = a.given(1) ? to_f64_list(a[1], "factors") : std::vector<double>{1.0, 2.0, 3.0};
    std::optional<std::vector<std::uint64_t>> mins, maxs;
    if (a.optional(2)) mins = to_u64_list(a[2], "min_samples");
    if (a.optional(3)) maxs = to_u64_list(a[3], "max_samples");
    if (factors.empty()) raise_invalid("passes need at least one factor");
    // The loop below reads both lists at the factor's position, so a shorter list would be read
    // past its end. A longer one is refused too.
    auto check_count = [&](const std::optional<std::vector<std::uint64_t>>& v, const char* name) {
        if (v && v->size() != factors.size())
            raise_invalid(std::string(name) + ": expected " + std::to_string(factors.size()) + " values, got " +
                          std::to_string(v->size()));
    };
    check_count(mins, "min_samples");
    check_count(maxs, "max_samples");
    // Each pass goes straight into its object: a list of many passes is held once, not twice. A pass
    // refused part way drops the list with the passes made before it.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(factors.size())));
    // PyList_SetItem takes over the reference that release() gives up. Slots not yet filled are
    // null, which a new list may hold as long as no Python code sees it; it is returned only when
    // full.
    for (std::size_t i = 0; i < factors.size(); ++i)
        check_status(PyList_SetItem(
            list.get(), static_cast<Py_ssize_t>(i),
            SearchClass::new_object(vary_search(base, factors[i], mins ? (*mins)[i] : base.search.min_samples,
                                                maxs ? (*maxs)[i] : base.search.max_samples,
                                                base.search.min_holes))
                .release()));
    return list;
}
constexpr EntryDef passes_def{
    "passes(base, factors=..., *, min_samples=None, max_samples=None)\n--\n\n"
    "Passes of one search with its ellipsoid widened pass by pass. `base` is the first pass at\n"
    "factor 1 and every pass keeps its other settings; `factors` multiply the radius (all three\n"
    "ranges) of each pass; `min_samples`, `max_samples`, one per pass, replace the base's; plane\n"
    "sectors left at their default `max_per_sector` follow each pass's `max_samples`; the\n"
    "high-grade and soft distances stay as they are.\n\n"
    "    base = Search(ranges=(80, 40, 10))\n"
    "    first, second = Search.passes(base, (1, 2), max_samples=(16, 24))",
    &search_passes};

// Keeps the search's min_samples but replaces min_holes outright: None removes the limit and does
// not stand for the search's own value.
Ref search_vary(PyObject* self, const Args& a) {
    const double factor = to_f64(a[0], "factor");
    const std::uint64_t max_samples = to_u64(a[1], "max_samples");
    const auto min_holes = to_optional_u64(a[2], "min_holes");
    const SearchRepr& r = SearchClass::value(self);
    return SearchClass::new_object(vary_search(r, factor, r.search.min_samples, max_samples, min_holes));
}
constexpr EntryDef vary_def{"_vary($self, factor, max_samples, min_holes)\n--\n\n"
                            "A copy with the ellipsoid scaled by `factor`, `max_samples` and\n"
                            "`min_holes` in place of its own; for calibrate_search.",
                            &search_vary};

// METH_STATIC methods are called without an instance, which is why search_from_json and
// search_passes leave their first parameter unnamed.
PyMethodDef search_methods[] = {
    method_def<search_to_json_def>("to_json"),
    method_def<search_from_json_def>("from_json", METH_STATIC),
    method_def<passes_def>("passes", METH_STATIC),
    method_def<vary_def>("_vary"),
    {nullptr, nullptr, 0, nullptr},
};

// Shows five settings only, so searches that differ in ellipsoid, soft distances or hole limits
// can print the same text. Sectors appear as Some(6) or None and octant in lower case, so the text
// is not a Python expression.
PyObject* search_repr(PyObject* self) {
    return run_entry([&] {
        const Search& s = search_of(self);
        std::string out = "Search(radius=" + plain_number(s.radius) + ", max_samples=" + std::to_string(s.max_samples) +
                          ", min_samples=" + std::to_string(s.min_samples) +
                          ", octant=" + (s.octant ? "true" : "false") + ", sectors=" +
                          (s.sectors ? "Some(" + std::to_string(s.sectors->count) + ")" : std::string("None")) + ")";
        return host_text(out);
    });
}

}  // namespace

// Works on a copy and scales only the radius. The ellipsoid is held as ratios to it, so all three
// ranges grow by the factor, while high-grade and soft distances keep their lengths. The sample
// counts and min_holes are taken as given, so a caller that wants the base's values must pass
// them.
SearchRepr vary_search(const SearchRepr& base, double factor, std::uint64_t min_samples, std::uint64_t max_samples,
                       std::optional<std::uint64_t> min_holes) {
    if (!(std::isfinite(factor) && factor > 0)) raise_invalid("factors must be finite and > 0");
    SearchRepr r = base;
    Search& s = r.search;
    s.radius = base.search.radius * factor;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    s.min_holes = min_holes;
    // A cap equal to the default counts as the default and follows the new max_samples: with 8
    // sectors, 16 samples give a cap of 2, and 24 samples raise it to 3. A cap of 5 would stay 5.
    // The test on count comes first because ceil_div divides by it.
    if (s.sectors && s.sectors->count > 0 &&
        s.sectors->max_per_sector == ceil_div(base.search.max_samples, s.sectors->count))
        s.sectors->max_per_sector = ceil_div(max_samples, s.sectors->count);
    // The new counts meet the settings kept from the base only here, so a pass that breaks the
    // search's rules is refused before it is used.
    s.validate();
    return r;
}

// Returns copies in pass order, so the result does not depend on the Python objects staying alive.
// A single Search becomes a list of one, and the list is never empty.
std::vector<SearchRepr> extract_searches(PyObject* search) {
    if (SearchClass::is_instance(search)) return {SearchClass::value(search)};
    const char* refusal = "search must be a Search or a sequence of Search";
    // Text and bytes pass PySequence_Check, so they are excluded by type; otherwise an empty
    // string would be reported as a missing Search and not as a wrong type.
    if (PyUnicode_Check(search) || PyBytes_Check(search) || !PySequence_Check(search)) raise_invalid(refusal);
    check_buffer_fits(search);
    const Py_ssize_t n = PySequence_Size(search);
    // A negative size means that the object's own length method failed. Its error is cleared so
    // that the caller sees the same refusal as for other wrong types.
    if (n < 0) {
        PyErr_Clear();
        raise_invalid(refusal);
    }
    std::vector<SearchRepr> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(search, i));
        // The size was read once, so a sequence that shrinks or raises during the loop ends here.
        // PySequence_GetItem returns a new reference, unlike the borrowed tuple items above, and
        // item releases it at the end of each turn.
        if (!item) {
            PyErr_Clear();
            raise_invalid(refusal);
        }
        if (!SearchClass::is_instance(item.get())) raise_invalid(refusal);
        out.push_back(SearchClass::value(item.get()));
    }
    if (out.empty()) raise_invalid("search needs at least one Search");
    return out;
}

// Refuses calibration in any pass but lets soft distances through, still keyed by label;
// resolve_search_for_fit turns those into codes.
std::vector<SearchRepr> require_plain_searches(PyObject* search, const char* class_name) {
    std::vector<SearchRepr> out = extract_searches(search);
    for (const SearchRepr& r : out)
        if (r.search.calibration) raise_invalid(std::string(class_name) + kCalibrationRefusal);
    return out;
}

// Stricter than require_plain_searches: soft distances are refused as well, not silently ignored.
// Only the numeric search is returned, so the length unit is left behind.
Search require_plain_search(const SearchRepr& search, const char* caller) {
    if (search.search.calibration) raise_invalid(std::string(caller) + kCalibrationRefusal);
    if (search.soft)
        raise_invalid(std::string(caller) +
                      " does not take domains; Search.soft works with SGS, TurningBands and the kriging, "
                      "inverse-distance, nearest-neighbor and interpolation estimators");
    Search s = search.search;
    s.soft.reset();
    return s;
}

// The search is wrapped without a unit or soft labels, so calibration is the only thing
// require_plain_search can refuse here, and the copy it returns is dropped.
void check_stored_plain_search(const Search& search, const char* caller) {
    check_anisotropy_angles(search.anisotropy);
    if (search.high_grade) check_stored_high_grade(*search.high_grade);
    require_plain_search(SearchRepr{search, std::nullopt, std::nullopt}, caller);
    // Validated too, so a stored pass never divides by a zero count.
    search.validate();
}

// A label's position in domains becomes its code: with domains ore and waste, the pair (waste,
// ore) becomes (1, 0). A null domains is accepted only when the search has no soft setting, and
// then the numeric search comes back with hard boundaries.
Search resolve_search_for_fit(const SearchRepr& repr, const std::vector<json::Value>* domains) {
    Search s = repr.search;
    s.soft.reset();
    if (!repr.soft) return s;
    if (!domains) raise_invalid("Search.soft needs domains at fit");
    estimation::Soft soft;
    soft.distance = repr.soft->distance;
    // Labels are matched by their text form, made once per domain here and not again for each
    // pair.
    std::vector<std::string> texts;
    texts.reserve(domains->size());
    for (const json::Value& d : *domains) texts.push_back(label_text(d));
    // Searches from the front, so the first domain with an equal text gives the code. A label
    // without a match raises instead of being skipped, and this holds for the target side of a
    // pair as well as the sample side.
    auto code_of = [&](const json::Value& label) {
        const std::string t = label_text(label);
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == t) return static_cast<std::uint32_t>(i);
        raise_invalid("Search.soft names domain " + t + ", which has no samples");
    };
    for (const LabelledSoftPair& p : repr.soft->pairs) {
        const std::uint32_t target = code_of(p.target);
        const std::uint32_t sample = code_of(p.sample);
        soft.pairs.push_back(estimation::SoftPair{target, sample, p.distance});
    }
    s.soft = std::move(soft);
    return s;
}

// The first part is more than help: search_new parses the constructor's parameters from it, up to
// the -- line. Rewording the prose after that line leaves the parsing alone, while a changed name,
// star or order there changes what Python callers may pass.
const char* SearchClass::doc() {
    return "Search(radius=None, *, max_samples=16, min_samples=1, octant=False, sectors=None, "
           "max_per_sector=None, max_per_hole=None, rotation=None, ratios=None, ranges=None, min_sectors=None, "
           "max_empty_sectors=None, min_holes=None, high_grade=None, soft=None, target_slope=None, "
           "target_efficiency=None, length_unit=None)\n--\n\n"
           "Neighborhood: `radius` is in meters along the major axis of the search\n"
           "ellipsoid (`rotation` azimuth, dip, rake and `ratios` semi/major, minor/major), or of the\n"
           "variogram's anisotropy when no ellipsoid is given. `ranges` `(major, semi, minor)` give the\n"
           "ellipsoid in metres instead of `radius` and `ratios`. `octant` takes at most `max_samples / 8`\n"
           "samples from each octant around the target, split along the ellipsoid's axes; with 2D data (one\n"
           "elevation) the sectors are the ellipse's four quadrants, `max_samples / 4` each. `sectors`\n"
           "instead splits the plane of the ellipsoid's major and semi-major axes into that many equal\n"
           "angles, the first starting at the major axis; either takes at most `max_per_sector` samples from\n"
           "each (`max_samples` over the number of sectors, rounded up, by default). `min_sectors` leaves a\n"
           "target unestimated by this pass unless that many octants or sectors hold a sample, and\n"
           "`max_empty_sectors` when more than that many in a row are empty: plane sectors in turn around the\n"
           "circle, octants around the ellipsoid's minor axis, the four above its major / semi-major plane\n"
           "apart from the four below (with 2D data the four quadrants, so `min_sectors` is at most 4).\n"
           "`min_holes` leaves it unestimated unless its samples come from that many drill holes (`holes` at\n"
           "fit; a sample without one counts as its own hole); such targets go to the next pass, as those\n"
           "with fewer than `min_samples` do. `high_grade`, a `HighGrade` or `(threshold, radius)`, restricts\n"
           "samples above `threshold` to targets within `radius`, measured in the same ellipsoid unless the\n"
           "`HighGrade` has its own, in estimation and cross-validation alike; each pass may have its own;\n"
           "the threshold is always in data units, and simulators compare it with the data values and the\n"
           "simulated values of nodes. Estimators also take a sequence of searches as passes: targets one\n"
           "leaves unestimated go to the next. `soft` lets samples of another domain inform a target\n"
           "strictly within a distance in the same ellipsoid: one distance for every pair of domains, or a\n"
           "dict `{(target_domain, sample_domain): distance}`, one way; pairs not listed are hard.\n"
           "`target_slope` or `target_efficiency` (at most one) calibrate the kriging estimators per target:\n"
           "each takes the fewest samples from `min_samples` whose slope of regression or kriging efficiency\n"
           "reaches it, and `max_samples` where none does; with `octant` the fewer samples are taken from the\n"
           "sectors in turn; the sector and hole rules check the samples before calibration takes the fewer.";
}

// CPython keeps using the getset and method tables after the type is made, so they have to be
// static and outlive it, as the arrays above do.
void SearchClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&search_new)});
    slots.push_back({Py_tp_getset, search_getset});
    slots.push_back({Py_tp_methods, search_methods});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&search_repr)});
}

}  // namespace orvanta::py::estim
