#include "orvanta/core/mesh.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/columnar/memory.hpp"
#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/error_free.hpp"
#include "orvanta/core/predicates.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) noexcept { return std::sqrt(dot(a, a)); }

constexpr double kFourPi = 12.566370614359172;

std::int64_t saturating_floor(double v) noexcept {
    if (std::isnan(v)) return 0;
    const double f = std::floor(v);
    if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

std::int64_t saturating_add(std::int64_t a, int d) noexcept {
    if (d > 0 && a == std::numeric_limits<std::int64_t>::max()) return a;
    if (d < 0 && a == std::numeric_limits<std::int64_t>::min()) return a;
    return a + d;
}

using CellKey = std::array<std::int64_t, 3>;
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::size_t h = std::hash<std::int64_t>()(k[0]);
        h = h * 1000003u ^ std::hash<std::int64_t>()(k[1]);
        return h * 1000003u ^ std::hash<std::int64_t>()(k[2]);
    }
};

inline bool finite(const Vec3& v) noexcept {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// v scaled by the power of two that brings its largest coordinate into [0.5, 1): its direction kept.
inline Vec3 to_unit_scale(const Vec3& v) noexcept {
    int power = 0;
    std::frexp(std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}), &power);
    return {std::ldexp(v[0], -power), std::ldexp(v[1], -power), std::ldexp(v[2], -power)};
}

// triangle_is_degenerate's measure, for corners of distinct indices: |AB x AC| <= |AC| (|AB| 1e-10).
// The squares settle it without roots unless they lie within far more than rounding of each other, or
// squaring leaves the range where every step keeps full precision; then the roots decide, of the sides
// brought to a scale near 1 where their products would under- or overflow (the measure is a sine).
inline bool corners_degenerate(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    const Vec3 ab = sub(b, a), ac = sub(c, a), n = cross(ab, ac);
    const double n2 = dot(n, n), ab2 = dot(ab, ab), ac2 = dot(ac, ac);
    const double bound = ac2 * ab2 * 1e-20;
    if (bound > 1e-290 && bound < 1e290) {
        if (n2 > bound * (1 + 1e-9)) return false;
        if (n2 < bound * (1 - 1e-9)) return true;
    } else if (ab != Vec3{} && ac != Vec3{} && finite(ab) && finite(ac)) {
        const Vec3 u = to_unit_scale(ab), w = to_unit_scale(ac), m = cross(u, w);
        return std::sqrt(dot(m, m)) <= std::sqrt(dot(w, w)) * (std::sqrt(dot(u, u)) * 1e-10);
    }
    return std::sqrt(n2) <= std::sqrt(ac2) * (std::sqrt(ab2) * 1e-10);
}

}  // namespace

bool triangle_is_degenerate(const std::vector<Vec3>& vertices, const Triangle& t) noexcept {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return true;
    return corners_degenerate(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
}

namespace {

constexpr std::size_t kMakeGrain = 16384;

struct EdgeUse {
    std::uint64_t once = 0;
    bool all_two = true;
    bool any = false;
    bool bad_index = false;
};

struct StorageRelease {
    std::size_t bytes;
    void operator()(void* p) const noexcept { columnar::release_storage(p, bytes); }
};

// A triangle's indices from smallest to largest.
inline std::array<std::uint32_t, 3> sorted_corners(const Triangle& t) noexcept {
    const std::uint32_t a = std::min(t[0], t[1]), b = std::max(t[0], t[1]);
    const std::uint32_t c = std::max(b, t[2]), m = std::min(b, t[2]);
    return {std::min(a, m), std::max(a, m), c};
}

constexpr std::size_t kRunLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(16)));
// What comparing two Lanes gives, 0 or -1 in each lane; kept signed so no lane changes type.
using Masks = std::int32_t __attribute__((vector_size(16)));

struct RunTally {
    std::uint64_t once;
    bool all_two;
};

