/*
 * Defines the Python classes Structure and Variogram: their constructors, attributes, evaluation
 * methods and JSON reading and writing. Input from a constructor or from JSON is turned into
 * engine types and checked before an object is made, so both routes apply the same number checks.
 * Methods that change a model, such as standardized, leave the original alone and return a new
 * object. A Variogram carries its length unit and value unit beside the engine model, and each
 * method that makes a new one decides which of them still hold. The model-name, anisotropy and
 * unit helpers at the top have external linkage, so other binding code can use them too.
 */
#include "orvanta/py/variogram/model.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/variogram/fit.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::py {

using variogram::Anisotropy;
using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;
using variogram::Variogram;

namespace {

// Indexed by the numeric value of ModelKind, in both directions: parse_model_name casts an index
// to a kind and python_model_name casts back. The order must therefore follow the enum, or names
// would silently select other models.
constexpr std::string_view kPythonNames[variogram::kModelKindCount] = {
    "spherical", "exponential", "gaussian", "cubic", "pentaspherical",
    "circular",  "sinehole",    "matern",   "power"};

}  // namespace

// Matches names without regard to ASCII case, spaces, hyphens or underscores: "Sine-Hole" becomes
// "sinehole". Other characters are kept, so they take part in the comparison.
Model parse_model_name(std::string_view name, std::optional<double> order, std::optional<double> exponent) {
    std::string cleaned;
    cleaned.reserve(name.size());
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '_') continue;
        cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int k = 0; k < variogram::kModelKindCount; ++k) {
        if (cleaned != kPythonNames[k]) continue;
        const auto kind = static_cast<ModelKind>(k);
        // Only these two kinds take an extra parameter, with 1.5 and 1.0 used when none is given.
        // An order or exponent passed with another kind has no effect on the result.
        if (kind == ModelKind::Matern) return Model::matern(order.value_or(1.5));
        if (kind == ModelKind::Power) return Model::power(exponent.value_or(1.0));
        return Model::of(kind);
    }
    // An accepted short form that is not in the table. It reads back as "sinehole", since
    // python_model_name knows only the table's names.
    if (cleaned == "hole") return Model::of(ModelKind::SineHole);
    // The message shows the cleaned name, not the text as typed: "Foo-Bar" is reported as foobar.
    raise_invalid("unknown model " + quoted(cleaned));
}

std::string_view python_model_name(const Model& model) { return kPythonNames[static_cast<int>(model.kind)]; }

// Turns the Python pair of rotation and ratios into the engine's optional anisotropy.
std::optional<Anisotropy> anisotropy_from(const std::array<double, 3>& rotation,
                                          const std::array<double, 2>& ratios) {
    // The neutral values mean an isotropic model and are stored as no anisotropy at all. A
    // rotation of (30, 0, 0) with ratios (1, 1) does not match and still creates one. NaN fails
    // these comparisons as well, so it goes on to the checks below.
    if (rotation[0] == 0 && rotation[1] == 0 && rotation[2] == 0 && ratios[0] == 1 && ratios[1] == 1)
        return std::nullopt;
    // The major axis is given length 1, so the two ratios serve directly as the relative lengths
    // of the other axes.
    std::optional<Anisotropy> out =
        Anisotropy::make(rotation[0], rotation[1], rotation[2], 1.0, ratios[0], ratios[1]);
    check_anisotropy_angles(out);
    return out;
}

// Finds the one length unit shared by all inputs. Undeclared units are skipped and the first
// declared one is kept: none with {none, "m", "m"} gives "m", while "m" with {"ft"} raises. If
// nothing declares a unit, the result is empty.
std::optional<std::string> check_variogram_search_length_units(
    const std::optional<std::string>& variogram_unit,
    const std::vector<std::optional<std::string>>& search_units) {
    std::optional<std::string> kept = variogram_unit;
    for (const auto& unit : search_units) {
        if (!unit) continue;
        if (!kept) {
            kept = unit;
        } else if (*unit != *kept) {
            // Units are compared as text and no conversion is attempted, so two different units
            // cannot be mixed even if both are valid lengths.
            raise_invalid("the variogram and search lengths are in " + *kept + " and " + *unit +
                          "; give them one length unit");
        }
    }
    return kept;
}

