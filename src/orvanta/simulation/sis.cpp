/*
 * Simulates one realization of a categorical field on a set of nodes, and draws Gaussian values
 * that stay inside given bounds. The categorical half visits the nodes in a seeded random order,
 * kriges the chance of each category from nearby data and earlier simulated nodes, draws one
 * category and adds it to the search index, so the order of visits shapes the result. The Gaussian
 * half inverts the correlation matrix of the sites once, then redraws the sites in turn, each from
 * its normal distribution given the others, cut to its bounds.
 */
#include "orvanta/simulation/sis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvanta/estimation/dense.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/sgs.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {

using estimation::SampleRecord;
using estimation::SampleRecords;
using estimation::SearchIndex;
using variogram::Point3;
using variogram::Variogram;

std::vector<double> normalize_probability_row(std::span<const double> row, std::size_t k,
                                              const std::string& name) {
    auto fail = [&] {
        return SimulationError::invalid_parameters(name + " must be " + std::to_string(k) +
                                                   " finite, non-negative values, not all zero");
    };
    if (row.size() != k) throw fail();
    double sum = 0;
    for (double v : row) {
        if (!std::isfinite(v) || v < 0) throw fail();
        sum += v;
    }
    if (!(sum > 0)) throw fail();
    std::vector<double> out(row.begin(), row.end());
    for (double& v : out) v /= sum;
    return out;
}

