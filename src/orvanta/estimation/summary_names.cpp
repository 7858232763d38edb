/*
 * Builds column names for distribution summaries by joining a fixed prefix to each number's plain
 * text; the public functions differ only in the prefix they hand to one shared helper.
 */
#include "orvanta/estimation/summary_names.hpp"

#include "orvanta/base/number_text.hpp"

namespace orvanta::estimation {

namespace {

std::vector<std::string> prefixed_names(const char* prefix, std::span<const double> values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    // Names follow the input order and duplicates are kept, so name i belongs to value i.
    for (double v : values) out.push_back(prefix + plain_number(v));
    return out;
}

}  // namespace

std::vector<std::string> p_above_column_names(std::span<const double> cutoffs) {
    return prefixed_names("p_above_", cutoffs);
}
std::vector<std::string> mean_above_column_names(std::span<const double> cutoffs) {
    return prefixed_names("mean_above_", cutoffs);
}
std::vector<std::string> quantile_column_names(std::span<const double> probabilities) {
    return prefixed_names("q", probabilities);
}
std::vector<std::string> cdf_column_names(std::span<const double> thresholds) {
    return prefixed_names("cdf_", thresholds);
}

}  // namespace orvanta::estimation