namespace {

// ---- shared checks of the constructors and of from_json ----

void check_length_unit(const std::optional<std::string>& unit) {
    // The parsed unit is discarded; the call is made for the error it raises on a unit it does not
    // accept. An undeclared unit passes.
    if (unit) core::parse_length_unit(*unit);
}

// An isotropic model reports zero angles, and ratios_of reports ones. Those are exactly the values
// anisotropy_from maps back to no anisotropy, so passing both attributes to a constructor keeps
// the model isotropic.
std::array<double, 3> rotation_of(const Variogram& v) {
    if (!v.anisotropy()) return {0.0, 0.0, 0.0};
    return {v.anisotropy()->azimuth(), v.anisotropy()->dip(), v.anisotropy()->rake()};
}

std::array<double, 2> ratios_of(const Variogram& v) {
    if (!v.anisotropy()) return {1.0, 1.0};
    return {v.anisotropy()->semi(), v.anisotropy()->minor()};
}

// Shows the name, sill and range only; the order of a Matern model and the exponent of a power
// model do not appear in it. Also used for each entry of the Variogram text.
std::string structure_text(const Structure& s) {
    return "Structure(\"" + std::string(python_model_name(s.model)) + "\", sill=" + plain_number(s.sill) +
           ", range=" + plain_number(s.range) + ")";
}

// The size is a template parameter so that the same code writes the three rotation angles and the
// two ratios.
template <std::size_t N>
std::string tuple_text(const std::array<double, N>& values) {
    std::string out = "(";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += decimal_number(values[i]);
    }
    return out + ")";
}

// ---- Structure ----

constexpr const char* kStructureDoc =
    "Structure(model, sill, range, *, order=None, exponent=None)\n--\n\n"
    "One nested structure: `sill` is the partial sill, `range` the range along\n"
    "the major axis.";

constexpr const char* kFromJsonDoc =
    "Reads `to_json` output; raises InvalidInput on another class's JSON\n"
    "or a newer format.";

// Runs inside run_entry, as does the Variogram constructor, with the whole body as one callable
// that returns the new object.
PyObject* structure_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed from the help text on the first call and kept. The first line of
        // kStructureDoc is thus working code: it sets the parameter names and the positions read
        // below.
        static const Signature sig = Signature::parse(kStructureDoc);
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const std::string model = to_text(a[0], "model", Reading::Converted);
        const double sill = to_f64(a[1], "sill", Reading::Converted);
        const double range = to_f64(a[2], "range", Reading::Converted);
        std::optional<double> order, exponent;
        // The two optional numbers stay empty when not supplied, which leaves the choice of
        // default to parse_model_name.
        if (a.optional(3)) order = to_f64(a[3], "order", Reading::Converted);
        if (a.optional(4)) exponent = to_f64(a[4], "exponent", Reading::Converted);
        // The sill and range are checked before the name is looked up, so with several mistakes
        // the number error is the one reported.
        check_structure_numbers(sill, range);
        const Model m = parse_model_name(model, order, exponent);
        variogram::check_model_parameters(m);
        // Allocates with the type Python passed in, so constructing a subclass yields an instance
        // of that subclass.
        return Ref::steal(StructureClass::alloc_with(type, Structure{m, sill, range}));
    });
}

Ref structure_to_json_body(PyObject* self, const Args&) {
    return host_text(
        serialize_model_json("Structure", StructureClass::value(self), variogram::serialize_structure));
}
constexpr EntryDef structure_to_json_def{
    "to_json($self)\n--\n\nJSON of the parameters and, once fitted, the fitted state.",
    &structure_to_json_body};

