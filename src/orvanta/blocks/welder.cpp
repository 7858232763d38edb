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

std::size_t VertexWelder::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::int64_t c : k) {
        h ^= static_cast<std::uint64_t>(c) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 31));
}

VertexWelder::Key VertexWelder::key_of(const Vec3& p) const noexcept {
    return {saturate(std::floor(p[0] / tolerance_)), saturate(std::floor(p[1] / tolerance_)),
            saturate(std::floor(p[2] / tolerance_))};
}

std::uint32_t VertexWelder::insert(const Vec3& p) {
    const Key k = key_of(p);
    if (!cells_.empty()) {
        const double tol2 = tolerance_ * tolerance_;
        std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
        bool found = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto it = cells_.find({step(k[0], dx), step(k[1], dy), step(k[2], dz)});
                    if (it == cells_.end()) continue;
                    for (std::uint32_t i : it->second) {
                        const Vec3& v = vertices_[i];
                        const double ex = v[0] - p[0], ey = v[1] - p[1], ez = v[2] - p[2];
                        if (tol2 >= ex * ex + ey * ey + ez * ez && (!found || i < best)) {
                            best = i;
                            found = true;
                        }
                    }
                }
        if (found) return best;
    }
    if (vertices_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw BlocksError::invalid_mesh("more than 2^32 vertices");
    const auto index = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(p);
    cells_[k].push_back(index);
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
