/*
 * Gives Python a model of the joint spatial variation of several variables: it can be built from
 * matrices, read from JSON, fitted to experimental variograms or derived from one variogram, and
 * then asked for cross-covariances. Each entry turns its Python arguments into C++ values, lets
 * the variogram library do the mathematics and wraps the result. The constructor and the JSON
 * reader share one check of ranges and angles. Fitting and cross-covariances compute with the GIL
 * released, so all Python objects must be read before that point and results built after it.
 */
#include "orvanta/py/variogram/coregionalization.hpp"

#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/py/variogram/fit.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/variogram/sets.hpp"
#include "orvanta/variogram/coregionalization_fit.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py {

namespace ve = orvanta::variogram;

// Looks at ranges and angles only. The nugget and sills are matrices here, so the checks written
// for single numbers do not fit them.
void check_coregionalization(const ve::Coregionalization& model) {
    for (const ve::CoregStructure& s : model.structures()) check_structure_range(s.range);
    check_anisotropy_angles(model.anisotropy());
}

namespace {

// `coreg_new` also parses this text as its signature and reads the arguments by position, so
// changing the first line changes what the constructor accepts and must go with a change of the
// indices there.
constexpr const char* kCoregDoc =
    "Coregionalization(nugget, *, structures, rotation=..., ratios=...)\n--\n\n"
    "Linear model of coregionalization: `nugget` and each structure's `sills`\n"
    "are symmetric positive semi-definite `nvar × nvar` matrices, else\n"
    "InvalidInput is raised. `rotation` and `ratios` are as in `Variogram`.";

const ve::Coregionalization& coregionalization_self_value(PyObject* self) {
    return CoregionalizationClass::value(self);
}

std::vector<double> number_row(PyObject* obj, std::string_view name) {
    std::vector<double> row;
    for (const Ref& item : arg_number_sequence(obj, name)) row.push_back(to_f64(item.get(), name, Reading::Converted));
    return row;
}

// Reads a matrix as a sequence of rows. Row lengths are not compared here, so a ragged input comes
// out as ragged rows.
ve::Rows number_rows(PyObject* obj, std::string_view name) {
    ve::Rows rows;
    for (const Ref& item : arg_number_sequence(obj, name)) rows.push_back(number_row(item.get(), name));
    return rows;
}

// Reads all arguments first and builds the model afterwards, so a value of the wrong kind is
// reported before anything about the model itself.
PyObject* coreg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(kCoregDoc);
        const Args a = Args::parse_tuple(sig, args, kwargs);
        ve::Rows nugget = number_rows(a[0], "nugget");
        // Keeps the shape's name as plain text until all arguments are read. A wrong `rotation` is
        // therefore reported before an unknown model name.
        struct Item {
            std::string model;
            double range;
            ve::Rows sills;
        };
        std::vector<Item> items;
        // Each item is a tuple of shape name, range and sill matrix, for two variables for example
        // ("spherical", 100.0, [[1, 0.5], [0.5, 2]]).
        for (const Ref& item : arg_sequence(a[1], "structures")) {
            PyObject* t = item.get();
            if (!PyTuple_Check(t))
                raise_wrong_kind("structures", t, "a tuple");
            // The length must be settled before the three items are fetched, since fetching past
            // the end of a tuple gives null.
            if (PyTuple_Size(t) != 3)
                raise_argument_error(
                    "structures",
                    "expected tuple of length 3, but got tuple of length " + std::to_string(PyTuple_Size(t)));
            items.push_back(Item{to_text(PyTuple_GetItem(t, 0), "structures", Reading::Converted),
                                 to_f64(PyTuple_GetItem(t, 1), "structures", Reading::Converted),
                                 number_rows(PyTuple_GetItem(t, 2), "structures")});
        }
        // Without `rotation` and `ratios` the model gets zero angles and ratios of one, the same
        // values the getters give for a model that has no anisotropy.
        const auto rotation =
            a[2] ? to_tuple<3>(a[2], "rotation", Reading::Converted) : std::array<double, 3>{0.0, 0.0, 0.0};
        const auto ratios = a[3] ? to_tuple<2>(a[3], "ratios", Reading::Converted) : std::array<double, 2>{1.0, 1.0};
        std::vector<ve::CoregStructure> structures;
        // The sills are moved out of `items`, which must not be read after this loop.
        for (Item& item : items)
            structures.push_back(
                ve::CoregStructure{parse_model_name(item.model), item.range, std::move(item.sills)});
        ve::Coregionalization model = ve::Coregionalization::make(std::move(nugget), std::move(structures));
        model = std::move(model).with_anisotropy(anisotropy_from(rotation, ratios));
        // The check comes after the anisotropy is attached, because it reads the angles from the
        // model; run earlier, it would not see them.
        check_coregionalization(model);
        // Allocating with the `type` passed in, not a fixed class, lets a Python subclass get an
        // instance of itself.
        return Ref::steal(CoregionalizationClass::alloc_with(type, std::move(model)));
    });
}

