/*
 * Binds multiple-point simulation from training images to Python. Construction loads the images
 * and builds the pattern model, fit optionally stores hard data beside it, and simulate turns its
 * arguments into plain C++ inputs, runs the engine without the GIL and wraps the summary. Whether
 * the model holds codes or values decides how hard data are checked and passed on, whether soft
 * probabilities are allowed and which summary class comes back. With several images, the labels
 * kept at construction stand in the order of the images, and target labels are translated into
 * those positions.
 */
#include "orvanta/py/simulation/snesim.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/shaped.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/snesim_state.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/snesim.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::py::sim {


namespace {

SnesimValue& snesim_value_of(PyObject* self) { return SnesimClass::value(self); }

// A null pointer is an argument left out and None is one switched off by the caller; both count as
// absent.
bool snesim_given(PyObject* o) { return o && o != Py_None; }

// Keeps three states apart: an empty result leaves the choice between codes and values to the
// loader, while True or False fixes it.
std::optional<bool> optional_bool(PyObject* o, const char* name) {
    if (!snesim_given(o)) return std::nullopt;
    return to_bool(o, name);
}

simulation::TrainingImage load_image(PyObject* model, const std::string& column, std::optional<bool> categorical) {
    return simulation::load_training_image(downcast_block_model(model, "ti"), column, categorical);
}

// The dict form of `ti`: one image per domain, in the dict's order.
void load_zone_images(PyObject* ti, std::optional<bool> categorical, std::vector<simulation::TrainingImage>& images,
                      std::vector<Label>& zones) {
    if (PyDict_Size(ti) == 0) raise_invalid("ti is an empty dict; give at least one training image");
    // PyDict_Items makes a list of its own, so the loop is unaffected if the dict changes while
    // keys are being converted. The pointers taken from it below are borrowed and stay valid as
    // long as `items` lives.
    Ref items = check(PyDict_Items(ti));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* pair = PyTuple_GetItem(item, 1);
        Label label = extract_present_label(key, "ti");
        // The order of the tests matters: items of the pair are looked at once it is known to be a
        // tuple of two. A list of two is refused.
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2 || !BlockModelClass::is_instance(PyTuple_GetItem(pair, 0)) ||
            !PyUnicode_Check(PyTuple_GetItem(pair, 1)))
            raise_invalid("ti[" + str_of(key) + "] must be a (BlockModel, column) pair");
        // Image and label are appended in the same pass, so position z in `zones` belongs to
        // position z in `images`; target_zones relies on this.
        images.push_back(load_image(PyTuple_GetItem(pair, 0), to_text(PyTuple_GetItem(pair, 1), "ti"), categorical));
        zones.push_back(std::move(label));
    }
}

PyObject* snesim_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(SnesimClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        // Starts from the defaults of SnesimOptions, and an omitted argument leaves them as they
        // are. The numbers shown in the signature of doc() must therefore agree with that struct.
        simulation::SnesimOptions o;
        std::optional<std::string> column;
        if (snesim_given(a[1])) column = to_text(a[1], "column");
        if (a.given(2)) o.template_size = to_u64(a[2], "template_size");
        if (a.given(3)) o.n_levels = to_u64(a[3], "n_levels");
        if (a.given(4)) {
            // Read at 64 bits and compared before narrowing; a plain cast would turn 4294967296
            // into 0.
            const std::uint64_t m = to_u64(a[4], "min_replicates");
            if (m > std::numeric_limits<std::uint32_t>::max())
                raise_argument_error("min_replicates", "out of range integral type conversion attempted",
                                     PyExc_OverflowError);
            o.min_replicates = static_cast<std::uint32_t>(m);
        }
        if (snesim_given(a[5])) o.target_proportions = to_f64_list(a[5], "target_proportions");
        if (a.given(6)) o.servo = to_f64(a[6], "servo");
        if (a.given(7)) o.angle_step = to_f64(a[7], "angle_step");
        const std::optional<bool> categorical = optional_bool(a[8], "categorical");
        if (snesim_given(a[9])) o.cutoffs = to_f64_list(a[9], "cutoffs");

        PyObject* ti = a[0];
        SnesimValue v;
        std::vector<simulation::TrainingImage> images;
        if (PyDict_Check(ti)) {
            if (column) raise_invalid("give column with one training image; a dict names each image's column");
            // An engaged `zones` marks a model with one image per domain, and simulate tests it to
            // decide whether domains are required or refused. A single image leaves it empty.
            v.zones.emplace();
            load_zone_images(ti, categorical, images, *v.zones);
        } else if (BlockModelClass::is_instance(ti)) {
            if (!column) raise_invalid("give the column of ti holding the codes");
            images.push_back(load_image(ti, *column, categorical));
        } else {
            raise_invalid("ti must be a BlockModel or a dict {domain: (BlockModel, column)}");
        }
        // The images and options are moved into the builder and must not be used afterwards.
        // Building here means later simulate calls share one model.
        v.model = simulation::build_snesim_model(std::move(images), std::move(o));
        return Ref::steal(SnesimClass::alloc_with(t, std::move(v)));
    });
}

