#include "orvanta/transforms/linear.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/base/scaling.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/transforms/dense_eigen.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/linear_kernels.hpp"

namespace orvanta::transforms {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

DenseMatrix square(std::size_t d) { return DenseMatrix(d, d); }


bool all_finite(const DenseMatrix& m) {
    return std::all_of(m.data.begin(), m.data.end(), [](double x) { return std::isfinite(x); });
}

// One row through the map: y = a × (row − mean), or y = a × row + mean; sums in column order.
inline void map_row(const DenseMatrix& a, const double* row, const std::vector<double>& mean, bool subtract_first,
                    double* x, double* y) {
    const std::size_t d = mean.size();
    for (std::size_t j = 0; j < d; ++j) x[j] = subtract_first ? row[j] - mean[j] : row[j];
    for (std::size_t k = 0; k < d; ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) s += a(k, j) * x[j];
        y[k] = subtract_first ? s : s + mean[k];
    }
}

Rows apply(const DenseMatrix& a, std::span<const std::vector<double>> rows, const std::vector<double>& mean,
           bool subtract_first) {
    const std::size_t d = mean.size();
    for (const auto& row : rows)
        if (row.size() != d) throw TransformError::invalid_parameters("row width does not match the map");
    Rows out(rows.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 2048), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<double> x(d);
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            std::vector<double> y(d, 0.0);
            map_row(a, rows[i].data(), mean, subtract_first, x.data(), y.data());
            out[i] = std::move(y);
        }
    });
    return out;
}

void apply_into(const DenseMatrix& a, RowBlock rows, const std::vector<double>& mean, bool subtract_first,
                std::span<double> out) {
    const std::size_t d = mean.size();
    if (rows.rows > 0 && rows.cols != d) throw TransformError::invalid_parameters("row width does not match the map");
    if (out.size() != rows.rows * d) throw TransformError::invalid_parameters("output size does not match the rows");
    if (const kernels::RowKernels* k = kernels::row_kernels(d)) {
        const auto map = subtract_first ? k->forward : k->inverse;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.rows, 2048),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              map(rows.data, r.begin(), r.end(), a.data.data(), mean.data(), out.data());
                          });
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.rows, 2048), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<double> x(d);
        for (std::size_t i = r.begin(); i < r.end(); ++i)
            map_row(a, rows.row(i), mean, subtract_first, x.data(), out.data() + i * d);
    });
}

// The weights' sum in row order, or nothing when they do not fit n rows.
std::optional<double> row_weights_sum(std::span<const double> weights, std::size_t n) {
    bool ok = weights.size() == n;
    double sum = 0.0;
    for (std::size_t i = 0; ok && i < weights.size(); ++i) {
        const double w = weights[i];
        ok = std::isfinite(w) && w >= 0.0;
        sum += w;
    }
    if (!ok || !(sum > 0.0)) return std::nullopt;
    return sum;
}

// Weights whose total passes the float range, over the power of two that brings the largest near 1:
// the moments are ratios to the total, in which the power cancels. Nothing for weights whose total is
// finite, which are used as given.
std::optional<std::vector<double>> summable_row_weights(std::span<const double> weights, double total) {
    if (std::isfinite(total)) return std::nullopt;
    const int e = scale_exponent(weights);
    std::vector<double> out(weights.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::ldexp(weights[i], -e);
    return out;
}

void check_row_weights(std::optional<std::span<const double>> weights, std::size_t n) {
    if (weights && !row_weights_sum(*weights, n))
        throw TransformError::invalid_parameters("weights must match rows, be ≥ 0 and sum > 0");
}

std::size_t validate_block(RowBlock rows, std::optional<std::span<const double>> weights) {
    if (rows.rows < 2) throw TransformError::insufficient_data("need ≥ 2 rows");
    if (rows.cols == 0) throw TransformError::invalid_parameters("ragged/empty rows");
    const std::size_t total = rows.rows * rows.cols;
    const bool finite = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, total, 1 << 16), true,
        [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
            for (std::size_t i = r.begin(); ok && i < r.end(); ++i) ok = std::isfinite(rows.data[i]);
            return ok;
        },
        [](bool a, bool b) { return a && b; });
    if (!finite) throw TransformError::invalid_parameters("non-finite value");
    check_row_weights(weights, rows.rows);
    return rows.cols;
}

