#pragma once

// The conditioning data of the categorical simulators (SIS, Plurigaussian): category codes, local
// proportions, the targets of a run and the persisted columns.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/persist/model_state.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"

namespace orvanta::py::sim {

// A view of an optional list, for the engine calls.
template <class T>
std::optional<std::span<const T>> optional_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}


struct CategoricalSamples {
    std::vector<std::array<double, 3>> points;
    std::vector<std::uint64_t> categories;
    std::optional<std::vector<std::uint32_t>> holes;
    std::optional<std::vector<std::vector<double>>> proportions;  // one row of k per point
};

// `n` rows of `k` proportions, each finite, non-negative and not all zero; kept as given.
std::vector<std::vector<double>> read_local_proportions(PyObject* value, std::size_t n, std::size_t k);
void check_local_proportion_rows(const std::vector<std::vector<double>>& rows, std::size_t k);

struct CategoricalFitRules {
    std::size_t k = 0;                              // categories of a proportions row
    const char* proportions_refusal = nullptr;      // set when the model takes no local proportions
    std::string code_refusal;                       // when set, every kept code must be below k
    bool keep_holes = false;
};

// A `fit`'s samples: codes, local proportions, hole ids and locations (duplicates dropped with a
// warning); the first failure raises and nothing is returned.
CategoricalSamples read_categorical_samples(PyObject* coords, PyObject* categories, PyObject* holes,
                                            PyObject* proportions, const CategoricalFitRules& rules);

struct CategoricalTargets {
    Points nodes;
    std::optional<std::vector<std::vector<double>>> proportions;
    std::optional<simulation::SummaryRows> rows;  // with `blocks`
    simulation::KeepSelection keep;
};

// A `simulate`'s targets, local proportions, block rows and kept realizations, in that order.
// `proportions_refusal` as in CategoricalFitRules.
CategoricalTargets read_categorical_targets(const CategoricalSamples& samples, PyObject* targets,
                                            PyObject* proportions, PyObject* blocks, PyObject* keep,
                                            std::size_t k, const char* proportions_refusal);

// The realization count and seed of `simulate`, and `blocks` checked to be None or a BlockModel.
struct RunArguments {
    std::uint64_t n = 100;
    std::uint64_t seed = 0;
};
RunArguments read_run_arguments(PyObject* n, PyObject* seed, PyObject* blocks);

// Refuses a run whose summary (per-realization proportions, kept realizations and per-target counts)
// would not fit in free memory, before the run starts.
void check_categorical_summary_memory(std::uint64_t n, std::size_t k, const CategoricalTargets& targets);

// "x", "y", "z", "category".
FittedColumns category_sample_columns(const CategoricalSamples& s);
// "proportion_0" .. "proportion_{k-1}" when the samples carry local proportions.
void append_proportion_columns(const CategoricalSamples& s, std::size_t k, FittedColumns& out);

// Points and codes of a stored state; every code below k.
CategoricalSamples read_category_samples(const StateColumns& columns, std::uint64_t k);
// The stored local proportions: none when "proportion_0" is missing or null on every row; otherwise
// all k columns, complete, one value per point, rows checked as `fit` checks them.
std::optional<std::vector<std::vector<double>>> read_state_proportions(const StateColumns& columns,
                                                                       std::size_t k, std::size_t n);

}  // namespace orvanta::py::sim