// How many of a run's values occur once, and whether every one occurs exactly twice, for a run of
// 1 to kRunLanes values with readable memory up to run + kRunLanes: every value against every
// other at once, in two blocks of four lanes, without sorting and without a branch on the values.
inline RunTally tally_short_run(const std::uint32_t* run, std::uint32_t length) noexcept {
    Lanes low, high;
    std::memcpy(&low, run, sizeof low);
    std::memcpy(&high, run + 4, sizeof high);
    // All ones in the run's lanes; each match adds -1, so the uses count downward.
    const Masks in_low = Lanes{0, 1, 2, 3} < length, in_high = Lanes{4, 5, 6, 7} < length;
    Masks uses_low = {}, uses_high = {};
#pragma GCC unroll 8
    for (std::uint32_t j = 0; j < kRunLanes; ++j) {
        const std::int32_t counted = j < 4 ? in_low[j] : in_high[j - 4];
        const std::uint32_t x = run[j];
        uses_low += (low == x) & counted;
        uses_high += (high == x) & counted;
    }
    const Masks one = ((uses_low == -1) & in_low) + ((uses_high == -1) & in_high);  // 0, -1 or -2 per lane pair
    const Masks not_two = ((uses_low != -2) & in_low) | ((uses_high != -2) & in_high);
    const auto ones = static_cast<std::uint32_t>(-(one[0] + one[1] + one[2] + one[3]));
    return {ones, (not_two[0] | not_two[1] | not_two[2] | not_two[3]) == 0};
}