Ref snesim_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(SnesimClass::borrow(self));
    SnesimValue& v = snesim_value_of(self);
    // `values` may be data or the name of a column of `coords`; both become one column object, so
    // the checks that follow do not care which was given.
    Ref column = resolve_column_argument(a[0], a[1], "values");
    std::vector<double> values = extract_finite_f64_vector(column.get(), "values");
    Points points = extract_finite_coordinates(a[0]);
    check_value_count(points.size(), values.size(), "values");
    // The last test that can refuse the data. The assignment below replaces points and values
    // together, so a failed fit keeps the earlier pair.
    check_snesim_hard_values(v.model, values);
    v.hard = HardData{std::move(points), std::move(values)};
    return Ref::borrow(self);
}
constexpr EntryDef snesim_fit_def{
    "fit($self, coords, values)\n--\n\n"
    "Takes hard data: `coords` (points, a PointSet or a BlockModel's block\n"
    "centres) and one finite value per location, or the name of a column of\n"
    "`coords`. With codes, every value must be a code of the training image.\n"
    "Replaces earlier hard data. Returns the simulator.",
    &snesim_fit};

// One zone index per target, from the domain labels at the targets.
std::vector<std::uint32_t> target_zones(const std::vector<Label>& zones, PyObject* labels, std::size_t n_targets) {
    const DomainCodes given_labels = encode_domain_labels(labels, n_targets, OneLabel::ForEveryItem);
    // Labels are matched by their JSON key. emplace keeps the first entry, so if two zones had the
    // same key the lower index would win.
    std::unordered_map<std::string, std::uint32_t> index;
    for (std::size_t z = 0; z < zones.size(); ++z) index.emplace(zones[z].json_key(), static_cast<std::uint32_t>(z));
    // Translates labels once and then looks codes up, instead of comparing text for every target.
    // With zones A, B, given labels B, A and codes 0, 0, 1, the map is 1, 0 and the result 1, 1,
    // 0.
    std::vector<std::uint32_t> map(given_labels.labels.size());
    for (std::size_t j = 0; j < map.size(); ++j) {
        const std::string key = given_labels.labels[j].json_key();
        auto it = index.find(key);
        // A label without an image is refused here, before any code is translated, so map[c] below
        // holds valid zone indices.
        if (it == index.end()) {
            std::string known;
            for (const Label& z : zones) known += (known.empty() ? "" : ", ") + z.json_key();
            raise_invalid("domain " + key + " has no training image; ti has " + known);
        }
        map[j] = it->second;
    }
    std::vector<std::uint32_t> out;
    out.reserve(given_labels.codes.size());
    for (std::uint32_t c : given_labels.codes) out.push_back(map[c]);
    return out;
}

std::vector<simulation::SnesimAnisotropy> anisotropy_at_targets(const estimation::LocalAnisotropy& field,
                                                                PyObject* targets) {
    const Points centres = extract_target_coordinates(targets);
    // The field is evaluated at the targets themselves, so the result has one entry per target in
    // target order, as the engine inputs expect.
    std::vector<estimation::Point3> at(centres.begin(), centres.end());
    const estimation::LocalAnisotropy local = field.at(at);
    std::vector<simulation::SnesimAnisotropy> out(local.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].angles = {local.angles[i][0], local.angles[i][1], local.angles[i][2]};
        out[i].ratios = local.ratios[i];
        // A field without scales leaves the vector empty; 1.0 then means no change of size, and
        // indexing the empty vector is avoided.
        out[i].scale = local.scales.empty() ? 1.0 : local.scales[i];
    }
    return out;
}

