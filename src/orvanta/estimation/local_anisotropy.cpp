#include "orvanta/estimation/local_anisotropy.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>

namespace orvanta::estimation {

LocalAnisotropy LocalAnisotropy::make(std::vector<Point3> coords, std::vector<Point3> angles,
                                      std::vector<std::array<double, 2>> ratios) {
    if (coords.size() != angles.size() || coords.size() != ratios.size())
        throw EstimationError::invalid_parameters("coords, angles and ratios need equal lengths");
    for (const auto& r : ratios)
        for (double v : r)
            if (!(v > 0 && v <= 1)) throw EstimationError::invalid_parameters("ratios must be in (0, 1]");
    LocalAnisotropy f;
    f.scales.assign(coords.size(), 1.0);
    f.coords = std::move(coords);
    f.angles = std::move(angles);
    f.ratios = std::move(ratios);
    return f;
}

LocalAnisotropy LocalAnisotropy::with_scales(LocalAnisotropy field, std::vector<double> scales) {
    if (scales.size() != field.size()) throw EstimationError::invalid_parameters("one scale per location");
    for (double s : scales)
        if (!(std::isfinite(s) && s > 0)) throw EstimationError::invalid_parameters("scales must be positive");
    field.scales = std::move(scales);
    return field;
}

std::pair<Point3, Point3> orthonormalize_axis_pair(const Point3& a, const Point3& b) {
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    Point3 u{a[0] / la, a[1] / la, a[2] / la};
    // 0 - x rather than -x: a vertical axis keeps +0 horizontal parts, so its azimuth is 0, not 180.
    if (u[2] > 0) u = {0.0 - u[0], 0.0 - u[1], 0.0 - u[2]};
    const double ub = u[0] * b[0] + u[1] * b[1] + u[2] * b[2];
    Point3 v{b[0] - ub * u[0], b[1] - ub * u[1], b[2] - ub * u[2]};
    const double lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v = {v[0] / lv, v[1] / lv, v[2] / lv};
    return {u, v};
}

void angles_from_axis_pairs(std::vector<AxisPairItem> items, std::vector<Point3>& angles,
                            std::vector<std::array<double, 2>>& ratios) {
    for (const AxisPairItem& item : items) {
        const auto [u, v] = orthonormalize_axis_pair(item.major, item.second);
        angles.push_back(variogram::anisotropy_angles_from_axes(u, v));
        ratios.push_back(item.ratios);
    }
    items.clear();
    items.shrink_to_fit();
}

LocalAnisotropy LocalAnisotropy::from_axes(std::vector<Point3> coords, std::vector<AxisFrame> frames) {
    LocalAnisotropy f;
    f.angles.reserve(frames.size());
    f.ratios.reserve(frames.size());
    angles_from_axis_pairs(std::move(frames), f.angles, f.ratios);
    f.scales.assign(coords.size(), 1.0);
    f.coords = std::move(coords);
    return f;
}

Anisotropy LocalAnisotropy::anisotropy_at(std::size_t i) const {
    const Point3& a = angles[i];
    const double s = scales[i];
    return Anisotropy::make(a[0], a[1], a[2], s, s * ratios[i][0], s * ratios[i][1]);
}

namespace {

bool finite_point(const Point3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

[[noreturn]] void throw_far_targets() {
    throw EstimationError::invalid_parameters(
        "targets lie too far from the field's locations: their squared distances overflow");
}

// The nearest location of each target by the neighbour search's own distance (offsets in the frame of
// the first location, squared and summed in axis order; ties to the lowest index), through cells of
// about two locations each searched in rings outward until no unsearched cell can hold a nearer one.
class NearestCells {
  public:
    explicit NearestCells(std::span<const Point3> frame) {
        const std::size_t n = frame.size();
        lo_ = hi_ = frame[0];
        for (const Point3& p : frame)
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], p[a]);
                hi_[a] = std::max(hi_[a], p[a]);
            }
        double extent[3], widest = 0.0;
        int axes = 0;
        for (int a = 0; a < 3; ++a) {
            extent[a] = hi_[a] - lo_[a];
            if (extent[a] > 0.0) ++axes;
            widest = std::max(widest, extent[a]);
        }
        // The side of a cube holding about two locations, as a product of roots so that neither the
        // volume nor the cell overflows or underflows on wide or flat fields.
        cell_ = kInf;
        if (axes > 0) {
            cell_ = std::pow(2.0 / static_cast<double>(n), 1.0 / axes);
            for (int a = 0; a < 3; ++a)
                if (extent[a] > 0.0) cell_ *= std::pow(extent[a], 1.0 / axes);
        }
        if (!(cell_ > 0.0) || !std::isfinite(cell_)) cell_ = std::isfinite(widest) && widest > 0.0 ? widest : kInf;
        // Cell numbers, and the mark `at` gives a target outside the cells, fit 32 bits.
        const double limit = std::min(4.0 * static_cast<double>(n) + 8.0, 4294967294.0);
        double span[3];
        for (;;) {
            double cells = 1.0;
            for (int a = 0; a < 3; ++a) {
                span[a] = std::isfinite(cell_) ? std::floor(extent[a] / cell_) + 1.0 : 1.0;
                cells *= span[a];
            }
            if (cells <= limit) break;
            cell_ *= 2.0;
        }
        for (int a = 0; a < 3; ++a) count_[a] = static_cast<std::size_t>(span[a]);
        const std::size_t total = count_[0] * count_[1] * count_[2];
        start_.assign(total + 1, 0);
        std::vector<std::size_t> cell_of(n);
        for (std::size_t i = 0; i < n; ++i) {
            cell_of[i] = this->cell_of(frame[i]);
            ++start_[cell_of[i] + 1];
        }
        for (std::size_t c = 0; c < total; ++c) start_[c + 1] += start_[c];
        entries_.resize(n);
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            entries_[fill[cell_of[i]]++] = {frame[i][0], frame[i][1], frame[i][2], static_cast<std::uint32_t>(i)};
    }

