/*
 * Simulates grades node by node, drawing from local distributions whose mean and variance come
 * from kriging the grades themselves. Fitting prepares, for each domain, a rescaled variogram, a
 * transform, and tables that give the grade mean and variance for a grid of Gaussian means and
 * spreads. At a node the kriged pair is looked up backwards in those tables, and the Gaussian draw
 * found there is transformed back to a grade. A secondary variable can adjust the kriged pair
 * first; its node values must be standardized before the run. Inputs are validated before the
 * first node is simulated.
 */
#include "orvanta/simulation/dss.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/random_path.hpp"
#include "orvanta/simulation/sgs.hpp"
#include "orvanta/transforms/support.hpp"

namespace orvanta::simulation {

using detail::Neighbours;
using detail::Outcome;
using detail::PathContext;
using variogram::Point3;
using variogram::Variogram;

namespace {

// The span only views the vector, which must outlive it.
template <class T>
OptSpan<T> opt_span(const std::optional<std::vector<T>>& v) {
    return v ? OptSpan<T>(std::span<const T>(*v)) : std::nullopt;
}

// Rethrows errors of the transform library as simulation errors, so callers meet one error type.
std::pair<double, double> mean_variance(std::span<const double> v, OptSpan<double> w) {
    try {
        return transforms::weighted_mean_variance(v, w);
    } catch (const Error& e) {
        throw SimulationError::transform(e.display());
    }
}

// Column j stands for a Gaussian mean from -4 in steps of 0.05, so column 80 is 0. Row r stands
// for a spread of r/20, so row 40 is 2.
double gaussian_mean_of(std::size_t j) { return 8.0 * static_cast<double>(j) / 160.0 - 4.0; }
double spread_of(std::size_t r) { return 2.0 * static_cast<double>(r) / 40.0; }

}  // namespace

// Computes the mean and variance of the back-transformed grade for each pair of Gaussian mean and
// spread, by a weighted sum over a fixed grid. The transform is evaluated only once per grid
// point, and the rows and columns reuse those values.
DssTables build_dss_tables(const DomainTransform& t) {
    std::vector<double> g(3201);
    // The grid runs from -16 to 16 in steps of 0.01. Index 1200 is -4, the first column's mean,
    // and 5 steps make one column.
    for (std::size_t k = 0; k <= 3200; ++k)
        g[k] = t.back_transform(0.0, 0.01 * static_cast<double>(k) - 16.0);
    DssTables out;
    out.means.resize(kDssRows * kDssColumns);
    out.variances.resize(kDssRows * kDssColumns);
    // Row 0 has no spread, so its mean is the grade at the column's own grid point and its
    // variance is 0.
    for (std::size_t col = 0; col < kDssColumns; ++col) {
        out.means[col] = g[1200 + 5 * col];
        out.variances[col] = 0.0;
    }
    std::vector<double> w;
    // Columns are summed a block at a time, side by side over the stretch of k they share: each
    // column's sums keep their order (k upward), so the tables do not change, but the blocks'
    // independent sums do not wait on one another.
    constexpr std::size_t kBlock = 4;
    for (std::size_t r = 1; r < kDssRows; ++r) {
        const double s = spread_of(r);
        // The sum reaches 40r steps, or 0.4r, to either side. That is 8 times the spread r/20.
        const std::int64_t e = 40 * static_cast<std::int64_t>(r);
        w.assign(2 * e + 1, 0.0);
        for (std::int64_t j = -e; j <= e; ++j) {
            const double x = static_cast<double>(j) * 0.01 / s;
            // The weights are left unnormalized because each sum is later divided by its own
            // weight total, which also covers columns whose range is cut off by the grid.
            w[j + e] = std::exp(-0.5 * (x * x));
        }
        for (std::size_t first = 0; first < kDssColumns; first += kBlock) {
            const std::size_t n = std::min(kBlock, kDssColumns - first);
            std::int64_t c[kBlock], lo[kBlock], hi[kBlock];
            double b[kBlock], s1[kBlock] = {}, s2[kBlock] = {}, wsum[kBlock] = {};
            for (std::size_t q = 0; q < n; ++q) {
                c[q] = 1200 + 5 * static_cast<std::int64_t>(first + q);
                // For rows above 30 the reach exceeds 1200 steps, so the outer columns would run
                // past the ends of g without these limits.
                lo[q] = std::max<std::int64_t>(c[q] - e, 0);
                hi[q] = std::min<std::int64_t>(c[q] + e, 3200);
                // Sums are taken of differences from the centre's grade. This keeps a large common
                // offset from cancelling away digits in the variance; the mean adds it back.
                b[q] = g[c[q]];
            }
            auto add = [&](std::size_t q, std::int64_t k) {
                const double tk = w[k - c[q] + e], d = g[k] - b[q];
                s1[q] += tk * d;
                s2[q] += tk * d * d;
                wsum[q] += tk;
            };
            // Columns lie 5 apart and reach at least 40 either way, so the stretch [lo of the last,
            // hi of the first] is within every column's range of the block.
            const std::int64_t from = lo[n - 1], to = hi[0];
            // Grid points below the shared stretch go first, so that each column is still summed
            // with k rising.
            for (std::size_t q = 0; q < n; ++q)
                for (std::int64_t k = lo[q]; k < from; ++k) add(q, k);
            // A last block of fewer than four columns cannot use the unrolled loop and takes the
            // general one.
            if (n == kBlock) {
                // Named sums stay in registers; in arrays they would go through memory every step.
                double a1 = s1[0], a2 = s2[0], aw = wsum[0], b1 = s1[1], b2 = s2[1], bw = wsum[1];
                double c1 = s1[2], c2 = s2[2], cw = wsum[2], d1 = s1[3], d2 = s2[3], dw = wsum[3];
                // The weight for column 0 is at k - c[0] + e. Each further centre is 5 steps
                // higher, so its weight index is 5 lower, hence the offsets 5, 10 and 15.
                const std::int64_t at = e - c[0];
                for (std::int64_t k = from; k <= to; ++k) {
                    const double gk = g[k];
                    const double ta = w[at + k], tb = w[at + k - 5], tc = w[at + k - 10], td = w[at + k - 15];
                    const double da = gk - b[0], db = gk - b[1], dc = gk - b[2], dd = gk - b[3];
                    a1 += ta * da;
                    a2 += ta * da * da;
                    aw += ta;
                    b1 += tb * db;
                    b2 += tb * db * db;
                    bw += tb;
                    c1 += tc * dc;
                    c2 += tc * dc * dc;
                    cw += tc;
                    d1 += td * dd;
                    d2 += td * dd * dd;
                    dw += td;
                }
                s1[0] = a1, s2[0] = a2, wsum[0] = aw, s1[1] = b1, s2[1] = b2, wsum[1] = bw;
                s1[2] = c1, s2[2] = c2, wsum[2] = cw, s1[3] = d1, s2[3] = d2, wsum[3] = dw;
            } else {
                for (std::int64_t k = from; k <= to; ++k)
                    for (std::size_t q = 0; q < n; ++q) add(q, k);
            }
            // The points above the shared stretch finish each column; the sums must already hold
            // everything up to `to`.
            for (std::size_t q = 0; q < n; ++q)
                for (std::int64_t k = to + 1; k <= hi[q]; ++k) add(q, k);
            for (std::size_t q = 0; q < n; ++q) {
                const std::size_t at = r * kDssColumns + first + q;
                out.means[at] = b[q] + s1[q] / wsum[q];
                // Rounding can leave a tiny negative difference, which would turn into NaN under
                // the square root taken when drawing.
                out.variances[at] = std::max(s2[q] / wsum[q] - (s1[q] / wsum[q]) * (s1[q] / wsum[q]), 0.0);
            }
        }
    }
    return out;
}

// Fits each domain separately and copies the inputs into the result, which therefore does not
// depend on the caller's spans. A domain without a transform or without positive variance is
// skipped and never reaches the line that clears its degenerate flag.
DssFit fit_dss_conditioning(std::span<const Point3> coords, std::span<const double> grades,
                            OptSpan<double> weights, OptSpan<std::uint32_t> holes,
                            OptSpan<std::uint32_t> domains, const Variogram& model) {
    const double c = model.total_sill();
    // The sill divides each domain's variance below, so zero, infinite and NaN values have to be
    // refused here.
    if (!(std::isfinite(c) && c > 0 && model.has_finite_sill()))
        throw SimulationError::invalid_parameters("the variogram needs a finite positive sill");
    for (double g : grades)
        if (!std::isfinite(g))
            throw SimulationError::invalid_parameters("data value " + plain_number(g) + " is not finite");
    ConditioningData cond = fit_conditioning_data(grades, weights, domains, std::nullopt, 10);
    DssFit fit;
    fit.domains.resize(cond.transforms.size());
    std::vector<double> v, w;
    for (std::size_t code = 0; code < cond.transforms.size(); ++code) {
        if (!cond.transforms[code]) continue;
        v.clear();
        w.clear();
        // Gathers the domain's grades with their weights in step, since the two vectors are paired
        // by position.
        for (std::size_t i = 0; i < grades.size(); ++i)
            if (!domains || (*domains)[i] == code) {
                v.push_back(grades[i]);
                if (weights) w.push_back((*weights)[i]);
            }
        const auto [mean, variance] =
            mean_variance(v, weights ? OptSpan<double>(std::span<const double>(w)) : std::nullopt);
        if (!(variance > 0)) continue;
        DssDomain& d = fit.domains[code];
        // Scaling nugget and structures alike keeps the variogram's shape and makes its total sill
        // the domain's variance. With variance 6 and sill 1.5 the factor is 4, so a nugget of 0.5
        // becomes 2.
        const double ratio = variance / c;
        std::vector<variogram::Structure> st = model.structures();
        for (auto& s : st) s.sill *= ratio;
        d.variogram = Variogram(model.nugget() * ratio, std::move(st), model.anisotropy());
        d.transform = std::move(*cond.transforms[code]);
        // The tables are built from d.transform because the source has just been moved from.
        d.tables = build_dss_tables(d.transform);
        d.mean = mean;
        d.degenerate = false;
    }
    fit.coords.assign(coords.begin(), coords.end());
    fit.grades.assign(grades.begin(), grades.end());
    if (weights) fit.weights.emplace(weights->begin(), weights->end());
    if (holes) fit.holes.emplace(holes->begin(), holes->end());
    if (domains) fit.domain_codes.emplace(domains->begin(), domains->end());
    fit.model = model;
    return fit;
}

// Returns the secondary's mean, standard deviation and correlation with the grades. A given
// correlation is used as is; otherwise it is estimated from the data.
DssSecondary fit_dss_secondary(std::span<const double> secondary, const DssFit& fit,
                               std::optional<double> correlation) {
    const std::size_t n = fit.grades.size();
    if (secondary.size() != n) throw SimulationError::invalid_parameters("one secondary value per datum");
    for (double s : secondary)
        if (!std::isfinite(s))
            throw SimulationError::invalid_parameters("the secondary must be finite at every datum");
    const auto [mean, variance] = mean_variance(secondary, opt_span(fit.weights));
    if (!(variance > 0)) throw SimulationError::insufficient_data("the secondary does not vary at the data");
    double rho;
    if (correlation) {
        rho = *correlation;
    } else {
        std::vector<double> x, y, w;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t code = fit.domain_codes ? (*fit.domain_codes)[i] : 0;
            // Degenerate domains have no usable sill to standardize by, so their data do not enter
            // the correlation.
            if (code >= fit.domains.size() || fit.domains[code].degenerate) continue;
            const DssDomain& d = fit.domains[code];
            // Each grade is standardized by its own domain's mean and variance, so differences in
            // level between domains do not pass for correlation with the secondary.
            x.push_back((fit.grades[i] - d.mean) / std::sqrt(d.variogram.total_sill()));
            y.push_back(secondary[i]);
            w.push_back(fit.weights ? (*fit.weights)[i] : 1.0);
        }
        rho = weighted_correlation(x, y, std::span<const double>(w));
    }
    // The negated comparison also refuses a NaN correlation.
    if (!(std::fabs(rho) <= 1.0))
        throw SimulationError::invalid_parameters("correlation " + plain_number(rho) + " outside [-1, 1]");
    return {mean, std::sqrt(variance), rho};
}

