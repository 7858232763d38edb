#pragma once

// Training images: one float column of a regular or masked block model read as a lattice of category
// codes or 32-bit values in cell-index space, and the cutting of continuous images into classes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::simulation {

inline constexpr std::uint8_t kNoCode = 255;
inline constexpr std::uint64_t kMaxTrainingCells = 4294967295u;

// Codes (0 to 254, 255 for no data) or values (NaN for no data), one per cell in cell-index order.
using TrainingCells = std::variant<std::vector<std::uint8_t>, std::vector<float>>;

struct TrainingImage {
    TrainingCells cells;
    // Share of each code (or class) among the data cells; empty for a continuous image.
    std::vector<double> proportions;
    std::vector<std::uint32_t> data_cells;  // strictly ascending, never empty
    std::array<std::uint64_t, 3> dims{1, 1, 1};
    // Continuous image: the 32-bit-rounded extremes; 0 otherwise.
    double min_value = 0;
    double max_value = 0;

    bool is_categorical() const noexcept { return cells.index() == 0; }
    const std::vector<std::uint8_t>& codes() const { return std::get<0>(cells); }
    const std::vector<float>& values() const { return std::get<1>(cells); }
};

struct TrainingImageColumn {
    std::array<std::uint64_t, 3> dims{1, 1, 1};
    std::vector<std::optional<double>> values;  // one per grid cell
};

TrainingImageColumn read_training_image_column(const core::BlockModel& model, const std::string& column);
TrainingImage load_continuous_training_image(const core::BlockModel& model, const std::string& column);
TrainingImage load_categorical_training_image(const core::BlockModel& model, const std::string& column);
// What `load_categorical_training_image` makes of a regular grid of `dims` unit cells whose column
// holds `codes` in cell-index order (kNoCode a missing cell), without the column of floats in
// between. None when the grid and codes are not plainly valid: the block model's path then gives its
// error.
std::optional<TrainingImage> categorical_training_image_from_codes(const std::array<std::uint64_t, 3>& dims,
                                                                   const std::vector<std::uint8_t>& codes);
// `categorical` unset: categorical when every value is an integer code, else continuous.
TrainingImage load_training_image(const core::BlockModel& model, const std::string& column,
                                  std::optional<bool> categorical);

std::vector<std::uint32_t> check_training_image_column_has_data(std::span<const std::optional<double>> values,
                                                                const std::string& column);

// `cutoffs` strictly ascending (the caller's check): class = number of cutoffs not above the value.
TrainingImage classify_training_image(const TrainingImage& image, std::span<const double> cutoffs);
std::vector<TrainingImage> classify_training_images(std::span<const TrainingImage> images,
                                                    std::span<const double> cutoffs);

}  // namespace orvanta::simulation
