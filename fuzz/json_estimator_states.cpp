// The parameter records of the saved kriging variants, distribution estimators, their summaries and
// the local anisotropy field, chosen by the text's "type" as the classes' restore does.
#include "record.hpp"
#include "orvanta/estimation/persist/indicator_form.hpp"
#include "orvanta/estimation/persist/variant_form.hpp"

using namespace orvanta;
namespace ep = orvanta::estimation::persist;

namespace {

// Passes `read` to fuzz::record unchanged and wraps `write_fields`, which is called between
// begin_object and end_object, so a branch below names only its reader and its fields function.
// The record parameter is `const auto&`, which lets one wrapper serve every record type.
template <class Read, class WriteFields>
void fields_record(const std::uint8_t* data, std::size_t size, Read read, WriteFields write_fields) {
    fuzz::record(data, size, read, [&](const auto& p, json::Writer& w) {
        w.begin_object();
        write_fields(p, w);
        w.end_object();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The type is taken from the whole input, and the same bytes then go to the chosen reader: no
    // selector byte is cut off, so a plain saved text works as an input.
    const std::string type = fuzz::stored_type(std::string_view(reinterpret_cast<const char*>(data), size));
    // Names are compared exactly, case included: "Cokriging" reaches deserialize_cokriging, while
    // "cokriging" matches no name and falls through to the last branch.
    if (type == "DisjunctiveKriging") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_disjunctive(v, m); },
            ep::serialize_disjunctive_fields);
    } else if (type == "Cokriging") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_cokriging(v, m); },
            ep::serialize_cokriging_fields);
    } else if (type == "MultipleIndicatorKriging") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_indicator_kriging(v, m); },
            ep::serialize_indicator_kriging_fields);
    } else if (type == "MultigaussianKriging") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_multigaussian_kriging(v, m); },
            ep::serialize_multigaussian_kriging_fields);
    } else if (type == "CategoricalIndicatorKriging") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_categorical_kriging(v, m); },
            ep::serialize_categorical_kriging_fields);
    } else if (type == "IndicatorSummary") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_indicator_summary(v, m); },
            ep::serialize_indicator_summary_fields);
    } else if (type == "CategoricalIndicatorSummary") {
        fields_record(
            data, size, [](const json::Value& v, json::Mode m) { return ep::deserialize_categorical_summary(v, m); },
            ep::serialize_categorical_summary_fields);
    } else {
        // Any other text is read as a local anisotropy field's state, which has no members.
        fuzz::record(
            data, size, [](const json::Value& v, json::Mode) { return ep::deserialize_local_anisotropy_state(v); },
            [](const estimation::LocalAnisotropy&, json::Writer& w) {
                // Nothing is taken from the value: whatever was read, the written form is the
                // empty object {}.
                w.begin_object();
                w.end_object();
            });
    }
    return 0;
}
