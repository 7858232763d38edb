/*
 * Pins down the exponential model, the experimental transition table and the JSON forms, by value
 * and by full error text. Bad inputs run through a helper that turns a thrown Error into its
 * message, so refusals can be compared as strings. Several inputs break more than one rule on
 * purpose, which also fixes the order of the checks. The persistence test covers
 * coregionalizations as well as transiograms.
 */
#include "orvanta/variogram/transiogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orvanta/variogram/error.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::variogram {
namespace {

// Catches only Error and its subclasses; another exception type escapes and fails the test. The
// marker returned at the end makes a missing refusal show up as a text mismatch.
std::string transiogram_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Transiogram, ModelChecksAndMatrix) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The first case breaks two rules, an empty list and a zero range, and expects the message
    // about the list, so that check must stay first.
    struct Case {
        std::vector<double> p;
        double range;
        const char* error;
    } cases[] = {
        {{}, 0, "invalid parameters: no categories"},
        {{0.5, 0.5}, 0, "invalid parameters: range must be positive"},
        {{0.5, 0.5}, nan, "invalid parameters: range must be positive"},
        {{0.3, 0.3, 0.3}, 10, "invalid parameters: proportions must sum to 1 (got 0.8999999999999999)"},
        {{1.0, 1.0}, 10, "invalid parameters: proportions must sum to 1 (got 2)"},
        {{0.5, nan}, 10, "invalid parameters: proportions must sum to 1 (got NaN)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transiogram_error_of([&] { Transiogram::make(c.p, c.range); }), c.error);
    // The sum is 0.9995, off by 0.0005 and so inside the tolerance of 0.001.
    EXPECT_NO_THROW(Transiogram::make({0.3, 0.3, 0.3995}, 10));
    Transiogram t = Transiogram::make({0.2, 0.5, 0.3}, 10);
    // Exact equality holds because exp(0) is exactly 1, which makes the off-diagonal factor 1 - e
    // exactly zero.
    EXPECT_EQ(t.matrix(0), (Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // A lag of one range leaves e = exp(-1), about 0.368, so the two entries checked are about
    // 0.316 and 0.558.
    Rows m = t.matrix(10);
    const double e = std::exp(-1.0);
    EXPECT_DOUBLE_EQ(m[0][1], (1 - e) * 0.5);
    EXPECT_DOUBLE_EQ(m[2][2], e * 0.7 + 0.3);
    // At a thousand ranges the exponential underflows to zero and the starting category no longer
    // matters: each row becomes the proportions.
    Rows far = t.matrix(1e4);
    for (const auto& row : far)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(row[j], t.proportions()[j], 1e-12);
    // Lags that give no probabilities: below zero, infinite, not a number.
    for (double h : {nan, -5.0, -1e-300, inf, -inf})
        EXPECT_EQ(transiogram_error_of([&] { t.matrix(h); }),
                  "invalid parameters: transiogram lag must be finite and >= 0")
            << h;
    // Negative zero compares equal to zero, so it must pass the lag check.
    EXPECT_EQ(t.matrix(-0.0), t.matrix(0));
}

TEST(Transiogram, ExperimentalCounts) {
    std::vector<Point3> two{{0, 0, 0}, {1.5, 0, 0}};
    // Max lag 2 and width 1 make two classes. The distance 1.5 falls in the second, centred at
    // 1.5, and the empty first class is not reported.
    TransitionTable tt = transition_probabilities(two, std::vector<std::uint64_t>{0, 1}, 2, 2, 1);
    EXPECT_EQ(tt.lags, std::vector<double>{1.5});
    EXPECT_EQ(tt.counts, std::vector<std::uint64_t>{1});
    EXPECT_EQ(tt.probs[0], (Rows{{0, 1}, {1, 0}}));
    // One category; a pair at exactly max_lag counts in the last class; coincident samples never count.
    std::vector<Point3> line{{0, 0, 0}, {2, 0, 0}, {2, 0, 0}};
    // Two pairs lie at distance 2 and are capped into the second class; the third pair is
    // coincident. Each counted pair adds 2 to category 1, giving 4 / 4 = 1, while unused
    // categories 0 and 2 keep zero rows.
    TransitionTable one = transition_probabilities(line, std::vector<std::uint64_t>{1, 1, 1}, 3, 2, 1);
    EXPECT_EQ(one.lags, std::vector<double>{1.5});
    EXPECT_EQ(one.counts, std::vector<std::uint64_t>{2});
    EXPECT_EQ(one.probs[0], (Rows{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}));
    // A width above max_lag still gives one class, and its centre, 0.5 * 4 = 2, lies beyond
    // max_lag.
    TransitionTable small = transition_probabilities(two, std::vector<std::uint64_t>{0, 1}, 2, 1.7, 4);
    EXPECT_EQ(small.lags, std::vector<double>{2});
    struct Case {
        std::vector<std::uint64_t> codes;
        std::uint64_t C;
        double max_lag, width;
        const char* error;
    } cases[] = {
        {{0}, 2, 2, 1, "insufficient data: locations and categories length mismatch"},
        {{0, 1}, 0, 2, 1, "invalid parameters: invalid transiogram parameters"},
        {{0, 1}, 2, std::nan(""), 1, "invalid parameters: invalid transiogram parameters"},
        // An infinite width would report every pair at a lag of infinity.
        {{0, 1}, 2, 30, HUGE_VAL, "invalid parameters: invalid transiogram parameters"},
        {{0, 5}, 2, 2, 1, "invalid parameters: category label 5 ≥ n_categories 2"},
        {{0, 1},
         2,
         1e12,
         1,
         "invalid parameters: transiogram table of 1000000000000 lag classes x 2 categories is too large; at "
         "most 67108864 entries"},
        {{0, 1},
         std::uint64_t{1} << 40,
         2,
         1,
         "invalid parameters: transiogram table of 2 lag classes x 1099511627776 categories is too large; at "
         "most 67108864 entries"},
    };
    // The last two cases reach the size limit differently: 1e12 classes x 4 is merely too large,
    // while 2^40 squared overflows 64 bits and would wrap to zero without the overflow check.
    for (const Case& c : cases)
        EXPECT_EQ(
            transiogram_error_of([&] { transition_probabilities(two, c.codes, c.C, c.max_lag, c.width); }),
            c.error);
}

TEST(Transiogram, PersistedFormsOfTransiogramAndCoregionalization) {
    Transiogram t = Transiogram::make({0.25, 0.75}, 30);
    std::string out;
    json::Writer w(out);
    serialize_transiogram(t, w);
    // The text is compared exactly, so field order and the ".0" on whole numbers are part of the
    // format.
    EXPECT_EQ(out, R"({"proportions":[0.25,0.75],"range":30.0})");
    EXPECT_EQ(deserialize_transiogram(json::parse(out)), t);
    EXPECT_EQ(transiogram_error_of(
                  [&] { deserialize_transiogram(json::parse(R"({"proportions":[0.2],"range":1})")); }),
              "invalid parameters: proportions must sum to 1 (got 0.2000)");
    // The fields are in the right order, yet an array is refused: this record must be an object,
    // unlike the coregionalization below.
    EXPECT_EQ(transiogram_error_of([&] { deserialize_transiogram(json::parse("[[1],1]")); }),
              "invalid type: sequence, expected struct Unchecked");

    Coregionalization c =
        Coregionalization::make({{0.1, 0}, {0, 0.2}}, {{Model::matern(1.5), 40, {{1, 0.5}, {0.5, 1}}}})
            .with_anisotropy(Anisotropy::make(10, 0, 0, 1, 0.5, 1));
    out.clear();
    json::Writer w2(out);
    serialize_coregionalization(c, w2);
    EXPECT_EQ(
        out,
        R"({"nvar":2,"nugget":[[0.1,0.0],[0.0,0.2]],"structures":[{"model":{"Matern":{"order":1.5}},)"
        R"("range":40.0,"sills":[[1.0,0.5],[0.5,1.0]]}],"anisotropy":{"azimuth":10.0,"dip":0.0,"rake":0.0,)"
        R"("major":1.0,"semi":0.5,"minor":1.0}})");
    // The round trip relies on operator==, so nugget, structures and anisotropy must survive both
    // directions.
    EXPECT_EQ(deserialize_coregionalization(json::parse(out)), c);
    EXPECT_EQ(transiogram_error_of([&] {
                  deserialize_coregionalization(json::parse(R"({"nvar":3,"nugget":[[1]],"structures":[]})"));
              }),
              "invalid parameters: nvar 3 but a 1-row nugget");
    // The record's own checks come before those of the structures' shape parameters.
    const char* bad_order = R"({"nvar":NVAR,"nugget":[[1]],"structures":[{"model":{"Matern":{"order":0.1}},)"
                            R"("range":1,"sills":SILLS}]})";
    // Fills the two placeholders; 4 and 5 are their lengths. The Matern order stays at 0.1, which
    // is refused, so the message received shows which check ran first.
    auto coreg_text = [&](const char* nvar, const char* sills) {
        std::string t = bad_order;
        t.replace(t.find("NVAR"), 4, nvar);
        t.replace(t.find("SILLS"), 5, sills);
        return t;
    };
    EXPECT_EQ(
        transiogram_error_of([&] { deserialize_coregionalization(json::parse(coreg_text("2", "[[1]]"))); }),
        "invalid parameters: nvar 2 but a 1-row nugget");
    // With nvar now matching, the sills are judged next. The only eigenvalue of a 1 x 1 matrix is
    // its entry, here -1.
    EXPECT_EQ(
        transiogram_error_of([&] { deserialize_coregionalization(json::parse(coreg_text("1", "[[-1]]"))); }),
        "invalid parameters: structure 0 sills is not positive semi-definite: smallest eigenvalue -1.000");
    // Only with the count and the sills both valid does the bad order surface.
    EXPECT_EQ(
        transiogram_error_of([&] { deserialize_coregionalization(json::parse(coreg_text("1", "[[1]]"))); }),
        "invalid parameters: Matern order must be finite and greater than 0.25, got 0.1");
    // The outer array is read by position as nvar, nugget and structures. The refusal comes from
    // the inner structure, which has a model and a range but no sills, and the message names its
    // path.
    EXPECT_EQ(transiogram_error_of([&] {
                  deserialize_coregionalization(json::parse(R"([1,[[1]],[[{"Matern":{"order":1}},1]]])"));
              }),
              "invalid length 2, expected struct CoregStructure with 3 elements in field `structures[0]`");
    // The negative count fails while the field is being read, before it can be compared with the
    // empty nugget.
    EXPECT_EQ(transiogram_error_of([&] {
                  deserialize_coregionalization(json::parse(R"({"nvar":-1,"nugget":[],"structures":[]})"));
              }),
              "invalid value: integer `-1`, expected usize in field `nvar`");
}

}  // namespace
}  // namespace orvanta::variogram