// Inverts one table row: finds the Gaussian mean whose grade mean is x, and the grade variance
// there. It returns nothing when x is outside the row's range. The binary search relies on the
// row's means being in ascending order.
std::optional<std::pair<double, double>> lookup_gaussian_mean(const DssTables& t, std::size_t row, double x) {
    const double* m = t.means.data() + row * kDssColumns;
    const double* v = t.variances.data() + row * kDssColumns;
    if (!(x >= m[0] && x <= m[kDssColumns - 1])) return std::nullopt;
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(m, m + kDssColumns, x) - m);
    // When x equals the first mean the search returns 0, which has no left neighbour, so the first
    // segment is used.
    const std::size_t f = k == 0 ? 1 : std::min<std::size_t>(k, kDssColumns - 1);
    const double g = m[f - 1], h = m[f];
    // A flat segment would divide by zero, so its left end is taken. Otherwise, x = 15 between
    // means 10 and 20 gives 0.5, and both the Gaussian mean and the variance are taken halfway.
    const double tt = h - g <= 0 ? 0.0 : std::min(std::max((x - g) / (h - g), 0.0), 1.0);
    const double a0 = gaussian_mean_of(f - 1), a1 = gaussian_mean_of(f);
    return std::pair{a0 + tt * (a1 - a0), v[f - 1] + tt * (v[f] - v[f - 1])};
}

