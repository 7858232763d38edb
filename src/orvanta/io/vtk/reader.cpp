/*
 * Turns the bytes of a VTK XML file into a mesh, polylines, a block model or a set of points. A
 * path is read either with its raw appended data left in the file or as a whole. Both ways lead to
 * `read_piece`, which finishes structured grids itself and returns points, cells and tables for
 * the other kinds. `finish_piece` then builds the container, so that file bytes can be freed in
 * between. Sizes stated by the file are checked before storage is made for them, and running out
 * of memory is reported as a file error.
 */
#include "orvanta/io/vtk/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/file_points.hpp"

namespace orvanta::io::vtk {

using core::AttributeTable;
using core::Vec3;

namespace {

// Only builds the error; the caller has to throw it.
FileFormatError reader_err(std::string text) { return FileFormatError::vtk(std::move(text)); }

// Runs `f` and passes on a core error as a file format error, so that callers meet one kind. Other
// exceptions go through unchanged, which `within_memory` relies on to see a failed allocation.
template <class F>
auto core_call(F&& f) {
    try {
        return f();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

// The counterpart of `core_call` for the columnar functions.
template <class F>
auto arrow_call(F&& f) {
    try {
        return f();
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

// A column while it is being built. Values are held as doubles whatever the file's type; `f32`
// marks those to be narrowed to 32 bits when the final array is made.
struct Column {
    std::string name;
    bool f32 = false;
    std::vector<double> values;
    // Empty while every value is valid.
    std::vector<bool> valid;

    bool is_valid(std::size_t r) const { return valid.empty() || valid[r]; }
    // The first null creates the flags for all rows, so `values` must have its full size by then.
    // The value itself is set to 0.0, which keeps NaN and nodata numbers out of the stored array.
    void set_null(std::size_t r) {
        if (valid.empty()) valid.assign(values.size(), true);
        valid[r] = false;
        values[r] = 0.0;
    }
};

// Values [0, n) of an array, converted a stretch at a time, to `f` until it returns false.
template <class F>
void for_each_value(const VtkDocument& doc, const ArrayData& data, std::uint64_t n, F&& f) {
    // With 2048 doubles the buffer takes 16 KiB of stack and no heap, however long the array. For
    // n = 5000 the loop converts 2048, 2048 and then 904 values.
    constexpr std::size_t kStretch = 2048;
    double buffer[kStretch];
    for (std::uint64_t first = 0; first < n; first += kStretch) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kStretch, n - first));
        array_values_into(doc, data, first, m, buffer);
        for (std::size_t i = 0; i < m; ++i)
            if (!f(buffer[i])) return;
    }
}

// Builds a new table without the column at `index`. The schema's metadata is carried over, and the
// row count is passed on its own because a table that loses its last column has nothing else to
// tell it.
AttributeTable drop_column(const AttributeTable& table, std::size_t index) {
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    for (std::size_t i = 0; i < table.num_columns(); ++i) {
        if (i == index) continue;
        fields.push_back(table.field(i));
        columns.push_back(table.column(i));
    }
    return arrow_call([&] {
        return columnar::RecordBatch::make(
            std::make_shared<const columnar::Schema>(std::move(fields), table.schema()->metadata), std::move(columns),
            table.num_rows());
    });
}

// Casts a column to doubles and resets `valid` to one flag per row. A null row keeps the 0.0 that
// `out` starts with, so callers must look at the flag before they use the value.
std::vector<double> column_as_f64(const columnar::ArrayPtr& column, std::vector<bool>& valid) {
    const columnar::ArrayPtr f = arrow_call([&] { return columnar::cast(column, columnar::float64()); });
    std::vector<double> out(static_cast<std::size_t>(f->length));
    valid.assign(out.size(), true);
    const double* v = f->values<double>();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (f->is_null(static_cast<std::int64_t>(i)))
            valid[i] = false;
        else
            out[i] = v[i];
    }
    return out;
}

// An unsigned whole number from a file value, or none for a negative, NaN or fractional one.
std::optional<std::uint64_t> whole_index(double v) {
    // Written as a negated comparison so that NaN fails it too.
    if (!(v >= 0.0) || v != std::floor(v)) return std::nullopt;
    // From 2^64 on, the conversion below would be undefined. Such a value, infinity included,
    // becomes the largest index instead, which is then too large for the range checks that follow.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// A cell type value: a whole number from 0 to 255; cut or clamped, it would name another kind of cell.
std::uint8_t cell_type_code(double t) {
    // NaN fails the range test, and 5.5 fails the comparison with its floor.
    if (!(t >= 0 && t <= 255) || t != std::floor(t)) throw reader_err("cell type is not a whole number from 0 to 255");
    return static_cast<std::uint8_t>(t);
}

// Appends `n` packed values of type `T` and stops at the first negative one, leaving those before
// it in `out`. `p` must hold at least n * sizeof(T) bytes in the host's byte order.
template <class T>
bool append_whole(const unsigned char* p, std::uint64_t n, std::vector<std::uint64_t>& out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        T v;
        // Copied rather than read through a cast pointer, since the bytes of a block need not be
        // aligned for `T`.
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        if constexpr (std::is_signed_v<T>)
            if (v < 0) return false;
        // For example, 2^53 + 1 is not a double and becomes 2^53, the same index that the general
        // path through `for_each_value` would give.
        const auto u = static_cast<std::uint64_t>(v);
        // Read as the float it stands for, as every value is: exact below 2^53.
        out.push_back(u < (std::uint64_t{1} << 53) ? u : *whole_index(static_cast<double>(v)));
    }
    return true;
}

// The first `n` values as point indices (whole_index) onto `out`; false at one that is not an index.
bool append_indices(const VtkDocument& doc, const ArrayData& data, std::uint64_t n, std::vector<std::uint64_t>& out) {
    if (!data.ascii && !doc.big_endian && data.file() && (data.type == "Int64" || data.type == "UInt64")) {
        // Eight-byte integers from the file land in place and are checked there.
        const std::size_t at = out.size();
        // Grows the list first and copies the file's bytes straight into it, so no second buffer
        // of the same size is needed. The bytes are not swapped, which presumes a little-endian
        // host.
        out.resize(at + static_cast<std::size_t>(n));
        data.copy_bytes(0, static_cast<std::size_t>(n) * 8, out.data() + at);
        const bool is_signed = data.type == "Int64";
        for (std::size_t i = at; i < out.size(); ++i) {
            const std::uint64_t u = out[i];
            // The values were copied as unsigned, so a negative `Int64` shows as one with its top
            // bit set. The list is cut back to the values before it, the state in which the other
            // paths stop as well.
            if (is_signed && u >= (std::uint64_t{1} << 63)) {
                out.resize(i);
                return false;
            }
            if (u >= (std::uint64_t{1} << 53))
                out[i] = *whole_index(is_signed ? static_cast<double>(static_cast<std::int64_t>(u)) : static_cast<double>(u));
        }
        return true;
    }
    // Little-endian bytes already in memory are read by their integer type without going through
    // doubles. Types not listed here, such as `UInt8`, fall through to the general loop.
    if (!data.ascii && !doc.big_endian && !data.file()) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.bytes().data());
        if (data.type == "Int64") return append_whole<std::int64_t>(p, n, out);
        if (data.type == "Int32") return append_whole<std::int32_t>(p, n, out);
        if (data.type == "UInt32") return append_whole<std::uint32_t>(p, n, out);
        if (data.type == "UInt64") return append_whole<std::uint64_t>(p, n, out);
    }
    bool ok = true;
    for_each_value(doc, data, n, [&](double v) {
        const auto id = whole_index(v);
        // The assignment yields false, which both records the failure and stops the walk.
        if (!id) return ok = false;
        out.push_back(*id);
        return true;
    });
    return ok;
}

// Triples held as offsets and connectivity, for cells that follow them.
void spread_triples(VtkCells& cells) {
    // Cells are held either as triples or as offsets with connectivity, not both. The lists are
    // therefore overwritten, not appended to, and with no triples they stay as they are.
    if (cells.triples.empty()) return;
    const std::size_t n = cells.triples.size();
    cells.offsets.resize(n + 1);
    cells.connectivity.resize(3 * n);
    // There is one more offset than there are cells: two triples give 0, 3, 6.
    for (std::size_t c = 0; c <= n; ++c) cells.offsets[c] = 3 * c;
    for (std::size_t c = 0; c < n; ++c)
        for (int k = 0; k < 3; ++k) cells.connectivity[3 * c + static_cast<std::size_t>(k)] = cells.triples[c][k];
    // Swapping with a fresh vector gives the memory back, where `clear` would keep it. It also
    // marks the cells as held in the general lists from now on.
    std::vector<core::Triangle>().swap(cells.triples);
}

