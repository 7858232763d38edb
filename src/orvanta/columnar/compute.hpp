#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::columnar {

// Rows of `values` at `indices` (any integer type; a null index gives a null row). Every type is
// supported; text views and dictionaries keep sharing their data buffers.
ArrayPtr take(const Array& values, const Array& indices);
// The same with plain row numbers; -1 gives a null row.
ArrayPtr take(const Array& values, std::span<const std::int64_t> indices);
// A batch gathered with a null index has every field nullable; otherwise its schema is the batch's.
RecordBatch take(const RecordBatch& batch, const Array& indices);
RecordBatch take(const RecordBatch& batch, std::span<const std::int64_t> indices);

// Rows where `mask` (Boolean, same length) is true; a null mask entry counts as false.
ArrayPtr filter(const Array& values, const Array& mask);
RecordBatch filter(const RecordBatch& batch, const Array& mask);

// One array of all rows in order; every input must have the same type.
ArrayPtr concatenate(std::span<const ArrayPtr> arrays);
// Batches with equal schemas stacked; the schema (with its metadata) is the first batch's.
RecordBatch concatenate(const SchemaPtr& schema, std::span<const RecordBatch> batches);

// Row i from `truthy` where mask[i] is true, else from `falsy` (a null mask entry picks `falsy`).
// Either side may have length 1 and is then repeated.
ArrayPtr zip(const Array& mask, const Array& truthy, const Array& falsy);

// The column cast to Float64 (standard cast) with every value multiplied by `factor`; nulls stay null.
ArrayPtr multiply(const Array& values, double factor);

// A total order of the values of one type: numbers by value (floats by IEEE total order, so -0 < +0
// and NaN after +inf), texts and bytes bytewise, false before true, lists and structs element by
// element, dictionaries by their values. Nulls compare equal to each other and before (nulls_first)
// or after every value. Returns <0, 0 or >0. Both arrays must have the same type.
int compare_elements(const Array& a, std::int64_t i, const Array& b, std::int64_t j, bool nulls_first = true);

struct SortOptions {
    bool descending = false;
    bool nulls_first = true;
};
struct SortKey {
    ArrayPtr values;
    SortOptions options;
};
// Row numbers in sorted order; ties keep their original order.
std::vector<std::int64_t> sort_indices(const Array& values, SortOptions options = {});
std::vector<std::int64_t> lexsort_indices(std::span<const SortKey> keys);

// The number held in slot i of an integer, floating-point, decimal or Boolean array, as a double
// (the slot must be valid).
double numeric_value(const Array& a, std::int64_t i);

// IEEE half precision conversions (round to nearest even).
double half_to_double(std::uint16_t h);
std::uint16_t double_to_half(double v);

}  // namespace orvanta::columnar
