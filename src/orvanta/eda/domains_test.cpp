/*
 * Checks the grouping of samples into spatial domains, from the single random draws up to the full
 * run. The first tests hold the separate steps, such as ensemble plans, k-means and neighbour
 * lists, to worked values. The later ones run cluster_domains on synthetic blobs whose true
 * grouping is known, then go through its input checks and the two summary measures. Error texts
 * are compared in full, so a changed wording fails here. The memory limit set during the input
 * checks outlives the calls it is meant for and has to be lifted again at the end.
 */
#include "orvanta/eda/domains.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <tbb/global_control.h>

#include "orvanta/base/random.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kDomainsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDomainsInf = std::numeric_limits<double>::infinity();

// Runs the call and compares the whole error text, prefix included. A call that returns normally
// is recorded as a non-fatal failure, so the checks after it still run; an exception of another
// type is not caught here.
template <class F>
void domains_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

// Three separated blobs along x, 40 samples each, with values rising from blob to blob; the blob of
// sample i is i % 3.
struct Blobs {
    std::vector<double> xyz;
    std::vector<std::vector<double>> columns{2};
};
// The fixed seed makes the data the same on every run. The first column centres on 0, 5 and 10 for
// blobs 0, 1 and 2, while the second falls through 0, -2 and -4.
Blobs three_blobs() {
    Blobs b;
    random::Rng rng(7);
    for (int i = 0; i < 120; ++i) {
        const int blob = i % 3;
        // The elements of a braced list are evaluated from left to right, so x, y and z take their
        // draws in a fixed order.
        b.xyz.insert(b.xyz.end(), {blob * 100.0 + rng.uniform(0, 10), rng.uniform(0, 10), rng.uniform(0, 10)});
        b.columns[0].push_back(blob * 5.0 + rng.standard_normal() * 0.3);
        b.columns[1].push_back(-blob * 2.0 + rng.standard_normal() * 0.3);
    }
    return b;
}

TEST(CounterStream, DrawIsTheItemSeedCutTo53Bits) {
    CounterStream s(42);
    // Counters start at 1. Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so
    // the comparison can be exact and the draws lie in [0, 1).
    for (std::uint64_t c = 1; c <= 3; ++c)
        EXPECT_EQ(s.draw(), static_cast<double>(random::item_seed(42, c) >> 11) * 0x1.0p-53);
    EXPECT_EQ(s.counter(), 3u);
    EXPECT_EQ(uniform_index(0.999999, 4), 3u);
    EXPECT_EQ(uniform_index(0.0, 4), 0u);
    // Exact integer halving would give 2^63 - 1. The expected 2^63 comes from the largest size_t
    // rounding to 2^64 as a double.
    EXPECT_EQ(uniform_index(0.5, std::numeric_limits<std::size_t>::max()), std::size_t{1} << 63);
}

TEST(Domains, WorkedRealizationDraws) {
    CounterStream six(random::item_seed(0, 0));
    // With N = 16 the neighbourhood size may be 8 to 32, and with six columns 3 to 6 of them are
    // kept; this stream gives 12 and four columns.
    const RealizationPlan p6 = plan_realization(six, 16, 6);
    EXPECT_EQ(p6.neighbors, 12u);
    EXPECT_EQ(p6.columns, (std::vector<std::size_t>{0, 2, 4, 5}));
    EXPECT_EQ(six.counter(), 6u);  // k-means then draws counter 7
    CounterStream three(random::item_seed(0, 0));
    // Three columns allow subsets of two or three: realization 0 keeps two here, and realization 1
    // below keeps all three.
    EXPECT_EQ(plan_realization(three, 16, 3).columns, (std::vector<std::size_t>{0, 1}));
    CounterStream second(random::item_seed(0, 1));
    const RealizationPlan p1 = plan_realization(second, 16, 3);
    EXPECT_EQ(p1.neighbors, 10u);
    EXPECT_EQ(p1.columns, (std::vector<std::size_t>{0, 1, 2}));
    // Neighbourhood sizes near the top of the range saturate instead of wrapping.
    CounterStream big(1);
    // Half of the largest value is the lower end of the range, so a doubled size that wrapped
    // round to a small number would fail this bound.
    EXPECT_GE(plan_realization(big, std::numeric_limits<std::uint64_t>::max(), 1).neighbors,
              std::numeric_limits<std::uint64_t>::max() / 2);
}

TEST(Domains, KmeansOnEqualRows) {
    // Five identical rows leave every distance at 0. Seeding must still use one draw per cluster,
    // so that the stream position does not depend on the data, and all rows end in cluster 0.
    Matrix x{5, 2, std::vector<double>(10, 3.0)};
    CounterStream s(9);
    const KmeansRun run = kmeans_once(x, 3, s);
    EXPECT_EQ(s.counter(), 3u);  // seeding takes k draws
    EXPECT_EQ(run.labels, std::vector<std::uint32_t>(5, 0));
    EXPECT_EQ(run.objective, 0.0);
}

