/*
 * Turns fitted transform records into JSON and back. Each writer emits an object with its keys in
 * a fixed order, or a plain array for pairs, vectors and matrices. The record readers bind one
 * callback per field to a local record, let json::read_record drive them, then check rules that
 * span several fields before returning. Nested records reuse the same functions, so a failure deep
 * inside surfaces as one JsonError with a field path. Optional readers map null to an empty
 * optional, and the trend model is told apart by trying each form in turn.
 */
#include "orvanta/transforms/forms.hpp"

#include <optional>
#include <string_view>

namespace orvanta::transforms {

using json::Field;
using json::JsonError;
using json::Value;
using json::Writer;

namespace {


// Checks the type and the exact length before reading an element, so a short or long array is
// reported by its length even if an element is bad too. The expected text knows only lengths 2 and
// 3, so another N would need its own wording.
template <std::size_t N>
std::array<double, N> read_fixed(const Value& v) {
    constexpr std::string_view expected = N == 2 ? "an array of length 2" : "an array of length 3";
    if (!v.is_array()) throw json::invalid_type(v, expected);
    if (v.items().size() != N) throw json::invalid_length(v.items().size(), expected);
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        try {
            out[i] = json::read_number(v.items()[i]);
        } catch (const JsonError& e) {
            // Adds the index to the error path: a bad second rotation entry ends up reported as
            // `kernel.rotation[1]`.
            throw JsonError::within(e, "[" + std::to_string(i) + "]");
        }
    }
    return out;
}

template <std::size_t N>
void write_fixed(const std::array<double, N>& a, Writer& w) {
    w.begin_array();
    for (double x : a) w.number(x);
    w.end_array();
}

// Returns a reference into v, so v must outlive the use of the items.
const std::vector<Value>& tuple3(const Value& v) {
    if (!v.is_array()) throw json::invalid_type(v, "a tuple of size 3");
    if (v.items().size() != 3) throw json::invalid_length(v.items().size(), "a tuple of size 3");
    return v.items();
}

JsonError component_count(std::size_t expected, std::size_t found) {
    return JsonError::read("Expected " + std::to_string(expected) + " components, found " + std::to_string(found));
}

json::RecordShape shape(std::string_view name) { return {name, name}; }

}  // namespace

void write_pair(std::pair<double, double> p, Writer& w) {
    w.begin_array();
    w.number(p.first);
    w.number(p.second);
    w.end_array();
}

// The length is tested in two steps. Fewer than two items fails at once, which also keeps the
// indexing in bounds; surplus items fail only after both numbers were read, so in a three-item
// array with a bad first item the error concerns that item and not the length.
std::pair<double, double> read_float_pair(const Value& v) {
    if (!v.is_array()) throw json::invalid_type(v, "a tuple of size 2");
    const std::size_t n = v.items().size();
    if (n < 2) throw json::invalid_length(n, "a tuple of size 2");
    const double a = json::read_float(v.items()[0]), b = json::read_float(v.items()[1]);
    if (n > 2) throw json::invalid_length(n, "fewer elements in array");
    return {a, b};
}

void check_normal_score_table(const NormalScoreTable& t) {
    if (t.values.empty() || t.values.size() != t.scores.size())
        throw JsonError::read("a normal-score table needs as many scores as values, at least one");
}

void write_number_list(const std::vector<double>& v, Writer& w) {
    w.begin_array();
    for (double x : v) w.number(x);
    w.end_array();
}

// The form is a three-part tuple of data, length and null: {1, 2} becomes [[1.0,2.0],2,null]. The
// reader insists on all three parts.
void write_dense_vector(const std::vector<double>& v, Writer& w) {
    w.begin_array();
    write_number_list(v, w);
    w.unsigned_integer(v.size());
    w.null();
    w.end_array();
}

std::vector<double> read_dense_vector(const Value& v) {
    const auto& items = tuple3(v);
    std::vector<double> data = json::read_number_list(items[0]);
    const std::uint64_t n = json::read_unsigned(items[1], "usize");
    if (!items[2].is_null()) throw json::invalid_type(items[2], "unit");
    // The stored length is redundant and must agree with the data; [[1,2],3,null] fails with 3
    // expected and 2 found.
    if (n != data.size()) throw component_count(n, data.size());
    return data;
}

