/*
 * Fits Gaussian mixtures to weighted rows that may have missing entries, and evaluates, samples
 * and inverts the fitted mixtures. The fit is expectation-maximisation: k-means++ on standardised
 * rows gives a hard start, then each pass factors every component's covariance once per presence
 * pattern, computes responsibilities and completed rows, and re-estimates the parameters from
 * them. A Work record carries the data and the per-row results between the two steps, so the steps
 * must alternate. Sums over rows run in row order and parallel tasks write separate elements,
 * which keeps the result independent of the thread count.
 */
#include "orvanta/transforms/mixture.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "orvanta/base/random.hpp"
#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::transforms {
namespace {

constexpr double kMixtureInf = std::numeric_limits<double>::infinity();
constexpr double kLn2Pi = 1.8378770664093453;

// A fitting failure differs in kind from invalid parameters, and fit_gaussian_mixture_auto relies
// on that: it ends the search over component counts instead of failing altogether.
TransformError singular() { return TransformError::fitting_failed("a component covariance is singular"); }

// Lower Cholesky factor, column by column; false as soon as a pivot is not strictly positive.
bool cholesky_lower(DenseMatrix& a) {
    const std::size_t n = a.rows;
    for (std::size_t j = 0; j < n; ++j) {
        double pivot = a(j, j);
        for (std::size_t k = 0; k < j; ++k) pivot -= a(j, k) * a(j, k);
        // Written as a negation so that a NaN pivot is refused too. For rows (4, 2) and (2, 1) the
        // first column becomes 2 and 1, the second pivot is 1 - 1 = 0, and the matrix is rejected.
        // On failure the matrix is left partly overwritten, so callers must not use it.
        if (!(pivot > 0.0)) return false;
        const double ljj = std::sqrt(pivot);
        a(j, j) = ljj;
        for (std::size_t i = j + 1; i < n; ++i) {
            double s = a(i, j);
            for (std::size_t k = 0; k < j; ++k) s -= a(i, k) * a(j, k);
            a(i, j) = s / ljj;
        }
    }
    // Only the lower triangle was read and written so far. Clearing the rest lets callers multiply
    // by whole rows of the factor, as sample_gaussian_mixture does.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) a(i, j) = 0.0;
    return true;
}

// Forward substitution L·z = r in place; false (z left undefined) on an exactly zero diagonal.
bool forward_solve(const DenseMatrix& l, double* z) {
    for (std::size_t i = 0; i < l.rows; ++i) {
        double s = z[i];
        // Entries before i already hold the solution, which is why the solve needs no second
        // buffer.
        for (std::size_t k = 0; k < i; ++k) s -= l(i, k) * z[k];
        if (l(i, i) == 0.0) return false;
        z[i] = s / l(i, i);
    }
    return true;
}

// Solves Lᵀ·z = r in place from the last entry up, reading l(k, ii) as the transposed element. It
// does not test the diagonal, so it needs a factor that cholesky_lower accepted, whose diagonal is
// positive.
void back_solve_transposed(const DenseMatrix& l, double* z) {
    for (std::size_t ii = l.rows; ii-- > 0;) {
        double s = z[ii];
        for (std::size_t k = ii + 1; k < l.rows; ++k) s -= l(k, ii) * z[k];
        z[ii] = s / l(ii, ii);
    }
}

// Log-likelihood of one row and its responsibilities into `resp` (k entries); the completed rows
// are written into `completed` (k × d) when it is given.
double expectation_into(std::span<const double> log_proportions, std::span<const std::vector<double>> means,
                        std::span<const ConditionalFactor* const> factors, std::span<const double> row, double* resp,
                        double* completed, double* scratch) {
    const std::size_t k = log_proportions.size();
    double best = -kMixtureInf;
    for (std::size_t c = 0; c < k; ++c) {
        const ConditionalFactor& f = *factors[c];
        double l = log_proportions[c];
        // A component that sees none of the row keeps its log proportion, so a row with every
        // entry missing gets the proportions themselves as responsibilities, provided they sum to
        // 1.
        if (!f.observed.empty()) {
            for (std::size_t j = 0; j < f.observed.size(); ++j)
                scratch[j] = row[f.observed[j]] - means[c][f.observed[j]];
            double ss = 0.0;
            if (forward_solve(f.cholesky, scratch)) {
                for (std::size_t j = 0; j < f.observed.size(); ++j) ss += scratch[j] * scratch[j];
            } else {
                // An infinite distance makes the log density -inf, so the component takes no share
                // of the row.
                ss = kMixtureInf;
            }
            // Log of the normal density: the constant per observed variable, the log determinant
            // and the squared length of the whitened residual.
            l += -0.5 * (static_cast<double>(f.observed.size()) * kLn2Pi + f.log_det + ss);
        }
        resp[c] = l;
        if (l > best) best = l;
    }
    double sum = 0.0;
    // Taking out the largest term keeps the exponentials in range. Logs of -1000 and -1001 would
    // both underflow to 0; relative to -1000 they sum to 1 + 0.368, giving a log-likelihood of
    // about -999.687 and responsibilities of 0.731 and 0.269.
    for (std::size_t c = 0; c < k; ++c) sum += std::exp(resp[c] - best);
    const double ll = k == 0 ? -kMixtureInf : best + std::log(sum);
    for (std::size_t c = 0; c < k; ++c) resp[c] = std::exp(resp[c] - ll);
    if (completed) {
        const std::size_t d = row.size();
        // Each component fills the gaps with its own mean and regression, so an incomplete row has
        // k completions.
        for (std::size_t c = 0; c < k; ++c) {
            auto out = complete_row(*factors[c], means[c], row);
            std::copy(out.begin(), out.end(), completed + c * d);
        }
    }
    return ll;
}

// expectation_into for a row with every entry present and D (1..4) variables: the same operations
// in the same order, without the index lists.
template <std::size_t D>
double complete_expectation(std::span<const double> log_proportions, std::span<const std::vector<double>> means,
                            std::span<const ConditionalFactor* const> factors, const double* row, double* resp) {
    const std::size_t k = log_proportions.size();
    double best = -kMixtureInf;
    for (std::size_t c = 0; c < k; ++c) {
        const ConditionalFactor& f = *factors[c];
        // With every variable present the factor is a full D × D matrix stored by rows, and
        // observed lists 0 to D - 1, so it can be indexed directly.
        const double* l = f.cholesky.data.data();
        const double* mu = means[c].data();
        double z[D];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < D; ++j) z[j] = row[j] - mu[j];
        bool ok = true;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < D; ++i) {
            double s = z[i];
            for (std::size_t q = 0; q < i; ++q) s -= l[i * D + q] * z[q];
            // Mirrors the zero-diagonal exit of forward_solve. A change to the arithmetic here or
            // in expectation_into has to be made in both, or complete and incomplete rows would be
            // scored differently.
            if (l[i * D + i] == 0.0) {
                ok = false;
                break;
            }
            z[i] = s / l[i * D + i];
        }
        double ss = 0.0;
        if (ok) {
            for (std::size_t j = 0; j < D; ++j) ss += z[j] * z[j];
        } else {
            ss = kMixtureInf;
        }
        const double lc = log_proportions[c] + -0.5 * (static_cast<double>(D) * kLn2Pi + f.log_det + ss);
        resp[c] = lc;
        if (lc > best) best = lc;
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += std::exp(resp[c] - best);
    const double ll = k == 0 ? -kMixtureInf : best + std::log(sum);
    for (std::size_t c = 0; c < k; ++c) resp[c] = std::exp(resp[c] - ll);
    return ll;
}

