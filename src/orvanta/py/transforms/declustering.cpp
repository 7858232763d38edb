/*
 * Exposes cell and polygon declustering to Python, along with the result object they return, which
 * has getters but no setters. Both functions read the sample points and one finite value per
 * point, refuse work beyond a fixed bound, call the engine and move its result through
 * new_declustering into a Declustering. Without a fixed cell size, cell declustering scans a list
 * of candidates, keeps one and computes the weights at it; the candidates and their means stay on
 * the result.
 */
#include "orvanta/base/number_text.hpp"
#include "orvanta/py/transforms/declustering.hpp"

#include <cstdio>

#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/transforms/decluster.hpp"

namespace orvanta::py::tf {

namespace {

using Class = DeclusteringClass;

// Beyond this many grid nodes the nearest-sample pass could not finish in reasonable time.
constexpr std::uint64_t kMaxPolygonNodes = std::uint64_t{1} << 32;
// The same bound for the sample visits of all grid origins at one cell size.
constexpr std::uint64_t kMaxOffsetVisits = std::uint64_t{1} << 32;

// The getters take no borrow: nothing in this file writes to the value once new_declustering has
// built the object.
Ref get_mean(PyObject* self) { return check(PyFloat_FromDouble(Class::value(self).mean)); }
Ref get_cell_size(PyObject* self) { return check(PyFloat_FromDouble(Class::value(self).cell_size)); }
// f64_array consumes its argument, so the vector is copied first. The object keeps its own data,
// and writing to the returned array does not change the result.
Ref get_weights(PyObject* self) { return f64_array(std::vector<double>(Class::value(self).weights)); }
Ref get_sizes(PyObject* self) { return f64_array(std::vector<double>(Class::value(self).sizes)); }
Ref get_means(PyObject* self) { return f64_array(std::vector<double>(Class::value(self).means)); }

PyObject* declustering_repr(PyObject* self) {
    return run_entry([&] {
        const DeclusteringValue& v = Class::value(self);
        char mean[64];
        // snprintf stops at the end of the buffer, so a mean of more than 63 characters is cut
        // short and cannot overrun it.
        std::snprintf(mean, sizeof mean, "%.6f", v.mean);
        const std::string text = "Declustering(mean=" + std::string(mean) + ", cell_size=" +
                                 plain_number(v.cell_size) + ", n=" + std::to_string(v.weights.size()) + ")";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

PyGetSetDef declustering_getset[] = {
    {"mean", &getter<get_mean>, nullptr, nullptr, nullptr},
    {"cell_size", &getter<get_cell_size>, nullptr, nullptr, nullptr},
    {"weights", &getter<get_weights>, nullptr, nullptr, nullptr},
    {"sizes", &getter<get_sizes>, nullptr,
     "Cell sizes scanned and the declustered mean at each; empty when fixed.", nullptr},
    {"means", &getter<get_means>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef declustering_methods[] = {
    to_json_entry<DeclusteringClass>(),
    from_json_entry<DeclusteringClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// The scan lists default to empty, which is how a fixed cell size or a polygon result differs from
// a scanned one.
Ref new_declustering(transforms::DeclusteringResult&& r, std::vector<double> sizes = {},
                     std::vector<double> means = {}) {
    DeclusteringValue v;
    v.mean = r.mean;
    v.cell_size = r.cell_size;
    v.weights = std::move(r.weights);
    v.sizes = std::move(sizes);
    v.means = std::move(means);
    return Class::new_object(std::move(v));
}

// i × (E × 0.5) / 30 for i = 1..30, E the largest extent of the points over the three axes.
std::vector<double> default_cell_sizes(const Points& points) {
    // Stays 0 without points or with all of them at one location, which gives thirty zeros. If the
    // widest axis runs from 100 to 700, the extent is 600, half of it 300, and the sizes are 10,
    // 20, up to 300.
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) {
        if (points.empty()) break;
        double lo = points[0][a];
        // The minimum needs a pass of its own: p[a] - lo measures the range of the axis only once
        // lo is final.
        for (const auto& p : points) lo = std::min(lo, p[a]);
        for (const auto& p : points) extent = std::max(extent, p[a] - lo);
    }
    std::vector<double> sizes;
    sizes.reserve(30);
    for (int i = 1; i <= 30; ++i) sizes.push_back(i * (extent * 0.5) / 30);
    return sizes;
}

// Each grid origin visits every sample once per candidate size.
void check_offset_work(std::uint64_t offsets, std::size_t samples) {
    // The product is formed in double because a 64-bit integer product could wrap and slip under
    // the bound. No samples count as one, so a huge offsets is refused even then. With 1000
    // samples, up to 4,294,967 origins pass.
    const double visits = static_cast<double>(offsets) * static_cast<double>(std::max<std::size_t>(samples, 1));
    if (visits > static_cast<double>(kMaxOffsetVisits))
        raise_invalid("offsets is too large: " + std::to_string(offsets) + " grid origins of " +
                      std::to_string(samples) + " samples exceed " + std::to_string(kMaxOffsetVisits) +
                      " sample visits per size");
}

// The same bound with the number of sizes multiplied in: 30 sizes at 25 origins are 750 visits per
// sample, which admits up to 5,726,623 samples.
void check_scan_work(std::uint64_t sizes, std::uint64_t offsets, std::size_t samples) {
    const double visits = static_cast<double>(sizes) * static_cast<double>(offsets) *
                          static_cast<double>(std::max<std::size_t>(samples, 1));
    if (visits > static_cast<double>(kMaxOffsetVisits))
        raise_invalid("sizes has too many entries: " + std::to_string(sizes) + " sizes of " + std::to_string(offsets) +
                      " grid origins of " + std::to_string(samples) + " samples exceed " +
                      std::to_string(kMaxOffsetVisits) + " sample visits");
}

Ref cell_declustering_body(PyObject*, const Args& a) {
    std::optional<Quantity> cell_size;
    if (a.optional(2)) cell_size = Quantity::extract(a[2], "cell_size");
    const std::uint64_t offsets = a.given(4) ? to_u64(a[4], "offsets") : 25;
    const bool minimize = a.given(5) ? to_bool(a[5], "minimize") : true;
    // Cell sizes are measured against the coordinates, so a given cell_size or sizes list is
    // converted to the length unit that coords carries.
    const std::optional<std::string> length_unit = get_length_unit_attribute(a[0]);
    std::optional<double> size;
    if (cell_size) size = quantity_in_unit(*cell_size, length_unit, "cell_size");
    auto [points, values] = extract_coordinates_and_values(a[0], a[1]);
    // Applies to a single fixed size too, and so comes before the early return below.
    check_offset_work(offsets, points.size());
    // A fixed size takes precedence: sizes is then not read at all, and minimize has no effect
    // beyond being converted.
    if (size) return new_declustering(transforms::cell_declustering_weights(points, values, *size, offsets));
    // A scan visits every sample once per origin and size: its length is bounded before the list is
    // even read, so that a huge array is refused at once.
    if (a.optional(3) && !PyUnicode_Check(a[3])) {
        // An argument without a length is no error yet: the Python error is cleared and the list
        // reader below decides. Text is skipped because its length counts characters, not sizes.
        const Py_ssize_t n = PyObject_Length(a[3]);
        if (n < 0) PyErr_Clear();
        else check_scan_work(static_cast<std::uint64_t>(n), offsets, points.size());
    }
    std::vector<double> sizes = a.optional(3)
                                    ? extract_quantity_list_in_unit(a[3], length_unit, "sizes", LoneValue::NumberIsOne)
                                    : default_cell_sizes(points);
    // Repeated on the actual count, which covers the default list and arguments that reported no
    // length above.
    check_scan_work(sizes.size(), offsets, points.size());
    // Given candidates are checked as the argument they are; default ones (all 0 for samples at one
    // location) fail in the scan, as a cell size.
    if (a.optional(3))
        for (double size : sizes) transforms::check_cell_size(size, "sizes");
    std::vector<double> means = transforms::collect_cell_declustering_runs(points, values, sizes, offsets);
    // The scan's last flag is the opposite of minimize, so the default true is passed as false.
    // Only the chosen size is taken from it; the weights are then computed at that size.
    const double kept = transforms::scan_cell_declustering_sizes(points, values, sizes, offsets, !minimize).first;
    return new_declustering(transforms::cell_declustering_weights(points, values, kept, offsets), std::move(sizes),
                            std::move(means));
}
constexpr EntryDef cell_declustering_def{
    "cell_declustering(coords, values, *, cell_size=None, sizes=None, offsets=25, minimize=True)\n--\n\n"
    "Cell declustering. Without `cell_size` it scans `sizes` (default: 30 sizes up to half the\n"
    "largest extent), each averaged over `offsets` grid origins, and keeps the size with the\n"
    "lowest mean (the highest with `minimize` false). The weights are averaged over the same\n"
    "origins, so they sum to the number of samples and `mean` equals `means` at the kept size.\n"
    "`values` may name a column of `coords`.",
    &cell_declustering_body};

Ref polygon_declustering_body(PyObject*, const Args& a) {
    // The node count is checked before the coordinates are read, so an oversized request is
    // refused without converting any array. The limit itself, 4,294,967,296, is still accepted.
    const std::uint64_t nodes = a.given(2) ? to_u64(a[2], "nodes") : 10000;
    if (nodes > kMaxPolygonNodes)
        raise_invalid("nodes must be at most " + std::to_string(kMaxPolygonNodes) + ", got " + std::to_string(nodes));
    auto [points, values] = extract_coordinates_and_values(a[0], a[1]);
    return new_declustering(transforms::polygon_declustering_weights(points, values, nodes));
}
constexpr EntryDef polygon_declustering_def{
    "polygon_declustering(coords, values, *, nodes=10000)\n--\n\n"
    "Polygonal (nearest-neighbor area) declustering on a `nodes`-cell grid.",
    &polygon_declustering_body};

}  // namespace

const char* DeclusteringClass::doc() { return "Declustering weights (normalized to sum to n) and the declustered mean."; }

// No constructor slot is added here; the functions above make their objects through
// new_declustering.
void DeclusteringClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, declustering_getset});
    slots.push_back({Py_tp_methods, declustering_methods});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&declustering_repr)});
}

// These entries sit outside the unnamed namespace because the header declares them extern; the
// bodies they point to stay private to this file.
PyMethodDef cell_declustering_function = method_def<cell_declustering_def>("cell_declustering");
PyMethodDef polygon_declustering_function = method_def<polygon_declustering_def>("polygon_declustering");

}  // namespace orvanta::py::tf
