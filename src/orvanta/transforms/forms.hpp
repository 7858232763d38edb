#pragma once

// JSON forms of the fitted transform records. Writers append compact text; readers take a parsed
// value and throw json::JsonError with the record layer's texts.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/json/read.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/transforms/dense_matrix.hpp"
#include "orvanta/transforms/detrend.hpp"
#include "orvanta/transforms/hermite.hpp"
#include "orvanta/transforms/kernel_density.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::transforms {


// The kernel form of a trend model; `categories` names the columns of a trend of categories.
struct KernelTrendModel {
    KernelTrend kernel;
    std::optional<std::vector<std::string>> categories;
};
using TrendModel = std::variant<Trend, KernelTrendModel>;

void write_number_list(const std::vector<double>& v, json::Writer& w);
void write_dense_vector(const std::vector<double>& v, json::Writer& w);
std::vector<double> read_dense_vector(const json::Value& v);
void write_dense_matrix(const DenseMatrix& m, json::Writer& w);
DenseMatrix read_dense_matrix(const json::Value& v);

// A pair of `Float` values (lower, upper).
void write_pair(std::pair<double, double> p, json::Writer& w);
std::pair<double, double> read_float_pair(const json::Value& v);

// Refuses a table whose lists differ in length or are empty; the reader applies it.
void check_normal_score_table(const NormalScoreTable& t);
void write_normal_score_table(const NormalScoreTable& t, json::Writer& w);
NormalScoreTable read_normal_score_table(const json::Value& v);
void write_normal_score(const NormalScore& s, json::Writer& w);
NormalScore read_normal_score(const json::Value& v);
void write_hermite(const HermiteAnamorphosis& h, json::Writer& w);
HermiteAnamorphosis read_hermite(const json::Value& v);
std::optional<HermiteAnamorphosis> read_optional_hermite(const json::Value& v);
void write_kernel_density(const KernelDensity& k, json::Writer& w);
KernelDensity read_kernel_density(const json::Value& v);
std::optional<KernelDensity> read_optional_kernel_density(const json::Value& v);
void write_bandwidth(const Bandwidth& b, json::Writer& w);
Bandwidth read_bandwidth(const json::Value& v);
void write_kernel_trend(const KernelTrend& k, json::Writer& w);
KernelTrend read_kernel_trend(const json::Value& v);
void write_trend(const Trend& t, json::Writer& w);
Trend read_trend(const json::Value& v);
void write_trend_model(const TrendModel& m, json::Writer& w);
TrendModel read_trend_model(const json::Value& v);

// Lists of records share one reader: reserve at most 1 MiB up front.
template <class T, class F>
std::vector<T> read_record_list(const json::Value& v, F&& element) {
    std::vector<T> out;
    if (v.is_array()) out.reserve(json::list_reserve(v.items().size(), sizeof(T)));
    json::read_list(v, [&](const json::Value& item) { out.push_back(element(item)); });
    return out;
}

}  // namespace orvanta::transforms
