/*
 * Turns geometry held by the engine into Python objects and takes points out of container
 * arguments, for the container classes to share. container_points answers whether an argument is
 * one of the two known containers, so a caller can fall back to reading an array. The rest are
 * small conversions that either take over a vector or build new Python lists and tuples.
 */
#include "orvanta/py/containers/shared.hpp"

#include <type_traits>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

// Returns false with `out` untouched for any other object.
bool container_points(PyObject* obj, Points& out) {
    if (PointSetClass::is_instance(obj)) {
        const auto& c = PointSetClass::value(obj).coords();
        out.assign(c.begin(), c.end());
        return true;
    }
    if (BlockModelClass::is_instance(obj)) {
        const core::BlockModel& m = BlockModelClass::value(obj);
        std::vector<core::Vec3> centroids;
        {
            ReleaseGil unlocked;
            centroids = m.centroids();
        }
        out = to_points(std::move(centroids));
        return true;
    }
    return false;
}

// The two are one type: the list is handed over, not copied (a copy would hold both for a moment).
static_assert(std::is_same_v<Points, std::vector<core::Vec3>>);
Points to_points(std::vector<core::Vec3>&& v) { return std::move(v); }
std::vector<core::Vec3> to_vec3(Points&& p) { return std::move(p); }

Ref points_to_numpy_array(const std::vector<core::Vec3>& points) {
    return numpy_from_rows(std::vector<core::Vec3>(points));
}

Ref float_list(const double* values, std::size_t n) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    // PyList_SetItem takes over the item's reference even when it fails, hence release().
    for (std::size_t i = 0; i < n; ++i)
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(values[i])).release()));
    return list;
}

// PyTuple_Pack adds its own references, so `a` and `b` still drop theirs on return.
Ref corners_tuple(const core::Vec3& lo, const core::Vec3& hi) {
    Ref a = float_list(lo.data(), 3);
    Ref b = float_list(hi.data(), 3);
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

}  // namespace orvanta::py
