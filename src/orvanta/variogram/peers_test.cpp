// Model values and experimental variograms against gstools and scikit-gstat (fixtures written by
// tests/tools/make_variogram_fixtures.py).

#include <gtest/gtest.h>

#include "orvanta/json/read.hpp"
#include "orvanta/variogram/experimental.hpp"
#include "orvanta/variogram/model.hpp"
#include "orvanta/variogram/test_support.hpp"

namespace orvanta::variogram {
namespace {

using testing::load_fixture;
using testing::relative_close;

// Finds the kind by comparing the name with that of each enum value, so ModelKind must run without
// gaps from 0 to kModelKindCount - 1. The parameter is stored for whichever kind matches,
// including kinds that take no shape parameter.
Model model_named(const std::string& name, double parameter) {
    for (int k = 0; k < kModelKindCount; ++k)
        if (model_kind_name(static_cast<ModelKind>(k)) == name)
            return Model{static_cast<ModelKind>(k), parameter};
    // Throwing makes a misspelt fixture name fail the test instead of comparing against the wrong
    // model.
    throw std::runtime_error("unknown model " + name);
}

TEST(Peers, ModelValuesMatchGstoolsAndScikitGstat) {
    json::Value cases = load_fixture("models.json");
    // Guards against a truncated fixture: with no cases the loop below would pass without
    // comparing anything.
    ASSERT_GE(cases.items().size(), 30u);
    for (const json::Value& c : cases.items()) {
        Model m = model_named(c.find("model")->as_string(), json::read_number(*c.find("parameter")));
        Variogram v = Variogram::single_structure(m, json::read_number(*c.find("sill")),
                                                  json::read_number(*c.find("range")));
        auto lags = json::read_number_list(*c.find("lags"));
        auto gammas = json::read_number_list(*c.find("gammas"));
        // Both lists are read by the same index, so a case needs one expected gamma for each lag.
        for (std::size_t i = 0; i < lags.size(); ++i)
            EXPECT_TRUE(relative_close(v.gamma_at_lag(lags[i]), gammas[i], 1e-12))
                << c.find("peer")->as_string() << " " << m.display() << " h=" << lags[i] << " got "
                << v.gamma_at_lag(lags[i]) << " want " << gammas[i];
    }
}

TEST(Peers, ExperimentalVariogramsMatchGstoolsAndScikitGstat) {
    json::Value cases = load_fixture("experimental.json");
    // The exact count makes a case dropped from the fixture, or one added to it, show up here.
    ASSERT_EQ(cases.items().size(), 5u);
    for (const json::Value& c : cases.items()) {
        std::vector<Point3> pts;
        for (const json::Value& p : c.find("points")->items()) {
            auto xyz = json::read_number_list(p);
            pts.push_back({xyz[0], xyz[1], xyz[2]});
        }
        auto values = json::read_number_list(*c.find("values"));
        Lags lags{json::read_number(*c.find("max_lag")), json::read_number(*c.find("lag_width"))};
        auto estimator = *estimator_from_name(c.find("estimator")->as_string());
        std::optional<Direction> dir;
        // The key has to be present in each case: JSON null, not absence, stands for no direction,
        // and then `dir` stays empty.
        if (const json::Value* d = c.find("direction"); !d->is_null())
            dir = Direction{json::read_number(*d->find("bandwidth")), json::read_number(*d->find("azimuth")),
                            json::read_number(*d->find("dip")), json::read_number(*d->find("tolerance"))};
        ExperimentalVariogram ev =
            collect_empirical_variogram_pairs(Locations::at_points(pts), values, lags, estimator, dir, false);
        // Counts come back from the fixture as doubles, which is why the pair counts are cast
        // before the comparison below. Whole numbers of this kind are exact in a double up to
        // 2^53.
        auto counts = json::read_number_list(*c.find("counts"));
        auto gammas = json::read_number_list(*c.find("gammas"));
        const std::string peer = c.find("peer")->as_string();
        // Stops the test on a mismatch, because the loop indexes the computed classes with the
        // fixture's length.
        ASSERT_EQ(ev.counts.size(), counts.size()) << peer;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            EXPECT_EQ(static_cast<double>(ev.counts[k]), counts[k]) << peer << " class " << k;
            EXPECT_TRUE(relative_close(ev.gammas[k], gammas[k], 1e-12))
                << peer << " class " << k << " got " << ev.gammas[k] << " want " << gammas[k];
            // The lag of a class is its midpoint, not the mean distance of its pairs: with a width
            // of 10, class 0 sits at 5 and class 2 at 25. The comparison is exact, so a formula
            // that rounds differently would fail.
            EXPECT_EQ(ev.lags[k], (k + 0.5) * lags.lag_width);
        }
    }
}

}  // namespace
}  // namespace orvanta::variogram