// Integers [0, 3n) of `data` from binary whole numbers of any width up to 8 bytes; false for other
// layouts. A negative one is refused as the cell walk refuses it; one at or past `points` leaves
// `out` unusable and gives false, so that the walk reads the cells and refuses it where it does.
template <class T>
bool read_triples_as(const ArrayData& data, std::uint64_t n, std::uint64_t points, std::vector<core::Triangle>& out) {
    // A multiple of 3, so that a triple never straddles two tasks.
    constexpr std::size_t kStretch = 3 * 8192;
    // Sized before the parallel loop, so that each task writes to its own range and needs no lock.
    out.resize(static_cast<std::size_t>(n));
    std::atomic<bool> negative{false}, outside{false};
    const std::size_t total = static_cast<std::size_t>(3 * n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (total + kStretch - 1) / kStretch, 1), [&](const auto& r) {
        T buffer[kStretch];
        for (std::size_t s = r.begin(); s != r.end(); ++s) {
            // The last stretch is shorter: 30000 indices are split into 24576 and 5424.
            const std::size_t first = s * kStretch, m = std::min(kStretch, total - first);
            data.copy_bytes(first * sizeof(T), m * sizeof(T), buffer);
            // Treats the triangles as one flat run of indices, which holds only while a `Triangle`
            // is three packed 32-bit integers.
            auto* ids = reinterpret_cast<std::uint32_t*>(out.data()) + first;
            // The flags are gathered in locals and the loop runs through without branching out, so
            // the shared atomics are written at most once per stretch.
            bool below = false, past = false;
            for (std::size_t i = 0; i < m; ++i) {
                const T v = buffer[i];
                if constexpr (std::is_signed_v<T>) below |= v < 0;
                // A negative value becomes a huge unsigned one and sets this flag as well. The
                // cast on the next line loses bits only for values that are flagged here, as the
                // caller admits no more than 2^32 - 1 points.
                past |= static_cast<std::uint64_t>(v) >= points;
                ids[i] = static_cast<std::uint32_t>(v);
            }
            if (below) negative.store(true, std::memory_order_relaxed);
            if (past) outside.store(true, std::memory_order_relaxed);
        }
    });
    // Tested before `outside`, because a negative index sets both and has to end in the error
    // rather than in a second reading.
    if (negative.load()) throw reader_err("cell point index outside the points");
    return !outside.load();
}

// Whether offsets [0, n) of `data`, binary whole numbers, are 3, 6, 9, ...; checked a stretch at a
// time on all cores.
template <class T>
bool integer_offsets_run_in_threes(const ArrayData& data, std::uint64_t n) {
    constexpr std::size_t kStretch = 16384;
    const auto total = static_cast<std::size_t>(n);
    std::atomic<bool> off{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (total + kStretch - 1) / kStretch, 1), [&](const auto& r) {
        T buffer[kStretch];
        // Once one stretch has failed, tasks skip their remaining stretches, since the answer is
        // already no.
        for (std::size_t s = r.begin(); s != r.end() && !off.load(std::memory_order_relaxed); ++s) {
            const std::size_t first = s * kStretch, m = std::min(kStretch, total - first);
            data.copy_bytes(first * sizeof(T), m * sizeof(T), buffer);
            bool bad = false;
            // Offsets mark where a cell ends: the entry at position 0 must be 3 and the one at
            // position 2 must be 9. A negative value turns into a huge one and fails.
            for (std::size_t i = 0; i < m; ++i) bad |= static_cast<std::uint64_t>(buffer[i]) != 3 * (first + i + 1);
            if (bad) off.store(true, std::memory_order_relaxed);
        }
    });
    return !off.load();
}

// Picks the check by the layout of the offsets. Text, big-endian data and types not listed here
// are compared value by value as doubles, with the same answer.
bool offsets_run_in_threes(const VtkDocument& doc, const ArrayData& offsets, std::uint64_t n) {
    if (!offsets.ascii && !doc.big_endian) {
        if (offsets.type == "Int64") return integer_offsets_run_in_threes<std::int64_t>(offsets, n);
        if (offsets.type == "UInt64") return integer_offsets_run_in_threes<std::uint64_t>(offsets, n);
        if (offsets.type == "Int32") return integer_offsets_run_in_threes<std::int32_t>(offsets, n);
        if (offsets.type == "UInt32") return integer_offsets_run_in_threes<std::uint32_t>(offsets, n);
    }
    // Counts the offsets that fit and stops at the first that does not, so the answer is yes only
    // if the count reaches `n`. For n = 0 it is yes.
    std::uint64_t matched = 0;
    for_each_value(doc, offsets, n, [&](double v) {
        if (v != static_cast<double>(3 * (matched + 1))) return false;
        return ++matched, true;
    });
    return matched == n;
}

// Cells that all have three points, read straight into `out` when the offsets are 3, 6, 9, ... and
// the connectivity binary whole numbers below `points`; false (nothing thrown) otherwise.
bool read_triples(const VtkDocument& doc, const ArrayData& offsets, const ArrayData& conn, std::uint64_t n,
                  std::uint64_t points, std::vector<core::Triangle>& out) {
    // Indices are stored in 32 bits, hence the limit on the points. The connectivity's count is
    // divided by 3 instead of multiplying `n`, which could overflow.
    if (conn.ascii || doc.big_endian || points > UINT32_MAX || n > conn.count / 3) return false;
    if (!offsets_run_in_threes(doc, offsets, n)) return false;
    // Stays false for a connectivity type that is not listed, such as `Int16`, and such cells take
    // the general path.
    bool ok = false;
    if (conn.type == "Int64") ok = read_triples_as<std::int64_t>(conn, n, points, out);
    else if (conn.type == "UInt64") ok = read_triples_as<std::uint64_t>(conn, n, points, out);
    else if (conn.type == "Int32") ok = read_triples_as<std::int32_t>(conn, n, points, out);
    else if (conn.type == "UInt32") ok = read_triples_as<std::uint32_t>(conn, n, points, out);
    // Empties `out` after a failure, because a non-empty `triples` tells the rest of the code that
    // the cells are held there.
    if (!ok) std::vector<core::Triangle>().swap(out);
    return ok;
}

// Appends the cells of one section to `cells`. With `types` each cell has its own code; without,
// all cells of the section get `implied`. It may be called once per section, and cells keep the
// order of the calls.
void read_cell_section(const VtkDocument& doc, const XmlElement& section, const std::vector<std::uint8_t>* types,
                       std::uint8_t implied, std::uint64_t points, VtkCells& cells) {
    const ArrayData conn = array_data(doc, named_data_array(section, "connectivity"));
    // With the types read, the offsets' length is known: a longer stream is not inflated past it.
    const ArrayData offsets = array_data(doc, named_data_array(section, "offsets"), types ? types->size() : UINT64_MAX);
    if (types && types->size() != offsets.count) throw reader_err("one cell type per cell expected");
    const std::uint64_t n = offsets.count;
    // Returns before the lists are touched, so an empty section does not keep a later one from
    // being read as triples.
    if (n == 0) return;
    // Called only once the cells themselves are in, by either way, so that the codes and the cells
    // stay equal in number.
    const auto add_types = [&] {
        if (types)
            cells.types.insert(cells.types.end(), types->begin(), types->end());
        else
            cells.types.insert(cells.types.end(), static_cast<std::size_t>(n), implied);
    };
    // The common file of triangles alone skips the general lists and their second pass.
    if (cells.offsets.empty() && cells.triples.empty() && read_triples(doc, offsets, conn, n, points, cells.triples))
        return add_types();
    // An earlier section may have been stored as triples. They have to be in the general lists
    // before more cells are appended, or the order of the cells would be lost.
    spread_triples(cells);
    // Offsets first, up to the first one out of order; the cells before it are whole, and their
    // point indices are checked before that offset fails, as a walk cell by cell would.
    const std::uint64_t base = cells.connectivity.size();
    // The leading 0 lets cell `c` run from `offsets[c]` to `offsets[c + 1]`. It is added by the
    // first section only.
    if (cells.offsets.empty()) cells.offsets.push_back(0);
    cells.offsets.reserve(cells.offsets.size() + n);
    std::uint64_t previous = 0, good = 0;
    for_each_value(doc, offsets, n, [&](double v) {
        const auto offset = whole_index(v);
        // An offset must be a whole number, no less than the one before and within the
        // connectivity. Equal offsets pass and make a cell without points.
        if (!offset || *offset < previous || *offset > conn.count) return false;
        cells.offsets.push_back(base + *offset);
        previous = *offset;
        ++good;
        return true;
    });
    // `previous` is the end of the last good cell, so connectivity beyond it is not read. The
    // reserve must come before the next line, because it may move the list whose address is taken
    // there.
    cells.connectivity.reserve(base + previous);
    columnar::advise_huge_pages(cells.connectivity.data() + base, previous * sizeof(std::uint64_t));
    if (!append_indices(doc, conn, previous, cells.connectivity)) throw reader_err("cell point index outside the points");
    // Comes after the indices were read, so a bad index in an earlier cell is reported ahead of
    // the bad offset.
    if (good < n) throw reader_err("cell offsets outside the connectivity");
    add_types();
}