// Weighted mean and covariance of n rows of d values, `row_at(i)` giving row i. Every entry is its own
// sum over the rows in row order, so the values do not depend on how the work is split: the rows go
// by in chunks small enough to stay in cache while the covariance columns run side by side on them.
template <class RowAt>
MeanCovariance mean_covariance_of(std::size_t n, std::size_t d, RowAt row_at,
                                  std::optional<std::span<const double>> weights) {
    double total = 0.0;
    if (weights)
        for (double w : *weights) total += w;
    else
        total = static_cast<double>(n);
    std::optional<std::vector<double>> scaled;
    if (weights && (scaled = summable_row_weights(*weights, total))) {
        weights = std::span<const double>(*scaled);
        total = 0.0;
        for (double w : *weights) total += w;
    }
    auto weight = [&](std::size_t i) { return (weights ? (*weights)[i] : 1.0) / total; };
    MeanCovariance mc{std::vector<double>(d, 0.0), square(d)};
    double* mean = mc.mean.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weight(i);
        const double* row = row_at(i);
        for (std::size_t j = 0; j < d; ++j) mean[j] += w * row[j];
    }
    std::vector<double> acc(d * d, 0.0);  // column k of the covariance at acc[k·d ..]
    const std::size_t chunk = std::max<std::size_t>(1024, (std::size_t{1} << 18) / d);
    for (std::size_t first = 0; first < n; first += chunk) {
        const std::size_t last = std::min(n, first + chunk);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, d, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k < r.end(); ++k) {
                double* col = acc.data() + k * d;
                for (std::size_t i = first; i < last; ++i) {
                    const double w = weight(i);
                    const double* row = row_at(i);
                    const double ck = row[k] - mean[k];
                    for (std::size_t j = 0; j < d; ++j) col[j] += w * (row[j] - mean[j]) * ck;
                }
            }
        });
    }
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < d; ++j) mc.covariance(j, k) = acc[k * d + j];
    return mc;
}

// The checks and moments of validate_block and mean_covariance_of over one block, in fewer passes: a
// non-finite value makes its column's weighted sum non-finite, so finite means clear every value, and
// only a non-finite mean calls for the look at the values (which then refuses in the same order).
MeanCovariance block_mean_covariance(RowBlock rows, std::optional<std::span<const double>> weights) {
    const std::size_t n = rows.rows, d = rows.cols;
    const kernels::RowKernels* k = kernels::row_kernels(d);
    std::optional<double> weight_sum;
    if (weights && n >= 2) weight_sum = row_weights_sum(*weights, n);
    if (!k || n < 2 || (weights && !weight_sum)) {
        validate_block(rows, weights);
        return mean_covariance_of(n, d, [&](std::size_t i) { return rows.row(i); }, weights);
    }
    double total = weights ? *weight_sum : static_cast<double>(n);
    const double* w = weights ? weights->data() : nullptr;
    std::optional<std::vector<double>> scaled;
    if (weights && (scaled = summable_row_weights(*weights, total))) {
        w = scaled->data();
        total = 0.0;
        for (double x : *scaled) total += x;
    }
    MeanCovariance mc{std::vector<double>(d), square(d)};
    k->mean(rows.data, n, w, total, mc.mean.data());
    if (!std::all_of(mc.mean.begin(), mc.mean.end(), [](double m) { return std::isfinite(m); }))
        validate_block(rows, weights);
    // One pass in one thread: it waits on memory, which more threads that each read every row would not share.
    std::vector<double> acc(d * d);
    k->cov(rows.data, n, w, total, mc.mean.data(), acc.data());
    for (std::size_t c = 0; c < d; ++c)
        for (std::size_t j = 0; j < d; ++j) mc.covariance(j, c) = acc[c * d + j];
    return mc;
}

}  // namespace

