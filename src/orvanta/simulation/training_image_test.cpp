/*
 * Checks how block model columns become training images, on grids of at most six cells so that
 * expected codes, shares and cell lists can be written out by hand; only the size-limit cases use
 * larger grids. The tests build a model, run a loader on its column and compare either the
 * resulting image or the exact error text. Because the error texts are compared in full, the order
 * of checks inside the loaders is part of what is tested. Continuous images made by the loader
 * then feed the classing tests.
 */
#include "orvanta/simulation/training_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using core::BlockGrid;
using core::BlockModel;
using testing::error_of;

// Sets only the block counts; everything else keeps the defaults of BlockGrid.
BlockGrid training_image_grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    BlockGrid g;
    g.count = {nx, ny, nz};
    return g;
}

// Builds a single-layer model whose column "v" takes one entry per cell in cell-index order; a
// nullopt entry becomes a null, that is, a cell without data.
BlockModel training_image_regular(std::uint64_t nx, std::uint64_t ny, std::vector<std::optional<double>> v) {
    return BlockModel::new_regular(
        training_image_grid(nx, ny, 1),
        columnar::RecordBatch::from_columns({{"v", columnar::make_float64_optional_array(v)}}));
}

TEST(TrainingImage, ReaderChecksInOrder) {
    // Sub-blocked before the column is looked up; size before the column too.
    const BlockModel sub = BlockModel::new_subblocked(training_image_grid(2, 1, 1), {0}, {{0, 0, 0, 1, 1, 1}},
                                                      std::nullopt, core::testing::rows_only(1));
    // The column does not exist either, so getting this text proves that the sub-block check runs
    // before the lookup.
    EXPECT_EQ(error_of([&] { read_training_image_column(sub, "missing"); }),
              "invalid parameters: a training image cannot be sub-blocked; regularize it first");
    // 65536 * 65536 is 4294967296, one more than kMaxTrainingCells. A masked model with no rows
    // gives a grid of that size without storing any cells.
    const BlockModel huge =
        BlockModel::new_masked(training_image_grid(65536, 65536, 1), {}, core::testing::rows_only(0));
    EXPECT_EQ(error_of([&] { read_training_image_column(huge, "missing"); }),
              "invalid parameters: a training image holds at most 4294967295 cells, got 4294967296");
    // 65535 * 65537 is 4294967295, exactly the limit, so the size check passes and the missing
    // column is what gets reported.
    const BlockModel edge =
        BlockModel::new_masked(training_image_grid(65535, 65537, 1), {}, core::testing::rows_only(0));
    EXPECT_EQ(error_of([&] { read_training_image_column(edge, "missing"); }),
              "invalid parameters: no column missing");
    // The values 0 and 1 would be valid codes; the column is refused for its integer type alone.
    const BlockModel ints = BlockModel::new_regular(
        training_image_grid(2, 1, 1),
        columnar::RecordBatch::from_columns({{"i", columnar::make_int64_array({0, 1})}}));
    EXPECT_EQ(error_of([&] { load_categorical_training_image(ints, "i"); }),
              "invalid parameters: training image column i must be float");
    const BlockModel nulls = training_image_regular(2, 1, {std::nullopt, std::nullopt});
    EXPECT_EQ(error_of([&] { load_continuous_training_image(nulls, "v"); }),
              "insufficient data: training image column v has no data");
}