// Gives a cell's first corner and the three edges that leave it. The cell must have at least five
// points with valid indices; the callers come here only when each cell has eight.
std::array<Vec3, 4> hexahedron_frame(const std::vector<Vec3>& points, const VtkCells& cells, std::size_t c) {
    const std::uint64_t* ids = cells.connectivity.data() + cells.offsets[c];
    const Vec3& p0 = points[ids[0]];
    const auto minus = [&](std::uint64_t id) {
        const Vec3& q = points[id];
        return Vec3{q[0] - p0[0], q[1] - p0[1], q[2] - p0[2]};
    };
    // Type 11 numbers its corners row by row, so the neighbour along the second axis is corner 2.
    // Type 12 goes round the face and has it as corner 3. Corner 4 lies along the third axis in
    // both.
    return {p0, minus(ids[1]), minus(cells.types[c] == 11 ? ids[2] : ids[3]), minus(ids[4])};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Converting NaN or a double outside the 64-bit range is undefined, so NaN becomes 0 and the rest
// is held at the nearest limit.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// Tries to read the cells as blocks of one regular grid, in whatever order they come. It gives
// nothing when a cell differs in size or direction, lies off the lattice or repeats a place; the
// caller then falls back to cell centres. There must be at least one cell.
std::optional<VtkData> cells_as_blocks(const std::vector<Vec3>& points, const VtkCells& cells,
                                       const AttributeTable& cell_table) {
    const std::size_t n = cells.types.size();
    const double t = lattice_tolerance(points);
    const auto first = hexahedron_frame(points, cells, 0);
    const Vec3& P = first[0];
    const std::array<Vec3, 3> E{first[1], first[2], first[3]};
    // The extent of the grid is not known yet, so this fit with one block only tests the axes of
    // the first cell and gives the size and rotation. Origin and count are replaced further down.
    const auto grid0 = fit_block_grid(P, E, {1, 1, 1});
    if (!grid0) return std::nullopt;
    std::vector<std::array<std::int64_t, 3>> pos(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto f = hexahedron_frame(points, cells, c);
        // The cell's edges must equal those of the first cell. The comparison is negated so that
        // NaN coordinates are turned down too.
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < 3; ++k)
                if (!(std::fabs(f[a + 1][k] - E[a][k]) <= t)) return std::nullopt;
        const Vec3 d{f[0][0] - P[0], f[0][1] - P[1], f[0][2] - P[2]};
        double r[3];
        // Projects the way from the first corner onto each edge, counted in edges. With an edge of
        // (10, 0, 0) and a corner at (30, 0, 0) from the first, this is 300 / 100 = 3 steps.
        for (int a = 0; a < 3; ++a) r[a] = std::round(dot(d, E[a]) / dot(E[a], E[a]));
        // Rounding hides how far a corner was off, so the corner is rebuilt from the whole steps
        // and compared with the real one.
        for (int k = 0; k < 3; ++k) {
            const double q = P[k] + r[0] * E[0][k] + r[1] * E[1][k] + r[2] * E[2][k];
            if (!(std::fabs(f[0][k] - q) <= t)) return std::nullopt;
        }
        // Steps are counted from the first cell and may be negative, as that cell need not be at
        // the grid's corner.
        for (int a = 0; a < 3; ++a) pos[c][a] = saturating_i64(r[a]);
    }
    std::array<std::int64_t, 3> lo = pos[0], hi = pos[0];
    for (const auto& p : pos)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    std::array<std::uint64_t, 3> count{};
    unsigned __int128 product = 1;
    for (int a = 0; a < 3; ++a) {
        // Both ends are included: from -2 to 3 there are 6 blocks. The difference is taken in 128
        // bits because two saturated steps can lie almost 2^64 apart.
        const __int128 span = static_cast<__int128>(hi[a]) - lo[a] + 1;
        if (span > (static_cast<__int128>(1) << 62)) return std::nullopt;
        count[a] = static_cast<std::uint64_t>(span);
        product *= static_cast<unsigned __int128>(span);
        // Tested after each factor. The product so far and the span are each at most 2^62, so
        // their product fits in 128 bits, and the block numbers below fit in 64.
        if (product > (static_cast<unsigned __int128>(1) << 62)) return std::nullopt;
    }
    core::BlockGrid grid = *grid0;
    // Moves the origin from the first cell to the lowest corner of the range in use, so that block
    // numbers start at 0.
    for (int k = 0; k < 3; ++k)
        grid.origin[k] = P[k] + static_cast<double>(lo[0]) * E[0][k] + static_cast<double>(lo[1]) * E[1][k] +
                         static_cast<double>(lo[2]) * E[2][k];
    grid.count = count;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto i = static_cast<std::uint64_t>(pos[c][0] - lo[0]);
        const auto j = static_cast<std::uint64_t>(pos[c][1] - lo[1]);
        const auto k = static_cast<std::uint64_t>(pos[c][2] - lo[2]);
        // Numbers the blocks with the first axis running fastest. In a grid of 4 x 3 x 2, the
        // block (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21. The row beside it remembers which cell it
        // was.
        keyed[c] = {i + count[0] * (j + count[1] * k), static_cast<std::uint32_t>(c)};
    }
    // Sorting brings the attribute rows into block order and puts two cells in the same place next
    // to each other, where the loop below finds them.
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t c = 1; c < n; ++c)
        if (keyed[c].first == keyed[c - 1].first) return std::nullopt;
    std::vector<std::uint32_t> rows(n);
    std::vector<std::uint64_t> index(n);
    for (std::size_t c = 0; c < n; ++c) {
        rows[c] = keyed[c].second;
        index[c] = keyed[c].first;
    }
    try {
        AttributeTable table = select_table_rows(cell_table, std::move(rows));
        // No place repeats, so as many cells as blocks means that the grid is full. Otherwise the
        // sorted block numbers are kept as the mask.
        if (n == grid.cell_count()) return VtkData(core::BlockModel::new_regular(grid, std::move(table)));
        return VtkData(core::BlockModel::new_masked(grid, std::move(index), std::move(table)));
    } catch (const Error&) {
        // A table or model that cannot be made is not an error here; the caller can still show the
        // cells as points.
        return std::nullopt;
    }
}

// Reads numbers and replaces the parser's message, which quotes the bad word, by one that names
// the attribute.
std::vector<double> parse_numbers(std::string_view name, std::string_view text) {
    try {
        return parse_ascii_values(text);
    } catch (const FileFormatError&) {
        throw reader_err("`" + std::string(name) + "` must hold numbers");
    }
}

// A missing attribute arrives as empty text and is refused here by its count, unless the caller
// put in a default.
std::vector<double> parse_fixed_numbers(std::string_view name, std::string_view text, std::size_t count) {
    auto v = parse_numbers(name, text);
    if (v.size() != count)
        throw reader_err("`" + std::string(name) + "` must hold " + std::to_string(count) + " numbers");
    return v;
}

// Not a positive number, NaN included, gives 0; a fraction is cut off, and values from 2^64 on are
// held at the limit to avoid an undefined conversion.
std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

AttributeTable select_table_rows(const AttributeTable& table, std::vector<std::uint32_t> rows) {
    // A table without columns has nothing to take rows from, but its row count still has to become
    // that of the selection.
    if (table.num_columns() == 0) return core::empty_table(static_cast<std::int64_t>(rows.size()));
    // Rows may repeat or be left out: a cell split into several triangles has its row taken once
    // for each.
    return arrow_call([&] {
        const auto index = columnar::make_uint32_array(std::move(rows));
        return columnar::take(table, *index);
    });
}

namespace {

// Whether any of the n values is NaN or one of `nodata`, tested two at a time.
bool holds_missing(const double* v, std::size_t n, const std::vector<double>& nodata) {
    using Doubles = double __attribute__((vector_size(16)));
    using Masks = std::int64_t __attribute__((vector_size(16)));
    Masks found{};
    std::size_t r = 0;
    // Handles pairs and leaves an odd last value to the plain loop below. With n = 5, the pairs
    // start at 0 and 2, and value 4 is left.
    for (; r + 2 <= n; r += 2) {
        Doubles x;
        std::memcpy(&x, v + r, sizeof x);
        // Only NaN differs from itself. A match sets all bits of its lane, so the masks can simply
        // be joined by OR.
        found |= x != x;
        for (const double nd : nodata) found |= x == Doubles{nd, nd};
    }
    bool any = (found[0] | found[1]) != 0;
    for (; r < n; ++r) {
        any |= std::isnan(v[r]);
        for (const double nd : nodata) any |= v[r] == nd;
    }
    return any;
}

}  // namespace

