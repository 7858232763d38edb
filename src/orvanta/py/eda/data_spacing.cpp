/*
 * Computes how widely the samples around each target are spaced and returns one number per target
 * as a NumPy array. The entry function reads its arguments, reduces a Drillholes to its samples
 * table and median interval length, and picks the plan or the volume form by whether a search is
 * given. The library call then runs without the GIL. The hull step must come before the sparse
 * count, because it clears the flags by which the count skips targets.
 */
#include "orvanta/py/eda/data_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "orvanta/blocks/outline.hpp"
#include "orvanta/blocks/ring.hpp"
#include "orvanta/eda/data_spacing.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/drillholes/drillholes.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/texts.hpp"

namespace orvanta::py::eda {

namespace oe = ::orvanta::eda;

// Subtracts starts from ends, pair by pair, up to the shorter of the two. Differences that are not
// finite are dropped, since the caller sorts the result and NaN has no place in an ordering: ends
// {2, NaN, 5} with starts {0, 2, 3} give {2, 2}.
std::vector<double> finite_interval_lengths(std::span<const double> ends, std::span<const double> starts) {
    std::vector<double> out;
    const std::size_t n = std::min(ends.size(), starts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = ends[i] - starts[i];
        if (std::isfinite(d)) out.push_back(d);
    }
    return out;
}

// Turns each spacing back into a number of composites: the search volume divided by the share of
// one composite, its length times the spacing squared. With volume 4000 and length 2, a spacing of
// 20 gives 5 and is not sparse, while 25 gives 3.2, rounded to 3, and is.
std::size_t count_sparse_targets(std::span<const double> spacing, std::span<const std::uint8_t> valid, double volume,
                                 double composite_length) {
    std::size_t sparse = 0;
    const std::size_t n = std::min(spacing.size(), valid.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        const double s = spacing[i];
        // NaN needs its own test, because a comparison with it is false and the target would pass
        // as well informed.
        if (std::isnan(s) || std::round(volume / (composite_length * s * s)) < 4) ++sparse;
    }
    return sparse;
}

namespace {

// Needs a sorted list with at least one entry, as m - 1 would wrap round at zero. Four entries
// average indexes 1 and 2; five use index 2 twice.
double median_of_sorted(const std::vector<double>& v) {
    const std::size_t m = v.size();
    return (v[(m - 1) / 2] + v[m / 2]) * 0.5;
}

// A single whole number becomes a list of one, so n=5 gives {5}; other input is read as a
// sequence.
std::vector<std::uint64_t> read_ranks(PyObject* n) {
    if (!n) return {4, 5, 6, 7, 8, 9, 10};
    try {
        if (Ref one = try_whole_number(n, "n")) return {to_u64(one.get(), "n")};
        return to_u64_list(n, "n");
    } catch (...) {
        // The pending Python error is cleared so that one message covers both ways of reading n.
        PyErr_Clear();
    }
    raise_invalid("n must be an int or a sequence of int");
}

Ref data_spacing_body(PyObject*, const Args& a) {
    PyObject* targets_obj = a[0];
    PyObject* data = a[1];
    std::optional<estimation::Search> search;
    if (PyObject* s = a.optional(2)) {
        if (!estim::SearchClass::is_instance(s))
            raise_argument_type("search", s, "Search");
        search = estim::SearchClass::value(s).search;
    }
    std::optional<double> composite_length;
    if (PyObject* c = a.optional(3)) composite_length = to_f64(c, "composite_length", Reading::Converted);
    PyObject* holes = a.optional(4);
    PyObject* n_obj = a.optional(5);
    const bool hull = a.given(6) ? to_bool(a[6], "hull", Reading::Converted) : false;

    const Points targets = extract_target_coordinates(targets_obj);
    Ref samples_table;
    // Points at the table that coordinates and hole names are read from: `data` itself, or the
    // samples table of a Drillholes, which samples_table keeps alive.
    PyObject* container = data;
    std::optional<double> median_length;
    if (dh::DrillholesClass::is_instance(data)) {
        samples_table = check(PyObject_CallMethod(data, "samples", nullptr));
        Ref columns = check(PyObject_GetAttrString(data, "interval_columns"));
        if (!PyTuple_Check(columns.get()) || PyTuple_Size(columns.get()) != 3)
            raise_invalid("interval_columns must be a tuple of the hole, from and to column names");
        std::string names[3];
        for (Py_ssize_t i = 0; i < 3; ++i) names[i] = to_text(PyTuple_GetItem(columns.get(), i), "intervals", Reading::Converted);
        Ref to_col = lookup_named_column(samples_table.get(), names[2], "intervals");
        const std::vector<double> ends = extract_f64_vector(to_col.get(), "intervals");
        Ref from_col = lookup_named_column(samples_table.get(), names[1], "intervals");
        const std::vector<double> starts = extract_f64_vector(from_col.get(), "intervals");
        std::vector<double> lengths = finite_interval_lengths(ends, starts);
        std::sort(lengths.begin(), lengths.end());
        // Stays absent when no interval has a finite length; the volume form then needs
        // composite_length.
        if (!lengths.empty()) median_length = median_of_sorted(lengths);
        container = samples_table.get();
    }
    const Points samples = extract_finite_coordinates(container);
    std::optional<std::vector<std::uint32_t>> codes;
    if (holes) {
        Ref values = resolve_column_argument(container, holes, "holes");
        if (auto ids = extract_hole_ids(values.get(), samples.size())) codes = std::move(ids->codes);
    }
    // Read in both forms, so a bad n is an error even when a search makes it unused.
    const std::vector<std::uint64_t> ranks = read_ranks(n_obj);
    oe::SpacingForm form = oe::PlanSpacing{ranks};
    // A given composite_length goes before the median. The same `c` serves the library call and
    // the sparse count, which must agree on it.
    double c = 0;
    if (search) {
        if (composite_length)
            c = *composite_length;
        else if (median_length)
            c = *median_length;
        else
            raise_invalid("composite_length is required unless data is a Drillholes");
        form = oe::VolumeSpacing{search->anisotropy, search->radius, c};
    }

    std::vector<double> spacing;
    {
        // No Python object may be touched inside this block. It closes before the warning and the
        // array are made, both of which need the GIL.
        ReleaseGil unlocked;
        std::optional<std::span<const std::uint32_t>> hole_codes;
        if (codes) hole_codes = std::span<const std::uint32_t>(*codes);
        spacing = oe::equivalent_data_spacing(std::span<const double>(reinterpret_cast<const double*>(samples.data()), samples.size() * 3),
                                              std::span<const double>(reinterpret_cast<const double*>(targets.data()), targets.size() * 3),
                                              form, hole_codes);
    }
    // One flag per target; 0 takes it out of the sparse count and of the total it is compared
    // with.
    std::vector<std::uint8_t> valid(targets.size(), 1);
    if (hull) {
        const auto rings = blocks::build_outline(samples, std::nullopt, 0.0, std::nullopt);
        blocks::Ring ring;
        if (!rings.empty())
            for (const core::Vec3& p : rings.front()) ring.push_back({p[0], p[1]});
        const std::size_t m = std::min({targets.size(), spacing.size(), valid.size()});
        for (std::size_t i = 0; i < m; ++i) {
            // A ring of fewer than three corners encloses nothing, so each target is then set to
            // NaN.
            if (ring.size() >= 3 && blocks::ring_contains(ring, targets[i][0], targets[i][1])) continue;
            valid[i] = 0;
            spacing[i] = std::nan("");
        }
    }
    if (search) {
        const double volume = oe::search_volume(search->anisotropy, search->radius);
        const std::size_t considered = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), 1));
        const std::size_t sparse = count_sparse_targets(spacing, valid, volume, c);
        // Asks for more than half without dividing: 6 sparse of 10 warn, 5 do not, and with no
        // target considered 0 > 0 is false.
        if (2 * sparse > considered) {
            const std::string text = std::to_string(sparse) + " of " + std::to_string(considered) +
                                     " targets have fewer than 4 composites inside the search; enlarge it";
            // A Python warning filter can turn the warning into an exception, so the status has to
            // be checked.
            check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
        }
    }
    const auto count = static_cast<Py_ssize_t>(spacing.size());
    return numpy_from_f64(std::move(spacing), {count});
}

constexpr EntryDef kDataSpacing{
    "data_spacing(targets, data, search, *, composite_length=None, holes=None, n=None, hull=False)\n--\n\n"
    "Equivalent data spacing at each target: the side of the square grid of holes that would give the same data "
    "density around it.\n\n"
    "Without a `search` (None) the plan form averages over the neighbour ranks `n` (default 4 to 10), counting holes "
    "when `holes` is given; with a Search the volume form counts composites of `composite_length` inside its "
    "ellipsoid (default: the median interval length of a Drillholes) and warns when most targets hold fewer than 4. "
    "With `hull`, targets outside the plan convex hull of the data are NaN.",
    &data_spacing_body};

// Kept at namespace scope because the function object made from it holds a pointer to this entry.
PyMethodDef data_spacing_function = method_def<kDataSpacing>("data_spacing");

}  // namespace

void add_data_spacing_function(PyObject* module) { add_module_function(module, &data_spacing_function); }

}  // namespace orvanta::py::eda
