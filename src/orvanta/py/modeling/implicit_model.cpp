/*
 * Wraps an implicit scalar field as a Python class: the constructor checks and stores options, fit
 * gathers constraints and solves for a field, and predict, isosurface and report read that field.
 * The field is immutable behind a shared pointer and is null until a fit succeeds, which the
 * readers test first. Methods take a shared hold on the object and fit an exclusive one, because
 * the numeric work runs with the interpreter lock released. Samples, boundary picks, planes and
 * lineations all become one list of constraints, kept beside the field so that the model can be
 * stored and fitted again.
 */
#include "orvanta/py/modeling/implicit_model.hpp"

#include <cmath>
#include <string>

#include "orvanta/base/text.hpp"
#include "orvanta/modeling/error.hpp"
#include "orvanta/modeling/isosurface.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/shaped.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/block_surfaces.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/modeling/states.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py {

using modeling::ImplicitConstraint;

namespace {

constexpr const char* kNotFitted = "ImplicitModel is not fitted; call fit first";

ImplicitModelValue& value_of(PyObject* self) { return ImplicitModelClass::value(self); }

PyObject* implicit_model_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed from the first line of the class help text, once, on the first
        // construction. The indices a[0] to a[7] below follow the order of the names in that line,
        // so an argument added or moved there has to be matched here.
        static const Signature sig = Signature::parse(ImplicitModelClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        ImplicitModelValue v;
        modeling::ImplicitModelOptions& o = v.options;
        if (a.given(0)) o.engine = to_text(a[0], "engine");
        if (a.given(1)) o.kernel = to_text(a[1], "kernel");
        if (a.optional(2)) {
            if (!VariogramClass::is_instance(a[2])) raise_argument_type("variogram", a[2], "Variogram");
            v.variogram = downcast_variogram(a[2], "variogram");
            // The variogram is kept twice: the options hold the bare one for the fit, while the
            // value keeps the form with its units, which is what the stored state writes.
            o.variogram = v.variogram->variogram;
        }
        if (a.given(3)) o.degree = to_u64(a[3], "degree");
        if (a.given(4)) o.smoothing = to_f64(a[4], "smoothing");
        if (a.optional(5)) o.rotation = to_tuple<3>(a[5], "rotation");
        if (a.optional(6)) o.ratios = to_tuple<2>(a[6], "ratios");
        if (a.given(7)) o.patch = to_optional_u64(a[7], "patch");
        // Checks the options as a whole, after every argument is in place and before an object
        // exists, so refused options leave nothing behind. Restoring a stored model runs the same
        // check.
        modeling::validate_implicit_model_options(o);
        // Allocates through the type Python asked for instead of a fixed one, as tp_new requires
        // for subclasses.
        return Ref::steal(ImplicitModelClass::alloc_with(t, std::move(v)));
    });
}

modeling::Point3 to_point(const Point3& p) { return {p[0], p[1], p[2]}; }

// Both kinds of reading share one row layout: position, then two angles that land in a and b. As a
// plane, the row (10, 20, 5, 30, 90) becomes position (10, 20, 5) with dip 30 and dip direction
// 90; as a lineation the same numbers are plunge 30 and trend 90.
void add_oriented_rows(PyObject* obj, const char* name, ImplicitConstraint::Kind kind,
                       std::vector<ImplicitConstraint>& out) {
    const RowMatrix rows = extract_f64_matrix(obj, name);
    for (const auto& r : rows_to_five_tuples(rows, name)) out.push_back({{r[0], r[1], r[2]}, kind, r[3], r[4]});
}

