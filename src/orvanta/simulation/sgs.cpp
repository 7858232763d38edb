#include "orvanta/simulation/sgs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <tbb/parallel_for.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/estimation/krige.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/passes.hpp"

namespace orvanta::simulation {

using estimation::SampleRecord;
using estimation::SearchIndex;
using variogram::Anisotropy;
using variogram::Point3;
using variogram::Variogram;

std::vector<std::optional<std::uint32_t>> validate_random_path_inputs(const RandomPathInputs& in) {
    if (in.coords.size() != in.grades.size()) throw SimulationError::invalid_parameters("data length mismatch");
    if (in.grades.empty()) throw SimulationError::insufficient_data("no conditioning data");
    for (double g : in.grades)
        if (!std::isfinite(g))
            throw SimulationError::invalid_parameters("data value " + plain_number(g) + " is not finite");
    if (in.searches.empty()) throw SimulationError::invalid_parameters("need at least one search");
    auto holes = hole_ids_per_datum(in.holes, in.grades.size());
    check_node_domains(in.domains, in.node_domains ? *in.node_domains : std::span<const std::uint32_t>(),
                       in.grades.size(), in.nodes.size());
    if (in.trend && (in.node_trend ? in.node_trend->size() : 0) != in.nodes.size())
        throw SimulationError::invalid_parameters("one trend value per node");
    if (in.field && in.field->size() != in.nodes.size())
        throw SimulationError::invalid_parameters("one local anisotropy per grid node");
    return holes;
}

namespace {

struct Secondary {
    double rho = 0;
    double sill = 0;
    std::span<const double> scores;  // per node
};

// The data and the nodes simulated so far, index-aligned with every pass index.
struct ConditioningSet {
    std::vector<SampleRecord> records;
    std::vector<double> scores;
    std::vector<double> trends;
};

struct Outcome {
    enum class Tag { Stale, Coincident, Unconditional, Kriged, Failed };
    Tag tag = Tag::Unconditional;
    double value = 0;  // the coincident grade
    double mean = 0, variance = 0;
    std::optional<SimulationError> error;

    static Outcome of(Tag t) {
        Outcome o;
        o.tag = t;
        return o;
    }
};

struct Realization {
    const RandomPathInputs& in;
    const ConditioningData& cond;
    const std::optional<Secondary>& secondary;
    std::vector<SearchIndex> indexes;
    std::vector<std::uint32_t> pass;
    ConditioningSet set;
    bool data_domains;

    std::optional<std::uint32_t> domain_of(std::size_t i) const {
        if (!data_domains) return std::nullopt;
        return (*in.node_domains)[i];
    }
    double trend_of(std::size_t i) const { return in.trend ? (*in.node_trend)[i] : 0.0; }
    const DomainTransform& transform_of(std::size_t i) const { return cond.transform_of(domain_of(i).value_or(0)); }