std::size_t validate_rows(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights) {
    if (rows.size() < 2) throw TransformError::insufficient_data("need ≥ 2 rows");
    const std::size_t d = rows[0].size();
    if (d == 0 || std::any_of(rows.begin(), rows.end(), [d](const auto& r) { return r.size() != d; }))
        throw TransformError::invalid_parameters("ragged/empty rows");
    for (const auto& r : rows)
        for (double x : r)
            if (!std::isfinite(x)) throw TransformError::invalid_parameters("non-finite value");
    check_row_weights(weights, rows.size());
    return d;
}

MeanCovariance weighted_mean_covariance(std::span<const std::vector<double>> rows,
                                        std::optional<std::span<const double>> weights) {
    const std::size_t n = rows.size(), d = rows.empty() ? 0 : rows[0].size();
    return mean_covariance_of(n, d, [&](std::size_t i) { return rows[i].data(); }, weights);
}

SymmetricEigen sorted_symmetric_eigen(const DenseMatrix& m) {
    const std::size_t d = m.rows;
    // The solver's QR iteration is bounded, but on non-finite input its result means nothing.
    if (!all_finite(m)) throw TransformError::invalid_parameters("non-finite covariance");
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(eigen_view(m));
    if (solver.info() != Eigen::Success) throw TransformError::fitting_failed("eigen decomposition did not converge");
    const Eigen::VectorXd& lambda = solver.eigenvalues();
    const Eigen::MatrixXd& vectors = solver.eigenvectors();
    std::vector<std::size_t> order(d);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_less(lambda[static_cast<Eigen::Index>(b)], lambda[static_cast<Eigen::Index>(a)]);
    });
    SymmetricEigen out{std::vector<double>(d), square(d)};
    for (std::size_t k = 0; k < d; ++k) {
        const auto src = static_cast<Eigen::Index>(order[k]);
        out.values[k] = lambda[src];
        std::size_t arg = 0;
        for (std::size_t j = 1; j < d; ++j)
            if (std::abs(vectors(static_cast<Eigen::Index>(j), src)) >
                std::abs(vectors(static_cast<Eigen::Index>(arg), src)))
                arg = j;
        const double sign = vectors(static_cast<Eigen::Index>(arg), src) < 0.0 ? -1.0 : 1.0;
        for (std::size_t j = 0; j < d; ++j) out.vectors(j, k) = sign * vectors(static_cast<Eigen::Index>(j), src);
    }
    return out;
}

namespace {

Pca pca_from(MeanCovariance mc, std::size_t n, std::size_t d, bool standardize) {
    // The mean of a constant variable is itself rounded (ten 1.0s average to 1 - 2^-53), which leaves it a
    // variance of that rounding squared. A variance no larger than the rounding the sums can carry
    // counts as none: such a variable is left unscaled with eigenvalue 0, instead of being blown up by
    // the reciprocal of its noise.
    const double rounding = 4.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
    std::vector<bool> constant(d, false);
    std::vector<double> s(d, 1.0);
    if (standardize)
        for (std::size_t j = 0; j < d; ++j) {
            const double var = mc.covariance(j, j), level = rounding * std::abs(mc.mean[j]);
            // Compared as deviations: a variance that overflows must not meet an overflowing level.
            constant[j] = std::sqrt(var) <= level;
            if (!constant[j]) s[j] = std::max(std::sqrt(var), kMinNormal);
        }
    DenseMatrix r = square(d);
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < d; ++j)
            r(j, k) = constant[j] || constant[k] ? 0.0 : mc.covariance(j, k) / (s[k] * s[j]);
    SymmetricEigen e = sorted_symmetric_eigen(r);
    // Entries just below the overflow threshold can still give a largest eigenvalue beyond it.
    for (double lambda : e.values)
        if (!std::isfinite(lambda)) throw TransformError::invalid_parameters("non-finite covariance");
    Pca p{{std::move(mc.mean), square(d), square(d)}, std::move(e.values), square(d)};
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < d; ++j) {
            p.map.forward(k, j) = e.vectors(j, k) * (1.0 / s[j]);
            p.map.inverse(j, k) = s[j] * e.vectors(j, k);
            p.components(k, j) = e.vectors(j, k);
        }
    return p;
}

