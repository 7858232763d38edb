/*
 * Fills NaN entries of data rows with random draws from a fitted model, and stores that model as
 * JSON. Fitting turns each column into normal scores through its own table and fits a Gaussian
 * mixture to the score rows. Imputation maps rows to scores, makes its random draws for the
 * incomplete rows in index order, then visits those rows in shuffled order, setting unknown scores
 * to a conditional mean plus correlated noise before mapping them back. With a spatial part,
 * nearby rows join the conditioning, including ones filled earlier on the path. Tables, means and
 * covariances must agree in size, which the JSON reader checks because imputation indexes them
 * together.
 */
#include "orvanta/transforms/imputer.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/transforms/tree.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::transforms {

// NaN marks a missing entry and is accepted; an infinite value is refused. Without a component
// count, the number of components is left to the automatic mixture fit.
GaussianImputer fit_gaussian_imputer(std::span<const std::vector<double>> rows,
                                     std::optional<std::span<const double>> weights,
                                     std::optional<std::size_t> components, std::uint64_t seed) {
    const std::size_t n = rows.size();
    // The first row sets the width. No rows and an empty first row both give 0, so a single test
    // below refuses either.
    const std::size_t d = n == 0 ? 0 : rows[0].size();
    if (d == 0 || std::any_of(rows.begin(), rows.end(), [d](const auto& r) { return r.size() != d; }))
        throw TransformError::invalid_parameters("ragged/empty rows");
    for (const auto& r : rows)
        for (double v : r)
            if (std::isinf(v)) throw TransformError::invalid_parameters("infinite value");
    if (weights) {
        bool ok = weights->size() == n;
        double sum = 0.0;
        // A wrong weight count leaves ok false before the loop starts, so the weights are not
        // indexed past their end.
        for (std::size_t i = 0; ok && i < n; ++i) {
            ok = std::isfinite((*weights)[i]) && (*weights)[i] >= 0.0;
            sum += (*weights)[i];
        }
        if (!ok || !(sum > 0.0))
            throw TransformError::invalid_parameters("weights must match rows, be ≥ 0 and sum > 0");
    }
    GaussianImputer g;
    // Scores start as NaN and are overwritten where a value was observed, so the gaps reach the
    // mixture fit as gaps.
    Rows scores(n, std::vector<double>(d, std::nan("")));
    std::vector<double> values, w;
    std::vector<std::size_t> observed;
    for (std::size_t j = 0; j < d; ++j) {
        observed.clear();
        values.clear();
        w.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(rows[i][j])) {
                observed.push_back(i);
                values.push_back(rows[i][j]);
                // The weights are gathered again for this column, so they stay aligned with its
                // observed values; without weights each value counts 1.
                w.push_back(weights ? (*weights)[i] : 1.0);
            }
        if (observed.size() < 2)
            throw TransformError::insufficient_data("variable " + std::to_string(j) + " has < 2 values");
        NormalScoreTable table = fit_normal_score(values, std::span<const double>(w)).table;
        // Here r runs over the observed values, and observed[r] leads back to the row each came
        // from.
        for (std::size_t r = 0; r < observed.size(); ++r)
            scores[observed[r]][j] = transform_normal_score(table, values[r]);
        g.tables.push_back(std::move(table));
    }
    g.mixture = components ? fit_gaussian_mixture(scores, weights, *components, seed)
                           : fit_gaussian_mixture_auto(scores, weights, 6, seed).model;
    return g;
}

GaussianImputer fit_gaussian_imputer_default(std::span<const std::vector<double>> rows,
                                             std::optional<std::span<const double>> weights) {
    // One component with a fixed seed: a single Gaussian over the scores, with no choice of
    // component count.
    return fit_gaussian_imputer(rows, weights, 1, 0);
}

// Works on its own copy of the imputer and returns it. The sill must be finite and positive
// because correlation() divides by it.
GaussianImputer set_imputer_spatial(GaussianImputer imputer, variogram::Variogram variogram, std::uint64_t neighbors) {
    const double sill = variogram.total_sill();
    if (!variogram.has_finite_sill() || !std::isfinite(sill) || !(sill > 0.0))
        throw TransformError::invalid_parameters("the spatial variogram needs a finite, positive sill");
    imputer.spatial = ImputerSpatial{std::move(variogram), neighbors};
    return imputer;
}