// Builds the table of a data section with one column per array component, then applies the
// `_valid` columns. `element` may be null, which gives a table of `rows` rows without columns.
AttributeTable attribute_table(const VtkDocument& doc, const XmlElement* element, std::uint64_t rows) {
    if (rows > static_cast<std::uint64_t>(INT64_MAX)) throw reader_err("too many rows");
    std::vector<Column> cols;
    if (element) {
        for (const XmlElement& a : find_elements(element->body, "DataArray")) {
            const std::string* type = get_attribute(a, "type");
            // An array without a type, or with one of no known size, is passed over without an
            // error.
            if (!type || data_type_size(*type) == 0) continue;
            const std::string* n = get_attribute(a, "Name");
            const std::string name = n ? *n : std::string("array");
            std::uint64_t comps = count_attribute(a, "NumberOfComponents");
            // A missing or zero count of components means one.
            if (comps == 0) comps = 1;
            // Every component becomes a column of its own, also when there are no rows to bound them.
            if (comps > doc.memory / 1024)
                throw reader_err("array `" + name + "` of " + std::to_string(comps) +
                                 " components does not fit in the free memory");
            // Both factors come from the file, and their product may not fit in 64 bits.
            const unsigned __int128 expected = static_cast<unsigned __int128>(comps) * rows;
            // Only as many values as the table takes are kept: a longer array is refused unstored.
            const ArrayData data =
                array_data(doc, a, expected > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(expected));
            if (data.count != expected)
                throw reader_err(
                    "array `" + name + "` has " + std::to_string(data.count) + " values, expected " +
                    (expected > UINT64_MAX ? std::string("more")
                                           : std::to_string(static_cast<std::uint64_t>(expected))));
            const bool f32 = *type == "Float32";
            // A value is null when NaN or a nodata value, in a Float32 array also one rounded to 32 bits.
            std::vector<double> nodata = doc.nodata_values;
            if (f32)
                for (double nd : doc.nodata_values) nodata.push_back(static_cast<double>(static_cast<float>(nd)));
            // Several components are converted once and dealt out; one is converted in place.
            std::vector<double> all;
            // The file stores the components of a row side by side: with 3 components, component 1
            // of row 2 is value 2 * 3 + 1 = 7. The size fits, as the count was found equal to
            // `expected`.
            if (comps > 1) {
                all.resize(static_cast<std::size_t>(comps * rows));
                array_values_into(doc, data, 0, all.size(), all.data());
            }
            for (std::uint64_t c = 0; c < comps; ++c) {
                Column col;
                // Components are told apart by number: `v` with three components becomes `v_0`,
                // `v_1` and `v_2`.
                col.name = comps == 1 ? name : name + "_" + std::to_string(c);
                col.f32 = f32;
                col.values.resize(rows);
                if (comps == 1)
                    array_values_into(doc, data, 0, col.values.size(), col.values.data());
                else
                    for (std::uint64_t r = 0; r < rows; ++r) col.values[r] = all[r * comps + c];
                const auto is_null = [&](double v) {
                    bool null = std::isnan(v);
                    for (double nd : nodata) null |= v == nd;
                    return null;
                };
                // Looked for on all cores; marked, in order, only when there are any.
                std::atomic<bool> any_null{false};
                // The tasks only read the values and raise one flag. Nulls are not marked here
                // because neighbouring flags of a `vector<bool>` share a byte and could not be
                // written from several threads.
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, col.values.size(), 1 << 16),
                                  [&](const auto& range) {
                                      const double* v = col.values.data() + range.begin();
                                      if (holds_missing(v, range.size(), nodata))
                                          any_null.store(true, std::memory_order_relaxed);
                                  });
                if (any_null.load())
                    for (std::uint64_t r = 0; r < rows; ++r)
                        if (is_null(col.values[r])) col.set_null(r);
                cols.push_back(std::move(col));
            }
        }
    }
    // Columns are only noted for removal during the loop, since erasing them would shift the
    // indices that are in use.
    std::vector<bool> drop(cols.size(), false);
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::string& name = cols[i].name;
        // Looks for columns that say which values of another one are valid: `au_valid` belongs to
        // `au`.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, "_valid") != 0) continue;
        const std::string base = name.substr(0, name.size() - 6);
        std::size_t partner = cols.size();
        for (std::size_t j = 0; j < cols.size(); ++j)
            if (cols[j].name == base) {
                partner = j;
                break;
            }
        // Without a column of the base name, this one is ordinary data and stays in the table.
        if (partner == cols.size()) continue;
        // A value counts as valid only where the flag is exactly 1. A null flag, or one such as 0
        // or 2, makes the partner's value null. Nulls that the partner had already are kept.
        for (std::uint64_t r = 0; r < rows; ++r)
            if (!(cols[i].is_valid(r) && cols[i].values[r] == 1.0)) cols[partner].set_null(r);
        drop[i] = true;
    }
    std::vector<std::pair<std::string, columnar::ArrayPtr>> built;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (drop[i]) continue;
        Column& c = cols[i];
        // The flags are handed on only if at least one is false; a null pointer stands for a
        // column without nulls.
        const bool any_null = std::find(c.valid.begin(), c.valid.end(), false) != c.valid.end();
        const std::vector<bool>* validity = any_null ? &c.valid : nullptr;
        columnar::ArrayPtr array;
        if (c.f32) {
            std::vector<float> f(c.values.size());
            for (std::size_t r = 0; r < f.size(); ++r) f[r] = static_cast<float>(c.values[r]);
            array = arrow_call([&] { return columnar::make_float32_array(std::move(f), validity); });
        } else {
            array = arrow_call([&] { return columnar::make_float64_array(std::move(c.values), validity); });
        }
        built.emplace_back(std::move(c.name), std::move(array));
    }
    // The row count of a table made from columns comes from the columns, so a table without them
    // needs it stated.
    if (built.empty()) return core::empty_table(static_cast<std::int64_t>(rows));
    return arrow_call([&] { return columnar::RecordBatch::from_columns(built); });
}

// Makes a grid from an origin, the three edges of one block and the counts. It gives nothing
// unless the edges are at right angles, right-handed and accepted by the grid's own check. The
// edges' lengths become the block size.
std::optional<core::BlockGrid> fit_block_grid(const Vec3& origin, const std::array<Vec3, 3>& edges,
                                              const std::array<std::uint64_t, 3>& counts) {
    Vec3 l{}, u[3];
    for (int a = 0; a < 3; ++a) {
        l[a] = std::sqrt(dot(edges[a], edges[a]));
        // An edge of length zero gives 0 / 0 here, and the NaN then fails the test of the angles.
        for (int k = 0; k < 3; ++k) u[a][k] = edges[a][k] / l[a];
    }
    const double c01 = dot(u[0], u[1]), c12 = dot(u[1], u[2]), c02 = dot(u[0], u[2]);
    // The edges are scaled to length 1, so these are the cosines of the angles between them, and
    // the limit does not depend on the block size.
    if (!(std::fabs(c01) < 1e-9 && std::fabs(c12) < 1e-9 && std::fabs(c02) < 1e-9)) return std::nullopt;
    // A mirrored set of axes cannot be written as a rotation, so it is refused.
    if (!(dot(u[2], cross(u[0], u[1])) > 0.0)) return std::nullopt;
    const Vec3 rot = core::anisotropy_angles_from_axes(u[1], Vec3{-u[0][0], -u[0][1], -u[0][2]});
    core::BlockGrid grid;
    grid.origin = origin;
    grid.size = l;
    grid.count = counts;
    // Adding 0.0 turns a negative zero into a plain one and changes no other angle.
    grid.rotation = {rot[0] + 0.0, rot[1] + 0.0, rot[2] + 0.0};
    try {
        grid.validate();
    } catch (const Error&) {
        return std::nullopt;
    }
    return grid;
}

// The allowed distance from the lattice grows with the coordinates, since large ones carry larger
// rounding errors. With a largest value of 500000 it is 0.05, and it does not fall below 1e-7.
// Infinite and NaN values are left out of the maximum.
double lattice_tolerance(std::span<const Vec3> points) {
    double m = 1.0;
    for (const Vec3& p : points)
        for (double v : p)
            if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    return 1e-7 * m;
}

// The mesh with its vertex and face columns, added one by one as to a fresh mesh (a repeated name
// replaces the earlier column in its place), both tables given to the mesh at once.
core::Mesh mesh_with_tables(core::Mesh mesh, const AttributeTable& point_table, const AttributeTable& faces) {
    const auto add_columns = [](AttributeTable table, const AttributeTable& columns) {
        // Each pass adds a column to the table made by the pass before, which is how a repeated
        // name can replace the earlier one.
        for (std::size_t i = 0; i < columns.num_columns(); ++i)
            table = core_call([&] { return core::batch_with_column(table, columns.field(i).name, columns.column(i)); });
        return table;
    };
    AttributeTable vertex_table = add_columns(mesh.vertex_attributes(), point_table);
    AttributeTable face_table = add_columns(mesh.face_attributes(), faces);
    return core_call([&] { return std::move(mesh).with_attributes(std::move(vertex_table), std::move(face_table)); });
}