// The checks run inside the callback, on the values just read, so an object is created only from
// numbers the constructor would also accept.
Ref structure_from_json_body(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text", Reading::Converted);
    Structure s = parse_model_json(text, "Structure", [](const json::Value& object) {
        Structure read = variogram::deserialize_structure(object);
        check_structure_numbers(read.sill, read.range);
        variogram::check_model_parameters(read.model);
        return read;
    });
    return StructureClass::new_object(std::move(s));
}
// The definition below keeps a raw pointer into this string, so the string has to be defined first
// and must not be modified later.
const std::string structure_from_json_doc = std::string("from_json(text)\n--\n\n") + kFromJsonDoc;
const EntryDef structure_from_json_def{structure_from_json_doc.c_str(), &structure_from_json_body};

Ref structure_model(PyObject* self) {
    return host_text(python_model_name(StructureClass::value(self).model));
}
Ref structure_sill(PyObject* self) { return host_float(StructureClass::value(self).sill); }
Ref structure_range(PyObject* self) { return host_float(StructureClass::value(self).range); }
Ref structure_repr(PyObject* self) { return host_text(structure_text(StructureClass::value(self))); }

PyMethodDef structure_methods[] = {
    method_def<structure_to_json_def>("to_json"),
    method_def<structure_from_json_def>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef structure_getset[] = {
    {"model", &getter<structure_model>, nullptr, nullptr, nullptr},
    {"sill", &getter<structure_sill>, nullptr, nullptr, nullptr},
    {"range", &getter<structure_range>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Variogram ----

constexpr const char* kVariogramDoc =
    "Variogram(structures, *, nugget=0.0, rotation=..., ratios=..., length_unit=None)\n--\n\n"
    "Nugget plus nested structures sharing one anisotropy. `rotation` is one\n"
    "azimuth, dip, rake triple in degrees for the whole model, where `angles`\n"
    "(as in `LocalAnisotropy`) holds one per location; `ratios` are\n"
    "semi-major/major and minor/major range ratios.";

// Pairs a structure with the unit its range was given in, because the engine's Structure has no
// place for a unit.
struct ReadStructure {
    Structure structure;
    std::optional<std::string> length_unit;
};

// Accepts a Structure object or a tuple of exactly three items; a list of three is refused. A
// Structure brings no unit, while the range in a tuple may be a quantity that has one.
ReadStructure read_structure_item(PyObject* item) {
    if (StructureClass::is_instance(item)) return {StructureClass::value(item), std::nullopt};
    constexpr const char* kShape = "structures are Structure or (model, sill, range) tuples";
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) raise_invalid(kShape);
    std::string model;
    double sill = 0.0;
    // A wrong type for the name or the sill gives the same message as a wrong shape.
    // PyTuple_GetItem lends its reference, so nothing needs releasing.
    if (!try_as_text(PyTuple_GetItem(item, 0), model) || !try_as_f64(PyTuple_GetItem(item, 1), sill))
        raise_invalid(kShape);
    const ReadQuantity range = extract_quantity(PyTuple_GetItem(item, 2), "range");
    check_structure_numbers(sill, range.value);
    // A tuple has no place for an order or exponent, so a "matern" tuple gets order 1.5 and a
    // "power" tuple exponent 1.0. Other values need a Structure object.
    return {Structure{parse_model_name(model), sill, range.value}, range.unit};
}

// Reads all arguments, then the structures, then settles the units, and only then builds the
// model. An error at any step leaves no object behind.
PyObject* variogram_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(kVariogramDoc);
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const std::vector<Ref> items = arg_sequence(a[0], "structures");
        const double nugget = a[1] ? to_f64(a[1], "nugget", Reading::Converted) : 0.0;
        const auto rotation =
            a[2] ? to_tuple<3>(a[2], "rotation", Reading::Converted) : std::array<double, 3>{0.0, 0.0, 0.0};
        const auto ratios = a[3] ? to_tuple<2>(a[3], "ratios", Reading::Converted) : std::array<double, 2>{1.0, 1.0};
        std::optional<std::string> length_unit;
        if (a.optional(4)) length_unit = to_text(a[4], "length_unit", Reading::Converted);

        check_nugget(nugget);
        std::vector<Structure> structures;
        std::vector<std::optional<std::string>> range_units;
        structures.reserve(items.size());
        for (const Ref& item : items) {
            ReadStructure read = read_structure_item(item.get());
            structures.push_back(read.structure);
            range_units.push_back(std::move(read.length_unit));
        }
        // Ranges given with units can supply the model's length unit: no length_unit and one range
        // in "m" gives "m". A declared length_unit must agree with them.
        length_unit = check_variogram_search_length_units(length_unit, range_units);
        check_length_unit(length_unit);
        std::optional<Anisotropy> anisotropy = anisotropy_from(rotation, ratios);
        Variogram model = Variogram::checked(nugget, std::move(structures), std::move(anisotropy));
        // The value unit starts out empty, since the constructor has no argument for it.
        return Ref::steal(
            VariogramClass::alloc_with(type, VariogramValue{std::move(model), length_unit, std::nullopt}));
    });
}

