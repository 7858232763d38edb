/*
 * Checks the domain-change table, the comparison of block models and the validation of a model
 * against samples, using a handful of blocks whose sums can be done by hand. Besides the numbers,
 * the tests pin down row order, which rows are left out and the exact error messages. Failing
 * calls go mostly through one shared helper. One test lowers the memory limit the size check reads
 * and raises it again at its end.
 */
#include "orvanta/eda/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/eda/validation.hpp"

namespace orvanta::eda {
namespace {

using ModelsV = std::vector<double>;
using ModelsCodes = std::vector<OptCode>;
constexpr double kModelsNaN = std::numeric_limits<double>::quiet_NaN();

// Runs `f` and compares the formatted error with `message`, which is given without the "invalid
// input: " prefix. A call that returns normally is reported as a failure; an exception of another
// type is not caught here and fails the test through the framework.
template <class F>
void models_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

// The last block has no class in the first model, so its tonnage 5 and grade 9 must show up in no
// cell. The other three fill cells 0, 1 and 3, and cell 2 stays empty.
TEST(DomainChange, EveryCellInOrderAndMissingCodesLeftOut) {
    const ModelsCodes before{0, 0, 1, std::nullopt};
    const ModelsCodes after{0, 1, 1, 0};
    const ModelsV tonnes{2, 3, 4, 5};
    const ModelsV grades{1, kModelsNaN, 2, 9};
    const auto rows = domain_change_table(before, after, 2, std::span<const double>(tonnes),
                                          std::span<const double>(grades));
    ASSERT_EQ(rows.size(), 4u);
    const std::pair<std::uint32_t, std::uint32_t> cells[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const double tonnage[] = {2, 3, 0, 4};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(rows[k].from, cells[k].first);
        EXPECT_EQ(rows[k].to, cells[k].second);
        EXPECT_EQ(rows[k].tonnage, tonnage[k]);
    }
    // The NaN grade adds tonnage but no metal and no graded tonnage.
    EXPECT_EQ(rows[1].metal, 0);
    EXPECT_TRUE(std::isnan(rows[1].mean_grade));
    // The one block here has tonnage 4 and grade 2: metal 8 over graded tonnage 4 is 2.
    EXPECT_EQ(rows[3].mean_grade, 2);
    // No block goes from 1 to 0, yet the row exists, with tonnage 0 and no mean.
    EXPECT_TRUE(std::isnan(rows[2].mean_grade));
}

// Each call is valid up to the check it aims at, so the message shows which check stopped it.
TEST(DomainChange, ChecksInOrder) {
    const ModelsCodes two{0, 1};
    models_expect_invalid([&] { domain_change_table(two, ModelsCodes{0}, 2, std::nullopt, std::nullopt); },
                          "expected 2 classes in both models");
    const ModelsV one{1};
    models_expect_invalid(
        [&] { domain_change_table(two, two, 2, std::nullopt, std::span<const double>(one)); },
        "expected 2 grades");
    const ModelsV inf{1, std::numeric_limits<double>::infinity()};
    models_expect_invalid(
        [&] { domain_change_table(two, two, 2, std::nullopt, std::span<const double>(inf)); },
        "values must be finite or NaN");
    const ModelsV negative{1, -1};
    models_expect_invalid(
        [&] { domain_change_table(two, two, 2, std::span<const double>(negative), std::nullopt); },
        "weights must be finite and >= 0");
    // With two classes, 2 is the first code out of range.
    models_expect_invalid(
        [&] { domain_change_table(ModelsCodes{2}, ModelsCodes{0}, 2, std::nullopt, std::nullopt); },
        "classes must be codes 0 to 1");
    // A scheme far too large for a dense table is refused before anything is allocated.
    try {
        // 2^32 classes squared would wrap to 0 in a 64-bit size, so this also guards the
        // floating-point estimate. Code 0 is in range, which lets the call get as far as the size
        // check.
        domain_change_table(ModelsCodes{0}, ModelsCodes{0}, std::size_t{1} << 32, std::nullopt, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const EdaError& e) {
        // Only the start of the message is matched, because the byte count after it depends on the
        // machine.
        EXPECT_NE(std::string(e.what()).find("a domain-change table of 4294967296 x 4294967296 classes"),
                  std::string::npos);
    }
}

TEST(DomainChange, SizeCheckCountsTheCallersRows) {
    // 100 x 100 cells fit in 1 MiB on their own, but not with 100 more bytes per row for the caller's
    // result table.
    core::limit_physical_memory(std::uint64_t{1} << 20);
    EXPECT_NO_THROW(check_domain_change_size(100, 0));
    // The caller's share is 10,000 rows x 100 bytes = 1,000,000, just under the limit of 1,048,576
    // by itself; the table's own cells and rows push the sum over it.
    models_expect_invalid(
        [] { check_domain_change_size(100, 100); },
        "a domain-change table of 100 x 100 classes needs more than the 1048576 bytes of memory");
    // Lifts the limit again so that it does not carry over into later tests in the same process.
    core::limit_physical_memory(UINT64_MAX);
}

// One curve over all values, two cutoffs and three models make six rows. The model changes
// fastest, so row r holds model r % 3 at cutoff r / 3.
TEST(CompareModels, CutoffMajorRowsAgainstTheReference) {
    const std::vector<ModelsV> models{{1, 2, 3}, {2, 2, 2}, {0, 4, 4}};
    const ModelsV cutoffs{0, 3};
    const auto rows = compare_block_models(models, std::nullopt, std::nullopt, cutoffs, 1);
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(rows[r].model, r % 3);
        EXPECT_EQ(rows[r].cutoff, cutoffs[r / 3]);
        EXPECT_FALSE(rows[r].category);
    }
    // Row 1 is the reference against itself, hence 0. In row 2 the third model has metal 0 + 4 + 4
    // = 8 against the reference's 2 + 2 + 2 = 6.
    EXPECT_EQ(rows[1].tonnage_diff, 0);
    EXPECT_EQ(rows[2].metal_diff, 8.0 / 6.0 - 1.0);
    // The reference has nothing at or above 3: the differences there are infinite or NaN.
    EXPECT_TRUE(std::isinf(rows[3].tonnage_diff));
    // The reference's own row divides 0 by 0, while the first model's row above divides 1 by 0.
    EXPECT_TRUE(std::isnan(rows[4].tonnage_diff));
    models_expect_invalid([&] { compare_block_models(models, std::nullopt, std::nullopt, cutoffs, 3); },
                          "reference must be one of the models");
    models_expect_invalid(
        [&] {
            compare_block_models({{1, 2}, {1}}, std::nullopt, std::nullopt, cutoffs, 0);
        },
        "models must have the same number of blocks");
    const std::vector<std::uint32_t> codes{0};
    models_expect_invalid(
        [&] {
            compare_block_models(models, std::span<const std::uint32_t>(codes), std::nullopt, cutoffs, 0);
        },
        "expected 3 categories");
    models_expect_invalid(
        [&] {
            // The model without a valid value is not the reference, which shows that the others
            // are checked as well.
            compare_block_models({{1}, {kModelsNaN}}, std::nullopt, std::nullopt, cutoffs, 0);
        },
        "no valid values with positive weight");
}

TEST(ValidateBlockModel, SourcesAndComparisonRows) {
    const ModelsV grades{1, 2, 3, 4};
    const ModelsV tonnes{1, 1, 2, 2};
    const ModelsV samples{1, 3, kModelsNaN, 5};
    const ModelsV weights{1, 1, 1, 2};
    const ModelsV p{0.5};
    // Without weights or domains there is one row for the samples and one for the model, and the
    // sample row is the basis of comparison, so its own difference is 0 and its variance ratio 1.
    const auto plain = validate_block_model(grades, samples, std::nullopt, std::nullopt, std::span<const double>(tonnes),
                                            std::nullopt, p);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].source, ValidationSource::Naive);
    EXPECT_EQ(plain[0].mean_diff, 0);
    EXPECT_EQ(plain[0].variance_ratio, 1);
    EXPECT_TRUE(std::isnan(plain[0].tonnage));
    EXPECT_EQ(plain[1].tonnage, 6);
    // The block mean is weighted by tonnage, (1 + 2 + 6 + 8) / 6 = 17 / 6, and the samples average
    // (1 + 3 + 5) / 3 = 3 with the NaN left out.
    EXPECT_DOUBLE_EQ(plain[1].mean_diff, (17.0 / 6.0) / 3.0 - 1.0);