// Checks the indices and counts how often each undirected edge of the non-degenerate triangles is
// used, in one pass over the triangles and one over the edges. Fixed chunks of triangles count their
// edges per bucket of neighbouring smaller vertices, then write them at offsets known from those
// counts, so no two writers meet and nothing is atomic; each bucket is then ordered by smaller vertex
// with a counting sort that stays in cache, and each vertex's larger vertices are sorted on their own.
// Only counts come out, so where an edge lands never shows. A bad index stops the count before any
// vertex is read through it.
EdgeUse count_edge_uses(const std::vector<Vec3>& vertices, const std::vector<Triangle>& triangles) {
    EdgeUse out;
    const std::size_t n = triangles.size(), nv = vertices.size();
    int shift = 0;
    while ((nv >> shift) >= 1024) ++shift;
    const std::size_t buckets = (nv >> shift) + 1, chunks = (n + kMakeGrain - 1) / kMakeGrain;
    const std::size_t span = std::size_t{1} << shift;
    const auto chunk_range = [&](std::size_t c) {
        return std::pair{c * kMakeGrain, std::min(n, (c + 1) * kMakeGrain)};
    };
    // at[c * buckets + b]: how many edges chunk c puts in bucket b, then where it writes the next one.
    std::vector<std::uint64_t> at(chunks * buckets, 0);
    std::unique_ptr<std::uint8_t[]> live(new std::uint8_t[n]);
    std::atomic<bool> any{false}, bad{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
            const auto [lo, hi] = chunk_range(c);
            std::uint64_t* own = at.data() + c * buckets;
            bool local_any = false;
            for (std::size_t i = lo; i < hi; ++i) {
                const Triangle& t = triangles[i];
                fetch_corners_ahead(vertices, triangles, i, hi);
                if (t[0] >= nv || t[1] >= nv || t[2] >= nv) {
                    bad.store(true, std::memory_order_relaxed);
                    return;
                }
                const bool keep = t[0] != t[1] && t[1] != t[2] && t[0] != t[2] &&
                                  !corners_degenerate(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
                live[i] = keep;
                if (!keep) continue;
                local_any = true;
                // The smallest corner starts two of the edges, the middle one the third.
                const auto [lo, mid, hi] = sorted_corners(t);
                own[lo >> shift] += 2;
                ++own[mid >> shift];
            }
            if (local_any) any.store(true, std::memory_order_relaxed);
        }
    });
    out.bad_index = bad.load();
    out.any = any.load();
    if (out.bad_index || !out.any) return out;
    std::vector<std::uint64_t> starts(buckets + 1);
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = total;
        for (std::size_t c = 0; c < chunks; ++c) total += std::exchange(at[c * buckets + b], total);
    }
    starts[buckets] = total;
    // A key: the smaller vertex's place in its bucket above the larger vertex, in 32 bits when they fit.
    const int bits = std::bit_width(nv - 1);
    const auto tally = [&]<class Key>(Key) {
        // Scratch written whole before it is read: a block kept from an earlier mesh of this size
        // costs no page faults.
        const std::size_t key_bytes = static_cast<std::size_t>(total) * sizeof(Key);
        const std::unique_ptr<Key[], StorageRelease> keys(static_cast<Key*>(columnar::acquire_storage(key_bytes)),
                                                          StorageRelease{key_bytes});
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& r) {
            for (std::size_t c = r.begin(); c != r.end(); ++c) {
                const auto [lo, hi] = chunk_range(c);
                std::uint64_t* own = at.data() + c * buckets;
                for (std::size_t i = lo; i < hi; ++i) {
                    if (!live[i]) continue;
                    const auto [lo, mid, hi] = sorted_corners(triangles[i]);
                    const Key first = static_cast<Key>(lo & (span - 1)) << bits;
                    std::uint64_t& at_lo = own[lo >> shift];
                    keys[at_lo] = first | mid;
                    keys[at_lo + 1] = first | hi;
                    at_lo += 2;
                    keys[own[mid >> shift]++] = (static_cast<Key>(mid & (span - 1)) << bits) | hi;
                }
            }
        });
        live.reset();
        std::atomic<std::uint64_t> once{0};
        std::atomic<bool> all_two{true};
        const Key low = (Key{1} << bits) - 1;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 8), [&](const auto& r) {
            // ends[v] counts the edges of the bucket's v-th vertex, then holds where its run starts
            // and, after the scatter, where it ends.
            std::vector<std::size_t> ends(span);
            std::vector<std::uint32_t> others;
            std::uint64_t local_once = 0;
            bool local_two = true;
            for (std::size_t b = r.begin(); b != r.end(); ++b) {
                const Key* first = keys.get() + starts[b];
                const auto m = static_cast<std::size_t>(starts[b + 1] - starts[b]);
                if (m == 0) continue;
                std::fill(ends.begin(), ends.end(), std::size_t{0});
                for (std::size_t i = 0; i < m; ++i) ++ends[static_cast<std::size_t>(first[i] >> bits)];
                std::size_t sum = 0;
                for (std::size_t& e : ends) sum += std::exchange(e, sum);
                // Eight readable entries past every run's start: a short run is read as one block.
                others.resize(m + kRunLanes);
                for (std::size_t i = 0; i < m; ++i)
                    others[ends[static_cast<std::size_t>(first[i] >> bits)]++] =
                        static_cast<std::uint32_t>(first[i] & low);
                for (std::size_t v = 0, from = 0; v < span; from = ends[v++]) {
                    std::uint32_t* run = others.data() + from;
                    std::uint32_t* last = others.data() + ends[v];
                    const auto length = static_cast<std::size_t>(last - run);
                    if (length == 0) continue;
                    if (length <= kRunLanes) {
                        const RunTally t = tally_short_run(run, static_cast<std::uint32_t>(length));
                        local_once += t.once;
                        local_two &= t.all_two;
                        continue;
                    }
                    std::sort(run, last);
                    for (std::uint32_t* i = run; i != last;) {
                        std::uint32_t* j = i + 1;
                        while (j != last && *j == *i) ++j;
                        if (j - i == 1) ++local_once;
                        if (j - i != 2) local_two = false;
                        i = j;
                    }
                }
            }
            if (local_once) once.fetch_add(local_once, std::memory_order_relaxed);
            if (!local_two) all_two.store(false, std::memory_order_relaxed);
        });
        out.once = once.load();
        out.all_two = all_two.load();
    };
    if (bits + shift <= 32) tally(std::uint32_t{});
    else tally(std::uint64_t{});
    return out;
}

}  // namespace