void check_maf_arguments(std::size_t n, std::span<const Point3> coords, double lag, double tolerance) {
    if (coords.size() != n) throw TransformError::invalid_parameters("coords length mismatch");
    for (const auto& p : coords)
        for (double x : p)
            if (!std::isfinite(x)) throw TransformError::invalid_parameters("coords must be finite");
    if (!(std::isfinite(lag) && lag > 0.0 && std::isfinite(tolerance) && tolerance > 0.0))
        throw TransformError::invalid_parameters("lag and tolerance must be > 0");
    if (n >= (std::size_t{1} << 32)) throw TransformError::invalid_parameters("a k-d tree holds fewer than 2^32 points");
}

// Cells no smaller than the reach of a pair, so that the partners of a sample lie in the cells next to
// its own. The cell grows when the extent would need more than about two cells per sample.
class PairCells {
  public:
    PairCells(std::span<const Point3> coords, double reach) {
        const std::size_t n = coords.size();
        lo_ = hi_ = coords[0];
        for (const Point3& p : coords)
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], p[a]);
                hi_[a] = std::max(hi_[a], p[a]);
            }
        cell_ = std::isfinite(reach) && reach > 0.0 ? reach : kInf;
        // Cell numbers are held in 32 bits.
        const double limit = std::min(2.0 * static_cast<double>(n) + 8.0, 4294967295.0);
        double span[3];
        for (;;) {
            double cells = 1.0;
            for (int a = 0; a < 3; ++a) {
                span[a] = std::isfinite(cell_) ? std::floor((hi_[a] - lo_[a]) / cell_) + 1.0 : 1.0;
                if (!std::isfinite(span[a])) cell_ = kInf;
                cells *= span[a];
            }
            if (!std::isfinite(cell_)) span[0] = span[1] = span[2] = 1.0;
            if (!std::isfinite(cell_) || cells <= limit) break;
            cell_ *= 2.0;
        }
        for (int a = 0; a < 3; ++a) count_[a] = static_cast<std::size_t>(span[a]);
        const std::size_t total = count_[0] * count_[1] * count_[2];
        start_.assign(total + 1, 0);
        std::vector<std::uint32_t> cell_of(n);
        for (std::size_t i = 0; i < n; ++i) {
            cell_of[i] = static_cast<std::uint32_t>(flat(coords[i]));
            ++start_[cell_of[i] + 1];
        }
        for (std::size_t c = 0; c < total; ++c) start_[c + 1] += start_[c];
        members_.resize(n);
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            members_[fill[cell_of[i]]++] = {coords[i][0], coords[i][1], coords[i][2], static_cast<std::uint32_t>(i)};
    }

    struct Member {
        double x, y, z;
        std::uint32_t index;
    };
    // The samples cell after cell, each cell's by increasing index.
    std::span<const Member> members() const { return members_; }

    // Calls f(begin, end) for runs of samples that together cover the cells holding the box of half-side
    // `reach` around p. The rounded box ends are still on either side of every sample inside the exact
    // box, and the cell of a position never decreases with it, so no sample within reach along every
    // axis is missed.
    template <class F>
    void runs_around(const Point3& p, double reach, F&& f) const {
        std::size_t first[3], last[3];
        for (int a = 0; a < 3; ++a) {
            first[a] = axis(p[a] - reach, a);
            last[a] = axis(p[a] + reach, a);
        }
        for (std::size_t z = first[2]; z <= last[2]; ++z)
            for (std::size_t y = first[1]; y <= last[1]; ++y) {
                const std::size_t row = (z * count_[1] + y) * count_[0];
                f(members_.data() + start_[row + first[0]], members_.data() + start_[row + last[0] + 1]);
            }
    }

  private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    std::size_t axis(double v, int a) const {
        if (!std::isfinite(cell_)) return 0;
        const double q = std::floor((v - lo_[a]) / cell_);
        return q <= 0.0 ? 0 : q >= static_cast<double>(count_[a] - 1) ? count_[a] - 1 : static_cast<std::size_t>(q);
    }
    std::size_t flat(const Point3& p) const {
        return (axis(p[2], 2) * count_[1] + axis(p[1], 1)) * count_[0] + axis(p[0], 0);
    }

    Point3 lo_{}, hi_{};
    double cell_ = kInf;
    std::size_t count_[3] = {1, 1, 1};
    std::vector<std::uint32_t> start_;
    std::vector<Member> members_;
};