// Elements go out column by column, the row index running fastest, followed by the row and column
// counts. A 2 × 3 matrix with rows 1 2 3 and 4 5 6 is written as [[1.0,4.0,2.0,5.0,3.0,6.0],2,3].
void write_dense_matrix(const DenseMatrix& m, Writer& w) {
    w.begin_array();
    w.begin_array();
    for (std::size_t c = 0; c < m.cols; ++c)
        for (std::size_t r = 0; r < m.rows; ++r) w.number(m(r, c));
    w.end_array();
    w.unsigned_integer(m.rows);
    w.unsigned_integer(m.cols);
    w.end_array();
}

DenseMatrix read_dense_matrix(const Value& v) {
    const auto& items = tuple3(v);
    const std::vector<double> column_major = json::read_number_list(items[0]);
    const std::uint64_t r = json::read_unsigned(items[1], "usize");
    const std::uint64_t c = json::read_unsigned(items[2], "usize");
    std::uint64_t count = 0;
    // Both dimensions come from the input, so their product could wrap round to a small number
    // that happens to equal the data length. An overflow is therefore refused before the count is
    // compared, and its message shows the two factors because the product has no usable value.
    if (__builtin_mul_overflow(r, c, &count))
        throw JsonError::read("Expected " + std::to_string(r) + " × " + std::to_string(c) + " components, found " +
                              std::to_string(column_major.size()));
    if (count != column_major.size()) throw component_count(count, column_major.size());
    DenseMatrix m(r, c);
    // Column j starts at j * r in the data. With r = 2 and c = 3, element (1, 2) comes from index
    // 2 * 2 + 1 = 5, the last one. The count check above keeps each index in range.
    for (std::size_t j = 0; j < c; ++j)
        for (std::size_t i = 0; i < r; ++i) m(i, j) = column_major[j * r + i];
    return m;
}

void write_normal_score_table(const NormalScoreTable& t, Writer& w) {
    w.begin_object();
    w.key("values");
    write_number_list(t.values, w);
    w.key("scores");
    write_number_list(t.scores, w);
    w.key("tails");
    write_pair(t.tails, w);
    w.end_object();
}

NormalScoreTable read_normal_score_table(const Value& v) {
    NormalScoreTable t;
    // The callbacks write into t by reference, so t must stay alive until read_record returns.
    // Field order matters as well: records may also arrive as arrays, whose items are matched to
    // the fields by position.
    Field fields[] = {{"values", [&](const Value& x) { t.values = json::read_number_list(x); }},
                      {"scores", [&](const Value& x) { t.scores = json::read_number_list(x); }},
                      {"tails", [&](const Value& x) { t.tails = read_float_pair(x); }}};
    json::read_record(v, shape("struct NormalScoreTable"), fields);
    // Every lookup walks both lists together.
    check_normal_score_table(t);
    return t;
}

void write_normal_score(const NormalScore& s, Writer& w) {
    w.begin_object();
    w.key("scores");
    write_number_list(s.scores, w);
    w.key("table");
    write_normal_score_table(s.table, w);
    w.end_object();
}

NormalScore read_normal_score(const Value& v) {
    NormalScore s;
    Field fields[] = {{"scores", [&](const Value& x) { s.scores = json::read_number_list(x); }},
                      {"table", [&](const Value& x) { s.table = read_normal_score_table(x); }}};
    json::read_record(v, shape("struct NormalScore"), fields);
    return s;
}

void write_hermite(const HermiteAnamorphosis& h, Writer& w) {
    w.begin_object();
    w.key("coefficients");
    write_number_list(h.coefficients, w);
    w.key("y_min");
    w.number(h.y_min);
    w.key("y_max");
    w.number(h.y_max);
    w.key("z_min");
    w.number(h.z_min);
    w.key("z_max");
    w.number(h.z_max);
    w.end_object();
}