const VariogramValue& model_self_value(PyObject* self) { return VariogramClass::value(self); }

Ref variogram_length_unit(PyObject* self) { return host_optional_text(model_self_value(self).length_unit); }
Ref variogram_unit(PyObject* self) { return host_optional_text(model_self_value(self).unit); }
Ref variogram_nugget(PyObject* self) { return host_float(model_self_value(self).variogram.nugget()); }
Ref variogram_sill(PyObject* self) { return host_float(model_self_value(self).variogram.total_sill()); }
Ref variogram_rotation(PyObject* self) { return host_tuple(rotation_of(model_self_value(self).variogram)); }
Ref variogram_ratios(PyObject* self) { return host_tuple(ratios_of(model_self_value(self).variogram)); }

// Each read makes a new list holding copies of the structures, so editing the list in Python does
// not alter the model.
Ref variogram_structures(PyObject* self) {
    const auto& structures = model_self_value(self).variogram.structures();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(structures.size())));
    for (std::size_t i = 0; i < structures.size(); ++i) {
        Structure copy = structures[i];
        // The list takes over the reference, hence the release; keeping it in the Ref as well
        // would drop it twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       StructureClass::new_object(std::move(copy)).release());
    }
    return list;
}

// The length unit and the value unit are left out of the text, so two models that differ only in
// units print alike.
Ref variogram_repr(PyObject* self) {
    const Variogram& v = model_self_value(self).variogram;
    std::string out = "Variogram(nugget=" + plain_number(v.nugget()) + ", structures=[";
    for (std::size_t i = 0; i < v.structures().size(); ++i) {
        if (i) out += ", ";
        out += structure_text(v.structures()[i]);
    }
    out += "], rotation=" + tuple_text(rotation_of(v)) + ", ratios=" + tuple_text(ratios_of(v)) + ")";
    return host_text(out);
}

// The lags are copied into a C++ vector and overwritten one by one with their results, so the
// caller's array is untouched and the order is kept.
Ref gamma_body(PyObject* self, const Args& a) {
    std::vector<double> h = extract_f64_vector(a[0], "h");
    const Variogram& v = model_self_value(self).variogram;
    for (double& x : h) x = v.gamma_at_lag(x);
    return numpy_from_f64_copy(h);
}
constexpr EntryDef gamma_def{
    "gamma($self, h)\n--\n\nγ at scalar lags (along the major axis when anisotropic).", &gamma_body};

// Works like gamma_body, with the covariance in place of γ.
Ref covariance_body(PyObject* self, const Args& a) {
    std::vector<double> h = extract_f64_vector(a[0], "h");
    const Variogram& v = model_self_value(self).variogram;
    for (double& x : h) x = v.covariance_at_lag(x);
    return numpy_from_f64_copy(h);
}
constexpr EntryDef covariance_def{
    "covariance($self, h)\n--\n\nCovariance `C(h) = sill - γ(h)` at scalar lags.", &covariance_body};