// Adds (z_i − z_j)(z_i − z_j)ᵀ of the samples i in [first, last), each with its later partners
// partners[offsets[i − first] ..] in increasing order, to the sums of the entries on and below the
// diagonal: each entry its own sum, in the order a full d × d pass would take.
template <std::size_t D>
void add_pair_products(const double* z, std::size_t d, std::size_t first, std::size_t last,
                       const std::vector<std::size_t>& offsets, const std::vector<std::uint32_t>& partners, double* g) {
    const std::size_t n = D ? D : d;
    // The sums stay in registers when the width is known.
    double diff[D ? D : 1], local[D ? D * D : 1];
    std::vector<double> wide(D ? 0 : n);
    double* v = D ? diff : wide.data();
    double* sums = D ? local : g;
    if (D) std::copy(g, g + n * n, sums);
    // The partners' rows are scattered: fetch a few pairs ahead.
    constexpr std::size_t kAhead = 16;
    const std::size_t total = partners.size();
    for (std::size_t i = first; i < last; ++i) {
        const double* zi = z + i * n;
        for (std::size_t q = offsets[i - first], end = offsets[i - first + 1]; q < end; ++q) {
            if (q + kAhead < total) __builtin_prefetch(z + std::size_t{partners[q + kAhead]} * n);
            const double* zj = z + std::size_t{partners[q]} * n;
#pragma GCC unroll 8
            for (std::size_t a = 0; a < n; ++a) v[a] = zi[a] - zj[a];
#pragma GCC unroll 8
            for (std::size_t b = 0; b < n; ++b)
#pragma GCC unroll 8
                for (std::size_t a = b; a < n; ++a) sums[b * n + a] += v[a] * v[b];
        }
    }
    if (D) std::copy(sums, sums + n * n, g);
}

}  // namespace