Mesh Mesh::make(std::vector<Vec3> vertices, std::vector<Triangle> triangles) {
    // Every vertex is checked before any index.
    if (!coordinates_finite(vertices)) throw CoreError::invalid_geometry("mesh vertices must be finite");
    const EdgeUse uses = count_edge_uses(vertices, triangles);
    if (uses.bad_index) throw CoreError::invalid_geometry("triangle index outside the vertices");
    Mesh out;
    out.boundary_edges_ = uses.once;
    out.closed_ = uses.any && uses.all_two;
    out.vertex_attributes_ = empty_table(static_cast<std::int64_t>(vertices.size()));
    out.face_attributes_ = empty_table(static_cast<std::int64_t>(triangles.size()));
    out.vertices_ = std::move(vertices);
    out.triangles_ = std::move(triangles);
    return out;
}

std::optional<std::pair<Vec3, Vec3>> Mesh::bounding_box() const {
    if (vertices_.empty()) return std::nullopt;
    Vec3 lo = vertices_[0], hi = vertices_[0];
    for (const Vec3& v : vertices_)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], v[a]);
            hi[a] = std::max(hi[a], v[a]);
        }
    return std::pair{lo, hi};
}

Mesh Mesh::with_vertex_column(std::string_view name, columnar::ArrayPtr values) const {
    AttributeTable table = batch_with_column(vertex_attributes_, name, std::move(values));
    Mesh out = *this;
    out.vertex_attributes_ = std::move(table);
    return out;
}

Mesh Mesh::with_face_column(std::string_view name, columnar::ArrayPtr values) const {
    AttributeTable table = batch_with_column(face_attributes_, name, std::move(values));
    Mesh out = *this;
    out.face_attributes_ = std::move(table);
    return out;
}

Mesh Mesh::with_attributes(AttributeTable vertex_table, AttributeTable face_table) const& {
    if (static_cast<std::uint64_t>(vertex_table.num_rows()) != vertices_.size())
        throw CoreError::length_mismatch(vertices_.size(), static_cast<std::uint64_t>(vertex_table.num_rows()));
    if (static_cast<std::uint64_t>(face_table.num_rows()) != triangles_.size())
        throw CoreError::length_mismatch(triangles_.size(), static_cast<std::uint64_t>(face_table.num_rows()));
    return Mesh(*this).with_attributes(std::move(vertex_table), std::move(face_table));
}

Mesh Mesh::with_attributes(AttributeTable vertex_table, AttributeTable face_table) && {
    if (static_cast<std::uint64_t>(vertex_table.num_rows()) != vertices_.size())
        throw CoreError::length_mismatch(vertices_.size(), static_cast<std::uint64_t>(vertex_table.num_rows()));
    if (static_cast<std::uint64_t>(face_table.num_rows()) != triangles_.size())
        throw CoreError::length_mismatch(triangles_.size(), static_cast<std::uint64_t>(face_table.num_rows()));
    Mesh out = std::move(*this);
    out.vertex_attributes_ = std::move(vertex_table);
    out.face_attributes_ = std::move(face_table);
    return out;
}

Mesh Mesh::to_length_unit(std::string_view unit, std::optional<std::string> target_crs) const {
    auto conversion = convert_length_unit_of_coordinates(length_unit, crs, unit, std::move(target_crs));
    Mesh out = *this;
    for (Vec3& v : out.vertices_)
        for (double& c : v) c *= conversion.factor;
    require_finite_coordinates(out.vertices_, &CoreError::units);
    out.crs = std::move(conversion.crs);
    out.length_unit = conversion.unit;
    return out;
}

Mesh Mesh::to_crs(std::string_view target) const {
    Mesh out = *this;
    auto result = convert_coordinates_crs(crs, length_unit, target, out.vertices_);
    require_finite_coordinates(out.vertices_, &CoreError::crs);
    out.crs = std::move(result.crs);
    out.length_unit = std::move(result.length_unit);
    return out;
}

double Mesh::area() const noexcept {
    double sum = -0.0;
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        const auto c = triangle_corners(i);
        sum += norm(cross(sub(c[1], c[0]), sub(c[2], c[0]))) * 0.5;
    }
    return sum;
}