// Codes straight into an image give what the block model's path gives; what that path would refuse
// is left to it.
TEST(TrainingImage, CodesGiveTheBlockModelsImage) {
    // Covers a mix with a missing cell (shares 0.4, 0.4 and 0.2 over five data cells), one code in
    // every cell, the highest code 254 beside missing cells, and a single data cell.
    const std::vector<std::vector<std::uint8_t>> images = {
        {0, 1, 1, 0, 2, 255}, {3, 3, 3, 3, 3, 3}, {255, 255, 254, 0, 0, 0}, {1, 255, 255, 255, 255, 255}};
    for (const auto& codes : images) {
        std::vector<std::optional<double>> cells;
        // The code path marks a missing cell with kNoCode while the model path expects a null, so
        // the marker is translated before the two are compared.
        for (std::uint8_t c : codes) cells.push_back(c == kNoCode ? std::nullopt : std::optional<double>(c));
        const TrainingImage slow = load_categorical_training_image(training_image_regular(3, 2, cells), "v");
        const std::optional<TrainingImage> fast = categorical_training_image_from_codes({3, 2, 1}, codes);
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(fast->codes(), slow.codes());
        // Shares are compared without tolerance: both paths must arrive at the same doubles, not
        // merely close ones.
        EXPECT_EQ(fast->proportions, slow.proportions);
        EXPECT_EQ(fast->data_cells, slow.data_cells);
        EXPECT_EQ(fast->dims, slow.dims);
        EXPECT_EQ(fast->min_value, slow.min_value);
        EXPECT_EQ(fast->max_value, slow.max_value);
    }
    const std::vector<std::uint8_t> six = {0, 1, 0, 1, 0, 1};
    // A zero dimension is refused even though its product, 0, matches the empty code list.
    EXPECT_FALSE(categorical_training_image_from_codes({3, 0, 1}, {}));
    EXPECT_FALSE(categorical_training_image_from_codes({3, 3, 1}, six));
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so a plain product cannot be relied on to
    // notice this grid.
    EXPECT_FALSE(categorical_training_image_from_codes({1ull << 32, 1ull << 32, 1}, six));
    EXPECT_FALSE(categorical_training_image_from_codes({65536, 65536, 1}, six));
    // The count fits here, but data_cells may never be empty, so a grid of missing cells gives no
    // image.
    EXPECT_FALSE(categorical_training_image_from_codes({6, 1, 1}, std::vector<std::uint8_t>(6, kNoCode)));
}

TEST(TrainingImage, MaskedCellsAreNoDataAndFloat32Loads) {
    // Rows map to cells 1 and 3 of four; data cells are cell indices, not rows.
    const std::vector<bool> valid = {true, true};
    const BlockModel m = BlockModel::new_masked(
        training_image_grid(4, 1, 1), {1, 3},
        columnar::RecordBatch::from_columns({{"v", columnar::make_float32_array({2.0f, 0.0f}, &valid)}}));
    const TrainingImage cat = load_categorical_training_image(m, "v");
    EXPECT_EQ(cat.codes(), (std::vector<std::uint8_t>{255, 2, 255, 0}));
    EXPECT_EQ(cat.data_cells, (std::vector<std::uint32_t>{1, 3}));
    // Each of the two data cells counts for 0.5. Code 1 occurs nowhere yet keeps its slot, because
    // the list is indexed by code up to the highest one present.
    EXPECT_EQ(cat.proportions, (std::vector<double>{0.5, 0.0, 0.5}));
    const TrainingImage val = load_continuous_training_image(m, "v");
    EXPECT_TRUE(std::isnan(val.values()[0]));
    EXPECT_EQ(val.values()[1], 2.0f);
    // The NaN of the masked cells takes no part in the extremes.
    EXPECT_EQ(val.min_value, 0.0);
    EXPECT_EQ(val.max_value, 2.0);
}

TEST(TrainingImage, ContinuousValuesMustBeFiniteIn32Bits) {
    struct Case {
        double v;
        const char* text;
    };
    // 1e39 is finite as a double but lies beyond the 32-bit range, which ends near 3.4e38. The
    // message shows the column's own value, not the infinity it would round to.
    for (const Case& c :
         {Case{NAN, "NaN"}, Case{INFINITY, "inf"}, Case{1e39, "1000000000000000000000000000000000000000"}}) {
        const BlockModel m = training_image_regular(2, 1, {1.0, c.v});
        EXPECT_EQ(error_of([&] { load_continuous_training_image(m, "v"); }),
                  std::string("invalid parameters: training image column v holds ") + c.text +
                      "; values must be finite");
    }
    // Extremes are the 32-bit-rounded values.
    const TrainingImage t = load_continuous_training_image(training_image_regular(2, 1, {0.1, -0.3}), "v");
    // -0.3f widened back to double differs from the double -0.3, so comparing with the plain
    // literal would fail.
    EXPECT_EQ(t.min_value, static_cast<double>(-0.3f));
    EXPECT_EQ(t.max_value, static_cast<double>(0.1f));
}

