/*
 * Turns an implicit model into a stored form and back. The options go to a JSON object and the
 * constraints to eight nullable columns, one row per constraint, whose kind is told only by which
 * cells are filled. The fitted field itself is not written: reading decodes the rows and runs the
 * fit again. Parameters therefore have to be read before the columns, since the refit uses the
 * options and checks them first.
 */
#include "orvanta/py/modeling/states.hpp"

#include <string>

#include "orvanta/json/read.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/persist/model_state.hpp"
#include "orvanta/py/variogram/checks.hpp"

namespace orvanta::py {

using modeling::ImplicitConstraint;

namespace {

// The order is fixed by decode_stored_constraint_row, which takes the cells by index; the names
// have to match those that fitted_columns writes after x, y and z.
const char* const kCellNames[5] = {"value", "dip", "dip_direction", "plunge", "trend"};

// A pair or triple of plain numbers: an entry's own error comes first, then a short or long array.
template <std::size_t N>
std::array<double, N> read_numbers(const json::Value& v, const char* what) {
    if (!v.is_array()) throw json::invalid_type(v, what);
    const std::size_t n = v.items().size();
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N && i < n; ++i) out[i] = json::read_number(v.items()[i]);
    if (n < N) throw json::invalid_length(n, what);
    if (n > N) throw json::invalid_length(n, "fewer elements in array");
    return out;
}

// The pattern of filled cells decides the kind, not their values. A row with only dip 30 and
// dip_direction 90 is a plane with a = 30 and b = 90. A row with value 0 is a sample, while one
// with all five cells empty is a boundary pick.
ImplicitConstraint decode_stored_constraint_row(std::size_t i, const std::array<double, 3>& p,
                                                const std::array<std::optional<double>, 5>& c) {
    const bool v = c[0].has_value(), dip = c[1].has_value(), dd = c[2].has_value(), pl = c[3].has_value(),
               tr = c[4].has_value();
    const modeling::Point3 pos{p[0], p[1], p[2]};
    if (v && !dip && !dd && !pl && !tr) return {pos, ImplicitConstraint::Kind::Value, *c[0], 0.0};
    if (!v && dip && dd && !pl && !tr) return {pos, ImplicitConstraint::Kind::Plane, *c[1], *c[2]};
    if (!v && !dip && !dd && pl && tr) return {pos, ImplicitConstraint::Kind::Lineation, *c[3], *c[4]};
    if (!v && !dip && !dd && !pl && !tr) return {pos, ImplicitConstraint::Kind::Boundary, 0.0, 0.0};
    // Half a pair ends here as well, such as a dip without a dip_direction.
    raise_invalid("row " + std::to_string(i) + " mixes constraint kinds");
}

}  // namespace

std::optional<FittedColumns> ImplicitModelState::fitted_columns(const Value& v) {
    // An unfitted model has no columns at all, which differs from a fitted one with its rows.
    if (!v.field) return std::nullopt;
    FittedColumns cols;
    for (const char* name : {"x", "y", "z", "value", "dip", "dip_direction", "plunge", "trend"})
        cols.push_back(FittedColumn{name, StateColumn(v.constraints.size())});
    // Cells not set in this loop have to read back as empty, because the decoder takes any filled
    // cell as a sign of the kind.
    for (std::size_t i = 0; i < v.constraints.size(); ++i) {
        const ImplicitConstraint& c = v.constraints[i];
        for (int k = 0; k < 3; ++k) cols[k].values.set(i, c.position[k]);
        switch (c.kind) {
            case ImplicitConstraint::Kind::Value: cols[3].values.set(i, c.a); break;
            // Writes the position alone: the field value 0 is implied by the kind, and storing it
            // would bring the row back as a sample.
            case ImplicitConstraint::Kind::Boundary: break;
            case ImplicitConstraint::Kind::Plane:
                cols[4].values.set(i, c.a);
                cols[5].values.set(i, c.b);
                break;
            case ImplicitConstraint::Kind::Lineation:
                cols[6].values.set(i, c.a);
                cols[7].values.set(i, c.b);
                break;
        }
    }
    return cols;
}