    Outcome krige(std::size_t i, std::span<const std::uint32_t> earlier) const {
        const Point3& loc = in.nodes[i];
        const std::optional<std::uint32_t> domain = domain_of(i);
        std::optional<Anisotropy> local;
        if (in.field) local = in.field->anisotropy_at(i);
        const SearchIndex& idx = indexes[pass[i]];
        auto found = local ? idx.find_neighbors_local_anisotropy(loc, domain, *local)
                           : idx.find_neighbors_in_domain(loc, domain);
        const bool ok = found.has_value();
        auto distance = [&](const Point3& p) {
            return local ? local->scaled_distance(loc, p) : idx.search_distance(loc, p);
        };
        if (!earlier.empty()) {
            double reach = 0;
            if (!ok || found->size() < idx.search.max_samples) {
                reach = idx.search.radius;
            } else {
                for (std::uint32_t nb : *found) {
                    const double d = distance(set.records[nb].point());
                    if (d > reach) reach = d;
                }
            }
            for (std::uint32_t e : earlier)
                if (reach * 1.000000001 >= distance(in.nodes[e])) return Outcome::of(Outcome::Tag::Stale);
        }
        if (!ok || found->empty()) return Outcome::of(Outcome::Tag::Unconditional);
        for (std::uint32_t nb : *found) {
            const SampleRecord& r = set.records[nb];
            if (r.x == loc[0] && r.y == loc[1] && r.z == loc[2]) {
                Outcome o = Outcome::of(Outcome::Tag::Coincident);
                o.value = r.value;
                return o;
            }
        }
        const DomainTransform& own = transform_of(i);
        std::vector<SampleRecord> rec;
        rec.reserve(found->size());
        for (std::uint32_t nb : *found) {
            SampleRecord r = set.records[nb];
            const auto [restricted, threshold] = idx.high_grade_cap(loc, local ? &*local : nullptr, nb);
            if (restricted)
                r.value = own.to_gaussian(set.trends[nb], threshold);
            else if (r.domain == domain)
                r.value = set.scores[nb];
            else
                r.value = own.to_gaussian(set.trends[nb], r.value);
            rec.push_back(r);
        }
        const Variogram& base = *in.variogram;
        std::optional<Variogram> turned;
        if (local) turned.emplace(base.nugget(), base.structures(), *local);
        auto res = estimation::krige_point(estimation::Kind::simple(0.0), loc, rec, turned ? *turned : base);
        if (!res.has_value()) {
            Outcome o = Outcome::of(Outcome::Tag::Failed);
            o.error = SimulationError::estimation(res.error().display());
            return o;
        }
        Outcome o = Outcome::of(Outcome::Tag::Kriged);
        o.mean = res->estimate;
        o.variance = res->variance > 0 ? res->variance : 0.0;
        return o;
    }

    // (y, grade) of a kriged node.
    std::pair<double, double> draw(double mu, double v, std::size_t i, double z) const {
        if (secondary) {
            const double rho = secondary->rho, c0 = secondary->sill;
            const double d = c0 - (c0 - v) * rho * rho;
            if (d <= 0) {
                v = 0;
            } else {
                const double w = v * rho / d;
                mu = mu * (1 - rho * w) + w * secondary->scores[i];
                v = std::max((1 - rho * w) * v, 0.0);
            }
        }
        const double y = mu + std::sqrt(v) * z;
        return {y, transform_of(i).back_transform(trend_of(i), y)};
    }

