/*
 * Fits all four models to the same generated rows and checks that the wrapper gives what each
 * model's own function gives. It then maps the factors back and compares them with the starting
 * rows.
 */
#include "orvanta/transforms/decorrelation.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::transforms {
namespace {

// The columns share the term a, so there is correlation to remove, and the formulas make the data
// identical on each run.
Rows sample_rows() {
    Rows rows;
    for (int i = 0; i < 40; ++i) {
        const double a = std::sin(0.7 * i) + 0.05 * i, b = std::cos(1.3 * i);
        rows.push_back({a, 0.6 * a + 0.4 * b, b * b + 0.2 * a});
    }
    return rows;
}

// Each variant maps rows as its own engine does, and back to the rows.
TEST(Decorrelation, DispatchesToEachModelAndInverts) {
    const Rows rows = sample_rows();
    std::vector<Point3> coords;
    // Places the 40 rows on an 8 × 5 grid of unit spacing, as only the Maf fit needs positions.
    for (int i = 0; i < 40; ++i) coords.push_back({static_cast<double>(i % 8), static_cast<double>(i / 8), 0.0});
    const Pca pca = fit_pca(rows, std::nullopt, false);
    const Maf maf = fit_maf(rows, coords, 1.0, 0.5);
    const StepwiseConditional sw = fit_stepwise_conditional(rows, std::nullopt, 3);
    const Ppmt pp = fit_ppmt(rows, std::nullopt, PpmtParams{5, 10, 1, true});
    const std::pair<Decorrelation, Rows> cases[] = {
        {{pca}, linear_transform_rows(pca.map, rows)},
        {{maf}, linear_transform_rows(maf.map, rows)},
        {{sw}, stepwise_transform_rows(sw, rows)},
        {{pp}, ppmt_transform_rows(pp, rows)},
    };
    for (const auto& [d, expected] : cases) {
        const Rows factors = d.transform(rows);
        // Exact equality is fair because both sides run the same function on the same input; only
        // the round trip needs a tolerance.
        EXPECT_EQ(factors, expected) << d.model.index();
        const Rows back = d.inverse_transform(factors);
        ASSERT_EQ(back.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-6) << d.model.index();
    }
}

}  // namespace
}  // namespace orvanta::transforms