    // Domains 2 and 0 among the blocks; domain 2 has no sample with a value.
    const std::vector<std::uint32_t> block_codes{2, 0, 0, 2}, sample_codes{0, 0, 2, 0};
    const auto rows = validate_block_model(grades, samples, std::span<const double>(weights),
                                           ValidationDomains{block_codes, sample_codes},
                                           std::span<const double>(tonnes), std::span<const double>(grades), p);
    std::vector<std::pair<std::optional<std::uint32_t>, ValidationSource>> order;
    for (const auto& r : rows) order.emplace_back(r.category, r.source);
    using S = ValidationSource;
    // Domains ascend although the blocks list 2 first, and the rows over all domains come last.
    // Domain 2 has no sample rows, as its one sample is NaN.
    const std::vector<std::pair<std::optional<std::uint32_t>, ValidationSource>> expected{
        {0, S::Naive},  {0, S::Declustered},  {0, S::Model},        {0, S::Reference},        {2, S::Model},
        {2, S::Reference}, {std::nullopt, S::Naive}, {std::nullopt, S::Declustered}, {std::nullopt, S::Model},
        {std::nullopt, S::Reference}};
    EXPECT_EQ(order, expected);
    // Compared with the declustered row: naive mean 3 against declustered 3.5.
    EXPECT_DOUBLE_EQ(rows[0].mean_diff, 3.0 / 3.5 - 1.0);
    EXPECT_EQ(rows[1].mean_diff, 0);
    // Row 4 is the model in domain 2, where there are no sample statistics to compare with, so
    // both measures are NaN.
    EXPECT_TRUE(std::isnan(rows[4].mean_diff));
    EXPECT_TRUE(std::isnan(rows[4].variance_ratio));
    const ModelsV short_reference{1};
    models_expect_invalid(
        [&] {
            // The reference must have one value per block: one is given for four.
            validate_block_model(grades, samples, std::nullopt, std::nullopt, std::nullopt,
                                 std::span<const double>(short_reference), p);
        },
        "expected 4 values, got 1");
}

}  // namespace
}  // namespace orvanta::eda