Ref snesim_simulate(PyObject* self, const Args& a) {
    // Shared, so several simulate calls may overlap while fit has to stay out. `model` and the
    // hard data are read by reference for the whole call and depend on this hold.
    BorrowState::Shared hold(SnesimClass::borrow(self));
    const SnesimValue& v = snesim_value_of(self);
    const simulation::SnesimModel& model = v.model;
    PyObject* targets = a[0];
    constexpr const char* kTargets = "SNESIM simulates on a regular or masked BlockModel";
    if (!BlockModelClass::is_instance(targets)) raise_invalid(kTargets);
    // Being a BlockModel is not enough: one that does not form a regular grid gives no lattice and
    // gets the same message as a wrong type.
    std::optional<simulation::TargetLattice> lattice = simulation::extract_regular_grid(downcast_block_model(targets, "targets"));
    if (!lattice) raise_invalid(kTargets);
    // Soft rows and domain labels are both measured against this number.
    const std::size_t n_targets = simulation::count_grid_targets(*lattice);
    const std::uint64_t n = a.given(1) ? to_u64(a[1], "n") : 100;
    const std::uint64_t seed = a.given(2) ? to_u64(a[2], "seed") : 0;
    const simulation::KeepSelection keep = extract_keep_selection(a.given(3) ? a[3] : nullptr);
    const bool categorical = snesim_is_categorical(model);

    // Two levels of absence: the outer optional is empty when `soft` was not given, an inner one
    // when a single target carries no information.
    std::optional<std::vector<std::optional<std::vector<double>>>> soft;
    if (snesim_given(a[4])) {
        if (!categorical) raise_invalid("soft probabilities need a categorical training image");
        soft = read_soft_probabilities(targets, a[4], n_targets, model.categories());
    }

    // An empty Ref means that neither `domains` nor `domain_column` was given, which is what the
    // two tests below rely on.
    Ref labels = resolve_target_domains_argument(targets, a.given(6) ? a[6] : nullptr, a.given(7) ? a[7] : nullptr);
    std::optional<std::vector<std::uint32_t>> zones;
    // Domains and a dict of images go together: either without the other is refused, since zone
    // indices would have nothing to point at or targets no image to use.
    if (!v.zones && labels)
        raise_invalid("domains pick a training image per domain; give ti as a dict {domain: (model, column)}");
    if (v.zones && !labels) raise_invalid("SNESIM has a training image per domain; give domains or domain_column");
    if (v.zones) zones = target_zones(*v.zones, labels.get(), n_targets);

    std::optional<std::vector<simulation::SnesimAnisotropy>> anisotropy;
    if (const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.given(5) ? a[5] : Py_None))
        anisotropy = anisotropy_at_targets(*field, targets);

    const std::uint64_t budget = memory_budget();

    // Both stay empty without hard data, and the run is then unconditioned. They are declared at
    // function level because the engine inputs refer to them until the run is over.
    std::vector<variogram::Point3> points;
    std::vector<std::uint64_t> codes;
    if (v.hard) {
        // Codes are filled for a categorical model only: a hard value of 3.0 becomes 3, while 1e20
        // becomes 18446744073709551615, which no training image has as a code.
        points.assign(v.hard->points.begin(), v.hard->points.end());
        // Checked in fit; a saturating conversion keeps a stray value out of range, never wrapped.
        if (categorical)
            for (double x : v.hard->values)
                codes.push_back(x <= 0 ? 0
                                : x >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(x));
    }
    simulation::SnesimInputs in;
    in.points = points;
    in.codes = codes;
    // Hard data reach the engine through one of two fields: `codes` for a categorical model or
    // `values` for a continuous one, with the other left empty.
    if (v.hard && !categorical) in.values = v.hard->values;
    // Spans over the locals above, not copies, so those optionals must not be reset or reassigned
    // before the engine returns.
    if (soft) in.soft = std::span<const std::optional<std::vector<double>>>(*soft);
    if (anisotropy) in.anisotropy = std::span<const simulation::SnesimAnisotropy>(*anisotropy);
    if (zones) in.zones = std::span<const std::uint32_t>(*zones);
    in.n = n;
    in.seed = seed;
    in.budget = budget;

    if (categorical) {
        CategoricalSummaryValue out;
        {
            // The inputs are C++ data by now, so the engine needs no Python object. The scope ends
            // before the summary is wrapped, since that step needs the GIL again.
            ReleaseGil nogil;
            out = simulation::simulate_snesim_categorical(model, *lattice, in, keep);
        }
        return new_categorical_summary_object(std::move(out));
    }
    SimulationSummaryValue out;
    // Just `keep` is set; the other summary options stay at their defaults, so simulate offers no
    // cutoffs or quantiles of its own.
    simulation::SummaryOptions options;
    options.keep = keep;
    {
        ReleaseGil nogil;
        out.data = simulation::simulate_snesim_continuous(model, *lattice, in, std::move(options));
    }
    return new_simulation_summary_object(std::move(out));
}
constexpr EntryDef snesim_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, keep=None, soft=None, anisotropy=None, domains=None, "
    "domain_column=None)\n--\n\n"
    "Draws `n` realizations on a regular or masked BlockModel and returns\n"
    "their summary: a CategoricalSummary for a training image of codes, a\n"
    "SimulationSummary for one of values. `soft`: k column names of\n"
    "`targets` or an (n_targets, k) array of probabilities (categories only;\n"
    "a row of NaN gives no information). `anisotropy`: a LocalAnisotropy\n"
    "rotating the template per target. `domains` or `domain_column` pick the\n"
    "training image of each target when `ti` was a dict.",
    &snesim_simulate};