using CompleteExpectation = double (*)(std::span<const double>, std::span<const std::vector<double>>,
                                       std::span<const ConditionalFactor* const>, const double*, double*);

CompleteExpectation complete_expectation_for(std::size_t d) {
    switch (d) {
        case 1: return &complete_expectation<1>;
        case 2: return &complete_expectation<2>;
        case 3: return &complete_expectation<3>;
        case 4: return &complete_expectation<4>;
        // Null tells the fit to send complete rows through expectation_into as well.
        default: return nullptr;
    }
}

}  // namespace

bool positive_definite(const DenseMatrix& covariance) {
    // Works on a copy because the factorisation overwrites its input. The square test comes first,
    // since cholesky_lower takes its size from the rows alone.
    DenseMatrix l = covariance;
    return l.rows == l.cols && cholesky_lower(l);
}

// Splits the variables by presence and prepares what a row with this pattern needs: the factor and
// log determinant of the observed block, the regression of missing on observed variables, and the
// covariance left once the observed ones are known. None of it depends on the row's values, so
// rows with the same pattern share it.
ConditionalFactor conditional_factor(const DenseMatrix& cov, const Mask& present) {
    const std::size_t d = present.size();
    ConditionalFactor f;
    for (std::size_t j = 0; j < d; ++j) (present[j] ? f.observed : f.missing).push_back(static_cast<std::uint32_t>(j));
    const std::size_t no = f.observed.size(), nm = f.missing.size();
    f.cholesky = DenseMatrix(no, no);
    f.regression = DenseMatrix(nm, no);
    // With nothing observed there is nothing to condition on, so the missing variables keep the
    // full covariance.
    if (no == 0) {
        f.conditional_covariance = cov;
        return f;
    }
    for (std::size_t i = 0; i < no; ++i)
        for (std::size_t j = 0; j < no; ++j) f.cholesky(i, j) = cov(f.observed[i], f.observed[j]);
    if (!cholesky_lower(f.cholesky)) throw singular();
    // Σ_oo·X = Σ_om, one column per missing variable; the regression is Xᵀ.
    std::vector<double> col(no);
    for (std::size_t m = 0; m < nm; ++m) {
        for (std::size_t i = 0; i < no; ++i) col[i] = cov(f.observed[i], f.missing[m]);
        // The result can be ignored because cholesky_lower has just ensured a positive diagonal.
        // Take a covariance with rows (4, 2) and (2, 3) and the first variable observed: the
        // factor is 2, this solve gives 2 / 2 = 1, the next gives 1 / 2 = 0.5, and that is the
        // regression.
        forward_solve(f.cholesky, col.data());
        back_solve_transposed(f.cholesky, col.data());
        for (std::size_t i = 0; i < no; ++i) f.regression(m, i) = col[i];
    }
    f.conditional_covariance = DenseMatrix(nm, nm);
    for (std::size_t a = 0; a < nm; ++a)
        for (std::size_t b = 0; b < nm; ++b) {
            double prod = 0.0;
            for (std::size_t j = 0; j < no; ++j) prod += f.regression(a, j) * cov(f.observed[j], f.missing[b]);
            // Removes the part explained by the observed variables; in the same example 3 - 0.5 ·
            // 2 leaves 2.
            f.conditional_covariance(a, b) = cov(f.missing[a], f.missing[b]) - prod;
        }
    double s = 0.0;
    for (std::size_t j = 0; j < no; ++j) s += std::log(f.cholesky(j, j));
    // The determinant is the squared product of the factor's diagonal, so its log is twice the sum
    // of logs; summing logs avoids overflow of the product.
    f.log_det = 2.0 * s;
    return f;
}

