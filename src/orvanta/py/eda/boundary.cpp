/*
 * Compares one domain's statistics taken alone with those that also take in nearby samples of
 * other domains. The call converts its plain arguments, then values, coordinates, domain labels
 * and weights, all matched by sample position, and hands integer domain codes to the statistics
 * routine. That returns a flag array for the added samples and rows for the hard and soft cases,
 * which are wrapped as a boolean array and a table.
 */
#include "orvanta/py/eda/boundary.hpp"

#include <string>
#include <vector>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/eda/boundary.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py::eda {

namespace oe = ::orvanta::eda;

namespace {

// The same numbers stand in the help text of soft_boundary_def, so change both together.
const std::vector<double> kDefaultQuantiles = {0.1, 0.25, 0.5, 0.75, 0.9};

// A failed conversion and an empty result end in the same message. The Python error is cleared
// first so that a stale one does not stay set beside the new exception.
HoleIds read_domain_labels(PyObject* labels, std::size_t n) {
    try {
        if (auto ids = extract_hole_ids(labels, n)) return std::move(*ids);
    } catch (...) {
        PyErr_Clear();
    }
    raise_invalid("domains must be a 1-D sequence of labels");
}

Ref soft_boundary_body(PyObject*, const Args& a) {
    // The plain arguments are converted before any container is read, as the entry wrapper does.
    const double buffer = to_f64(a[5], "buffer");
    const std::vector<double> probabilities =
        a.optional(7) ? to_f64_list(a[7], "quantiles") : kDefaultQuantiles;
    // Runs before any sample data is read, so bad probabilities fail early.
    check_quantile_columns(probabilities);
    PyObject* coords = a[0];
    // `values` may name a column of `coords`, so it is resolved against it; the Ref keeps the
    // array alive while it is read.
    Ref v = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    PyObject* domains = a.optional(2);
    PyObject* domain_column = a.optional(3);
    // True when both are given or neither is, as the two null tests then agree; exactly one has to
    // be present.
    if ((domains == nullptr) == (domain_column == nullptr)) raise_invalid("give one of domains or domain_column");
    Ref labels = domains ? Ref::borrow(domains)
                         : lookup_named_column(coords, to_text(domain_column, "domain_column"), "domain_column");
    const HoleIds ids = read_domain_labels(labels.get(), n);
    // The target is matched by its text, which a masked value, a date or bytes would only seem to have.
    check_real_numbers(a[4], "target", "labels");
    // A target whose str() fails (a nesting too deep to print) is an argument error, not a fault.
    Ref target_text = Ref::steal(PyObject_Str(a[4]));
    if (!target_text) {
        PyErr_Clear();
        raise_argument_error("target", "its text cannot be read");
    }
    const std::string target = to_text(target_text.get(), "target");
    std::uint32_t target_code = 0;
    bool found = false;
    // Labels are compared as text once, and the code of the first match stands for the domain from
    // then on. With labels ore, waste, ore and target waste, the code at index 1 is taken.
    for (std::size_t i = 0; i < n && !found; ++i)
        if (ids.ids[i] == target) {
            target_code = ids.codes[i];
            found = true;
        }
    if (!found) raise_invalid("no sample in domain " + target);
    const auto weights = read_weights_argument(coords, a.optional(6), n);

    // Flattened as x, y, z per sample, so sample i starts at index 3i.
    std::vector<double> xyz;
    xyz.reserve(3 * n);
    for (const Point3& p : points) xyz.insert(xyz.end(), p.begin(), p.end());
    const auto result = oe::soft_boundary_stats(
        xyz, values, ids.codes, weights ? oe::OptWeights(std::span<const double>(*weights)) : std::nullopt,
        target_code, buffer, probabilities);

    // The flags travel as 0.0 and 1.0 in a float array, which NumPy's astype then turns into
    // booleans.
    std::vector<double> flags(result.added.begin(), result.added.end());
    Ref added_f = numpy_from_f64(std::move(flags), {static_cast<Py_ssize_t>(result.added.size())});
    Ref added = check(PyObject_CallMethod(added_f.get(), "astype", "s", "bool"));
    std::vector<oe::CategoryStats> rows;
    std::vector<std::optional<std::uint32_t>> kinds;
    // The row number doubles as the category code: row 0 is labelled hard and row 1 soft, so the
    // order of result.rows must match the label list.
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        rows.push_back({static_cast<std::uint32_t>(r), result.rows[r].stats});
        kinds.push_back(static_cast<std::uint32_t>(r));
    }
    Ref table = new_table_object(
        category_table("kind", {"hard", "soft"}, kinds, weighted_stats_columns(rows, probabilities)));
    return check(PyTuple_Pack(2, added.get(), table.get()));
}

constexpr EntryDef soft_boundary_def{
    "soft_boundary(coords, values, *, domains=None, domain_column=None, target, buffer, weights=None, "
    "quantiles=...)\n--\n\n"
    "Statistics of one domain alone (hard boundary) and with the samples of other domains within `buffer` of\n"
    "its nearest sample (soft boundary), to judge whether a contact can be treated as soft.\n\n"
    "Parameters\n----------\n"
    "coords : PointSet, BlockModel or array_like\n    Sample locations; also where column names are looked up.\n"
    "values : array_like or str\n    The values, or their column; NaN is missing.\n"
    "domains : array_like, optional\n    Domain label of each sample.\n"
    "domain_column : str, optional\n    Column of `coords` holding the domains (give one of the two).\n"
    "target : object\n    The domain studied, matched by its text to the domain labels.\n"
    "buffer : float\n    Straight-line distance in the unit of the coordinates.\n"
    "weights : array_like, float or str, optional\n    Declustering weights; by default the block volumes of\n"
    "    a `BlockModel`, else 1.\n"
    "quantiles : sequence of float, optional\n    Probabilities of the quantiles; default 0.1, 0.25, 0.5, 0.75, 0.9.\n\n"
    "Returns\n-------\n"
    "tuple\n    A boolean array with one entry per sample of another domain (True when added to the soft row),\n"
    "    and a Table with the rows `hard` and `soft`: `kind`, `n`, `mean`, `variance`, `std`, `cv`, `min`,\n"
    "    `max` and one column per quantile (null where a statistic is not finite).",
    &soft_boundary_body};

PyMethodDef soft_boundary_method = method_def<soft_boundary_def>("soft_boundary");

}  // namespace

void add_soft_boundary_function(PyObject* module) { add_module_function(module, &soft_boundary_method); }

}  // namespace orvanta::py::eda
