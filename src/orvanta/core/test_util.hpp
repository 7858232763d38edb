/*
 * Test helpers that turn a thrown library error into its message and build small record batches,
 * with rows only or with one float64 column.
 */
#pragma once

#include <string>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::core::testing {

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    // Returned when nothing was thrown, so a test that expects a message fails on the comparison.
    return "<no error>";
}

inline columnar::RecordBatch rows_only(std::int64_t n) {
    return columnar::RecordBatch::make(columnar::make_schema({}), {}, n);
}

inline columnar::RecordBatch one_float_column(const std::string& name, std::vector<double> v) {
    return columnar::RecordBatch::from_columns({{name, columnar::make_float64_array(std::move(v))}});
}

}  // namespace orvanta::core::testing