FactorTable conditional_factors(std::span<const DenseMatrix> covariances, std::span<const Mask> masks) {
    // Indexed by component first and mask second, with the masks in the order given; a row's
    // pattern number is therefore its second index.
    FactorTable table(covariances.size());
    for (std::size_t c = 0; c < covariances.size(); ++c) {
        table[c].reserve(masks.size());
        for (const Mask& m : masks) table[c].push_back(conditional_factor(covariances[c], m));
    }
    return table;
}

double observed_log_density(const ConditionalFactor& f, std::span<const double> mean, std::span<const double> row) {
    // An empty observation has density 1, which leaves a product of densities unchanged.
    if (f.observed.empty()) return 0.0;
    std::vector<double> z(f.observed.size());
    for (std::size_t j = 0; j < z.size(); ++j) z[j] = row[f.observed[j]] - mean[f.observed[j]];
    double ss = 0.0;
    if (forward_solve(f.cholesky, z.data()))
        for (double v : z) ss += v * v;
    else
        ss = kMixtureInf;
    return -0.5 * (static_cast<double>(z.size()) * kLn2Pi + f.log_det + ss);
}

std::vector<double> complete_row(const ConditionalFactor& f, std::span<const double> mean, std::span<const double> row) {
    // The copy keeps the observed entries, and the gaps are then overwritten. Only observed
    // entries enter the sum, so a NaN in a gap does not spread. With means 1 and 2, regression 0.5
    // and an observed 3, the missing value becomes 2 + 0.5 · (3 - 1) = 3.
    std::vector<double> out(row.begin(), row.end());
    for (std::size_t i = 0; i < f.missing.size(); ++i) {
        double b = 0.0;
        for (std::size_t j = 0; j < f.observed.size(); ++j)
            b += f.regression(i, j) * (row[f.observed[j]] - mean[f.observed[j]]);
        out[f.missing[i]] = mean[f.missing[i]] + b;
    }
    return out;
}

RowExpectation row_expectation(std::span<const double> proportions, std::span<const std::vector<double>> means,
                               std::span<const ConditionalFactor* const> factors, std::span<const double> row) {
    const std::size_t k = proportions.size(), d = row.size();
    std::vector<double> resp(k), completed(k * d), scratch(d), logp(k);
    // A proportion of 0 becomes -inf and ends as a responsibility of 0, as long as another
    // component has a finite density.
    for (std::size_t c = 0; c < k; ++c) logp[c] = std::log(proportions[c]);
    RowExpectation e;
    e.log_likelihood = expectation_into(logp, means, factors, row, resp.data(), completed.data(), scratch.data());
    e.components.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        e.components[c].responsibility = resp[c];
        // The completions lie one after another, d values per component, so component c owns the
        // range from c · d to (c + 1) · d.
        e.components[c].completed.assign(completed.begin() + c * d, completed.begin() + (c + 1) * d);
    }
    return e;
}

RowExpectation evaluate_mixture_row(const GaussianMixture& m, std::span<const double> row) {
    Mask mask(row.size());
    // An infinite entry counts as missing here, just like NaN, whereas fit_gaussian_mixture
    // refuses it. Callers that need every entry must check first, as mixture_pdf_row does.
    for (std::size_t j = 0; j < row.size(); ++j) mask[j] = std::isfinite(row[j]);
    FactorTable table = conditional_factors(m.covariances, std::span<const Mask>(&mask, 1));
    std::vector<const ConditionalFactor*> f;
    // With a single mask each component has one factor, at index 0. The pointers refer into table,
    // which has to stay unchanged until the expectation is done.
    for (auto& t : table) f.push_back(&t[0]);
    return row_expectation(m.proportions, m.means, f, row);
}

namespace {

template <std::size_t D>
std::uint32_t nearest_flat(const double* p, const double* centers, std::size_t kc) {
    std::int64_t best = 0;
    std::uint32_t out = 0;
    for (std::size_t c = 0; c < kc; ++c) {
        double d2 = 0.0;
#pragma GCC unroll 4
        for (std::size_t j = 0; j < D; ++j) {
            const double diff = p[j] - centers[c * D + j];
            d2 += diff * diff;
        }
        const std::int64_t key = total_key(d2);
        // The first centre sets the starting value, so the initial 0 is never compared. The strict
        // comparison gives a tie to the lower centre index, and nearest_general follows the same
        // rule.
        if (c == 0 || key < best) {
            best = key;
            out = static_cast<std::uint32_t>(c);
        }
    }
    return out;
}

std::uint32_t nearest_general(std::span<const std::vector<double>> points, std::span<const std::vector<double>> centers,
                              std::size_t i) {
    std::uint32_t out = 0;
    std::int64_t best = 0;
    for (std::size_t c = 0; c < centers.size(); ++c) {
        // Points and centres of different lengths are compared over their common leading entries.
        const std::size_t len = std::min(points[i].size(), centers[c].size());
        double d2 = 0.0;
        for (std::size_t j = 0; j < len; ++j) {
            const double diff = points[i][j] - centers[c][j];
            d2 += diff * diff;
        }
        const std::int64_t key = total_key(d2);
        if (c == 0 || key < best) {
            best = key;
            out = static_cast<std::uint32_t>(c);
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint32_t> assign_to_nearest_center(std::span<const std::vector<double>> points,
                                                    std::span<const std::vector<double>> centers) {
    std::vector<std::uint32_t> out(points.size(), 0);
    // Centres of one common length d (1..4) are read from one flat array; every point of a
    // different length takes the general loop.
    const std::size_t d = centers.empty() ? 0 : centers[0].size();
    bool flat_ok = d >= 1 && d <= 4;
    // One centre of another length rules out the flat array, because its offsets assume d values
    // per centre.
    for (const auto& c : centers) flat_ok = flat_ok && c.size() == d;
    std::vector<double> flat;
    if (flat_ok)
        for (const auto& c : centers) flat.insert(flat.end(), c.begin(), c.end());
    // Each index writes its own element and reads shared data that does not change, so the chunk
    // size affects speed only.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            if (flat_ok && points[i].size() == d) {
                switch (d) {
                    case 1: out[i] = nearest_flat<1>(points[i].data(), flat.data(), centers.size()); break;
                    case 2: out[i] = nearest_flat<2>(points[i].data(), flat.data(), centers.size()); break;
                    case 3: out[i] = nearest_flat<3>(points[i].data(), flat.data(), centers.size()); break;
                    // The default can only mean 4, since flat_ok limits d to 1 to 4.
                    default: out[i] = nearest_flat<4>(points[i].data(), flat.data(), centers.size()); break;
                }
                continue;
            }
            out[i] = nearest_general(points, centers, i);
        }
    });
    return out;
}

