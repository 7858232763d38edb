/*
 * Declares the result types of the RBF fits: RbfField holds either one dense model or a partition
 * of unity and forwards evaluation to it. In the partition, bands lead to patches, and
 * patch_weights supplies the weights that value and gradient share.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/modeling/rbf.hpp"

namespace orvanta::modeling {

struct RbfPatch {
    DenseRbf local;
    // Centre and radius are in normalised coordinates, unlike the points passed to local.
    Point3 centre{};
    double radius = 0.0;
};

// Patches whose ball radii share one power-of-two level, found through one tree over their centres.
struct PatchBand {
    std::shared_ptr<const KdTree> tree;
    // Entry i is the patch whose centre is point i of the tree.
    std::vector<std::size_t> members;
    double radius = 0.0;
};

struct PatchWeight {
    std::size_t patch = 0;
    double weight = 0.0;
    // Taken with respect to normalised coordinates.
    Point3 gradient{};
};

struct PartitionOfUnityRbf {
    std::optional<RbfAnisotropy> anisotropy;
    std::vector<RbfPatch> patches;
    std::vector<PatchBand> bands;
    Point3 centre{};
    double scale = 1.0;
    Mat3 direction_map{};

    std::vector<PatchWeight> patch_weights(const Point3& x) const;
    double value(const Point3& x) const;
    Point3 gradient(const Point3& x) const;
};

struct RbfField {
    std::variant<DenseRbf, PartitionOfUnityRbf> field;

    // Relies on DenseRbf being the first alternative of the variant.
    bool dense() const noexcept { return field.index() == 0; }
    std::size_t patches() const noexcept {
        return dense() ? 1 : std::get<PartitionOfUnityRbf>(field).patches.size();
    }
    double value(const Point3& x) const;
    Point3 gradient(const Point3& x) const;
};

inline constexpr std::size_t kDenseRbfRows = 2000;
inline constexpr std::uint64_t kDefaultPatchRows = 400;

// Dense up to 2000 rows (or with patch 0), otherwise a partition of unity; throws ModelingError.
RbfField fit_rbf(const ConstraintSet& set, const RbfOptions& options);
PartitionOfUnityRbf fit_partition_of_unity(const ConstraintSet& set, const RbfOptions& options, std::uint64_t rows);

}  // namespace orvanta::modeling