HermiteAnamorphosis read_hermite(const Value& v) {
    HermiteAnamorphosis h;
    // The inner lambda captures the member that slot refers to, not the parameter itself, so it
    // stays valid after num returns and for as long as h lives.
    auto num = [](double& slot) { return [&slot](const Value& x) { slot = json::read_number(x); }; };
    // This order is the positional order of the array form: [[1,0.5],-2,2,0,4] gives y_min -2,
    // y_max 2, z_min 0 and z_max 4. Reordering the entries would silently change what such input
    // means.
    Field fields[] = {{"coefficients", [&](const Value& x) { h.coefficients = json::read_number_list(x); }},
                      {"y_min", num(h.y_min)},
                      {"y_max", num(h.y_max)},
                      {"z_min", num(h.z_min)},
                      {"z_max", num(h.z_max)}};
    json::read_record(v, shape("struct HermiteAnamorphosis"), fields);
    return h;
}

std::optional<HermiteAnamorphosis> read_optional_hermite(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return read_hermite(v);
}

void write_kernel_density(const KernelDensity& k, Writer& w) {
    w.begin_object();
    w.key("centers");
    write_number_list(k.centers, w);
    w.key("weights");
    write_number_list(k.weights, w);
    w.key("bandwidth");
    w.number(k.bandwidth);
    w.key("log");
    w.boolean(k.log);
    w.key("bounds");
    write_pair(k.bounds, w);
    w.key("mass");
    w.number(k.mass);
    w.end_object();
}

KernelDensity read_kernel_density(const Value& v) {
    KernelDensity k;
    Field fields[] = {{"centers", [&](const Value& x) { k.centers = json::read_number_list(x); }},
                      {"weights", [&](const Value& x) { k.weights = json::read_number_list(x); }},
                      {"bandwidth", [&](const Value& x) { k.bandwidth = json::read_number(x); }},
                      {"log", [&](const Value& x) { k.log = json::read_bool(x); }},
                      {"bounds", [&](const Value& x) { k.bounds = read_float_pair(x); }},
                      {"mass", [&](const Value& x) { k.mass = json::read_number(x); }}};
    json::read_record(v, shape("struct KernelDensity"), fields);
    // Runs after the whole record was read, so a missing or malformed field is reported ahead of a
    // mismatch between the lists.
    if (k.centers.empty() || k.weights.size() != k.centers.size())
        throw JsonError::read("a kernel density needs one weight per center, at least one");
    return k;
}

std::optional<KernelDensity> read_optional_kernel_density(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return read_kernel_density(v);
}

namespace {
// Indexed by Bandwidth::Kind when writing and cast back to it when reading, so the order here must
// follow the enumerators.
constexpr std::string_view kBandwidthNames[] = {"Silverman", "Scott", "Given"};
}

// Kinds without a width are written as a bare string, such as "Scott"; a given width becomes an
// object with a single key, such as {"Given":0.5}.
void write_bandwidth(const Bandwidth& b, Writer& w) {
    if (b.kind != Bandwidth::Kind::Given) {
        w.string(kBandwidthNames[static_cast<int>(b.kind)]);
        return;
    }
    w.begin_object();
    w.key("Given");
    w.number(b.width);
    w.end_object();
}

Bandwidth read_bandwidth(const Value& v) {
    const json::Variant variant = json::read_variant(v, kBandwidthNames);
    Bandwidth b;
    b.kind = static_cast<Bandwidth::Kind>(variant.index);
    if (b.kind != Bandwidth::Kind::Given) {
        // A kind without a width may come as "Scott" or as {"Scott":null}; other content is an
        // error.
        json::expect_unit_content(variant, json::Mode::Direct);
        return b;
    }
    // The bare string "Given" names a valid kind but brings no width, so it must be refused before
    // the pointer is dereferenced.
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "newtype variant");
    b.width = json::read_number(*variant.content);
    return b;
}

// The keys follow the same order as the field list in read_kernel_trend; keep the two lists in
// step when adding a field.
void write_kernel_trend(const KernelTrend& k, Writer& w) {
    w.begin_object();
    w.key("bandwidth");
    w.number(k.bandwidth);
    w.key("rotation");
    write_fixed(k.rotation, w);
    w.key("ratios");
    write_fixed(k.ratios, w);
    w.key("locations");
    w.begin_array();
    for (const auto& p : k.locations) write_fixed(p, w);
    w.end_array();
    w.key("values");
    w.begin_array();
    for (const auto& row : k.values) write_number_list(row, w);
    w.end_array();
    w.key("weights");
    write_number_list(k.weights, w);
    w.key("bandwidths");
    write_number_list(k.bandwidths, w);
    w.key("scores");
    write_number_list(k.scores, w);
    w.end_object();
}

