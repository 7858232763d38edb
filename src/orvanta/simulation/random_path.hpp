#pragma once

// The path machinery the random-path simulators share: the conditioning set, the pass indexes, the
// front of the node step (search, stale test, coincidence) and the chunked path loop. Internal to
// this area.

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/estimation/krige.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/passes.hpp"
#include "orvanta/simulation/sgs.hpp"

namespace orvanta::simulation::detail {

// The data and the nodes simulated so far, index-aligned with every pass index.
struct ConditioningSet {
    SampleRecords records;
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
    // A node's kriging: its mean and variance (negative rounding taken as 0), or the failure.
    static Outcome kriged(const estimation::Expected<estimation::KrigingResult>& res) {
        if (!res.has_value()) {
            Outcome o = of(Tag::Failed);
            o.error = SimulationError::estimation(res.error().display());
            return o;
        }
        Outcome o = of(Tag::Kriged);
        o.mean = res->estimate;
        o.variance = res->variance > 0 ? res->variance : 0.0;
        return o;
    }
};

// Working lists of one worker thread, reused from node to node (a search's own lists cost as much
// to allocate and free as the search itself): the neighbour search's, and the records a node is
// kriged from.
struct NodeScratch {
    estimation::SearchScratch search;
    SampleRecords records;
};

inline NodeScratch& node_scratch() {
    thread_local NodeScratch s;
    return s;
}

// What the node step kriges from once the search has found neighbours.
struct Neighbours {
    // In the worker's search lists, until its next search.
    std::span<const std::uint32_t> found;
    std::optional<variogram::Anisotropy> local;
    const SearchIndex* index = nullptr;
};

struct PathContext {
    const RandomPathInputs& in;
    bool data_domains;
    std::vector<SearchIndex> indexes;
    std::vector<std::uint32_t> pass;
    ConditioningSet set;
    // Search-frame coordinates of the chunk's nodes under each pass index (without a local anisotropy):
    // the stale test measures every node of a chunk against the nodes before it.
    std::vector<std::vector<variogram::Point3>> chunk_frames;

    PathContext(const RandomPathInputs& inputs, SampleRecords records, std::vector<double> scores,
                std::vector<double> trends)
        : in(inputs), data_domains(inputs.domains.has_value()) {
        set.records = std::move(records);
        set.scores = std::move(scores);
        set.trends = std::move(trends);
        // Every node joins the set and each index: room for all of them at once, so that the lists
        // never hold a copy beside the one they grow into (random_path_bytes counts them so).
        const std::size_t m = in.nodes.size();
        set.records.reserve(set.records.size() + m);
        set.scores.reserve(set.scores.size() + m);
        set.trends.reserve(set.trends.size() + m);
        indexes.reserve(in.searches.size());
        for (const auto& s : in.searches) {
            indexes.push_back(build_pass_search_index(set.records, s, *in.variogram, in.field != nullptr));
            indexes.back().reserve(m);
        }
        pass = simulation_passes(indexes, in.nodes,
                                 in.node_domains ? *in.node_domains : std::span<const std::uint32_t>(),
                                 data_domains, in.field);
    }

    std::optional<std::uint32_t> domain_of(std::size_t i) const {
        if (!data_domains) return std::nullopt;
        return (*in.node_domains)[i];
    }

    // Location, search, stale test, no neighbour and coincidence; the neighbours otherwise.
    std::variant<Outcome, Neighbours> search_node(std::size_t i,
                                                  std::span<const std::uint32_t> earlier) const {
        const variogram::Point3& loc = in.nodes[i];
        const std::optional<std::uint32_t> domain = domain_of(i);
        Neighbours nb;
        if (in.field) nb.local = in.field->anisotropy_at(i);
        nb.index = &indexes[pass[i]];
        const SearchIndex& idx = *nb.index;
        estimation::SearchScratch& scratch = node_scratch().search;
        const bool ok = !(nb.local ? idx.find_neighbors_local_anisotropy_into(loc, domain, *nb.local, scratch)
                                   : idx.find_neighbors_into(loc, domain, std::nullopt, scratch));
        const std::vector<std::uint32_t>& found = scratch.out;
        if (!earlier.empty() && stale(i, loc, nb, ok, found, earlier))
            return Outcome::of(Outcome::Tag::Stale);
        if (!ok || found.empty()) return Outcome::of(Outcome::Tag::Unconditional);
        for (std::uint32_t n : found) {
            const SampleRecord& r = set.records[n];
            if (r.x == loc[0] && r.y == loc[1] && r.z == loc[2]) {
                Outcome o = Outcome::of(Outcome::Tag::Coincident);
                o.value = r.value;
                return o;
            }
        }
        nb.found = found;
        return nb;
    }