// The class name written here has to match the one `coreg_from_json_body` expects, or a model
// could not be read back.
Ref coreg_to_json_body(PyObject* self, const Args&) {
    return host_text(serialize_model_json("Coregionalization", coregionalization_self_value(self),
                                          ve::serialize_coregionalization));
}
constexpr EntryDef coreg_to_json_def{
    "to_json($self)\n--\n\nJSON of the parameters and, once fitted, the fitted state.", &coreg_to_json_body};

Ref coreg_from_json_body(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text", Reading::Converted);
    // The check runs while the stored model is being parsed, so a text with a bad range or angle
    // fails before any Python object exists.
    ve::Coregionalization model = parse_model_json(text, "Coregionalization", [](const json::Value& object) {
        ve::Coregionalization read = ve::deserialize_coregionalization(object);
        check_coregionalization(read);
        return read;
    });
    return new_coregionalization_object(std::move(model));
}
constexpr EntryDef coreg_from_json_def{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer "
    "format.",
    &coreg_from_json_body};

// ---- fit ----

Ref coreg_fit_body(PyObject*, const Args& a) {
    // The work goes in three stages: read the plain options, bring the experimental variograms
    // into one matrix from either kind of input, then turn the options into fit settings and run
    // the fit. Errors come in that order too.
    PyObject* experimentals = a[0];
    // Without a `model` argument the fit uses a single spherical structure.
    std::vector<std::string> models{"spherical"};
    if (a[1]) models = vario::read_models(a[1], "model");
    const std::string weighting_text = a[2] ? to_text(a[2], "weighting", Reading::Converted) : "count";
    const bool nugget = a[3] ? to_bool(a[3], "nugget", Reading::Converted) : true;
    const vario::OptionalLimits ranges = vario::read_optional_limits(a[4], "ranges");
    std::optional<std::vector<std::array<double, 2>>> directions;
    if (a.optional(5)) {
        directions.emplace();
        for (const Ref& item : arg_sequence(a[5], "directions"))
            directions->push_back(to_tuple<2>(item.get(), "directions", Reading::Converted));
    }
    const vario::OptionalLimits rotation = vario::read_optional_limits(a[6], "rotation");
    const vario::OptionalLimits ratios = vario::read_optional_limits(a[7], "ratios");
    const bool intrinsic = a[8] ? to_bool(a[8], "intrinsic", Reading::Converted) : false;

    // Entry [i][j] holds the variograms of variables i and j, one per direction when there are
    // directions, and is empty for a missing pair.
    ve::ExperimentalMatrix matrix;
    std::size_t nvar = 0;
    if (VariogramSetClass::is_instance(experimentals)) {
        // Refused rather than overridden, since the set's own directions replace this variable
        // below and the caller's would be dropped silently.
        if (directions) raise_invalid("a VariogramSet carries its own directions");
        const VariogramSetValue& set = VariogramSetClass::value(experimentals);
        nvar = set.names.size();
        // All entries start empty and only those with i <= j are copied. With three variables that
        // fills six of the nine, and the lower triangle stays empty.
        matrix.assign(nvar, std::vector<std::optional<std::vector<ve::ExperimentalVariogram>>>(nvar));
        for (std::size_t i = 0; i < nvar; ++i)
            for (std::size_t j = i; j < nvar; ++j) matrix[i][j] = set.variograms[i][j];
        // From here on a set is treated like a matrix given together with directions.
        directions = set.directions;
    } else {
        // All rows are collected before the matrix is filled, because the number of rows gives the
        // number of variables that each row's length is tested against.
        std::vector<std::vector<Ref>> rows;
        for (const Ref& row : arg_sequence(experimentals, "experimentals"))
            rows.push_back(arg_sequence(row.get(), "experimentals"));
        nvar = rows.size();
        if (nvar == 0) raise_invalid("experimentals must be an nvar x nvar matrix");
        // Besides refusing ragged input, this keeps `rows[i][j]` below within bounds.
        for (const auto& row : rows)
            if (row.size() != nvar) raise_invalid("experimentals must be an nvar x nvar matrix");
        matrix.resize(nvar);
        // Each row is filled in column order, so the entry pushed for j lands at [i][j]. The
        // reader is told the position, since a direct variogram is required and a cross one may be
        // None, and whether directions were given, since each entry is then a sequence.
        for (std::size_t i = 0; i < nvar; ++i)
            for (std::size_t j = 0; j < nvar; ++j)
                matrix[i].push_back(
                    extract_experimental_variograms(i, j, rows[i][j].get(), directions.has_value()));
    }
    // This has to wait until the input is read: a VariogramSet brings its directions only in the
    // branch above, and an earlier test would refuse `rotation` or `ratios` for it.
    if (!directions && (rotation || ratios)) raise_invalid("rotation and ratios need directions");

    // An empty nugget limit leaves the nugget free, while `nugget=False` becomes a limit fixed at
    // 0.
    const ve::FitOptions options = vario::build_fit_options(
        models, nugget ? std::nullopt : std::optional<Limit>(Limit{0.0}), std::nullopt, ranges);
    const auto angles = vario::limits_to_bounds(rotation, 3, "rotation");
    const auto ratio_bounds = vario::limits_to_bounds(ratios, 2, "ratios");
    const ve::Weighting weighting = vario::parse_weighting(weighting_text);

    ve::DirectionalSetting setting;
    // Order matters here: azimuth, dip and rake from `rotation`, then the two range ratios from
    // `ratios`.
    setting.bounds = ve::AnisotropyBounds{angles[0], angles[1], angles[2], ratio_bounds[0], ratio_bounds[1]};
    // Left empty without directions, which tells the library to fit no anisotropy. Each pair is
    // azimuth, then dip, in degrees.
    if (directions) {
        setting.directions.emplace();
        for (const auto& d : *directions) setting.directions->push_back(ve::DirectionAngles{d[0], d[1]});
    }
    // Declared outside the block so that the result outlives it; the Python object is made only
    // once the GIL is held again.
    std::optional<ve::CoregFitResult> fitted;
    {
        // `matrix` holds its own copies and the settings are plain C++ values, so other Python
        // threads can run during a long fit. Nothing in this block may touch a Python object.
        ReleaseGil unlocked;
        fitted = intrinsic ? ve::fit_intrinsic_coregionalization(matrix, nvar, setting, options, weighting)
                           : ve::fit_coregionalization(matrix, nvar, setting, options, weighting);
    }
    // Only the fitted model is handed to Python; whatever else the fit result holds is dropped.
    return new_coregionalization_object(std::move(fitted->model));
}
// The body reads its arguments by their place in this signature, from `experimentals` as a[0] to
// `intrinsic` as a[8]. A parameter added in the middle shifts all indices after it.
constexpr EntryDef coreg_fit_def{
    "fit(experimentals, model=..., *, weighting=\"count\", nugget=True, ranges=None, directions=None, "
    "rotation=None, "
    "ratios=None, intrinsic=False)\n--\n\n"
    "Linear model of coregionalization fitted to the direct and cross\n"
    "experimental variograms of several variables together.\n"
    "\n"
    "The structures, their shapes and ranges, are shared by all variables;\n"
    "the nugget and each structure's sill matrix are kept positive\n"
    "semi-definite. Each pair's residuals are divided by the square root of\n"
    "the product of the two variables' largest direct γ, so variables in\n"
    "different units count alike. For given ranges the matrices are updated\n"
    "in turn by weighted least squares, negative eigenvalues clipped; the\n"
    "ranges start from `Variogram.fit` on the pooled scaled direct\n"
    "variograms and are refined, deterministically. With `directions`, the\n"
    "shared anisotropy is fitted too, starting from\n"
    "`Variogram.fit_directional` on the scaled direct variograms.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "experimentals : VariogramSet or sequence of sequence of ExperimentalVariogram or None\n"
    "    A `VariogramSet`, whose directions are used, or an ``nvar x nvar``\n"
    "    matrix: entry ``[i][j]`` for ``i <= j`` is the direct\n"
    "    (``i == j``, required) or cross variogram of variables ``i`` and\n"
    "    ``j``; the lower triangle is ignored, and a missing cross pair\n"
    "    (None) is left to the positive semi-definite constraint. With\n"
    "    `directions`, each entry is a sequence of one per direction.\n"
    "model, weighting, ranges\n"
    "    As in `Variogram.fit`; ``count/gamma`` weighs a cross pair by the\n"
    "    model's ``sqrt(γii γjj)``.\n"
    "nugget : bool, default True\n"
    "    False fixes the nugget matrix at zero.\n"
    "directions : sequence of (float, float), optional\n"
    "    Azimuth and dip in degrees of each experimental variogram.\n"
    "rotation, ratios : sequence of (None, float or (float, float)), optional\n"
    "    Azimuth, dip and rake, and the range ratios, free, fixed or bounded\n"
    "    as in `Variogram.fit_directional`; need `directions`. Ranges are\n"
    "    then major-axis ranges.\n"
    "\n"
    "intrinsic : bool, default False\n"
    "    Fit an intrinsic model instead (see `Coregionalization.intrinsic`):\n"
    "    one shape, fitted to the direct variograms each divided by its\n"
    "    largest γ and pooled, scaled to a unit sill; then each pair's entry\n"
    "    of the covariance matrix by weighted least squares on its\n"
    "    variograms, the matrix projected on the positive semi-definite cone.\n"
    "    A missing cross pair is taken as uncorrelated. With one variable\n"
    "    this is `Variogram.fit`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Coregionalization",
    &coreg_fit_body};

