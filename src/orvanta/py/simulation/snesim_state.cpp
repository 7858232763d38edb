/*
 * Converts a `SNESIM` value to a JSON record plus named columns, and back. Going out, `serialize`
 * writes the training images and the options, while `fitted_columns` turns the hard data into the
 * columns x, y, z and value. Coming back, `read_params` parses the record, rebuilds the images and
 * the model, and leaves the hard data unset. `read_fitted` then checks the columns against that
 * model and attaches them, so it has to run second. A single image and images per zone use
 * different keys, and the keys found decide whether the restored value has zones.
 */
#include "orvanta/py/simulation/snesim_state.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "orvanta/columnar/array.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/mps_state_common.hpp"
#include "orvanta/simulation/forms.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::py::sim {

using simulation::TrainingImage;
using simulation::ZoneImage;

namespace {

// The images as given to the constructor: values for a continuous model, codes otherwise.
const std::vector<TrainingImage>& given_images(const simulation::SnesimModel& model) {
    return model.continuous ? model.continuous->images : model.images;
}

// Fills either `codes` or `values`, leaving the other empty. A NaN cell becomes an empty optional,
// because JSON has no NaN number. The `zone` member is left for the caller to set.
ZoneImage zone_image_of(const TrainingImage& image) {
    ZoneImage z;
    z.dims = image.dims;
    if (image.is_categorical()) {
        z.codes = image.codes();
    } else {
        z.values.emplace();
        z.values->reserve(image.values().size());
        for (float x : image.values()) z.values->push_back(std::isnan(x) ? std::nullopt : std::optional<float>(x));
    }
    return z;
}

void write_dims(const std::array<std::uint64_t, 3>& d, json::Writer& w) {
    w.begin_array();
    for (std::uint64_t x : d) w.unsigned_integer(x);
    w.end_array();
}

void write_numbers(const std::vector<double>& xs, json::Writer& w) {
    w.begin_array();
    for (double x : xs) w.number(x);
    w.end_array();
}

// A number of any JSON kind; the texts the record writer uses for non-finite values are refused here.
double snesim_state_read_plain_number(const json::Value& x) {
    if (!x.is_number()) throw json::invalid_type(x, "f64");
    return x.as_double();
}

// A stored zone label, as the constructor would have read it from a dict key.
Label snesim_state_label_from_json(const json::Value& z) {
    // Numbers are normalized on the way in, so one zone has one label however its number was
    // written: 2 and 2.0 both give the Int label 2, while 2.5 stays a Float.
    Label l;
    switch (z.kind()) {
        case json::Value::Kind::Bool:
            l.kind = Label::Kind::Bool;
            l.b = z.as_bool();
            return l;
        case json::Value::Kind::Signed:
            l.kind = Label::Kind::Int;
            l.i = z.as_signed();
            return l;
        case json::Value::Kind::Unsigned:
            // An unsigned number up to 9223372036854775807 fits the signed label. One more, 2^63,
            // would not, so it becomes a Float label, which may round larger numbers to the
            // nearest double.
            if (z.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                l.kind = Label::Kind::Int;
                l.i = static_cast<std::int64_t>(z.as_unsigned());
                return l;
            }
            l.kind = Label::Kind::Float;
            l.f = static_cast<double>(z.as_unsigned());
            return l;
        case json::Value::Kind::Float: {
            const double f = z.as_double();
            // Below 9e15, which is less than 2^53, doubles represent whole numbers exactly, so the
            // cast to int64 neither rounds nor overflows. An infinity equals its own truncation
            // but fails the size test and stays a Float.
            if (f == std::trunc(f) && std::fabs(f) < 9e15) {
                l.kind = Label::Kind::Int;
                l.i = static_cast<std::int64_t>(f);
            } else {
                l.kind = Label::Kind::Float;
                l.f = f;
            }
            return l;
        }
        case json::Value::Kind::String:
            l.kind = Label::Kind::Text;
            l.text = z.as_string();
            return l;
        default:
            raise_invalid("zone " + json::to_text(z) + " is not a string, finite number or boolean");
    }
}

// An image from its stored cells: values when given, else codes (255 a missing cell).
TrainingImage rebuild_training_image(const std::array<std::uint64_t, 3>& dims, const std::vector<std::uint8_t>& codes,
                                     const std::optional<std::vector<std::optional<float>>>& values) {
    StateColumn cells;
    // Stored values take precedence, and `codes` is then not looked at; `serialize` writes an
    // empty code list next to them.
    if (values) {
        cells.reserve(values->size());
        for (const auto& x : *values) cells.push_back(x ? std::optional<double>(*x) : std::nullopt);
        return load_stored_training_image(dims, cells, false, "code");
    }
    // Codes are tried directly first. When that yields no image, they are widened to optional
    // numbers, with `kNoCode` turned into a null cell, and go through the same loader as values.
    if (auto image = simulation::categorical_training_image_from_codes(dims, codes)) return std::move(*image);
    cells.reserve(codes.size());
    for (std::uint8_t c : codes)
        cells.push_back(c == simulation::kNoCode ? std::nullopt : std::optional<double>(c));
    return load_stored_training_image(dims, cells, true, "code");
}

}  // namespace

