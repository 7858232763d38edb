/*
 * Fits coregionalization models to a matrix of experimental variograms, either with a free sill
 * matrix per structure or with one shared shape scaled by a single covariance matrix. Both routes
 * divide the variograms by per-variable scales so that variables in different units weigh alike,
 * fit in those units, force the matrices to be positive semi-definite and scale them back at the
 * end. The free route searches over geometry and ranges, and for each trial solves the sills by
 * least squares, with a projected descent when the result is not a valid set of matrices. The
 * intrinsic route needs no such search: it fits the shape first and then one coefficient per pair.
 */
#include "orvanta/variogram/coregionalization_fit.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>

namespace orvanta::variogram {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Eigen::MatrixXd to_eigen(const Rows& m) {
    const auto n = static_cast<Eigen::Index>(m.size());
    Eigen::MatrixXd a(n, n);
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index c = 0; c < n; ++c) a(r, c) = m[r][c];
    return a;
}

// Returns NaN for a matrix holding NaN, so the caller's ">= 0" test fails and the matrix is not
// taken as valid. An empty matrix counts as 0 and passes.
double smallest_eigenvalue(const Rows& m) {
    if (m.empty()) return 0.0;
    Eigen::MatrixXd a = to_eigen(m);
    for (Eigen::Index k = 0; k < a.size(); ++k)
        if (std::isnan(a.data()[k])) return std::numeric_limits<double>::quiet_NaN();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
    return eig.eigenvalues().minCoeff();
}

// Without directions, the data count as a single omnidirectional list per pair.
std::size_t direction_count(const DirectionalSetting& s) { return s.directions ? s.directions->size() : 1; }

void check_shape(const ExperimentalMatrix& m, std::size_t nvar) {
    bool ok = nvar >= 1 && m.size() == nvar;
    for (const auto& row : m) ok = ok && row.size() == nvar;
    if (!ok)
        throw VariogramError::invalid_parameters("experimental variograms must form an nvar x nvar matrix");
}

VariogramError count_mismatch(std::size_t got, std::size_t n_dir) {
    return VariogramError::invalid_parameters(std::to_string(got) + " experimental variograms for " +
                                              std::to_string(n_dir) + " directions");
}

// NaN values are passed over, and the search starts at 0, so an empty, all-NaN or all-negative
// list gives 0. Both fits refuse a scale that is not positive and finite.
double largest_gamma(std::span<const double> gammas) {
    double m = 0.0;
    for (double g : gammas)
        if (!std::isnan(g)) m = std::max(m, g);
    return m;
}

// Without directions one unit vector is still needed, because pooled lags carry direction index 0.
// Which vector it is has no effect while both ratios are 1.
std::vector<std::array<double, 3>> unit_vectors(const DirectionalSetting& s) {
    std::vector<std::array<double, 3>> u;
    if (!s.directions) {
        u.push_back(direction_unit_vector({0, 0}));
    } else {
        for (const DirectionAngles& d : *s.directions) u.push_back(direction_unit_vector(d));
    }
    return u;
}

}  // namespace

// Gives the nearest positive semi-definite matrix in the Frobenius norm by setting negative
// eigenvalues to zero and reassembling. For [[1, 2], [2, 1]] the eigenvalues are 3 and -1;
// dropping the -1 leaves 1.5 in all four entries.
Rows project_psd(const Rows& m) {
    const std::size_t n = m.size();
    if (n == 0) return m;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(to_eigen(m));
    Eigen::VectorXd lambda = eig.eigenvalues();
    // The comparison is false for NaN as well, so a NaN eigenvalue also becomes 0.
    for (Eigen::Index k = 0; k < lambda.size(); ++k) lambda[k] = lambda[k] > 0 ? lambda[k] : 0.0;
    const Eigen::MatrixXd& v = eig.eigenvectors();
    Eigen::MatrixXd p = v * lambda.asDiagonal() * v.transpose();
    Rows out(n, std::vector<double>(n));
    // Averaging with the transpose removes the rounding differences of the matrix product, so the
    // result is exactly symmetric.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            out[r][c] = (p(Eigen::Index(r), Eigen::Index(c)) + p(Eigen::Index(c), Eigen::Index(r))) / 2;
    return out;
}