KernelTrend read_kernel_trend(const Value& v) {
    KernelTrend k;
    Field fields[] = {
        {"bandwidth", [&](const Value& x) { k.bandwidth = json::read_number(x); }},
        {"rotation", [&](const Value& x) { k.rotation = read_fixed<3>(x); }},
        {"ratios", [&](const Value& x) { k.ratios = read_fixed<2>(x); }},
        {"locations", [&](const Value& x) { k.locations = read_record_list<Point3>(x, read_fixed<3>); }},
        {"values", [&](const Value& x) { k.values = json::read_row_matrix(x); }},
        {"weights", [&](const Value& x) { k.weights = json::read_number_list(x); }},
        {"bandwidths", [&](const Value& x) { k.bandwidths = json::read_number_list(x); }},
        {"scores", [&](const Value& x) { k.scores = json::read_number_list(x); }}};
    json::read_record(v, shape("struct KernelTrend"), fields);
    return k;
}

void write_trend(const Trend& t, Writer& w) {
    w.begin_object();
    w.key("degree");
    w.unsigned_integer(t.degree);
    w.key("coeffs");
    write_number_list(t.coeffs, w);
    w.end_object();
}

Trend read_trend(const Value& v) {
    Trend t;
    // The limit handed to read_unsigned is the largest 32-bit value, which the narrowing cast
    // relies on to keep the degree intact.
    Field fields[] = {
        {"degree", [&](const Value& x) { t.degree = static_cast<std::uint32_t>(json::read_unsigned(x, "u32", 0xFFFFFFFFu)); }},
        {"coeffs", [&](const Value& x) { t.coeffs = json::read_number_list(x); }}};
    json::read_record(v, shape("struct Trend"), fields);
    return t;
}

// No tag says which form was written; the keys alone tell them apart, degree and coeffs against
// kernel and categories. Absent categories are written as null and not left out.
void write_trend_model(const TrendModel& m, Writer& w) {
    if (const Trend* t = std::get_if<Trend>(&m)) {
        write_trend(*t, w);
        return;
    }
    const auto& k = std::get<KernelTrendModel>(m);
    w.begin_object();
    w.key("kernel");
    write_kernel_trend(k.kernel, w);
    w.key("categories");
    if (!k.categories) {
        w.null();
    } else {
        w.begin_array();
        for (const auto& c : *k.categories) w.string(c);
        w.end_array();
    }
    w.end_object();
}

TrendModel read_trend_model(const Value& v) {
    // Declared outside the try blocks because the final throw passes pointers to both errors. Each
    // block either returns a model or fills its error, so both optionals hold a value when that
    // throw is reached.
    std::optional<JsonError> as_trend, as_kernel;
    try {
        // The polynomial form is tried first, so input that reads as a Trend never reaches the
        // kernel form. For example, [2,[1,2,3]] becomes a Trend of degree 2.
        return read_trend(v);
    } catch (const JsonError& e) {
        as_trend = e;
    }
    try {
        KernelTrendModel k;
        Field fields[] = {{"kernel", [&](const Value& x) { k.kernel = read_kernel_trend(x); }},
                          {"categories",
                           [&](const Value& x) {
                               // Null leaves the optional empty, the same result as a missing key,
                               // which the flag after this callback permits.
                               if (x.is_null()) return;
                               k.categories = read_record_list<std::string>(x, json::read_string);
                           },
                           true}};
        // Unlike the nested kernel record, this outer one is not accepted as an array; it must be
        // an object with a kernel key.
        json::read_record(v, {"struct Kernel", "struct Kernel", false}, fields);
        return k;
    } catch (const JsonError& e) {
        as_kernel = e;
    }
    // The form that read furthest names the field it failed at.
    throw JsonError::choice("data did not match any variant of untagged enum TrendModel", {&*as_trend, &*as_kernel});
}

}  // namespace orvanta::transforms
