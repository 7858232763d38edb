/*
 * Converts an image quilting value to and from two stored parts: a JSON record with the options
 * and hard data, and nullable columns with the training-image cells. Writing goes through
 * serialize and fitted_columns. On restoring, read_params has to run before read_fitted, because
 * the images are rebuilt from the dimensions, the categorical flag and the secondary name found in
 * the record. The record keys and column names are repeated on the writing and reading sides and
 * must stay equal, or stored state no longer loads.
 */
#include "orvanta/py/simulation/quilting_state.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "orvanta/json/read.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/mps_state_common.hpp"
#include "orvanta/simulation/forms.hpp"

namespace orvanta::py::sim {

using simulation::Size3;
using simulation::TrainingImage;

namespace {

void write_counts(const Size3& c, json::Writer& w) {
    w.begin_array();
    for (std::uint64_t x : c) w.unsigned_integer(x);
    w.end_array();
}

// Takes JSON numbers only, so a null or a string raises a type error instead of turning into some
// default weight.
double read_plain_number(const json::Value& x) {
    if (!x.is_number()) throw json::invalid_type(x, "f64");
    return x.as_double();
}

// Flattens the grid in the image's own cell order, with missing cells as nulls: kNoCode in a
// categorical image, NaN in a continuous one. Values 1.5, NaN, 2 become 1.5, null, 2.
StateColumn image_cells(const TrainingImage& image) {
    StateColumn out;
    if (image.is_categorical()) {
        out.reserve(image.codes().size());
        for (std::uint8_t c : image.codes())
            out.push_back(c == simulation::kNoCode ? std::nullopt : std::optional<double>(c));
    } else {
        out.reserve(image.values().size());
        for (float x : image.values()) out.push_back(std::isnan(x) ? std::nullopt : std::optional<double>(x));
    }
    return out;
}

// [[x, y, z], ...], [value, ...]
HardData read_data(const json::Value& x) {
    if (!x.is_array()) throw json::invalid_type(x, "a tuple of size 2");
    const auto& items = x.items();
    // The outer array is a pair, so one or three items are refused here, before either half is
    // parsed.
    if (items.size() != 2)
        throw json::invalid_length(items.size(), items.size() < 2 ? "a tuple of size 2" : "fewer elements in array");
    HardData d;
    json::read_list(items[0], [&](const json::Value& p) {
        const std::vector<double> xyz = simulation::read_f64_list(p);
        if (xyz.size() != 3)
            throw json::invalid_length(xyz.size(), xyz.size() < 3 ? "an array of length 3" : "fewer elements in array");
        d.points.push_back({xyz[0], xyz[1], xyz[2]});
    });
    // The number of values is not compared with the number of points here; check does that.
    d.values = simulation::read_f64_list(items[1]);
    return d;
}

}  // namespace

std::optional<FittedColumns> ImageQuiltingState::fitted_columns(const Value& v) {
    // A value without an image yields no column set at all, which differs from a set with zero
    // columns.
    if (!v.image) return std::nullopt;
    FittedColumns cols;
    cols.push_back(FittedColumn{"ti", image_cells(*v.image)});
    // Writing goes by the secondary image while read_fitted goes by the secondary name, so the two
    // have to be set together for the state to load again.
    if (v.secondary_image) cols.push_back(FittedColumn{"secondary", image_cells(*v.secondary_image)});
    return cols;
}

void ImageQuiltingState::serialize(const Value& v, json::Writer& w) {
    const simulation::QuiltingOptions& o = v.options;
    w.begin_object();
    w.key("patch_size");
    write_counts(o.patch_size, w);
    w.key("overlap");
    // An absent overlap is written as null, which read_params turns back into an empty optional,
    // so it stays distinct from an explicit size.
    if (o.overlap)
        write_counts(*o.overlap, w);
    else
        w.null();
    w.key("n_best");
    w.unsigned_integer(o.n_best);
    w.key("data_weight");
    w.number(o.data_weight);
    w.key("soft_weight");
    w.number(o.soft_weight);
    w.key("secondary_weight");
    w.number(o.secondary_weight);
    w.key("categorical");
    w.boolean(v.categorical);
    w.key("ti_dims");
    write_counts(v.ti_dims, w);
    w.key("secondary");
    if (v.secondary)
        w.string(*v.secondary);
    else
        w.null();
    w.key("data");
    // Written as a pair of arrays, points first, in the nesting read_data expects. One point (1,
    // 2, 3) with value 5 gives [[[1,2,3]],[5]].
    if (v.hard) {
        w.begin_array();
        w.begin_array();
        for (const auto& p : v.hard->points) {
            w.begin_array();
            for (double c : p) w.number(c);
            w.end_array();
        }
        w.end_array();
        w.begin_array();
        for (double x : v.hard->values) w.number(x);
        w.end_array();
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
}

QuiltingValue ImageQuiltingState::read_params(const json::Value& object) {
    QuiltingValue v;
    simulation::QuiltingOptions& o = v.options;
    // The lambdas hold references to v and o and write straight into them, so read_record must
    // finish with the table before v is returned.
    json::Field fields[] = {
        {"patch_size", [&](const json::Value& x) { o.patch_size = simulation::read_dims(x); }},
        {"overlap",
         [&](const json::Value& x) {
             if (x.is_null())
                 o.overlap.reset();
             else
                 o.overlap = simulation::read_dims(x);
         },
         true},
        {"n_best", [&](const json::Value& x) { o.n_best = json::read_unsigned(x); }},
        {"data_weight", [&](const json::Value& x) { o.data_weight = read_plain_number(x); }},
        {"soft_weight", [&](const json::Value& x) { o.soft_weight = read_plain_number(x); }},
        {"secondary_weight", [&](const json::Value& x) { o.secondary_weight = read_plain_number(x); }},
        {"categorical", [&](const json::Value& x) { v.categorical = json::read_bool(x); }},
        {"ti_dims", [&](const json::Value& x) { v.ti_dims = simulation::read_dims(x); }},
        {"secondary", [&](const json::Value& x) { v.secondary = json::read_optional_string(x); }, true},
        {"data",
         [&](const json::Value& x) {
             if (x.is_null())
                 v.hard.reset();
             else
                 v.hard = read_data(x);
         },
         true},
    };
    json::read_record(object, {"struct ImageQuilting", "struct ImageQuilting", false}, fields);
    return v;
}

void ImageQuiltingState::read_fitted(Value& v, const StateColumns& columns) {
    auto ti = columns.find("ti");
    if (ti == columns.end()) raise_invalid("missing column ti");
    // The column carries neither its shape nor its kind; both come from the record read earlier.
    v.image = std::make_shared<const TrainingImage>(load_stored_training_image(v.ti_dims, ti->second, v.categorical, "ti"));
    // The name in the record decides whether the column is needed. A name without its column is
    // refused, and a column without a name is ignored.
    if (v.secondary) {
        auto sec = columns.find("secondary");
        if (sec == columns.end()) raise_invalid("missing column secondary");
        // The secondary variable shares the grid of the training image and is loaded as
        // continuous, even when the training image is categorical.
        v.secondary_image =
            std::make_shared<const TrainingImage>(load_stored_training_image(v.ti_dims, sec->second, false, "secondary"));
    }
}

void ImageQuiltingState::check(const Value& v) {
    simulation::check_quilting_options(v.options);
    // A damaged `data` member must not pair a value with a location that is not there.
    if (v.hard) check_value_count(v.hard->points.size(), v.hard->values.size(), "data");
}

}  // namespace orvanta::py::sim