Ref gamma_between_body(PyObject* self, const Args& a) {
    const Points pa = extract_finite_coordinates(a[0]);
    const Points pb = extract_finite_coordinates(a[1]);
    // Row i of `a` is paired with row i of `b`, so the counts have to match before the engine
    // walks both. This is not a full matrix: 5 and 5 rows give 5 values.
    check_value_count(pa.size(), pb.size(), "b");
    std::vector<double> out;
    {
        // The coordinates are already C++ data here, so other Python threads can run during the
        // loop. The array is created after the block, once the lock is held again.
        ReleaseGil unlocked;
        out = variogram::collect_gamma_between_pairs(model_self_value(self).variogram, pa, pb);
    }
    return numpy_from_f64_copy(out);
}
constexpr EntryDef gamma_between_def{
    "gamma_between($self, a, b)\n--\n\nγ between paired rows of `a` and `b`, honoring anisotropy.",
    &gamma_between_body};

Ref standardized_body(PyObject* self, const Args& a) {
    const double sill = a[0] ? to_f64(a[0], "sill", Reading::Converted) : 1.0;
    const VariogramValue& v = model_self_value(self);
    // An infinite target would make sills the constructors refuse.
    if (!(sill > 0) || !std::isfinite(sill) || !(v.variogram.total_sill() > 0))
        raise_invalid("standardizing needs positive sills");
    // The length unit stays because the ranges are unchanged. The value unit is cleared because
    // rescaled sills are no longer in its square.
    return new_variogram_object(
        VariogramValue{v.variogram.rescaled_to_sill(sill), v.length_unit, std::nullopt});
}
constexpr EntryDef standardized_def{
    "standardized($self, *, sill=1.0)\n--\n\n"
    "The same shape with total sill `sill`, e.g. a fitted variogram scaled\n"
    "for normal scores; models, ranges and anisotropy are kept, the unit of\n"
    "the values is dropped.",
    &standardized_body};

// Replaces the present anisotropy and does not combine with it. Zero angles with ratios of 1 make
// the model isotropic. Both units carry over, as neither the sills nor the numbers of the major
// range change.
Ref with_anisotropy_body(PyObject* self, const Args& a) {
    const auto rotation = to_tuple<3>(a[0], "rotation", Reading::Converted);
    const auto ratios = to_tuple<2>(a[1], "ratios", Reading::Converted);
    const VariogramValue& v = model_self_value(self);
    Variogram model(v.variogram.nugget(), v.variogram.structures(), anisotropy_from(rotation, ratios));
    return new_variogram_object(VariogramValue{std::move(model), v.length_unit, v.unit});
}
constexpr EntryDef with_anisotropy_def{
    "with_anisotropy($self, rotation, ratios)\n--\n\nSame structures with a new anisotropy.",
    &with_anisotropy_body};

// Both units are written with the model, so from_json can restore them.
Ref variogram_to_json_body(PyObject* self, const Args&) {
    return host_text(serialize_model_json(
        "Variogram", model_self_value(self), [](const VariogramValue& v, json::Writer& w) {
            variogram::serialize_variogram_repr(v.variogram, v.length_unit, v.unit, w);
        }));
}
constexpr EntryDef variogram_to_json_def{"to_json($self)\n--\n\nJSON of the model.", &variogram_to_json_body};

// The numbers the record reader would refuse on its own terms get the constructor's messages first.
void precheck_stored_numbers(const json::Value& object) {
    // Returns false for a field that is absent or not a readable number, and swallows the JSON
    // error. Such a field is left for the record reader that runs next, which reports it in its
    // own way.
    auto number = [](const json::Value* v, double& out) {
        if (!v) return false;
        try {
            out = json::read_number(*v);
            return true;
        } catch (const json::JsonError&) {
            return false;
        }
    };
    double x = 0.0;
    if (number(object.find("nugget"), x)) check_nugget(x);
    const json::Value* structures = object.find("structures");
    // A missing list or one of another type is no error at this stage; it is passed over here.
    if (!structures || !structures->is_array()) return;
    for (const json::Value& item : structures->items()) {
        double sill = 0.0, range = 0.0;
        // The pair is checked together, so an entry with only one readable number is skipped.
        // Because && stops at the first failure, `range` is read only after `sill` succeeded.
        if (item.is_object() && number(item.find("sill"), sill) && number(item.find("range"), range))
            check_structure_numbers(sill, range);
    }
}