std::uint64_t sis_working_bytes(std::uint64_t nodes, std::uint64_t k, bool local) {
    // A node's place on the path and its code; its entry in each of the index's lists; its share of
    // the index's grid (its entry, about a cell's start and list header, and the lists of points added
    // since the last rebuild: 45 to 73 bytes a node as the grid doubles); with local proportions, its row
    // and the node behind its record.
    constexpr std::uint64_t kGrid = 64;
    // With a 24-byte Point3 and an 8-byte optional the lists take 48 + 16 + 8 = 72 bytes, so a
    // node without local proportions comes to 4 + 8 + 72 + 64 = 148 bytes; local proportions with
    // k = 3 add 3 * 8 + 4 = 28.
    const unsigned __int128 lists = 2 * sizeof(Point3) + 2 * sizeof(std::optional<std::uint32_t>) + sizeof(double);
    const unsigned __int128 per_node =
        sizeof(std::uint32_t) + sizeof(std::uint64_t) + lists + kGrid +
        (local ? static_cast<unsigned __int128>(k) * sizeof(double) + sizeof(std::uint32_t) : 0);
    // Formed in 128 bits so that a product past 64 bits shows in the high half and becomes
    // UINT64_MAX, instead of wrapping to a small figure that would pass the check.
    const unsigned __int128 bytes = per_node * nodes;
    return bytes >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

void check_sis_memory(std::uint64_t nodes, std::uint64_t k, bool local, std::uint64_t at_once) {
    check_path_memory(nodes, sis_working_bytes(nodes, k, local), at_once);
}

// in.search must point to a search, as it is read without a null test. The values inside the
// proportion rows are not looked at here; simulate_sis refuses bad ones when it normalizes them.
void validate_sis_inputs(const SisInputs& in) {
    const std::size_t n = in.categories.size(), k = in.k;
    if (in.coords.size() != n) throw SimulationError::invalid_parameters("data length mismatch");
    if (n == 0) throw SimulationError::insufficient_data("no conditioning data");
    const estimation::Search& search = *in.search;
    // Category codes travel through the search index as plain values, so limiting one to a
    // threshold would turn it into another category.
    if (search.high_grade && search.high_grade->mode == estimation::HighGradeMode::Clamp)
        throw SimulationError::invalid_parameters("categories cannot be clamped at a high-grade threshold");
    if (in.variograms.size() != k)
        throw SimulationError::invalid_parameters("need one variogram per category");
    for (std::uint64_t c : in.categories)
        if (c >= k)
            throw SimulationError::invalid_parameters("category " + std::to_string(c) + " ≥ n_categories " +
                                                      std::to_string(k));
    static_cast<void>(hole_ids_per_datum(in.holes, n));
    if ((in.data_proportions || in.node_proportions) &&
        (!in.data_proportions || !in.node_proportions || in.data_proportions->size() != n ||
         in.node_proportions->size() != in.nodes.size()))
        throw SimulationError::invalid_parameters("one row of proportions per datum and per node");
}

std::vector<std::uint64_t> simulate_sis(const SisInputs& in) {
    validate_sis_inputs(in);
    const std::size_t n = in.categories.size(), k = in.k;
    const estimation::Search& search = *in.search;
    const auto holes = hole_ids_per_datum(in.holes, n);
    const bool local = in.data_proportions.has_value() || in.node_proportions.has_value();
    std::vector<std::vector<double>> rows;  // of the data
    std::vector<double> node_rows;          // k a node, in node order
    if (local) {
        for (const auto& r : *in.data_proportions)
            rows.push_back(normalize_probability_row(r, k, "proportions"));
        node_rows.reserve(in.nodes.size() * k);
        for (const auto& r : *in.node_proportions) {
            const std::vector<double> row = normalize_probability_row(r, k, "proportions");
            node_rows.insert(node_rows.end(), row.begin(), row.end());
        }
    }

    // The share of each category among the data: codes 0, 1, 2, 1, 0 give 2/5, 2/5, 1/5.
    // Validation has ruled out n = 0.
    std::vector<double> global(k, 0.0);
    for (std::uint64_t c : in.categories) global[c] += 1;
    for (double& g : global) g /= static_cast<double>(n);
    SampleRecords records(n);
    for (std::size_t i = 0; i < n; ++i) {
        records[i].hole = holes[i];
        records[i].x = in.coords[i][0];
        records[i].y = in.coords[i][1];
        records[i].z = in.coords[i][2];
        records[i].value = static_cast<double>(in.categories[i]);
    }
    SearchIndex index;
    try {
        index = SearchIndex::build(records, search, std::nullopt);
    } catch (const estimation::EstimationError& e) {
        throw SimulationError::invalid_parameters(e.message());
    }

    Rng rng(in.seed);
    const std::size_t m = in.nodes.size();
    if (!in.memory_checked) check_sis_memory(m, k, local, 1);
    std::vector<std::uint32_t> path(m);
    std::iota(path.begin(), path.end(), 0u);
    shuffle_indices(path, rng);
    std::vector<std::uint64_t> out(m, 0);
    // The simulated nodes join the index only: a neighbour's record is read back from it, and with
    // local proportions its row is its node's own.
    index.reserve(m);
    std::vector<std::uint32_t> added;  // the node behind each simulated record, with local proportions
    if (local) added.reserve(m);
    // Numbers below n are data, whose records are kept with their hole; higher ones are simulated
    // nodes, rebuilt from the index with no hole assigned.
    const auto record_of = [&](std::uint32_t j) {
        if (j < n) return records[j];
        SampleRecord r;
        r.x = index.coords[j][0];
        r.y = index.coords[j][1];
        r.z = index.coords[j][2];
        r.value = index.values[j];
        return r;
    };
    // added holds one entry per simulated record, in the order they joined the index. With n = 5,
    // record 7 is the third simulated one, so added[2] names its node and that number times k is
    // where its row begins.
    const auto row_of = [&](std::uint32_t j) {
        return j < n ? rows[j].data() : node_rows.data() + std::size_t{added[j - n]} * k;
    };
    std::vector<double> p(k);
    SampleRecords nb;
    for (std::uint32_t i : path) {
        const Point3& loc = in.nodes[i];
        const std::span<const double> prior =
            local ? std::span<const double>(node_rows.data() + std::size_t{i} * k, k) : std::span<const double>(global);
        auto found = index.find_neighbors_any(loc);
        bool coincident = false;
        if (!found.has_value() || found->empty()) {
            p.assign(prior.begin(), prior.end());
        } else {
            for (std::uint32_t j : *found) {
                const Point3& q = index.coords[j];
                // A point already in the index at this exact place fixes the category. Kriging is
                // skipped, no random number is used, and the node is not added, which avoids a
                // second record at the same location.
                if (q[0] == loc[0] && q[1] == loc[1] && q[2] == loc[2]) {
                    out[i] = saturating_u64(index.values[j]);
                    coincident = true;
                    break;
                }
            }
            if (coincident) continue;
            nb.clear();
            for (std::uint32_t j : *found) nb.push_back(record_of(j));
            for (std::size_t c = 0; c < k; ++c) {
                for (std::size_t q = 0; q < nb.size(); ++q) {
                    const std::uint32_t j = (*found)[q];
                    double ind = std::round(index.values[j]) == static_cast<double>(c) ? 1.0 : 0.0;
                    // With local proportions the kriged value is the departure from the
                    // neighbour's own proportion. A neighbour of category 1 with row 0.2, 0.3, 0.5
                    // gives -0.2, 0.7 and -0.5 for the three categories.
                    if (local) ind -= row_of(j)[c];
                    nb[q].value = ind;
                }
                // The departures are taken to have mean zero, which suits simple kriging; plain
                // indicators come with no known mean, so ordinary kriging is used, which needs
                // none.
                const estimation::Kind kind =
                    local ? estimation::Kind::simple(0.0) : estimation::Kind::ordinary();
                auto res = estimation::krige_point(kind, loc, nb, in.variograms[c]);
                // Stays at the prior if the kriging fails. Otherwise the proportion subtracted
                // from the neighbours is added back, this time the node's own.
                double pc = prior[c];
                if (res.has_value()) pc = res->estimate + (local ? prior[c] : 0.0);
                // Kriging weights can be negative, so an estimate can leave [0, 1]. Estimates 1.1,
                // 0.3, -0.1 become 1, 0.3, 0, and dividing by their sum of 1.3 gives about 0.77,
                // 0.23, 0.
                p[c] = std::clamp(pc, 0.0, 1.0);
            }
            double s = 0;
            for (double v : p) s += v;
            // Categories kriged separately need not add up to one, hence the scaling. If all were
            // clamped to zero there is nothing to scale and the prior is used.
            if (s > 0)
                for (double& v : p) v /= s;
            else
                p.assign(prior.begin(), prior.end());
        }
        const double u = rng.unit53();
        // Picks the first category whose running total reaches u: with 0.4, 0.4, 0.2 and u = 0.65
        // the totals 0.4 and 0.8 lead to category 1. Starting from the last category covers a
        // final total that rounding leaves just below u.
        std::uint64_t cat = k - 1;
        double cum = 0;
        for (std::size_t c = 0; c < k; ++c) {
            cum += p[c];
            if (cum >= u) {
                cat = c;
                break;
            }
        }
        out[i] = cat;
        SampleRecord rec;
        rec.x = loc[0];
        rec.y = loc[1];
        rec.z = loc[2];
        rec.value = static_cast<double>(cat);
        // Later nodes can now find this one as a neighbour, which ties the simulated values
        // together in space. The two appends must stay paired, or row_of would read another node's
        // row.
        index.add_node(rec);
        if (local) added.push_back(i);
    }
    return out;
}

double draw_truncated_normal(Rng& rng, double m, double sd, double lo, double hi) {
    const double a = transforms::standard_normal_cdf((lo - m) / sd);
    const double b = transforms::standard_normal_cdf((hi - m) / sd);
    double x = m;
    // When almost no probability lies between the bounds the quantile cannot resolve the interval,
    // so the mean clamped into the bounds is returned and no random number is used. With m = 0, sd
    // = 1 and bounds 10 and 12 the result is 10.
    if (!(b - a < 1e-12)) {
        const double u = rng.uniform_narrowing(a, b);
        x = m + sd * transforms::standard_normal_quantile(u);
    }
    return std::clamp(x, lo, hi);
}

namespace {

void check_gibbs_bounds(std::size_t n, std::span<const std::pair<double, double>> bounds) {
    if (bounds.size() != n) throw SimulationError::invalid_parameters("bounds length mismatch");
    for (const auto& [lo, hi] : bounds)
        if (lo > hi) throw SimulationError::invalid_parameters("bound hi < lo");
    // A NaN bound can neither be ordered nor clamp a value.
    for (const auto& [lo, hi] : bounds)
        if (std::isnan(lo) || std::isnan(hi))
            throw SimulationError::invalid_parameters("bounds must not be NaN");
}

}  // namespace

std::uint64_t gibbs_precision_bytes(std::size_t n) {
    // The correlations, their factors and the inverse: three n x n matrices of doubles.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(n) * n * 24;
    if (bytes > UINT64_MAX)
        throw SimulationError::invalid_parameters("a Gibbs covariance of " + std::to_string(n) +
                                                  " sites is too large to allocate");
    return static_cast<std::uint64_t>(bytes);
}

GibbsPrecision gibbs_precision(std::span<const Point3> sites, const Variogram& variogram) {
    const std::size_t n = sites.size();
    if (n == 0) throw SimulationError::insufficient_data("no sites");
    // Correlations divide by the sill: without a finite positive one they would all be NaN or infinite.
    const double c = variogram.total_sill();
    if (!(std::isfinite(c) && c > 0 && variogram.has_finite_sill()))
        throw SimulationError::invalid_parameters("the variogram needs a finite positive sill");
    check_working_memory(gibbs_precision_bytes(n), "a Gibbs covariance of " + std::to_string(n) + " sites");

    std::vector<double> q;  // row-major n x n
    const auto not_invertible = [] { return SimulationError::estimation("covariance not invertible"); };
    {
        estimation::DenseMatrix kmat(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                kmat(i, j) = variogram.covariance_between_points(sites[i], sites[j]) / c;
        // Two sites at one place have identical rows, which would make the matrix singular. With
        // the addition, a pair of correlation 1 has determinant (1 + 1e-9)^2 - 1, about 2e-9, and
        // can be inverted.
        for (std::size_t i = 0; i < n; ++i) kmat(i, i) += 1e-9;
        const auto& a = kmat;
        if (n == 1) {
            if (a(0, 0) == 0) throw not_invertible();
            q = {1.0 / a(0, 0)};
        } else if (n == 2) {
            const double det = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
            if (det == 0) throw not_invertible();
            q = {a(1, 1) / det, -a(0, 1) / det, -a(1, 0) / det, a(0, 0) / det};
        } else if (n == 3) {
            // The cofactors of the first row serve twice: they expand the determinant and, divided
            // by it, form the first column of the inverse.
            const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1),
                         c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2),
                         c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
            const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
            if (det == 0) throw not_invertible();
            q = {c00 / det,
                 (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / det,
                 (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / det,
                 c01 / det,
                 (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det,
                 (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / det,
                 c02 / det,
                 (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / det,
                 (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det};
        } else {
            estimation::LuFactors lu;
            if (!lu.factor(std::move(kmat))) throw not_invertible();
            q = std::move(lu.inverse().a);
        }
    }
    // The determinant tests above catch an exact zero only; a merely tiny one can still overflow
    // the divisions, and that is caught here.
    for (double v : q)
        if (!std::isfinite(v)) throw not_invertible();
    return GibbsPrecision{n, std::move(q)};
}

std::vector<double> gibbs_sample_bounded_gaussian(std::span<const Point3> sites,
                                                  std::span<const std::pair<double, double>> bounds,
                                                  const Variogram& variogram, const GibbsOptions& options) {
    if (sites.empty()) throw SimulationError::insufficient_data("no sites");
    check_gibbs_bounds(sites.size(), bounds);
    return gibbs_sample_with_precision(gibbs_precision(sites, variogram), bounds, options);
}

// Bounds must follow the order of the sites the precision was built from. The values returned
// belong to a field of unit sill, and only the state after the last sweep is kept.
std::vector<double> gibbs_sample_with_precision(const GibbsPrecision& precision,
                                                std::span<const std::pair<double, double>> bounds,
                                                const GibbsOptions& options) {
    const std::size_t n = precision.n;
    check_gibbs_bounds(n, bounds);
    const std::vector<double>& q = precision.q;
    Rng rng(options.seed);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = draw_truncated_normal(rng, 0.0, 1.0, bounds[i].first, bounds[i].second);
    // Burn-in and iterations simply add up to the number of sweeps, 50 + 200 = 250 by default.
    // Zero iterations count as one, and a sum that wraps past 64 bits becomes the largest count.
    const std::uint64_t sweeps = options.burn_in + std::max<std::uint64_t>(options.iterations, 1);
    const std::uint64_t total = sweeps < options.burn_in ? UINT64_MAX : sweeps;
    for (std::uint64_t s = 0; s < total; ++s)
        for (std::size_t i = 0; i < n; ++i) {
            // Row i of the inverse gives the distribution of site i given the others: variance 1 /
            // qii and mean -sum / qii. y is updated in place, so later sites in a sweep use the
            // values just drawn.
            const double qii = q[i * n + i];
            if (std::fabs(qii) < 1e-300) continue;
            double sum = 0;
            for (std::size_t j = 0; j < n; ++j)
                if (j != i) sum += q[i * n + j] * y[j];
            y[i] = draw_truncated_normal(rng, -sum / qii, std::sqrt(1.0 / qii), bounds[i].first,
                                         bounds[i].second);
        }
    return y;
}

}  // namespace orvanta::simulation