void ImplicitModelState::serialize(const Value& v, json::Writer& w) {
    const modeling::ImplicitModelOptions& o = v.options;
    w.begin_object();
    w.key("engine");
    w.string(o.engine);
    w.key("kernel");
    w.string(o.kernel);
    w.key("variogram");
    // Written from the form that keeps its units; the bare variogram in the options has lost them.
    if (v.variogram)
        variogram::serialize_variogram_repr(v.variogram->variogram, v.variogram->length_unit, v.variogram->unit, w);
    else
        w.null();
    w.key("degree");
    w.unsigned_integer(o.degree);
    w.key("smoothing");
    w.number(o.smoothing);
    w.key("rotation");
    if (o.rotation) {
        w.begin_array();
        for (double a : *o.rotation) w.number(a);
        w.end_array();
    } else {
        w.null();
    }
    w.key("ratios");
    if (o.ratios) {
        w.begin_array();
        for (double r : *o.ratios) w.number(r);
        w.end_array();
    } else {
        w.null();
    }
    w.key("patch");
    if (o.patch)
        w.unsigned_integer(*o.patch);
    else
        w.null();
    w.end_object();
}

ImplicitModelValue ImplicitModelState::read_params(const json::Value& object) {
    ImplicitModelValue v;
    modeling::ImplicitModelOptions& o = v.options;
    // The keys match those serialize writes, and the four entries marked true are the ones it may
    // write as null.
    json::Field fields[] = {
        {"engine", [&](const json::Value& x) { o.engine = json::read_string(x); }},
        {"kernel", [&](const json::Value& x) { o.kernel = json::read_string(x); }},
        {"variogram", [&](const json::Value& x) { v.variogram = variogram::deserialize_optional_variogram(x); }, true},
        {"degree", [&](const json::Value& x) { o.degree = json::read_unsigned(x); }},
        {"smoothing", [&](const json::Value& x) { o.smoothing = json::read_number(x); }},
        {"rotation",
         [&](const json::Value& x) {
             if (x.is_null())
                 o.rotation.reset();
             else
                 o.rotation = read_numbers<3>(x, "a tuple of size 3");
         },
         true},
        {"ratios",
         [&](const json::Value& x) {
             if (x.is_null())
                 o.ratios.reset();
             else
                 o.ratios = read_numbers<2>(x, "a tuple of size 2");
         },
         true},
        {"patch",
         [&](const json::Value& x) {
             // Null and 0 are different settings here: null lets the size decide, while 0 asks for
             // one dense system.
             if (x.is_null())
                 o.patch.reset();
             else
                 o.patch = json::read_unsigned(x);
         },
         true},
    };
    json::read_record(object, {"struct ImplicitModel", "struct ImplicitModel", false}, fields);
    // The stored object holds the variogram once, so the bare copy that the fit uses is filled in
    // here, after all fields are read. The options are not validated yet; read_fitted and check do
    // that.
    if (v.variogram) o.variogram = v.variogram->variogram;
    return v;
}

namespace {

// The options as the constructor takes them: its variogram as `Variogram(...)` takes one.
void check_restored_options(const ImplicitModelValue& v) {
    if (v.variogram) check_stored_variogram(v.variogram->variogram);
    modeling::validate_implicit_model_options(v.options);
}

}  // namespace

void ImplicitModelState::read_fitted(Value& v, const StateColumns& columns) {
    // Comes before the columns are looked at, so an error in the options is reported ahead of one
    // in the data, and no fit starts with refused options.
    check_restored_options(v);
    std::array<StateColumn, 5> cells;
    for (int k = 0; k < 5; ++k) cells[k] = get_state_column(columns, kCellNames[k]);
    const std::vector<std::array<double, 3>> points = get_state_points(columns);
    // The loop below indexes all five columns by point number, so a shorter one would be read past
    // its end.
    for (const StateColumn& c : cells)
        if (c.size() != points.size()) raise_invalid("columns differ in length");
    std::vector<ImplicitConstraint> inputs;
    inputs.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        inputs.push_back(decode_stored_constraint_row(
            i, points[i], {cells[0][i], cells[1][i], cells[2][i], cells[3][i], cells[4][i]}));
    // Rebuilds the field from the decoded rows, so restoring a fitted model costs as much as
    // fitting it, and constraints that the fit refuses are refused here too.
    fit_implicit_model(v, std::move(inputs));
}

// Applies the same option checks as read_fitted but fits nothing.
void ImplicitModelState::check(const Value& v) { check_restored_options(v); }

}  // namespace orvanta::py