Ref implicit_model_fit(PyObject* self, const Args& a) {
    // Held until the method returns, so it also covers the stretch in fit_implicit_model where the
    // interpreter lock is released and other Python threads can reach this object.
    BorrowState::Exclusive hold(ImplicitModelClass::borrow(self));
    std::optional<double> cutoff;
    if (a.optional(2)) {
        cutoff = to_f64(a[2], "cutoff");
        // A NaN cutoff would make each comparison below false and quietly turn all samples into
        // -1.
        if (!std::isfinite(*cutoff)) raise_invalid("cutoff must be finite");
    }
    PyObject* coords = a.optional(0);
    PyObject* values = a.optional(1);
    // Both or neither: a fit may do without samples and rest on boundaries and readings alone, but
    // half a pair has no meaning.
    if ((coords == nullptr) != (values == nullptr)) raise_invalid("coords and values go together");
    std::vector<ImplicitConstraint> inputs;
    if (coords) {
        const Points points = extract_finite_coordinates(coords);
        const std::vector<double> v = extract_finite_f64_vector(values, "values");
        check_value_count(points.size(), v.size(), "values");
        // The loop runs over the indices that are kept, which still point into the full arrays, so
        // points[i] and v[i] belong together. Duplicates are looked for among the samples only; a
        // boundary pick at a sample's location stays in the list.
        for (std::size_t i : drop_duplicate_locations(points, nullptr, nullptr)) {
            double value = v[i];
            // With cutoff 0.5, a sample of 0.5 becomes 1 and one of 0.49 becomes -1. The surface
            // between the two classes then lies near field value 0, the value given to boundary
            // picks and the default isovalue of isosurface.
            if (cutoff) value = value >= *cutoff ? 1.0 : -1.0;
            inputs.push_back({to_point(points[i]), ImplicitConstraint::Kind::Value, value, 0.0});
        }
    }
    if (PyObject* b = a.optional(3))
        for (const Point3& p : extract_finite_coordinates(b))
            inputs.push_back({to_point(p), ImplicitConstraint::Kind::Boundary, 0.0, 0.0});
    if (PyObject* p = a.optional(4)) add_oriented_rows(p, "planes", ImplicitConstraint::Kind::Plane, inputs);
    if (PyObject* l = a.optional(5)) add_oriented_rows(l, "lineations", ImplicitConstraint::Kind::Lineation, inputs);
    // The model is untouched up to this call, so an argument error above leaves an earlier fit in
    // place.
    fit_implicit_model(value_of(self), std::move(inputs));
    return Ref::borrow(self);
}
constexpr EntryDef fit_def{
    "fit($self, coords=None, values=None, *, cutoff=None, boundaries=None, planes=None, lineations=None)\n--\n\n"
    "Fits the field to samples (`coords` with `values`; with `cutoff`, values\n"
    "at or above it become +1 and the others -1), boundary picks on the\n"
    "surface (`boundaries`, field value 0), planes as rows (x, y, z, dip,\n"
    "dip_direction) and lineations as rows (x, y, z, plunge, trend). Of several\n"
    "samples at one location only the first is kept, with a warning. A failed\n"
    "fit leaves the model as it was. Returns the model.",
    &implicit_model_fit};