    std::size_t cells() const { return start_.size() - 1; }
    std::size_t cell_of(const Point3& p) const {
        return (axis(p, 2) * count_[1] + axis(p, 1)) * count_[0] + axis(p, 0);
    }

    std::uint32_t nearest(const Point3& ft) const {
        std::size_t c[3];
        std::size_t reach = 0;  // the ring beyond which the grid has no cell
        for (int a = 0; a < 3; ++a) {
            c[a] = axis(ft, a);
            reach = std::max(reach, std::max(c[a], count_[a] - 1 - c[a]));
        }
        double best_d2 = kInf;
        std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
        auto scan = [&](std::size_t cell) {
            for (std::uint32_t k = start_[cell], end = start_[cell + 1]; k < end; ++k) {
                const Entry& e = entries_[k];
                const double dx = e.x - ft[0], dy = e.y - ft[1], dz = e.z - ft[2];
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (d2 < best_d2 || (d2 == best_d2 && e.index < best)) {
                    best_d2 = d2;
                    best = e.index;
                }
            }
        };
        // A lower bound of the distance from the target to cell i along axis a, less a hundredth of a
        // cell for the rounding of the cell positions and of the distances.
        const double slack = 0.01 * cell_;
        auto gap = [&](int a, std::size_t i) {
            double g = 0.0;
            if (i < c[a]) g = ft[a] - (lo_[a] + static_cast<double>(i + 1) * cell_);
            if (i > c[a]) g = (lo_[a] + static_cast<double>(i) * cell_) - ft[a];
            g -= slack;
            return g > 0.0 ? g * g : 0.0;
        };
        for (std::size_t k = 0; k <= reach; ++k) {
            const auto first = [&](int a) { return c[a] >= k ? c[a] - k : 0; };
            const auto last = [&](int a) { return std::min(c[a] + k, count_[a] - 1); };
            for (std::size_t z = first(2); z <= last(2); ++z) {
                const double gz = gap(2, z);
                if (gz > best_d2) continue;
                for (std::size_t y = first(1); y <= last(1); ++y) {
                    const double gzy = gz + gap(1, y);
                    if (gzy > best_d2) continue;
                    const std::size_t row = (z * count_[1] + y) * count_[0];
                    const bool face = z + k == c[2] || z == c[2] + k || y + k == c[1] || y == c[1] + k;
                    for (std::size_t x = first(0); x <= last(0); ++x) {
                        if (!face && x + k != c[0] && x != c[0] + k) continue;
                        if (gzy + gap(0, x) <= best_d2) scan(row + x);
                    }
                }
            }
            // Every location not yet seen lies more than k cells away along some axis.
            const double bound = static_cast<double>(k) * cell_ - slack;
            if (k > 0 && bound > 0.0 && best_d2 < bound * bound) break;
        }
        // Every squared distance overflowed: they all compare equal and the lowest index is no nearest.
        if (best_d2 == kInf) throw_far_targets();
        return best;
    }

