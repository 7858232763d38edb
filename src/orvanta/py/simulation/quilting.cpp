/*
 * Exposes image quilting to Python: the constructor loads a training image from a block model, and
 * `simulate` pastes its patches onto a target grid. `fit` is optional and only adds hard data, so
 * a simulator without it draws unconditioned by samples. At each run a patch catalogue is built
 * from the image, the target lattice and the hard data, then passed through the checks for soft
 * probabilities and the secondary variable when those are given. Python objects are read while the
 * interpreter lock is held, and the loading, catalogue and drawing steps run with it released.
 * Whether the image holds codes or values decides which kind of summary comes back.
 */
#include "orvanta/py/simulation/quilting.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/quilting_state.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/simulation/lattice.hpp"

namespace orvanta::py::sim {


namespace {

// The constructor sets an image, but `fit` and `simulate` still test the pointer before following
// it.
constexpr const char* kNoImage = "no training image";

QuiltingValue& quilting_value_of(PyObject* self) { return ImageQuiltingClass::value(self); }

bool quilting_given(PyObject* o) { return o && o != Py_None; }

// A count that is a Python integer (not a bool) and fits 64 bits unsigned.
bool read_count(PyObject* o, std::string_view name, std::uint64_t& out) {
    // A null index and a number outside the range both return false and leave `out` untouched; the
    // caller chooses the message.
    Ref index = try_whole_number(o, name);
    const auto v = index ? fitting_u64(index.get()) : std::nullopt;
    if (v) out = *v;
    return v.has_value();
}

// One count for all three axes, or exactly three counts.
simulation::Size3 extract_axis_triple(PyObject* o, const char* name) {
    const std::string message = std::string(name) + " must be an int or three ints";
    // Bytes would be read as their character codes, a masked array without its mask.
    check_real_numbers(o, name, "whole numbers");
    std::uint64_t c = 0;
    // A single 16 becomes {16, 16, 16}.
    if (read_count(o, name, c)) return {c, c, c};
    // Text and bytes of length three would satisfy the sequence tests, so they are excluded by
    // type. A failing length call returns -1, which is not 3, and the error it sets is cleared in
    // favour of the message.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o) || PySequence_Size(o) != 3) {
        PyErr_Clear();
        raise_invalid(message);
    }
    simulation::Size3 out{};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // The new reference may be null if the sequence fails to give the item; that case shares
        // the refusal below, again with Python's error cleared.
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item || !read_count(item.get(), name, out[static_cast<std::size_t>(i)])) {
            PyErr_Clear();
            raise_invalid(message);
        }
    }
    return out;
}

PyObject* quilting_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // Built once from the docstring's first line, which fixes the positions below: 2
        // patch_size, 3 overlap, 4 n_best, 5 data_weight, 6 categorical, 7 secondary, 8
        // secondary_weight, 9 soft_weight.
        static const Signature sig = Signature::parse(ImageQuiltingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!BlockModelClass::is_instance(a[0])) raise_argument_type("ti", a[0], "BlockModel");
        const std::string column = to_text(a[1], "column");
        QuiltingValue v;
        simulation::QuiltingOptions& o = v.options;
        // An option left out keeps the value QuiltingOptions starts with. The default shown in the
        // docstring is not applied here, so the two have to be changed together.
        if (a.given(4)) o.n_best = to_u64(a[4], "n_best");
        if (a.given(5)) o.data_weight = to_f64(a[5], "data_weight");
        // Three states: True and False force the reading, and an empty value leaves the choice
        // between codes and values to the loader.
        std::optional<bool> categorical;
        if (quilting_given(a[6])) categorical = to_bool(a[6], "categorical");
        if (quilting_given(a[7])) v.secondary = to_text(a[7], "secondary");
        if (a.given(8)) o.secondary_weight = to_f64(a[8], "secondary_weight");
        if (a.given(9)) o.soft_weight = to_f64(a[9], "soft_weight");
        o.patch_size =
            quilting_given(a[2]) ? extract_axis_triple(a[2], "patch_size") : simulation::Size3{40, 40, 40};
        // Stays unset when absent, because its default depends on the patch and is not a fixed
        // count.
        if (quilting_given(a[3])) o.overlap = extract_axis_triple(a[3], "overlap");

        const core::BlockModel& ti = downcast_block_model(a[0], "ti");
        {
            // Everything read from Python arguments has been converted by now. The block model is
            // used through a native reference, and the argument tuple keeps its owner alive while
            // the lock is released.
            ReleaseGil nogil;
            v.image = std::make_shared<const simulation::TrainingImage>(
                simulation::load_training_image(ti, column, categorical));
            // The secondary is read as continuous whatever the main column holds, so `categorical`
            // has no bearing on it.
            if (v.secondary)
                v.secondary_image = std::make_shared<const simulation::TrainingImage>(
                    simulation::load_continuous_training_image(ti, *v.secondary));
        }
        // Runs after the images are loaded, so a bad column is reported before a bad option.
        simulation::check_quilting_options(o);
        // These copies let the `categorical` property and the repr answer without following the
        // image pointer.
        v.categorical = v.image->is_categorical();
        v.ti_dims = v.image->dims;
        return Ref::steal(ImageQuiltingClass::alloc_with(t, std::move(v)));
    });
}