Ref implicit_model_predict(PyObject* self, const Args& a) {
    const bool gradient = a.given(1) && to_bool(a[1], "gradient");
    const bool variance = a.given(2) && to_bool(a[2], "variance");
    BorrowState::Shared hold(ImplicitModelClass::borrow(self));
    // A copy of the pointer, not a reference to the member: it keeps the field alive through the
    // blocks that run without the interpreter lock.
    std::shared_ptr<const modeling::FittedField> field = value_of(self).field;
    if (!field) raise_invalid(kNotFitted);
    const Points targets = extract_target_coordinates(a[0]);
    std::vector<modeling::Point3> pts(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) pts[i] = to_point(targets[i]);
    std::vector<double> values;
    {
        ReleaseGil nogil;
        values = modeling::evaluate_values(*field, pts);
    }
    const auto n = static_cast<Py_ssize_t>(values.size());
    // Null for the other engines, which is how the variance and gradient requests are told apart
    // below. It points into the field and is valid only while the shared pointer above lives.
    const auto* gp = std::get_if<modeling::SparseGp>(field.get());
    if (variance) {
        if (!gp) raise_invalid("only engine=\"gp\" has a variance");
        // The variance branch comes first, so a gp model asked for both is refused here, while
        // another engine asked for both gets the variance message.
        if (gradient) raise_invalid("engine=\"gp\" has no gradient");
        std::vector<double> var;
        {
            ReleaseGil nogil;
            var = modeling::evaluate_variances(*gp, pts);
        }
        // Array objects are made only now, after the block has ended, because creating them needs
        // the interpreter lock.
        Ref v = numpy_from_f64(std::move(values), {n});
        Ref s2 = numpy_from_f64(std::move(var), {n});
        return check(PyTuple_Pack(2, v.get(), s2.get()));
    }
    if (gradient) {
        if (gp) raise_invalid("engine=\"gp\" has no gradient");
        std::vector<modeling::Point3> grads;
        {
            ReleaseGil nogil;
            grads = modeling::evaluate_gradients(*field, pts);
        }
        std::vector<double> flat;
        flat.reserve(3 * grads.size());
        // Lays the gradients out row by row: target i fills places 3i to 3i+2, which the shape (n,
        // 3) reads back as row i.
        for (const auto& g : grads) flat.insert(flat.end(), g.begin(), g.end());
        Ref v = numpy_from_f64(std::move(values), {n});
        Ref g = numpy_from_f64(std::move(flat), {n, 3});
        return check(PyTuple_Pack(2, v.get(), g.get()));
    }
    return numpy_from_f64(std::move(values), {n});
}
constexpr EntryDef predict_def{
    "predict($self, targets, *, gradient=False, variance=False)\n--\n\n"
    "The field at the targets (points, a PointSet or a BlockModel's block\n"
    "centres). With `gradient`, the tuple (values, gradients), gradients of\n"
    "shape (n, 3); with `variance` (engine \"gp\" only), (values, variances).",
    &implicit_model_predict};

Ref implicit_model_isosurface(PyObject* self, const Args& a) {
    BorrowState::Shared hold(ImplicitModelClass::borrow(self));
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("model", a[0], "BlockModel");
    const core::BlockModel& model = downcast_block_model(a[0], "model");
    const double isovalue = a.given(1) ? to_f64(a[1], "isovalue") : 0.0;
    const bool closed = a.given(2) && to_bool(a[2], "closed");
    std::shared_ptr<const modeling::FittedField> field = value_of(self).field;
    if (!field) raise_invalid(kNotFitted);
    const core::BlockGrid& grid = model.grid();
    const std::uint64_t n = grid.cell_count();
    std::optional<std::vector<std::uint8_t>> mask;
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()))
        raise_invalid("isosurface needs a regular or masked BlockModel");
    // Cell values, padded nodes and their copy during extraction, the mask: sized by the grid.
    const double pad = closed ? 2.0 : 0.0;
    // Worked in doubles, so a huge grid cannot wrap around and pass as a small one. Each cell
    // counts 9 bytes, a double and a mask byte, and each node 16, two doubles. A closed surface
    // adds a layer of nodes on both sides of each axis: 100 x 100 x 50 cells give 102 x 102 x 52 =
    // 541008 nodes, and 4500000 + 8656128 = 13156128 bytes in all.
    const double nodes = (double(grid.count[0]) + pad) * (double(grid.count[1]) + pad) * (double(grid.count[2]) + pad);
    check_available_memory(double(n) * 9.0 + nodes * 16.0, "isosurface of " + std::to_string(n) + " cells");
    if (const auto* masked = std::get_if<core::MaskedLayout>(&model.layout())) {
        // The masked layout lists the cells that are present, so the mask starts at 0 and those
        // are set to 1. A regular model leaves the optional empty and passes a null mask below. It
        // is allocated after the memory check, which has already counted it.
        mask.emplace(n, std::uint8_t{0});
        for (std::uint64_t c : masked->index) (*mask)[c] = 1;
    }
    modeling::IsosurfaceMesh mesh;
    {
        ReleaseGil nogil;
        const std::vector<double> cells =
            modeling::evaluate_block_cells(*field, grid, mask ? &*mask : nullptr, closed);
        const modeling::SampledGrid sampled =
            modeling::sample_block_grid(grid.size, grid.count, cells, mask ? &*mask : nullptr, isovalue, closed);
        mesh = modeling::extract_isosurface(sampled, isovalue);
    }
    // The sampled grid knows only cell sizes and counts, so its vertices are in the block model's
    // own axes. They are rotated first and shifted second; the other order would rotate the origin
    // as well. With a quarter turn that sends x to y and origin (100, 200, 0), the vertex (1, 0,
    // 0) becomes (100, 201, 0).
    const core::Mat3 r = grid.rotation_matrix();
    std::vector<double> flat;
    flat.reserve(3 * mesh.vertices.size());
    for (const auto& v : mesh.vertices)
        for (int k = 0; k < 3; ++k)
            flat.push_back(r[3 * k] * v[0] + r[3 * k + 1] * v[1] + r[3 * k + 2] * v[2] + grid.origin[k]);
    std::vector<std::uint32_t> tris;
    tris.reserve(3 * mesh.triangles.size());
    for (const auto& t : mesh.triangles) tris.insert(tris.end(), t.begin(), t.end());
    core::Mesh out = mesh_from_flat_arrays(flat, tris);
    // The vertices are now in the block model's coordinates, so the mesh takes its reference
    // system and length unit from there.
    out.crs = model.crs;
    out.length_unit = model.length_unit;
    return new_mesh_object(std::move(out));
}
constexpr EntryDef isosurface_def{
    "isosurface($self, model, *, isovalue=0.0, closed=False)\n--\n\n"
    "The Mesh where the field equals `isovalue`, sampled at the block centres\n"
    "of `model` (regular or masked). Inside is above the isovalue; with\n"
    "`closed` the solid is capped on the model's faces and along its mask.",
    &implicit_model_isosurface};

