#pragma once

// The columns in which a fitted estimator keeps its conditioning samples, and their reading back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/cokriging.hpp"
#include "orvanta/estimation/disjunctive.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

// A nullable float64 column.
struct FittedColumn {
    std::string name;
    std::vector<std::optional<double>> values;
};

// Looks a column up by name; null when there is none.
using ColumnLookup = std::function<const FittedColumn*(const std::string&)>;

// "x", "y", "z", "value", "hole", "error_variance", "domain".
std::vector<FittedColumn> build_sample_table(const SampleRecords& samples);
// Throws an InvalidInput Error with the texts of a damaged table: "missing column {name}",
// "null in column {name}", "{name}: expected {n} values, got {m}", "{value} is not an index".
SampleRecords read_sample_table(const ColumnLookup& columns);

// The sample table followed by "variable", each sample's variable index.
std::vector<FittedColumn> fitted_columns_cokriging(const SampleRecords& samples,
                                                   const std::vector<CoSample>& cosamples);
// The samples and their cokriging samples; every index below `nvar`.
std::pair<SampleRecords, std::vector<CoSample>> read_fitted_columns_cokriging(const ColumnLookup& columns,
                                                                              std::uint64_t nvar);

// The samples and their Gaussian points under the anamorphosis.
std::vector<GaussianSample> gaussianize_sample_records(const SampleRecords& samples,
                                                       const transforms::HermiteAnamorphosis& anamorphosis);
std::pair<SampleRecords, std::vector<GaussianSample>> read_fitted_columns_disjunctive_kriging(
    const ColumnLookup& columns, const transforms::HermiteAnamorphosis& anamorphosis);

// "x", "y", "z", "azimuth", "dip", "rake", "semi_ratio", "minor_ratio", "scale", never null.
std::vector<FittedColumn> fitted_columns_local_anisotropy(const LocalAnisotropy& field);
// The field of those columns, checked as a constructed one.
LocalAnisotropy read_fitted_columns_local_anisotropy(const ColumnLookup& columns);

}  // namespace orvanta::estimation