namespace {

// Picks index i with probability v[i] / total, for u in [0, 1) and entries that are not negative.
// With entries 1 and 3 and u = 0.5 the target is 2; the running sum passes it at index 1. The list
// must not be empty.
std::size_t weighted_pick(std::span<const double> v, double u) {
    double total = 0.0;
    for (double x : v) total += x;
    const double target = u * total;
    double cum = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        cum += v[i];
        // The strict comparison keeps an entry of 0 from being returned inside the loop, even when
        // the target is 0.
        if (target < cum) return i;
    }
    // Reached when the total is 0 or when the target is not below the final sum.
    return v.size() - 1;
}

}  // namespace

std::vector<std::uint32_t> kmeans_plus_plus(std::span<const std::vector<double>> points, std::span<const double> weights,
                                            std::size_t k, random::Rng& rng) {
    const std::size_t n = points.size();
    std::vector<std::vector<double>> centers;
    // One random draw is used per centre, in the order the centres are chosen, so a given
    // generator state leads to the same start.
    centers.push_back(points[weighted_pick(weights, rng.unit52())]);
    std::vector<double> dist(n);
    while (centers.size() < k) {
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
            double best = std::numeric_limits<double>::max();
            for (const auto& c : centers) {
                double d2 = 0.0;
                for (std::size_t j = 0; j < c.size(); ++j) {
                    const double diff = points[i][j] - c[j];
                    d2 += diff * diff;
                }
                if (d2 < best) best = d2;
            }
            // The chance of becoming the next centre grows with weight and squared distance to the
            // nearest centre. A point that coincides with a centre scores 0; if every point does,
            // weighted_pick falls back to the last one.
            dist[i] = weights[i] * best;
        });
        centers.push_back(points[weighted_pick(dist, rng.unit52())]);
    }
    std::vector<std::uint32_t> assignment = assign_to_nearest_center(points, centers);
    // At most 20 passes of moving the centres and reassigning the points; this is only a start for
    // the mixture fit, so it need not converge.
    for (int pass = 0; pass < 20; ++pass) {
        // One pass: each centre's sums still run over its points in point order.
        std::vector<double> s(centers.size(), 0.0);
        std::vector<std::vector<double>> sum(centers.size());
        for (std::size_t c = 0; c < centers.size(); ++c) sum[c].assign(centers[c].size(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = assignment[i];
            s[c] += weights[i];
            for (std::size_t j = 0; j < sum[c].size(); ++j) sum[c][j] += weights[i] * points[i][j];
        }
        for (std::size_t c = 0; c < centers.size(); ++c)
            if (s[c] > 0.0)
                for (std::size_t j = 0; j < sum[c].size(); ++j) centers[c][j] = sum[c][j] / s[c];
        auto next = assign_to_nearest_center(points, centers);
        // An unchanged assignment would reproduce the same centres, so further passes would change
        // nothing.
        if (next == assignment) break;
        assignment = std::move(next);
    }
    return assignment;
}