// Lowers the weighted squared misfit over the structure matrices while keeping them positive
// semi-definite. A sweep updates one matrix at a time with the others held at their current
// values, then projects it. The misfit is evaluated from the accumulated sums T, b and G, so the
// cost does not grow with the number of lags. The return value is the number of sweeps run.
int projected_descent(std::vector<Rows>& B, const DescentSystem& sys, bool nugget_free) {
    const std::size_t p = B.size(), nvar = p ? B[0].size() : 0;
    for (Rows& m : B) m = project_psd(m);
    auto quadratic = [&] {
        double Q = sys.T;
        for (std::size_t q = 0; q < sys.pairs.size(); ++q) {
            const auto [i, j] = sys.pairs[q];
            double s = 0.0;
            for (std::size_t a = 0; a < p; ++a) {
                double gb = 0.0;
                for (std::size_t c = 0; c < p; ++c) gb += sys.G[q][a][c] * B[c][i][j];
                s += B[a][i][j] * gb - 2.0 * sys.b[q][a] * B[a][i][j];
            }
            Q += s;
        }
        return Q;
    };
    // Measured after the initial projection, which may have moved the matrices away from the
    // least-squares solution they came in with.
    double q_prev = quadratic();
    int sweep = 0;
    while (sweep < kMaxDescentSweeps) {
        ++sweep;
        // With a fixed nugget, matrix 0 is left out of the updates and keeps the zeros the caller
        // gave it.
        for (std::size_t m = nugget_free ? 0 : 1; m < p; ++m) {
            Rows D(nvar, std::vector<double>(nvar, 0.0)), Rm = D;
            // For one entry, D is the curvature of the misfit and Rm the right-hand side left
            // after subtracting what the other structures explain, so Rm / D would be the best
            // value for that entry alone. Just the positions listed in the pairs are filled, which
            // the caller supplies with i ≤ j.
            for (std::size_t q = 0; q < sys.pairs.size(); ++q) {
                const auto [i, j] = sys.pairs[q];
                D[i][j] += sys.G[q][m][m];
                double others = 0.0;
                for (std::size_t l = 0; l < p; ++l)
                    if (l != m) others += sys.G[q][m][l] * B[l][i][j];
                Rm[i][j] += sys.b[q][m] - others;
            }
            double dmax = -kInf;
            for (const auto& row : D)
                for (double v : row) dmax = std::max(dmax, v);
            // Without positive curvature the data say nothing about this matrix, and dividing by
            // dmax below would be undefined. A NaN maximum ends here too.
            if (!(dmax > 0)) continue;
            Rows next = B[m];
            for (std::size_t i = 0; i < nvar; ++i)
                for (std::size_t j = i; j < nvar; ++j) {
                    // A pair without data has zero curvature and keeps its current value, though
                    // the projection may still move it.
                    if (!(D[i][j] > 0)) continue;
                    // Moves the entry toward its own optimum by the share D / dmax. From B = 1
                    // with an optimum of 3, D = 2 and dmax = 4, the step gives 1 + 2 * 2 / 4 = 2.
                    // The entry with the largest curvature goes the whole way.
                    const double v = ((Rm[i][j] / D[i][j] - B[m][i][j]) * D[i][j] / dmax) + B[m][i][j];
                    next[i][j] = next[j][i] = v;
                }
            B[m] = project_psd(next);
        }
        // The sweeps end once the misfit is practically zero or falls by no more than 1e-13 of its
        // previous value. A rise also satisfies the second test.
        const double Q = quadratic();
        // A NaN objective is rejected by the outer search anyway: stop at once.
        if (std::isnan(Q) || Q <= 1e-30 || q_prev * 1e-13 >= q_prev - Q) break;
        q_prev = Q;
    }
    return sweep;
}

// Flattens the lists of one pair into parallel arrays and records the direction of every lag.
// Gammas or counts beyond the number of lags are dropped, while shorter lists are refused because
// they would be read out of range.
PooledVariogram pool_directional_variograms(std::size_t n_dir, std::span<const ExperimentalVariogram> list) {
    if (list.size() != n_dir) throw count_mismatch(list.size(), n_dir);
    PooledVariogram p;
    for (std::size_t d = 0; d < list.size(); ++d) {
        const ExperimentalVariogram& ev = list[d];
        if (ev.gammas.size() < ev.lags.size() || ev.counts.size() < ev.lags.size())
            throw VariogramError::invalid_parameters("experimental variogram lists have different lengths");
        for (std::size_t k = 0; k < ev.lags.size(); ++k) {
            p.ev.lags.push_back(ev.lags[k]);
            p.ev.gammas.push_back(ev.gammas[k]);
            p.ev.counts.push_back(ev.counts[k]);
            p.direction.push_back(d);
        }
    }
    if (p.ev.lags.empty()) throw VariogramError::fitting_failed("empty experimental variogram");
    return p;
}

