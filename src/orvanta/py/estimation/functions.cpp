/*
 * Bodies of three Python functions: `compare` scores estimates against true values,
 * `hole_distance` measures spacing to drill holes, and `neighborhood_stats` summarises the samples
 * around targets. Each body turns its Python arguments into C++ vectors, passes them to the
 * estimation engine and packs the answer as a dict, an array or a table. The two spatial functions
 * release the interpreter lock around the engine work, so Python objects are read before that
 * block and built after it. The accessors at the end hand out entries of one static method table
 * by position.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include "orvanta/estimation/neighborhood.hpp"
#include "orvanta/estimation/pass_result.hpp"
#include "orvanta/estimation/quality.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/functions.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

// Stands for an unlimited search radius, and for a distance that could not be measured because too
// few holes were in reach.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The dict is moved in and handed back, so calls can be chained. PyDict_SetItemString takes its
// own reference to the value, so the one held by `value` is dropped on return without harming the
// entry.
Ref set_items(Ref dict, const char* key, Ref value) {
    check_status(PyDict_SetItemString(dict.get(), key, value.get()));
    return dict;
}

// Either argument may be a column name looked up in `data`. `e` and `t` hold the resolved objects
// alive while their numbers are copied out.
Ref compare_body(PyObject*, const Args& a) {
    PyObject* data = a.optional(2);
    Ref e = resolve_column_argument(data, a[0], "estimate", "data");
    const std::vector<double> estimate = extract_f64_vector(e.get(), "estimate");
    Ref t = resolve_column_argument(data, a[1], "truth", "data");
    const std::vector<double> truth = extract_f64_vector(t.get(), "truth");
    const estimation::Comparison c = estimation::compare_estimates(estimate, truth).value();
    Ref out = check(PyDict_New());
    out = set_items(std::move(out), "n", host_u64(c.n));
    out = set_items(std::move(out), "mean_error", host_float(c.mean_error));
    out = set_items(std::move(out), "rmse", host_float(c.rmse));
    out = set_items(std::move(out), "correlation", host_float(c.correlation));
    return set_items(std::move(out), "slope", host_float(c.slope));
}

// The host's text form of each label of one side of `domains`.
std::vector<std::string> domain_texts(PyObject* labels, std::size_t n) {
    // One message serves every way a side can be unreadable, since the errors of the id reader
    // would speak of something other than a pair of label sequences.
    const char* refusal = "domains must be two 1-D sequences of labels";
    std::optional<HoleIds> ids;
    try {
        ids = extract_hole_ids(labels, n, "domains");
    } catch (const PythonErrorSet&) {
        // The reader left a Python exception pending; it has to be cleared before another one is
        // raised in its place.
        PyErr_Clear();
        raise_invalid(refusal);
    } catch (const OrvantaRaise&) {
        raise_invalid(refusal);
    }
    if (!ids) raise_invalid(refusal);
    // Only the texts are kept. Targets and samples are read by separate calls, so the caller
    // matches the two sides by text and not by the codes of either call.
    return std::move(ids->ids);
}

// Checks the domains, reads samples, holes, counts and targets, then splits the targets into
// domain groups and asks the engine for one group at a time. Results go back to the targets' own
// order, so grouping does not show in the output.
Ref hole_distance_body(PyObject*, const Args& a) {
    PyObject* targets_arg = a[0];
    PyObject* coords_arg = a[1];
    PyObject* domains_arg = a.optional(5);
    PyObject* column_arg = a.optional(6);
    std::optional<std::pair<Ref, Ref>> domain_sides;
    if (domains_arg) {
        if (!PyTuple_Check(domains_arg)) raise_argument_host_type("domains", domains_arg, "tuple");
        if (const Py_ssize_t size = PyTuple_Size(domains_arg); size != 2)
            raise_argument_error("domains", "needs a pair (target_domains, sample_domains), not a tuple of " +
                                                std::to_string(size) + (size == 1 ? " item" : " items"));
        if (column_arg) raise_invalid("give one of domains or domain_column");
        // The target side comes first, the sample side second. PyTuple_GetItem returns borrowed
        // references, so each is wrapped as a reference of our own.
        domain_sides.emplace(Ref::borrow(PyTuple_GetItem(domains_arg, 0)), Ref::borrow(PyTuple_GetItem(domains_arg, 1)));
    } else if (column_arg) {
        domain_sides = extract_column_or_pair(targets_arg, coords_arg, column_arg, "domain_column");
    }
    const Points samples = extract_finite_coordinates(coords_arg);
    Ref holes_ref = resolve_column_argument(coords_arg, a[2], "holes");
    std::optional<HoleIds> holes = extract_hole_ids(holes_ref.get(), samples.size());
    if (!holes) raise_invalid("holes must be a 1-D sequence of ids");

    std::vector<std::uint64_t> counts;
    bool one = false;
    {
        const char* refusal = "n must be a positive integer or a sequence of them";
        // The host's integer conversion (NumPy integers included); a bool is not a count.
        auto read_count = [](PyObject* o) -> std::optional<std::uint64_t> {
            // An empty result means "not a usable count" and raises no refusal here: the first
            // caller goes on to try `n` as a sequence, the second refuses the item.
            Ref index = try_whole_number(o, "n");
            return index ? fitting_u64(index.get()) : std::nullopt;
        };
        PyObject* n = a[3];
        // Bytes would be read as their character codes, a masked array without its mask.
        check_real_numbers(n, "n", "whole numbers");
        if (const auto v = read_count(n)) {
            counts.push_back(*v);
            // Remembers that `n` was a single number, because the counts alone cannot tell 3 from
            // [3]. With 5 targets, n=3 returns shape (5,) and n=[3] returns (5, 1).
            one = true;
        } else {
            // A string passes Python's sequence check, so it is excluded by name. A plain float
            // that was not accepted as a count is no sequence and is refused here as well.
            if (PyUnicode_Check(n) || !PySequence_Check(n)) raise_invalid(refusal);
            check_buffer_fits(n);
            // An array of counts is read whole; one holding a negative item is refused below.
            if (!try_copy_count_buffer(n, counts)) {
                // Copying into a new list lets any sequence be walked the same way; the items
                // fetched below are borrowed from that list, which `seq` keeps alive.
                Ref seq = Ref::steal(PySequence_List(n));
                if (!seq) {
                    PyErr_Clear();
                    raise_invalid(refusal);
                }
                for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
                    const auto item = read_count(PyList_GetItem(seq.get(), i));
                    if (!item) raise_invalid(refusal);
                    counts.push_back(*item);
                }
            }
        }
    }
    const Points targets = extract_target_coordinates(targets_arg);
    double radius = kInf;
    std::optional<variogram::Anisotropy> anisotropy;
    if (a.optional(4)) {
        if (!SearchClass::is_instance(a[4])) raise_argument_type("search", a[4], "Search");
        // Of the whole Search only the radius and the anisotropy matter here. Both are copied, so
        // the engine block does not reach into the Python object.
        const estimation::Search& s = SearchClass::value(a[4]).search;
        radius = s.radius;
        anisotropy = s.anisotropy;
    }

    // Targets grouped by domain text; samples join the group of their domain.
    std::vector<std::vector<std::size_t>> target_groups, sample_groups;
    // Groups are numbered in order of first appearance among the targets. Targets A, B, A with
    // samples B, C, B give target groups {0, 2} and {1}, and sample groups {} and {0, 2}; sample C
    // is left out.
    if (domain_sides) {
        const std::vector<std::string> td = domain_texts(domain_sides->first.get(), targets.size());
        const std::vector<std::string> sd = domain_texts(domain_sides->second.get(), samples.size());
        std::map<std::string, std::size_t> group_of;
        for (std::size_t i = 0; i < td.size(); ++i) {
            // The candidate number is the next free group. When the text is already known, emplace
            // changes nothing and `it` points at the existing group.
            auto [it, added] = group_of.emplace(td[i], target_groups.size());
            if (added) target_groups.emplace_back();
            target_groups[it->second].push_back(i);
        }
        // Sized only once all targets are grouped, so that both lists share the same group
        // numbers; a domain without samples keeps an empty list.
        sample_groups.resize(target_groups.size());
        for (std::size_t i = 0; i < sd.size(); ++i) {
            auto it = group_of.find(sd[i]);
            if (it != group_of.end()) sample_groups[it->second].push_back(i);
        }
    } else {
        // Without domains there is a single group holding every index; the vectors are created at
        // full length and filled just below.
        target_groups.emplace_back(targets.size());
        sample_groups.emplace_back(samples.size());
        for (std::size_t i = 0; i < targets.size(); ++i) target_groups[0][i] = i;
        for (std::size_t i = 0; i < samples.size(); ++i) sample_groups[0][i] = i;
    }

    const std::size_t m = targets.size(), k = counts.size();
    // One row of k distances per target, stored row after row. Starting from infinity gives the
    // right answer for targets whose group has no samples, since the loop skips them.
    std::vector<double> rows(m * k, kInf);
    {
        // Nothing in this block may touch a Python object; it works on C++ containers alone. The
        // lock is held again when the block ends, before the array is made.
        ReleaseGil released;
        for (std::size_t g = 0; g < target_groups.size(); ++g) {
            std::vector<estimation::Point3> gt, gs;
            std::vector<std::uint32_t> gh;
            for (std::size_t i : target_groups[g]) gt.push_back(targets[i]);
            for (std::size_t i : sample_groups[g]) {
                gs.push_back(samples[i]);
                gh.push_back(holes->codes[i]);
            }
            if (gs.empty()) {
                // Still checks the counts, so that n = 0 is refused whatever the groups.
                estimation::hole_distance({}, {}, {}, counts, radius, anisotropy ? &*anisotropy : nullptr);
                continue;
            }
            const std::vector<double> group_rows =
                estimation::hole_distance(gt, gs, gh, counts, radius, anisotropy ? &*anisotropy : nullptr);
            // Engine rows follow the order within the group and are copied to each target's own
            // row. With k = 2 and a group {1, 4}, j = 1 reads entries 2 and 3 and writes entries 8
            // and 9.
            for (std::size_t j = 0; j < gt.size(); ++j)
                std::copy_n(group_rows.begin() + static_cast<std::ptrdiff_t>(j * k), k,
                            rows.begin() + static_cast<std::ptrdiff_t>(target_groups[g][j] * k));
        }
    }
    if (one) return numpy_from_f64(std::move(rows), {static_cast<Py_ssize_t>(m)});
    return numpy_from_f64(std::move(rows), {static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(k)});
}

// Builds sample records from the coordinates, values and optional holes, indexes them once, then
// queries the index chunk by chunk and spreads each result over ten columns.
Ref neighborhood_stats_body(PyObject*, const Args& a) {
    PyObject* coords_arg = a[1];
    const std::uint64_t k = a.given(3) ? to_u64(a[3], "k") : 8;
    const double radius = a.given(4) ? to_f64(a[4], "radius") : kInf;
    std::optional<variogram::Anisotropy> anisotropy;
    if (a.optional(5)) {
        if (!VariogramClass::is_instance(a[5])) raise_argument_type("variogram", a[5], "Variogram");
        anisotropy = VariogramClass::value(a[5]).variogram.anisotropy();
    }
    const Points coords = extract_finite_coordinates(coords_arg);
    Ref values_ref = resolve_column_argument(coords_arg, a[2], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    // The record loop below indexes `values` by coordinate number, so the lengths have to agree
    // first.
    check_value_count(coords.size(), values.size(), "values");
    std::optional<HoleIds> holes;
    if (a.optional(6)) {
        Ref h = resolve_column_argument(coords_arg, a[6], "holes");
        holes = extract_hole_ids(h.get(), coords.size());
    }
    const Points targets = extract_target_coordinates(a[0]);
    estimation::SampleRecords samples(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i) {
        auto& s = samples[i];
        s.x = coords[i][0];
        s.y = coords[i][1];
        s.z = coords[i][2];
        s.value = values[i];
        // Without `holes` the field keeps the record's default.
        if (holes) s.hole = holes->codes[i];
    }
    // The order here must match the order of `row` below, since values reach their column by
    // position only.
    const char* names[] = {"n_within", "n_holes",  "nearest_dist", "mean_dist_knn", "max_dist_knn",
                           "value_mean", "value_var", "value_min",   "value_max",     "value_idw"};
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    // Columns get their full length now, so each chunk can write straight to its targets' rows.
    for (const char* name : names) columns.emplace_back(name, std::vector<double>(targets.size()));
    // A chunk of targets at a time, so that their records never stand beside the whole table.
    {
        ReleaseGil released;
        // Built once and shared by all chunks. It is given a pointer to `anisotropy`, which is
        // declared outside the block and so outlives the index.
        const estimation::NeighborhoodIndex index(samples, anisotropy ? &*anisotropy : nullptr);
        std::vector<estimation::NeighborhoodStats> stats;
        // The arguments are checked with no target too, as with any other.
        if (targets.empty()) index.stats({}, k, radius, stats);
        for (std::size_t first = 0; first < targets.size(); first += estimation::kTargetChunk) {
            // The last part may be shorter: if the chunk were 1000, then 2500 targets would give
            // parts starting at 0, 1000 and 2000, the last holding 500.
            const auto part = std::span<const estimation::Point3>(targets).subspan(
                first, std::min(estimation::kTargetChunk, targets.size() - first));
            // The buffer is reused between chunks and must have exactly one record per target of
            // this part, because the loop below runs over its size.
            stats.resize(part.size());
            index.stats(part, k, radius, stats);
            for (std::size_t j = 0; j < stats.size(); ++j) {
                const auto& s = stats[j];
                const double row[] = {static_cast<double>(s.n_within), static_cast<double>(s.n_holes),
                                      s.nearest_dist, s.mean_dist_knn, s.max_dist_knn, s.value_mean, s.value_var,
                                      s.value_min, s.value_max, s.value_idw};
                // The bound is the length of both `names` and `row`; a new statistic has to be
                // added to all three. `first + j` turns the place within the chunk into the
                // target's row.
                for (std::size_t c = 0; c < 10; ++c) columns[c].second[first + j] = row[c];
            }
        }
    }
    return new_table_object(std::move(columns));
}

// The order of parameters in the signature is the order the body indexes them by: `estimate` 0,
// `truth` 1, `data` 2.
constexpr EntryDef compare_def{
    "compare(estimate, truth, *, data=None)\n--\n\n"
    "How well `estimate` matches `truth`, for example an estimate against an exhaustive grid;\n"
    "pairs with a missing value on either side are skipped.\n\n"
    "Parameters\n----------\n"
    "estimate, truth : array_like or str\n    One value per row, or column names of `data`.\n"
    "data : container, optional\n    Holds the columns `estimate` and `truth` name.\n\n"
    "Returns\n-------\n"
    "dict\n    `n` pairs compared, `mean_error` and `rmse` of estimate - truth, `correlation`,\n"
    "    and `slope` of the regression of truth on estimate.",
    &compare_body};

// The body reads `search`, `domains` and `domain_column` as arguments 4, 5 and 6, so moving a
// parameter in this signature means changing those indices too.
constexpr EntryDef hole_distance_def{
    "hole_distance(targets, coords, holes, n, *, search=None, domains=None, domain_column=None)\n--\n\n"
    "Mean distance from each target to its `n` nearest drill holes, each hole at its nearest\n"
    "sample, for classification by drill spacing.\n\n"
    "Parameters\n----------\n"
    "targets : array_like, PointSet or BlockModel\n    Locations to measure from.\n"
    "coords : array_like\n    Sample coordinates, (n, 2) or (n, 3).\n"
    "holes : array_like or str\n    Hole id of each sample, or the column of `coords` holding them; samples\n"
    "    of one hole count once.\n"
    "n : int or sequence of int\n    Number of holes averaged; one per class.\n"
    "search : Search, optional\n    Its ellipsoid sets the distance, metres along the major axis, and samples\n"
    "    beyond its radius are ignored; isotropic and unbounded if omitted.\n"
    "domains : tuple of array_like, optional\n    `(target_domains, sample_domains)`: each target only sees samples\n"
    "    of its own domain.\n"
    "domain_column : str or tuple of str, optional\n    The column of `targets` and `coords` holding their\n"
    "    domains, or one name for each; instead of `domains`.\n\n"
    "Returns\n-------\n"
    "ndarray\n    Distances, `inf` where fewer than `n` holes are in reach, of shape\n"
    "    `(targets, len(n))` when `n` is a sequence.",
    &hole_distance_body};

// Arguments 3 to 6 are `k`, `radius`, `variogram` and `holes`. The body supplies the defaults
// itself: 8 for `k` and infinity for `radius`.
constexpr EntryDef neighborhood_stats_def{
    "neighborhood_stats(targets, coords, values, *, k=8, radius=..., variogram=None, holes=None)\n--\n\n"
    "Distances and value statistics of the `k` nearest samples around targets;\n"
    "`n_holes` counts distinct `holes` within `radius`; `values` and `holes`\n"
    "may name columns of `coords`.",
    &neighborhood_stats_body};

// Static, because CPython keeps a pointer to a function's method definition for as long as the
// function lives. There is no null entry at the end, so it can be used entry by entry but not
// passed as a whole method list.
PyMethodDef function_defs[] = {
    method_def<hole_distance_def>("hole_distance"),
    method_def<compare_def>("compare"),
    method_def<neighborhood_stats_def>("neighborhood_stats"),
};

}  // namespace

// The positions used by these accessors are tied to the order of the table; reordering it would
// bind a name to the wrong function.
PyMethodDef* hole_distance_function() { return &function_defs[0]; }
PyMethodDef* compare_function() { return &function_defs[1]; }
PyMethodDef* neighborhood_stats_function() { return &function_defs[2]; }

}  // namespace orvanta::py::estim
