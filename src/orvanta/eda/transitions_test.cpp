/*
 * Checks the transition counts on three samples, few enough to list every pair by hand, and then
 * the message of each refused argument. The counting cases use two classes, so every expected list
 * reads 0 to 0, 0 to 1, 1 to 0, 1 to 1.
 */
#include "orvanta/eda/transitions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kTransitionsNaN = std::numeric_limits<double>::quiet_NaN();

// Needs an EdaError with exactly this text after the prefix; returning without an error is a
// failure too.
template <class F>
void transitions_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

// Reduces the records to their counts, and checks on the way that they come in row-major order.
// The factor 2 ties it to tables with k = 2.
std::vector<std::uint64_t> counts(const std::vector<TransitionCount>& t) {
    std::vector<std::uint64_t> out;
    for (std::size_t e = 0; e < t.size(); ++e) {
        EXPECT_EQ(t[e].from * 2 + t[e].to, e);
        out.push_back(t[e].count);
    }
    return out;
}

TEST(TransitionMatrix, LagWindowAndOrder) {
    using V = std::vector<std::uint64_t>;
    const std::vector<std::uint32_t> classes{0, 1, 1}, one_hole{4, 4, 4};
    // At tolerance 0 only the steps from 0 to 1 and from 1 to 2 match, giving one 0 to 1 and one 1
    // to 1.
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{0, 1, 2}, classes, one_hole, 2, 1, 0)),
              (V{0, 1, 0, 1}));
    // The windows are now [0, 2], [1, 3] and [2, 4]. The first sample reaches both others, the
    // second only the third, and none is paired with itself.
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{0, 1, 2}, classes, one_hole, 2, 1, 1)),
              (V{0, 2, 0, 1}));
    // Input order within a hole does not matter; other holes never pair.
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{2, 0, 1}, std::vector<std::uint32_t>{1, 0, 1},
                                                one_hole, 2, 1, 0)),
              (V{0, 1, 0, 1}));
    // Each sample is alone in its hole, so nothing can pair although the depths would fit.
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{0, 1, 2}, classes,
                                                std::vector<std::uint32_t>{1, 2, 3}, 2, 1, 0)),
              (V{0, 0, 0, 0}));
    // Infinite lag and tolerance give a window from inf - inf: no depth lies in it.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{0, 1, 2}, classes, one_hole, 2, kInf, kInf)),
              (V{0, 0, 0, 0}));
    // With a finite lag the window covers every depth, so all six ordered pairs of different
    // samples count, including those that go upwards.
    EXPECT_EQ(counts(category_transition_matrix(std::vector<double>{0, 1, 2}, classes, one_hole, 2, 1, kInf)),
              (V{0, 2, 2, 2}));
}

TEST(TransitionMatrix, Errors) {
    const std::vector<double> d{0, 1, 2};
    const std::vector<std::uint32_t> c{0, 1, 1}, h{0, 0, 0};
    transitions_expect_invalid(
        [&] {
            category_transition_matrix(d, std::vector<std::uint32_t>{0, 1}, h, 2, 1, 0);
        },
        "expected 3 categories and holes");
    transitions_expect_invalid([&] { category_transition_matrix(d, c, h, 0, 1, 0); }, "k must be positive");
    // The square of this k does not fit 64 bits, so the limit must be tested on k itself.
    transitions_expect_invalid([&] { category_transition_matrix(d, c, h, std::uint64_t{1} << 33, 1, 0); },
                               "k must be at most 10000 classes for a k x k table");
    // The init-captures give the lambda its own names for the structured bindings, which some
    // compilers do not let it capture directly.
    for (auto [lag, tol] : {std::pair{0.0, 0.0}, {-1.0, 0.0}, {1.0, -1.0}, {1.0, kTransitionsNaN}})
        transitions_expect_invalid([&, &lag = lag, &tol = tol] { category_transition_matrix(d, c, h, 2, lag, tol); },
                                   "lag must be positive and tolerance >= 0");
    transitions_expect_invalid(
        [&] {
            category_transition_matrix(std::vector<double>{0, kTransitionsNaN, 2}, c, h, 2, 1, 0);
        },
        "depth must be finite");
    transitions_expect_invalid(
        [&] {
            // With k = 3 the code 3 is the smallest one out of range.
            category_transition_matrix(d, std::vector<std::uint32_t>{0, 3, 1}, h, 3, 1, 0);
        },
        "classes must be codes 0 to 2");
}

}  // namespace
}  // namespace orvanta::eda