// Turns the points from one array per location into one column per axis. Points (1, 2, 3) and (4,
// 5, 6) give x = [1, 4], y = [2, 5] and z = [3, 6], with the values last in the same row order.
// Without hard data there are no columns at all, which differs from columns of length zero.
std::optional<FittedColumns> SnesimState::fitted_columns(const Value& v) {
    if (!v.hard) return std::nullopt;
    FittedColumns cols;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        StateColumn c;
        c.reserve(v.hard->points.size());
        for (const auto& p : v.hard->points) c.emplace_back(p[axis]);
        // Indexing the literal picks the one-letter column name: axis 1 gives "y".
        cols.push_back(FittedColumn{std::string(1, "xyz"[axis]), std::move(c)});
    }
    cols.push_back(FittedColumn{"value", StateColumn(v.hard->values.begin(), v.hard->values.end())});
    return cols;
}

void SnesimState::serialize(const Value& v, json::Writer& w) {
    const std::vector<TrainingImage>& images = given_images(v.model);
    const simulation::SnesimOptions& o = v.model.options;
    w.begin_object();
    if (!v.zones) {
        // `at` throws if the model holds no image, where plain indexing would read past the end.
        const ZoneImage z = zone_image_of(images.at(0));
        w.key("ti_dims");
        write_dims(z.dims, w);
        // The key is written even when the list is empty, as for an image of values, because
        // `read_params` recognizes a single image by having both `ti_dims` and `ti_codes`.
        w.key("ti_codes");
        w.begin_array();
        for (std::uint8_t c : z.codes) w.unsigned_integer(c);
        w.end_array();
        if (z.values) {
            w.key("ti_values");
            simulation::write_optional_f32_list(*z.values, w);
        }
    } else if (!v.zones->empty()) {
        // An empty zone list writes no image key. `read_params` then takes its zone branch with
        // nothing to loop over and restores an empty list, not an absent one.
        w.key("zone_images");
        w.begin_array();
        // Label i belongs to image i; the smaller of the two sizes keeps both lookups in range.
        for (std::size_t i = 0; i < std::min(v.zones->size(), images.size()); ++i) {
            ZoneImage z = zone_image_of(images[i]);
            z.zone = label_json((*v.zones)[i]);
            simulation::write_zone_image(z, w);
        }
        w.end_array();
    }
    w.key("template_size");
    w.unsigned_integer(o.template_size);
    w.key("n_levels");
    w.unsigned_integer(o.n_levels);
    w.key("min_replicates");
    w.unsigned_integer(o.min_replicates);
    w.key("target_proportions");
    if (o.target_proportions)
        write_numbers(*o.target_proportions, w);
    else
        w.null();
    w.key("servo");
    w.number(o.servo);
    w.key("angle_step");
    w.number(o.angle_step);
    // A continuous model holds the cutoffs in use; a categorical one the cutoffs as given.
    const std::optional<std::vector<double>> cutoffs =
        v.model.continuous ? std::optional<std::vector<double>>(v.model.continuous->cutoffs) : o.cutoffs;
    // Absent cutoffs drop the key, whereas absent target proportions are written as null. The
    // setter in `read_params` turns a null into an absent list for either key.
    if (cutoffs) {
        w.key("cutoffs");
        write_numbers(*cutoffs, w);
    }
    w.end_object();
}