LaggedPairSums lagged_pair_sums(const double* z, std::size_t d, std::span<const Point3> coords, double lag,
                                double tolerance, std::size_t list_pairs) {
    const std::size_t n = coords.size();
    LaggedPairSums out{DenseMatrix(d, d), 0};
    if (n == 0) return out;
    const double reach = (lag + tolerance) * 1.000000001;
    const double reach2 = reach * reach;  // beyond it no pair can pass the band test: no root needed
    const PairCells cells(coords, reach);
    // Most candidates fail the cheap tests: those are taken on a batch without a branch per candidate,
    // and only the few that pass them meet the root.
    const auto later_partners = [&](const PairCells::Member& s, auto&& f) {
        cells.runs_around({s.x, s.y, s.z}, reach, [&](const PairCells::Member* m, const PairCells::Member* end) {
            constexpr std::size_t kBatch = 64;
            double near[kBatch];
            std::uint32_t which[kBatch];
            while (m != end) {
                const std::size_t take = std::min<std::size_t>(kBatch, static_cast<std::size_t>(end - m));
                std::size_t c = 0;
                for (std::size_t t = 0; t < take; ++t) {
                    const double dx = s.x - m[t].x, dy = s.y - m[t].y, dz = s.z - m[t].z;
                    const double d2 = dx * dx + dy * dy + dz * dz;
                    near[c] = d2;
                    which[c] = m[t].index;
                    c += static_cast<std::size_t>(m[t].index > s.index) & static_cast<std::size_t>(d2 <= reach2);
                }
                for (std::size_t t = 0; t < c; ++t)
                    if (std::abs(std::sqrt(near[t]) - lag) <= tolerance) f(which[t]);
                m += take;
            }
        });
    };
    // The searches go through the samples cell by cell, so that one sample's neighbours are still in
    // cache for the next; the sums then take the pairs by sample index.
    const std::span<const PairCells::Member> members = cells.members();
    double* g = out.sums.data.data();
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> partners;
    const auto add = [&](std::size_t first, std::size_t last) {
        switch (d) {
            case 1: add_pair_products<1>(z, d, first, last, offsets, partners, g); break;
            case 2: add_pair_products<2>(z, d, first, last, offsets, partners, g); break;
            case 3: add_pair_products<3>(z, d, first, last, offsets, partners, g); break;
            case 4: add_pair_products<4>(z, d, first, last, offsets, partners, g); break;
            case 5: add_pair_products<5>(z, d, first, last, offsets, partners, g); break;
            case 6: add_pair_products<6>(z, d, first, last, offsets, partners, g); break;
            default: add_pair_products<0>(z, d, first, last, offsets, partners, g); break;
        }
        out.pairs += offsets.back();
    };

    // One sweep finds and keeps every sample's partners, each chunk of samples in its own list, while
    // their number stays within the list's size; past it the sweep only counts them.
    constexpr std::size_t kChunk = 512;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::vector<std::uint32_t>> kept(chunks);
    std::vector<std::uint32_t> count(n), kept_at(n);  // counts are below n, and n < 2^32
    std::atomic<std::size_t> listed{0};
    std::atomic<bool> too_many{false}, failed{false};
    std::exception_ptr failure;  // the first chunk's failure to grow its list; the others then stop
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c < r.end() && !failed.load(std::memory_order_relaxed); ++c) try {
            std::vector<std::uint32_t>& list = kept[c];
            std::size_t unreported = 0;
            for (std::size_t k = c * kChunk, end = std::min(n, k + kChunk); k < end; ++k) {
                const std::uint32_t i = members[k].index;
                if (too_many.load(std::memory_order_relaxed)) {
                    std::uint32_t found = 0;
                    later_partners(members[k], [&](std::uint32_t) { ++found; });
                    count[i] = found;
                    continue;
                }
                const std::size_t at = list.size();
                later_partners(members[k], [&](std::uint32_t j) { list.push_back(j); });
                count[i] = static_cast<std::uint32_t>(list.size() - at);
                kept_at[i] = static_cast<std::uint32_t>(at);
                unreported += list.size() - at;
                if (unreported >= 4096 || k + 1 == end) {
                    if (listed.fetch_add(unreported, std::memory_order_relaxed) + unreported > list_pairs)
                        too_many.store(true, std::memory_order_relaxed);
                    unreported = 0;
                }
            }
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    if (!too_many.load()) {
        // Every pair was kept: into one list by sample index, each sample's partners in increasing order.
        offsets.assign(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + count[i];
        partners.resize(offsets[n]);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t c = r.begin(); c < r.end(); ++c) {
                for (std::size_t k = c * kChunk, end = std::min(n, k + kChunk); k < end; ++k) {
                    const std::uint32_t i = members[k].index;
                    const std::uint32_t* from = kept[c].data() + kept_at[i];
                    std::uint32_t* to = partners.data() + offsets[i];
                    std::copy(from, from + count[i], to);
                    std::sort(to, to + count[i]);
                }
                std::vector<std::uint32_t>().swap(kept[c]);
            }
        });
        add(0, n);
    } else {
        kept.clear();
        kept.shrink_to_fit();
        // Samples go by runs whose pairs fit the list, each run a sweep of its own.
        constexpr std::size_t kGrain = 256;
        for (std::size_t first = 0; first < n;) {
            std::size_t last = first, total = 0;
            offsets.assign(1, 0);
            while (last < n && (last == first || total + count[last] <= list_pairs)) {
                total += count[last++];
                offsets.push_back(total);
            }
            partners.resize(total);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t k = r.begin(); k < r.end(); ++k) {
                    const std::size_t i = members[k].index;
                    if (i < first || i >= last) continue;
                    std::uint32_t* list = partners.data() + offsets[i - first];
                    std::size_t c = 0;
                    later_partners(members[k], [&](std::uint32_t j) { list[c++] = j; });
                    std::sort(list, list + c);
                }
            });
            add(first, last);
            first = last;
        }
    }
    // (z_i − z_j)_a (z_i − z_j)_b is the same product either way round: the upper entries repeat the lower.
    for (std::size_t b = 0; b < d; ++b)
        for (std::size_t a = 0; a < b; ++a) g[b * d + a] = g[a * d + b];
    return out;
}