ConditionedRow condition_gaussian_row(std::span<const double> mean, const DenseMatrix& covariance,
                                      std::span<const double> values) {
    Mask present(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) present[j] = std::isfinite(values[j]);
    ConditionalFactor f = conditional_factor(covariance, present);
    // Braced initialisers are evaluated left to right, so complete_row reads the factor before its
    // members are moved out. Reordering the fields of ConditionedRow would break that.
    return {complete_row(f, mean, values), std::move(f.conditional_covariance), std::move(f.missing)};
}

namespace {

// One entry of a row's neighbour list: the other row's index and its spatial correlation with the
// row owning the list.
struct Neighbor {
    std::uint32_t row;
    double rho;
};

double correlation(const variogram::Variogram& v, const Point3& p, const Point3& q) {
    const double h = v.lag_between_points(p, q);
    // Two different samples at the same place get sill minus nugget rather than the full sill:
    // with sill 1 and nugget 0.2 their correlation is 0.8, not 1.
    const double c = h > 0 ? v.covariance_at_lag(h) : v.total_sill() - v.nugget();
    return c / v.total_sill();
}

// Lists, for each row, its nearest other rows with a positive correlation. The search runs on
// coordinates multiplied by the anisotropy matrix, so that plain distance in the tree follows the
// variogram's directions; the correlations are computed from the original coordinates. Needs at
// least one row, because n − 1 would wrap at zero.
std::vector<std::vector<Neighbor>> neighbor_lists(const ImputerSpatial& sp, std::span<const Point3> coords) {
    const std::size_t n = coords.size();
    std::vector<double> mapped(3 * n);
    const auto& aniso = sp.variogram.anisotropy();
    const variogram::Matrix3 m = aniso ? aniso->scaled_rotation() : variogram::Matrix3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < 3; ++a)
            mapped[3 * i + a] = m[a][0] * coords[i][0] + m[a][1] * coords[i][1] + m[a][2] * coords[i][2];
    // Rotated and stretched coordinates that overflow cannot be searched.
    for (std::size_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(mapped[i]) && std::isfinite(coords[i / 3][0]) && std::isfinite(coords[i / 3][1]) &&
            std::isfinite(coords[i / 3][2]))
            refuse_far_points("coords");
    std::optional<KdTree> tree;
    try {
        tree.emplace(mapped);
    } catch (const Error& e) {
        throw TransformError::invalid_parameters(e.what());
    }
    // Beyond n − 1 every other row is already a candidate; the clamp also keeps k + 1 from overflowing.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(sp.neighbors, n - 1));
    std::vector<std::vector<Neighbor>> lists(n);
    try {
        // Tasks share the tree for reading, and each writes just the lists of its own range, so no
        // locking is needed.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
            std::vector<KdHit> hits;
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                if (k == 0) continue;
                const double p[3] = {mapped[3 * i], mapped[3 * i + 1], mapped[3 * i + 2]};
                hits.clear();
                // One hit more than wanted is requested because the row itself is normally among
                // them.
                tree->nearest(p, k + 1, hits);
                std::size_t kept = 0;
                for (const auto& h : hits) {
                    if (h.index == i) continue;
                    // When coincident points push the row itself out of the hits, k + 1 others
                    // remain and the last is dropped. With k = 2, three foreign hits keep the
                    // first two.
                    if (kept++ == k) break;
                    const double rho = correlation(sp.variogram, coords[i], coords[h.index]);
                    // An uncorrelated hit has already used up one of the k places and is not
                    // replaced by a farther row, so a list can be shorter than k or empty.
                    if (rho > 0) lists[i].push_back({h.index, rho});
                }
            }
        });
    } catch (const KdTreeReach&) {
        refuse_far_points("coords");
    }
    return lists;
}

// Random numbers set aside for one incomplete row before the path is shuffled. Component 0 stands
// when the mixture has a single component.
struct Pending {
    std::size_t component = 0;
    std::vector<double> deviates;
};

}  // namespace