// The number of rows in `covariance` sets the number of variables. By the formula in the text
// below, a variogram of sill 2 and an entry of 6 give that pair the variogram's shape multiplied
// by 6 / 2 = 3.
Ref coreg_intrinsic_body(PyObject*, const Args& a) {
    if (!VariogramClass::is_instance(a[0]))
        raise_argument_type("variogram", a[0], "Variogram");
    const VariogramValue& variogram = VariogramClass::value(a[0]);
    const ve::Rows covariance = number_rows(a[1], "covariance");
    return new_coregionalization_object(
        ve::Coregionalization::intrinsic(variogram.variogram, covariance, covariance.size()));
}
constexpr EntryDef coreg_intrinsic_def{
    "intrinsic(variogram, covariance)\n--\n\n"
    "Intrinsic coregionalization: every direct and cross variogram is one\n"
    "shape scaled by an entry of `covariance`.\n"
    "\n"
    "``γ_ij(h) = covariance[i][j] · γ(h) / sill``: all variables share the\n"
    "structures, ranges, nugget proportion and anisotropy of `variogram`,\n"
    "and the correlation between two variables is the same at every lag.\n"
    "The result is an ordinary Coregionalization for cokriging and\n"
    "cosimulation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "variogram : Variogram\n"
    "    The shape; only its proportions matter. Needs a finite positive sill.\n"
    "covariance : array_like, shape (nvar, nvar)\n"
    "    Symmetric positive semi-definite sill matrix, else InvalidInput.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Coregionalization",
    &coreg_intrinsic_body};