// Chooses the container by what the cells are, in a fixed order: with at least one surface cell
// the result is a mesh of the surfaces, else with at least one line it is polylines, else blocks
// if all cells are eight-point boxes, and otherwise the bare points. Cells of other kinds are
// dropped in the first two cases. The indices must have been checked already.
VtkData cells_to_container(std::vector<Vec3> points, AttributeTable point_table, VtkCells cells,
                           AttributeTable cell_table) {
    if (!cells.triples.empty()) {
        // Cells of three points that are all surfaces are the mesh's triangles as they stand.
        if (std::all_of(cells.types.begin(), cells.types.end(), [](std::uint8_t t) { return t >= 5 && t <= 9; })) {
            // The triangles hold their indices in 32 bits.
            if (points.size() > UINT32_MAX) throw reader_err("too many points");
            std::vector<core::Triangle> triangles = std::move(cells.triples);
            // Gives back the types and what is left of the lists before the mesh is made, when
            // memory use is highest.
            cells = VtkCells();
            core::Mesh mesh = core_call([&] { return core::Mesh::make(std::move(points), std::move(triangles)); });
            return mesh_with_tables(std::move(mesh), point_table, std::move(cell_table));
        }
        // Three-point cells that are not all surfaces go through the general walk below, which
        // needs offsets.
        spread_triples(cells);
    }
    const std::size_t n = cells.types.size();
    const auto ids_of = [&](std::size_t c) {
        return std::span<const std::uint64_t>(cells.connectivity.data() + cells.offsets[c],
                                              cells.offsets[c + 1] - cells.offsets[c]);
    };
    // The two `all` flags start false when there are no cells, so a file of points alone ends at
    // the last return.
    bool any_surface = false, any_line = false, all_blocks = n > 0, all_triangles = n > 0;
    std::size_t fan_triangles = 0;
    for (std::size_t c = 0; c < n; ++c) {
        const std::uint8_t t = cells.types[c];
        const bool surface = t >= 5 && t <= 9;
        const std::size_t size = ids_of(c).size();
        any_surface |= surface;
        any_line |= t == 3 || t == 4;
        all_blocks &= (t == 11 || t == 12) && size == 8;
        all_triangles &= surface && size == 3;
        // A cell of k points gives k - 2 triangles, so a quadrilateral gives two. Cells of fewer
        // than three points give none, and the test keeps the subtraction from wrapping.
        if (surface && size > 2) fan_triangles += size - 2;
    }
    if (any_surface) {
        if (points.size() > UINT32_MAX) throw reader_err("too many points");
        std::vector<core::Triangle> triangles;
        std::vector<std::uint32_t> source;
        // Every cell one triangle (whatever its surface type), in order: the connectivity read in threes.
        if (all_triangles) {
            // One triangle per cell in the same order also means that the cell table can be used
            // as it is, without picking rows.
            triangles.resize(n);
            const std::uint64_t* ids = cells.connectivity.data();
            for (std::size_t c = 0; c < n; ++c)
                triangles[c] = {static_cast<std::uint32_t>(ids[3 * c]), static_cast<std::uint32_t>(ids[3 * c + 1]),
                                static_cast<std::uint32_t>(ids[3 * c + 2])};
            cells = VtkCells();
            core::Mesh mesh = core_call([&] { return core::Mesh::make(std::move(points), std::move(triangles)); });
            return mesh_with_tables(std::move(mesh), point_table, std::move(cell_table));
        }
        // The exact number was counted above, so the lists do not grow, and briefly exist twice,
        // while they are filled.
        triangles.reserve(fan_triangles);
        source.reserve(fan_triangles);
        columnar::advise_huge_pages(triangles.data(), fan_triangles * sizeof(core::Triangle));
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t t = cells.types[c];
            if (t < 5 || t > 9) continue;
            const auto span = ids_of(c);
            if (span.size() == 3) {
                // One triangle, whatever the surface type.
                triangles.push_back({static_cast<std::uint32_t>(span[0]), static_cast<std::uint32_t>(span[1]),
                                     static_cast<std::uint32_t>(span[2])});
                source.push_back(static_cast<std::uint32_t>(c));
                continue;
            }
            std::uint32_t pixel[4];
            // Type 8 numbers its four points row by row, not round the edge, so the last two are
            // swapped. Points 10, 11, 12, 13 become 10, 11, 13, 12, which gives the triangles (10,
            // 11, 13) and (10, 13, 12).
            const bool reorder = t == 8 && span.size() == 4;
            if (reorder) {
                pixel[0] = static_cast<std::uint32_t>(span[0]);
                pixel[1] = static_cast<std::uint32_t>(span[1]);
                pixel[2] = static_cast<std::uint32_t>(span[3]);
                pixel[3] = static_cast<std::uint32_t>(span[2]);
            }
            const auto id = [&](std::size_t i) { return reorder ? pixel[i] : static_cast<std::uint32_t>(span[i]); };
            // Type 6 is a strip, in which each further point makes a triangle with the two before
            // it. Every second one is turned round to keep the same side up: points 0, 1, 2, 3
            // give (0, 1, 2) and (2, 1, 3). The other types are cut as a fan from their first
            // point. Adding 2 to `i` avoids wrapping for short cells.
            for (std::size_t i = 0; i + 2 < span.size(); ++i) {
                if (t == 6)
                    triangles.push_back(i % 2 == 0 ? core::Triangle{id(i), id(i + 1), id(i + 2)}
                                                   : core::Triangle{id(i + 1), id(i), id(i + 2)});
                else
                    triangles.push_back({id(0), id(i + 1), id(i + 2)});
                // Remembers the cell each triangle came from, so that its row can be repeated in
                // the face table.
                source.push_back(static_cast<std::uint32_t>(c));
            }
        }
        // The cell lists are spent: their memory goes before the mesh is made.
        cells = VtkCells();
        core::Mesh mesh = core_call([&] { return core::Mesh::make(std::move(points), std::move(triangles)); });
        return mesh_with_tables(std::move(mesh), point_table, select_table_rows(cell_table, std::move(source)));
    }
    if (any_line) {
        std::vector<double> feature;
        std::vector<bool> feature_valid;
        // A cell column named `feature` says which lines belong together. Without it, each line is
        // a feature of its own.
        const columnar::ArrayPtr fcol = cell_table.column_by_name("feature");
        if (fcol) feature = column_as_f64(fcol, feature_valid);
        std::vector<Vec3> vertices;
        // `parts` and `features` are offset lists that start with 0: the first into the vertices,
        // the second into the parts.
        std::vector<std::uint32_t> parts{0}, features{0}, rows;
        std::vector<bool> closed;
        std::size_t k = 0, prev = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t t = cells.types[c];
            if (t != 3 && t != 4) continue;
            auto ids = ids_of(c);
            // A line that ends on its first point is closed. The repeated point is dropped and
            // kept as a flag instead: 4, 7, 9, 4 becomes three vertices. At least three entries
            // are needed for this.
            const bool is_closed = ids.size() >= 3 && ids.front() == ids.back();
            if (is_closed) ids = ids.first(ids.size() - 1);
            // Vertices are copied for each line, so a point that two lines share is stored twice.
            for (std::uint64_t id : ids) vertices.push_back(points[id]);
            if (vertices.size() >= (std::uint64_t{1} << 32)) throw reader_err("too many points");
            parts.push_back(static_cast<std::uint32_t>(vertices.size()));
            closed.push_back(is_closed);
            // Compares only with the line cell just before, so the values 1, 1, 2, 1 make three
            // features. Nulls do not join.
            const bool joins = k > 0 && fcol && feature_valid[c] && feature_valid[prev] && feature[c] == feature[prev];
            if (joins) {
                // Joining moves the end of the last feature, and a new one adds an end. Two joined
                // lines and a single one go from 0, 1 to 0, 2 and then 0, 2, 3. The row of a
                // feature is that of its first line.
                ++features.back();
            } else {
                features.push_back(features.back() + 1);
                rows.push_back(static_cast<std::uint32_t>(c));
            }
            prev = c;
            ++k;
        }
        AttributeTable table = select_table_rows(cell_table, std::move(rows));
        // The grouping now carries what this column said, so it is not kept as an attribute.
        if (const auto i = table.index_of("feature")) table = drop_column(table, *i);
        return core_call([&] {
            return core::Polylines::make(std::move(vertices), std::move(parts), std::move(features), std::move(closed),
                                         std::move(table));
        });
    }
    if (all_blocks) {
        // If the boxes do not form one grid, each is shown by its centre below, still with its own
        // row of cell data.
        if (auto blocks = cells_as_blocks(points, cells, cell_table)) return std::move(*blocks);
        std::vector<Vec3> centres(n);
        for (std::size_t c = 0; c < n; ++c) {
            const auto f = hexahedron_frame(points, cells, c);
            // Half of each of the three edges, added to the first corner, leads to the middle of a
            // box.
            for (int k = 0; k < 3; ++k) centres[c][k] = f[0][k] + (f[1][k] + f[2][k] + f[3][k]) / 2.0;
        }
        return point_set_from_file(std::move(centres), std::move(cell_table));
    }
    // Also reached when no cell is a surface, line or box, for instance with vertices alone; the
    // cell table is then not used.
    return point_set_from_file(std::move(points), std::move(point_table));
}