// Scores one trial of geometry and ranges. The first five entries of theta hold the three angles
// and two ratios, and the ranges start at index 5 in the order of the structures. The sills are
// not in theta: they are solved here, and the matrices returned have the nugget at index 0 and
// structure s at s + 1, in scaled units.
CoregEvaluation coregionalization_objective(std::span<const double> theta, std::span<const CoregPair> pairs,
                                            std::span<const std::array<double, 3>> units,
                                            const FitOptions& options, bool nugget_free,
                                            const Variogram& start, Weighting weighting, std::size_t nvar) {
    const std::size_t n = options.structures.size(), p = n + 1;
    const std::vector<double> factors = direction_distance_factors(theta, units);
    // Design rows and effective lags of every pair.
    std::vector<Rows> design(pairs.size());
    std::vector<std::vector<double>> eff(pairs.size());
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        const CoregPair& pr = pairs[q];
        for (std::size_t k = 0; k < pr.lags.size(); ++k) {
            // Stretching the lag by its direction's factor turns the anisotropic problem into an
            // isotropic one, so the structures below need a single range.
            const double e = pr.lags[k] * factors[pr.directions[k]];
            eff[q].push_back(e);
            // The nugget column is 1 at positive distance and 0 at distance zero, where a
            // variogram is zero by definition.
            std::vector<double> row{e > 0 ? 1.0 : 0.0};
            for (std::size_t s = 0; s < n; ++s)
                row.push_back(options.structures[s].model.normalized_gamma(e, theta[5 + s]));
            design[q].push_back(std::move(row));
        }
    }
    auto diag_value = [&](const std::vector<Rows>& B, const std::vector<double>& row, std::size_t v) {
        // Starting from -0.0 instead of 0.0 leaves the first term unchanged even when it is itself
        // a negative zero.
        double s = -0.0;
        for (std::size_t m = 0; m < p; ++m) s += row[m] * B[m][v][v];
        return s;
    };
    std::vector<std::vector<double>> weights(pairs.size());
    // The gamma-based weights need a fitted value that does not exist yet in the first pass, so a
    // null argument selects a substitute. Later passes use the matrices of the pass before.
    auto compute_weights = [&](const std::vector<Rows>* previous) {
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            const CoregPair& pr = pairs[q];
            // A cross variogram stands for two mirrored entries of the matrix, so its squared
            // error counts twice.
            const double c = pr.i == pr.j ? 1.0 : 2.0;
            weights[q].resize(pr.lags.size());
            for (std::size_t k = 0; k < pr.lags.size(); ++k) {
                double b = 0.0;
                if (weighting == Weighting::CountOverGamma) {
                    if (previous) {
                        // Cross values can be negative or near zero, so the weight uses the
                        // geometric mean of the two fitted direct variograms: values 4 and 1 give
                        // 2. The floor at 0 keeps the square root defined.
                        b = std::sqrt(std::max(diag_value(*previous, design[q][k], pr.i) *
                                                   diag_value(*previous, design[q][k], pr.j),
                                               0.0));
                    } else if (pr.i == pr.j) {
                        b = pr.values[k];
                    } else {
                        const double e = eff[q][k];
                        // The first pass has no fitted matrices, so a cross pair borrows the
                        // starting model's variogram at the effective lag. That model was fitted
                        // to the same scaled values.
                        b = e > 0 ? start.nugget() + start.structure_gamma(e) : 0.0;
                    }
                }
                weights[q][k] = c * lag_weight(weighting, pr.counts[k], b, pr.lags[k]);
            }
        }
    };
    auto zero = [&] { return std::vector<Rows>(p, Rows(nvar, std::vector<double>(nvar, 0.0))); };
    std::vector<Rows> B;
    // Weights that depend on the fit are refined over four rounds of solving and reweighting; the
    // other weightings do not change, so one round is enough.
    const int passes = weighting == Weighting::CountOverGamma ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        compute_weights(pass == 0 ? nullptr : &B);
        B = zero();
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            const CoregPair& pr = pairs[q];
            const bool direct = pr.i == pr.j;
            // Direct sills are variances and may not be negative, whereas cross sills may take
            // either sign. A fixed nugget is pinned by giving it equal bounds of 0.
            std::vector<Bound> bounds(p, direct ? Bound{0, kInf} : Bound{-kInf, kInf});
            if (!nugget_free) bounds[0] = Bound{0, 0};
            // Pairs are solved independently, which is cheap but does not make the assembled
            // matrices positive semi-definite. For that reason the eigenvalues are checked
            // afterwards.
            auto x = solve_bounded_least_squares(design[q], pr.values, weights[q], bounds);
            for (std::size_t m = 0; m < p; ++m) B[m][pr.i][pr.j] = B[m][pr.j][pr.i] = x[m];
        }
        bool psd = true;
        for (std::size_t m = 0; m < p && psd; ++m) psd = smallest_eigenvalue(B[m]) >= 0;
        // The unconstrained solution is already valid, so the descent could not improve on it for
        // these weights.
        if (psd) continue;

        DescentSystem sys;
        // Collects the normal equations per pair: G sums w x xᵀ, b sums w y x and T sums w y².
        // Together they give the misfit as T - 2 b·B + B·G·B.
        sys.G.assign(pairs.size(), Rows(p, std::vector<double>(p, 0.0)));
        sys.b.assign(pairs.size(), std::vector<double>(p, 0.0));
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            sys.pairs.emplace_back(pairs[q].i, pairs[q].j);
            for (std::size_t k = 0; k < pairs[q].lags.size(); ++k) {
                const double w = weights[q][k], y = pairs[q].values[k];
                const auto& x = design[q][k];
                for (std::size_t a = 0; a < p; ++a) {
                    sys.b[q][a] += w * y * x[a];
                    for (std::size_t c = 0; c < p; ++c) sys.G[q][a][c] += w * x[a] * x[c];
                }
                sys.T += w * (y * y);
            }
        }
        projected_descent(B, sys, nugget_free);
    }
    // The weights still belong to the matrices of the previous pass. Refreshing them makes the
    // reported misfit consistent with the matrices being returned.
    if (weighting == Weighting::CountOverGamma) compute_weights(&B);
    double Q = -0.0;
    for (std::size_t q = 0; q < pairs.size(); ++q)
        for (std::size_t k = 0; k < pairs[q].lags.size(); ++k) {
            double fitted = -0.0;
            for (std::size_t m = 0; m < p; ++m) fitted += B[m][pairs[q].i][pairs[q].j] * design[q][k][m];
            const double r = pairs[q].values[k] - fitted;
            Q += weights[q][k] * (r * r);
        }
    return CoregEvaluation{Q, std::move(B)};
}

