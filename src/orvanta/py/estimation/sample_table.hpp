#pragma once

// The conditioning samples of a fitted estimator as its fitted columns, and back.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/py/persist/model_state.hpp"

namespace orvanta::py::estim {

// "x", "y", "z", "value", "hole", "error_variance", "domain", one row per sample; "hole" and
// "domain" are null where a sample has none.
FittedColumns build_sample_table(const estimation::SampleRecords& samples);
// What the samples hold, seen while they were read, so that the restore's checks can pass them
// without reading them again.
struct SampleTableFacts {
    bool finite = true;             // every x, y, z, value and error_variance finite
    bool negative_variance = false;  // some error_variance below 0
    bool nonzero_variance = false;   // some error_variance other than 0
    std::uint64_t domain_end = 0;    // one past the largest domain code; 0 when no sample has one

    // Whether every sample passes `stored_sample_fault` without looking at it again.
    bool samples_pass_fit() const { return finite && !negative_variance; }
};

// `fit`'s refusal of one stored sample (its coordinates, value and error variance), or null when
// `fit` would take it.
const char* stored_sample_fault(const estimation::SampleRecord& s);
// InvalidInput with the first sample's refusal, in sample order.
void check_stored_samples(const estimation::SampleRecords& samples);

// Records made ready for `rows` samples while a file is read (a file's declared count, checked against
// `memory`, the free memory the file's columns are sized against too); none when there is no other
// worker to make them on. Calls no Python: it runs beside the reading.
std::optional<estimation::SampleRecords> prepare_sample_records(std::int64_t rows, std::uint64_t memory);

// The samples of those seven columns; every failure is InvalidInput. `prepared` records, when their
// count is the columns' length, are filled on all workers and returned.
estimation::SampleRecords read_sample_table(const StateColumns& columns,
                                            SampleTableFacts* facts = nullptr,
                                            estimation::SampleRecords* prepared = nullptr);

}  // namespace orvanta::py::estim