// Reads the nodes of a structured grid and makes a block model if they lie on a regular lattice,
// or else points at the cell centres. With `point_data`, or when only the nodes have data, the
// nodes themselves are the result.
VtkData grid_to_container(const VtkDocument& doc, const std::string& kind, const XmlElement& dataset,
                          const XmlElement& piece, bool point_data) {
    // The piece's own extent comes first; the extent of the whole dataset stands in when the piece
    // has none.
    const std::string* ext_text = get_attribute(piece, "Extent");
    if (!ext_text) ext_text = get_attribute(dataset, "WholeExtent");
    const auto ext = parse_fixed_numbers("Extent", ext_text ? std::string_view(*ext_text) : std::string_view(), 6);
    std::array<std::uint64_t, 3> nn{}, cc{};
    for (int a = 0; a < 3; ++a) {
        // The extent gives the first and last node number of each axis: 0 to 10 is 11 nodes and 10
        // cells. An axis of a single node still counts as one layer of cells.
        nn[a] = saturating_u64(ext[2 * a + 1] - ext[2 * a] + 1.0);
        cc[a] = nn[a] <= 1 ? 1 : nn[a] - 1;
    }
    // Sizes claimed by the extent alone, checked before anything is allocated: cells are numbered in
    // 32 bits, and the nodes (with the tables built over them) must fit in the free memory.
    const bool empty = nn[0] == 0 || nn[1] == 0 || nn[2] == 0;
    // Multiplies the three sizes and gives limit + 1 as soon as the product would pass the limit.
    // Dividing first avoids the overflow: with a limit of 100, the sizes 20 and 6 stop because 20
    // > 100 / 6 = 16.
    const auto bounded_product = [](const std::array<std::uint64_t, 3>& v, std::uint64_t limit) {
        std::uint64_t p = 1;
        for (std::uint64_t x : v) {
            if (x != 0 && p > limit / x) return limit + 1;
            p *= x;
        }
        return p;
    };
    constexpr std::uint64_t kCellLimit = std::uint64_t{1} << 32;
    // An axis without nodes still has 1 in `cc`, so the absence of cells has to be stated
    // separately.
    const std::uint64_t C = empty ? 0 : bounded_product(cc, kCellLimit);
    if (C >= kCellLimit) throw reader_err("grids of 2^32 cells or more are not supported");
    // Allows 64 bytes of memory for each node, so 1 GiB admits 2^24 nodes.
    const std::uint64_t node_limit = doc.memory / 64;
    const std::uint64_t N = bounded_product(nn, node_limit);
    if (N > node_limit)
        throw reader_err("a grid of " + std::to_string(nn[0]) + " x " + std::to_string(nn[1]) + " x " +
                         std::to_string(nn[2]) + " nodes does not fit in the free memory");

    std::vector<Vec3> nodes;
    Vec3 spacing{1, 1, 1};
    if (kind == "vti") {
        // Gives the attribute's text or the default, so a missing attribute passes through the
        // same parser as one that is there.
        const auto text = [&](const char* name, const char* def) {
            const std::string* v = get_attribute(dataset, name);
            return v ? *v : std::string(def);
        };
        const auto origin = parse_fixed_numbers("Origin", text("Origin", "0 0 0"), 3);
        const auto sp = parse_fixed_numbers("Spacing", text("Spacing", "1 1 1"), 3);
        const auto d = parse_fixed_numbers("Direction", text("Direction", "1 0 0 0 1 0 0 0 1"), 9);
        spacing = {sp[0], sp[1], sp[2]};
        nodes.resize(N);
        // Without nodes the other axes may still claim 10^19 layers each: nothing to walk.
        for (std::uint64_t k = 0, idx = 0; N > 0 && k < nn[2]; ++k)
            for (std::uint64_t j = 0; j < nn[1]; ++j)
                for (std::uint64_t i = 0; i < nn[0]; ++i, ++idx) {
                    // Nodes are numbered from the start of the extent, not from 0. With an extent
                    // from 5 to 8 and a spacing of 2, the first node lies at 10 from the origin.
                    const double u = (static_cast<double>(i) + ext[0]) * sp[0];
                    const double v = (static_cast<double>(j) + ext[2]) * sp[1];
                    const double w = (static_cast<double>(k) + ext[4]) * sp[2];
                    // `d` holds a 3 x 3 matrix row by row, and its columns are the directions of
                    // the three axes.
                    for (int r = 0; r < 3; ++r)
                        nodes[idx][r] = origin[r] + d[3 * r] * u + d[3 * r + 1] * v + d[3 * r + 2] * w;
                }
    } else if (kind == "vtr") {
        const auto coords = first_element(piece, "Coordinates");
        if (!coords) throw reader_err("no Coordinates");
        const auto arrays = child_elements(*coords, "DataArray");
        if (arrays.size() != 3) throw reader_err("Coordinates must hold three arrays");
        std::array<std::vector<double>, 3> xyz;
        std::array<ArrayData, 3> data;
        // Each array is opened with the axis length as its limit, and the counts are compared
        // before room is made for the values.
        for (int a = 0; a < 3; ++a) data[a] = array_data(doc, arrays[a], nn[a]);
        for (int a = 0; a < 3; ++a)
            if (data[a].count != nn[a]) throw reader_err("coordinate arrays do not match the extent");
        for (int a = 0; a < 3; ++a) {
            xyz[a].resize(static_cast<std::size_t>(nn[a]));
            array_values_into(doc, data[a], 0, xyz[a].size(), xyz[a].data());
        }
        // Every node takes one value from each axis, the first axis running fastest, the order in
        // which the point data is stored too.
        nodes.resize(N);
        for (std::uint64_t k = 0, idx = 0; N > 0 && k < nn[2]; ++k)
            for (std::uint64_t j = 0; j < nn[1]; ++j)
                for (std::uint64_t i = 0; i < nn[0]; ++i, ++idx) nodes[idx] = {xyz[0][i], xyz[1][j], xyz[2][k]};
    } else {
        const auto points = first_element(piece, "Points");
        if (!points) throw reader_err("no Points");
        // A curved grid states all its nodes, and `read_points` refuses a number other than `N`.
        nodes = read_points(doc, *points, N);
    }
    const auto point_el = first_element(piece, "PointData");
    const auto cell_el = first_element(piece, "CellData");
    AttributeTable point_table = attribute_table(doc, point_el ? &*point_el : nullptr, N);
    AttributeTable cell_table = attribute_table(doc, cell_el ? &*cell_el : nullptr, C);
    // Cell data decides for cells. Node values alone cannot be put on blocks, so such a file is
    // read as points.
    if (point_data || (cell_table.num_columns() == 0 && point_table.num_columns() > 0))
        return point_set_from_file(std::move(nodes), std::move(point_table));

    // The numbers of the cells that stay, in ascending order. They pick the table rows and later
    // serve as the mask of the block model.
    std::vector<std::uint32_t> kept;
    kept.reserve(C);
    if (const auto g = cell_table.index_of("vtkGhostType")) {
        std::vector<bool> valid;
        const std::vector<double> ghost = column_as_f64(cell_table.column(*g), valid);
        for (std::uint64_t c = 0; c < C; ++c) {
            const double v = ghost[c];
            const auto bits = std::isnan(v) ? 0u : static_cast<unsigned>(std::clamp(v, 0.0, 255.0));
            // A cell is left out when bit 32 is set in its ghost value: 32 and 33 are dropped, 1
            // is kept. A null keeps the cell. The value was clamped above because converting one
            // out of range would be undefined.
            if (!(valid[c] && (bits & 32u))) kept.push_back(static_cast<std::uint32_t>(c));
        }
        // The column has done its work as a mask. Removing it keeps the indices in `kept` valid,
        // as they count rows.
        cell_table = drop_column(cell_table, *g);
    } else {
        for (std::uint64_t c = 0; c < C; ++c) kept.push_back(static_cast<std::uint32_t>(c));
    }
    const bool all_kept = kept.size() == C;
    AttributeTable table = select_table_rows(cell_table, kept);

    if (N > 0) {
        const Vec3 p0 = nodes[0];
        std::array<Vec3, 3> A{};
        // The distance in the node list to the next node along each axis: 1, 4 and 12 for a grid
        // of 4 x 3 x 2 nodes.
        const std::uint64_t step[3] = {1, nn[0], nn[0] * nn[1]};
        for (int a = 0; a < 3; ++a)
            if (nn[a] > 1)
                for (int k = 0; k < 3; ++k) A[a][k] = nodes[step[a]][k] - p0[k];
        Vec3 O = p0;
        for (int a = 0; a < 3; ++a) {
            // A flat axis has no edge of its own, so the layer gets a thickness along the normal
            // of the other two. Taking them in cyclic order keeps the axes right-handed. If two
            // axes are flat, the normal has length zero, the division gives NaN, and the fit below
            // fails.
            if (nn[a] != 1) continue;
            const Vec3 w = cross(A[(a + 1) % 3], A[(a + 2) % 3]);
            const double len = std::sqrt(dot(w, w));
            // An image states a spacing for the flat axis as well, and it is used when positive;
            // otherwise the thickness is 1.
            const double thick = kind == "vti" && spacing[a] > 0.0 ? spacing[a] : 1.0;
            for (int k = 0; k < 3; ++k) {
                A[a][k] = w[k] / len * thick;
                // Moves the origin back by half the thickness, so that the nodes lie in the middle
                // of the blocks: nodes at height 5 with thickness 1 give blocks from 4.5 to 5.5.
                O[k] -= A[a][k] / 2.0;
            }
        }
        if (const auto grid = fit_block_grid(O, A, cc)) {
            const double t = lattice_tolerance(nodes);
            bool on = true;
            // The fit looked at one corner only, so each node is compared with its place on the
            // lattice until one is off. It starts from `p0`, not from the shifted origin, and
            // along a flat axis the step is 0.
            for (std::uint64_t k = 0, idx = 0; on && k < nn[2]; ++k)
                for (std::uint64_t j = 0; on && j < nn[1]; ++j)
                    for (std::uint64_t i = 0; on && i < nn[0]; ++i, ++idx)
                        for (int r = 0; r < 3; ++r) {
                            const double q = p0[r] + static_cast<double>(i) * A[0][r] + static_cast<double>(j) * A[1][r] +
                                             static_cast<double>(k) * A[2][r];
                            if (!(std::fabs(nodes[idx][r] - q) <= t)) {
                                on = false;
                                break;
                            }
                        }
            if (on) {
                // With cells left out the model carries their numbers as a mask, and the table has
                // rows only for the kept ones.
                if (all_kept) return core_call([&] { return core::BlockModel::new_regular(*grid, std::move(table)); });
                std::vector<std::uint64_t> index(kept.begin(), kept.end());
                return core_call([&] { return core::BlockModel::new_masked(*grid, std::move(index), std::move(table)); });
            }
        }
    }
    std::vector<Vec3> centres(kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) {
        const std::uint64_t c = kept[r];
        // Splits the cell number back into its place on each axis. In a grid of 4 x 3 cells per
        // layer, cell 17 is (1, 1, 1), since 17 = 1 + 4 * (1 + 3 * 1).
        const std::uint64_t ci = c % cc[0], cj = (c / cc[0]) % cc[1], ck = c / (cc[0] * cc[1]);
        Vec3 sum{0, 0, 0};
        int count = 0;
        // Averages the corner nodes: 8 in a solid grid and 4 or 2 when one or two axes are flat,
        // where there is no second node to step to.
        for (std::uint64_t dz = 0; dz < (nn[2] > 1 ? 2u : 1u); ++dz)
            for (std::uint64_t dy = 0; dy < (nn[1] > 1 ? 2u : 1u); ++dy)
                for (std::uint64_t dx = 0; dx < (nn[0] > 1 ? 2u : 1u); ++dx) {
                    const Vec3& p = nodes[(ci + dx) + nn[0] * ((cj + dy) + nn[1] * (ck + dz))];
                    for (int k = 0; k < 3; ++k) sum[k] += p[k];
                    ++count;
                }
        for (int k = 0; k < 3; ++k) centres[r][k] = sum[k] / count;
    }
    return point_set_from_file(std::move(centres), std::move(table));
}

