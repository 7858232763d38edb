/*
 * Offers two functions to Python: one draws a training image of channels and ellipsoids on the
 * grid of a block model, the other measures how the patterns of hard data compare with those of an
 * image. Each body converts its Python arguments to C++ values while it holds the GIL, gives the
 * GIL up for the computation, and takes it back to build the result. The readers of object sets
 * serve the first function: they turn each dictionary into a typed set, and a value they refuse
 * leaves as an exception before anything is drawn.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/base/text.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/simulation/functions.hpp"
#include "orvanta/simulation/consistency.hpp"
#include "orvanta/simulation/objects.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::py::sim {

namespace {

using simulation::FixedParam;
using simulation::ObjectParam;
using simulation::UniformParam;

[[noreturn]] void raise_needs(const char* who, std::string_view key) {
    raise_invalid(std::string(who) + " needs \"" + std::string(key) + "\"");
}

// A number, or a tuple (not a list) of two numbers.
std::optional<ObjectParam> number_or_range(PyObject* value) {
    double v = 0;
    // A plain number is tried first. The tuple (2, 5) gives UniformParam{2, 5}; a list [2, 5] or a
    // tuple of three gives no value, and the caller words the error for its own key.
    if (try_as_f64(value, v)) return FixedParam{v};
    if (PyTuple_Check(value) && PyTuple_Size(value) == 2) {
        double lo = 0, hi = 0;
        if (try_as_f64(PyTuple_GetItem(value, 0), lo) && try_as_f64(PyTuple_GetItem(value, 1), hi))
            return UniformParam{lo, hi};
    }
    return std::nullopt;
}

// One parameter key of a set: its value, the default when the key is absent and optional, and the
// set's "needs" error when it is absent and required.
ObjectParam read_number_or_range(PyObject* set, const char* key, std::optional<double> fallback) {
    PyObject* value = PyDict_GetItemString(set, key);
    // A null with a Python error pending is a failed lookup, not an absent key, and must not be
    // answered with the default.
    if (!value) {
        if (PyErr_Occurred()) throw PythonErrorSet{};
        if (!fallback) raise_needs("an object set", key);
        return FixedParam{*fallback};
    }
    // The lookup gives a borrowed reference. One of our own keeps the value alive if converting it
    // runs Python code that changes the dictionary.
    const Ref hold = Ref::borrow(value);
    if (std::optional<ObjectParam> p = number_or_range(value)) return *p;
    raise_invalid(std::string(key) + " must be a number or a (min, max) pair");
}

ObjectParam read_radius(PyObject* entry) {
    if (std::optional<ObjectParam> p = number_or_range(entry)) return *p;
    raise_invalid("each radius must be a number or a (min, max) pair");
}

// These lists decide what check_set_keys lets through, and their order is the order in its
// message. A parameter added to read_channel or read_ellipsoid must be added here too, or a set
// that gives it is refused.
constexpr std::array<const char*, 5> kChannelKeys{"width", "thickness", "azimuth", "wavelength", "amplitude"};
constexpr std::array<const char*, 4> kEllipsoidKeys{"radii", "azimuth", "dip", "rake"};

// An unknown key is refused rather than ignored: a misspelt "azimut" would otherwise leave the
// azimuth at its default without a word.
template <std::size_t N>
void check_set_keys(PyObject* set, const char* shape, const std::array<const char*, N>& allowed) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(set, &pos, &key, &value)) {
        const std::string k = to_text(key, "objects");
        bool ok = k == "code" || k == "proportion" || k == "shape";
        for (const char* a : allowed) ok = ok || k == a;
        if (ok) continue;
        std::string keys;
        for (const char* a : allowed) keys += std::string(keys.empty() ? "" : ", ") + a;
        raise_invalid(std::string("a ") + shape + " set takes code, proportion, " + keys + "; not " +
                      quoted_text(k));
    }
}

std::uint8_t read_code(PyObject* set) {
    PyObject* value = PyDict_GetItemString(set, "code");
    if (!value) {
        if (PyErr_Occurred()) throw PythonErrorSet{};
        raise_needs("an object set", "code");
    }
    const Ref hold = Ref::borrow(value);
    // A masked code would be its hidden value: refused as the set's other fields refuse one, by the
    // field, since the argument is the whole list of sets.
    if (unreal_numbers(value)) raise_invalid("code must be an integer 0 to 254");
    if (const Ref index = try_whole_number(value, "code")) {
        const auto c = fitting_u64(index.get());
        if (c && *c <= 255) return static_cast<std::uint8_t>(*c);
    }
    raise_invalid("code must be an integer 0 to 254");
}

double read_proportion(PyObject* set) {
    PyObject* value = PyDict_GetItemString(set, "proportion");
    if (!value) {
        if (PyErr_Occurred()) throw PythonErrorSet{};
        raise_needs("an object set", "proportion");
    }
    const Ref hold = Ref::borrow(value);
    double p = 0;
    if (!try_as_f64(value, p)) raise_invalid("proportion must be a number");
    return p;
}

simulation::EllipsoidShape read_ellipsoid(PyObject* set, bool one_layer) {
    simulation::EllipsoidShape e;
    PyObject* radii = PyDict_GetItemString(set, "radii");
    if (!radii) {
        if (PyErr_Occurred()) throw PythonErrorSet{};
        raise_needs("an ellipsoid set", "radii");
    }
    const Ref hold = Ref::borrow(radii);
    // A mapping would give its keys as the radii.
    if (is_table_of_columns(radii)) raise_invalid("radii must be (major, semi-major, minor)");
    // Copies the sequence into a new list, so its length and entries stay fixed while the radii
    // are read, and the borrowed items below stay alive through it.
    const Ref list = Ref::steal(PySequence_List(radii));
    if (!list) {
        PyErr_Clear();
        raise_invalid("radii must be (major, semi-major, minor)");
    }
    const Py_ssize_t count = PyList_Size(list.get());
    std::vector<ObjectParam> entries;
    for (Py_ssize_t i = 0; i < count; ++i) entries.push_back(read_radius(PyList_GetItem(list.get(), i)));
    constexpr const char* k3d = "radii must be (major, semi-major, minor) on a 3D grid";
    if (entries.size() == 3) {
        e.radii = {entries[0], entries[1], entries[2]};
    } else if (entries.size() == 2) {
        if (!one_layer) raise_invalid(k3d);
        // On a single layer (10, 4) becomes (10, 4, 1): the third radius is one cell, in the
        // cell-size units of the lengths.
        e.radii = {entries[0], entries[1], FixedParam{1.0}};
    } else {
        raise_invalid(one_layer ? "radii must be (major, semi-major) or (major, semi-major, minor)" : k3d);
    }
    e.azimuth = read_number_or_range(set, "azimuth", 0.0);
    e.dip = read_number_or_range(set, "dip", 0.0);
    e.rake = read_number_or_range(set, "rake", 0.0);
    return e;
}

simulation::ChannelShape read_channel(PyObject* set, bool one_layer) {
    simulation::ChannelShape c;
    // Asks whether the key is there, not what it holds: a set with amplitude 0 must still give a
    // wavelength, while a set without the key gets amplitude 0 and wavelength 1.
    const bool has_amplitude = PyDict_GetItemString(set, "amplitude") != nullptr;
    c.amplitude = read_number_or_range(set, "amplitude", 0.0);
    c.width = read_number_or_range(set, "width", std::nullopt);
    // An optional rather than a plain 1.0, so that both arms of the conditional expressions below
    // can be of one type; 1.0 and std::nullopt have none in common.
    const std::optional<double> one(1.0);
    // A width alone is enough for the channel's own parameters on one layer, where the thickness
    // becomes 1. On a grid of several layers the same set is refused for want of a thickness.
    c.thickness = read_number_or_range(set, "thickness", one_layer ? one : std::nullopt);
    c.azimuth = read_number_or_range(set, "azimuth", 0.0);
    c.wavelength = read_number_or_range(set, "wavelength", has_amplitude ? std::nullopt : one);
    return c;
}

simulation::ObjectSet parse_object_set(PyObject* set, bool one_layer) {
    PyObject* shape_value = PyDict_GetItemString(set, "shape");
    if (!shape_value) {
        if (PyErr_Occurred()) throw PythonErrorSet{};
        raise_needs("an object set", "shape");
    }
    const Ref hold = Ref::borrow(shape_value);
    if (!PyUnicode_Check(shape_value)) raise_invalid("shape must be a string");
    const std::string shape = to_text(shape_value, "shape");
    const bool channel = shape == "channel";
    if (!channel && shape != "ellipsoid")
        raise_invalid("shape must be 'channel' or 'ellipsoid', got " + quoted_text(shape));
    // Keys are tested before values, so a set with an unknown key and no code is refused for the
    // key.
    if (channel)
        check_set_keys(set, "channel", kChannelKeys);
    else
        check_set_keys(set, "ellipsoid", kEllipsoidKeys);
    simulation::ObjectSet out;
    out.code = read_code(set);
    out.proportion = read_proportion(set);
    if (channel)
        out.shape = read_channel(set, one_layer);
    else
        out.shape = read_ellipsoid(set, one_layer);
    return out;
}

// The `objects` argument: a sequence (not a text) of dictionaries, held while the sets are read.
std::vector<Ref> read_object_dicts(PyObject* objects) {
    // A text is a sequence in Python too and would fall apart into its characters, so it is turned
    // away by name first.
    if (PyUnicode_Check(objects) || PyBytes_Check(objects)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        raise_pending_argument_error("objects");
    }
    // A mapping would give its keys, and be refused as texts that are no object sets.
    if (is_table_of_columns(objects)) refuse_as_no_sequence(objects, "objects");
    check_buffer_fits(objects);
    const Ref seq = Ref::steal(PySequence_Fast(objects, "expected a sequence"));
    if (!seq) raise_pending_argument_error("objects");
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) raise_pending_argument_error("objects");
    std::vector<Ref> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A new reference per entry: since the sequence may be the caller's own list, the
        // dictionaries must outlive a change to it while later sets are parsed.
        Ref item = check(PySequence_GetItem(seq.get(), i));
        if (!PyDict_Check(item.get())) raise_wrong_kind("objects", item.get(), "a dict");
        out.push_back(std::move(item));
    }
    return out;
}

std::uint8_t to_u8(PyObject* o, const char* name) {
    const std::uint64_t v = to_u64(o, name);
    // 300 raises an OverflowError; the cast alone would wrap it to 44.
    if (v > 255)
        raise_argument_error(name, "out of range integral type conversion attempted", PyExc_OverflowError);
    return static_cast<std::uint8_t>(v);
}

// Arguments are converted in the order of the signature, and the sets wait until the grid is
// known, because the number of its layers decides which of their parameters may be missing.
Ref object_training_image_body(PyObject*, const Args& a) {
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("grid", a[0], "BlockModel");
    const std::vector<Ref> dicts = read_object_dicts(a[1]);
    const std::uint8_t background = a.optional(2) ? to_u8(a[2], "background") : 0;
    const std::string column = a.optional(3) ? to_text(a[3], "column") : std::string("facies");
    const std::uint64_t seed = a.optional(4) ? to_u64(a[4], "seed") : 0;
    const core::BlockModel& grid = BlockModelClass::value(a[0]);
    const bool one_layer = grid.grid().count[2] == 1;
    std::vector<simulation::ObjectSet> sets;
    sets.reserve(dicts.size());
    for (const Ref& d : dicts) sets.push_back(parse_object_set(d.get(), one_layer));
    std::optional<core::BlockModel> image;
    {
        // The block must not touch Python objects: its inputs are C++ values taken out beforehand.
        // The image is declared outside it so that it outlives the release.
        ReleaseGil released;
        image = simulation::draw_object_training_image(grid.grid(), sets, background, column, seed);
    }
    // The drawing receives only the grid geometry, so the CRS and length unit have to be copied
    // from the model afterwards.
    image->crs = grid.crs;
    image->length_unit = grid.length_unit;
    return new_block_model_object(std::move(*image));
}
// The text up to "--" is the signature that Python's inspect shows. Its defaults are text only;
// the values in force are those in the body, so both must change together.
constexpr EntryDef object_training_image_def{
    "object_training_image(grid, objects, *, background=0, column=\"facies\", seed=0)\n--\n\n"
    "A categorical training image of channels and ellipsoids drawn on the geometry of `grid`.\n\n"
    "Every cell starts at `background`; each object set in turn lays objects of its shape at\n"
    "random places until its code covers its proportion of the cells, later sets overwriting\n"
    "earlier ones.\n\n"
    "grid: a `BlockModel` whose grid (origin, block size, counts, rotation) is used.\n"
    "objects: a list of dicts with \"shape\" (\"channel\" or \"ellipsoid\"), \"code\" (0 to 254),\n"
    "    \"proportion\" (between 0 and 1) and the shape's parameters, each a number or a\n"
    "    (min, max) tuple drawn per object, lengths in cell-size units, angles in degrees:\n"
    "    channel: width, thickness (default 1 on a grid of one layer), azimuth (0), wavelength\n"
    "    (1; required with amplitude), amplitude (0);\n"
    "    ellipsoid: radii (major, semi-major, minor; two entries on a grid of one layer),\n"
    "    azimuth, dip, rake (0).\n"
    "background: the code of cells no object covers (default 0).\n"
    "column: the name of the code column (default \"facies\").\n"
    "seed: the seed of the drawing.\n\n"
    "Returns a new regular `BlockModel` with one float64 column of codes, in `grid`'s CRS and\n"
    "length unit.",
    &object_training_image_body};

std::uint64_t consistency_axis(PyObject* axis, const core::BlockGrid& grid) {
    // On a single layer a run along z would be one cell long, so the default moves to y. The
    // layers counted are those of the grid the data are placed in, which may differ from the
    // image's.
    if (!axis) return grid.count[2] == 1 ? 1 : 2;
    const std::string text = to_text(axis, "axis");
    if (text == "x") return 0;
    if (text == "y") return 1;
    if (text == "z") return 2;
    raise_invalid("axis must be \"x\", \"y\" or \"z\", got " + quoted_text(text));
}

Ref training_image_consistency_body(PyObject*, const Args& a) {
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("ti", a[0], "BlockModel");
    const std::string column = to_text(a[1], "column");
    PyObject* grid_arg = a.optional(4);
    if (grid_arg && !BlockModelClass::is_instance(grid_arg))
        raise_argument_type("grid", grid_arg, "BlockModel");
    const bool categorical = a.optional(5) ? to_bool(a[5], "categorical") : true;
    PyObject* axis_arg = a.optional(6);
    // Only the type of axis is tested here, in its turn among the arguments; the letter is judged
    // by consistency_axis once the grid is settled.
    if (axis_arg) to_text(axis_arg, "axis");
    simulation::ConsistencyOptions options;
    // The indices follow the signature: 7 to 10 are pattern_length, n_classes, n_samples and seed.
    // A parameter put in earlier shifts each one after it.
    options.pattern_length = a.optional(7) ? to_u64(a[7], "pattern_length") : 4;
    options.n_classes = a.optional(8) ? to_u64(a[8], "n_classes") : 4;
    options.n_samples = a.optional(9) ? to_u64(a[9], "n_samples") : 200;
    options.seed = a.optional(10) ? to_u64(a[10], "seed") : 0;

    // The values may be given as numbers or as the name of a column of coords, so coords is needed
    // to resolve them before they are read as doubles.
    const Ref resolved = resolve_column_argument(a[2], a[3], "values");
    const std::vector<double> values = extract_f64_vector(resolved.get(), "values");
    const Points points = extract_finite_coordinates(a[2]);
    const core::BlockModel& ti = BlockModelClass::value(a[0]);
    const core::BlockGrid grid = grid_arg ? BlockModelClass::value(grid_arg).grid() : ti.grid();
    options.axis = consistency_axis(axis_arg, grid);

    simulation::TrainingImageConsistency result;
    {
        ReleaseGil released;
        // Loading is part of the work done without the GIL: it reads the C++ model and the column
        // name, not Python objects.
        const simulation::TrainingImage image = categorical
                                                    ? simulation::load_categorical_training_image(ti, column)
                                                    : simulation::load_continuous_training_image(ti, column);
        result = simulation::compute_training_image_consistency(image, grid, points, values, options);
    }

    Ref out = check(PyDict_New());
    const auto put = [&](const char* key, Ref value) {
        // PyDict_SetItemString takes its own reference, so value can drop its one when the call
        // ends.
        check_status(PyDict_SetItemString(out.get(), key, value.get()));
    };
    const auto array = [](std::vector<double>&& v) {
        // The length is read before the move, since the vector's size cannot be relied on after
        // it.
        const auto n = static_cast<Py_ssize_t>(v.size());
        return numpy_from_f64(std::move(v), {n});
    };
    put("distance", host_float(result.distance));
    put("p_value", host_float(result.p_value));
    put("reference", array(std::move(result.reference)));
    put("unseen", host_float(result.unseen));
    put("n_events", host_u64(result.n_events));
    put("n_cells", host_u64(result.n_cells));
    // A continuous image has no code proportions; the keys are still set, to None, so the
    // dictionary has the same eight keys in both cases.
    put("proportions", categorical ? array(std::move(result.proportions)) : host_none());
    put("data_proportions", categorical ? array(std::move(result.data_proportions)) : host_none());
    return out;
}
constexpr EntryDef training_image_consistency_def{
    "training_image_consistency(ti, column, coords, values, *, grid=None, categorical=True, axis=None, "
    "pattern_length=4, n_classes=4, n_samples=200, seed=0)\n--\n\n"
    "How often the patterns of hard data occur in a training image.\n\n"
    "The data are placed in the grid cells; runs of consecutive informed cells along `axis` are\n"
    "cut into events of `pattern_length` cells, whose pattern frequencies are compared with those\n"
    "of the image by their Jensen-Shannon divergence (0 for the same frequencies, 1 when no\n"
    "pattern is shared). The comparison is repeated for `n_samples` sets of holes of the data's\n"
    "lengths drilled at random through the image, and the p-value is the share of those\n"
    "divergences at least as large as the data's.\n\n"
    "ti: a regular or masked `BlockModel` holding the image in `column`.\n"
    "coords: the data points: (n, 2) or (n, 3) coordinates, a `PointSet` or a `BlockModel`.\n"
    "values: the data values, or their column in `coords`; NaN values are left out.\n"
    "grid: the `BlockModel` whose grid the data are placed in (default the grid of `ti`).\n"
    "categorical: codes 0 to 254 (default) or continuous values cut into `n_classes` classes at\n"
    "    the quantiles of the data.\n"
    "axis: \"x\", \"y\" or \"z\"; default \"y\" on a grid of one layer, else \"z\".\n"
    "pattern_length: cells per data event (at least 2).\n"
    "n_samples: the number of random hole sets of the reference.\n"
    "seed: the seed of the random holes.\n\n"
    "Returns a dict: distance, p_value, reference (ascending), unseen (share of data events\n"
    "whose pattern the image lacks), n_events, n_cells, and for a categorical image the code\n"
    "proportions of the image and of the data cells (None for a continuous one).",
    &training_image_consistency_body};

}  // namespace

// These two stand outside the unnamed namespace, so that the code that builds the module can refer
// to them; everything inside it stays private to this unit.
PyMethodDef object_training_image_function = method_def<object_training_image_def>("object_training_image");
PyMethodDef training_image_consistency_function =
    method_def<training_image_consistency_def>("training_image_consistency");

}  // namespace orvanta::py::sim