Ref variogram_from_json_body(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text", Reading::Converted);
    VariogramValue value = parse_model_json(text, "Variogram", [](const json::Value& object) {
        // Has to come before the record reader; placed after it, the reader's own error would win
        // and the constructor's message would not be seen.
        precheck_stored_numbers(object);
        VariogramValue read = variogram::read_variogram_json_fields(object);
        // A stored model passes the same checks as one built here.
        check_stored_variogram(read.variogram);
        check_length_unit(read.length_unit);
        return read;
    });
    return new_variogram_object(std::move(value));
}
// Kept as a named string for the same reason as structure_from_json_doc: the definition points
// into it.
const std::string variogram_from_json_doc = std::string("from_json(text)\n--\n\n") + kFromJsonDoc;
const EntryDef variogram_from_json_def{variogram_from_json_doc.c_str(), &variogram_from_json_body};

// Entries marked METH_STATIC are called on the class and receive no instance; they create a
// Variogram instead of using one. The two fit entries are defined with the fitting code.
PyMethodDef variogram_methods[] = {
    method_def<vario::variogram_fit_def>("fit", METH_STATIC),
    method_def<vario::variogram_fit_directional_def>("fit_directional", METH_STATIC),
    method_def<standardized_def>("standardized"),
    method_def<with_anisotropy_def>("with_anisotropy"),
    method_def<gamma_def>("gamma"),
    method_def<covariance_def>("covariance"),
    method_def<gamma_between_def>("gamma_between"),
    method_def<variogram_to_json_def>("to_json"),
    method_def<variogram_from_json_def>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// No attribute has a setter, so a model cannot be altered through them; a different one comes from
// a constructor or a method that returns a new object.
PyGetSetDef variogram_getset[] = {
    {"length_unit", &getter<variogram_length_unit>, nullptr,
     "Length unit of the lags and ranges; None when not declared.", nullptr},
    {"unit", &getter<variogram_unit>, nullptr,
     "Unit of the values; semivariances and sills are in its square.", nullptr},
    {"nugget", &getter<variogram_nugget>, nullptr, nullptr, nullptr},
    {"structures", &getter<variogram_structures>, nullptr, nullptr, nullptr},
    {"rotation", &getter<variogram_rotation>, nullptr, nullptr, nullptr},
    {"ratios", &getter<variogram_ratios>, nullptr, nullptr, nullptr},
    {"sill", &getter<variogram_sill>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* StructureClass::doc() { return kStructureDoc; }

// The slots hold pointers to the tables, which Python goes on using after the type is made, so
// they must have static lifetime. Functions are cast because a slot stores a plain void pointer.
void StructureClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&structure_new)});
    slots.push_back({Py_tp_methods, structure_methods});
    slots.push_back({Py_tp_getset, structure_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<structure_repr>)});
}

const char* VariogramClass::doc() { return kVariogramDoc; }

void VariogramClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&variogram_new)});
    slots.push_back({Py_tp_methods, variogram_methods});
    slots.push_back({Py_tp_getset, variogram_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<variogram_repr>)});
}

// The name is the argument's name, passed on for the error raised when the object is not a
// Variogram.
const VariogramValue& downcast_variogram(PyObject* obj, std::string_view name) {
    return VariogramClass::downcast(obj, name);
}

Ref new_variogram_object(VariogramValue value) { return VariogramClass::new_object(std::move(value)); }

// An empty optional becomes Python's None, so a caller can return the result directly for an
// attribute that may be unset.
Ref new_optional_variogram_object(std::optional<VariogramValue> value) {
    if (!value) return Ref::borrow(Py_None);
    return new_variogram_object(std::move(*value));
}

}  // namespace orvanta::py
