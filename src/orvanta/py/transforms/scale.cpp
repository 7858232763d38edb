/*
 * Gives Python two block operations: averaging samples into blocks, and splitting one block into
 * sub-cells. Both bodies follow the same path: they convert the arguments, call the native
 * transform, flatten its records into vectors of doubles and return those as a tuple of NumPy
 * arrays. A constant entry ties each body to its docstring, and the method records at the end are
 * built from these entries.
 */
#include "orvanta/py/transforms/scale.hpp"

#include <cmath>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/transforms/scale.hpp"

namespace orvanta::py::tf {

namespace {

// Moves the items into a new tuple. `PyTuple_SetItem` takes over the reference it is given, even
// when it fails, so each `Ref` must release its own first or the object would be freed twice.
// Pointers are passed because the elements of an initializer list are const and could not be
// released.
Ref make_tuple(std::initializer_list<Ref*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) check_status(PyTuple_SetItem(t.get(), i++, item->release()));
    return t;
}

Ref upscale_body(PyObject*, const Args& a) {
    // Lengths that claim billions of values are answered before the first is read.
    check_claimed_xyz_count(a[2], "size");
    // `origin` is keyword-only in Python but still sits at index 3 here, after the three
    // positional arguments.
    if (a.given(3)) check_claimed_xyz_count(a[3], "origin");
    const std::vector<double> size = to_f64_list(a[2], "size");
    std::optional<std::vector<double>> origin;
    if (a.given(3)) origin = to_f64_list(a[3], "origin");
    auto [points, values] = extract_coordinates_and_values(a[0], a[1]);
    const Triple block = extend_to_xyz(size, 1.0, "size");
    const Triple start = origin ? extend_to_xyz(*origin, 0.0, "origin") : Triple{0.0, 0.0, 0.0};
    // A NaN origin would give NaN centres, which cannot be ordered.
    for (double c : start)
        if (std::isnan(c)) raise_invalid("origin must not be NaN");
    const std::vector<transforms::UpscaledBlock> blocks = transforms::upscale_samples(points, values, block, start);
    std::vector<double> centers, means, counts;
    // Three numbers per block, laid out x, y, z, match the row order of the (m, 3) array made
    // below: two blocks give six numbers and a 2 by 3 array. No blocks give shape (0, 3).
    centers.reserve(3 * blocks.size());
    means.reserve(blocks.size());
    counts.reserve(blocks.size());
    for (const auto& b : blocks) {
        centers.insert(centers.end(), {b.x, b.y, b.z});
        means.push_back(b.mean);
        // Counts leave as doubles like the other two arrays; a double holds whole numbers exactly
        // up to 2^53.
        counts.push_back(static_cast<double>(b.count));
    }
    const auto m = static_cast<Py_ssize_t>(blocks.size());
    Ref c = numpy_from_f64(std::move(centers), {m, 3});
    Ref mu = f64_array(std::move(means));
    Ref n = f64_array(std::move(counts));
    return make_tuple({&c, &mu, &n});
}
// Python reads the text before the "--" line as the signature and the rest as the docstring. The
// name in front of the parenthesis must match the method's name for this to work.
constexpr EntryDef upscale_def{"upscale(coords, values, size, *, origin=...)\n--\n\n"
                               "Averages samples into blocks of `size`; returns centers, means and counts.",
                               &upscale_body};

Ref downscale_body(PyObject*, const Args& a) {
    // Lengths that claim billions of values are answered before the first is read.
    check_claimed_xyz_count(a[0], "center");
    check_claimed_xyz_count(a[1], "size");
    const std::vector<double> center = to_f64_list(a[0], "center");
    const std::vector<double> size = to_f64_list(a[1], "size");
    const double value = to_f64(a[2], "value");
    PyObject* r = a[3];
    if (!PyTuple_Check(r)) raise_argument_host_type("refine", r, "tuple");
    // `PyTuple_GetItem` returns null for an index past the end, so the size is settled before the
    // loop reads three items. A list of three is refused as well, by the type check above. The
    // items are borrowed references and need no release.
    if (PyTuple_Size(r) != 3)
        raise_host(PyExc_TypeError,
                   "argument 'refine': expected tuple of size 3, got " + std::to_string(PyTuple_Size(r)));
    std::array<std::uint64_t, 3> refine{};
    for (Py_ssize_t i = 0; i < 3; ++i) refine[static_cast<std::size_t>(i)] = to_u64(PyTuple_GetItem(r, i), "refine");
    const Triple c = extend_to_xyz(center, 0.0, "center");
    const Triple s = extend_to_xyz(size, 1.0, "size");
    check_finite_size(s, "size");
    // The byte limit handed to the split is 70% of physical memory, about 11.2 GiB on a 16 GiB
    // machine. The vectors below add 32 bytes per cell while `cells` is still alive: a `refine` of
    // (1000, 1000, 1000) would mean a billion cells and 32 GB for these alone.
    const auto max_bytes = static_cast<std::uint64_t>(0.7 * static_cast<double>(core::physical_memory_bytes()));
    const std::vector<transforms::DownscaledCell> cells = transforms::downscale_block(c, s, value, refine, max_bytes);
    std::vector<double> centers, values;
    centers.reserve(3 * cells.size());
    values.reserve(cells.size());
    for (const auto& cell : cells) {
        centers.insert(centers.end(), {cell.x, cell.y, cell.z});
        values.push_back(cell.value);
    }
    const auto m = static_cast<Py_ssize_t>(cells.size());
    Ref xyz = numpy_from_f64(std::move(centers), {m, 3});
    Ref v = f64_array(std::move(values));
    return make_tuple({&xyz, &v});
}
constexpr EntryDef downscale_def{"downscale(center, size, value, refine)\n--\n\n"
                                 "Splits one block into `refine` sub-cells carrying its value.",
                                 &downscale_body};

}  // namespace

// These have external linkage through the header's `extern` declarations, so registration can take
// their addresses, whereas the bodies and entries stay private to this source.
PyMethodDef upscale_function = method_def<upscale_def>("upscale");
PyMethodDef downscale_function = method_def<downscale_def>("downscale");

}  // namespace orvanta::py::tf
