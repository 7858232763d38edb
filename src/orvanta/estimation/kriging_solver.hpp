#pragma once

// The per-target kriging solve of the estimators, one solver object per worker. It keeps the
// factorisation of the covariance matrix of the last neighbour set it met, so that targets sharing
// their neighbours (a unique neighbourhood, a fine grid over sparse samples) pay only for their
// right-hand sides, and solves queued right-hand sides of one factorisation together.
//
// A system is always built and factored in one canonical order of its neighbours (by coordinates),
// from lags between the neighbours alone, so its factor depends on the neighbour set and nothing else:
// every result is the same bit for bit whether the factor was reused or not, whatever targets were
// solved before it and however many right-hand sides went with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/krige.hpp"

namespace orvanta::estimation {

// The unbiasedness conditions of a system: none (simple kriging), the constant (ordinary, indicator
// and block kriging) or polynomial terms of a degree about the neighbours (universal kriging), to
// which external-drift covariates may be appended.
enum class DriftKind { None, Constant, Polynomial };

struct KrigingRequest {
    Point3 target{0, 0, 0};
    // In search order; weights come back in the same order.
    std::span<const SampleRecord> neighbors;
    // How the estimate is formed from the weights (Simple takes no drift).
    Kind kind = Kind::ordinary();
    DriftKind drift = DriftKind::Constant;
    std::uint64_t degree = 0;
    // External drift: one covariate row per neighbour and the target's row.
    std::span<const std::vector<double>> covariates;
    std::span<const double> target_covariates;
    // Covariances of each neighbour with the target's support and the support's variance, for a block;
    // when empty the point covariances and the total sill are used.
    std::span<const double> rhs;
    double support_variance = 0;
    // Whether the result carries the weights; the estimate and variance do not need them and are the
    // same bits either way.
    bool weights = true;
};

// Factors of large systems shared by the solvers of one run (one variogram), each made once.
class SharedFactors {
public:
    SharedFactors();
    ~SharedFactors();
    SharedFactors(const SharedFactors&) = delete;
    SharedFactors& operator=(const SharedFactors&) = delete;

private:
    friend class KrigingSolver;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class KrigingSolver {
public:
    // With `shared`, the factors of large systems come from there, so that solvers meeting the same
    // large neighbour set (a unique neighbourhood) factor it once between them.
    explicit KrigingSolver(const Variogram& variogram, SharedFactors* shared = nullptr);
    ~KrigingSolver();
    KrigingSolver(KrigingSolver&&) noexcept;
    KrigingSolver& operator=(KrigingSolver&&) noexcept;

    // Queues a target under `tag`; its result joins finished() at the latest on the next flush().
    // False when the solver declines it (an unbounded variogram, a system it cannot factor, a drift
    // it cannot form): the caller then solves it the general way, which reports any error.
    bool queue(std::size_t tag, const KrigingRequest& request);
    void flush();
    // Results of flushed targets, by tag, in queue order; the caller takes them and clears the list.
    std::vector<std::pair<std::size_t, KrigingResult>>& finished();
    // One target at once (queued targets are flushed first); nothing when declined.
    std::optional<KrigingResult> solve(const KrigingRequest& request);

    // Number of factorisations made so far (reuse shows as fewer factorisations than targets).
    std::uint64_t factorizations() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvanta::estimation