Rows impute_missing_values(const GaussianImputer& imputer, std::span<const std::vector<double>> rows,
                           std::optional<std::span<const Point3>> coords, std::uint64_t seed) {
    const std::size_t d = imputer.tables.size(), n = rows.size();
    for (const auto& r : rows)
        if (r.size() != d) throw TransformError::invalid_parameters("rows must have " + std::to_string(d) + " values");
    std::vector<std::vector<Neighbor>> lists(n);
    if (imputer.spatial) {
        if (!coords) throw TransformError::invalid_parameters("a spatial imputer needs coords");
        if (coords->size() != n) throw TransformError::invalid_parameters("coords must have one row per data row");
        for (const auto& p : *coords)
            for (double x : p)
                if (!std::isfinite(x)) throw TransformError::invalid_parameters("coords must be finite");
        // Skipped for no rows, since the neighbour search subtracts 1 from the row count.
        if (n > 0) lists = neighbor_lists(*imputer.spatial, *coords);
    }
    Rows s(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j)
            s[i][j] = std::isnan(rows[i][j]) ? rows[i][j] : transform_normal_score(imputer.tables[j], rows[i][j]);

    // Separate streams for the draws and the path, so the number of draws taken does not change
    // the shuffle. Drawing in row order also ties a row's deviates to its index, not to its place
    // on the path.
    random::Rng draws(random::item_seed(seed, 0)), path_rng(random::item_seed(seed, 1));
    const GaussianMixture& mix = imputer.mixture;
    const std::size_t k = mix.proportions.size();
    std::vector<Pending> pending(n);
    std::vector<std::uint32_t> path;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t l = static_cast<std::size_t>(std::count_if(s[i].begin(), s[i].end(), [](double v) { return std::isnan(v); }));
        // Complete rows use no random numbers and stay off the path, but can still serve as
        // neighbours.
        if (l == 0) continue;
        if (k > 1) {
            // The probabilities come from the row's own scores before any filling, so neighbours
            // do not influence the component.
            const std::vector<double> pi = mixture_component_probabilities(mix, s[i]);
            const double u = draws.unit52();
            double total = 0.0;
            for (double p : pi) total += p;
            // Picks the first component whose running sum exceeds u times the total; scaling by
            // the total means the probabilities need not add up to exactly 1. With {0.2, 0.5, 0.3}
            // and u = 0.6 the sums 0.2 and 0.7 select component 1. The last component is the
            // fallback if rounding lets no sum pass.
            std::size_t g = k - 1;
            double run = 0.0;
            for (std::size_t c = 0; c < k; ++c) {
                run += pi[c];
                if (run > u * total) {
                    g = c;
                    break;
                }
            }
            pending[i].component = g;
        }
        pending[i].deviates.resize(l);
        for (double& z : pending[i].deviates) z = draws.standard_normal();
        path.push_back(static_cast<std::uint32_t>(i));
    }
    random::shuffle(std::span<std::uint32_t>(path), path_rng);

    // Rows are filled one after another because a filled row becomes known data for later ones;
    // changing the order changes the result.
    for (std::uint32_t r : path) {
        const std::size_t g = pending[r].component;
        const std::vector<double>& mu = mix.means[g];
        const DenseMatrix& sigma = mix.covariances[g];
        ConditionedRow c;
        if (lists[r].empty()) {
            c = condition_gaussian_row(mu, sigma, s[r]);
        } else {
            struct Entry {
                std::size_t neighbor;  // position in the list; kTarget for the row itself
                std::size_t var;
            };
            // The largest size_t, which cannot collide with a position in the neighbour list.
            constexpr std::size_t kTarget = static_cast<std::size_t>(-1);
            std::vector<Entry> entries;
            // The row's own d variables come first, known or not. Later steps rely on this: an
            // index in c.unknown is then also a variable index, and neighbour entries start at d.
            for (std::size_t j = 0; j < d; ++j) entries.push_back({kTarget, j});
            for (std::size_t q = 0; q < lists[r].size(); ++q)
                for (std::size_t j = 0; j < d; ++j)
                    if (!std::isnan(s[lists[r][q].row][j])) entries.push_back({q, j});
            const std::size_t m = entries.size();
            std::vector<double> mean(m), x(m);
            DenseMatrix cov(m, m);
            for (std::size_t e = 0; e < m; ++e) {
                // Neighbour entries also use the mean and covariance of the component drawn for
                // this row.
                mean[e] = mu[entries[e].var];
                x[e] = entries[e].neighbor == kTarget ? s[r][entries[e].var]
                                                      : s[lists[r][entries[e].neighbor].row][entries[e].var];
            }
            for (std::size_t e = 0; e < m; ++e)
                for (std::size_t f = 0; f < m; ++f) {
                    const Entry &a = entries[e], &b = entries[f];
                    double corr;
                    if (a.neighbor == b.neighbor)
                        corr = 1.0;
                    else if (a.neighbor == kTarget)
                        corr = lists[r][b.neighbor].rho;
                    else if (b.neighbor == kTarget)
                        corr = lists[r][a.neighbor].rho;
                    else
                        corr = correlation(imputer.spatial->variogram, (*coords)[lists[r][a.neighbor].row],
                                           (*coords)[lists[r][b.neighbor].row]);
                    // The joint covariance is the covariance between the variables times the
                    // spatial correlation between the rows. A variable covariance of 0.6 at
                    // correlation 0.5 gives 0.3; within one row the factor is 1.
                    cov(e, f) = sigma(a.var, b.var) * corr;
                }
            // Slightly enlarges the neighbours' variances so that nearly identical neighbours are
            // less likely to make the known block singular. The row's own variances stay
            // unchanged.
            for (std::size_t e = d; e < m; ++e) cov(e, e) *= 1.0000000001;
            c = condition_gaussian_row(mean, cov, x);
        }
        const std::size_t u = c.unknown.size();
        DenseMatrix l = c.covariance;
        // A tiny variance is added so that an unknown fully determined by the known entries does
        // not stop the factorisation with a zero pivot.
        for (std::size_t a = 0; a < u; ++a) l(a, a) += 1e-12;
        bool ok = true;
        // Cholesky factorisation in place, in the lower triangle; the upper one keeps covariance
        // values and is not read. For {4, 2; 2, 3} it gives 2 on the first diagonal, 1 below it
        // and √(3 − 1) = √2 on the second.
        for (std::size_t j = 0; j < u && ok; ++j) {
            double diag = l(j, j);
            for (std::size_t p = 0; p < j; ++p) diag -= l(j, p) * l(j, p);
            // Written as a negation so that a NaN pivot fails too. The row then gets its
            // conditional means without noise.
            if (!(diag > 0.0)) {
                ok = false;
                break;
            }
            l(j, j) = std::sqrt(diag);
            for (std::size_t i = j + 1; i < u; ++i) {
                double v = l(i, j);
                for (std::size_t p = 0; p < j; ++p) v -= l(i, p) * l(j, p);
                l(i, j) = v / l(j, j);
            }
        }
        const std::vector<double>& eps = pending[r].deviates;
        for (std::size_t i = 0; i < u; ++i) {
            double z = 0.0;
            if (ok)
                for (std::size_t p = 0; p <= i; ++p) z += l(i, p) * eps[p];
            // Multiplying independent deviates by the factor gives noise with the conditional
            // covariance. Storing the sum in s is what lets later rows on the path condition on
            // it.
            s[r][c.unknown[i]] = c.values[c.unknown[i]] + z;
        }
    }

    Rows out(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j)
            out[i][j] = std::isnan(rows[i][j]) ? back_transform_normal_score(imputer.tables[j], s[i][j]) : rows[i][j];
    return out;
}