// The world-coordinate records the catalogue places on the targets.
std::vector<std::array<double, 4>> hard_records(const std::optional<HardData>& hard) {
    std::vector<std::array<double, 4>> out;
    // Without a fit the list is empty, and the catalogue is built with no hard data to honour.
    if (!hard) return out;
    out.reserve(hard->values.size());
    for (std::size_t i = 0; i < hard->values.size(); ++i)
        out.push_back({hard->points[i][0], hard->points[i][1], hard->points[i][2], hard->values[i]});
    return out;
}

Ref quilting_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(ImageQuiltingClass::borrow(self));
    QuiltingValue& v = quilting_value_of(self);
    Ref column = resolve_column_argument(a[0], a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(column.get(), "values");
    SampleLocations loc = read_sample_locations(a[0], "values", values.size(), nullptr, nullptr);
    // `kept` applies to the values the same choice the points went through, so both stay aligned.
    // If the second of the values 1.0, 2.0, 3.0 repeats the first location, 1.0 and 3.0 remain.
    HardData hard{std::move(loc.points), take_values_at(std::vector<double>(values), loc.kept)};
    if (!v.image) raise_invalid(kNoImage);
    // A one-block lattice runs the catalogue's checks of the data without placing them anywhere.
    simulation::TargetLattice unit;
    (void)simulation::build_patch_catalogue(*v.image, unit, hard_records(hard), v.options);
    // Stored only after the catalogue has accepted the data; a refusal leaves the earlier hard
    // data in force.
    v.hard = std::move(hard);
    return Ref::borrow(self);
}
constexpr EntryDef quilting_fit_def{
    "fit($self, coords, values)\n--\n\n"
    "Takes hard data: `coords` (points, a PointSet or a BlockModel's block\n"
    "centres) and one finite value per location, or the name of a column of\n"
    "`coords`. Of several data at one location only the first is kept, with\n"
    "a warning. Replaces earlier hard data. Returns the simulator.",
    &quilting_fit};

Ref quilting_simulate(PyObject* self, const Args& a) {
    // Other threads may simulate at the same time, but a `fit` cannot replace the hard data while
    // this run has the lock released.
    BorrowState::Shared hold(ImageQuiltingClass::borrow(self));
    const QuiltingValue& v = quilting_value_of(self);
    PyObject* targets = a[0];
    if (!BlockModelClass::is_instance(targets)) raise_invalid("targets must be a BlockModel");
    std::optional<simulation::TargetLattice> lattice = simulation::extract_regular_grid(downcast_block_model(targets, "targets"));
    // An empty lattice means the block model has no regular grid to paste patches on.
    if (!lattice) raise_invalid("targets must be a regular or masked BlockModel");
    const std::size_t n_targets = simulation::count_grid_targets(*lattice);
    const std::uint64_t n = a.given(1) ? to_u64(a[1], "n") : 100;
    const std::uint64_t seed = a.given(2) ? to_u64(a[2], "seed") : 0;

    std::optional<std::vector<std::optional<std::vector<double>>>> soft;
    if (quilting_given(a[4])) {
        // The width expected of `soft` is the number of categories in the image, which an image of
        // values does not have.
        if (!v.categorical) raise_invalid("soft probabilities need a categorical training image");
        if (!v.image) raise_invalid(kNoImage);
        soft = read_soft_probabilities(targets, a[4], n_targets, v.image->proportions.size());
    }
    // The comparison is true when exactly one side has a secondary. Past it, a secondary at the
    // targets implies `v.secondary`, and the constructor loads `secondary_image` together with
    // that name.
    if (quilting_given(a[5]) != v.secondary.has_value())
        raise_invalid(
            "give secondary both to ImageQuilting, as a column of the training image, and to simulate, at the "
            "targets, or to neither");
    std::optional<std::vector<std::optional<double>>> secondary;
    if (quilting_given(a[5])) {
        Ref column = resolve_column_argument(targets, a[5], "secondary");
        const std::vector<double> values = extract_f64_vector(column.get(), "secondary");
        check_value_count(n_targets, values.size(), "secondary");
        secondary.emplace();
        secondary->reserve(values.size());
        // NaN becomes an empty entry, meaning unknown at that target: 1.5, NaN, 2.0 turn into 1.5,
        // nothing, 2.0.
        for (double x : values) secondary->push_back(std::isnan(x) ? std::nullopt : std::optional<double>(x));
    }
    const std::vector<std::array<double, 4>> hard = hard_records(v.hard);
    if (!v.image) raise_invalid(kNoImage);

    simulation::QuiltingSetup setup;
    {
        ReleaseGil nogil;
        // The catalogue has to exist first, since both later checks take the setup by move and
        // hand it back with their data added.
        setup = simulation::build_patch_catalogue(*v.image, *lattice, hard, v.options);
        if (soft) setup = simulation::check_soft_probabilities(std::move(setup), *soft);
        if (secondary)
            setup = simulation::check_secondary_training_image(std::move(setup), *v.secondary_image, *secondary);
    }
    // Reads a Python object, so it waits until the lock is held again.
    const simulation::KeepSelection keep = extract_keep_selection(a.given(3) ? a[3] : nullptr);
    // The branches differ in the engine call and in the summary type; both draw from the same
    // setup with the same n, seed and kept realizations.
    if (v.categorical) {
        CategoricalSummaryValue out;
        {
            ReleaseGil nogil;
            out = simulation::run_categorical_simulation_quilting(setup, n, seed, keep, std::nullopt);
        }
        return new_categorical_summary_object(std::move(out));
    }
    SimulationSummaryValue out;
    simulation::SummaryOptions options;
    options.keep = keep;
    {
        ReleaseGil nogil;
        out.data = simulation::run_continuous_simulation_quilting(setup, n, seed, std::move(options), {});
    }
    return new_simulation_summary_object(std::move(out));
}
constexpr EntryDef quilting_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, keep=None, soft=None, secondary=None)\n--\n\n"
    "Draws `n` realizations on a regular or masked BlockModel and returns\n"
    "their summary: a CategoricalSummary for a training image of codes, a\n"
    "SimulationSummary for one of values. `soft`: k column names of\n"
    "`targets` or an (n_targets, k) array of probabilities (codes only; a row\n"
    "of NaN gives no information). `secondary`: the secondary variable at the\n"
    "targets (a column name or one value per target, NaN unknown), given\n"
    "exactly when the simulator was built with one.",
    &quilting_simulate};