double Mesh::volume() const {
    if (!closed_) throw CoreError::invalid_geometry("volume needs a closed mesh");
    return signed_volume_sum(vertices_, triangles_, vertices_[0]) / 6.0;
}

namespace {

// Products of three differences beyond about 2^340 overflow and below 2^-340 underflow. Where the
// corners reach that far from `origin`, the differences are taken scaled by a power of two (exact),
// so that a sum of such products comes out scaled by 2^(3 shift) instead of as inf - inf or 0 / 0.
struct Shifted {
    const Vec3& origin;
    int shift = 0;
    Shifted(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles, const Vec3& o) noexcept
        : origin(o) {
        double reach = 0.0, far = std::max({std::abs(o[0]), std::abs(o[1]), std::abs(o[2])});
        for (const Triangle& t : triangles)
            for (std::uint32_t v : t)
                for (int a = 0; a < 3; ++a) {
                    reach = std::max(reach, std::abs(vertices[v][a] - o[a]));
                    far = std::max(far, std::abs(vertices[v][a]));
                }
        if (!(reach <= 0x1p300))
            shift = -(std::ilogb(far) + 2);
        else if (reach > 0.0 && reach < 0x1p-300)
            shift = -std::ilogb(reach);
    }
    Vec3 operator()(const Vec3& p) const noexcept {
        if (shift == 0) return sub(p, origin);
        return Vec3{std::ldexp(p[0], shift) - std::ldexp(origin[0], shift),
                    std::ldexp(p[1], shift) - std::ldexp(origin[1], shift),
                    std::ldexp(p[2], shift) - std::ldexp(origin[2], shift)};
    }
};

}  // namespace

double signed_volume_sum(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles,
                         const Vec3& origin) noexcept {
    const Shifted moved(vertices, triangles, origin);
    const int shift = moved.shift;
    double sum = -0.0;
    for (const Triangle& t : triangles) {
        const Vec3 a = moved(vertices[t[0]]), b = moved(vertices[t[1]]), c = moved(vertices[t[2]]);
        sum += (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2])) +
               a[2] * (b[0] * c[1] - b[1] * c[0]);
    }
    return shift == 0 ? sum : std::ldexp(sum, -3 * shift);
}

double triangle_solid_angle(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
    const double n = (a[0] * (b[1] * c[2] - c[1] * b[2]) + a[1] * (b[2] * c[0] - c[2] * b[0])) +
                     a[2] * (b[0] * c[1] - c[0] * b[1]);
    const double la = norm(a), lb = norm(b), lc = norm(c);
    const double d = ((la * lb * lc + dot(a, b) * lc) + dot(b, c) * la) + dot(a, c) * lb;
    return 2.0 * std::atan2(n, d);
}

double winding_number(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles, const Vec3& p) noexcept {
    // Solid angles do not change with scale, so far or tiny shells are seen scaled.
    const Shifted moved(vertices, triangles, p);
    double sum = -0.0;
    for (const Triangle& t : triangles)
        sum += triangle_solid_angle(moved(vertices[t[0]]), moved(vertices[t[1]]), moved(vertices[t[2]]));
    return sum / kFourPi;
}

bool point_in_shell(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles, const Vec3& p) noexcept {
    return std::abs(winding_number(vertices, triangles, p)) > 0.5;
}