SnesimValue SnesimState::read_params(const json::Value& object) {
    std::optional<std::array<std::uint64_t, 3>> ti_dims;
    std::optional<std::vector<std::uint8_t>> ti_codes;
    std::optional<std::vector<std::optional<float>>> ti_values;
    std::vector<ZoneImage> zone_images;
    simulation::SnesimOptions o;
    // Makes a setter for one optional list. The inner lambda refers to the member of `o` itself,
    // so `o` must outlive the field table and must not be moved from before the record is read.
    auto optional_numbers = [](std::optional<std::vector<double>>& out) {
        return [&out](const json::Value& x) {
            if (x.is_null())
                out.reset();
            else
                out = simulation::read_f64_list(x);
        };
    };
    // The setters write into the locals above by reference. Keys that `serialize` can omit, namely
    // the image keys and `cutoffs`, carry a trailing true.
    json::Field fields[] = {
        {"ti_dims",
         [&](const json::Value& x) {
             if (x.is_null())
                 ti_dims.reset();
             else
                 ti_dims = simulation::read_dims(x);
         },
         true},
        {"ti_codes",
         [&](const json::Value& x) {
             if (x.is_null())
                 ti_codes.reset();
             else
                 ti_codes = simulation::read_u8_list(x);
         },
         true},
        {"ti_values",
         [&](const json::Value& x) {
             if (x.is_null())
                 ti_values.reset();
             else
                 ti_values = simulation::read_optional_f32_list(x);
         },
         true},
        {"zone_images", [&](const json::Value& x) { zone_images = simulation::read_zone_image_list(x); },
         true},
        {"template_size", [&](const json::Value& x) { o.template_size = json::read_unsigned(x); }},
        {"n_levels", [&](const json::Value& x) { o.n_levels = json::read_unsigned(x); }},
        {"min_replicates",
         [&](const json::Value& x) {
             // The reader gets 4294967295 as its upper bound, so the narrowing cast cannot drop
             // high bits.
             o.min_replicates = static_cast<std::uint32_t>(
                 json::read_unsigned(x, "u32", std::numeric_limits<std::uint32_t>::max()));
         }},
        {"target_proportions", optional_numbers(o.target_proportions), true},
        {"servo", [&](const json::Value& x) { o.servo = snesim_state_read_plain_number(x); }},
        {"angle_step", [&](const json::Value& x) { o.angle_step = snesim_state_read_plain_number(x); }, true},
        {"cutoffs", optional_numbers(o.cutoffs), true},
    };
    json::read_record(object, {"struct SnesimState", "struct SnesimState", false}, fields);

    SnesimValue v;
    std::vector<TrainingImage> images;
    // Both keys must be present and not null to select the single image; `ti_values` alone does
    // not.
    if (ti_dims && ti_codes) {
        images.push_back(rebuild_training_image(*ti_dims, *ti_codes, ti_values));
    } else {
        v.zones.emplace();
        // Two images under one label would leave the second unreachable; a dict cannot hold them.
        std::unordered_set<std::string> seen;
        // Labels and images are appended in step, which keeps index i of both lists on the same
        // zone.
        for (const ZoneImage& z : zone_images) {
            v.zones->push_back(snesim_state_label_from_json(z.zone));
            // Duplicates are found on the normalized label, so stored zones 2 and 2.0 collide even
            // though their JSON texts differ.
            if (!seen.insert(v.zones->back().json_key()).second)
                raise_invalid("zone " + v.zones->back().json_key() + " appears twice");
            images.push_back(rebuild_training_image(z.dims, z.codes, z.values));
        }
    }
    v.model = simulation::build_snesim_model(std::move(images), std::move(o));
    return v;
}

// Fills `v.hard` as the last step, so a refused column leaves the value's hard data as it was.
// `v.model` must already be built, because the values are checked against it.
void SnesimState::read_fitted(Value& v, const StateColumns& columns) {
    std::vector<std::array<double, 3>> points = get_finite_state_points(columns);
    auto it = columns.find("value");
    if (it == columns.end()) raise_invalid("missing column value");
    std::vector<double> values;
    values.reserve(it->second.size());
    for (const auto& x : it->second) {
        // A null is an empty optional and has to be refused before it is dereferenced. NaN and
        // infinity are present values, so they pass here and are caught by the finite check below.
        if (!x) raise_invalid("null in column value");
        values.push_back(*x);
    }
    // Value i is paired with point i, so the two lengths must agree.
    check_value_count(points.size(), values.size(), "value");
    for (double x : values)
        if (!std::isfinite(x)) raise_invalid("value must be finite; drop missing values first");
    check_snesim_hard_values(v.model, values);
    v.hard = HardData{std::move(points), std::move(values)};
}

// Adds no check of its own; refusals happen while `read_params` and `read_fitted` read their
// input.
void SnesimState::check(const Value&) {}

}  // namespace orvanta::py::sim
