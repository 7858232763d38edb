/*
 * Exposes cleaning and contact analysis of block classes to Python. Class labels of any sortable
 * kind are first numbered by `encode_class_labels`; the engine then works on those codes alone
 * with the interpreter lock released. Smoothing and unit removal translate the resulting codes
 * back through `labels_back`. The two contact functions share `contact_distances_for_classes`, one
 * returning its distances and the other turning them into a mask for relabelling. Each call
 * encodes its labels afresh, so codes from different calls must not be mixed.
 */
#include "orvanta/py/containers/block_classes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/blocks/classes.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py {

namespace {

using Codes = std::vector<std::uint32_t>;

// Labels numbered by their position in NumPy's sorted distinct labels, so the engine's tie-break
// towards the smallest code is one towards the first label in sorted order.
struct EncodedLabels {
    // Code i stands for item i of `distinct`, so the two belong together: ore, waste, ore gives
    // `distinct` (ore, waste) and codes 0, 1, 0.
    Ref distinct;
    Codes codes;
};

// Runs NumPy's `unique` with `return_inverse`, which yields the sorted distinct labels and, for
// every input item, its position among them. The checks come first because `unique` would accept
// several kinds of input that are no labels here.
EncodedLabels encode_class_labels(PyObject* classes, std::string_view name) {
    // NumPy's sort copies the labels: an array larger than memory is refused before it tries.
    check_buffer_fits(classes);
    // A masked array's hidden items would be sorted in as labels, and complex numbers, dates or bytes
    // are none; a table would give its column names.
    check_real_numbers(classes, name, "labels");
    check_item_sequence(classes, name);
    // Sorted whole, intervals, periods or times of day would be classes here though no label elsewhere.
    check_label_items(classes, name);
    Ref np = import_numpy();
    Ref unique = check(PyObject_GetAttrString(np.get(), "unique"));
    Ref args = check(PyTuple_Pack(1, classes));
    Ref kwargs = check(PyDict_New());
    check_status(PyDict_SetItemString(kwargs.get(), "return_inverse", Py_True));
    Ref result = Ref::steal(PyObject_Call(unique.get(), args.get(), kwargs.get()));
    // The labels are sorted: ones that do not order against each other (texts beside numbers, a NaN
    // decimal, which refuses to be compared at all) fail there with the host's text, naming no argument.
    if (!result && PyErr_ExceptionMatches(PyExc_ArithmeticError)) {
        PyErr_Clear();
        raise_invalid(std::string(name) + " must be labels that can be sorted together");
    }
    if (!result && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        raise_argument_error(name, "must be labels that can be sorted together");
    }
    // Other failures keep the host's own error, which is already set and only needs to be passed
    // up.
    if (!result) throw PythonErrorSet{};
    EncodedLabels out;
    out.distinct = check(PySequence_GetItem(result.get(), 0));
    Ref inverse = check(PySequence_GetItem(result.get(), 1));
    Ref as32 = check(PyObject_CallMethod(inverse.get(), "astype", "s", "uint32"));
    // Flattened so that `tolist` gives a flat list of integers; labels in several dimensions would
    // otherwise come out as nested lists.
    Ref flat = check(PyObject_CallMethod(as32.get(), "ravel", nullptr));
    Ref list = check(PyObject_CallMethod(flat.get(), "tolist", nullptr));
    const Py_ssize_t n = PyList_Size(list.get());
    // A negative size means that the host has set an error, and casting it to an unsigned size
    // would ask for an enormous reservation.
    if (n < 0) throw PythonErrorSet{};
    out.codes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned long v = PyLong_AsUnsignedLong(PyList_GetItem(list.get(), i));
        // The conversion reports failure through a value that could also be a result, so the
        // pending error is what decides.
        if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
        out.codes.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

// Undoes the encoding by indexing the distinct labels with the whole code array: with (ore,
// waste), codes 1, 1, 0 give waste, waste, ore. Every code must be a valid position in `distinct`.
// The result keeps the type of the distinct labels.
Ref labels_back(PyObject* distinct, Codes&& codes) {
    const auto n = static_cast<Py_ssize_t>(codes.size());
    auto holder = std::make_shared<Codes>(std::move(codes));
    // Taken before `holder` is moved into the call below, which leaves it null.
    void* data = holder->empty() ? nullptr : holder->data();
    Ref index = numpy_from_storage(std::move(holder), data, {n}, "I", sizeof(std::uint32_t));
    return check(PyObject_GetItem(distinct, index.get()));
}

std::string text_argument(PyObject* value, const char* name) {
    if (!PyUnicode_Check(value))
        raise_wrong_kind(name, value, "a str");
    return to_text(value, name);
}

std::array<std::uint64_t, 3> read_window(PyObject* value) {
    // A null value selects the default window. None is not null: it fails the tuple test below and
    // is refused.
    if (!value) return {3, 3, 1};
    if (!PyTuple_Check(value))
        raise_wrong_kind("window", value, "a tuple");
    // With the length fixed at 3, the item reads in the loop stay within the tuple.
    if (PyTuple_Size(value) != 3)
        raise_argument_error("window", "expected tuple of length 3, got " + std::to_string(PyTuple_Size(value)));
    std::array<std::uint64_t, 3> out{};
    for (Py_ssize_t i = 0; i < 3; ++i) out[i] = to_u64(PyTuple_GetItem(value, i), "window");
    return out;
}

// Returns a view, so the codes must outlive the engine call that uses it. No codes give an empty
// optional, which means no domains and not one domain without blocks.
std::optional<std::span<const std::uint32_t>> span_of(const std::optional<Codes>& codes) {
    if (!codes) return std::nullopt;
    return std::span<const std::uint32_t>(*codes);
}

// smooth_classes(model, classes, *, window=..., iterations=1, domains=None, domain_column=None)
Ref smooth_classes_body(PyObject*, const Args& a) {
    const core::BlockModel& model = downcast_block_model(a[0], "model");
    const std::array<std::uint64_t, 3> window = read_window(a[2]);
    const std::uint64_t iterations = a.given(3) ? to_u64(a[3], "iterations") : 1;
    PyObject* domains = a.optional(4);
    PyObject* domain_column = a.optional(5);
    // `classes` may be labels or a column name; what comes back is what gets encoded, with the
    // model object passed along for the lookup.
    Ref classes = resolve_column_argument(a[0], a[1], "classes");
    // Giving neither is allowed and leaves `domain_values` null, so that the whole model is
    // smoothed without domains.
    if (domains && domain_column) raise_invalid("give one of domains or domain_column");
    Ref domain_values;
    if (domain_column)
        domain_values = lookup_named_column(a[0], text_argument(domain_column, "domain_column"), "domain_column");
    else if (domains)
        domain_values = Ref::borrow(domains);
    EncodedLabels encoded = encode_class_labels(classes.get(), "classes");
    std::optional<Codes> domain_codes;
    // Only the codes are kept, because domain labels are never returned. Domains are numbered on
    // their own: code 0 here has nothing to do with class code 0.
    if (domain_values) domain_codes = encode_class_labels(domain_values.get(), "domains").codes;
    Codes result;
    {
        // The engine call uses C++ data only. The inner braces matter: they end the release before
        // `labels_back` works with Python objects again.
        ReleaseGil nogil;
        result = blocks::smooth_block_classes(model, encoded.codes, window, iterations, span_of(domain_codes));
    }
    return labels_back(encoded.distinct.get(), std::move(result));
}

// remove_small_units(model, classes, *, min_volume=None, min_blocks=None, connectivity=6, domains=None,
// domain_column=None)
Ref remove_small_units_body(PyObject*, const Args& a) {
    const core::BlockModel& model = downcast_block_model(a[0], "model");
    std::optional<double> min_volume;
    std::optional<std::uint64_t> min_blocks;
    if (a.optional(2)) min_volume = to_f64(a[2], "min_volume");
    if (a.optional(3)) min_blocks = to_u64(a[3], "min_blocks");
    const std::uint64_t connectivity = a.given(4) ? to_u64(a[4], "connectivity") : 6;
    // The two flags are equal when both or neither is given, so past this line exactly one minimum
    // is set. The choice of `minimum` below depends on that when it dereferences `min_blocks`.
    if (min_volume.has_value() == min_blocks.has_value()) raise_invalid("give one of min_volume or min_blocks");
    Ref classes = resolve_column_argument(a[0], a[1], "classes");
    std::optional<Codes> domain_codes;
    if (a.optional(5) || a.optional(6))
        domain_codes =
            resolve_domains_argument(a[0], a.optional(5), a.optional(6), model.row_count(), OneLabel::Refused)
                .codes;
    EncodedLabels encoded = encode_class_labels(classes.get(), "classes");
    // The flag tells the engine whether the number is a volume or a block count. A count is stored
    // as a double, which is exact up to 2^53.
    const blocks::UnitMinimum minimum = min_volume ? blocks::UnitMinimum{true, *min_volume}
                                                   : blocks::UnitMinimum{false, static_cast<double>(*min_blocks)};
    Codes result;
    {
        ReleaseGil nogil;
        result = blocks::remove_small_block_units(model, encoded.codes, minimum, connectivity, span_of(domain_codes));
    }
    return labels_back(encoded.distinct.get(), std::move(result));
}

// The resolved labels travel with the distances because `buffer_domains` needs them for the blocks
// it leaves unchanged, and this saves resolving the column a second time.
struct ContactResult {
    Ref classes;
    std::vector<double> distances;
};

ContactResult contact_distances_for_classes(PyObject* model_obj, PyObject* classes_arg, PyObject* target,
                                            bool is_signed) {
    const core::BlockModel& model = downcast_block_model(model_obj, "model");
    ContactResult out;
    out.classes = resolve_column_argument(model_obj, classes_arg, "classes");
    EncodedLabels encoded = encode_class_labels(out.classes.get(), "classes");
    // Left empty when no target is given, which asks for the distance to the nearest block of
    // another class.
    std::optional<std::uint32_t> target_code;
    if (target) {
        // NumPy compares a label with a sequence item by item: one claiming more items than memory
        // holds is refused first.
        check_buffer_fits(target);
        // A complex number would equal its real part, bytes no label at all.
        check_real_numbers(target, "target", "labels");
        // A label that no block carries: every distance becomes NaN.
        target_code = std::numeric_limits<std::uint32_t>::max();
        // The target is looked up among the distinct labels and not among the blocks, so it takes
        // at most one comparison per class. With labels (ore, waste), the target waste is found at
        // i = 1 and becomes code 1.
        const Py_ssize_t n = PySequence_Size(encoded.distinct.get());
        if (n < 0) throw PythonErrorSet{};
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = check(PySequence_GetItem(encoded.distinct.get(), i));
            Ref eq = Ref::steal(PyObject_RichCompare(item.get(), target, Py_EQ));
            int truth = eq ? PyObject_IsTrue(eq.get()) : -1;
            // A label that cannot be compared with the target, or whose comparison has no single
            // truth value, counts as different and the search goes on. The error must be cleared,
            // or it would still be pending in the calls that follow.
            if (truth < 0) PyErr_Clear();
            if (truth == 1) {
                target_code = static_cast<std::uint32_t>(i);
                break;
            }
        }
    }
    {
        ReleaseGil nogil;
        out.distances = blocks::class_contact_distances(model, encoded.codes, target_code, is_signed);
    }
    return out;
}

// contact_distance(model, classes, *, target=None, signed=True)
Ref contact_distance_body(PyObject*, const Args& a) {
    // The result is not used: the helper makes the same check later, but making it here reports a
    // wrong model before a wrong `signed`.
    downcast_block_model(a[0], "model");
    const bool is_signed = a.given(3) ? to_bool(a[3], "signed") : true;
    ContactResult r = contact_distances_for_classes(a[0], a[1], a.optional(2), is_signed);
    const auto n = static_cast<Py_ssize_t>(r.distances.size());
    return numpy_from_f64(std::move(r.distances), {n});
}

// buffer_domains(model, classes, *, distance, label=None, target=None)
Ref buffer_domains_body(PyObject*, const Args& a) {
    downcast_block_model(a[0], "model");
    const double distance = to_f64(a[2], "distance");
    Ref label = a.optional(3) ? Ref::borrow(a[3]) : check(PyUnicode_FromString("contact"));
    // NumPy reads a sequence label item by item: one claiming more items than memory holds is refused.
    check_buffer_fits(label.get());
    check_real_numbers(label.get(), "label", "labels");
    // Written as a negation so that NaN is refused along with negative numbers. Zero is accepted.
    if (!(distance >= 0.0)) raise_invalid("distance must not be negative");
    // Unsigned distances are required here. With signed ones, a block deep inside the target, say
    // at -500, would pass the test `<= distance` and be relabelled however far it lies from the
    // contact.
    ContactResult r = contact_distances_for_classes(a[0], a[1], a.optional(4), false);
    const auto n = static_cast<Py_ssize_t>(r.distances.size());
    auto mask = std::make_shared<std::vector<std::uint8_t>>(r.distances.size());
    // The limit itself counts as within: with a distance of 10, the values 5, 10 and 25 give 1, 1
    // and 0. NaN compares false, so a block with no contact to measure to keeps its class.
    for (std::size_t i = 0; i < r.distances.size(); ++i) (*mask)[i] = r.distances[i] <= distance ? 1 : 0;
    void* data = mask->empty() ? nullptr : mask->data();
    // One byte per flag matches NumPy's bool, so the buffer can serve as the mask directly; a
    // `std::vector<bool>` packs its bits and has no such buffer.
    Ref mask_array = numpy_from_storage(mask, data, {n}, "?", 1);
    Ref np = import_numpy();
    Ref values = check(PyObject_CallMethod(np.get(), "asarray", "O", r.classes.get()));
    // Takes the label where the mask is set and the block's own class elsewhere. NumPy picks a
    // type that holds both, so classes stored as three-character text widen to fit "contact".
    Ref out =
        Ref::steal(PyObject_CallMethod(np.get(), "where", "OOO", mask_array.get(), label.get(), values.get()));
    // A label of a kind NumPy cannot place beside the classes' labels.
    if (!out && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        raise_argument_error("label",
                             "'" + type_qualname(label.get()) + "' object cannot stand among the classes");
    }
    // A whole number beyond what the classes' numbers hold.
    if (!out && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        raise_argument_error("label", "a number beyond the range of the classes' numbers cannot stand among them",
                             PyExc_OverflowError);
    }
    // Failures other than the two reworded above keep the error that NumPy raised.
    if (!out) throw PythonErrorSet{};
    return out;
}

constexpr EntryDef smooth_classes_def{
    "smooth_classes(model, classes, *, window=..., iterations=1, domains=None, domain_column=None)\n--\n\n"
    "Majority filter of block classes: each pass gives every block the class holding the most volume in a\n"
    "window of parent cells around it (odd sizes along the grid axes, default (3, 3, 1)); ties keep a block's\n"
    "class, sub-blocks vote with their share of a cell, and with domains only a block's own domain votes.\n"
    "`classes` are labels or a column name; returns the labels, one per block.",
    smooth_classes_body};
constexpr EntryDef remove_small_units_def{
    "remove_small_units(model, classes, *, min_volume=None, min_blocks=None, connectivity=6, domains=None, "
    "domain_column=None)\n--\n\n"
    "Reclassifies connected units of one class below `min_volume` or `min_blocks` into the class of most\n"
    "volume among the blocks touching them (ties to the first label in sorted order), smallest unit first.\n"
    "Connectivity 6 joins blocks through faces, 26 through faces, edges and corners; sub-blocks of one\n"
    "parent touch. Returns the labels, one per block.",
    remove_small_units_body};
constexpr EntryDef contact_distance_def{
    "contact_distance(model, classes, *, target=None, signed=True)\n--\n\n"
    "Distance between block centroids from each block to the nearest block of another class; with `target`,\n"
    "to the nearest target block, and for target blocks to the nearest block outside it (negative when\n"
    "`signed`). NaN where no such block exists. Returns a float64 array, one value per block.",
    contact_distance_body};
constexpr EntryDef buffer_domains_def{
    "buffer_domains(model, classes, *, distance, label=None, target=None)\n--\n\n"
    "The classes with every block within `distance` of a contact relabelled `label` (default \"contact\"),\n"
    "as wide on either side of the contact. With `target`, only contacts of that class count.",
    buffer_domains_body};

// Static, as the function objects made from these entries keep pointing at them.
PyMethodDef class_functions[] = {
    method_def<smooth_classes_def>("smooth_classes"),
    method_def<remove_small_units_def>("remove_small_units"),
    method_def<contact_distance_def>("contact_distance"),
    method_def<buffer_domains_def>("buffer_domains"),
};

}  // namespace

void add_block_class_functions(PyObject* module) {
    // Iterates by reference so that the table entry's own address is registered.
    for (PyMethodDef& def : class_functions) add_module_function(module, &def);
}

}  // namespace orvanta::py