  private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Entry {
        double x, y, z;
        std::uint32_t index;
    };
    std::size_t axis(const Point3& p, int a) const {
        if (!std::isfinite(cell_)) return 0;
        const double q = std::floor((p[a] - lo_[a]) / cell_);
        return q <= 0.0 ? 0 : q >= static_cast<double>(count_[a] - 1) ? count_[a] - 1 : static_cast<std::size_t>(q);
    }

    Point3 lo_{}, hi_{};
    double cell_ = kInf;
    std::size_t count_[3] = {1, 1, 1};
    std::vector<std::uint32_t> start_;
    std::vector<Entry> entries_;
};

}  // namespace

LocalAnisotropy LocalAnisotropy::at(std::span<const Point3> targets) const {
    LocalAnisotropy out;
    if (targets.empty()) return out;
    if (coords.empty()) throw EstimationError::invalid_parameters("the anisotropy field is empty");
    std::vector<std::uint32_t> nearest(targets.size(), 0);
    // Positions whose offsets from the first location are not finite, and fields too large for 32-bit
    // indices, take the general search.
    const Point3 origin = coords[0];
    auto to_frame = [&](const Point3& p) { return mat_vec(kIdentity3, sub(p, origin)); };
    std::vector<Point3> frame;
    bool cells = coords.size() < (std::size_t{1} << 32);
    if (cells) {
        frame.resize(coords.size());
        Point3 lo = to_frame(coords[0]), hi = lo;
        for (std::size_t i = 0; i < coords.size() && cells; ++i) {
            frame[i] = to_frame(coords[i]);
            cells = finite_point(frame[i]);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], frame[i][a]);
                hi[a] = std::max(hi[a], frame[i][a]);
            }
        }
        cells = cells && finite_point(sub(hi, lo));
    }
    std::optional<NearestCells> grid;
    std::vector<std::size_t> others;
    if (cells) {
        grid.emplace(frame);
        // Targets go in blocks small enough to stay in cache, each block's by cell, so that neighbouring
        // lookups find the same cells in cache and the cells are met in storage order.
        const std::size_t m = targets.size();
        constexpr std::size_t kBlock = std::size_t{1} << 14;
        const std::size_t blocks = (m + kBlock - 1) / kBlock;
        std::vector<unsigned char> outside(blocks, 0);  // a block holding a target outside the cells
        std::atomic<bool> failed{false};
        std::exception_ptr failure;  // the first block's failure to get its scratch; the others then stop
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            std::vector<std::uint64_t> keys;
            std::vector<Point3> sorted;
            try {
                keys.reserve(kBlock);
                sorted.reserve(kBlock);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
                return;
            }
            for (std::size_t b = r.begin(); b < r.end() && !failed.load(std::memory_order_relaxed); ++b) {
                const std::size_t first = b * kBlock, last = std::min(m, first + kBlock);
                keys.clear();
                for (std::size_t k = first; k < last; ++k) {
                    const Point3 ft = to_frame(targets[k]);
                    if (finite_point(ft))
                        keys.push_back(static_cast<std::uint64_t>(grid->cell_of(ft)) << 32 | (k - first));
                    else
                        outside[b] = 1;
                }
                std::sort(keys.begin(), keys.end());
                // Gathered in search order first: the loads of one pass do not wait on each other.
                sorted.clear();
                for (std::uint64_t key : keys) sorted.push_back(to_frame(targets[first + (key & 0xffffffffu)]));
                for (std::size_t q = 0; q < keys.size(); ++q) keys[q] = keys[q] << 32 | grid->nearest(sorted[q]);
                for (std::uint64_t key : keys) nearest[first + (key >> 32)] = static_cast<std::uint32_t>(key);
            }
        });
        if (failure) std::rethrow_exception(failure);
        for (std::size_t b = 0; b < blocks; ++b)
            if (outside[b])
                for (std::size_t k = b * kBlock, last = std::min(m, k + kBlock); k < last; ++k)
                    if (!finite_point(to_frame(targets[k]))) others.push_back(k);
    } else {
        others.resize(targets.size());
        std::iota(others.begin(), others.end(), std::size_t{0});
    }
    if (!others.empty()) {
        SampleRecords nodes(coords.size());
        for (std::size_t i = 0; i < coords.size(); ++i) {
            nodes[i].x = coords[i][0];
            nodes[i].y = coords[i][1];
            nodes[i].z = coords[i][2];
        }
        Search search;
        search.radius = std::numeric_limits<double>::infinity();
        search.min_samples = 1;
        search.max_samples = 1;
        const SearchIndex index = SearchIndex::build(nodes, search, std::nullopt);
        const bool some_finite = std::any_of(coords.begin(), coords.end(), finite_point);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, others.size()), [&](const tbb::blocked_range<std::size_t>& r) {
            SearchScratch scratch;
            for (std::size_t m = r.begin(); m < r.end(); ++m) {
                const std::size_t k = others[m];
                if (!index.find_neighbors_into(targets[k], std::nullopt, std::nullopt, scratch) && !scratch.out.empty())
                    nearest[k] = scratch.out.front();
                // An unbounded search from a finite target finds a finite location unless their offsets
                // overflow; the first location is then no answer.
                else if (some_finite && finite_point(targets[k]))
                    throw_far_targets();
            }
        });
    }
    out.coords.assign(targets.begin(), targets.end());
    out.angles.resize(targets.size());
    out.ratios.resize(targets.size());
    out.scales.resize(targets.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k < r.end(); ++k) {
            out.angles[k] = angles[nearest[k]];
            out.ratios[k] = ratios[nearest[k]];
            out.scales[k] = scales[nearest[k]];
        }
    });
    return out;
}

std::vector<Matrix3> LocalAnisotropy::rotation_matrices() const {
    std::vector<Matrix3> out;
    out.reserve(angles.size());
    for (const Point3& a : angles) out.push_back(variogram::anisotropy_rotation_matrix(a[0], a[1], a[2]));
    return out;
}

SearchIndex build_local_anisotropy_index(std::uint64_t n_targets, const LocalAnisotropy& field,
                                         std::span<const SampleRecord> samples, const Search& search) {
    if (field.size() != n_targets) throw EstimationError::invalid_parameters("one local anisotropy per target");
    return local_anisotropy_index(samples, search);
}

SearchIndex local_anisotropy_index(std::span<const SampleRecord> samples, const Search& search) {
    Search isotropic = search;
    isotropic.anisotropy.reset();
    return SearchIndex::build(samples, isotropic, std::nullopt);
}

}  // namespace orvanta::estimation