Ref get_report(PyObject* self) {
    BorrowState::Shared hold(ImplicitModelClass::borrow(self));
    const auto& field = value_of(self).field;
    if (!field || std::holds_alternative<modeling::PotentialField>(*field)) return host_none();
    Ref d = check(PyDict_New());
    // PyDict_SetItemString takes its own reference to the value, so the Ref passed in still drops
    // its own when the lambda returns.
    auto put = [&](const char* key, Ref value) { check_status(PyDict_SetItemString(d.get(), key, value.get())); };
    if (const auto* gp = std::get_if<modeling::SparseGp>(field.get())) {
        put("status", host_text(modeling::gp_fit_status_name(gp->status)));
        put("iterations", host_u64(gp->iterations));
        put("elbo", host_float(gp->elbo));
        put("gradient_norm", host_float(gp->gradient_norm));
        put("inducing", host_u64(gp->inducing));
        put("observations", host_u64(gp->observations));
        put("signal_variance", host_float(gp->signal_variance));
        put("noise_variance", host_float(gp->noise_variance));
        Ref ls = check(PyList_New(3));
        // PyList_SetItem takes over the reference, even when it fails, hence the release; keeping
        // it in a Ref as well would drop it twice.
        for (Py_ssize_t i = 0; i < 3; ++i)
            check_status(PyList_SetItem(ls.get(), i, host_float(gp->lengthscales[static_cast<std::size_t>(i)]).release()));
        put("lengthscales", std::move(ls));
        return d;
    }
    // Neither a potential field nor a gp reaches this line, so an rbf field is expected. A further
    // kind of field would make std::get throw, so it needs its own branch above.
    const auto& rbf = std::get<modeling::RbfField>(*field);
    Ref solver = host_text(rbf.dense() ? "dense" : "partition of unity");
    Ref patches = host_u64(rbf.patches());
    check_status(PyDict_SetItemString(d.get(), "solver", solver.get()));
    check_status(PyDict_SetItemString(d.get(), "patches", patches.get()));
    return d;
}

