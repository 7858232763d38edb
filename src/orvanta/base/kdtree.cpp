#include "orvanta/base/kdtree.hpp"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/error.hpp"

namespace orvanta {
namespace {

#if NANOFLANN_VERSION >= 0x150
using SearchParams = nanoflann::SearchParameters;
#else
using SearchParams = nanoflann::SearchParams;
#endif

struct Points {
    std::vector<double> xyz;
    std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return xyz[3 * i + d]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Points>, Points, 3,
                                                 std::uint32_t>;

bool finite(const double (&p)[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

bool before(const KdHit& a, const KdHit& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index); }

// The library's test is strict (d < worst); reporting the next double up as the worst distance makes
// the radius inclusive and lets ties at the k-th distance in, so the lowest index can win.
struct RadiusSet {
    double r2;
    std::vector<KdHit>* out;
    void init() {}
    void clear() {}
    std::size_t size() const { return out->size(); }
    bool full() const { return true; }
    bool addPoint(double d2, std::uint32_t i) {
        if (d2 <= r2) out->push_back({d2, i});
        return true;
    }
    double worstDist() const { return std::nextafter(r2, std::numeric_limits<double>::infinity()); }
};

struct KnnSet {
    std::size_t k;
    std::vector<KdHit>* out;  // kept as a max-heap under `before`
    void init() {}
    void clear() {}
    std::size_t size() const { return out->size(); }
    bool full() const { return out->size() == k; }
    bool addPoint(double d2, std::uint32_t i) {
        KdHit h{d2, i};
        if (out->size() < k) {
            out->push_back(h);
            std::push_heap(out->begin(), out->end(), before);
        } else if (before(h, out->front())) {
            std::pop_heap(out->begin(), out->end(), before);
            out->back() = h;
            std::push_heap(out->begin(), out->end(), before);
        }
        return true;
    }
    double worstDist() const {
        if (out->size() < k) return std::numeric_limits<double>::infinity();
        return std::nextafter(out->front().d2, std::numeric_limits<double>::infinity());
    }
};

}  // namespace

struct KdTree::Impl {
    Points points;
    std::unique_ptr<Tree> tree;
    bool finite = true;  // every point's coordinates
};

KdTree::KdTree(std::span<const double> xyz) : impl_(std::make_unique<Impl>()) {
    if (xyz.size() % 3 != 0) throw InternalFault("k-d tree points must be (x, y, z) triples");
    if (xyz.size() / 3 >= (std::size_t{1} << 32))
        throw Error("a k-d tree holds fewer than 2^32 points");
    impl_->points.xyz.assign(xyz.begin(), xyz.end());
    impl_->finite = std::all_of(xyz.begin(), xyz.end(), [](double v) { return std::isfinite(v); });
    impl_->tree = std::make_unique<Tree>(3, impl_->points, nanoflann::KDTreeSingleIndexAdaptorParams(16));
}

KdTree::~KdTree() = default;
KdTree::KdTree(KdTree&&) noexcept = default;
KdTree& KdTree::operator=(KdTree&&) noexcept = default;

std::size_t KdTree::size() const noexcept { return impl_->points.kdtree_get_point_count(); }

void KdTree::within(const double (&p)[3], double r2, std::vector<KdHit>& out) const {
    within_unordered(p, r2, out);
    std::sort(out.begin(), out.end(), before);
}

void KdTree::within_unordered(const double (&p)[3], double r2, std::vector<KdHit>& out) const {
    out.clear();
    if (size() == 0 || !(r2 >= 0)) return;
    RadiusSet set{r2, &out};
    impl_->tree->findNeighbors(set, p, SearchParams());
    // A squared distance that overflows is never reported, so an infinite radius from a finite point
    // would leave out points that lie within it.
    if (r2 == std::numeric_limits<double>::infinity() && out.size() < size() && impl_->finite && finite(p)) throw KdTreeReach();
}

void KdTree::nearest(const double (&p)[3], std::size_t k, std::vector<KdHit>& out) const {
    out.clear();
    if (size() == 0 || k == 0) return;
    k = std::min(k, size());
    out.reserve(k);
    KnnSet set{k, &out};
    impl_->tree->findNeighbors(set, p, SearchParams());
    // Points whose squared distance overflows are never taken: fewer than k found from a finite point
    // means the answer lies out there, where distances cannot be compared.
    if (out.size() < k && impl_->finite && finite(p)) {
        out.clear();
        throw KdTreeReach();
    }
    std::sort_heap(out.begin(), out.end(), before);
}

}  // namespace orvanta