// Fits one free sill matrix per structure plus a nugget matrix. Direct variograms are required for
// every variable, since they set the scales and the starting model, while cross variograms may be
// absent.
CoregFitResult fit_coregionalization(const ExperimentalMatrix& em, std::size_t nvar,
                                     const DirectionalSetting& setting, const FitOptions& options,
                                     Weighting weighting) {
    check_shape(em, nvar);
    // A nugget setting is accepted only as zero to zero, which fixes the matrix at zero; leaving
    // it unset makes it free.
    if (options.nugget && !(options.nugget->low == 0 && options.nugget->high == 0))
        throw VariogramError::invalid_parameters("the nugget matrix is free or fixed at zero");
    const bool nugget_free = !options.nugget;
    for (const StructureSpec& s : options.structures)
        if (s.sill)
            throw VariogramError::invalid_parameters(
                "sill bounds do not apply to coregionalization matrices");
    const FitBounds fb = validate_fit_bounds(options);
    const std::size_t n_dir = direction_count(setting), n = options.structures.size();

    std::vector<PooledVariogram> direct;
    for (std::size_t i = 0; i < nvar; ++i) {
        if (!em[i][i])
            throw VariogramError::invalid_parameters("missing direct variogram " + std::to_string(i));
        direct.push_back(pool_directional_variograms(n_dir, *em[i][i]));
    }
    std::vector<double> scale(nvar);
    for (std::size_t i = 0; i < nvar; ++i) {
        scale[i] = largest_gamma(direct[i].ev.gammas);
        if (!(std::isfinite(scale[i]) && scale[i] > 0))
            throw VariogramError::fitting_failed("direct variograms need a positive finite γ");
    }
    std::vector<CoregPair> pairs;
    for (std::size_t i = 0; i < nvar; ++i)
        for (std::size_t j = i; j < nvar; ++j) {
            // The upper triangle alone is read, so a value present just below the diagonal has no
            // effect. A missing pair adds no data, and its least-squares entries stay at zero.
            if (!em[i][j]) continue;
            PooledVariogram pv = i == j ? direct[i] : pool_directional_variograms(n_dir, *em[i][j]);
            // Dividing by the geometric mean of the two scales keeps the pairs consistent with one
            // another. With scales 4 and 100 the divisor is 20, so a cross value of 10 becomes
            // 0.5. For a direct pair the divisor is the variable's own scale.
            const double s = std::sqrt(scale[i] * scale[j]);
            CoregPair pr{i, j, pv.ev.lags, pv.direction, {}, pv.ev.counts};
            for (double g : pv.ev.gammas) pr.values.push_back(g / s);
            pairs.push_back(std::move(pr));
        }

    Variogram start;
    std::vector<double> theta;
    ParameterBounds bounds;
    if (!setting.directions) {
        ExperimentalVariogram pool;
        for (const CoregPair& pr : pairs) {
            // The starting model must be an ordinary variogram, so cross pairs, which may be
            // negative, are left out.
            if (pr.i != pr.j) continue;
            pool.lags.insert(pool.lags.end(), pr.lags.begin(), pr.lags.end());
            pool.gammas.insert(pool.gammas.end(), pr.values.begin(), pr.values.end());
            pool.counts.insert(pool.counts.end(), pr.counts.begin(), pr.counts.end());
        }
        start = fit_variogram(pool, options, weighting).variogram;
        // Zero angles and unit ratios mean no anisotropy, and the matching bounds have no width,
        // so the search is left with the ranges.
        theta = {0, 0, 0, 1, 1};
        bounds = {Bound{0, 0}, Bound{0, 0}, Bound{0, 0}, Bound{1, 1}, Bound{1, 1}};
        for (std::size_t s = 0; s < n; ++s) bounds.push_back(fb.ranges[s]);
    } else {
        std::vector<ExperimentalVariogram> scaled;
        std::vector<DirectionAngles> dirs;
        double largest = 0.0;
        for (std::size_t i = 0; i < nvar; ++i)
            for (std::size_t d = 0; d < n_dir; ++d) {
                // Works on a copy, because the unscaled matrix is still read for the cross pairs
                // and belongs to the caller.
                ExperimentalVariogram ev = (*em[i][i])[d];
                for (double& g : ev.gammas) g /= scale[i];
                for (double h : ev.lags)
                    if (!std::isnan(h)) largest = std::max(largest, h);
                scaled.push_back(std::move(ev));
                // The directions are repeated for each variable so that list k and direction k
                // belong together: with three directions, variable 1 starts at index 3.
                dirs.push_back((*setting.directions)[d]);
            }
        start = fit_directional(scaled, dirs, options, setting.bounds, weighting).variogram;
        const Anisotropy& a = *start.anisotropy();
        theta = {a.azimuth(), a.dip(), a.rake(), a.semi(), a.minor()};
        bounds = directional_fit_bounds(*setting.directions, setting.bounds, options, largest);
    }
    // The ranges follow the five geometry values, which is the layout the objective reads from
    // index 5 onward.
    for (const Structure& st : start.structures()) theta.push_back(st.range);

    const auto units = unit_vectors(setting);
    auto objective = [&](std::span<const double> t) {
        return coregionalization_objective(t, pairs, units, options, nugget_free, start, weighting, nvar)
            .objective;
    };
    // The search sees just geometry and ranges. Solving the sills inside the objective keeps the
    // number of searched values at 5 plus the number of structures, however many variables there
    // are.
    DirectionalSearch best = refine_directional_parameters(theta, bounds, objective);
    // The search received just the misfit value, so the best point is evaluated once more to
    // obtain its matrices.
    CoregEvaluation ev =
        coregionalization_objective(best.x, pairs, units, options, nugget_free, start, weighting, nvar);

    // Undoes the scaling. Multiplying entry (i, j) by the roots of two positive scales is a
    // congruence, so a positive semi-definite matrix stays so and passes the check in make, apart
    // from rounding within its tolerance.
    auto scaled_back = [&](const Rows& m) {
        Rows out = m;
        for (std::size_t i = 0; i < nvar; ++i)
            for (std::size_t j = 0; j < nvar; ++j) out[i][j] = std::sqrt(scale[i] * scale[j]) * m[i][j];
        return out;
    };
    std::vector<CoregStructure> structures;
    for (std::size_t s = 0; s < n; ++s)
        structures.push_back(
            CoregStructure{options.structures[s].model, best.x[5 + s], scaled_back(ev.matrices[s + 1])});
    Coregionalization model = Coregionalization::make(scaled_back(ev.matrices[0]), std::move(structures));
    if (setting.directions)
        model = std::move(model).with_anisotropy(
            finish_anisotropy(best.x, bounds, setting.bounds.ratio1, setting.bounds.ratio2));
    // The misfit is returned in scaled units, so it does not depend on the variables' own units.
    return CoregFitResult{std::move(model), ev.objective};
}

