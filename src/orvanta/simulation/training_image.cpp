/*
 * Builds training images from a block model's float column or from ready category codes, and cuts
 * continuous images into classes. Both column loaders start from `read_training_image_column`,
 * which places rows into grid cells and leaves the rest empty, then convert to compact cells:
 * floats with NaN for no data, or bytes with kNoCode. An image also lists its data cells in
 * ascending order, and carries a value range when loaded as continuous or class proportions when
 * categorical. When the caller does not say which kind a column is, the categorical reading is
 * tried first.
 */
#include "orvanta/simulation/training_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/array.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

// Gives one optional value per grid cell. A cell stays empty when its row is null or when a masked
// layout has no row for it. Layout, size, column and type are checked before the cell array is
// allocated.
TrainingImageColumn read_training_image_column(const core::BlockModel& model, const std::string& column) {
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()))
        throw SimulationError::invalid_parameters(
            "a training image cannot be sub-blocked; regularize it first");
    const auto& count = model.grid().count;
    // Taken in 64 bits, the product of the three counts could wrap to a small number and pass the
    // limit.
    unsigned __int128 cells = 1;
    for (std::uint64_t c : count) cells *= c;
    if (cells > kMaxTrainingCells) {
        // A product beyond 64 bits cannot come from a validated grid, but is still refused plainly.
        const std::string got = cells >> 64 ? "more than 18446744073709551615"
                                            : std::to_string(static_cast<std::uint64_t>(cells));
        throw SimulationError::invalid_parameters("a training image holds at most " +
                                                  std::to_string(kMaxTrainingCells) + " cells, got " + got);
    }
    const auto array = model.attributes().column_by_name(column);
    if (!array) throw SimulationError::invalid_parameters("no column " + column);
    const auto id = array->type.id;
    if (id != columnar::TypeId::Float64 && id != columnar::TypeId::Float32)
        throw SimulationError::invalid_parameters("training image column " + column + " must be float");
    const auto n = static_cast<std::uint64_t>(cells);
    // The check counts the optional and not just the double: its flag and padding typically make
    // it 16 bytes, so 1,000,000 cells ask for 16 MB.
    check_working_memory(n * sizeof(std::optional<double>),
                         "reading a training image of " + std::to_string(n) + " cells");
    TrainingImageColumn out;
    out.dims = count;
    out.values.assign(n, std::nullopt);
    const auto rows = static_cast<std::int64_t>(model.row_count());
    const auto* masked = std::get_if<core::MaskedLayout>(&model.layout());
    for (std::int64_t r = 0; r < rows; ++r) {
        if (array->is_null(r)) continue;
        const double v = id == columnar::TypeId::Float64 ? array->values<double>()[r]
                                                         : static_cast<double>(array->values<float>()[r]);
        // In a masked layout row r belongs to grid cell index[r]: with an index of {2, 5}, rows 0
        // and 1 fill cells 2 and 5. Otherwise the row number is the cell number.
        const std::uint64_t cell =
            masked ? masked->index[static_cast<std::size_t>(r)] : static_cast<std::uint64_t>(r);
        out.values[cell] = v;
    }
    return out;
}

// Returns the positions of cells with a value, ascending, and throws when there are none, so
// callers may divide by the size of the result. The 32-bit cast relies on the caller having
// limited the number of cells, as both loaders do through read_training_image_column.
std::vector<std::uint32_t> check_training_image_column_has_data(std::span<const std::optional<double>> values,
                                                                const std::string& column) {
    std::vector<std::uint32_t> out;
    for (std::size_t c = 0; c < values.size(); ++c)
        if (values[c]) out.push_back(static_cast<std::uint32_t>(c));
    if (out.empty())
        throw SimulationError::insufficient_data("training image column " + column + " has no data");
    return out;
}

TrainingImage load_continuous_training_image(const core::BlockModel& model, const std::string& column) {
    TrainingImageColumn read = read_training_image_column(model, column);
    std::vector<float> values(read.values.size(), std::numeric_limits<float>::quiet_NaN());
    // The inverted start lets the first value set both bounds. With no data they would stay
    // infinite, but the data check below throws before they are stored.
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t c = 0; c < read.values.size(); ++c) {
        if (!read.values[c]) continue;
        const double v = *read.values[c];
        const float f = static_cast<float>(v);
        // Both forms are tested because a finite double can overflow on narrowing: 1e300 becomes
        // infinity as a float. NaN is refused too, which keeps it free to mean no data in
        // `values`.
        if (!std::isfinite(v) || !std::isfinite(f))
            throw SimulationError::invalid_parameters("training image column " + column + " holds " +
                                                      plain_number(v) + "; values must be finite");
        values[c] = f;
        // The bounds come from the narrowed value, so they match what the cells hold and not the
        // original double.
        lo = std::min(lo, static_cast<double>(f));
        hi = std::max(hi, static_cast<double>(f));
    }
    TrainingImage out;
    out.data_cells = check_training_image_column_has_data(read.values, column);
    out.cells = std::move(values);
    out.dims = read.dims;
    out.min_value = lo;
    out.max_value = hi;
    return out;
}

