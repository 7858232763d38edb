// A test-only extension module driving the conditioning-data record of the simulators before their
// classes exist: columns are read back into a record, which is written out again as columns.
#include <Python.h>

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/summary_rows.hpp"
#include "orvanta/simulation/summary_runs.hpp"

namespace orvanta::py {
namespace {

// Both 0 and 2^64 - 1, the error value of PyLong_AsUnsignedLongLong, are legal counts, so the
// pending exception is what marks a failure. A negative int, an int above 2^64 - 1 or a non-int
// has already set the Python error, and PythonErrorSet carries it out.
std::uint64_t count_argument(PyObject* o) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return v;
}

// Gives a list of (name, values) pairs in the order of `out`, so a repeated name stays visible
// where a dict would drop it. PyList_Append takes a reference of its own, so the Refs made here
// can let go of theirs at the end of their scope.
Ref columns_to_python(const sim::SampleColumns& out) {
    Ref list = check(PyList_New(0));
    for (const auto& [name, values] : out) {
        Ref items = check(PyList_New(0));
        for (const auto& v : values) {
            // A missing value becomes None, while a NaN that is present stays a float, so the two
            // remain distinct in the output.
            Ref item = v ? check(PyFloat_FromDouble(*v)) : Ref::borrow(Py_None);
            check_status(PyList_Append(items.get(), item.get()));
        }
        // The length is passed explicitly, so a zero byte inside the name does not end the key
        // early.
        Ref key = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        Ref pair = check(PyTuple_Pack(2, key.get(), items.get()));
        check_status(PyList_Append(list.get(), pair.get()));
    }
    return list;
}

// The record's columns and its labels as JSON keys (None without domains).
Ref read_samples_body(PyObject*, const Args& a) {
    // The braces take the first eight arguments in the order of the signature in read_samples_def,
    // so a change of order there must be matched here.
    sim::SampleArguments args{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
    // With `classes` left at None the reader is given 10.
    const std::uint64_t classes = a.optional(8) ? count_argument(a[8]) : 10;
    const sim::ReadSamples r = sim::read_simulation_samples(args, classes, nullptr);
    Ref cols = columns_to_python(sim::conditioning_data_columns(r.samples));
    // None stands for a record without labels and a list for one that has them, even if that list
    // is empty, so the list is created once `r.labels` is known to be set.
    Ref labels = Ref::borrow(Py_None);
    if (r.labels) {
        labels = check(PyList_New(0));
        for (const Label& l : *r.labels) {
            const std::string k = l.json_key();
            Ref item = check(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
            check_status(PyList_Append(labels.get(), item.get()));
        }
    }
    return check(PyTuple_Pack(2, cols.get(), labels.get()));
}
constexpr EntryDef read_samples_def{
    "read_samples(coords, values, *, weights=None, holes=None, trend=None, domains=None, domain_column=None, "
    "secondary=None, classes=None)\n--\n\n",
    &read_samples_body};

// Fits labels from `fitted` (a sequence or None) and maps `targets` onto them under "simulate".
Ref match_domains_body(PyObject*, const Args& a) {
    // Stays empty when `fitted` is None, which match_target_domains receives as no labels at all
    // rather than as a list of length zero.
    std::optional<std::vector<Label>> labels;
    if (a.optional(0)) {
        const auto n = static_cast<std::size_t>(PyObject_Length(a[0]));
        labels = encode_domain_labels(a[0], n, OneLabel::Refused).labels;
    }
    const auto codes = sim::match_target_domains(labels, a[1], count_argument(a[2]), "simulate");
    // An absent result becomes None, which a caller can tell from a list without entries.
    if (!codes) return Ref::borrow(Py_None);
    Ref list = check(PyList_New(0));
    for (std::uint32_t c : *codes) {
        Ref item = check(PyLong_FromUnsignedLong(c));
        check_status(PyList_Append(list.get(), item.get()));
    }
    return list;
}
constexpr EntryDef match_domains_def{"match_domains(fitted, targets, count)\n--\n\n", &match_domains_body};

// NaN and infinities pass through as ordinary Python floats, so undefined entries of a summary
// reach the caller as they are.
Ref f64_list(const std::vector<double>& v) {
    Ref list = check(PyList_New(0));
    for (double x : v) {
        Ref item = check(PyFloat_FromDouble(x));
        check_status(PyList_Append(list.get(), item.get()));
    }
    return list;
}

// Elements widen to unsigned long long, so one body serves the unsigned types up to 64 bits. A
// signed type would compile too, but a negative element would wrap to a huge number.
template <class T>
Ref u64_list(const std::vector<T>& v) {
    Ref list = check(PyList_New(0));
    for (T x : v) {
        Ref item = check(PyLong_FromUnsignedLongLong(x));
        check_status(PyList_Append(list.get(), item.get()));
    }
    return list;
}

// ("none" | "all" | "indices", indices)
Ref keep_body(PyObject*, const Args& a) {
    using K = simulation::KeepSelection::Kind;
    // The kind and the index list are both packed whatever the selection is, so the caller can
    // unpack two items without looking at the kind first.
    const simulation::KeepSelection k = sim::extract_keep_selection(a[0]);
    const char* kind = k.kind == K::None ? "none" : k.kind == K::All ? "all" : "indices";
    Ref name = check(PyUnicode_FromString(kind));
    Ref indices = u64_list(k.indices);
    return check(PyTuple_Pack(2, name.get(), indices.get()));
}
constexpr EntryDef keep_def{"keep_selection(keep)\n--\n\n", &keep_body};

// Rows of target domain codes for labels fitted from `fitted` (a sequence or None).
Ref target_domains_body(PyObject*, const Args& a) {
    std::optional<std::vector<Label>> labels;
    if (a.optional(0)) {
        const auto n = static_cast<std::size_t>(PyObject_Length(a[0]));
        labels = encode_domain_labels(a[0], n, OneLabel::Refused).labels;
    }
    // The two ways of naming domains are merged into one object before any codes are read. `obj`
    // holds the reference while target_domain_codes works on the bare pointer, so it must stay a
    // named local.
    Ref obj = sim::resolve_target_domains_argument(a[1], a.optional(2) ? a[2] : nullptr, a.optional(3) ? a[3] : nullptr);
    const auto rows = sim::target_domain_codes(labels, count_argument(a[4]), obj.get(), count_argument(a[5]));
    if (!rows) return Ref::borrow(Py_None);
    Ref list = check(PyList_New(0));
    // The row list is a temporary that lives until the end of the statement; by then PyList_Append
    // holds its own reference, so the row survives in `list`.
    for (const auto& r : *rows) check_status(PyList_Append(list.get(), u64_list(r).get()));
    return list;
}
constexpr EntryDef target_domains_def{
    "target_domains(fitted, targets, domains, domain_column, count, n)\n--\n\n", &target_domains_body};

// The first argument is reduced to a bool by Python truth, so 1 works as well as True. An absent
// trend comes back as None, not as an empty list.
Ref trend_body(PyObject*, const Args& a) {
    const auto v = sim::trend_at_targets(PyObject_IsTrue(a[0]) == 1, a[1], count_argument(a[2]),
                                         a.optional(3) ? a[3] : nullptr);
    return v ? f64_list(*v) : Ref::borrow(Py_None);
}
constexpr EntryDef trend_def{"trend_at_targets(fitted, targets, count, trend)\n--\n\n", &trend_body};

// Follows the pattern of trend_body, except that the result is a list of float lists, one per row
// the reader returns.
Ref secondary_body(PyObject*, const Args& a) {
    const auto rows = sim::secondary_at_targets(PyObject_IsTrue(a[0]) == 1, a[1], count_argument(a[2]),
                                                count_argument(a[3]), a.optional(4) ? a[4] : nullptr);
    if (!rows) return Ref::borrow(Py_None);
    Ref list = check(PyList_New(0));
    for (const auto& r : *rows) check_status(PyList_Append(list.get(), f64_list(r).get()));
    return list;
}
constexpr EntryDef secondary_def{"secondary_at_targets(fitted, targets, count, n, secondary)\n--\n\n",
                                 &secondary_body};

// Exposes the function from which snesim_simulate takes the budget it hands to the engine.
Ref budget_body(PyObject*, const Args&) { return check(PyLong_FromUnsignedLongLong(sim::memory_budget())); }
constexpr EntryDef budget_def{"memory_budget()\n--\n\n", &budget_body};

// (group number of each row or None, labels by group number)
Ref group_labels_body(PyObject*, const Args& a) {
    // Rows hold positions in the `labels` list built below. A row without a group becomes None
    // instead of a number, so no group number has to be reserved for it.
    const sim::GroupLabels g = sim::read_group_labels(a[0], a[1], count_argument(a[2]));
    Ref rows = check(PyList_New(0));
    for (const auto& r : g.rows) {
        Ref item = r ? check(PyLong_FromUnsignedLongLong(*r)) : Ref::borrow(Py_None);
        check_status(PyList_Append(rows.get(), item.get()));
    }
    Ref labels = check(PyList_New(0));
    // Labels go out as label_to_python makes them, whereas read_samples_body gives their JSON
    // keys; tests of the two compare against different forms.
    for (const Label& l : g.labels) check_status(PyList_Append(labels.get(), sim::label_to_python(l).get()));
    return check(PyTuple_Pack(2, rows.get(), labels.get()));
}
constexpr EntryDef group_labels_def{"group_labels(base, groups, count)\n--\n\n", &group_labels_body};

// Turns columns into a record with conditioning_data_from_columns and straight back with
// conditioning_data_columns, so input and output can be compared. The absence of columns is
// refused before anything is dereferenced.
Ref round_trip_body(PyObject*, const Args& a) {
    const std::optional<StateColumns> columns = extract_state_columns(a[0]);
    if (!columns) raise_invalid("columns are required");
    const std::uint64_t classes = count_argument(a[1]);
    // An omitted `labels` leaves this empty, which conditioning_data_from_columns can tell from a
    // count of 0.
    std::optional<std::size_t> labels;
    if (a.optional(2)) labels = static_cast<std::size_t>(count_argument(a[2]));
    const sim::SimulationSamples s = sim::conditioning_data_from_columns(*columns, classes, labels);
    return columns_to_python(sim::conditioning_data_columns(s));
}
constexpr EntryDef round_trip_def{"conditioning_round_trip(columns, classes, labels=None)\n--\n\n",
                                  &round_trip_body};

// Rows are converted one by one and may differ in length; no rectangular shape is assumed or
// checked.
Ref f64_rows(const std::vector<std::vector<double>>& rows) {
    Ref list = check(PyList_New(0));
    for (const auto& r : rows) check_status(PyList_Append(list.get(), f64_list(r).get()));
    return list;
}

// PyDict_SetItemString does not steal the value. Taking the Ref by value means a fresh object can
// be passed in directly, and the local reference is dropped on return once the dict has its own.
void put(PyObject* d, const char* key, Ref value) { check_status(PyDict_SetItemString(d, key, value.get())); }

// PySequence_Fast accepts any iterable and hands back a list or tuple, so a generator works as
// well as a list. The result is a copy that no longer depends on the Python object.
std::vector<double> f64_items(PyObject* o) {
    std::vector<double> out;
    Ref seq = check(PySequence_Fast(o, "expected a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
        Ref item = check(PySequence_GetItem(seq.get(), i));
        const double v = PyFloat_AsDouble(item.get());
        // -1.0 is both an ordinary value and the error return, so the exception is looked for just
        // in that case.
        if (v == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
        out.push_back(v);
    }
    return out;
}

// The engine's continuous summary of fixed realizations (rows of `realizations`), as a dict of its
// members; with `tonnes`, grade-tonnage sums over `grade_tonnage_cutoffs` by `categories` codes.
Ref continuous_summary_body(PyObject*, const Args& a) {
    // Realizations are copied out of Python first, because the engine later asks for them by
    // number through the callback.
    std::vector<std::vector<double>> rows;
    Ref seq = check(PySequence_Fast(a[0], "expected a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
        Ref item = check(PySequence_GetItem(seq.get(), i));
        rows.push_back(f64_items(item.get()));
    }
    simulation::SummaryOptions o;
    o.cutoffs = f64_items(a[1]);
    o.quantiles = f64_items(a[2]);
    o.tolerances = f64_items(a[3]);
    o.keep = sim::extract_keep_selection(a[4]);
    // The cutoffs decide whether either list is read: with them `tonnes` is read too, without them
    // `tonnes` is ignored.
    if (a.optional(5)) {
        o.grade_tonnage_cutoffs = f64_items(a[5]);
        o.tonnes = f64_items(a[6]);
    }
    if (a.optional(7)) {
        // Engaged before the loop, so an empty list of categories still counts as categories
        // given.
        o.categories.emplace();
        // Codes arrive as doubles, and a negative one marks a row without a category: [0, 2, -1]
        // becomes 0, 2 and an empty optional. A fraction is cut off, so 1.9 becomes 1.
        for (double c : f64_items(a[7]))
            o.categories->push_back(c < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(c)));
        Ref names = check(PySequence_Fast(a[8], "expected a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Size(names.get()); ++i) {
            Ref item = check(PySequence_GetItem(names.get(), i));
            Py_ssize_t len = 0;
            // The UTF-8 buffer belongs to the str object, so the text is copied into
            // `category_names` while `item` still holds it. An item that is not a str gives null
            // with the Python error set.
            const char* text = PyUnicode_AsUTF8AndSize(item.get(), &len);
            if (!text) throw PythonErrorSet{};
            o.category_names.emplace_back(text, static_cast<std::size_t>(len));
        }
    }
    // The lambda returns a copy of the row, so the engine may keep or change what it gets, and
    // asking twice for the same number gives the same values.
    const simulation::ContinuousSummaryData d = simulation::run_continuous_summary(
        rows.size(), std::move(o), [&](std::uint64_t k) { return rows[k]; });
    Ref out = check(PyDict_New());
    put(out.get(), "n", check(PyLong_FromUnsignedLongLong(d.n)));
    put(out.get(), "mean", f64_list(d.mean));
    put(out.get(), "variance", f64_list(d.variance));
    put(out.get(), "cutoffs", f64_list(d.cutoffs));
    put(out.get(), "probability_above", f64_rows(d.probability_above));
    put(out.get(), "mean_above", f64_rows(d.mean_above));
    put(out.get(), "quantiles", f64_list(d.quantiles));
    put(out.get(), "quantile_values", f64_rows(d.quantile_values));
    put(out.get(), "tolerances", f64_list(d.tolerances));
    put(out.get(), "precision", f64_rows(d.precision));
    put(out.get(), "realization_mean", f64_list(d.realization_mean));
    put(out.get(), "realization_above", f64_rows(d.realization_above));
    put(out.get(), "kept", u64_list(d.kept));
    put(out.get(), "realizations", f64_rows(d.realizations));
    // The key is added when the engine produced these sums and is otherwise left out of the dict,
    // not set to None.
    if (d.grade_tonnage) {
        const auto& g = *d.grade_tonnage;
        Ref gt = check(PyDict_New());
        put(gt.get(), "cutoffs", f64_list(g.cutoffs));
        Ref groups = check(PyList_New(0));
        for (const auto& c : g.groups) {
            // A group without a code is reported as None, in step with the empty optionals that
            // negative category codes turn into.
            Ref item = c ? check(PyLong_FromUnsignedLong(*c)) : Ref::borrow(Py_None);
            check_status(PyList_Append(groups.get(), item.get()));
        }
        put(gt.get(), "groups", std::move(groups));
        Ref names = check(PyList_New(0));
        for (const auto& s : g.names) check_status(PyList_Append(names.get(), check(PyUnicode_FromString(s.c_str())).get()));
        put(gt.get(), "names", std::move(names));
        // An entry of either array is itself a table, so these lists nest three deep: tables,
        // rows, floats.
        Ref tonnage = check(PyList_New(0)), metal = check(PyList_New(0));
        for (const auto& c : g.tonnage) check_status(PyList_Append(tonnage.get(), f64_rows(c).get()));
        for (const auto& c : g.metal) check_status(PyList_Append(metal.get(), f64_rows(c).get()));
        put(gt.get(), "tonnage", std::move(tonnage));
        put(gt.get(), "metal", std::move(metal));
        put(out.get(), "grade_tonnage", std::move(gt));
    }
    return out;
}
constexpr EntryDef continuous_summary_def{
    "continuous_summary(realizations, cutoffs, quantiles, tolerances, keep, grade_tonnage_cutoffs=None, "
    "tonnes=None, categories=None, names=None)\n--\n\n",
    &continuous_summary_body};

// The engine's categorical summary of fixed realizations of codes below `k`.
Ref categorical_summary_body(PyObject*, const Args& a) {
    std::vector<std::vector<std::uint64_t>> rows;
    Ref seq = check(PySequence_Fast(a[0], "expected a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
        Ref item = check(PySequence_GetItem(seq.get(), i));
        std::vector<std::uint64_t> codes;
        // Codes pass through f64_items, so 2 and 2.0 both give 2; doubles hold whole numbers
        // exactly up to 2^53, far above the codes a test needs.
        for (double c : f64_items(item.get())) codes.push_back(static_cast<std::uint64_t>(c));
        rows.push_back(std::move(codes));
    }
    const simulation::KeepSelection keep = sim::extract_keep_selection(a[2]);
    // As in the continuous case, the callback hands out a copy and `rows` stays intact for the
    // whole run.
    const simulation::CategoricalSummaryData d = simulation::run_categorical_summary(
        rows.size(), count_argument(a[1]), keep, [&](std::uint64_t k) { return rows[k]; });
    Ref out = check(PyDict_New());
    put(out.get(), "n", check(PyLong_FromUnsignedLongLong(d.n)));
    put(out.get(), "probabilities", f64_rows(d.probabilities));
    put(out.get(), "most_likely", u64_list(d.most_likely));
    put(out.get(), "entropy", f64_list(d.entropy));
    put(out.get(), "proportions", f64_rows(d.proportions));
    put(out.get(), "kept", u64_list(d.kept));
    Ref kept = check(PyList_New(0));
    for (const auto& r : d.realizations) check_status(PyList_Append(kept.get(), u64_list(r).get()));
    put(out.get(), "realizations", std::move(kept));
    return out;
}
constexpr EntryDef categorical_summary_def{"categorical_summary(realizations, k, keep)\n--\n\n",
                                           &categorical_summary_body};

// There is no null entry at the end because probe_exec walks the array with a range-for; a
// terminator would be registered as if it were a function.
PyMethodDef probe_functions[] = {
    method_def<round_trip_def>("conditioning_round_trip"),
    method_def<read_samples_def>("read_samples"),
    method_def<match_domains_def>("match_domains"),
    method_def<keep_def>("keep_selection"),
    method_def<group_labels_def>("group_labels"),
    method_def<budget_def>("memory_budget"),
    method_def<target_domains_def>("target_domains"),
    method_def<trend_def>("trend_at_targets"),
    method_def<secondary_def>("secondary_at_targets"),
    method_def<continuous_summary_def>("continuous_summary"),
    method_def<categorical_summary_def>("categorical_summary"),
};

// Adapts run_entry, which reports failure as a null object, to the exec slot, which wants -1 with
// an exception set or 0. The None returned on success is a mere token and its reference is
// released.
int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        for (auto& f : probe_functions) add_module_function(module, &f);
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The functions are added by the exec slot, so the method table in the definition below stays
// null. The {0, nullptr} entry ends the slot array.
PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "_simulation_probe", "", 0, nullptr, probe_slots, nullptr, nullptr,
                            nullptr};

}  // namespace
}  // namespace orvanta::py

// The import system looks for PyInit_ followed by the module name, so this name and
// "_simulation_probe" must change together. It returns the definition without running probe_exec,
// which the import machinery calls later.
extern "C" PyMODINIT_FUNC PyInit__simulation_probe(void) { return PyModuleDef_Init(&orvanta::py::probe_module); }