// The keys written here must match the names that read_gaussian_mixture looks up.
void write_gaussian_mixture(const GaussianMixture& m, json::Writer& w) {
    w.begin_object();
    w.key("proportions");
    write_number_list(m.proportions, w);
    w.key("means");
    w.begin_array();
    for (const auto& mu : m.means) write_dense_vector(mu, w);
    w.end_array();
    w.key("covariances");
    w.begin_array();
    for (const auto& c : m.covariances) write_dense_matrix(c, w);
    w.end_array();
    w.key("log_likelihood");
    w.number(m.log_likelihood);
    w.key("bic");
    w.number(m.bic);
    w.end_object();
}

GaussianMixture read_gaussian_mixture(const json::Value& v) {
    GaussianMixture m;
    json::Field fields[] = {
        {"proportions", [&](const json::Value& x) { m.proportions = json::read_number_list(x); }},
        {"means", [&](const json::Value& x) { m.means = read_record_list<std::vector<double>>(x, read_dense_vector); }},
        {"covariances", [&](const json::Value& x) { m.covariances = read_record_list<DenseMatrix>(x, read_dense_matrix); }},
        {"log_likelihood", [&](const json::Value& x) { m.log_likelihood = json::read_number(x); }},
        {"bic", [&](const json::Value& x) { m.bic = json::read_number(x); }}};
    json::read_record(v, {"struct GaussianMixture", "struct GaussianMixture"}, fields);
    // Every evaluation walks the components and their variables together.
    const std::size_t k = m.proportions.size();
    // The order matters: k > 0 and the size of means are tested before means[0] is touched.
    bool ok = k > 0 && m.means.size() == k && m.covariances.size() == k && !m.means[0].empty();
    for (std::size_t c = 0; ok && c < k; ++c) {
        const std::size_t d = m.means[0].size();
        ok = m.means[c].size() == d && m.covariances[c].rows == d && m.covariances[c].cols == d;
    }
    if (!ok)
        throw json::JsonError::read(
            "a mixture needs one mean and one square covariance of the same dimension per proportion, at least one");
    return m;
}