bool edge_crosses_triangle(const std::array<Vec3, 3>& p, const std::array<Vec3, 3>& q) noexcept {
    const Vec3 q1 = sub(q[1], q[0]), q2 = sub(q[2], q[0]);
    const Vec3 n = cross(q1, q2);
    const double margin = 1e-9 * dot(n, n);
    // The side of Q's plane each corner of P lies on: n . (P - Q0), whose sign is exact where it clears
    // the bound below, and otherwise comes from the exact determinant (zero: on the plane, as a corner the
    // faces share always is). Either value approximates the same exact product, so t mixes them.
    const std::array<Vec3, 3> d{sub(p[0], q[0]), sub(p[1], q[0]), sub(p[2], q[0])};
    double s[3] = {dot(n, d[0]), dot(n, d[1]), dot(n, d[2])};
    // The sum of the absolute products that form n: with the reach of the differences it bounds the
    // rounding of a side (about 7 units of the last place), with a floor for products that underflow.
    const double spread = (std::abs(q1[1] * q2[2]) + std::abs(q1[2] * q2[1])) +
                          (std::abs(q1[2] * q2[0]) + std::abs(q1[0] * q2[2])) +
                          (std::abs(q1[0] * q2[1]) + std::abs(q1[1] * q2[0]));
    double reach = 0.0;
    for (const Vec3& x : d)
        for (double c : x) reach = std::max(reach, std::abs(c));
    const double rounding = 8e-16 * spread * reach + 0x1p-1060;
    for (int k = 0; k < 3; ++k) {
        if (std::abs(s[k]) > rounding) continue;
        if (p[k] == q[0] || p[k] == q[1] || p[k] == q[2])
            s[k] = 0.0;
        else
            s[k] = -orient3d(q[0].data(), q[1].data(), q[2].data(), p[k].data());
    }
    // An edge crosses only between corners on opposite sides.
    if (!((s[0] > 0.0 || s[1] > 0.0 || s[2] > 0.0) && (s[0] < 0.0 || s[1] < 0.0 || s[2] < 0.0))) return false;
    for (int e = 0; e < 3; ++e) {
        const double su = s[e], sw = s[(e + 1) % 3];
        // Signs, not the product, which may underflow for ends very near the plane.
        if (su == 0.0 || sw == 0.0 || (su > 0.0) == (sw > 0.0)) continue;
        const double t = su / (su - sw);
        if (t <= 1e-9 || t >= 0.999999999) continue;
        const Vec3& u = p[e];
        const Vec3& w = p[(e + 1) % 3];
        const Vec3 x{u[0] + t * (w[0] - u[0]), u[1] + t * (w[1] - u[1]), u[2] + t * (w[2] - u[2])};
        if (!(dot(n, cross(q1, sub(x, q[0]))) > margin &&
              dot(n, cross(sub(q[2], q[1]), sub(x, q[1]))) > margin &&
              dot(n, cross(sub(q[0], q[2]), sub(x, q[2]))) > margin))
            continue;
        // x carries the rounding of the coordinates, which far from the origin can reach past the
        // margin: the edge must also pass strictly inside Q by exact signs (its ends lie strictly on
        // either side of Q's plane), so that faces apart are never reported.
        const int o0 = orient3d_sign(u.data(), w.data(), q[0].data(), q[1].data());
        if (o0 != 0 && orient3d_sign(u.data(), w.data(), q[1].data(), q[2].data()) == o0 &&
            orient3d_sign(u.data(), w.data(), q[2].data(), q[0].data()) == o0)
            return true;
    }
    return false;
}

std::vector<std::uint32_t> weld_vertices(const std::vector<Vec3>& vertices, double tolerance) {
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> cells;
    std::vector<std::uint32_t> out(vertices.size());
    const bool exact = !(tolerance > 0.0);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const Vec3& v = vertices[i];
        CellKey key;
        for (int a = 0; a < 3; ++a) {
            if (exact) {
                const double z = v[a] + 0.0;
                std::int64_t bits;
                std::memcpy(&bits, &z, sizeof bits);
                key[a] = bits;
            } else {
                key[a] = saturating_floor(v[a] / tolerance);
            }
        }
        std::optional<std::uint32_t> best;
        auto visit = [&](const CellKey& k) {
            auto it = cells.find(k);
            if (it == cells.end()) return;
            for (std::uint32_t r : it->second) {
                const Vec3 d = sub(vertices[r], v);
                const bool near = exact ? (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) : norm(d) <= tolerance;
                if (near && (!best || r < *best)) best = r;
            }
        };
        if (exact) {
            visit(key);
        } else {
            // Neighbour keys saturate like the cell keys, so an extreme cell is visited more than once
            // instead of wrapping around to the other end of the range.
            std::vector<CellKey> seen;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        const CellKey k{saturating_add(key[0], dx), saturating_add(key[1], dy),
                                        saturating_add(key[2], dz)};
                        if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
                        seen.push_back(k);
                        visit(k);
                    }
        }
        if (best) {
            out[i] = *best;
        } else {
            out[i] = static_cast<std::uint32_t>(i);
            cells[key].push_back(static_cast<std::uint32_t>(i));
        }
    }
    return out;
}