// Looks for a Gaussian mean a and spread s whose back-transformed distribution has mean mu and
// variance v, then returns the grade at a + s·z. It climbs the rows from zero spread until the
// variance at mu reaches v. Where the tables cannot supply the pair, the nearest entry on that
// climb is used and the draw is flagged unreachable.
LocalDraw draw_from_local_distribution(const DssDomain& d, double mu, double v, double z) {
    double a = 0, s = 0;
    bool unreachable = false;
    const auto first = lookup_gaussian_mean(d.tables, 0, mu);
    if (!first) {
        // The mean is outside even the zero-spread row, so the draw is pinned to the table's end.
        // The spread stays 0, and z has no influence on the grade.
        a = mu < d.tables.means[0] ? -4.0 : 4.0;
        unreachable = true;
    } else {
        double pa = first->first, pv = first->second, ps = 0;
        bool matched = false;
        std::size_t r = 1;
        for (; r < kDssRows; ++r) {
            const auto found = lookup_gaussian_mean(d.tables, r, mu);
            // This row no longer covers the mean, so the last row that did is used, with a smaller
            // variance than was asked for.
            if (!found) {
                a = pa;
                s = ps;
                unreachable = true;
                matched = true;
                break;
            }
            const auto [ar, vr] = *found;
            const double sr = spread_of(r);
            if (v <= vr) {
                // The previous row did not reach v, or the loop would have stopped there. This
                // branch is thus for the first pass, where pv is 0, and a variance of 0 yields a
                // draw without spread.
                if (v <= pv) {
                    a = pa;
                    s = ps;
                } else {
                    // Interpolates in standard deviations, not variances: for v = 4 between 1 and
                    // 9 the fraction is (2 - 1)/(3 - 1) = 0.5, where variances would give 0.375.
                    const double o = std::clamp(
                        (std::sqrt(v) - std::sqrt(pv)) / (std::sqrt(vr) - std::sqrt(pv)), 0.0, 1.0);
                    a = pa + (ar - pa) * o;
                    s = ps + (sr - ps) * o;
                }
                matched = true;
                break;
            }
            pa = ar;
            pv = vr;
            ps = sr;
        }
        // No row reached the variance: the last row's Gaussian mean is used with spread 2.
        if (!matched) {
            a = pa;
            s = 2.0;
            unreachable = true;
        }
    }
    const double y = a + s * z;
    return {d.transform.back_transform(0.0, y), unreachable};
}

