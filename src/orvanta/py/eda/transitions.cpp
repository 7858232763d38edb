/*
 * Gives Python a count of how often one class follows another at a set distance down each hole.
 * Depths, categories and hole ids arrive as arrays or as columns looked up in `data`, and
 * categories become codes either through a given scheme or from the observed labels. Samples
 * without a code are dropped from all three inputs together, and the core routine counts pairs
 * among the rest. The result is a table in which each count also appears as a share of its `from`
 * class.
 */
#include "orvanta/py/eda/transitions.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/categories.hpp"
#include "orvanta/eda/transitions.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py::eda {

namespace oe = ::orvanta::eda;

namespace {

// NumPy's own conversion decides, so plain lists work as well as arrays. Signed, unsigned and
// float kinds pass as numbers: [1, 2] gives kind i, while [1, None] becomes an object array and is
// read as labels.
bool is_numeric_array(PyObject* obj) {
    Ref np = import_numpy();
    Ref array = check(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    Ref dtype = check(PyObject_GetAttrString(array.get(), "dtype"));
    Ref kind = check(PyObject_GetAttrString(dtype.get(), "kind"));
    const std::string k = to_text(kind.get(), "categories");
    return k == "i" || k == "u" || k == "f";
}

// Numbers are codes of the scheme; labels are encoded by it.
std::vector<core::Code> scheme_class_codes(PyObject* categories, const core::Categories& scheme) {
    if (is_numeric_array(categories)) {
        std::vector<core::Code> codes;
        for (double v : extract_f64_vector(categories, "categories"))
            codes.push_back(category_code_from_number(v, scheme.names().size()));
        return codes;
    }
    return scheme.encode(extract_label_sequence(categories, "categories"));
}

Ref transition_matrix_body(PyObject*, const Args& a) {
    const double lag = to_f64(a[3], "lag");
    const double tolerance = a.given(4) ? to_f64(a[4], "tolerance") : 0.0;
    const core::Categories* scheme = nullptr;
    if (PyObject* s = a.optional(5)) {
        if (!CategoriesClass::is_instance(s)) raise_argument_type("scheme", s, "Categories");
        scheme = &downcast_categories(s, "scheme");
    }
    PyObject* data = a.optional(6);
    // Categories are resolved first because their number sets the length that depth and holes must
    // match.
    Ref categories = resolve_column_argument(data, a[1], "categories", "data");
    std::vector<std::string> names;
    std::vector<core::Code> codes;
    if (scheme) {
        check_item_sequence(categories.get(), "categories");
        // The scheme's full class list is taken, so a class with no samples still counts towards
        // k. Without a scheme the names come from the labels themselves.
        names = scheme->names();
        codes = scheme_class_codes(categories.get(), *scheme);
    } else {
        auto [n, c] = encode_category_labels(extract_label_sequence(categories.get(), "values"), nullptr);
        names = std::move(n);
        codes = std::move(c);
    }
    Ref d = resolve_column_argument(data, a[0], "depth", "data");
    const std::vector<double> depth = extract_f64_vector(d.get(), "depth");
    // Compared before missing categories are dropped, while index i still means the same sample in
    // depth, codes and holes.
    if (depth.size() != codes.size())
        raise_invalid("depth: expected " + std::to_string(codes.size()) + " values, got " + std::to_string(depth.size()));
    Ref h = resolve_column_argument(data, a[2], "holes", "data");
    const auto holes = extract_hole_ids(h.get(), codes.size());
    if (!holes) raise_invalid("holes must be a 1-D sequence of ids");

    // These three vectors grow in step and must stay parallel. Codes 0, missing, 1 at depths 1, 2,
    // 3 leave depths 1, 3 and classes 0, 1, so the middle sample can neither start nor end a pair.
    std::vector<double> kept_depth;
    std::vector<std::uint32_t> kept_class, kept_hole;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i]) {
            kept_depth.push_back(depth[i]);
            kept_class.push_back(*codes[i]);
            kept_hole.push_back(holes->codes[i]);
        }
    const std::size_t k = names.size();
    const auto records = oe::category_transition_matrix(kept_depth, kept_class, kept_hole, k, lag, tolerance);

    // Totals need a pass of their own, since a frequency divides by all pairs of its `from` class.
    // Counts of 3 for A to A and 1 for A to B total 4, which gives 0.75 and 0.25.
    std::vector<std::uint64_t> totals(k, 0);
    for (const auto& r : records) totals[r.from] += r.count;
    std::vector<std::string> from, to;
    std::vector<std::uint64_t> count;
    std::vector<double> frequency;
    for (const auto& r : records) {
        from.push_back(names[r.from]);
        to.push_back(names[r.to]);
        count.push_back(r.count);
        // A class that starts no pair has a total of 0; NaN stands in for the undefined share.
        frequency.push_back(totals[r.from] ? static_cast<double>(r.count) / static_cast<double>(totals[r.from])
                                           : std::nan(""));
    }
    Columns columns;
    columns.emplace_back("from", columnar::make_utf8_array(from));
    columns.emplace_back("to", columnar::make_utf8_array(to));
    columns.emplace_back("count", columnar::make_uint64_array(std::move(count)));
    columns.emplace_back("frequency", nullable_float_column(frequency));
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// The body reads its arguments by position in this parameter list, from a[0] for depth to a[6] for
// data, so reordering one means reordering the other.
constexpr EntryDef transition_matrix_def{
    "transition_matrix(depth, categories, holes, *, lag, tolerance=0.0, scheme=None, data=None)\n--\n\n"
    "Along-hole category transitions: for every sample, the samples of its hole a lag (give or take the\n"
    "tolerance) deeper, counted per pair of classes.\n\n"
    "Parameters\n----------\n"
    "depth : array_like or str\n    Depth of each sample along its hole, or its column in `data`.\n"
    "categories : array_like or str\n    Category of each sample (labels, or codes of `scheme`); missing ones\n"
    "    are left out.\n"
    "holes : array_like or str\n    Hole id of each sample.\n"
    "lag : float\n    Along-hole distance to the paired sample.\n"
    "tolerance : float\n    Half-width of the lag window; 0 asks for an exact match.\n"
    "scheme : Categories, optional\n    The classes and their order; by default the observed labels.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    k x k rows, all pairs of the first class first: `from`, `to`, `count` and `frequency`, the count\n"
    "    over all pairs of the `from` class (null when that class has none).",
    &transition_matrix_body};

// CPython keeps a pointer to this struct, not a copy, so it needs static storage.
PyMethodDef transition_matrix_method = method_def<transition_matrix_def>("transition_matrix");

}  // namespace

void add_transition_matrix_function(PyObject* module) { add_module_function(module, &transition_matrix_method); }

}  // namespace orvanta::py::eda
