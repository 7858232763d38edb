#include "orvanta/estimation/persist/variant_form.hpp"

#include <gtest/gtest.h>

#include "orvanta/json/error.hpp"

namespace orvanta::estimation::persist {
namespace {

using json::Value;
using variogram::Model;
using variogram::ModelKind;

std::string read_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "<no error>";
}

Search plain_search() {
    Search s;
    s.min_samples = 1;
    s.max_samples = 16;
    s.radius = 100;
    return s;
}

template <class F>
std::string text_of(F write) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write(w);
    w.end_object();
    return out;
}

TEST(VariantForms, CokrigingRoundTripAndKinds) {
    const CokrigingParams p{
        variogram::Coregionalization::make({{0.1, 0.0}, {0.0, 0.2}},
                                           {{Model::of(ModelKind::Spherical), 40, {{0.9, 0.5}, {0.5, 0.8}}}}),
        plain_search(), CoKind::simple_about({1.5, -2}), std::string("g/t")};
    const std::string text = text_of([&](json::Writer& w) { serialize_cokriging_fields(p, w); });
    EXPECT_NE(text.find(R"("kind":{"Simple":{"means":[1.5,-2.0]}},"unit":"g/t")"), std::string::npos) << text;
    const CokrigingParams back = deserialize_cokriging(json::parse(text));
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_cokriging_fields(back, w); }), text);

    EXPECT_FALSE(deserialize_cokind(json::parse(R"("Ordinary")")).simple);
    EXPECT_EQ(read_error([] { deserialize_cokind(json::parse(R"("Simple")")); }),
              "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(read_error([] { deserialize_cokind(json::parse(R"("Universal")")); }),
              "unknown variant `Universal`, expected `Simple` or `Ordinary`");
    EXPECT_EQ(read_error([] { deserialize_cokind(json::parse(R"({"Simple":{"other":1}})")); }),
              "missing field `means`");
    EXPECT_EQ(read_error([] { deserialize_cokriging(json::parse("[1, 2]")); }),
              "invalid type: integer `1`, expected struct Unchecked");
}

TEST(VariantForms, DisjunctiveRoundTripAndShapes) {
    DisjunctiveParams p;
    p.anamorphosis.coefficients = {1.0, -0.5, 0.1};
    p.anamorphosis.y_min = -3, p.anamorphosis.y_max = 3, p.anamorphosis.z_min = 0, p.anamorphosis.z_max = 4;
    p.variogram = variogram::Variogram(0.1, {{Model::of(ModelKind::Spherical), 0.9, 50.0}});
    p.search = plain_search();
    p.order = 7;
    const std::string text = text_of([&](json::Writer& w) { serialize_disjunctive_fields(p, w); });
    EXPECT_EQ(text.rfind(R"({"engine":{"anam":)", 0), 0u) << text;
    EXPECT_EQ(text.find("unit"), std::string::npos);
    const DisjunctiveParams back = deserialize_disjunctive(json::parse(text));
    EXPECT_EQ(back.order, 7u);
    EXPECT_EQ(back.anamorphosis.coefficients, p.anamorphosis.coefficients);
    EXPECT_EQ(text_of([&](json::Writer& w) { serialize_disjunctive_fields(back, w); }), text);
    EXPECT_EQ(read_error([] { deserialize_disjunctive(json::parse(R"({"engine":[]})")); }),
              "invalid length 0, expected struct DisjunctiveKriging with 1 element");
    EXPECT_EQ(read_error([] { deserialize_disjunctive(json::parse(R"({"variogram":null})")); }),
              "invalid type: null, expected struct Variogram");
}

TEST(VariantForms, EmptyFormOfLocalAnisotropy) {
    EXPECT_EQ(deserialize_local_anisotropy_state(json::parse(R"({"anything":[1,2]})")).size(), 0u);
    EXPECT_EQ(deserialize_local_anisotropy_state(json::parse("[]")).size(), 0u);
    EXPECT_EQ(read_error([] { deserialize_local_anisotropy_state(json::parse("[1]")); }),
              "invalid length 1, expected fewer elements in array");
    EXPECT_EQ(read_error([] { deserialize_local_anisotropy_state(json::parse(R"("x")")); }),
              "invalid type: string \"x\", expected struct Empty");
}

}  // namespace
}  // namespace orvanta::estimation::persist