namespace {

// State shared by the two steps of the fit. The data, weights, patterns and slots are set once;
// resp, ll and the gaps in completed are rewritten by each expectation pass and read by the fit
// and the next maximisation. Missing entries of x stay NaN, so rows with a slot must be read
// through completed.
struct Work {
    std::size_t n = 0, d = 0, k = 0;
    std::vector<double> x;          // n × d
    std::vector<double> w;          // rescaled weights
    std::vector<std::uint32_t> pattern;
    std::vector<Mask> masks;
    std::vector<bool> mask_has_missing;
    std::vector<double> resp;       // n × k
    std::vector<double> ll;         // n
    std::vector<std::int64_t> slot;  // row → first index into `completed` / (k·d), −1 for complete rows
    std::vector<double> completed;  // rows with missing entries × k × d
};

// Weighted sums of one component over the rows in row order: the total, the first moments into
// `mc` and the second moments into `qc`. A fixed D (1..4) keeps the sums in registers; D = 0 takes
// the row length from the work and adds in memory, in the same order.
template <std::size_t D>
double component_sums(const Work& wk, std::size_t c, double* mc, double* qc, double* vc) {
    const std::size_t n = wk.n, k = wk.k;
    const std::size_t d = D ? D : wk.d;
    double m[D ? D : 1] = {}, q[D ? D * D : 1] = {};
    // For a fixed D the sums build up in local arrays that start at zero and are copied out at the
    // end. For D = 0 they go straight into the caller's buffers, which must already be zero.
    double* ma = D ? m : mc;
    double* qa = D ? q : qc;
    const bool one_pattern = wk.masks.size() == 1;
    double sc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double nik = wk.w[i] * wk.resp[i * k + c];
        // A complete row is the same for every component, while an incomplete one is read from
        // this component's own completion, so NaN stays out of the sums.
        const double* xh = wk.slot[i] < 0 ? &wk.x[i * d] : &wk.completed[(wk.slot[i] * k + c) * d];
        sc += nik;
#pragma GCC unroll 4
        for (std::size_t a = 0; a < d; ++a) {
            ma[a] += nik * xh[a];
            const double na = nik * xh[a];
#pragma GCC unroll 4
            for (std::size_t b = 0; b < d; ++b) qa[a * d + b] += na * xh[b];
        }
        // The weight per presence pattern is kept apart because maximization_step scales each
        // pattern's conditional covariance by it.
        if (vc && !one_pattern) vc[wk.pattern[i]] += nik;
    }
    // With a single presence pattern its sum is the total, added in the same order.
    if (vc && one_pattern) vc[0] = sc;
    if constexpr (D != 0) {
        std::copy(m, m + D, mc);
        std::copy(q, q + D * D, qc);
    }
    return sc;
}

// Re-estimates proportions, means and covariances from the responsibilities and completed rows in
// the work record. Without a table, as at the start, no conditional covariance is added for
// missing entries.
void maximization_step(GaussianMixture& m, const Work& wk, const FactorTable* table, const DenseMatrix& ridge,
                  const DenseMatrix& fallback) {
    const std::size_t d = wk.d, k = wk.k;
    double wsum = 0.0;
    for (double w : wk.w) wsum += w;
    std::vector<double> S(k, 0.0), M(k * d, 0.0), Q(k * d * d, 0.0);
    std::vector<double> V(table ? k * wk.masks.size() : 0, 0.0);
    // Components are independent sums over the rows in order, so they run side by side.
    tbb::parallel_for(std::size_t{0}, k, [&](std::size_t c) {
        double* vc = table ? &V[c * wk.masks.size()] : nullptr;
        switch (d) {
            case 1: S[c] = component_sums<1>(wk, c, &M[c * d], &Q[c * d * d], vc); break;
            case 2: S[c] = component_sums<2>(wk, c, &M[c * d], &Q[c * d * d], vc); break;
            case 3: S[c] = component_sums<3>(wk, c, &M[c * d], &Q[c * d * d], vc); break;
            case 4: S[c] = component_sums<4>(wk, c, &M[c * d], &Q[c * d * d], vc); break;
            default: S[c] = component_sums<0>(wk, c, &M[c * d], &Q[c * d * d], vc); break;
        }
    });
    for (std::size_t c = 0; c < k; ++c) {
        if (table) {
            for (std::size_t p = 0; p < wk.masks.size(); ++p) {
                const ConditionalFactor& f = (*table)[c][p];
                if (f.missing.empty()) continue;
                // Completed values lie exactly on the regression and so vary too little. Adding
                // the conditional covariance, weighted by the rows that share the pattern,
                // restores the missing spread; without it the variances would shrink as more
                // entries are missing.
                const double vp = V[c * wk.masks.size() + p];
                for (std::size_t a = 0; a < f.missing.size(); ++a)
                    for (std::size_t b = 0; b < f.missing.size(); ++b)
                        Q[c * d * d + f.missing[a] * d + f.missing[b]] += vp * f.conditional_covariance(a, b);
            }
        }
        m.proportions[c] = S[c] / wsum;
        // A component with almost no weight has its proportion updated but keeps its previous mean
        // and covariance, because dividing by S[c] would amplify rounding or divide by zero.
        if (S[c] <= 1e-9 * wsum) continue;
        for (std::size_t a = 0; a < d; ++a) m.means[c][a] = M[c * d + a] / S[c];
        DenseMatrix cov(d, d);
        // Covariance as the mean of products minus the product of means, so the new means must be
        // in place first.
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b)
                cov(a, b) = Q[c * d * d + a * d + b] / S[c] - m.means[c][a] * m.means[c][b];
        // The rescaled weights sum to about the row count, so S[c] counts rows. Below d + 1 of
        // them, such as 3 in two dimensions, the estimate would be close to singular, and the
        // overall variances on a diagonal are used instead.
        if (S[c] < static_cast<double>(d + 1)) {
            cov = fallback;
        } else {
            // The small addition to the diagonal helps keep the pivots positive when a component's
            // points fall on a line or on one spot.
            for (std::size_t a = 0; a < d * d; ++a) cov.data[a] = cov.data[a] + ridge.data[a];
        }
        m.covariances[c] = std::move(cov);
    }
}

}  // namespace