namespace {

template <class RowAt>
Maf maf_from(std::size_t n, std::size_t d, RowAt row_at, std::span<const Point3> coords, double lag,
             double tolerance) {
    MeanCovariance mc = mean_covariance_of(n, d, row_at, std::nullopt);
    SymmetricEigen e = sorted_symmetric_eigen(mc.covariance);
    if (!(e.values[d - 1] > 1e-12 * std::max(e.values[0], kMinNormal)))
        throw TransformError::fitting_failed("singular covariance");

    const Eigen::MatrixXd E = eigen_view(e.vectors);
    Eigen::VectorXd root(static_cast<Eigen::Index>(d));
    for (std::size_t k = 0; k < d; ++k) root[static_cast<Eigen::Index>(k)] = std::sqrt(e.values[k]);
    const Eigen::MatrixXd W = root.cwiseInverse().asDiagonal() * E.transpose();
    Eigen::MatrixXd z(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(n));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& br) {
        Eigen::VectorXd c(static_cast<Eigen::Index>(d));
        for (std::size_t i = br.begin(); i < br.end(); ++i) {
            const double* row = row_at(i);
            for (std::size_t j = 0; j < d; ++j) c[static_cast<Eigen::Index>(j)] = row[j] - mc.mean[j];
            z.col(static_cast<Eigen::Index>(i)).noalias() = W * c;
        }
    });

    const LaggedPairSums sums = lagged_pair_sums(z.data(), d, coords, lag, tolerance);
    const std::size_t pairs = sums.pairs;
    Eigen::MatrixXd gamma = eigen_view(sums.sums);
    if (pairs == 0) throw TransformError::insufficient_data("no pairs at this lag");
    gamma *= 1.0 / (2.0 * static_cast<double>(pairs));

    SymmetricEigen g = sorted_symmetric_eigen(from_eigen(gamma));
    std::reverse(g.values.begin(), g.values.end());
    Eigen::MatrixXd V = eigen_view(g.vectors).rowwise().reverse();
    const Eigen::MatrixXd forward = V.transpose() * W;
    const Eigen::MatrixXd inverse = (E * root.asDiagonal()) * V;
    return {{std::move(mc.mean), from_eigen(forward), from_eigen(inverse)}, std::move(g.values)};
}

}  // namespace

Pca fit_pca(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights,
            bool standardize) {
    const std::size_t d = validate_rows(rows, weights);
    return pca_from(weighted_mean_covariance(rows, weights), rows.size(), d, standardize);
}

Pca fit_pca(RowBlock rows, std::optional<std::span<const double>> weights, bool standardize) {
    return pca_from(block_mean_covariance(rows, weights), rows.rows, rows.cols, standardize);
}

Maf fit_maf(std::span<const std::vector<double>> rows, std::span<const Point3> coords, double lag, double tolerance) {
    const std::size_t d = validate_rows(rows, std::nullopt);
    check_maf_arguments(rows.size(), coords, lag, tolerance);
    return maf_from(rows.size(), d, [&](std::size_t i) { return rows[i].data(); }, coords, lag, tolerance);
}