    // Whether an earlier node of the chunk lies within the reach of node i's search, and so could
    // change its neighbours.
    bool stale(std::size_t i, const variogram::Point3& loc, const Neighbours& nb, bool ok,
               const std::vector<std::uint32_t>& found, std::span<const std::uint32_t> earlier) const {
        const SearchIndex& idx = *nb.index;
        const bool full = ok && found.size() >= idx.search.max_samples;
        double reach = full ? 0.0 : idx.search.radius;
        if (nb.local) {
            if (full)
                for (std::uint32_t n : found) {
                    const double d = nb.local->scaled_distance(loc, set.records[n].point());
                    if (d > reach) reach = d;
                }
            for (std::uint32_t e : earlier)
                if (reach * 1.000000001 >= nb.local->scaled_distance(loc, in.nodes[e])) return true;
            return false;
        }
        // The index's search distance, from frame coordinates computed once: a finite record's are
        // those the index holds (its origin was set before it came).
        const variogram::Point3 ft = idx.to_frame(loc);
        auto from = [&](const variogram::Point3& f) {
            const double dx = ft[0] - f[0], dy = ft[1] - f[1], dz = ft[2] - f[2];
            return std::sqrt(dx * dx + dy * dy + dz * dz);
        };
        if (full)
            for (std::uint32_t n : found) {
                const variogram::Point3 p = set.records[n].point();
                const double d = from(estimation::all_finite(p) ? idx.frame_coords[n] : idx.to_frame(p));
                if (d > reach) reach = d;
            }
        const std::vector<variogram::Point3>& frames = chunk_frames[pass[i]];
        for (std::size_t k = 0; k < earlier.size(); ++k)
            if (reach * 1.000000001 >= from(frames[k])) return true;
        return false;
    }

    // Frame coordinates of a chunk's nodes for the stale test, under the indexes as they are now.
    void frame_chunk(std::span<const std::uint32_t> chunk) {
        if (in.field) return;
        chunk_frames.resize(indexes.size());
        for (std::size_t p = 0; p < indexes.size(); ++p) {
            chunk_frames[p].resize(chunk.size());
            for (std::size_t j = 0; j < chunk.size(); ++j)
                chunk_frames[p][j] = indexes[p].to_frame(in.nodes[chunk[j]]);
        }
    }

    // Kriging under a node's local anisotropy uses the model's nugget and structures in that frame.
    static std::optional<variogram::Variogram> turned(const variogram::Variogram& v,
                                                      const std::optional<variogram::Anisotropy>& local) {
        if (!local) return std::nullopt;
        return variogram::Variogram(v.nugget(), v.structures(), *local);
    }
};

// Runs the path: `krige(i, earlier)` gives a node's outcome, `draw(outcome, i, z)` its (score, grade).
template <class Krige, class Draw>
std::vector<double> run_path(PathContext& ctx, Krige&& krige, Draw&& draw) {
    const RandomPathInputs& in = ctx.in;
    const std::size_t m = in.nodes.size();
    Rng rng(in.seed);
    std::vector<std::uint32_t> path(m);
    std::iota(path.begin(), path.end(), 0u);
    shuffle_indices(path, rng);
    std::vector<double> out(m, std::nan(""));

    std::uint64_t most = 0;
    for (const auto& s : in.searches) most = std::max(most, s.max_samples);
    const std::uint64_t d = most == 0 ? 1 : (most > UINT64_MAX / 8 ? UINT64_MAX : most * 8);
    // A single worker kriges one node at a time: chunks would only add the stale tests.
    const std::uint64_t limit =
        tbb::this_task_arena::max_concurrency() <= 1 ? 1 : std::max<std::uint64_t>(in.chunk_limit, 1);

    std::vector<Outcome> outcomes;
    for (std::size_t s = 0; s < m;) {
        const std::uint64_t c = ctx.set.records.size();
        const std::uint64_t size = std::min(c < d ? 1 : std::min<std::uint64_t>(c / d, 512), limit);
        const std::size_t e = std::min<std::size_t>(s + size, m);
        const std::span<const std::uint32_t> chunk(path.data() + s, e - s);
        outcomes.assign(chunk.size(), Outcome{});
        if (chunk.size() == 1) {
            outcomes[0] = krige(chunk[0], std::span<const std::uint32_t>());
        } else {
            ctx.frame_chunk(chunk);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.size(), 8), [&](const auto& rg) {
                for (std::size_t j = rg.begin(); j != rg.end(); ++j)
                    outcomes[j] = krige(chunk[j], chunk.first(j));
            });
        }
        for (std::size_t j = 0; j < chunk.size(); ++j) {
            const std::uint32_t i = chunk[j];
            Outcome o = std::move(outcomes[j]);
            if (o.tag == Outcome::Tag::Stale) {
                o = krige(i, std::span<const std::uint32_t>());
                if (o.tag == Outcome::Tag::Stale) throw InternalFault("never stale alone");
            }
            if (o.tag == Outcome::Tag::Failed) throw *o.error;
            if (o.tag == Outcome::Tag::Coincident) {
                out[i] = o.value;
                continue;
            }
            const double z = standard_normal_ziggurat(rng, 0.0, 1.0);
            const auto [score, grade] = draw(o, i, z);
            out[i] = grade;
            SampleRecord rec;
            rec.domain = ctx.domain_of(i);
            rec.x = in.nodes[i][0];
            rec.y = in.nodes[i][1];
            rec.z = in.nodes[i][2];
            rec.value = grade;
            for (auto& idx : ctx.indexes) idx.add_node(rec);
            ctx.set.records.push_back(rec);
            ctx.set.scores.push_back(score);
            ctx.set.trends.push_back(in.trend ? (*in.node_trend)[i] : 0.0);
        }
        s = e;
    }
    return out;
}

}  // namespace orvanta::simulation::detail