// Checks and standardises the input, builds the starting state, then alternates expectation and
// maximisation until the likelihood stops growing. NaN marks a missing entry. The number of
// expectation passes is written to iterations when the pointer is given.
GaussianMixture fit_gaussian_mixture(std::span<const std::vector<double>> rows,
                                     std::optional<std::span<const double>> weights, std::size_t components,
                                     std::uint64_t seed, std::size_t* iterations) {
    const std::size_t n = rows.size();
    const std::size_t d = n ? rows[0].size() : 0;
    if (n == 0 || d == 0) throw TransformError::invalid_parameters("ragged/empty rows");
    for (const auto& r : rows)
        if (r.size() != d) throw TransformError::invalid_parameters("ragged/empty rows");
    // Infinity is refused outright because it would turn the means and variances into infinity or
    // NaN.
    for (const auto& r : rows)
        for (double v : r)
            if (std::isinf(v)) throw TransformError::invalid_parameters("infinite value");
    const std::size_t k = components;
    if (k == 0) throw TransformError::invalid_parameters("components must be ≥ 1");
    double W = static_cast<double>(n);
    // Weights relative to their mean, taken over the power of two that brings the largest near 1, which
    // changes no bit of them: a total past the float range would make every weight 0.
    int e = 0;
    if (weights) {
        // Called for its checks alone: the sum is taken again below from the scaled weights, which
        // cannot overflow in the same way.
        checked_weight_sum(*weights, n, "weights must match rows, be ≥ 0 and sum > 0");
        e = scale_exponent(*weights);
        W = 0.0;
        for (double w : *weights) W += std::ldexp(w, -e);
    }
    Work wk;
    wk.n = n;
    wk.d = d;
    wk.k = k;
    wk.w.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        wk.w[i] = (weights ? std::ldexp((*weights)[i], -e) : 1.0) * static_cast<double>(n) / W;
    std::vector<double> mean(d), var(d);
    for (std::size_t j = 0; j < d; ++j) {
        std::size_t count = 0;
        double s = 0.0, sx = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(rows[i][j])) {
                ++count;
                s += wk.w[i];
                sx += wk.w[i] * rows[i][j];
            }
        // Rows of weight 0 still count as values, so the weight sum is tested separately to
        // protect the division below.
        if (count < 2 || s <= 0.0)
            throw TransformError::insufficient_data("variable " + std::to_string(j) + " has < 2 values");
        mean[j] = sx / s;
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(rows[i][j])) {
                const double dv = rows[i][j] - mean[j];
                ss += wk.w[i] * (dv * dv);
            }
        var[j] = ss / s;
        if (var[j] <= 0.0) throw TransformError::invalid_parameters("variable " + std::to_string(j) + " is constant");
    }
    // Each component needs d + 1 rows on average, so three components in two dimensions need 9.
    // The product is formed in floating point because a huge component count could wrap round in
    // integers.
    if (static_cast<double>(k) * static_cast<double>(d + 1) > static_cast<double>(n))
        throw TransformError::insufficient_data(std::to_string(n) + " rows are too few for " + std::to_string(k) +
                                                " components");

    DenseMatrix ridge(d, d), fallback(d, d);
    for (std::size_t j = 0; j < d; ++j) {
        // The ridge is relative to each variable's variance, which makes it independent of the
        // units.
        ridge(j, j) = 1e-6 * var[j];
        fallback(j, j) = var[j];
    }
    wk.x.resize(n * d);
    wk.pattern.resize(n);
    wk.slot.assign(n, -1);
    std::int64_t incomplete = 0;
    // Rows mostly repeat the previous row's pattern; the list is searched only when it changes.
    Mask mask(d);
    std::size_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool any_missing = false;
        for (std::size_t j = 0; j < d; ++j) {
            wk.x[i * d + j] = rows[i][j];
            mask[j] = !std::isnan(rows[i][j]);
            any_missing |= !mask[j];
        }
        // Row 0 must enter here, since the mask list is still empty and masks[last] would not
        // exist.
        if (i == 0 || wk.masks[last] != mask) {
            auto it = std::find(wk.masks.begin(), wk.masks.end(), mask);
            if (it == wk.masks.end()) {
                wk.masks.push_back(mask);
                wk.mask_has_missing.push_back(any_missing);
                it = wk.masks.end() - 1;
            }
            last = static_cast<std::size_t>(it - wk.masks.begin());
        }
        wk.pattern[i] = static_cast<std::uint32_t>(last);
        // Incomplete rows are numbered in order, so storage for completions grows with their count
        // and not with n.
        if (any_missing) wk.slot[i] = incomplete++;
    }
    // The row in slot s has component c starting at (s · k + c) · d: slot 2 with k = 3, d = 2 and
    // component 1 starts at 14.
    wk.completed.assign(static_cast<std::size_t>(incomplete) * k * d, 0.0);

    std::vector<std::uint32_t> start(n, 0);
    // A single component takes every row, so no random numbers are drawn and the seed has no
    // effect.
    if (k > 1) {
        random::Rng rng(seed);
        // Distances are taken on standardised values so that a variable with large units does not
        // dominate. A missing entry becomes 0, which is the variable's mean on this scale.
        std::vector<std::vector<double>> z(n, std::vector<double>(d));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d; ++j)
                z[i][j] = std::isnan(rows[i][j]) ? 0.0 : (rows[i][j] - mean[j]) / std::sqrt(var[j]);
        start = kmeans_plus_plus(z, wk.w, k, rng);
    }
    wk.resp.assign(n * k, 0.0);
    wk.ll.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // The start is a hard assignment: responsibility 1 for the chosen component and 0 for the
        // others.
        wk.resp[i * k + start[i]] = 1.0;
        if (wk.slot[i] >= 0)
            for (std::size_t c = 0; c < k; ++c)
                for (std::size_t j = 0; j < d; ++j)
                    wk.completed[(wk.slot[i] * k + c) * d + j] = std::isnan(rows[i][j]) ? mean[j] : rows[i][j];
    }
    GaussianMixture m;
    // These values matter beyond the first step: a component that starts with almost no weight is
    // skipped by maximization_step and keeps this mean and covariance.
    m.proportions.assign(k, 1.0 / static_cast<double>(k));
    m.means.assign(k, mean);
    m.covariances.assign(k, fallback);
    m.log_likelihood = -kMixtureInf;
    m.bic = kMixtureInf;
    maximization_step(m, wk, nullptr, ridge, fallback);

    const CompleteExpectation fast = complete_expectation_for(d);
    double prev = -kMixtureInf;
    if (iterations) *iterations = 0;
    for (int t = 0; t < 1000; ++t) {
        if (iterations) ++*iterations;
        // The covariances changed in the last maximisation, so the factors are rebuilt on each
        // pass; a singular covariance ends the fit with an exception here.
        FactorTable table = conditional_factors(m.covariances, wk.masks);
        std::vector<double> logp(k);
        for (std::size_t c = 0; c < k; ++c) logp[c] = std::log(m.proportions[c]);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 512), [&](const tbb::blocked_range<std::size_t>& r) {
            // The pointer list and scratch buffer belong to the task, so concurrent chunks cannot
            // overwrite each other's work.
            std::vector<const ConditionalFactor*> f(k);
            std::vector<double> scratch(d);
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                for (std::size_t c = 0; c < k; ++c) f[c] = &table[c][wk.pattern[i]];
                if (fast && wk.slot[i] < 0) {
                    wk.ll[i] = fast(logp, m.means, f, &wk.x[i * d], &wk.resp[i * k]);
                    continue;
                }
                // For a complete row the null pointer skips the completion, since x already holds
                // its values.
                double* completed = wk.slot[i] < 0 ? nullptr : &wk.completed[wk.slot[i] * k * d];
                wk.ll[i] = expectation_into(logp, m.means, f, std::span<const double>(&wk.x[i * d], d),
                                            &wk.resp[i * k], completed, scratch.data());
            }
        });
        double L = 0.0;
        // Summed serially in row order; a parallel sum could round differently from run to run and
        // change the pass at which the loop stops.
        for (std::size_t i = 0; i < n; ++i) L += wk.w[i] * wk.ll[i];
        m.log_likelihood = L;
        // The first pass compares with -inf and so goes on. Leaving before the maximisation keeps
        // the reported likelihood matched to the parameters returned; a likelihood that falls also
        // stops the loop.
        if (L - prev <= 1e-6 * static_cast<double>(n)) break;
        maximization_step(m, wk, &table, ridge, fallback);
        prev = L;
    }
    const std::uint64_t kk = k, dd = d;
    // Free parameters: k - 1 proportions, k · d means and k symmetric covariances. For k = 2 and d
    // = 2 that is 1 + 4 + 6 = 11.
    const std::uint64_t p = (kk - 1) + kk * dd + kk * dd * (dd + 1) / 2;
    m.bic = std::log(static_cast<double>(n)) * static_cast<double>(p) - 2.0 * m.log_likelihood;
    return m;
}