// Row k of `a` is paired with row k of `b` only, so n rows in each give n values, not an n by n
// table.
Ref coreg_cross_covariance_body(PyObject* self, const Args& a) {
    const std::uint64_t i = to_u64(a[0], "i", Reading::Converted);
    const std::uint64_t j = to_u64(a[1], "j", Reading::Converted);
    const ve::Coregionalization& model = coregionalization_self_value(self);
    // Indices count from zero, so a model of two variables takes 0 and 1. Testing them first also
    // spares reading the coordinates for a call that must fail.
    if (i >= model.nvar() || j >= model.nvar()) raise_invalid("variable index out of range");
    const Points pa = extract_finite_coordinates(a[2]);
    const Points pb = extract_finite_coordinates(a[3]);
    // The number of points in `a` sets what is expected, and a mismatch is reported against `b`.
    // Without this the pairing would run past the end of a shorter `b`.
    check_value_count(pa.size(), pb.size(), "b");
    std::vector<double> out;
    {
        // The model is read through a reference into `self`, which the caller keeps alive during
        // the call, and no method or getter here changes it.
        ReleaseGil unlocked;
        // The last two arguments are the span of pairs to compute, here all of them.
        out = ve::collect_cross_covariances_between_pairs(model, i, j, pa, pb, 0, pa.size());
    }
    return numpy_from_f64_copy(out);
}
constexpr EntryDef coreg_cross_covariance_def{
    "cross_covariance($self, i, j, a, b)\n--\n\nCross-covariance `C_ij` between paired rows of `a` and `b`.",
    &coreg_cross_covariance_body};

