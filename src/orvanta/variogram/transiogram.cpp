/*
 * Computes category transition probabilities from an exponential model, and counts observed ones
 * from located samples. Both factories run one check, so the list is non-empty and the range
 * positive before matrix uses them. The counting function works apart from the class: it
 * validates, tallies pairs by distance class, then divides the tallies into row probabilities.
 * Both computations share one limit on table entries, and refusals are thrown as VariogramError.
 */
#include "orvanta/variogram/transiogram.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

Transiogram Transiogram::checked(std::vector<double> proportions, double range, bool stored) {
    if (proportions.empty()) throw VariogramError::invalid_parameters("no categories");
    if (!(range > 0)) throw VariogramError::invalid_parameters("range must be positive");
    // Negative zero is the exact identity of addition, so a list of only -0.0 sums to -0.0, not
    // 0.0.
    double s = -0.0;
    for (double p : proportions) s += p;
    if (!(std::fabs(s - 1.0) <= 0.001)) {
        std::string sum = plain_number(s);
        // Only the wording depends on stored: make prints 0.8999999999999999 in full, a stored
        // record gives 0.9000.
        if (stored) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4f", s);
            sum = buf;
        }
        throw VariogramError::invalid_parameters("proportions must sum to 1 (got " + sum + ")");
    }
    Transiogram t;
    t.proportions_ = std::move(proportions);
    t.range_ = range;
    return t;
}

Transiogram Transiogram::make(std::vector<double> proportions, double range) {
    return checked(std::move(proportions), range, false);
}

Transiogram Transiogram::from_unchecked(std::vector<double> proportions, double range) {
    return checked(std::move(proportions), range, true);
}

Rows Transiogram::matrix(double h) const {
    // A negative lag gives entries outside [0, 1], an infinite one no matrix at all.
    if (!(h >= 0) || std::isinf(h)) throw VariogramError::invalid_parameters("transiogram lag must be finite and >= 0");
    const double e = std::exp(-h / range_);
    const std::size_t c = proportions_.size();
    // C x C entries, checked before anything is allocated.
    std::uint64_t entries = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(c), &entries) ||
        entries > kMaxTransitionEntries)
        throw VariogramError::invalid_parameters("transiogram matrix of " + std::to_string(c) +
                                                 " categories is too large; at most " +
                                                 std::to_string(kMaxTransitionEntries) + " entries");
    Rows m(c, std::vector<double>(c));
    // Rows sum to 1, up to rounding, when the proportions do. For 0.2, 0.5, 0.3 and a lag equal to
    // the range, e is about 0.368 and row 0 about 0.494, 0.316, 0.190.
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < c; ++j)
            m[i][j] = i == j ? e * (1.0 - proportions_[i]) + proportions_[i] : (1.0 - e) * proportions_[j];
    return m;
}

TransitionTable transition_probabilities(std::span<const Point3> points, std::span<const std::uint64_t> codes,
                                         std::uint64_t C, double max_lag, double lag_width) {
    if (points.size() != codes.size())
        throw VariogramError::insufficient_data("locations and categories length mismatch");
    // An infinite lag width puts every pair in one class centred at infinity.
    if (!(max_lag > 0) || C == 0 || !(lag_width > 0) || std::isinf(lag_width))
        throw VariogramError::invalid_parameters("invalid transiogram parameters");
    for (std::uint64_t c : codes)
        if (c >= C)
            throw VariogramError::invalid_parameters("category label " + std::to_string(c) +
                                                     " ≥ n_categories " + std::to_string(C));
    // 2 / 1 gives two classes, 1.7 / 4 gives one. Quotients from 2^64 up, infinity included, are
    // capped because converting them to an integer is undefined; the size check then refuses them.
    const double kq = std::ceil(max_lag / lag_width);
    std::uint64_t K = kq >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(kq < 1 ? 1 : kq);
    // K · C · C counters, checked before anything is allocated.
    std::uint64_t cc = 0, entries = 0;
    if (__builtin_mul_overflow(C, C, &cc) || __builtin_mul_overflow(cc, K, &entries) ||
        entries > kMaxTransitionEntries)
        throw VariogramError::invalid_parameters(
            "transiogram table of " + std::to_string(K) + " lag classes x " + std::to_string(C) +
            " categories is too large; at most " + std::to_string(kMaxTransitionEntries) + " entries");
    std::vector<std::uint64_t> pairs(K, 0), trans(K * cc, 0), total(K * C, 0);
    const std::size_t n = points.size();
    const double last = static_cast<double>(K - 1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = points[j][0] - points[i][0], dy = points[j][1] - points[i][1],
                         dz = points[j][2] - points[i][2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            // Coincident samples are skipped. A NaN passes this test and is dropped by the max_lag
            // comparison.
            if (d2 == 0) continue;
            const double d = std::sqrt(d2);
            // NaN distances (NaN coordinates) belong to no class.
            if (!(d <= max_lag)) continue;
            const double q = std::floor(d / lag_width);
            // The cap keeps a pair at exactly max_lag in the last class: with max_lag 2 and width
            // 1, distance 2 gives q = 2 but k = 1.
            const std::uint64_t k = q >= last ? K - 1 : static_cast<std::uint64_t>(q);
            const std::uint64_t a = codes[i], b = codes[j];
            // A pair has no direction, so it counts both ways; two samples of one category add 2
            // to the diagonal and 2 to its total. Totals therefore equal the row sums of trans.
            ++trans[k * cc + a * C + b];
            ++trans[k * cc + b * C + a];
            ++total[k * C + a];
            ++total[k * C + b];
            ++pairs[k];
        }
    TransitionTable t;
    t.n_categories = C;
    for (std::uint64_t k = 0; k < K; ++k) {
        // Empty classes are left out, so a position in lags, probs and counts is not the class
        // number.
        if (pairs[k] == 0) continue;
        t.lags.push_back((static_cast<double>(k) + 0.5) * lag_width);
        Rows m(C, std::vector<double>(C, 0.0));
        for (std::uint64_t i = 0; i < C; ++i) {
            const std::uint64_t tot = total[k * C + i];
            // A category absent from this class keeps a row of zeros, which avoids 0 / 0.
            if (tot == 0) continue;
            for (std::uint64_t j = 0; j < C; ++j)
                m[i][j] = static_cast<double>(trans[k * cc + i * C + j]) / static_cast<double>(tot);
        }
        t.probs.push_back(std::move(m));
        t.counts.push_back(pairs[k]);
    }
    return t;
}

}  // namespace orvanta::variogram