TEST(Domains, StandardizeAndNeighbourTies) {
    const std::vector<std::vector<double>> cols{{1, 2, 3, 99}, {4, 4, 4, 4}};
    // Row 3 is left out, so its 99 must not affect the scaling. The values 1, 2, 3 have mean 2 and
    // population variance 2/3, which puts the first at -1 / sqrt(2/3) = -sqrt(1.5). The constant
    // column becomes 0 instead of dividing by zero.
    const std::vector<std::size_t> idx{0, 1, 2};
    const Matrix z = standardize_columns(cols, idx);
    EXPECT_NEAR(z.at(0, 0), -std::sqrt(1.5), 1e-12);
    EXPECT_EQ(z.at(2, 1), 0.0);
    // Points 1, 2 and 3 lie at distance 1 from point 0.
    const std::vector<double> xyz{0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1};
    // Equal distances are settled by the lower index, so point 3 drops out. Asking for 10
    // neighbours below gives the three other points that exist.
    EXPECT_EQ(spatial_neighbor_lists(xyz, 2)[0], (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(spatial_neighbor_lists(xyz, 10)[0].size(), 3u);
}

TEST(Domains, ThreeBlobsEveryMethod) {
    const Blobs b = three_blobs();
    for (DomainMethod m : {DomainMethod::Autocorrelation, DomainMethod::Dual, DomainMethod::Consensus}) {
        const DomainClustering d = cluster_domains(b.xyz, b.columns, 3, m, 8, 20, 3);
        ASSERT_EQ(d.labels.size(), 120u);
        // Exact codes can be expected because domains are numbered by the mean of the first
        // column, which rises with the blob number.
        for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(d.labels[i], std::optional<std::uint32_t>(i % 3)) << i;
        EXPECT_EQ(d.agreement.has_value(), m != DomainMethod::Autocorrelation);
        if (d.agreement) {
            for (const auto& a : *d.agreement) EXPECT_GE(*a, 0.9);
        }
        // Blobs lie about 100 apart and hold 40 samples each, so all 8 neighbours of a sample
        // share its blob and no neighbourhood mixes codes.
        EXPECT_EQ(d.spatial_entropy, 0.0);
        EXPECT_LT(d.wcss, 0.1);
    }
}

TEST(Domains, MissingValuesOneDomainAndThreads) {
    Blobs b = three_blobs();
    // Sample 4 lacks a value in one column only, yet it gets neither a label nor an agreement.
    b.columns[1][4] = kDomainsNaN;
    const DomainClustering one = cluster_domains(b.xyz, b.columns, 1, DomainMethod::Consensus, 4, 5, 0);
    EXPECT_FALSE(one.labels[4]);
    EXPECT_FALSE((*one.agreement)[4]);
    EXPECT_EQ(one.labels[5], std::optional<std::uint32_t>(0));
    EXPECT_EQ(*(*one.agreement)[5], 1.0);
    EXPECT_EQ(one.spatial_entropy, 0.0);
    // With a single domain the within-domain sum is the whole variance, which is 1 per
    // standardised column.
    EXPECT_NEAR(one.wcss, 2.0, 1e-12);  // two non-constant columns

    // Overlapping blobs leave the ensemble room to disagree; the result still ignores the workers.
    for (std::size_t i = 0; i < 120; ++i) b.xyz[3 * i] *= 0.05;
    DomainClustering with1, with8;
    {
        // The cap on worker threads holds only while this object lives, so each run has its own
        // scope.
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
        with1 = cluster_domains(b.xyz, b.columns, 4, DomainMethod::Consensus, 6, 30, 11);
    }
    {
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
        with8 = cluster_domains(b.xyz, b.columns, 4, DomainMethod::Consensus, 6, 30, 11);
    }
    // All fields are compared exactly, so a sum whose order of addition depended on the scheduling
    // could fail here.
    EXPECT_EQ(with1.labels, with8.labels);
    EXPECT_EQ(with1.agreement, with8.agreement);
    EXPECT_EQ(with1.wcss, with8.wcss);
    EXPECT_EQ(with1.spatial_entropy, with8.spatial_entropy);
}

TEST(Domains, InputChecksInOrder) {
    const std::vector<double> xyz{0, 0, 0, 1, 0, 0};
    const std::vector<std::vector<double>> ok{{1, 2}};
    const auto run = [&](std::span<const double> p, std::vector<std::vector<double>> cols, std::uint64_t k,
                         DomainMethod m, std::uint64_t nb, std::uint64_t r) {
        // The returned closure owns a copy of the columns but only a view of the coordinates,
        // whose vector must outlive the call.
        return [=] { cluster_domains(p, cols, k, m, nb, r, 0); };
    };
    const std::vector<double> bad_xyz{0, 0, kDomainsNaN, 1, 0, 0};
    const auto C = DomainMethod::Consensus, A = DomainMethod::Autocorrelation;
    domains_expect_invalid(run(xyz, {}, 1, C, 1, 1), "give at least one column");
    domains_expect_invalid(run(xyz, {{1}}, 1, C, 1, 1), "expected 2 values in every column");
    // The infinite value in the column is a second fault: the coordinate message shows which check
    // comes first.
    domains_expect_invalid(run(bad_xyz, {{kDomainsInf, 1}}, 1, C, 1, 1), "coordinates must be finite");
    domains_expect_invalid(run(xyz, {{kDomainsInf, kDomainsNaN}}, 1, C, 1, 1),
                           "values must be finite or NaN");
    domains_expect_invalid(run(xyz, ok, 1, C, 0, 1), "neighbors and realizations must be positive");
    domains_expect_invalid(run(xyz, ok, 1, C, 1, 0), "neighbors and realizations must be positive");
    // Zero realizations pass here because Autocorrelation uses no ensemble, which leaves k = 3
    // over two samples as the fault.
    domains_expect_invalid(run(xyz, ok, 3, A, 1, 0),
                           "k must be between 1 and the 2 samples without NaN, and there must be two");
    // Here k = 1 is within range, but a single complete sample is still too few.
    domains_expect_invalid(run(xyz, {{1, kDomainsNaN}}, 1, A, 1, 0),
                           "k must be between 1 and the 1 samples without NaN, and there must be two");
    EXPECT_NO_THROW(cluster_domains(xyz, ok, 2, A, 1, 0, 0));
    // An ensemble whose labels alone exceed any machine is refused before allocating.
    domains_expect_invalid(
        run(xyz, ok, 2, C, 1, std::uint64_t{1} << 62),
        "the ensemble of 4611686018427387904 clusterings of 2 samples needs more memory than the machine has");
    // The ensemble may take 70 % of the memory: with 1000 bytes, 50 realizations of 2 samples (800 bytes
    // of labels and centres) are refused and 40 (640 bytes) run.
    core::limit_physical_memory(1000);
    domains_expect_invalid(
        run(xyz, ok, 1, C, 1, 50),
        "the ensemble of 50 clusterings of 2 samples needs more memory than the machine has");
    EXPECT_NO_THROW(cluster_domains(xyz, ok, 1, C, 1, 40, 0));
    // Neighbour lists grow with neighbors up to E^2: with 70,000 bytes usable, 100 samples may have a
    // few neighbours each but not all 99 (twice 100 x 99 x 4 bytes).
    const Blobs b = three_blobs();
    std::vector<std::vector<double>> au{b.columns[0]};
    au[0].resize(100);
    const std::span<const double> xyz100(b.xyz.data(), 300);
    core::limit_physical_memory(100'000);
    EXPECT_NO_THROW(cluster_domains(xyz100, au, 2, A, 4, 0, 0));
    // The request is capped at the 99 other samples, and 2 x 100 x 99 x 4 = 79,200 bytes exceed
    // the 70,000 usable.
    domains_expect_invalid(
        run(xyz100, au, 2, A, std::numeric_limits<std::uint64_t>::max(), 0),
        "neighbors = 18446744073709551615 for 100 samples needs more memory than the machine has");
    // Lifts the limit, which would otherwise stay in force for tests run later in the same
    // process.
    core::limit_physical_memory(std::numeric_limits<std::uint64_t>::max());
}

TEST(Domains, Summaries) {
    // Two domains that never meet within a neighbourhood, then interleaved ones.
    const std::vector<double> xyz{0, 0, 0, 1, 0, 0, 100, 0, 0, 101, 0, 0};
    using L = std::vector<std::optional<std::uint32_t>>;
    EXPECT_EQ(domain_spatial_entropy(xyz, L{0, 0, 1, 1}, 1), 0.0);
    // Each sample and its one neighbour carry different codes, so the entropy is ln 2, divided by
    // ln 2 for two codes.
    EXPECT_DOUBLE_EQ(domain_spatial_entropy(xyz, L{0, 1, 0, 1}, 1), 1.0);
    // Code 2 absent still normalises by ln 3.
    EXPECT_DOUBLE_EQ(domain_spatial_entropy(xyz, L{0, 2, 0, 2}, 1), std::log(2.0) / std::log(3.0));
    domains_expect_invalid([&] { domain_spatial_entropy(xyz, L{0, 1}, 1); }, "expected 4 labels");
    domains_expect_invalid(
        [&] {
            domain_spatial_entropy(xyz, L{0, {}, {}, {}}, 1);
        },
        "needs two labelled samples and neighbors > 0");
    const std::vector<std::vector<double>> cols{{1, 2, 10, 11}, {kDomainsNaN, 5, 5, 5}};
    // The labelled values 2, 10 and 11 have variance 146/9, and domain 1 has a raw sum of 0.5
    // about its mean 10.5. Standardising gives 0.5 x 9/146, shared among three samples. The
    // constant column adds nothing, and its NaN lies in the unlabelled row.
    EXPECT_NEAR(domain_wcss(cols, L{{}, 0, 1, 1}), (0.5 * 9.0 / 146.0) / 3.0, 1e-12);
    domains_expect_invalid([&] { domain_wcss(cols, L{0, 0, 1, 1}); }, "labelled samples need finite values");
    domains_expect_invalid([&] { domain_wcss(cols, L{0}); }, "expected 1 values in every column");
}

}  // namespace
}  // namespace orvanta::eda