namespace {

// Smallest x, y, z then largest x, y, z of a shell's corners; a NaN corner is left out.
using ShellBox = std::array<double, 6>;

ShellBox shell_box(const std::vector<Vec3>& vertices, const std::vector<Triangle>& shell) noexcept {
    constexpr double inf = std::numeric_limits<double>::infinity();
    ShellBox b{inf, inf, inf, -inf, -inf, -inf};
    for (const Triangle& t : shell)
        for (std::uint32_t v : t)
            for (int a = 0; a < 3; ++a) {
                const double c = vertices[v][a];
                if (c < b[a]) b[a] = c;
                if (c > b[a + 3]) b[a + 3] = c;
            }
    return b;
}

// The exact sign of a closed shell's volume: the sign of the sum of its determinants about `origin`.
// Each axis is first brought by a power of two to where every determinant is formed without under-
// or overflow (which scales them all alike). The floating sum, compensated, decides where it clears
// its error bound: each determinant errs by at most 8e-16 of its permanent (the orientation filter's
// bound), and the compensated sum of n terms by 2u of itself plus (2nu)^2 of the terms' magnitudes.
// Otherwise, as for a thin body whose volume is below the rounding of its terms, the determinants
// are summed exactly. Nothing when a coordinate lies too far below the largest on its axis for that.
std::optional<int> exact_volume_sign(const std::vector<Vec3>& vertices, std::span<const Triangle> shell,
                                     const Vec3& origin) {
    Vec3 high{std::abs(origin[0]), std::abs(origin[1]), std::abs(origin[2])};
    for (const Triangle& t : shell)
        for (std::uint32_t v : t)
            for (int a = 0; a < 3; ++a) high[a] = std::max(high[a], std::abs(vertices[v][a]));
    std::array<int, 3> shift{};
    for (int a = 0; a < 3; ++a) {
        if (high[a] == 0.0) return 0;  // every corner on one plane
        shift[a] = 279 - std::ilogb(high[a]);
    }
    bool in_range = true;
    const auto scaled = [&](const Vec3& p) {
        Vec3 q;
        for (int a = 0; a < 3; ++a) {
            q[a] = std::ldexp(p[a], shift[a]);
            const double m = std::abs(q[a]);
            in_range &= m == 0.0 || m >= 0x1p-250;
        }
        return q;
    };
    const Vec3 o = scaled(origin);
    double sum = 0.0, tail = 0.0, permanent = 0.0;
    for (const Triangle& t : shell) {
        const Vec3 a = sub(scaled(vertices[t[0]]), o), b = sub(scaled(vertices[t[1]]), o), c = sub(scaled(vertices[t[2]]), o);
        const double bc = b[0] * c[1], cb = c[0] * b[1], ca = c[0] * a[1], ac = a[0] * c[1], ab = a[0] * b[1],
                     ba = b[0] * a[1];
        const double det = a[2] * (bc - cb) + b[2] * (ca - ac) + c[2] * (ab - ba);
        permanent += (std::abs(bc) + std::abs(cb)) * std::abs(a[2]) + (std::abs(ca) + std::abs(ac)) * std::abs(b[2]) +
                     (std::abs(ab) + std::abs(ba)) * std::abs(c[2]);
        double next, error;
        two_sum(sum, det, next, error);
        sum = next;
        tail += error;
    }
    if (!in_range) return std::nullopt;
    const double total = sum + tail, spread = 2.0 * static_cast<double>(shell.size()) * 0x1p-53;
    if (std::abs(total) > 8e-16 * permanent + 2.0 * spread * spread * permanent + 0x1p-52 * std::abs(total))
        return total > 0.0 ? 1 : -1;
    Orient3dSum exact;
    for (const Triangle& t : shell) {
        const Vec3 a = scaled(vertices[t[0]]), b = scaled(vertices[t[1]]), c = scaled(vertices[t[2]]);
        if (!exact.add(a.data(), b.data(), c.data(), o.data())) return std::nullopt;
    }
    return exact.sign();
}

// Outward when the shell's volume is positive, by its exact sign; a volume of exactly 0 is not. Only
// a shell spanning more than about 2^500 times its smallest coordinate on one axis is judged by the
// rounded sum.
bool shell_is_outward(const std::vector<Vec3>& vertices, std::span<const Triangle> shell, const Vec3& origin) {
    if (const auto exact = exact_volume_sign(vertices, shell, origin)) return *exact > 0;
    return signed_volume_sum(vertices, shell, origin) > 0.0;
}

bool box_holds(const ShellBox& b, const Vec3& p) noexcept {
    return p[0] >= b[0] && p[0] <= b[3] && p[1] >= b[1] && p[1] <= b[4] && p[2] >= b[2] && p[2] <= b[5];
}

// A point outside a closed shell's box has winding number 0 there, so only shells whose box holds the
// point are asked; `order` lists the shells by the lower x of their boxes, so the scan stops at the
// first box that starts past the point.
bool shell_needs_flip(const std::vector<Vec3>& vertices, const std::vector<std::vector<Triangle>>& shells,
                      const std::vector<ShellBox>& boxes, const std::vector<std::uint32_t>& order,
                      const std::vector<std::uint32_t>& shell_count, std::size_t i) {
    const auto& shell = shells[i];
    std::uint32_t test = shell.empty() ? 0 : shell[0][0];
    bool found = false;
    for (const Triangle& t : shell) {
        for (std::uint32_t v : t) {
            if (shell_count[v] == 1) {
                test = v;
                found = true;
                break;
            }
        }
        if (found) break;
    }
    const Vec3& p = vertices[test];
    std::size_t depth = 0;
    for (std::uint32_t j : order) {
        if (boxes[j][0] > p[0]) break;
        if (j != i && box_holds(boxes[j], p) && point_in_shell(vertices, shells[j], p)) ++depth;
    }
    const bool outward = shell_is_outward(vertices, shell, p);
    return depth % 2 == 0 ? !outward : outward;
}

}  // namespace