// Standardizes the node values with the mean and deviation found at the data. An empty result
// means that the correlation is 0 and the secondary can be ignored.
std::optional<std::vector<double>> check_node_secondary(const DssSecondary& settings,
                                                        std::span<const double> values, std::size_t nodes) {
    if (values.size() != nodes) throw SimulationError::invalid_parameters("one secondary value per node");
    for (double v : values)
        if (!std::isfinite(v))
            throw SimulationError::invalid_parameters("the secondary must be finite at every node");
    // This comes after the checks on size and finiteness, so bad values are refused even when they
    // would not be used.
    if (settings.correlation == 0) return std::nullopt;
    // A spread that cannot standardize would turn every node's secondary into NaN or infinity.
    if (!(std::isfinite(settings.sd) && settings.sd > 0))
        throw SimulationError::invalid_parameters(
            "the secondary's standard deviation must be finite and positive");
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - settings.mean) / settings.sd;
    return out;
}

namespace {

// The inputs hold spans and a pointer into the fit and the run, so both must outlive this object.
struct CheckedPath {
    RandomPathInputs in;
    std::vector<std::optional<std::uint32_t>> holes;
};

// The path's inputs, refused as they would be before any node is simulated.
CheckedPath checked_path(const DssFit& fit, const DssRun& run) {
    // Domain codes on one side only would leave nodes and data without a common way to be matched.
    if (fit.domain_codes.has_value() != run.node_domains.has_value())
        throw SimulationError::invalid_parameters("domains at both the data and the nodes, or neither");
    RandomPathInputs in;
    in.coords = fit.coords;
    in.grades = fit.grades;
    in.weights = opt_span(fit.weights);
    in.holes = opt_span(fit.holes);
    in.domains = opt_span(fit.domain_codes);
    in.nodes = run.nodes;
    in.node_domains = run.node_domains;
    in.field = run.field;
    in.variogram = &fit.model;
    in.searches = run.searches;
    in.seed = run.seed;
    in.chunk_limit = run.chunk_limit;
    auto holes = validate_random_path_inputs(in);
    // Domain names are optional, so the message falls back to the number when the code has no
    // name.
    auto domain_ok = [&](std::uint32_t code) {
        if (code >= fit.domains.size() || fit.domains[code].degenerate)
            throw SimulationError::insufficient_data(
                "the values of domain " +
                (code < fit.domain_names.size() ? fit.domain_names[code] : std::to_string(code)) +
                " do not vary");
    };
    // Without domains the nodes all use entry 0. With no nodes that entry is not needed, and a
    // degenerate fit is accepted.
    if (run.node_domains)
        for (std::uint32_t c : *run.node_domains) domain_ok(c);
    else if (!run.nodes.empty())
        domain_ok(0);
    return {std::move(in), std::move(holes)};
}

}  // namespace

