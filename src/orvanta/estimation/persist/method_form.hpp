#pragma once

// The estimation method of an estimator and the parameter forms of the estimator classes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/estimate.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::estimation::persist {

// The kriging kind of the method variant `Kriging`.
struct Kind {
    enum class Tag { Ordinary, Simple, Indicator };
    Tag tag = Tag::Ordinary;
    double value = 0;  // the mean of simple kriging, the threshold of indicator kriging
    friend bool operator==(const Kind&, const Kind&) = default;
};

struct Method {
    enum class Tag {
        Kriging,
        Universal,
        ExternalDrift,
        Factorial,
        Block,
        Bayesian,
        InverseDistance,
        Nearest,
        MovingAverage,
        MovingMedian,
        LocalLeastSquares,
    };
    Tag tag = Tag::Kriging;
    Kind kind;                        // Kriging
    std::uint64_t degree = 0;         // Universal, ExternalDrift, Bayesian, LocalLeastSquares
    std::vector<std::string> drift;   // ExternalDrift
    bool nugget = false;              // Factorial
    std::vector<std::uint64_t> structures;
    std::array<double, 3> size{0, 0, 0};  // Block
    Discretization disc;
    std::vector<double> mean;  // Bayesian
    std::vector<double> var;
    double power = 2.0;  // InverseDistance

    // The six methods that need a variogram.
    bool is_kriging() const noexcept { return tag <= Tag::Bayesian; }
    friend bool operator==(const Method&, const Method&) = default;
};

// The parameter members of an estimator's persisted state.
struct EstimatorParams {
    Method method;
    std::optional<variogram::Variogram> variogram;
    std::vector<SearchRepr> search;
    // The fit's domain labels as JSON scalars; code k is label k.
    std::optional<std::vector<json::Value>> domains;
    std::vector<std::vector<double>> drift_data;
    std::array<std::optional<std::string>, 3> units;
};

struct DualParams {
    variogram::Variogram variogram;
    std::uint64_t degree = 0;
    std::optional<std::string> unit;
};

// The engine's method for a persisted one.
estimation::Method to_engine_method(const Method& m);

void serialize_kind(const Kind& k, json::Writer& w);
void serialize_method(const Method& m, json::Writer& w);
// The six members, into an object the caller has opened.
void serialize_estimator_fields(const EstimatorParams& p, json::Writer& w);
void serialize_dual_fields(const DualParams& p, json::Writer& w);

Kind deserialize_kind(const json::Value& v, json::Mode mode = json::Mode::Direct);
Method deserialize_method(const json::Value& v, json::Mode mode = json::Mode::Direct);
EstimatorParams deserialize_estimator(const json::Value& v, json::Mode mode = json::Mode::Direct);
DualParams deserialize_dual(const json::Value& v, json::Mode mode = json::Mode::Direct);

}  // namespace orvanta::estimation::persist
