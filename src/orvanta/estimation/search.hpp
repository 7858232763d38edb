#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/columnar/memory.hpp"
#include "orvanta/estimation/expected.hpp"
#include "orvanta/estimation/model.hpp"
#include "orvanta/estimation/search_grid.hpp"

namespace orvanta::estimation {

// One conditioning sample.
struct SampleRecord {
    std::optional<std::uint32_t> hole;
    std::optional<std::uint32_t> domain;
    double x = 0, y = 0, z = 0;
    double value = 0;
    double error_variance = 0;

    Point3 point() const { return {x, y, z}; }
};

// A record put in place by `emplace_back(kUnwritten)` is storage only, written by nobody yet: a reader
// sizes many records on one thread and then constructs each of them on the worker that fills its
// stretch, so that their memory is faulted and written once, in parallel.
struct Unwritten {
    explicit Unwritten() = default;
};
inline constexpr Unwritten kUnwritten{};

// The standard allocator, with that one exception, and large blocks taken as the columns' storage (a
// model read again reuses its records' memory).
template <class T>
struct SampleAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;
    SampleAllocator() = default;
    template <class U>
    constexpr SampleAllocator(const SampleAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n < kLarge) return std::allocator<T>{}.allocate(n);
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(columnar::acquire_storage(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n < kLarge)
            std::allocator<T>{}.deallocate(p, n);
        else
            columnar::release_storage(p, n * sizeof(T));
    }
    // Every other construction is the standard one (the allocator traits' own, for want of a member).
    template <class U>
    void construct(U*, Unwritten) noexcept {
        // Storage of such a type holds an object once one is constructed in it, and needs no destructor
        // call, so a record the fill never reached (it stopped at an error) is simply dropped.
        static_assert(std::is_aggregate_v<U> && std::is_trivially_copyable_v<U> &&
                      std::is_trivially_destructible_v<U>);
    }
    friend constexpr bool operator==(const SampleAllocator&, const SampleAllocator&) noexcept { return true; }

private:
    static constexpr std::size_t kLarge = columnar::kHugePageBytes / sizeof(T);
};

// The conditioning samples, as every estimator holds and passes them.
using SampleRecords = std::vector<SampleRecord, SampleAllocator<SampleRecord>>;

struct PlaneSectors {
    std::uint64_t count = 0;
    std::uint64_t max_per_sector = 0;
};

enum class HighGradeMode { Drop, Clamp };

struct HighGrade {
    double threshold = 0;
    double radius = 0;
    std::optional<Anisotropy> anisotropy;
    HighGradeMode mode = HighGradeMode::Drop;
};

struct SoftPair {
    std::uint32_t target = 0;
    std::uint32_t sample = 0;
    double distance = 0;
};

// Soft domain boundaries: one distance for every pair of domains, or a list read one way.
struct Soft {
    std::optional<double> distance;
    std::vector<SoftPair> pairs;

    double distance_for(std::uint32_t target, std::uint32_t sample) const;
};

struct Calibration {
    enum class Kind { Slope, Efficiency };
    Kind kind = Kind::Slope;
    double target = 0;
};

struct Search {
    double radius = 0;
    std::uint64_t min_samples = 1;
    std::uint64_t max_samples = 1;
    bool octant = false;
    std::optional<PlaneSectors> sectors;
    std::optional<std::uint64_t> max_per_octant;
    std::optional<std::uint64_t> max_per_hole;
    std::optional<std::uint64_t> min_sectors;
    std::optional<std::uint64_t> max_empty_sectors;
    std::optional<std::uint64_t> min_holes;
    std::optional<Anisotropy> anisotropy;
    std::optional<HighGrade> high_grade;
    std::optional<Soft> soft;
    std::optional<Calibration> calibration;

    // Throws EstimationError::InvalidParameters on an inconsistent search.
    void validate() const;
    // The same check as a value: the error, or nothing when the search is valid.
    std::optional<EstimationError> check() const;
};

// Orientation of octants and plane sectors around a target.
struct SectorFrame {
    bool plane = false;
    std::uint64_t count = 0;
    Matrix3 rotation = kIdentity3;
    bool flat = true;

    std::uint64_t sector_count(bool octant) const {
        if (plane) return count;
        if (octant) return flat ? 4 : 8;
        return 0;
    }
    // Sector of sample s around target t (raw coordinates).
    std::uint64_t sector_of(const Point3& s, const Point3& t) const {
        const Point3 l = mat_tvec(rotation, sub(s, t));
        if (plane) return plane_sector(l);
        if (flat) return 2 * (l[0] >= 0) + (l[1] >= 0);
        return 4 * (l[0] >= 0) + 2 * (l[1] >= 0) + (l[2] >= 0);
    }
    std::uint64_t plane_sector(const Point3& local) const;
};

class SearchIndex;