    std::pair<double, double> draw_unconditional(std::size_t i, double z) const {
        double y = z;
        if (secondary) {
            const double rho = secondary->rho, c0 = secondary->sill;
            y = c0 <= 0 ? 0.0 : rho * secondary->scores[i] + std::sqrt(std::max(c0 * (1 - rho * rho), 0.0)) * z;
        }
        return {y, transform_of(i).back_transform(trend_of(i), y)};
    }
};

std::vector<double> run_random_path(const RandomPathInputs& in, const std::optional<Secondary>& secondary) {
    const auto holes = validate_random_path_inputs(in);
    const ConditioningData cond = fit_conditioning_data(in.grades, in.weights, in.domains, in.trend, in.classes);
    const std::size_t m = in.nodes.size();
    if (m == 0) return {};
    if (m >= (std::uint64_t{1} << 32)) throw SimulationError::invalid_parameters("a random path holds fewer than 4294967296 nodes");
    check_working_memory(std::uint64_t{m} * 64, "a random path of " + std::to_string(m) + " nodes");

    Realization r{in, cond, secondary, {}, {}, {}, in.domains.has_value()};
    r.set.records = conditioning_sample_records(in.coords, in.grades, holes, in.domains);
    r.set.scores = cond.scores;
    r.set.trends = in.trend ? std::vector<double>(in.trend->begin(), in.trend->end())
                            : std::vector<double>(in.grades.size(), 0.0);
    for (const auto& s : in.searches)
        r.indexes.push_back(build_pass_search_index(r.set.records, s, *in.variogram, in.field != nullptr));
    r.pass = simulation_passes(r.indexes, in.nodes,
                               in.node_domains ? *in.node_domains : std::span<const std::uint32_t>(),
                               r.data_domains, in.field);

    Rng rng(in.seed);
    std::vector<std::uint32_t> path(m);
    std::iota(path.begin(), path.end(), 0u);
    shuffle_indices(path, rng);
    std::vector<double> out(m, std::nan(""));

    std::uint64_t most = 0;
    for (const auto& s : in.searches) most = std::max(most, s.max_samples);
    const std::uint64_t d = most == 0 ? 1 : (most > UINT64_MAX / 8 ? UINT64_MAX : most * 8);
    const std::uint64_t limit = std::max<std::uint64_t>(in.chunk_limit, 1);

    std::vector<Outcome> outcomes;
    for (std::size_t s = 0; s < m;) {
        const std::uint64_t c = r.set.records.size();
        std::uint64_t size = c < d ? 1 : std::min<std::uint64_t>(c / d, 512);
        size = std::min(size, limit);
        const std::size_t e = std::min<std::size_t>(s + size, m);
        const std::span<const std::uint32_t> chunk(path.data() + s, e - s);
        outcomes.assign(chunk.size(), Outcome{});
        if (chunk.size() == 1) {
            outcomes[0] = r.krige(chunk[0], {});
        } else {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.size(), 8), [&](const auto& rg) {
                for (std::size_t j = rg.begin(); j != rg.end(); ++j) outcomes[j] = r.krige(chunk[j], chunk.first(j));
            });
        }
        for (std::size_t j = 0; j < chunk.size(); ++j) {
            const std::uint32_t i = chunk[j];
            Outcome o = std::move(outcomes[j]);
            if (o.tag == Outcome::Tag::Stale) {
                o = r.krige(i, {});
                if (o.tag == Outcome::Tag::Stale) throw InternalFault("never stale alone");
            }
            if (o.tag == Outcome::Tag::Failed) throw *o.error;
            if (o.tag == Outcome::Tag::Coincident) {
                out[i] = o.value;
                continue;
            }
            const double z = standard_normal_ziggurat(rng, 0.0, 1.0);
            const auto [y, grade] = o.tag == Outcome::Tag::Kriged ? r.draw(o.mean, o.variance, i, z)
                                                                  : r.draw_unconditional(i, z);
            out[i] = grade;
            SampleRecord rec;
            rec.domain = r.domain_of(i);
            rec.x = in.nodes[i][0];
            rec.y = in.nodes[i][1];
            rec.z = in.nodes[i][2];
            rec.value = grade;
            for (auto& idx : r.indexes) idx.add_node(rec);
            r.set.records.push_back(rec);
            r.set.scores.push_back(y);
            r.set.trends.push_back(r.trend_of(i));
        }
        s = e;
    }
    return out;
}

}  // namespace

std::vector<double> simulate_sgs_random_path(const RandomPathInputs& in) { return run_random_path(in, std::nullopt); }

std::vector<double> simulate_sgs_random_path_collocated(const RandomPathInputs& in,
                                                        const CollocatedSecondary& secondary,
                                                        std::span<const double> node_secondary) {
    if (node_secondary.size() != in.nodes.size())
        throw SimulationError::invalid_parameters("one secondary value per node");
    std::vector<double> scores(node_secondary.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        scores[i] = transforms::transform_normal_score(secondary.table, node_secondary[i]);
    const std::optional<Secondary> s = Secondary{secondary.correlation, in.variogram->total_sill(), scores};
    return run_random_path(in, s);
}

std::vector<double> simulate_sgs_random_path_plain(std::span<const variogram::Point3> coords,
                                                   std::span<const double> grades,
                                                   std::span<const variogram::Point3> nodes,
                                                   const variogram::Variogram& variogram,
                                                   std::span<const estimation::Search> searches, std::uint64_t seed) {
    RandomPathInputs in;
    in.coords = coords;
    in.grades = grades;
    in.nodes = nodes;
    in.variogram = &variogram;
    in.searches = searches;
    in.seed = seed;
    return simulate_sgs_random_path(in);
}

}  // namespace orvanta::simulation