// The shared borrow does not keep out a simulate running in another thread, so the cache has its
// own mutex, and the size is read under that lock.
Ref get_n_classes(PyObject* self) {
    BorrowState::Shared hold(SnesimClass::borrow(self));
    const auto& cache = snesim_value_of(self).model.tree_cache;
    std::lock_guard lock(cache->mutex);
    return host_u64(cache->entries.size());
}

Ref snesim_get_categorical(PyObject* self) {
    BorrowState::Shared hold(SnesimClass::borrow(self));
    return host_bool(snesim_is_categorical(snesim_value_of(self).model));
}

// `fitted` tells whether hard data are stored; false does not prevent simulate, which can run
// without them.
PyObject* snesim_repr(PyObject* self) {
    return run_entry([&] {
        BorrowState::Shared hold(SnesimClass::borrow(self));
        const SnesimValue& v = snesim_value_of(self);
        return host_text("SNESIM(template_size=" + std::to_string(v.model.options.template_size) +
                                ", n_levels=" + std::to_string(v.model.options.n_levels) +
                                ", categorical=" + (snesim_is_categorical(v.model) ? "true" : "false") +
                                ", fitted=" + (v.hard ? "true" : "false") + ")");
    });
}

PyMethodDef snesim_methods[] = {
    StateMethods<SnesimState>::to_parquet_method(),
    StateMethods<SnesimState>::from_parquet_method(),
    StateMethods<SnesimState>::state_method(),
    StateMethods<SnesimState>::from_state_method(),
    method_def<snesim_fit_def>("fit"),
    method_def<snesim_simulate_def>("simulate"),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only, so assigning to them from Python raises an
// AttributeError.
PyGetSetDef snesim_getset[] = {
    {"n_classes", &getter<get_n_classes>, nullptr,
     "Template classes whose search trees the last simulate used; 0 before any.", nullptr},
    {"categorical", &getter<snesim_get_categorical>, nullptr, "Whether the training images hold codes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The model carries a continuous part when its images hold values, so the absence of that part is
// the test for codes. fit, simulate and the repr all ask here.
bool snesim_is_categorical(const simulation::SnesimModel& model) { return !model.continuous.has_value(); }

// Continuous models accept any value at this point. With k = 3 the values 0, 1 and 2 pass, while
// -1, 2.5 and 3 are refused. The condition is negated as a whole so that NaN, for which each
// comparison is false, is refused too.
void check_snesim_hard_values(const simulation::SnesimModel& model, const std::vector<double>& values) {
    if (!snesim_is_categorical(model)) return;
    const std::uint64_t k = model.categories();
    for (double x : values)
        if (!(x >= 0 && x == std::trunc(x) && x < static_cast<double>(k)))
            raise_invalid("category " + plain_number(x) + " is not in the training image, whose codes are 0 to " +
                          std::to_string(k - 1));
}

// Reads either column names or a numeric matrix into one table of targets by categories, and both
// forms then go through the same shape test and conversion.
std::vector<std::optional<std::vector<double>>> read_soft_probabilities(PyObject* targets, PyObject* soft,
                                                                        std::size_t n_targets, std::size_t k) {
    RowMatrix rows;
    bool named = false;
    // Any sequence of texts names columns (a list, a tuple, an array of texts); the first item decides
    // before a long numeric array is walked.
    Py_ssize_t m = -1;
    // str and bytes are sequences as well and would be walked item by item; they skip this step
    // and are left to the matrix reader.
    if (!PyUnicode_Check(soft) && !PyBytes_Check(soft) && PySequence_Check(soft)) {
        // A length that claims more items than memory holds is refused before the first is read.
        check_buffer_fits(soft);
        m = PySequence_Size(soft);
        // A failing length is not an error yet: the exception is dropped and `m` stays negative,
        // so the matrix reader gets to judge the object.
        if (m < 0) PyErr_Clear();
    }
    // An empty sequence counts as a list of no names, so the caller is told how many columns to
    // give rather than getting a message about matrix shape.
    bool texts = m == 0;
    if (m > 0) {
        Ref first = Ref::steal(PySequence_GetItem(soft, 0));
        // An object that cannot give its first item is passed to the matrix reader with no
        // exception left pending.
        if (!first) PyErr_Clear();
        texts = first && PyUnicode_Check(first.get());
    }
    if (texts) {
        std::vector<Ref> items;
        named = true;
        for (Py_ssize_t j = 0; j < m && named; ++j) {
            items.push_back(check(PySequence_GetItem(soft, j)));
            // The first item that is not text ends the loop with `named` false, so a mixed
            // sequence such as a name followed by 0.5 is read as a matrix instead.
            named = PyUnicode_Check(items.back().get());
        }
        if (named) {
            if (static_cast<std::size_t>(m) != k)
                raise_invalid("soft names " + std::to_string(m) + " columns; give " + std::to_string(k) +
                              ", one per category in code order");
            std::vector<std::vector<double>> columns;
            for (const Ref& item : items) {
                const std::string name = to_text(item.get(), "soft");
                Ref column = lookup_named_column(targets, name, "soft");
                columns.push_back(extract_f64_vector(column.get(), "soft"));
                // Checked before the transpose, which indexes columns[j][i] for every target and
                // would read past the end of a short column.
                check_value_count(n_targets, columns.back().size(), "soft");
            }
            rows.assign(n_targets, std::vector<double>(k));
            // Names give one vector per category, while the conversion wants one row per target,
            // so entry i of column j moves to rows[i][j].
            for (std::size_t i = 0; i < n_targets; ++i)
                for (std::size_t j = 0; j < k; ++j) rows[i][j] = columns[j][i];
        }
    }
    if (!named) rows = extract_f64_matrix(soft, "soft");
    // Width is tested for each row because rows of a nested list may differ. For 2 targets and 3
    // categories, two rows of 3 pass, while three rows of 2 fail on the row count.
    bool shaped = rows.size() == n_targets;
    for (const auto& r : rows) shaped = shaped && r.size() == k;
    if (!shaped)
        raise_invalid("soft must have shape (" + std::to_string(n_targets) + ", " + std::to_string(k) +
                      "): one row per target, one column per category");
    return rows_to_soft_probabilities(std::move(rows), k);
}

// The first line is also the signature that snesim_new parses, so its order fixes the indices 0 to
// 9 used there.
const char* SnesimClass::doc() {
    return "SNESIM(ti, column=None, *, template_size=40, n_levels=3, min_replicates=10, target_proportions=None, "
           "servo=0.5, angle_step=10.0, categorical=None, cutoffs=None)\n--\n\n"
           "Multiple-point simulator built from the patterns of a training image:\n"
           "`column` of the regular or masked BlockModel `ti`, or a dict\n"
           "{domain: (BlockModel, column)} with one image per domain.\n\n"
           "`categorical`: True reads the column as codes 0 to 254, False as values,\n"
           "None as codes when it can. Values are cut into classes at `cutoffs`\n"
           "(default: their quartiles). `template_size` cells are read around each\n"
           "node on `n_levels` coarser grids; a data event needs `min_replicates`\n"
           "matches; `servo` in [0, 1) steers towards `target_proportions`;\n"
           "local angles are rounded to `angle_step` degrees.";
}

// The type keeps pointers into these tables, which is why they are static arrays and not built
// here.
void SnesimClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&snesim_new)});
    slots.push_back({Py_tp_methods, snesim_methods});
    slots.push_back({Py_tp_getset, snesim_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&snesim_repr)});
}

}  // namespace orvanta::py::sim