namespace {

// What a cell file holds, read out of the file's bytes, before the container is built.
struct CellPiece {
    std::vector<Vec3> points;
    AttributeTable point_table;
    // The number of types held here is the number of rows in `cell_table`.
    VtkCells cells;
    AttributeTable cell_table;
};

// The cell lists of a PolyData or UnstructuredGrid piece of `points` points, their indices checked.
VtkCells read_cells(const VtkDocument& doc, const XmlElement& piece, const std::string& kind, std::uint64_t points) {
    VtkCells cells;
    // The sections are appended to one list, each with the type code implied by its name.
    if (kind == "vtp") {
        // Cell data rows follow the dataset's own cell order, which puts polygons before strips.
        const std::pair<const char*, std::uint8_t> sections[] = {{"Verts", 2}, {"Lines", 4}, {"Polys", 7}, {"Strips", 6}};
        for (const auto& [name, code] : sections)
            if (const auto s = first_element(piece, name)) read_cell_section(doc, *s, nullptr, code, points, cells);
    } else if (const auto s = first_element(piece, "Cells")) {
        // The types are read first, because their number tells how many offsets to expect.
        const ArrayData type_values = array_data(doc, named_data_array(*s, "types"));
        std::vector<std::uint8_t> types;
        if (type_values.type == "UInt8" && !type_values.ascii) {
            // Bytes are their own codes.
            types.resize(static_cast<std::size_t>(type_values.count));
            type_values.copy_bytes(0, types.size(), types.data());
        } else {
            types.reserve(static_cast<std::size_t>(type_values.count));
            for_each_value(doc, type_values, type_values.count, [&](double t) {
                types.push_back(cell_type_code(t));
                return true;
            });
        }
        read_cell_section(doc, *s, &types, 0, points, cells);
    }
    // Only the general lists are searched. Triples were compared with the number of points while
    // they were read, and leave `connectivity` empty.
    const std::uint64_t top = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, cells.connectivity.size(), 1 << 16), std::uint64_t{0},
        [&](const auto& r, std::uint64_t m) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) m = std::max(m, cells.connectivity[i]);
            return m;
        },
        [](std::uint64_t a, std::uint64_t b) { return std::max(a, b); });
    // The maximum of an empty list is 0, which would be refused for a piece without points, hence
    // the first test.
    if (!cells.connectivity.empty() && top >= points) throw reader_err("cell point index outside the points");
    // Cell numbers are held in 32 bits when attribute rows are picked.
    if (cells.types.size() >= (std::uint64_t{1} << 32)) throw reader_err("pieces of 2^32 cells or more are not supported");
    return cells;
}

// Finds the single piece of the document and reads it. Grid kinds come back as a finished
// container; the others come back as a `CellPiece`, unless `point_data` asks for points only. The
// document is taken by value because the nodata numbers are added to it.
std::variant<VtkData, CellPiece> read_piece(VtkDocument doc, const std::string& path, const std::string& kind,
                                            bool point_data, const MissingValues& missing) {
    for (const auto& e : missing.entries)
        if (const double* v = std::get_if<double>(&e)) doc.nodata_values.push_back(*v);
    const VtkFileTag tag = find_vtkfile_element(doc.xml_text);
    // The file's extension and the type it states must agree, or the wrong element would be looked
    // for.
    const char* type = kind == "vtp"   ? "PolyData"
                       : kind == "vtu" ? "UnstructuredGrid"
                       : kind == "vti" ? "ImageData"
                       : kind == "vtr" ? "RectilinearGrid"
                                       : "StructuredGrid";
    const std::string* given = get_attribute(tag.attributes, "type");
    if (!given || *given != type) throw reader_err(path + " is not a " + type + " file");
    auto datasets = find_elements(tag.rest, type);
    if (datasets.empty()) throw reader_err(std::string("no ") + type);
    const XmlElement& dataset = datasets.front();
    auto pieces = find_elements(dataset.body, "Piece");
    // Neither several pieces nor a dataset without one can be read.
    if (pieces.size() != 1) throw reader_err("files must hold exactly one Piece");
    const XmlElement& piece = pieces.front();
    if (kind == "vti" || kind == "vtr" || kind == "vts") return grid_to_container(doc, kind, dataset, piece, point_data);

    const std::uint64_t n = count_attribute(piece, "NumberOfPoints");
    const auto points_el = first_element(piece, "Points");
    if (!points_el && n != 0) throw reader_err("no Points");
    // The points, the cell lists and the point table lie apart in the file and are read side by side;
    // a failure is raised as reading them one after the other would meet it first. The cell lists and
    // the table take the point count from the piece, which the points must match to be read at all.
    std::vector<Vec3> points;
    VtkCells cells;
    AttributeTable point_table;
    // One slot per task, in the order a serial reading would follow. Each task writes only its own
    // slot, so no lock is needed.
    std::exception_ptr failed[3];
    const auto guarded = [&](int step, auto&& f) {
        // Catches inside the task, since an exception leaving it would stop the others and the one
        // reported would depend on timing. `f` is copied because the wrapper outlives this call.
        return [&failed, step, f] {
            try {
                f();
            } catch (...) {
                failed[step] = std::current_exception();
            }
        };
    };
    const auto point_el = first_element(piece, "PointData");
    tbb::parallel_invoke(guarded(0, [&] {
                             if (points_el) points = read_points(doc, *points_el, n);
                         }),
                         guarded(1, [&] { cells = read_cells(doc, piece, kind, n); }),
                         guarded(2, [&] { point_table = attribute_table(doc, point_el ? &*point_el : nullptr, n); }));
    // Runs after all three tasks have ended, and the lowest step that failed decides the error.
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    if (point_data) return point_set_from_file(std::move(points), std::move(point_table));
    const auto cell_el = first_element(piece, "CellData");
    // Must wait for the cells, as their number is the number of rows the table has to have.
    AttributeTable cell_table = attribute_table(doc, cell_el ? &*cell_el : nullptr, cells.types.size());
    return CellPiece{std::move(points), std::move(point_table), std::move(cells), std::move(cell_table)};
}