MixtureChoice fit_gaussian_mixture_auto(std::span<const std::vector<double>> rows,
                                        std::optional<std::span<const double>> weights,
                                        std::size_t max_components, std::uint64_t seed) {
    if (max_components == 0) throw TransformError::invalid_parameters("max_components must be ≥ 1");
    MixtureChoice choice;
    for (std::size_t k = 1; k <= max_components; ++k) {
        GaussianMixture m;
        try {
            m = fit_gaussian_mixture(rows, weights, k, seed);
        } catch (const TransformError& e) {
            // A failure with one component leaves no model to return, and invalid parameters would
            // fail at every count, so both are passed on. Other failures at a larger count end the
            // search and keep the best model so far.
            if (k == 1 || e.kind() == TransformError::Kind::InvalidParameters) throw;
            break;
        }
        choice.bics.emplace_back(k, m.bic);
        // The first fit is taken without comparing, as choice.model holds no fit yet. After that a
        // strictly lower criterion is needed, so a tie keeps fewer components.
        if (k == 1 || m.bic < choice.model.bic) choice.model = std::move(m);
    }
    return choice;
}

std::size_t mixture_dimension(const GaussianMixture& m) noexcept { return m.means.empty() ? 0 : m.means[0].size(); }

double mixture_pdf_row(const GaussianMixture& m, std::span<const double> row) {
    const std::size_t d = mixture_dimension(m);
    bool ok = row.size() == d;
    // Missing entries are refused because evaluate_mixture_row would silently return the density
    // of the remaining variables.
    for (double v : row) ok = ok && std::isfinite(v);
    if (!ok) throw TransformError::invalid_parameters("rows must have " + std::to_string(d) + " finite values");
    return std::exp(evaluate_mixture_row(m, row).log_likelihood);
}

std::vector<double> mixture_component_probabilities(const GaussianMixture& m, std::span<const double> row) {
    const std::size_t d = mixture_dimension(m);
    if (row.size() != d) throw TransformError::invalid_parameters("rows must have " + std::to_string(d) + " values");
    // Only the length is checked, so NaN entries are allowed; the probabilities then rest on the
    // entries that are present.
    RowExpectation e = evaluate_mixture_row(m, row);
    std::vector<double> out;
    for (const auto& c : e.components) out.push_back(c.responsibility);
    return out;
}

