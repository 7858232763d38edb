#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/py/args/reading.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

using Triple = std::array<double, 3>;
using CountTriple = std::array<std::uint64_t, 3>;
using RowMatrix = std::vector<std::vector<double>>;

// One value of one argument, read and refused by `reading`.
double to_f64(PyObject* o, std::string_view name, Reading reading = Reading::Host);
bool to_bool(PyObject* o, std::string_view name, Reading reading = Reading::Host);
// A tuple (not a list) of exactly N numbers.
template <std::size_t N>
std::array<double, N> to_tuple(PyObject* o, std::string_view name, Reading reading = Reading::Host);

std::vector<double> extract_f64_vector(PyObject* obj, std::string_view name);
std::vector<double> extract_finite_f64_vector(PyObject* obj, std::string_view name);
std::optional<std::vector<double>> extract_optional_finite_f64_vector(PyObject* obj, std::string_view name);
void check_value_count(std::size_t expected, std::size_t actual, std::string_view name);
// InvalidInput "{name} must be finite" for an angle that is not: it gives no direction to compare with.
void check_finite_angle(double angle, std::string_view name);
// InvalidInput "{name} must be finite", then "{name} must be >= 0", for the half-angle of a direction
// cone: a negative one has the cosine of its absolute value and would pass for that wider cone.
void check_angle_tolerance(double angle, std::string_view name);
// InvalidInput "{name} must be finite and >= 0" for a distance, weight or other amount that is not.
void check_finite_non_negative(double amount, std::string_view name);
// InvalidInput "{name} must be finite on every axis" for the extents of a block: a NaN or infinite
// one would answer with the value of a point or of nothing.
void check_finite_size(const Triple& size, std::string_view name);

// What a quantity text such as "10 ft" given for per-row values means to its caller.
struct PerRowUnit {
    // The caller records the text's own unit with the values (it reads it with find_carried_unit),
    // so the number is kept as written.
    bool carried = false;
    // Otherwise the number is converted into the data's unit, or refused when the data have none.
    std::optional<std::string> data_unit;
};

// n values for one argument: one number for every row, a quantity text, a column of `data` named by
// a text, or n values. `container_name` is the argument `data` came from, as for lookup_named_column.
std::vector<double> extract_f64_per_row(PyObject* data, PyObject* value, std::size_t n, std::string_view name,
                                        const PerRowUnit& unit, std::string_view container_name = {});

// Rows of a 2-D numeric array (a Table's numeric columns once the table layer is in place).
RowMatrix extract_f64_matrix(PyObject* obj, std::string_view name);
// The same rows as one row-major block, for readers that go over many short rows. With `borrow`, an
// aligned C-ordered float64 array is read in place (the block keeps its buffer until it is destroyed,
// which needs the interpreter lock) rather than copied.
struct FlatMatrix {
    std::vector<double> values;
    const double* borrowed = nullptr;
    std::shared_ptr<void> keep;
    std::size_t rows = 0, cols = 0;
    const double* data() const { return borrowed ? borrowed : values.data(); }
    std::span<const double> row(std::size_t i) const { return {data() + i * cols, cols}; }
};
FlatMatrix extract_f64_flat_matrix(PyObject* obj, std::string_view name, bool borrow = false);
const RowMatrix& check_data_rows(const RowMatrix& rows, std::size_t k);

// Refuses (InvalidInput "{name} needs 2 or 3 values") a count of values other than 2 or 3.
void check_xyz_count(std::size_t n, std::string_view name);
// The same for the length a sequence claims (claimed_length), before any of its items is read.
void check_claimed_xyz_count(PyObject* obj, std::string_view name);
Triple extend_to_xyz(const std::vector<double>& values, double default_z, std::string_view name);
Triple extend_to_xyz_for_grid(const std::vector<double>& values, double default_z, std::string_view name);
CountTriple extend_to_grid_counts(const std::vector<std::uint64_t>& counts, std::string_view name);

std::vector<std::uint32_t> floats_to_u32_indices(const std::vector<double>& values);
std::vector<double> take_values_at(std::vector<double>&& values, const std::vector<std::size_t>& indices);

// Writers: new C-ordered float64 arrays.
Ref rows_to_numpy_matrix_from_vec(RowMatrix&& rows);
Ref rows_to_numpy_matrix_from_slice(const RowMatrix& rows);
Ref columns_to_numpy_matrix(const std::vector<std::vector<double>>& columns, std::size_t k, std::size_t m);

// The host's float conversion; false (error cleared) when the object has no float form.
bool try_as_f64(PyObject* obj, double& out);

}  // namespace orvanta::py