// Per-thread working storage of the neighbour queries; reused from target to target.
struct SearchScratch {
    GridScratch grid;
    std::vector<GridCandidate> kept;
    std::vector<GridCandidate> dedup;
    std::vector<std::pair<Point3, std::size_t>> locations;
    std::vector<std::uint32_t> out;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> hole_counts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sector_counts;
    // Every sample of `whole_of` by distance from the last target that reached them all: nearly the
    // order of the next target, which then sorts in about linear time.
    std::vector<GridCandidate> whole;
    const SearchIndex* whole_of = nullptr;
};

class SearchIndex {
public:
    std::optional<Point3> origin;
    Matrix3 frame = kIdentity3;
    Search search;
    SectorFrame sector_frame;
    SearchGrid grid;
    std::vector<Point3> frame_coords;
    std::vector<Point3> coords;
    std::vector<std::optional<std::uint32_t>> holes;
    std::vector<double> values;
    std::vector<std::optional<std::uint32_t>> domains;
    // Maps a search-frame offset to sector coordinates, so that whole cells can be placed in octants;
    // `cell_sectors` is false where the frame is too ill-conditioned to do that safely.
    Matrix3 sector_map = kIdentity3;
    double sector_conditioning = 1;  // of the frame matrix, in the maximum norm
    bool cell_sectors = false;
    // The largest magnitude of a finite raw coordinate: the scale of the rounding in sector numbers.
    double coord_scale = 0;

    static SearchIndex build(std::span<const SampleRecord> samples, const Search& search,
                             const std::optional<Anisotropy>& fallback);
    void add_node(const SampleRecord& node);
    // Room for `nodes` more added nodes, so that the lists grow without copies.
    void reserve(std::size_t nodes);
    std::size_t size() const { return coords.size(); }

    double search_distance(const Point3& a, const Point3& b) const;
    // A point in the search frame (as `frame_coords` holds the samples').
    Point3 to_frame(const Point3& p) const;

    Expected<std::vector<std::uint32_t>> find_neighbors(const Point3& target,
                                                        std::optional<std::uint32_t> domain,
                                                        std::optional<std::uint32_t> exclude) const;
    Expected<std::vector<std::uint32_t>> find_neighbors_in_domain(const Point3& target,
                                                                  std::optional<std::uint32_t> domain) const {
        return find_neighbors(target, domain, std::nullopt);
    }
    Expected<std::vector<std::uint32_t>> find_neighbors_any(const Point3& target) const {
        return find_neighbors(target, std::nullopt, std::nullopt);
    }
    // Allocation-free form for the drivers: the selection lands in `scratch.out`. Returns the failure
    // of an acceptance rule, or nothing on success.
    std::optional<EstimationError> find_neighbors_into(const Point3& target, std::optional<std::uint32_t> domain,
                                                       std::optional<std::uint32_t> exclude,
                                                       SearchScratch& scratch) const;

    // When this search takes every sample at `target` whatever order they come in (all within reach,
    // room for all, no rule that depends on which come first, enough of them), puts them in
    // `scratch.out` in index order and returns true; otherwise false, and the caller searches.
    bool every_sample_into(const Point3& target, std::optional<std::uint32_t> domain, SearchScratch& scratch) const;

    // The neighbours of a target inside its own ellipsoid `local` (range-normalised distance at most
    // the radius), nearest first in that metric, with sectors turned by the local angles.
    Expected<std::vector<std::uint32_t>> find_neighbors_local_anisotropy(const Point3& target,
                                                                         std::optional<std::uint32_t> domain,
                                                                         const Anisotropy& local) const;
    std::optional<EstimationError> find_neighbors_local_anisotropy_into(const Point3& target,
                                                                        std::optional<std::uint32_t> domain,
                                                                        const Anisotropy& local,
                                                                        SearchScratch& scratch) const;

    bool admits_sample(const Point3& target, std::optional<std::uint32_t> domain, std::uint32_t sample,
                       double distance) const;
    // (restricted, threshold) of clamp-mode high grade.
    std::pair<bool, double> high_grade_cap(const Point3& target, const Anisotropy* local,
                                           std::uint32_t sample) const;
    SampleRecords neighbor_records(const Point3& target, const Anisotropy* local,
                                   std::span<const std::uint32_t> selected,
                                   std::span<const SampleRecord> samples) const;
    void neighbor_records_into(const Point3& target, const Anisotropy* local,
                               std::span<const std::uint32_t> selected, std::span<const SampleRecord> samples,
                               SampleRecords& out) const;
    // Takes the sectors in turn when the search is calibrated; `local_angles` replaces the index's own
    // sector rotation.
    std::vector<std::uint32_t> order_by_distance(const Point3& target, const std::optional<Point3>& local_angles,
                                                 std::vector<std::uint32_t> selected) const;
    void order_by_distance_in_place(const Point3& target, const std::optional<Point3>& local_angles,
                                    std::vector<std::uint32_t>& selected, SearchScratch& scratch) const;

private:
    std::uint64_t sector_cap() const;
    // The acceptance rules of a finished selection of `n` samples from `n_holes` holes.
    std::optional<EstimationError> acceptance_failure(
        std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sector_counts,
        std::uint64_t n_holes, const SectorFrame& frame) const;
};

}  // namespace orvanta::estimation
