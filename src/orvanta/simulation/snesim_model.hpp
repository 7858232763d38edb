#pragma once

// The SNESIM model: training images (cut into classes when continuous), checked options, one template
// per multigrid level, and the template classes and search trees each run prepares and caches.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/simulation/snesim_tree.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::simulation {

struct TargetLattice;

struct SnesimOptions {
    std::uint64_t template_size = 40;
    std::uint64_t n_levels = 3;
    std::uint32_t min_replicates = 10;
    std::optional<std::vector<double>> target_proportions;
    double servo = 0.5;
    double angle_step = 10.0;
    std::optional<std::vector<double>> cutoffs;
};

struct SnesimServo {
    std::vector<double> target;  // one per category
    double factor = 0;           // servo / (1 - servo)
};

struct ClassCell {
    std::uint32_t image = 0;
    std::uint32_t cell = 0;
};

struct SnesimContinuous {
    std::vector<double> cutoffs;
    // The images as loaded, each holding the common minimum and maximum.
    std::vector<TrainingImage> images;
    // [image][class] cells in ascending order, then one pooled entry [images][class] over all images.
    std::vector<std::vector<std::vector<ClassCell>>> class_cells;
};

using ClassMatrix = std::array<double, 9>;  // row-major, target grid offset -> image offset

struct TemplateClass {
    std::uint32_t image = 0;
    ClassMatrix matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

using SharedTrees = std::shared_ptr<const std::vector<SearchTree>>;  // one per level

struct SnesimTreeCache {
    std::mutex mutex;
    std::vector<std::pair<TemplateClass, SharedTrees>> entries;
};

struct SnesimModel {
    std::vector<TrainingImage> images;  // categorical, zone order
    SnesimOptions options;
    std::vector<std::vector<CellOffset>> templates;  // index = multigrid level
    std::optional<SnesimServo> servo;
    std::optional<SnesimContinuous> continuous;
    std::shared_ptr<SnesimTreeCache> tree_cache = std::make_shared<SnesimTreeCache>();

    std::uint64_t categories() const noexcept { return images.empty() ? 0 : images[0].proportions.size(); }
};

struct SnesimAnisotropy {
    std::array<double, 3> angles{0, 0, 0};  // azimuth, dip, rake in degrees
    std::array<double, 2> ratios{1, 1};     // semi-major / major, minor / major
    double scale = 1;
};

struct SnesimClass {
    std::uint32_t image = 0;
    ClassMatrix matrix{};
    SharedTrees trees;
};

struct SnesimClasses {
    std::vector<std::uint32_t> node_class;
    std::vector<SnesimClass> classes;  // in order of first use
    std::vector<std::uint8_t> hard;    // 1 where a hard datum sits
};

SnesimModel build_snesim_model(std::vector<TrainingImage> images, SnesimOptions options);

std::vector<double> default_snesim_cutoffs(std::span<const TrainingImage> images);

// The search template of one multigrid level from the base offsets (nearest first).
std::vector<CellOffset> build_snesim_level_template(std::uint64_t level, std::span<const CellOffset> base,
                                                    std::uint64_t template_size,
                                                    const std::array<std::uint64_t, 3>& extents);
// Templates of levels 0 to n_levels for images of the largest counts `extents`.
std::vector<std::vector<CellOffset>> build_level_templates(const std::array<std::uint64_t, 3>& extents,
                                                           std::uint64_t template_size,
                                                           std::uint64_t n_levels);

std::vector<CellOffset> transform_template(std::span<const CellOffset> templ, const ClassMatrix& m);

// `hard_nodes` only sets the per-node flags; `budget` in bytes, 0 for no limit.
SnesimClasses prepare_snesim_classes(const SnesimModel& model, const TargetLattice& lattice,
                                     std::optional<std::span<const SnesimAnisotropy>> anisotropy,
                                     std::optional<std::span<const std::uint32_t>> zones,
                                     std::uint64_t budget, std::span<const std::uint64_t> hard_nodes);

std::uint64_t template_class_count(const SnesimModel& model);

// Nodes a tree of this image, category count and (transformed) template may need, saturating.
std::uint64_t estimate_search_tree_nodes(const TrainingImage& image, std::uint64_t k,
                                         std::span<const CellOffset> templ);

}  // namespace orvanta::simulation
