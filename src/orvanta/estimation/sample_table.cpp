/*
 * Turns the conditioning data of fitted estimators into named columns of nullable doubles and
 * rebuilds it from them. Writers fill columns by position, while readers ask a lookup for each
 * column by name, so column order matters only inside a writer. Reading goes through the same
 * small checks throughout: the column exists, holds no null where none is allowed, has the common
 * length, and its codes are whole numbers in range. The cokriging and disjunctive readers start
 * from the plain sample table and derive their extra records from it. The first failed check
 * throws, so no partly filled result is returned.
 */
#include "orvanta/estimation/sample_table.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/error.hpp"

namespace orvanta::estimation {

namespace {

// A damaged table is bad input in its own words; only the field checks of a rebuilt anisotropy speak as
// the engine's invalid parameters.
[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

// The reference points at the column the lookup returned, so that column must outlive its use by
// the caller.
const FittedColumn& require(const ColumnLookup& columns, const std::string& name) {
    const FittedColumn* c = columns(name);
    if (!c) fail("missing column " + name);
    return *c;
}

// Unwraps the optionals once, so later loops can index plain doubles. Only absence counts as null:
// a stored NaN passes.
std::vector<double> non_null(const FittedColumn& c) {
    std::vector<double> out;
    out.reserve(c.values.size());
    for (const auto& v : c.values) {
        if (!v) fail("null in column " + c.name);
        out.push_back(*v);
    }
    return out;
}

// The column's name leads the message: 5 expected and 4 found for "hole" gives "hole: expected 5
// values, got 4".
void check_count(std::size_t expected, std::size_t actual, const std::string& name) {
    if (expected != actual)
        fail(name + ": expected " + std::to_string(expected) + " values, got " + std::to_string(actual));
}

// A stored code: a whole number in [0, limit).
std::uint64_t index_of(double v, double limit) {
    // The negated test also catches NaN, for which every comparison is false. It must come before
    // the cast, since converting an out-of-range double to an integer is undefined. 3.0 passes,
    // while 2.5 fails because its floor is 2.
    if (!(v >= 0 && v < limit && std::floor(v) == v)) fail(plain_number(v) + " is not an index");
    return static_cast<std::uint64_t>(v);
}

// Stored hole, domain and variable codes lie below this.
constexpr double kCodeLimit = 4294967295.0;

// A double holds every 32-bit integer exactly, so the code survives the trip unchanged.
std::optional<double> code_value(const std::optional<std::uint32_t>& code) {
    if (!code) return std::nullopt;
    return static_cast<double>(*code);
}

}  // namespace

std::vector<FittedColumn> build_sample_table(const SampleRecords& samples) {
    // The loop below addresses these columns by position, so a column added or moved here needs
    // the same change there. With no samples, all seven columns still come back, empty.
    std::vector<FittedColumn> out{{"x", {}}, {"y", {}}, {"z", {}},         {"value", {}},
                                  {"hole", {}}, {"error_variance", {}}, {"domain", {}}};
    for (FittedColumn& c : out) c.values.reserve(samples.size());
    for (const SampleRecord& s : samples) {
        out[0].values.push_back(s.x);
        out[1].values.push_back(s.y);
        out[2].values.push_back(s.z);
        out[3].values.push_back(s.value);
        out[4].values.push_back(code_value(s.hole));
        out[5].values.push_back(s.error_variance);
        out[6].values.push_back(code_value(s.domain));
    }
    return out;
}

SampleRecords read_sample_table(const ColumnLookup& columns) {
    const std::vector<double> x = non_null(require(columns, "x"));
    const std::vector<double> y = non_null(require(columns, "y"));
    const std::vector<double> z = non_null(require(columns, "z"));
    // x sets the row count that every later column is measured against.
    if (x.size() != y.size() || x.size() != z.size()) fail("x, y and z differ in length");
    const std::size_t n = x.size();
    const std::vector<double> value = non_null(require(columns, "value"));
    // Kept as nullable, unlike the columns around it, because a sample may have no hole; domain is
    // treated the same way.
    const FittedColumn& hole = require(columns, "hole");
    const std::vector<double> error_variance = non_null(require(columns, "error_variance"));
    check_count(n, value.size(), "value");
    check_count(n, hole.values.size(), "hole");
    check_count(n, error_variance.size(), "error_variance");
    const FittedColumn& domain = require(columns, "domain");
    check_count(n, domain.values.size(), "domain");
    // All lengths are checked by now, which the unchecked indexing in the loop relies on.
    SampleRecords out(n);
    for (std::size_t i = 0; i < n; ++i) {
        SampleRecord& s = out[i];
        s.x = x[i], s.y = y[i], s.z = z[i];
        s.value = value[i];
        s.error_variance = error_variance[i];
        // A null leaves the field as the record was constructed. The narrowing cast loses nothing,
        // as index_of has already bounded the value below the 32-bit limit.
        if (hole.values[i]) s.hole = static_cast<std::uint32_t>(index_of(*hole.values[i], kCodeLimit));
        if (domain.values[i]) s.domain = static_cast<std::uint32_t>(index_of(*domain.values[i], kCodeLimit));
    }
    return out;
}

// Only the variable index is taken from the cosamples, so they must run parallel to the samples:
// entry i of both describes the same datum.
std::vector<FittedColumn> fitted_columns_cokriging(const SampleRecords& samples,
                                                   const std::vector<CoSample>& cosamples) {
    std::vector<FittedColumn> out = build_sample_table(samples);
    FittedColumn variable{"variable", {}};
    variable.values.reserve(cosamples.size());
    for (const CoSample& c : cosamples) variable.values.push_back(static_cast<double>(c.variable));
    out.push_back(std::move(variable));
    return out;
}

std::pair<SampleRecords, std::vector<CoSample>> read_fitted_columns_cokriging(const ColumnLookup& columns,
                                                                              std::uint64_t nvar) {
    SampleRecords samples = read_sample_table(columns);
    const std::vector<double> raw = non_null(require(columns, "variable"));
    std::vector<std::uint64_t> variables;
    variables.reserve(raw.size());
    // Codes are checked before the length, so a fractional entry is reported ahead of a count
    // mismatch.
    for (double v : raw) variables.push_back(index_of(v, kCodeLimit));
    check_count(samples.size(), variables.size(), "variable");
    std::vector<CoSample> co(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // With nvar = 2 the indices 0 and 1 pass and 2 throws.
        if (variables[i] >= nvar) fail("variable index out of range");
        // Position and value come from the sample table, which is why the columns store them only
        // once.
        co[i] = CoSample{samples[i].x, samples[i].y, samples[i].z, variables[i], samples[i].value};
    }
    return {std::move(samples), std::move(co)};
}

// Keeps the order and length of the input, so point i belongs to sample i.
std::vector<GaussianSample> gaussianize_sample_records(const SampleRecords& samples,
                                                       const transforms::HermiteAnamorphosis& anamorphosis) {
    std::vector<GaussianSample> out;
    out.reserve(samples.size());
    for (const SampleRecord& s : samples)
        out.push_back({Point3{s.x, s.y, s.z}, transforms::hermite_gaussian_from_value(anamorphosis, s.value)});
    return out;
}

std::pair<SampleRecords, std::vector<GaussianSample>> read_fitted_columns_disjunctive_kriging(
    const ColumnLookup& columns, const transforms::HermiteAnamorphosis& anamorphosis) {
    SampleRecords samples = read_sample_table(columns);
    // The Gaussian values are not stored but recomputed from the raw ones, and this has to happen
    // before the samples are moved out.
    std::vector<GaussianSample> gaussian = gaussianize_sample_records(samples, anamorphosis);
    return {std::move(samples), std::move(gaussian)};
}

std::vector<FittedColumn> fitted_columns_local_anisotropy(const LocalAnisotropy& field) {
    // Positions 0 to 2 hold coordinates, 3 to 5 angles, 6 and 7 ratios, and 8 the scale; the
    // offsets in the loop below depend on this order.
    static constexpr const char* kNames[] = {"x",   "y",          "z",           "azimuth", "dip",
                                             "rake", "semi_ratio", "minor_ratio", "scale"};
    std::vector<FittedColumn> out;
    for (const char* name : kNames) out.push_back({name, {}});
    for (FittedColumn& c : out) c.values.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) out[k].values.push_back(field.coords[i][k]);
        // For k = 1 this fills column 4, "dip".
        for (std::size_t k = 0; k < 3; ++k) out[3 + k].values.push_back(field.angles[i][k]);
        for (std::size_t k = 0; k < 2; ++k) out[6 + k].values.push_back(field.ratios[i][k]);
        out[8].values.push_back(field.scales[i]);
    }
    return out;
}