std::vector<DenseMatrix> mixture_sampling_factors(std::span<const DenseMatrix> covariances) {
    std::vector<DenseMatrix> out;
    for (const DenseMatrix& c : covariances) {
        DenseMatrix l = c;
        // A failed factorisation leaves its matrix half overwritten, so it is replaced by zeros.
        // Samples from such a component then all fall on its mean.
        if (!cholesky_lower(l)) l = DenseMatrix(c.rows, c.cols);
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<std::vector<double>> sample_gaussian_mixture(const GaussianMixture& m, std::size_t n, std::uint64_t seed) {
    random::Rng rng(seed);
    const std::size_t d = mixture_dimension(m), k = m.proportions.size();
    auto factors = mixture_sampling_factors(m.covariances);
    // Scaling the target by the actual sum tolerates proportions that do not add up to exactly 1.
    double total = 0.0;
    for (double p : m.proportions) total += p;
    std::vector<std::vector<double>> out;
    out.reserve(n);
    std::vector<double> z(d);
    for (std::size_t r = 0; r < n; ++r) {
        const double target = rng.unit52() * total;
        // The last component is the fallback when the target is not below the final running sum.
        // The mixture needs at least one component once a sample is asked for.
        std::size_t e = k - 1;
        double cum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            cum += m.proportions[c];
            if (target < cum) {
                e = c;
                break;
            }
        }
        // Each sample uses one uniform draw and then d normal ones. Changing that order or number
        // would change every sample produced from a given seed.
        for (auto& v : z) v = rng.standard_normal();
        std::vector<double> row(d);
        for (std::size_t a = 0; a < d; ++a) {
            double s = 0.0;
            // L·z has covariance L·Lᵀ, the component's own. The full row can be used because the
            // factor's upper triangle is zero.
            for (std::size_t b = 0; b < d; ++b) s += factors[e](a, b) * z[b];
            row[a] = m.means[e][a] + s;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Reads variable 0 alone, so for several variables this is the distribution of the first one.
double mixture_cdf(const GaussianMixture& m, double x) noexcept {
    const std::size_t k = std::min({m.proportions.size(), m.means.size(), m.covariances.size()});
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        const double sd = std::sqrt(m.covariances[c](0, 0));
        // Half of erfc(-z / √2) is the normal distribution function. At the mean it gives 0.5, and
        // far below the mean it keeps small probabilities that 1 - erfc would round away.
        sum += m.proportions[c] * (0.5 * std::erfc((x - m.means[c][0]) / sd / -1.4142135623730951));
    }
    return sum;
}

// Inverts mixture_cdf by bisection. The bracket reaches 12 of the largest standard deviations
// beyond the outermost means, so nearly all probability lies inside; p = 0 keeps lowering the
// upper end and returns a finite value at the bracket's lower edge.
double mixture_quantile(const GaussianMixture& m, double p) noexcept {
    double s = 0.0;
    for (const auto& c : m.covariances) {
        const double v = 12.0 * std::sqrt(c(0, 0));
        if (v > s) s = v;
    }
    double lo_mean = std::numeric_limits<double>::max(), hi_mean = -std::numeric_limits<double>::max();
    for (const auto& mu : m.means) {
        if (mu[0] < lo_mean) lo_mean = mu[0];
        if (mu[0] > hi_mean) hi_mean = mu[0];
    }
    double lo = lo_mean - s, hi = hi_mean + s;
    for (int it = 0; it < 200; ++it) {
        const double mid = (lo + hi) / 2.0;
        // When the midpoint meets an end, no double lies between the two and further halving
        // cannot improve the result.
        if (mid <= lo || mid >= hi) return mid;
        if (p > mixture_cdf(m, mid))
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

std::pair<std::vector<double>, DenseMatrix> mixture_moments(const GaussianMixture& m) {
    const std::size_t d = mixture_dimension(m);
    const std::size_t k = std::min({m.proportions.size(), m.means.size(), m.covariances.size()});
    std::vector<double> mean(d, 0.0);
    DenseMatrix c(d, d);
    for (std::size_t e = 0; e < k; ++e) {
        for (std::size_t a = 0; a < d; ++a) mean[a] += m.proportions[e] * m.means[e][a];
        // Collects second moments about zero: each component adds its covariance plus the product
        // of its means.
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b)
                c(a, b) += m.proportions[e] * (m.means[e][a] * m.means[e][b] + m.covariances[e](a, b));
    }
    // The full mean has to be known before it is subtracted. Equal halves with means 0 and 2 and
    // variance 1 give a mean of 1 and a second moment of 3, hence a variance of 2.
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) c(a, b) -= mean[a] * mean[b];
    return {mean, c};
}

DenseMatrix mixture_correlation(const GaussianMixture& m) {
    DenseMatrix c = mixture_moments(m).second;
    const std::size_t d = c.rows;
    std::vector<double> s(d);
    // The deviations are saved first because the loop below overwrites the diagonal they come
    // from.
    for (std::size_t j = 0; j < d; ++j) s[j] = std::sqrt(c(j, j));
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) c(a, b) = c(a, b) / (s[a] * s[b]);
    return c;
}

std::pair<double, double> mixture_bounds(const GaussianMixture&) noexcept {
    // Normal components have no finite limits, whatever their parameters.
    return {-kMixtureInf, kMixtureInf};
}

ReferenceDistribution as_reference(const GaussianMixture& m) noexcept {
    // The reference stores the mixture's address behind an untyped pointer, so the mixture must
    // outlive it. The lambdas capture nothing and get the mixture back through that pointer.
    return {&m, [](const void* s, double p) { return mixture_quantile(*static_cast<const GaussianMixture*>(s), p); },
            [](const void* s) { return mixture_bounds(*static_cast<const GaussianMixture*>(s)); }};
}

NormalScore fit_normal_score_from_mixture(std::span<const double> values, const GaussianMixture& reference) {
    return fit_normal_score_from_reference(values, as_reference(reference));
}

}  // namespace orvanta::transforms