Maf fit_maf(RowBlock rows, std::span<const Point3> coords, double lag, double tolerance) {
    const std::size_t d = validate_block(rows, std::nullopt);
    check_maf_arguments(rows.rows, coords, lag, tolerance);
    return maf_from(rows.rows, d, [&](std::size_t i) { return rows.row(i); }, coords, lag, tolerance);
}

Rows linear_transform_rows(const Linear& map, std::span<const std::vector<double>> rows) {
    return apply(map.forward, rows, map.mean, true);
}

Rows linear_inverse_transform_rows(const Linear& map, std::span<const std::vector<double>> rows) {
    return apply(map.inverse, rows, map.mean, false);
}

void linear_transform_into(const Linear& map, RowBlock rows, std::span<double> out) {
    apply_into(map.forward, rows, map.mean, true, out);
}

void linear_inverse_transform_into(const Linear& map, RowBlock rows, std::span<double> out) {
    apply_into(map.inverse, rows, map.mean, false, out);
}

void write_linear(const Linear& l, json::Writer& w) {
    w.begin_object();
    w.key("mean");
    write_dense_vector(l.mean, w);
    w.key("forward");
    write_dense_matrix(l.forward, w);
    w.key("inverse");
    write_dense_matrix(l.inverse, w);
    w.end_object();
}

Linear read_linear(const json::Value& v) {
    Linear l;
    json::Field fields[] = {{"mean", [&](const json::Value& x) { l.mean = read_dense_vector(x); }},
                            {"forward", [&](const json::Value& x) { l.forward = read_dense_matrix(x); }},
                            {"inverse", [&](const json::Value& x) { l.inverse = read_dense_matrix(x); }}};
    json::read_record(v, {"struct Linear", "struct Linear"}, fields);
    const std::size_t d = l.mean.size();
    if (l.forward.rows != d || l.forward.cols != d || l.inverse.rows != d || l.inverse.cols != d)
        throw json::JsonError::read("map matrices must be " + std::to_string(d) + " × " + std::to_string(d));
    return l;
}

void write_pca(const Pca& p, json::Writer& w) {
    w.begin_object();
    w.key("map");
    write_linear(p.map, w);
    w.key("eigenvalues");
    write_number_list(p.eigenvalues, w);
    w.key("components");
    write_dense_matrix(p.components, w);
    w.end_object();
}

Pca read_pca(const json::Value& v) {
    Pca p;
    json::Field fields[] = {{"map", [&](const json::Value& x) { p.map = read_linear(x); }},
                            {"eigenvalues", [&](const json::Value& x) { p.eigenvalues = json::read_number_list(x); }},
                            {"components", [&](const json::Value& x) { p.components = read_dense_matrix(x); }}};
    json::read_record(v, {"struct Pca", "struct Pca"}, fields);
    const std::size_t d = p.map.mean.size();
    if (p.eigenvalues.size() != d || p.components.rows != d || p.components.cols != d)
        throw json::JsonError::read("eigenvalues and components must match the map's " + std::to_string(d) +
                                    " variables");
    return p;
}

void write_maf(const Maf& m, json::Writer& w) {
    w.begin_object();
    w.key("map");
    write_linear(m.map, w);
    w.key("gammas");
    write_number_list(m.gammas, w);
    w.end_object();
}

Maf read_maf(const json::Value& v) {
    Maf m;
    json::Field fields[] = {{"map", [&](const json::Value& x) { m.map = read_linear(x); }},
                            {"gammas", [&](const json::Value& x) { m.gammas = json::read_number_list(x); }}};
    json::read_record(v, {"struct Maf", "struct Maf"}, fields);
    if (m.gammas.size() != m.map.mean.size())
        throw json::JsonError::read("gammas must match the map's " + std::to_string(m.map.mean.size()) + " variables");
    return m;
}

}  // namespace orvanta::transforms