// Runs the same checks as the simulation and drops the prepared inputs, so both refuse the same
// runs.
void validate_dss_run(const DssFit& fit, const DssRun& run) { static_cast<void>(checked_path(fit, run)); }

// The optional pair holds the secondary at each node, already standardized, and its correlation
// with the grades.
DssResult simulate_dss_random_path(const DssFit& fit, const DssRun& run,
                                   std::optional<std::pair<std::span<const double>, double>> secondary) {
    const auto [in, holes] = checked_path(fit, run);
    DssResult out;
    const std::size_t m = run.nodes.size();
    // Returning only after validation means that an empty run with bad inputs still throws.
    if (m == 0) return out;
    if (!run.memory_checked) check_random_path_memory(m, run.searches.size(), secondary ? sizeof(double) : 0, 1);

    PathContext ctx(in, conditioning_sample_records(in.coords, in.grades, holes, in.domains), fit.grades,
                    std::vector<double>(fit.grades.size(), 0.0));
    auto domain_of = [&](std::size_t i) -> const DssDomain& {
        const DssDomain& d = fit.domains[ctx.domain_of(i).value_or(0)];
        // The path check has already refused such domains, so reaching this means an internal rule
        // was broken, not that the input was bad.
        if (d.degenerate) throw InternalFault("a node in a domain without variation");
        return d;
    };
    auto krige = [&](std::size_t i, std::span<const std::uint32_t> earlier) -> Outcome {
        auto front = ctx.search_node(i, earlier);
        // The search can settle a node by itself; that outcome is passed on without kriging.
        if (auto* o = std::get_if<Outcome>(&front)) return std::move(*o);
        const Neighbours& nb = std::get<Neighbours>(front);
        const Point3& loc = run.nodes[i];
        SampleRecords& rec = detail::node_scratch().records;
        // The buffer is reused between nodes and would otherwise still hold the previous
        // neighbours.
        rec.clear();
        for (std::uint32_t n : nb.found) {
            // Works on a copy, so a high-grade cap applies to this node alone and the shared
            // record keeps its value.
            SampleRecord r = ctx.set.records[n];
            const auto [restricted, threshold] =
                nb.index->high_grade_cap(loc, nb.local ? &*nb.local : nullptr, n);
            if (restricted) r.value = threshold;
            rec.push_back(r);
        }
        const DssDomain& d = domain_of(i);
        const auto turned = PathContext::turned(d.variogram, nb.local);
        // Simple kriging with the domain's mean and rescaled variogram gives mean and variance in
        // grade units, which is what the tables are searched with.
        auto res = estimation::krige_point(estimation::Kind::simple(d.mean), loc, rec,
                                           turned ? *turned : d.variogram);
        return Outcome::kriged(res);
    };
    // The Markov model of collocated cokriging in the domain's standardized units.
    auto collocate = [&](const DssDomain& d, double& mu, double& v, std::size_t i) {
        const double rho = secondary->second, y2 = secondary->first[i];
        const double c = d.variogram.total_sill(), sc = std::sqrt(c);
        double zeta = (mu - d.mean) / sc, b = v / c;
        // With b = 0.5 and rho = 0.8, q is 0.68 and w about 0.588, so b falls to about 0.265. q
        // reaches 0 when rho is ±1 and b is 0; the mean is then kept, which avoids a division by
        // zero.
        const double q = 1 - (1 - b) * rho * rho;
        if (q <= 0) {
            b = 0;
        } else {
            const double w = rho * b / q;
            zeta = zeta * (1 - rho * w) + w * y2;
            b = std::max((1 - rho * w) * b, 0.0);
        }
        mu = d.mean + sc * zeta;
        v = c * b;
    };
    auto draw = [&](const Outcome& o, std::size_t i, double z) -> std::pair<double, double> {
        const DssDomain& d = domain_of(i);
        double mu = o.mean, v = o.variance;
        // With no neighbours and no secondary, z is transformed straight through the domain's
        // distribution and the tables are not needed. With a secondary the domain's mean and sill
        // serve as the starting pair: b is 1, so the mean becomes rho·y2 and the variance 1 - rho²
        // in standardized units.
        if (o.tag == Outcome::Tag::Unconditional) {
            if (!secondary) {
                const double g = d.transform.back_transform(0.0, z);
                return {g, g};
            }
            mu = d.mean;
            v = d.variogram.total_sill();
        }
        if (secondary) collocate(d, mu, v, i);
        const LocalDraw ld = draw_from_local_distribution(d, mu, v, z);
        // Adds 1 for each flagged draw, so the result reports how many nodes missed their target
        // mean or variance.
        out.unreachable += ld.unreachable;
        return {ld.grade, ld.grade};
    };
    out.grades = detail::run_path(ctx, krige, draw);
    return out;
}

DssResult simulate_dss_random_path_collocated(const DssFit& fit, const DssSecondary& settings,
                                              std::span<const double> node_secondary, const DssRun& run) {
    // The standardized vector must live until the simulation returns, because only a span of it is
    // passed on.
    const auto standardized = check_node_secondary(settings, node_secondary, run.nodes.size());
    if (!standardized) return simulate_dss_random_path(fit, run);
    return simulate_dss_random_path(fit, run,
                                    std::pair{std::span<const double>(*standardized), settings.correlation});
}

}  // namespace orvanta::simulation