void write_gaussian_imputer(const GaussianImputer& g, json::Writer& w) {
    w.begin_object();
    w.key("tables");
    w.begin_array();
    for (const auto& t : g.tables) write_normal_score_table(t, w);
    w.end_array();
    w.key("mixture");
    write_gaussian_mixture(g.mixture, w);
    // The key is left out when there is no spatial part, which the reader accepts by marking that
    // field optional.
    if (g.spatial) {
        w.key("spatial");
        w.begin_object();
        w.key("variogram");
        variogram::serialize_variogram(g.spatial->variogram, w);
        w.key("neighbors");
        w.unsigned_integer(g.spatial->neighbors);
        w.end_object();
    }
    w.end_object();
}

GaussianImputer read_gaussian_imputer(const json::Value& v) {
    GaussianImputer g;
    auto read_spatial = [&](const json::Value& x) {
        // An explicit null means the same as a missing key: no spatial part.
        if (x.is_null()) return;
        ImputerSpatial sp;
        json::Field fields[] = {
            {"variogram", [&](const json::Value& y) { sp.variogram = variogram::deserialize_variogram(y); }},
            {"neighbors", [&](const json::Value& y) { sp.neighbors = json::read_unsigned(y); }}};
        json::read_record(x, {"struct Spatial", "struct Spatial"}, fields);
        // Assigned after the whole record has been read, so the imputer does not hold a
        // half-filled spatial part.
        g.spatial = std::move(sp);
    };
    json::Field fields[] = {
        {"tables", [&](const json::Value& x) { g.tables = read_record_list<NormalScoreTable>(x, read_normal_score_table); }},
        {"mixture", [&](const json::Value& x) { g.mixture = read_gaussian_mixture(x); }},
        {"spatial", read_spatial, true}};
    json::read_record(v, {"struct GaussianImputer", "struct GaussianImputer"}, fields);
    // The mixture reader has already compared the components with each other; what it cannot know
    // is the number of tables, which the means and covariances must match here.
    const std::size_t d = g.tables.size(), k = g.mixture.proportions.size();
    const auto bad = [](const std::string& what) { return json::JsonError::read("inconsistent imputer: " + what); };
    if (d == 0 || k == 0 || g.mixture.means.size() != k || g.mixture.covariances.size() != k)
        throw bad("it needs tables and one mean and covariance per mixture component");
    for (std::size_t c = 0; c < k; ++c)
        if (g.mixture.means[c].size() != d || g.mixture.covariances[c].rows != d || g.mixture.covariances[c].cols != d)
            throw bad("component means and covariances must match the " + std::to_string(d) + " tables");
    // Values and scores are paired by position, so their counts must agree.
    for (const auto& t : g.tables)
        if (t.values.empty() || t.values.size() != t.scores.size())
            throw bad("a table needs as many scores as values, at least one");
    if (g.spatial) {
        // Repeats the condition of set_imputer_spatial, because a model read from JSON does not
        // pass through that function.
        const double sill = g.spatial->variogram.total_sill();
        if (!g.spatial->variogram.has_finite_sill() || !std::isfinite(sill) || !(sill > 0.0))
            throw bad("the spatial variogram needs a finite, positive sill");
    }
    return g;
}

}  // namespace orvanta::transforms
