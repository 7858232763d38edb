/*
 * Copies chosen elements, rows or columns out of vectors into new vectors, in the order asked for.
 * kept_row_indices turns a drop mask into an index list that the gather functions can take, and
 * transpose_rows builds its result one column at a time through gather_row_entries. The range
 * checks are asserts, which vanish under NDEBUG, so callers have to pass indices that fit.
 */
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::py {

// Small selections used by the argument readers. Indices come from the same lists they select
// from, so they are always in range.

template <class T>
std::vector<T> gather_by_index(const std::vector<std::size_t>& indices, const std::vector<T>& values) {
    std::vector<T> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) {
        assert(i < values.size());
        out.push_back(values[i]);
    }
    return out;
}

inline std::vector<std::array<double, 3>> gather_points_by_index(const std::vector<std::size_t>& indices,
                                                                const std::vector<std::array<double, 3>>& points) {
    return gather_by_index(indices, points);
}

// The views point into `names`, so that vector must outlive the result and stay unchanged while it
// is in use.
inline std::vector<std::string_view> gather_names_by_index(const std::vector<std::size_t>& indices,
                                                          const std::vector<std::string>& names) {
    std::vector<std::string_view> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) {
        assert(i < names.size());
        out.emplace_back(names[i]);
    }
    return out;
}

// Indices of [start, end) whose flag is not set, ascending.
inline std::vector<std::size_t> kept_row_indices(std::size_t start, std::size_t end, const std::vector<bool>& dropped) {
    // Positions in `dropped` are absolute, not relative to `start`: range [1, 4) with flags {0, 0,
    // 1, 0} gives {1, 3}.
    std::vector<std::size_t> out;
    for (std::size_t i = start; i < end; ++i)
        if (!dropped[i]) out.push_back(i);
    return out;
}

inline std::vector<double> gather_row_entries(const std::vector<std::vector<double>>& rows, std::size_t j) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        assert(j < row.size());
        out.push_back(row[j]);
    }
    return out;
}

inline std::vector<std::vector<double>> transpose_rows(const std::vector<std::vector<double>>& rows, std::size_t a,
                                                       std::size_t b) {
    std::vector<std::vector<double>> out;
    // Returning here keeps the unsigned b - a from wrapping to a huge reserve when b < a.
    if (b <= a) return out;
    out.reserve(b - a);
    // Each row needs at least b entries: rows {1, 2, 3} and {4, 5, 6} with a = 1, b = 3 give {2,
    // 5} and {3, 6}.
    for (std::size_t j = a; j < b; ++j) out.push_back(gather_row_entries(rows, j));
    return out;
}

}  // namespace orvanta::py
