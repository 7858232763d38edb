/*
 * Turns rows of doubles read from a Python argument into fixed-size arrays, optional probability
 * rows or one-value rows. The fixed-width readers share one template that checks a row's length
 * before copying it and raises the caller's message at the first mismatch. An empty input gives an
 * empty result, so a shape error comes from a row and not from the number of rows.
 */
#include "orvanta/py/args/shaped.hpp"

#include <cmath>
#include <string>

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

template <std::size_t N>
std::vector<std::array<double, N>> fixed_rows(const RowMatrix& rows, const std::string& message) {
    std::vector<std::array<double, N>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // The width must match exactly: a longer row is refused too, since copying N values would
        // silently drop the rest.
        if (row.size() != N) raise_invalid(message);
        std::array<double, N> a;
        for (std::size_t i = 0; i < N; ++i) a[i] = row[i];
        out.push_back(a);
    }
    return out;
}

}  // namespace

std::vector<std::array<double, 2>> rows_to_pairs(const RowMatrix& rows, std::string_view name) {
    return fixed_rows<2>(rows, std::string(name) + " must have shape (n, 2)");
}

std::vector<std::array<double, 3>> rows_to_angle_triples(const RowMatrix& rows) {
    return fixed_rows<3>(rows, "angles must have shape (n, 3)");
}

std::vector<std::array<double, 2>> rows_to_bound_pairs(const RowMatrix& rows) {
    return fixed_rows<2>(rows, "bounds must have shape (n, 2)");
}

std::vector<std::array<double, 2>> rows_to_polygon_points(const RowMatrix& rows) {
    std::vector<std::array<double, 2>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // Wider rows are accepted here and cut to their first two values: {1, 2, 9} becomes {1,
        // 2}.
        if (row.size() < 2) raise_invalid("polygon must be (n, 2)");
        out.push_back({row[0], row[1]});
    }
    return out;
}

std::vector<std::array<double, 5>> rows_to_five_tuples(const RowMatrix& rows, std::string_view name) {
    return fixed_rows<5>(rows, std::string(name) + " must have shape (k, 5)");
}

std::vector<std::optional<std::vector<double>>> rows_to_soft_probabilities(RowMatrix&& rows, std::size_t k) {
    std::vector<std::optional<std::vector<double>>> out;
    out.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        auto& row = rows[index];
        std::size_t missing = 0;
        for (double p : row) missing += std::isnan(p);
        // With k = 3, {0.2, 0.3, 0.5} is moved out unchanged, {NaN, NaN, NaN} becomes an absent
        // entry and {NaN, 0.5, 0.5} is refused. An empty row stays present as an empty vector.
        if (row.empty() || missing == 0) out.emplace_back(std::move(row));
        else if (missing == k) out.emplace_back(std::nullopt);
        else raise_invalid("soft row " + std::to_string(index) + " has some probabilities missing; give all or none");
    }
    return out;
}

RowMatrix wrap_values_as_single_rows(const std::vector<double>& values) {
    RowMatrix out;
    out.reserve(values.size());
    for (double v : values) out.push_back({v});
    return out;
}

}  // namespace orvanta::py