// The second half of a read: passes on a finished container or builds one from the cell piece,
// whose lists are moved so that they exist only once.
VtkData finish_piece(std::variant<VtkData, CellPiece>&& piece) {
    if (auto* data = std::get_if<VtkData>(&piece)) return std::move(*data);
    auto& p = std::get<CellPiece>(piece);
    return cells_to_container(std::move(p.points), std::move(p.point_table), std::move(p.cells), std::move(p.cell_table));
}

// A read that runs out of memory is refused as the size checks refuse what cannot fit: the sizes
// they see are only the ones a file states, not all that its contents grow into.
template <class F>
VtkData within_memory(const std::string& path, F&& read) {
    // Both failures to allocate and requests beyond a vector's maximum length leave the block and
    // reach the throw below. Other errors pass through as they are.
    try {
        return read();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    throw reader_err(path + ": file too large for the available memory");
}

}  // namespace

// Reads a file that is already in memory. `path` only appears in messages; `kind` decides what is
// expected, and `memory` is the limit for what the contents may take up.
VtkData read_vtk_bytes(std::string_view bytes, const std::string& path, const std::string& kind, bool point_data,
                       const MissingValues& missing, std::uint64_t memory) {
    return within_memory(path, [&] {
        return finish_piece(read_piece(parse_vtk_document(bytes, memory), path, kind, point_data, missing));
    });
}

namespace {

// The whole file in storage that is read over rather than cleared first (and, for a large file, may
// be the block an earlier read gave back), no more than one byte past `max_bytes`, as
// InputFile::read_all gives it.
class FileBytes {
public:
    // Takes storage of `room` bytes whose contents are undefined until `read` fills them; `view`
    // shows only the part that was filled.
    explicit FileBytes(std::size_t room) : data_(static_cast<char*>(columnar::acquire_storage(room))), room_(room) {}
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { release(); }

    std::string_view view() const noexcept { return {data_, size_}; }
    // Can be called early to give the storage back. Views taken before then point to freed memory,
    // while a new one is empty.
    void release() noexcept {
        columnar::release_storage(data_, room_);
        data_ = nullptr;
        size_ = room_ = 0;
    }
    void read(InputFile& file, std::uint64_t cap);

private:
    char* data_;
    std::size_t size_ = 0, room_;
};

void FileBytes::read(InputFile& file, std::uint64_t cap) {
    // Read to the end, not to the size seen at opening: a file without one has more, and one that grew
    // is found by the caller's check.
    while (size_ < cap) {
        // A file as long as expected fills the storage exactly. The small probe then finds its end
        // without a larger block being made.
        if (size_ == room_) {
            // Full: a small read looks for more before room is made for it.
            char more[4096];
            const std::size_t n = file.read(more, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof more, cap - size_)));
            if (n == 0) break;
            // Grows by half, by at least 64 KiB, but not past `cap`: 1 MiB becomes 1.5 MiB. The
            // bytes just probed fit in any case, being at most 4096 and within `cap`.
            const auto room =
                static_cast<std::size_t>(std::min<std::uint64_t>(size_ + std::max<std::size_t>(size_ / 2, 1 << 16), cap));
            char* grown = static_cast<char*>(columnar::acquire_storage(room));
            std::memcpy(grown, data_, size_);
            std::memcpy(grown + size_, more, n);
            // Saved in a local because `release` sets the size to 0.
            const std::size_t size = size_ + n;
            release();
            data_ = grown;
            size_ = size;
            room_ = room;
            continue;
        }
        // A read may bring fewer bytes than asked for, so the loop goes on until nothing comes or
        // `cap` is reached.
        const std::size_t n = file.read(data_ + size_, room_ - size_);
        if (n == 0) break;
        size_ += n;
    }
}

}  // namespace

namespace {

// The file from its start up to and including the `_` that opens the appended data; false, with as
// much as was read, when none shows within the first `limit` bytes (a file without appended
// section, a large XML part) or before the end.
bool read_head(InputFile& file, std::string& head, std::size_t limit) {
    constexpr std::string_view kOpen = "<AppendedData";
    constexpr std::size_t kStretch = std::size_t{1} << 16;
    std::size_t from = 0, split = std::string::npos;
    for (;;) {
        if (split == std::string::npos) {
            split = head.find(kOpen, from);
            // The next search starts 12 bytes before the present end, so that a tag cut in two by
            // the reads is still found. With 100 bytes held and a tag of 13 characters, it starts
            // at 88.
            from = head.size() >= kOpen.size() ? head.size() - kOpen.size() + 1 : 0;
        }
        if (split != std::string::npos) {
            // The `_` is looked for only after the end of the tag, as an attribute could contain
            // one. If either is still to come, more is read and the search is repeated from the
            // tag.
            if (const std::size_t gt = head.find('>', split); gt != std::string::npos)
                if (const std::size_t underscore = head.find('_', gt + 1); underscore != std::string::npos) {
                    head.resize(underscore + 1);
                    return true;
                }
        }
        // Checked between reads, so the text can pass the limit by less than one stretch.
        if (head.size() >= limit) return false;
        const std::size_t old = head.size();
        head.resize(old + kStretch);
        const std::size_t n = file.read(head.data() + old, kStretch);
        // Cuts off what the read did not fill, so that no zero bytes are left in the text.
        head.resize(old + n);
        if (n == 0) return false;
    }
}

}  // namespace

namespace {

VtkData read_vtk_path(const std::string& path, const std::string& kind, bool point_data,
                      const MissingValues& missing, std::uint64_t memory) {
    InputFile file(path);
    // Refuses by the size seen at opening, before anything is read.
    if (file.size() > memory) throw reader_err(path + ": file too large for the available memory");
    // A file whose appended data is raw (compressed or not) is read block by block, straight from the
    // file: only its XML part is held. Other files are read whole.
    if (file.size() > 0) {
        // An empty result means that the file does not suit this way of reading, not that it is
        // wrong; errors in its contents are thrown.
        std::optional<VtkData> streamed = read_unchanged(file, [&]() -> std::optional<VtkData> {
            std::string head;
            // Up to about 4 MiB are searched for the start of the appended data.
            if (!read_head(file, head, std::size_t{4} << 20)) return std::nullopt;
            VtkDocument doc = parse_vtk_document(head, file, memory);
            if (!doc.file) return std::nullopt;
            return finish_piece(read_piece(std::move(doc), path, kind, point_data, missing));
        });
        if (streamed) return std::move(*streamed);
        // The attempt has used up the start of the file, and the full read needs it from the first
        // byte.
        file.rewind();
    }
    // One byte more than allowed, so that a file which has grown past the limit shows as too large
    // instead of being cut. At the largest value, adding 1 would wrap to 0.
    const std::uint64_t cap = memory == UINT64_MAX ? memory : memory + 1;
    FileBytes bytes(static_cast<std::size_t>(std::min(file.size(), cap)));
    bytes.read(file, cap);
    file.check_unchanged();
    file = InputFile();
    // Repeats the first check with the bytes really read, for files that gave no size or grew
    // since.
    if (bytes.view().size() > memory) throw reader_err(path + ": file too large for the available memory");
    // A cell piece owns its points, lists and tables, so the bytes it was read from can be
    // released on the way to the container.
    auto piece = read_piece(parse_vtk_document(bytes.view(), memory), path, kind, point_data, missing);
    // The file's bytes go before the container is built.
    bytes.release();
    return finish_piece(std::move(piece));
}

}  // namespace

VtkData read_vtk_file(const std::string& path, bool point_data, const MissingValues& missing, std::uint64_t memory) {
    // The extension is checked before the file is opened, so a wrong one is reported even for a
    // path that does not exist.
    const std::string kind = vtk_file_kind(path);
    return within_memory(path, [&] { return read_vtk_path(path, kind, point_data, missing, memory); });
}

}  // namespace orvanta::io::vtk