TrainingImage load_categorical_training_image(const core::BlockModel& model, const std::string& column) {
    TrainingImageColumn read = read_training_image_column(model, column);
    std::vector<std::uint8_t> codes(read.values.size(), kNoCode);
    for (std::size_t c = 0; c < read.values.size(); ++c) {
        if (!read.values[c]) continue;
        const double v = *read.values[c];
        // The negated condition also catches NaN, for which each comparison is false, and
        // infinity, whose difference from itself is NaN. 2.5 fails the whole-number part and -1
        // the sign part.
        if (!(v - std::trunc(v) == 0 && v >= 0 && v < 255))
            throw SimulationError::invalid_parameters("training image column " + column + " holds " +
                                                      plain_number(v) +
                                                      "; categorical codes are integers 0 to 254");
        codes[c] = static_cast<std::uint8_t>(v);
    }
    TrainingImage out;
    out.data_cells = check_training_image_column_has_data(read.values, column);
    std::uint8_t largest = 0;
    for (std::uint32_t c : out.data_cells) largest = std::max(largest, codes[c]);
    // There is a slot for each code up to the largest, so unused codes in between keep a
    // proportion of 0. Data codes 0, 2, 2 give counts {1, 0, 2} and proportions 1/3, 0 and 2/3.
    std::vector<std::uint64_t> counts(largest + 1u, 0);
    for (std::uint32_t c : out.data_cells) ++counts[codes[c]];
    const double n = static_cast<double>(out.data_cells.size());
    for (std::uint64_t k : counts) out.proportions.push_back(static_cast<double>(k) / n);
    out.cells = std::move(codes);
    out.dims = read.dims;
    return out;
}

// Builds a categorical image straight from codes, without the intermediate column of optionals.
// Codes that do not form an image (a zero dimension, a cell count that overflows, differs from the
// number of codes or passes the limit, or no data at all) give nullopt, while a failed memory
// check throws.
std::optional<TrainingImage> categorical_training_image_from_codes(const std::array<std::uint64_t, 3>& dims,
                                                                   const std::vector<std::uint8_t>& codes) {
    std::uint64_t n = 1;
    for (std::uint64_t d : dims)
        if (d == 0 || __builtin_mul_overflow(n, d, &n)) return std::nullopt;
    if (n != codes.size() || n > kMaxTrainingCells) return std::nullopt;
    // The block model's path checks this first; its outcome must not depend on the path taken.
    check_working_memory(n * sizeof(std::optional<double>),
                         "reading a training image of " + std::to_string(n) + " cells");
    // Counting first yields both the number of data cells, for an exact reserve, and the largest
    // code in use, which sets the length of the proportions.
    std::array<std::uint64_t, kNoCode> counts{};
    for (std::uint8_t c : codes)
        if (c != kNoCode) ++counts[c];
    std::uint64_t data = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        data += counts[k];
        if (counts[k] > 0) largest = k;
    }
    if (data == 0) return std::nullopt;
    TrainingImage out;
    out.data_cells.reserve(data);
    for (std::size_t c = 0; c < codes.size(); ++c)
        if (codes[c] != kNoCode) out.data_cells.push_back(static_cast<std::uint32_t>(c));
    const double total = static_cast<double>(data);
    for (std::size_t k = 0; k <= largest; ++k) out.proportions.push_back(static_cast<double>(counts[k]) / total);
    out.cells = codes;
    out.dims = dims;
    return out;
}

// A given `categorical` flag is binding, and the chosen loader's error reaches the caller. Without
// it a column of 1.0 and 2.0 loads as categorical, and a single 1.5 makes it continuous.
TrainingImage load_training_image(const core::BlockModel& model, const std::string& column,
                                  std::optional<bool> categorical) {
    if (categorical)
        return *categorical ? load_categorical_training_image(model, column)
                            : load_continuous_training_image(model, column);
    try {
        // Any SimulationError here leads to the continuous attempt, not just a bad code. A missing
        // column therefore fails twice, and the caller sees the second error.
        return load_categorical_training_image(model, column);
    } catch (const SimulationError&) {
        return load_continuous_training_image(model, column);
    }
}

// Cuts a continuous image into m + 1 classes at m cutoffs, which must be ascending for the binary
// search to hold. Dimensions and data cells carry over unchanged, so the result lines up cell by
// cell with its source.
TrainingImage classify_training_image(const TrainingImage& image, std::span<const double> cutoffs) {
    if (image.is_categorical())
        throw SimulationError::invalid_parameters("only a continuous training image is cut into classes");
    const std::size_t m = cutoffs.size();
    // 254 cutoffs give classes 0 to 254, the same code range the categorical loader accepts.
    if (m > 254)
        throw SimulationError::invalid_parameters(std::to_string(m) + " cutoffs make more than 255 classes");
    const auto& values = image.values();
    std::vector<std::uint8_t> codes(values.size(), kNoCode);
    TrainingImage out;
    out.proportions.assign(m + 1, 0.0);
    // Images from the loaders above have at least one data cell, which keeps this share finite.
    const double share = 1.0 / static_cast<double>(image.data_cells.size());
    for (std::uint32_t c : image.data_cells) {
        const double v = values[c];
        // The class is the number of cutoffs at or below the value, so a value equal to a cutoff
        // falls in the class above it. With cutoffs {1, 2}, 0.5 is class 0, 1.0 is class 1 and 2.5
        // is class 2.
        const auto cls =
            static_cast<std::size_t>(std::upper_bound(cutoffs.begin(), cutoffs.end(), v) - cutoffs.begin());
        codes[c] = static_cast<std::uint8_t>(cls);
        out.proportions[cls] += share;
    }
    out.cells = std::move(codes);
    out.data_cells = image.data_cells;
    out.dims = image.dims;
    return out;
}

// Results keep the order of `images`, and one image that is refused makes the whole call throw.
std::vector<TrainingImage> classify_training_images(std::span<const TrainingImage> images,
                                                    std::span<const double> cutoffs) {
    std::vector<TrainingImage> out;
    out.reserve(images.size());
    for (const TrainingImage& image : images) out.push_back(classify_training_image(image, cutoffs));
    return out;
}

}  // namespace orvanta::simulation