TEST(TrainingImage, CategoricalCodes) {
    // One value for each way to fail: fractional, negative, equal to the reserved kNoCode, and
    // NaN. The valid 0.0 in the first cell shows that later cells are checked too.
    for (double bad : {254.5, -1.0, 255.0, static_cast<double>(NAN)}) {
        const BlockModel m = training_image_regular(2, 1, {0.0, bad});
        EXPECT_NE(error_of([&] {
                      load_categorical_training_image(m, "v");
                  }).find("; categorical codes are integers 0 to 254"),
                  std::string::npos)
            << bad;
    }
    EXPECT_EQ(
        error_of([&] { load_categorical_training_image(training_image_regular(1, 1, {-1.0}), "v"); }),
        "invalid parameters: training image column v holds -1; categorical codes are integers 0 to 254");
    // Negative zero equals zero and is accepted as code 0.
    const TrainingImage t =
        load_categorical_training_image(training_image_regular(3, 1, {-0.0, 254.0, 0.0}), "v");
    EXPECT_EQ(t.codes(), (std::vector<std::uint8_t>{0, 254, 0}));
    // Code 254 stretches the list to 255 entries although only two codes occur.
    EXPECT_EQ(t.proportions.size(), 255u);
    // Unset kind: a fractional value makes the image continuous.
    EXPECT_FALSE(
        load_training_image(training_image_regular(2, 1, {0.5, 1.0}), "v", std::nullopt).is_categorical());
    EXPECT_TRUE(
        load_training_image(training_image_regular(2, 1, {0.0, 1.0}), "v", std::nullopt).is_categorical());
    // Unset kind reports only the continuous loader's error.
    EXPECT_EQ(error_of([&] {
                  load_training_image(training_image_regular(2, 1, {0.5, NAN}), "v", std::nullopt);
              }),
              "invalid parameters: training image column v holds NaN; values must be finite");
}

TEST(TrainingImage, Classing) {
    // Values on a cutoff go to the upper class: 0.999 has no cutoff at or below it (class 0), 1.0
    // has one, and 2.0 and 7.0 both have two.
    const TrainingImage t =
        load_continuous_training_image(training_image_regular(4, 1, {0.999, 1.0, 2.0, 7.0}), "v");
    const std::vector<double> cuts = {1, 2};
    const TrainingImage c = classify_training_image(t, cuts);
    EXPECT_EQ(c.codes(), (std::vector<std::uint8_t>{0, 1, 2, 2}));
    EXPECT_EQ(c.proportions, (std::vector<double>{0.25, 0.25, 0.5}));
    // All values lie below the first cutoff; the two empty classes still get a share of 0.
    const std::vector<double> wide = {100, 200};
    EXPECT_EQ(classify_training_image(t, wide).proportions, (std::vector<double>{1.0, 0.0, 0.0}));

    // 255 cutoffs would make 256 classes, and the last one would need code 255, which already
    // means no data.
    std::vector<double> many(255);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
    EXPECT_EQ(error_of([&] { classify_training_image(t, many); }),
              "invalid parameters: 255 cutoffs make more than 255 classes");
    // The remaining 254 cutoffs, 0 to 253, give 255 classes, the most that fit. The value 7.0 has
    // the eight cutoffs 0 to 7 not above it, hence class 8.
    many.pop_back();
    const TrainingImage top = classify_training_image(t, many);
    EXPECT_EQ(top.codes()[3], 8);
    EXPECT_EQ(top.proportions.size(), 255u);
    EXPECT_EQ(error_of([&] { classify_training_image(c, cuts); }),
              "invalid parameters: only a continuous training image is cut into classes");
    // One categorical image between two continuous ones is enough to refuse the whole list.
    const std::vector<TrainingImage> list = {t, c, t};
    EXPECT_EQ(error_of([&] { classify_training_images(list, cuts); }),
              "invalid parameters: only a continuous training image is cut into classes");
}

}  // namespace
}  // namespace orvanta::simulation
