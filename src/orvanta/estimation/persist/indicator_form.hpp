/*
 * Plain value types for the saved parameters and summaries of these estimators, with a writer and
 * a reader for each. A writer takes a filled struct and a json::Writer; the reader takes the
 * parsed value and returns a new struct or throws. The readers default to Mode::Direct, and a
 * caller with another mode passes it so that it reaches the nested readers.
 */
#pragma once

// The parameter forms of the indicator, multigaussian and categorical estimators and of their summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/categories.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/estimation/multigaussian.hpp"
#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation::persist {

// The unit is left out of the JSON when unset, and reads back as nullopt.
struct IndicatorKrigingParams {
    MultipleIndicator model;
    std::vector<Search> search;
    std::optional<std::string> unit;
};

// Shares the search and unit layout of the indicator form; the model is what differs.
struct MultigaussianKrigingParams {
    Multigaussian model;
    std::vector<Search> search;
    std::optional<std::string> unit;
};

// Uses SearchRepr so that soft pairs can name domains by label.
struct CategoricalKrigingParams {
    CategoricalIndicator model;
    std::vector<SearchRepr> search;
    std::optional<core::Categories> scheme;
    // An unset list and an empty one are different states, and both survive writing and reading.
    std::optional<std::vector<json::Value>> domains;
};

struct IndicatorSummaryMeta {
    std::vector<double> thresholds;
    std::vector<double> cutoffs;
    std::vector<double> quantiles;
    std::optional<std::string> unit;
};

// There is no unit member here; the optional part is the category scheme.
struct CategoricalSummaryMeta {
    std::uint64_t categories = 0;
    std::vector<double> proportions;
    std::optional<core::Categories> scheme;
};

// Writers append the members into an object the caller has opened; readers take the state object
// (envelope members are skipped as unknown keys).
void serialize_multiple_indicator(const MultipleIndicator& m, json::Writer& w);
// Reads the nested model object itself, or its array form with all six elements present.
MultipleIndicator deserialize_multiple_indicator(const json::Value& v, json::Mode mode = json::Mode::Direct);
void serialize_indicator_kriging_fields(const IndicatorKrigingParams& p, json::Writer& w);
IndicatorKrigingParams deserialize_indicator_kriging(const json::Value& v, json::Mode mode = json::Mode::Direct);

void serialize_multigaussian_kriging_fields(const MultigaussianKrigingParams& p, json::Writer& w);
MultigaussianKrigingParams deserialize_multigaussian_kriging(const json::Value& v,
                                                             json::Mode mode = json::Mode::Direct);

void serialize_categorical_kriging_fields(const CategoricalKrigingParams& p, json::Writer& w);
CategoricalKrigingParams deserialize_categorical_kriging(const json::Value& v, json::Mode mode = json::Mode::Direct);

void serialize_indicator_summary_fields(const IndicatorSummaryMeta& p, json::Writer& w);
IndicatorSummaryMeta deserialize_indicator_summary(const json::Value& v, json::Mode mode = json::Mode::Direct);
void serialize_categorical_summary_fields(const CategoricalSummaryMeta& p, json::Writer& w);
CategoricalSummaryMeta deserialize_categorical_summary(const json::Value& v, json::Mode mode = json::Mode::Direct);

}  // namespace orvanta::estimation::persist