// Fits one variogram shape to the pooled direct variograms, then a covariance matrix that
// multiplies it. Cross variograms influence the matrix but not the shape.
CoregFitResult fit_intrinsic_coregionalization(const ExperimentalMatrix& em, std::size_t nvar,
                                               const DirectionalSetting& setting, const FitOptions& options,
                                               Weighting weighting) {
    check_shape(em, nvar);
    for (const StructureSpec& s : options.structures)
        if (s.sill)
            throw VariogramError::invalid_parameters(
                "sill bounds do not apply to an intrinsic coregionalization");
    const std::size_t n_dir = direction_count(setting);
    std::vector<double> scale(nvar);
    std::vector<ExperimentalVariogram> pool;
    for (std::size_t i = 0; i < nvar; ++i) {
        if (!em[i][i])
            throw VariogramError::invalid_parameters("missing direct variogram " + std::to_string(i));
        const auto& list = *em[i][i];
        if (list.size() != n_dir) throw count_mismatch(list.size(), n_dir);
        double m = 0.0;
        for (const ExperimentalVariogram& ev : list) m = std::max(m, largest_gamma(ev.gammas));
        if (!(std::isfinite(m) && m > 0))
            throw VariogramError::fitting_failed("direct variograms need a positive finite γ");
        scale[i] = m;
        for (const ExperimentalVariogram& ev : list) {
            ExperimentalVariogram s = ev;
            for (double& g : s.gammas) g /= m;
            pool.push_back(std::move(s));
        }
    }
    Variogram shape;
    if (!setting.directions) {
        ExperimentalVariogram all;
        for (const ExperimentalVariogram& ev : pool) {
            const std::size_t k = ev.lags.size();
            all.lags.insert(all.lags.end(), ev.lags.begin(), ev.lags.end());
            // Copies at most as many values as there are lags. Surplus values would otherwise
            // shift those of the next variable against their lags, and a shorter list would be
            // read past its end.
            all.gammas.insert(all.gammas.end(), ev.gammas.begin(),
                              ev.gammas.begin() + std::ptrdiff_t(std::min(k, ev.gammas.size())));
            all.counts.insert(all.counts.end(), ev.counts.begin(),
                              ev.counts.begin() + std::ptrdiff_t(std::min(k, ev.counts.size())));
        }
        shape = fit_variogram(all, options, weighting).variogram;
    } else {
        std::vector<DirectionAngles> dirs;
        for (std::size_t i = 0; i < nvar; ++i)
            dirs.insert(dirs.end(), setting.directions->begin(), setting.directions->end());
        shape = fit_directional(pool, dirs, options, setting.bounds, weighting).variogram;
    }
    // The sill divides the shape below to normalize it, so zero, infinite or NaN values have to
    // stop here.
    const double sv = shape.total_sill();
    if (!(std::isfinite(sv) && sv > 0))
        throw VariogramError::fitting_failed("the fitted shape has no positive sill");
    const auto units = unit_vectors(setting);

    struct Term {
        double w, g, y;
    };
    struct Entry {
        std::size_t i, j;
        std::vector<Term> terms;
    };
    std::vector<Entry> entries;
    Rows C(nvar, std::vector<double>(nvar, 0.0));
    for (std::size_t i = 0; i < nvar; ++i)
        for (std::size_t j = i; j < nvar; ++j) {
            if (!em[i][j]) continue;
            const auto& list = *em[i][j];
            if (list.size() != n_dir) throw count_mismatch(list.size(), n_dir);
            Entry e{i, j, {}};
            const double s = std::sqrt(scale[i] * scale[j]);
            for (std::size_t d = 0; d < list.size(); ++d) {
                const ExperimentalVariogram& ev = list[d];
                if (ev.gammas.size() < ev.lags.size() || ev.counts.size() < ev.lags.size())
                    throw VariogramError::invalid_parameters(
                        "experimental variogram lists have different lengths");
                const auto& u = units[d];
                for (std::size_t k = 0; k < ev.lags.size(); ++k) {
                    const double L = ev.lags[k];
                    double h2 = L * L;
                    if (shape.anisotropy())
                        h2 = shape.anisotropy()->scaled_lag2(L * u[0], L * u[1], L * u[2]);
                    // The lag is used directly when there is no anisotropy, which avoids the
                    // rounding of squaring and taking the root.
                    const double h = shape.anisotropy() ? std::sqrt(h2) : L;
                    // The shape is normalized to a unit sill so that the coefficient fitted later
                    // is itself a covariance. With a nugget of 0.5, a structure value of 1 and a
                    // sill of 2, g is 0.75. At zero lag the nugget is left out and g is 0.
                    const double g = h2 > 0 ? (shape.nugget() + shape.structure_gamma(h)) / sv : 0.0;
                    double w = 1.0;
                    const double nk = static_cast<double>(ev.counts[k]);
                    switch (weighting) {
                        case Weighting::Uniform:
                            break;
                        case Weighting::Count:
                            w = nk;
                            break;
                        case Weighting::CountOverGamma:
                            // The floor prevents division by zero at zero lag. Such a term gets a
                            // large weight but has g = 0, so it leaves the coefficient alone and
                            // still counts in the final misfit.
                            w = nk / (std::fmax(g, 1e-6) * std::fmax(g, 1e-6));
                            break;
                        case Weighting::CountOverDistance:
                            w = nk / (std::fmax(L, 1e-6) * std::fmax(L, 1e-6));
                            break;
                    }
                    e.terms.push_back({w, g, ev.gammas[k] / s});
                }
            }
            // Weighted least squares for a line through the origin has the closed form Σwgy /
            // Σwg². With unit weights, g of 0.5 and 1 and y of 0.4 and 0.8 give 1.0 / 1.25 = 0.8.
            double num = 0.0, den = 0.0;
            for (const Term& t : e.terms) {
                num += t.w * t.g * t.y;
                den += t.w * t.g * t.g;
            }
            // When no term carries weight the coefficient is 0, the same value that a pair without
            // a variogram keeps.
            C[i][j] = C[j][i] = den > 0 ? num / den : 0.0;
            entries.push_back(std::move(e));
        }
    // The coefficients were solved pair by pair, so together they need not form a covariance
    // matrix until they are projected.
    const Rows cplus = project_psd(C);
    Rows cov(nvar, std::vector<double>(nvar));
    for (std::size_t i = 0; i < nvar; ++i)
        for (std::size_t j = 0; j < nvar; ++j) cov[i][j] = std::sqrt(scale[i] * scale[j]) * cplus[i][j];
    Coregionalization model = Coregionalization::intrinsic(shape, cov, nvar);
    double objective = -0.0;
    for (const Entry& e : entries) {
        double s = -0.0;
        for (const Term& t : e.terms) {
            // Residuals use the projected coefficient, so the misfit describes the model returned
            // and not the unconstrained solution. Cross pairs count twice below because they fill
            // two entries.
            const double r = t.y - cplus[e.i][e.j] * t.g;
            s += t.w * (r * r);
        }
        objective += (e.i == e.j ? 1.0 : 2.0) * s;
    }
    return CoregFitResult{std::move(model), objective};
}

}  // namespace orvanta::variogram
