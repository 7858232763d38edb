/*
 * Compares the Fourier code with plain sums written out in the tests. The transform is checked
 * against its defining sum and a round trip, and the overlap errors against direct(), which visits
 * every template cell at every position. Random inputs come from generators with fixed seeds, and
 * missing cells, zero weights and unknown categories are mixed in to reach the special cases.
 */
#include "orvanta/simulation/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "orvanta/base/random.hpp"

namespace orvanta::simulation {
namespace {

// In the first case 100 + 16 - 1 = 115 grows to 120, while 64 and 108 are already products of 2, 3
// and 5. The second case asks for the same axes in another order. The third covers 7, which grows
// to 8, and an axis where both sizes are 0, which gives 1.
TEST(Fft, PaddedShapes) {
    struct Case {
        Shape3 sizes, extents;
        std::array<std::size_t, 3> order;
        Shape3 want;
    };
    const Case cases[] = {
        {{100, 64, 97}, {16, 1, 12}, {0, 1, 2}, {120, 64, 108}},
        {{100, 64, 97}, {16, 1, 12}, {2, 0, 1}, {108, 120, 64}},
        {{1, 7, 0}, {1, 1, 0}, {0, 1, 2}, {1, 8, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_fft_padded_shape(c.order, c.sizes, c.extents), c.want);
}

TEST(Fft, ThreeDimensionalTransformIsTheDirectSum) {
    // A 3 x 4 x 5 grid (no padding needed: 3, 4 and 5 are smooth) against the defining sum.
    const FftPlans plans = make_fft_plans({3, 4, 5}, {1, 1, 1});
    ASSERT_EQ(plans.shape, (Shape3{3, 4, 5}));
    random::Rng g(1);
    std::vector<Complex> x(60), scratch;
    for (auto& v : x) v = {g.standard_normal(), g.standard_normal()};
    std::vector<Complex> y = x;
    fft3_in_place(plans, false, y, scratch);
    for (std::size_t k = 0; k < 60; ++k) {
        // Splits a flat x-fastest index into coordinates: 59 becomes (2, 3, 4), the last cell.
        const std::size_t u = k % 3, v = (k / 3) % 4, w = k / 12;
        Complex s{};
        for (std::size_t i = 0; i < 60; ++i) {
            const std::size_t a = i % 3, b = (i / 3) % 4, c = i / 12;
            // The forward transform has a negative exponent; a flipped sign would show here,
            // though the round trip below would still pass.
            const double ph =
                -2 * std::numbers::pi * (double(u * a) / 3 + double(v * b) / 4 + double(w * c) / 5);
            s += x[i] * Complex(std::cos(ph), std::sin(ph));
        }
        EXPECT_NEAR(std::abs(y[k] - s), 0.0, 1e-12) << k;
    }
    fft3_in_place(plans, true, y, scratch);
    // Neither direction is normalised, so the round trip returns 60 times the input.
    for (std::size_t i = 0; i < 60; ++i) EXPECT_NEAR(std::abs(y[i] / 60.0 - x[i]), 0.0, 1e-13);
}

// Direct overlap errors, as the correlation is defined.
std::vector<double> direct(const std::vector<float>& img, Shape3 n, const std::vector<float>& t,
                           const std::vector<double>& w, Shape3 m, double scale, bool categorical) {
    std::vector<double> out;
    // Comparing z + m with n avoids an unsigned subtraction, so an oversized template simply
    // yields no position. Positions come out x fastest, in the same order as from
    // fft_overlap_errors.
    for (std::size_t z = 0; z + m[2] <= n[2]; ++z)
        for (std::size_t y = 0; y + m[1] <= n[1]; ++y)
            for (std::size_t x = 0; x + m[0] <= n[0]; ++x) {
                double e = 0;
                for (std::size_t k = 0; k < m[2]; ++k)
                    for (std::size_t j = 0; j < m[1]; ++j)
                        for (std::size_t i = 0; i < m[0]; ++i) {
                            const std::size_t ti = i + m[0] * (j + m[1] * k);
                            if (std::isnan(t[ti]) || !(w[ti] > 0)) continue;
                            const float v = img[(x + i) + n[0] * ((y + j) + n[1] * (z + k))];
                            if (categorical)
                                e += (std::isnan(v) || v != t[ti]) ? w[ti] : 0.0;
                            else
                                e += std::isnan(v)
                                         ? w[ti]
                                         : scale * scale * w[ti] * (double(v) - t[ti]) * (double(v) - t[ti]);
                        }
                out.push_back(e);
            }
    return out;
}

// Checks one continuous variable alone, then together with a categorical one, and finally the two
// extremes of no usable cell and a single position.
TEST(Fft, OverlapErrorsMatchTheDirectSum) {
    const Shape3 n{9, 7, 3}, m{3, 2, 2};
    random::Rng g(5);
    std::vector<float> cont(9 * 7 * 3), cat(9 * 7 * 3);
    // The shift by 3 keeps the values away from zero, so that an error in the centring would show.
    for (auto& v : cont) v = g.below(10) == 0 ? NAN : static_cast<float>(g.standard_normal() + 3);
    for (auto& v : cat) v = g.below(10) == 0 ? NAN : static_cast<float>(g.below(3));
    std::vector<float> tc(12), tk(12);
    std::vector<double> w(12);
    for (std::size_t i = 0; i < 12; ++i) {
        // Cell 4 has no template value and cell 2 below has no weight; both must drop out of the
        // sum.
        tc[i] = i == 4 ? NAN : static_cast<float>(g.standard_normal() + 3);
        tk[i] = static_cast<float>(i == 7 ? 5 : g.below(3));  // 5: beyond every image category
        w[i] = i == 2 ? 0.0 : 0.5 + g.unit53();
    }
    const FftPlans plans = make_fft_plans(n, m);
    const std::vector<TrainingVariable> vars{{cont, false}, {cat, true}};
    const auto spectra = training_image_spectra(vars, plans, n);
    EXPECT_EQ(spectra[1].categories, 3u);
    FftScratch scratch;
    const std::vector<TemplateEntry> one{{tc, w, 1.5, 0}};
    const auto ec = fft_overlap_errors(spectra, plans, n, m, one, scratch);
    const auto dc = direct(cont, n, tc, w, m, 1.5, false);
    // Positions per axis are 9 - 3 + 1, 7 - 2 + 1 and 3 - 2 + 1.
    ASSERT_EQ(ec.size(), 7u * 6 * 2);
    for (std::size_t i = 0; i < ec.size(); ++i) EXPECT_NEAR(ec[i], dc[i], 1e-9) << i;
    const std::vector<TemplateEntry> both{{tc, w, 1.5, 0}, {tk, w, 1.0, 1}};
    // The scratch from the previous call is reused on purpose: leftovers from it would spoil these
    // sums.
    const auto eb = fft_overlap_errors(spectra, plans, n, m, both, scratch);
    const auto dk = direct(cat, n, tk, w, m, 1.0, true);
    // Errors of several entries add up, so the joint result is the sum of the two direct ones.
    for (std::size_t i = 0; i < eb.size(); ++i) EXPECT_NEAR(eb[i], dc[i] + dk[i], 1e-9) << i;

    // No usable cell: every error 0. A template as large as the image: one position.
    const std::vector<double> zero(12, 0.0);
    const std::vector<TemplateEntry> none{{tc, zero, 1.0, 0}};
    for (double e : fft_overlap_errors(spectra, plans, n, m, none, scratch)) EXPECT_NEAR(e, 0.0, 1e-12);
    const FftPlans whole = make_fft_plans(n, n);
    const auto ws = training_image_spectra(vars, whole, n);
    std::vector<double> ones(cont.size(), 1.0);
    // The image serves as its own template: its missing cells are skipped and the others match
    // exactly, so the expected error is 0.
    const std::vector<TemplateEntry> all{{cont, ones, 1.0, 0}};
    const auto e1 = fft_overlap_errors(ws, whole, n, n, all, scratch);
    ASSERT_EQ(e1.size(), 1u);
    EXPECT_NEAR(e1[0], direct(cont, n, cont, ones, n, 1.0, false)[0], 1e-9);
}

// The third axis needs 1 + 1 - 1 = 1 cell, so its transform is skipped and only the layout
// rotation remains. The result must still agree with the direct sum.
TEST(Fft, FlatImagesSkipTheThirdAxis) {
    const Shape3 n{6, 5, 1}, m{2, 2, 1};
    const FftPlans plans = make_fft_plans(n, m);
    EXPECT_EQ(plans.shape[2], 1u);
    std::vector<float> img(30);
    for (std::size_t i = 0; i < 30; ++i) img[i] = static_cast<float>(i % 7);
    const std::vector<TrainingVariable> vars{{img, false}};
    const auto spectra = training_image_spectra(vars, plans, n);
    const std::vector<float> t{1, 2, 3, 4};
    const std::vector<double> w(4, 1.0);
    FftScratch scratch;
    const std::vector<TemplateEntry> e{{t, w, 1.0, 0}};
    const auto got = fft_overlap_errors(spectra, plans, n, m, e, scratch);
    const auto want = direct(img, n, t, w, m, 1.0, false);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
}

}  // namespace
}  // namespace orvanta::simulation