std::vector<bool> shells_needing_flip(const std::vector<Vec3>& vertices,
                                      const std::vector<std::vector<Triangle>>& shells) {
    // A lone shell nests in nothing and its first corner is its own, so neither count is needed.
    if (shells.size() == 1 && !shells[0].empty())
        return {!shell_is_outward(vertices, shells[0], vertices[shells[0][0][0]])};
    // How many shells use each vertex: `seen` holds the last shell (plus one) that counted it.
    std::vector<std::uint32_t> count(vertices.size(), 0), seen(vertices.size(), 0);
    std::vector<ShellBox> boxes;
    boxes.reserve(shells.size());
    for (std::size_t i = 0; i < shells.size(); ++i) {
        const auto mark = static_cast<std::uint32_t>(i + 1);
        for (const Triangle& t : shells[i])
            for (std::uint32_t v : t)
                if (seen[v] != mark) {
                    seen[v] = mark;
                    ++count[v];
                }
        boxes.push_back(shell_box(vertices, shells[i]));
    }
    std::vector<std::uint32_t> order(shells.size());
    for (std::size_t j = 0; j < order.size(); ++j) order[j] = static_cast<std::uint32_t>(j);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return boxes[a][0] < boxes[b][0]; });
    std::vector<bool> out(shells.size());
    for (std::size_t i = 0; i < shells.size(); ++i)
        out[i] = shell_needs_flip(vertices, shells, boxes, order, count, i);
    return out;
}

std::string_view mesh_problem_name(MeshProblemKind kind) noexcept {
    static constexpr std::string_view names[] = {"degenerate_face",     "duplicate_face",      "duplicate_vertex",
                                                 "boundary_edge",       "non_manifold_edge",   "non_manifold_vertex",
                                                 "inconsistent_winding", "inward_shell",       "self_intersection"};
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace orvanta::core
