/*
 * Simulates over a block-model file and writes the summary to a new one, returning per-realization
 * totals to Python. Arguments are read, then checked against the fitted state and the file's
 * metadata, and the run description is filled with views of the simulator's own arrays; the long
 * computation then runs without the interpreter lock. One reading of the metadata serves the
 * domain labels, the size checks and the run. A shared borrow of the simulator, held throughout,
 * keeps the viewed data in place.
 */
#include "orvanta/py/simulation/simulate_to_parquet.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/summary_names.hpp"
#include "orvanta/io/block_file.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/estimation/summary.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/simulate_common.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/simulation/tb_file.hpp"
#include "orvanta/simulation/tb_summary.hpp"

namespace orvanta::py::sim {
namespace {


constexpr const char* kMethod = "simulate_to_parquet";

// Labels and codes of every block of the file are held at once; the file's block count decides how many.
void check_domain_memory(std::uint64_t blocks) {
    constexpr std::uint64_t per_block = 16;  // a NumPy label and its code
    // Dividing the budget avoids overflowing the product for a huge block count. With a budget of
    // 1600 bytes, 100 blocks pass and 101 are refused.
    if (blocks > memory_budget() / per_block)
        raise_invalid("domains of " + std::to_string(blocks) + " blocks need more memory than is available");
}

// The labels of `name`, one per block in file order, read chunk by chunk and joined.
Ref read_domain_column(const io::BlockFileMeta& meta, const std::string& name, std::uint64_t rows) {
    if (std::find(meta.columns.begin(), meta.columns.end(), name) == meta.columns.end())
        raise_missing_column(name, meta.columns);
    check_domain_memory(meta.rows);
    auto reader = io::BlockChunkReader::open(meta, rows, std::vector<std::string>{name});
    // Each chunk's labels become one array; the list takes its own reference, so the temporary can
    // go with the statement. Joining in reading order keeps label i with block i, which the later
    // matching to codes relies on.
    Ref parts = check(PyList_New(0));
    while (std::optional<core::BlockModel> chunk = reader.next_chunk())
        check_status(PyList_Append(parts.get(), column_to_numpy(chunk->attributes(), name).get()));
    Ref numpy = check(PyImport_ImportModule("numpy"));
    return check(PyObject_CallMethod(numpy.get(), "concatenate", "(O)", parts.get()));
}

// The unit each summary column carries when the fitted values have one.
std::vector<std::pair<std::string, std::string>> column_units(const std::string& unit,
                                                              const std::vector<double>& cutoffs,
                                                              const std::vector<double>& quantiles,
                                                              const simulation::KeepSelection& keep, std::uint64_t n) {
    // Each kept realization adds a pair (with its index and name while the list is built).
    using Kind = simulation::KeepSelection::Kind;
    // `n` counts only when everything is kept: 100 realizations give 100 columns, a list of 3
    // indices gives 3, other selections give none. The estimate comes before the names are built.
    const std::uint64_t kept_count = keep.kind == Kind::All       ? n
                                     : keep.kind == Kind::Indices ? keep.indices.size()
                                                                  : 0;
    check_available_memory(200.0 * static_cast<double>(kept_count),
                           "the units of " + std::to_string(kept_count) + " realization columns");
    // For unit `g/t` the variance gets `(g/t)^2`, while the probabilities below are ratios
    // whatever the unit.
    std::vector<std::pair<std::string, std::string>> out{{"mean", unit}, {"variance", "(" + unit + ")^2"}};
    const auto means = estimation::mean_above_column_names(cutoffs);
    const auto probabilities = estimation::p_above_column_names(cutoffs);
    // Both name lists run parallel to `cutoffs`, so one index serves them; two cutoffs add four
    // pairs.
    for (std::size_t j = 0; j < cutoffs.size(); ++j) {
        out.emplace_back(means[j], unit);
        out.emplace_back(probabilities[j], "ratio");
    }
    for (const auto& q : estimation::quantile_column_names(quantiles)) out.emplace_back(q, unit);
    // Only kept realizations become columns.
    const auto kept = simulation::kept_realization_indices(keep, n);
    for (const auto& r : simulation::make_realization_column_names(kept)) out.emplace_back(r, unit);
    return out;
}

// A view, not a copy: the vector inside the optional must stay alive and unchanged while the span
// is used. An empty optional stays empty instead of becoming a zero-length span.
template <class T>
simulation::OptSpan<T> span_of(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

Ref simulate_to_parquet_body(PyObject* self, const Args& a) {
    const std::string path = extract_path(a[0], "path");
    const std::string out = extract_path(a[1], "out");
    const std::uint64_t n = a.given(2) ? to_u64(a[2], "n") : 100;
    const std::uint64_t seed = a.given(3) ? to_u64(a[3], "seed") : 0;
    PyObject* cutoffs_arg = a.optional(4);
    const std::vector<double> quantiles = a.given(5) ? to_f64_list(a[5], "quantiles") : std::vector<double>{};
    PyObject* keep_arg = a.optional(6);
    const std::uint64_t rows = a.given(7) ? to_u64(a[7], "rows") : 1000000;
    PyObject* domains_arg = a.optional(8);
    const std::optional<std::string> domain_column =
        a.optional(9) ? std::optional<std::string>(to_text(a[9], "domain_column")) : std::nullopt;
    const std::optional<std::string> trend =
        a.optional(10) ? std::optional<std::string>(to_text(a[10], "trend")) : std::nullopt;
    const std::optional<estimation::Discretization> disc =
        a.optional(11) ? std::optional<estimation::Discretization>(estim::to_discretization(a[11])) : std::nullopt;

    // Held to the end of the function. While the lock is released other threads may reach this
    // simulator, and the run reads its samples and variogram through spans and a pointer, so a
    // refit in that time would pull them away.
    BorrowState::Shared hold(TurningBandsClass::borrow(self));
    const TurningBandsValue& v = TurningBandsClass::value(self);

    std::vector<double> cutoffs;
    // Converted to the fitted unit, so that cutoffs and sample values can be compared as plain
    // numbers.
    if (cutoffs_arg) cutoffs = extract_quantity_list_in_unit(cutoffs_arg, v.unit, "cutoffs", LoneValue::TextIsOne);
    if (domains_arg && domain_column) raise_invalid("give one of domains or domain_column");
    Ref labels;
    // One look at the file's footer for the whole run: the labels and the blocks then come from the
    // same file, or the run fails.
    std::optional<io::BlockFileMeta> labelled;
    if (domain_column) {
        labelled = io::BlockFileMeta::read(path);
        labels = read_domain_column(*labelled, *domain_column, rows);
    }
    else if (domains_arg) labels = Ref::borrow(domains_arg);
    if (!v.samples) raise_invalid("simulator is not fitted; call fit first");
    const SimulationSamples& s = *v.samples;
    // The trend must be present on both sides or on neither: a column without a fitted trend has
    // nothing to go with, and a fitted trend needs its values at the blocks.
    if (!s.trend && trend) raise_invalid("trend needs trend at fit");
    if (s.trend && !trend) raise_invalid("fitted with a trend: give trend, its column");
    // A zero on one axis would leave a block with no nodes, as the node count is the product of
    // the three.
    if (disc && (disc->nx == 0 || disc->ny == 0 || disc->nz == 0)) raise_invalid("discretization must be positive");

    // Moving from `labelled` reuses the metadata the labels were read with; a second reading could
    // see a file changed in between.
    const io::BlockFileMeta meta = labelled ? std::move(*labelled) : io::BlockFileMeta::read(path);
    if (simulation::output_is_input(path, out)) raise_invalid("out must not be the input file");
    // Labels passed as `domains` have not been measured yet; those from a column were checked
    // before loading.
    if (labels) check_domain_memory(meta.rows);
    std::optional<std::vector<std::uint32_t>> codes =
        match_target_domains(v.domains, labels.get(), static_cast<std::size_t>(meta.rows), kMethod);
    const simulation::TurningBandsParams params = turning_bands_params(v, seed);
    const simulation::KeepSelection keep = extract_keep_selection(keep_arg);
    check_realization_memory(n, v.bands, s.points.size());
    std::vector<std::pair<std::string, std::string>> units;
    // Without a fitted unit the list stays empty and no unit metadata is added.
    if (v.unit) units = column_units(*v.unit, cutoffs, quantiles, keep, n);

    simulation::TurningBandsFileRun run;
    run.path = path;
    run.out = out;
    run.fitted.coords = s.points;
    run.fitted.grades = s.values;
    run.fitted.weights = span_of(s.weights);
    run.fitted.holes = span_of(s.holes);
    run.fitted.domains = span_of(s.domains);
    run.fitted.trend = span_of(s.trend);
    run.fitted.classes = v.classes;
    run.fitted.variogram = &v.variogram.variogram;
    run.fitted.params = params;
    run.n = n;
    run.domain_codes = std::move(codes);
    run.trend_column = trend;
    if (disc) run.discretization = {disc->nx, disc->ny, disc->nz};
    run.rows = rows;
    run.summary.cutoffs = cutoffs;
    run.summary.quantiles = quantiles;
    run.summary.keep = keep;
    run.extra_metadata = std::move(units);
    run.meta = meta;

    simulation::RealizationTotals totals;
    {
        // The inner scope ends the release before the dict is built, as Python objects may be
        // touched only with the lock held. `run` holds C++ data only, so the computation needs no
        // Python object.
        ReleaseGil unlocked;
        totals = simulation::turning_bands_to_parquet(run);
    }
    Ref result = check(PyDict_New());
    Ref means = numpy_from_f64(std::move(totals.realization_mean), {static_cast<Py_ssize_t>(n)});
    check_status(PyDict_SetItemString(result.get(), "realization_mean", means.get()));
    // Shape is realizations by cutoffs, so 100 realizations and 2 cutoffs give (100, 2).
    Ref above = columns_to_numpy_matrix(totals.realization_above, cutoffs.size(), static_cast<std::size_t>(n));
    check_status(PyDict_SetItemString(result.get(), "realization_above", above.get()));
    return result;
}

}  // namespace

const EntryDef turning_bands_simulate_to_parquet_def{
    "simulate_to_parquet($self, path, out, *, n=100, seed=0, cutoffs=None, quantiles=..., keep=None, rows=1000000, "
    "domains=None, domain_column=None, trend=None, discretization=None)\n--\n\n"
    "Simulates `n` realizations over every block of the block-model file\n"
    "`path`, reading it `rows` blocks at a time, and writes its blocks with\n"
    "their summary columns (mean, variance, p_above_ and mean_above_ per\n"
    "cutoff, q per quantile, realization_ per kept index) to the new file\n"
    "`out`, which appears only once every block is written. `trend` names\n"
    "the input column holding the trend; `domains` (or the input column\n"
    "`domain_column`) labels the blocks; `discretization` is a tuple of nodes\n"
    "per block axis (one node at the centre by default). Returns a dict:\n"
    "\"realization_mean\" (n,) and \"realization_above\" (n, cutoffs).",
    &simulate_to_parquet_body};

}  // namespace orvanta::py::sim