PyObject* implicit_model_repr(PyObject* self) {
    return run_entry([&] {
        BorrowState::Shared hold(ImplicitModelClass::borrow(self));
        return host_text("ImplicitModel(engine=" + quoted_text(value_of(self).options.engine) + ")");
    });
}

// CPython finds the end of this table by the entry of nulls, and the type keeps pointing into it,
// so it has to have static lifetime. The same holds for the getset table below.
PyMethodDef implicit_model_methods[] = {
    method_def<fit_def>("fit"),
    method_def<predict_def>("predict"),
    method_def<isosurface_def>("isosurface"),
    StateMethods<ImplicitModelState>::state_method(),
    StateMethods<ImplicitModelState>::from_state_method(),
    StateMethods<ImplicitModelState>::to_parquet_method(),
    StateMethods<ImplicitModelState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef implicit_model_getset[] = {
    {"report", &getter<get_report>, nullptr,
     "Fit diagnostics: for engine \"rbf\" {\"solver\": \"dense\" or \"partition of\n"
     "unity\", \"patches\": number of local systems}; for engine \"gp\" the\n"
     "optimiser's status, iterations, elbo, gradient_norm, the inducing and\n"
     "observation counts, signal_variance, noise_variance and lengthscales;\n"
     "None before a fit and for engine \"kriging\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Used by fit and by the restoring of a stored model, so both accept the same constraints and fail
// in the same way.
void fit_implicit_model(ImplicitModelValue& model, std::vector<ImplicitConstraint> inputs) {
    const modeling::ConstraintSet set = modeling::constraint_set_from(inputs);
    modeling::check_constraint_set(set);
    // The parsed kernel is dropped: the call matters only for the error it can raise, which then
    // comes before the long fit and while the interpreter lock is held.
    if (model.options.engine == "rbf") modeling::parse_rbf_kernel(model.options.kernel);
    std::shared_ptr<const modeling::FittedField> field;
    {
        ReleaseGil nogil;
        field = std::make_shared<const modeling::FittedField>(modeling::fit_implicit_field(model.options, set));
    }
    // Nothing above has changed the model, and neither of these moves can throw, so the field and
    // the constraints it was fitted to change together or not at all.
    model.field = std::move(field);
    model.constraints = std::move(inputs);
}

// The first line is more than help text: implicit_model_new parses it for the argument names and
// their order.
const char* ImplicitModelClass::doc() {
    return "ImplicitModel(engine=\"rbf\", *, kernel=\"biharmonic\", variogram=None, degree=1, smoothing=0.0, "
           "rotation=None, ratios=None, patch=None)\n--\n\n"
           "Implicit scalar field fitted to samples, boundary picks and structural\n"
           "readings; its level sets are geological surfaces. The structural readings\n"
           "are planes and lineations.\n\n"
           "`engine`: \"rbf\" (radial basis functions), \"kriging\" (dual kriging with\n"
           "derivative data, needs `variogram`) or \"gp\". `kernel` (rbf):\n"
           "\"biharmonic\", \"triharmonic\" (needed for planes and lineations) or\n"
           "\"thin-plate\". `degree`: 0 a constant drift, otherwise linear.\n"
           "`smoothing` (rbf): ridge on every sample in units of the values' spread,\n"
           "0 interpolates. `rotation` (azimuth, dip, rake) and `ratios`\n"
           "(semi-major/major, minor/major) (rbf) set the anisotropy. `patch`\n"
           "(rbf): 0 one dense system, at least 10 the rows per local system of a\n"
           "partition of unity; None chooses by size.";
}

void ImplicitModelClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&implicit_model_new)});
    slots.push_back({Py_tp_methods, implicit_model_methods});
    slots.push_back({Py_tp_getset, implicit_model_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&implicit_model_repr)});
}

void add_class_implicit_model(PyObject* module) { ImplicitModelClass::add_to(module); }

}  // namespace orvanta::py
