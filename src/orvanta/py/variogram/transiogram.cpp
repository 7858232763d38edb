/*
 * Gives Python a Markov transiogram model that can be built, evaluated at a distance and passed
 * through JSON, and a function that measures transition probabilities from categorical data. The
 * model methods read the native value inside the Python object. The experimental function works
 * apart from the class: it turns a category column into integer codes, counts the categories, runs
 * the engine without the GIL and flattens the nested result into arrays.
 */
#include "orvanta/py/variogram/transiogram.hpp"

#include <cmath>

#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py {

namespace ve = orvanta::variogram;

namespace {

// The constructor parses its signature from this text, so the first line is code as well as
// documentation: the order of the names there sets what a[0] and a[1] mean.
constexpr const char* kTransiogramDoc =
    "Transiogram(proportions, range)\n--\n\nMarkov transiogram for categories with the given proportions.";

PyObject* transiogram_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // Parsed on the first call and reused afterwards.
        static const Signature sig = Signature::parse(kTransiogramDoc);
        const Args a = Args::parse_tuple(sig, args, kwargs);
        std::vector<double> proportions;
        for (const Ref& item : arg_number_sequence(a[0], "proportions"))
            proportions.push_back(to_f64(item.get(), "proportions", Reading::Converted));
        const double range = to_f64(a[1], "range", Reading::Converted);
        // The native model is made before the Python object is allocated, so proportions or a
        // range that make throws on leave no half-built object behind.
        return Ref::steal(
            TransiogramClass::alloc_with(type, ve::Transiogram::make(std::move(proportions), range)));
    });
}

Ref matrix_body(PyObject* self, const Args& a) {
    const double h = to_f64(a[0], "h", Reading::Converted);
    return rows_to_numpy_matrix_from_vec(TransiogramClass::value(self).matrix(h));
}
// The $self marker tells Python's introspection that the first parameter is already bound;
// from_json is static and has none.
constexpr EntryDef matrix_def{
    "matrix($self, h)\n--\n\n`P(category j at x + h | category i at x)` as a matrix.", &matrix_body};

Ref transiogram_to_json_body(PyObject* self, const Args&) {
    // The class name written here has to match the one from_json passes to its parser, or saved
    // models could no longer be read back.
    return host_text(
        serialize_model_json("Transiogram", TransiogramClass::value(self), ve::serialize_transiogram));
}
constexpr EntryDef to_json_def{"to_json($self)\n--\n\nJSON of the model.", &transiogram_to_json_body};

Ref transiogram_from_json_body(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text", Reading::Converted);
    return TransiogramClass::new_object(
        parse_model_json(text, "Transiogram", [](const json::Value& object) {
            return ve::deserialize_transiogram(object);
        }));
}
constexpr EntryDef from_json_def{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer "
    "format.",
    &transiogram_from_json_body};

// CPython walks this table until it meets the null entry, so new methods go above it.
PyMethodDef transiogram_methods[] = {
    method_def<matrix_def>("matrix"),
    method_def<to_json_def>("to_json"),
    method_def<from_json_def>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

Ref experimental_transiogram_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* categories = a[1];
    const double lag = to_f64(a[2], "lag", Reading::Converted);
    const double max_lag = to_f64(a[3], "max_lag", Reading::Converted);

    // The categories may be a column of coords, so they are resolved against it before their
    // values are read.
    Ref resolved = resolve_column_argument(coords, categories, "categories");
    check_whole_values(resolved.get(), "categories");
    const std::vector<double> values = extract_f64_vector(resolved.get(), "categories");
    std::vector<std::uint64_t> codes;
    codes.reserve(values.size());
    std::uint64_t n_categories = 0;
    for (double v : values) {
        // Codes index the per-category rows, so they must also fit the table the engine may build.
        if (!(v >= 0 && v - std::trunc(v) == 0) || v >= 18446744073709551616.0)
            raise_invalid("categories must be non-negative integer codes");
        codes.push_back(static_cast<std::uint64_t>(v));
        // The count is the largest code plus one, not the number of distinct codes: 0, 2, 2 gives
        // 3, and the unused category 1 still has its place.
        if (codes.back() >= n_categories) n_categories = codes.back() + 1;
    }
    const Points points = extract_finite_coordinates(coords);
    // The point count is known only after the coordinates are extracted, so the lengths are
    // compared here, before the engine pairs points with codes.
    check_value_count(points.size(), codes.size(), "categories");

    ve::TransitionTable table;
    {
        ReleaseGil unlocked;
        table = ve::transition_probabilities(points, codes, n_categories, max_lag, lag);
    }
    const auto r = static_cast<Py_ssize_t>(table.lags.size());
    const auto c = static_cast<Py_ssize_t>(table.n_categories);
    std::vector<double> flat;
    flat.reserve(static_cast<std::size_t>(r * c * c));
    // The order is lag, then row i, then column j, which matches the shape {r, c, c}. With 2 lags
    // and 3 categories, entry (1, 2, 0) is at 1 × 9 + 2 × 3 + 0 = 15.
    for (const auto& m : table.probs)
        for (const auto& row : m) flat.insert(flat.end(), row.begin(), row.end());
    // Without lags the probabilities come back as a one-dimensional array of length 0, not as a
    // three-dimensional one.
    Ref probs = r == 0 ? numpy_from_f64({}, {0}) : numpy_from_f64(std::move(flat), {r, c, c});
    // The lags are moved out here, so r had to be taken from their size earlier.
    Ref lags = numpy_from_f64(std::move(table.lags), {r});
    // The counts are converted to doubles and reach Python as a float array.
    Ref counts = numpy_from_f64(std::vector<double>(table.counts.begin(), table.counts.end()), {r});
    return check(PyTuple_Pack(3, lags.get(), probs.get(), counts.get()));
}
constexpr EntryDef experimental_transiogram_def{
    "experimental_transiogram(coords, categories, lag, max_lag)\n--\n\n"
    "Empirical transition probabilities: `(lags, probs[lag, i, j], counts)`.\n"
    "`categories` are integer codes from 0, or the column of `coords` holding\n"
    "them.",
    &experimental_transiogram_body};

}  // namespace

const char* TransiogramClass::doc() { return kTransiogramDoc; }

void TransiogramClass::add_slots(std::vector<PyType_Slot>& slots) {
    // A slot holds a void pointer, so the function pointer needs an explicit cast, while the
    // method table converts by itself.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&transiogram_new)});
    slots.push_back({Py_tp_methods, transiogram_methods});
}

PyMethodDef experimental_transiogram_function =
    method_def<experimental_transiogram_def>("experimental_transiogram");

}  // namespace orvanta::py