Ref coreg_nvar(PyObject* self) { return check(PyLong_FromSize_t(coregionalization_self_value(self).nvar())); }
Ref coreg_nugget(PyObject* self) {
    return rows_to_numpy_matrix_from_slice(coregionalization_self_value(self).nugget());
}
Ref coreg_structures(PyObject* self) {
    const auto& structures = coregionalization_self_value(self).structures();
    // A new list has null slots, so each one must be filled before the list is handed out.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(structures.size())));
    for (std::size_t k = 0; k < structures.size(); ++k) {
        const ve::CoregStructure& s = structures[k];
        Ref name = host_text(python_model_name(s.model));
        Ref range = host_float(s.range);
        Ref sills = rows_to_numpy_matrix_from_slice(s.sills);
        // `PyTuple_Pack` takes references of its own, so the three Refs still give up theirs at
        // the end of each pass.
        Ref t = check(PyTuple_Pack(3, name.get(), range.get(), sills.get()));
        // `PyList_SetItem` takes over the reference, hence the release; without it the tuple would
        // be freed twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), t.release());
    }
    return list;
}
// A model without anisotropy reports the constructor's default angles, so the result can be passed
// back as `rotation`.
Ref coreg_rotation(PyObject* self) {
    const auto& an = coregionalization_self_value(self).anisotropy();
    if (!an) return host_tuple(std::array<double, 3>{0.0, 0.0, 0.0});
    return host_tuple(std::array<double, 3>{an->azimuth(), an->dip(), an->rake()});
}
// Ratios of one mean the range is the same along all axes, which is how a model without anisotropy
// behaves.
Ref coreg_ratios(PyObject* self) {
    const auto& an = coregionalization_self_value(self).anisotropy();
    if (!an) return host_tuple(std::array<double, 2>{1.0, 1.0});
    return host_tuple(std::array<double, 2>{an->semi(), an->minor()});
}

// The static entries get no instance or class, so `from_json`, `fit` and `intrinsic` give a plain
// Coregionalization even when called on a subclass. The null row ends the table.
PyMethodDef coreg_methods[] = {
    method_def<coreg_to_json_def>("to_json"),
    method_def<coreg_from_json_def>("from_json", METH_STATIC),
    method_def<coreg_fit_def>("fit", METH_STATIC),
    method_def<coreg_intrinsic_def>("intrinsic", METH_STATIC),
    method_def<coreg_cross_covariance_def>("cross_covariance"),
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so the attributes are read-only from Python. The null row marks the end
// here too.
PyGetSetDef coreg_getset[] = {
    {"nvar", &getter<coreg_nvar>, nullptr, nullptr, nullptr},
    {"nugget", &getter<coreg_nugget>, nullptr, "``nvar x nvar`` nugget matrix.", nullptr},
    {"structures", &getter<coreg_structures>, nullptr,
     "``(model, range, sills)`` per structure, `sills` its ``nvar x nvar``\nmatrix.", nullptr},
    {"rotation", &getter<coreg_rotation>, nullptr, nullptr, nullptr},
    {"ratios", &getter<coreg_ratios>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* CoregionalizationClass::doc() { return kCoregDoc; }

// The type keeps pointers into both tables, so they have to live as long as it does, which is why
// they are namespace-level arrays and not locals.
void CoregionalizationClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&coreg_new)});
    slots.push_back({Py_tp_methods, coreg_methods});
    slots.push_back({Py_tp_getset, coreg_getset});
}

const ve::Coregionalization& downcast_coregionalization(PyObject* obj, std::string_view name) {
    return CoregionalizationClass::downcast(obj, name);
}

// Takes the model by value and moves it on, so callers that pass a temporary or a moved model
// avoid copying its matrices.
Ref new_coregionalization_object(ve::Coregionalization value) {
    return CoregionalizationClass::new_object(std::move(value));
}

}  // namespace orvanta::py
