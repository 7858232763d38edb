#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/grade_tonnage.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// Tonnage (and metal) of the blocks of class `from` in the first model and `to` in the second.
struct DomainChangeRow {
    std::uint32_t from = 0, to = 0;
    double tonnage = 0, metal = 0, mean_grade = 0;
};

// One model's grade-tonnage point at one category and cutoff, against the reference model's.
struct ModelComparisonRow {
    std::optional<std::uint32_t> category;
    std::size_t model = 0;
    double cutoff = 0, tonnage = 0, mean_grade = 0, metal = 0;
    double tonnage_diff = 0, grade_diff = 0, metal_diff = 0;
};

using OptCode = std::optional<std::uint32_t>;

// Refuses a C x C table whose cells and rows, with the bytes a caller adds for each row of its own
// result, would not fit in the machine's memory; called before anything of that size is made.
void check_domain_change_size(std::size_t classes, std::uint64_t caller_bytes_per_row);

// Every cell of the C x C table, `from` ascending then `to`; a block with a missing code on either side
// is left out. The table's memory is checked against the machine's before it is made.
std::vector<DomainChangeRow> domain_change_table(std::span<const OptCode> before, std::span<const OptCode> after,
                                                 std::size_t classes, OptWeights tonnages, OptWeights grades);

std::vector<ModelComparisonRow> compare_block_models(const std::vector<std::vector<double>>& models,
                                                     std::optional<std::span<const std::uint32_t>> codes,
                                                     OptWeights tonnages, std::span<const double> cutoffs,
                                                     std::size_t reference);

}  // namespace orvanta::eda