LocalAnisotropy read_fitted_columns_local_anisotropy(const ColumnLookup& columns) {
    // Filled in the order of the name list below, which differs from the writer's: angles at 0 to
    // 2, ratios at 3 and 4, scale at 5, coordinates at 6 to 8.
    std::vector<std::vector<double>> parts;
    for (const char* name : {"azimuth", "dip", "rake", "semi_ratio", "minor_ratio", "scale", "x", "y", "z"})
        parts.push_back(non_null(require(columns, name)));
    // Azimuth, read first, sets the length that the other eight must match before they are indexed
    // together.
    const std::size_t n = parts[0].size();
    for (const auto& p : parts)
        if (p.size() != n) fail("columns differ in length");
    std::vector<Point3> coords(n), angles(n);
    std::vector<std::array<double, 2>> ratios(n);
    for (std::size_t i = 0; i < n; ++i) {
        angles[i] = {parts[0][i], parts[1][i], parts[2][i]};
        ratios[i] = {parts[3][i], parts[4][i]};
        coords[i] = {parts[6][i], parts[7][i], parts[8][i]};
    }
    // The scales are attached in a second step to the field built from coordinates, angles and
    // ratios. Their column can be moved out whole, as the loop copied only the other parts.
    return LocalAnisotropy::with_scales(LocalAnisotropy::make(std::move(coords), std::move(angles), std::move(ratios)),
                                        std::move(parts[5]));
}

}  // namespace orvanta::estimation
