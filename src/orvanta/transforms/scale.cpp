/*
 * Changes the support of sample values: upscale_samples averages point samples into regular
 * blocks, and downscale_block splits one block into equal sub-cells that carry its value.
 * Upscaling gathers sums in a hash map keyed by block index and then sorts, so the output order
 * does not depend on hashing. Downscaling settles the cell count and its memory before it creates
 * a cell.
 */
#include "orvanta/transforms/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::transforms {
namespace {

// Folds the three block indices into one hash, with shifts that carry high bits down so that the
// low bits depend on them too. Colliding keys cost only time, since the map still compares whole
// arrays.
struct KeyHash {
    std::size_t operator()(const std::array<std::int64_t, 3>& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
        h ^= static_cast<std::uint64_t>(k[2]) * 0x165667B19E3779F9ull + (h >> 32);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

}  // namespace

std::vector<UpscaledBlock> upscale_samples(std::span<const Point3> coords, std::span<const double> values,
                                           const Point3& size, const Point3& origin) {
    if (coords.size() != values.size()) throw TransformError::invalid_parameters("length mismatch");
    // Written as a negated comparison so that NaN is refused as well.
    for (double s : size)
        if (!(s > 0.0)) throw TransformError::invalid_parameters("block_size must be > 0");
    // An infinite block holds every sample, centred at infinity.
    for (double s : size)
        if (std::isinf(s)) throw TransformError::invalid_parameters("block_size must be finite");
    struct Acc {
        double sum = 0.0;
        std::uint64_t count = 0;
    };
    std::unordered_map<std::array<std::int64_t, 3>, Acc, KeyHash> blocks;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        std::array<std::int64_t, 3> key;
        // Rounding down, not toward zero, keeps blocks equal in width on both sides of the origin:
        // with size 10, offset -5 has index -1 and offset 10 has index 1.
        for (int a = 0; a < 3; ++a) key[a] = saturating_floor((coords[i][a] - origin[a]) / size[a]);
        // The first sample of a block creates a zeroed entry and is then counted, so the mean
        // below never divides by zero.
        Acc& acc = blocks[key];
        acc.sum += values[i];
        ++acc.count;
    }
    std::vector<UpscaledBlock> out;
    out.reserve(blocks.size());
    for (const auto& [key, acc] : blocks)
        out.push_back({(static_cast<double>(key[0]) + 0.5) * size[0] + origin[0],
                       (static_cast<double>(key[1]) + 0.5) * size[1] + origin[1],
                       (static_cast<double>(key[2]) + 0.5) * size[2] + origin[2],
                       acc.sum / static_cast<double>(acc.count), acc.count});
    // Total order on the centres, so non-finite ones (an infinite origin) still sort without failing.
    std::stable_sort(out.begin(), out.end(), [](const UpscaledBlock& a, const UpscaledBlock& b) {
        // Integer keys give a consistent order even for NaN centres, where comparing the doubles
        // with < would break the ordering std::stable_sort requires.
        const std::int64_t ka[3] = {total_key(a.x), total_key(a.y), total_key(a.z)};
        const std::int64_t kb[3] = {total_key(b.x), total_key(b.y), total_key(b.z)};
        return std::lexicographical_compare(ka, ka + 3, kb, kb + 3);
    });
    return out;
}

std::vector<DownscaledCell> downscale_block(const Point3& c, const Point3& s, double value,
                                            const std::array<std::uint64_t, 3>& refine, std::uint64_t max_bytes) {
    for (auto r : refine)
        if (r == 0) throw TransformError::invalid_parameters("refine must be ≥ 1 per axis");
    std::uint64_t cells = 1;
    bool overflow = false;
    // The flag is kept across the products because a wrapped count can look small: 2^40 * 2^40
    // wraps to 0, which would pass the byte limit.
    for (auto r : refine) overflow |= __builtin_mul_overflow(cells, r, &cells);
    std::uint64_t bytes = 0;
    overflow |= __builtin_mul_overflow(cells, sizeof(DownscaledCell), &bytes);
    if (overflow || bytes > max_bytes)
        throw TransformError::invalid_parameters(
            "refine " + std::to_string(refine[0]) + " × " + std::to_string(refine[1]) + " × " +
            std::to_string(refine[2]) + " makes more cells than the " + std::to_string(max_bytes) +
            " bytes allowed can hold");
    std::vector<DownscaledCell> out;
    // Reserving up front means an allocation failure shows up here, as a TransformError, before a
    // cell is written.
    try {
        out.reserve(cells);
    } catch (const std::bad_alloc&) {
        throw TransformError::invalid_parameters("not enough memory for the refined cells");
    }
    const double dx = s[0] / static_cast<double>(refine[0]);
    const double dy = s[1] / static_cast<double>(refine[1]);
    const double dz = s[2] / static_cast<double>(refine[2]);
    // Each centre is the block's lower face plus half a cell plus whole steps. For centre 0, size
    // 10 and 2 cells, dx is 5 and the centres are -2.5 and 2.5.
    for (std::uint64_t a = 0; a < refine[0]; ++a)
        for (std::uint64_t b = 0; b < refine[1]; ++b)
            for (std::uint64_t k = 0; k < refine[2]; ++k)
                out.push_back({dx * 0.5 + (c[0] - s[0] * 0.5) + static_cast<double>(a) * dx,
                               dy * 0.5 + (c[1] - s[1] * 0.5) + static_cast<double>(b) * dy,
                               dz * 0.5 + (c[2] - s[2] * 0.5) + static_cast<double>(k) * dz, value});
    return out;
}

}  // namespace orvanta::transforms