Ref get_categorical(PyObject* self) {
    BorrowState::Shared hold(ImageQuiltingClass::borrow(self));
    return host_bool(quilting_value_of(self).categorical);
}

std::string count_list(const simulation::Size3& c) {
    return "[" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + "]";
}

PyObject* quilting_repr(PyObject* self) {
    return run_entry([&] {
        BorrowState::Shared hold(ImageQuiltingClass::borrow(self));
        const QuiltingValue& v = quilting_value_of(self);
        // `fitted` tells whether hard data are present, not whether `simulate` can run, as it also
        // works without them.
        return host_text("ImageQuilting(ti=" + count_list(v.ti_dims) +
                                ", categorical=" + (v.categorical ? "true" : "false") +
                                ", patch_size=" + count_list(v.options.patch_size) +
                                ", n_best=" + std::to_string(v.options.n_best) +
                                ", fitted=" + (v.hard ? "true" : "false") + ")");
    });
}

// CPython keeps pointers into this table after the type is made, so it needs static storage, and
// it reads up to the all-null entry.
PyMethodDef quilting_methods[] = {
    StateMethods<ImageQuiltingState>::to_parquet_method(),
    StateMethods<ImageQuiltingState>::from_parquet_method(),
    StateMethods<ImageQuiltingState>::state_method(),
    StateMethods<ImageQuiltingState>::from_state_method(),
    method_def<quilting_fit_def>("fit"),
    method_def<quilting_simulate_def>("simulate"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef quilting_getset[] = {
    {"categorical", &getter<get_categorical>, nullptr, "Whether the training image holds codes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The text before the `--` line is parsed by `quilting_new`, so a change to the arguments there
// shifts the positions that function reads.
const char* ImageQuiltingClass::doc() {
    return "ImageQuilting(ti, column, *, patch_size=None, overlap=None, n_best=10, data_weight=5.0, "
           "categorical=None, secondary=None, secondary_weight=1.0, soft_weight=1.0)\n--\n\n"
           "Image-quilting simulator: realizations are pasted together from patches\n"
           "of the training image `column` of the regular or masked BlockModel `ti`.\n\n"
           "`patch_size` and `overlap`: one count for every axis or three counts\n"
           "(default 40 cells, and a sixth of the patch). A patch is drawn among the\n"
           "`n_best` cheapest positions; `data_weight`, `soft_weight` and\n"
           "`secondary_weight` weigh hard data, soft probabilities and the\n"
           "`secondary` column of `ti` against the overlap error. `categorical`:\n"
           "True reads codes, False values, None codes when it can.";
}

void ImageQuiltingClass::add_slots(std::vector<PyType_Slot>& slots) {
    // The casts here and for the repr switch off type checking; both functions must keep the
    // signatures CPython calls them with.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&quilting_new)});
    slots.push_back({Py_tp_methods, quilting_methods});
    slots.push_back({Py_tp_getset, quilting_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&quilting_repr)});
}

}  // namespace orvanta::py::sim
