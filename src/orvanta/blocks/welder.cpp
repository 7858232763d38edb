#include "orvanta/blocks/welder.hpp"

#include <cmath>
#include <limits>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return kMax;
    if (v < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);
}

// k + d without wrapping at the ends of the range.
std::int64_t step(std::int64_t k, int d) noexcept {
    if (d > 0 && k == kMax) return kMax;
    if (d < 0 && k == kMin) return kMin;
    return k + d;
}

}  // namespace

static std::size_t hash_key(const VertexWelder::Key& k) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(k[2]) * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Element by element: the library's comparison of the arrays goes through memcmp.
static bool same_key(const VertexWelder::Key& a, const VertexWelder::Key& b) noexcept {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

std::uint32_t VertexWelder::find(const Key& k) const noexcept {
    if (slots_.empty()) return kEmpty;
    const std::size_t h = hash_key(k);
    const std::size_t bit = (h >> 7) & (seen_.size() * 64 - 1);
    if (!(seen_[bit >> 6] >> (bit & 63) & 1)) return kEmpty;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.used) return kEmpty;
        if (same_key(s.key, k)) return s.head;
    }
}

void VertexWelder::mark_seen(const Key& k) noexcept {
    const std::size_t bit = (hash_key(k) >> 7) & (seen_.size() * 64 - 1);
    seen_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

void VertexWelder::add_to_cell(const Key& k, std::uint32_t index) {
    if (2 * (listed_ + 1) > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{{0, 0, 0}, kEmpty, false});
        seen_.assign(slots_.size() / 8, 0);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            mark_seen(s.key);
            std::size_t i = hash_key(s.key) & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_key(k) & mask;
    while (slots_[i].used && !same_key(slots_[i].key, k)) i = (i + 1) & mask;
    Slot& s = slots_[i];
    next_.push_back(s.used ? s.head : kEmpty);
    if (!s.used) {
        mark_seen(k);
        s = Slot{k, index, true};
        ++listed_;
    } else {
        s.head = index;
    }
}

VertexWelder::Key VertexWelder::key_of(const Vec3& p) const noexcept {
    return {saturate(std::floor(p[0] / tolerance_)), saturate(std::floor(p[1] / tolerance_)),
            saturate(std::floor(p[2] / tolerance_))};
}

std::uint32_t VertexWelder::insert(const Vec3& p) {
    const Key k = key_of(p);
    if (listed_ > 0) {
        const double tol2 = tolerance_ * tolerance_;
        std::uint32_t best = kEmpty;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    for (std::uint32_t i = find({step(k[0], dx), step(k[1], dy), step(k[2], dz)}); i != kEmpty;
                         i = next_[i - first_listed_]) {
                        if (i >= best) continue;
                        const Vec3& v = vertices_[i];
                        const double ex = v[0] - p[0], ey = v[1] - p[1], ez = v[2] - p[2];
                        if (tol2 >= ex * ex + ey * ey + ez * ez) best = i;
                    }
                }
        if (best != kEmpty) return best;
    }
    if (vertices_.size() >= kEmpty) throw BlocksError::invalid_mesh("more than 2^32 - 1 vertices");
    const auto index = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(p);
    add_to_cell(k, index);
    return index;
}

CorefineMesh weld_mesh(const core::Mesh& mesh, VertexWelder& welder) {
    CorefineMesh out;
    out.vertex_map.reserve(mesh.vertices().size());
    for (const Vec3& v : mesh.vertices()) out.vertex_map.push_back(welder.insert(v));
    out.faces.reserve(mesh.triangles().size());
    for (const core::Triangle& t : mesh.triangles())
        out.faces.push_back({out.vertex_map[t[0]], out.vertex_map[t[1]], out.vertex_map[t[2]]});
    out.segments.resize(out.faces.size());
    out.coplanar.resize(out.faces.size());
    return out;
}

}  // namespace orvanta::blocks
