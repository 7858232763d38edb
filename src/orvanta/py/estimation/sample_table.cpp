#include "orvanta/py/estimation/sample_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvanta/columnar/memory.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::estim {

namespace {

void check_rows(const char* name, std::size_t expected, std::size_t got) {
    if (got != expected)
        raise_invalid(std::string(name) + ": expected " + std::to_string(expected) + " values, got " +
                      std::to_string(got));
}

const StateColumn& column_ref(const StateColumns& columns, const char* name) {
    auto it = columns.find(name);
    if (it == columns.end()) raise_invalid(std::string("missing column ") + name);
    return it->second;
}

}  // namespace

FittedColumns build_sample_table(const estimation::SampleRecords& samples) {
    FittedColumns out(7);
    auto codes = [&](auto code) {
        std::vector<std::optional<std::uint32_t>> c(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) c[i] = code(samples[i]);
        return c;
    };
    std::vector<std::function<void()>> tasks{
        [&] {
            FittedColumns xyz = sample_xyz_columns(samples);
            for (std::size_t k = 0; k < 3; ++k) out[k] = std::move(xyz[k]);
        },
        [&] { out[3] = sample_value_column("value", samples); },
        [&] { out[4] = code_column("hole", codes([](const auto& s) { return s.hole; })); },
        [&] { out[5] = sample_error_variance_column("error_variance", samples); },
        [&] { out[6] = code_column("domain", codes([](const auto& s) { return s.domain; })); },
    };
    run_column_tasks(tasks);
    return out;
}

estimation::SampleRecords read_sample_table(const StateColumns& columns, SampleTableFacts* facts,
                                            estimation::SampleRecords* prepared) {
    // The lookups and null checks take no time; they go in reading order, and a failure of one of
    // the first four comes before the length checks, the domain lookup's after them.
    std::span<const double> x, y, z, value, error_variance;
    const StateColumn* hole = nullptr;
    const StateColumn* domain = nullptr;
    std::vector<std::function<void()>> steps{
        [&] {
            x = state_float_values(columns, "x");
            y = state_float_values(columns, "y");
            z = state_float_values(columns, "z");
            if (y.size() != x.size() || z.size() != x.size()) raise_invalid("x, y and z differ in length");
        },
        [&] { value = state_float_values(columns, "value"); },
        [&] { hole = &column_ref(columns, "hole"); },
        [&] { error_variance = state_float_values(columns, "error_variance"); },
        [&] { domain = &column_ref(columns, "domain"); },
    };
    std::vector<std::exception_ptr> errors(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        try {
            steps[k]();
        } catch (...) {
            errors[k] = std::current_exception();
        }
    }
    for (std::size_t k = 0; k < 4; ++k)
        if (errors[k]) std::rethrow_exception(errors[k]);
    const std::size_t n = x.size();
    check_rows("value", n, value.size());
    check_rows("hole", n, hole->size());
    check_rows("error_variance", n, error_variance.size());
    if (errors[4]) std::rethrow_exception(errors[4]);
    check_rows("domain", n, domain->size());

    const bool any_hole = !hole->all_null();
    const bool any_domain = !domain->all_null();
    const std::span<const double> holes = hole->values();
    const std::span<const double> domains = domain->values();
    // What a stretch of samples holds, gathered on the values as they are written, without branches,
    // and the first bad code among them.
    struct Seen {
        bool finite = true, negative = false, nonzero = false;
        std::uint64_t domain_end = 0;
        std::exception_ptr error;
    };
    // The record of sample i, made whole (prepared records hold nothing yet).
    auto record = [&](std::size_t i, Seen& seen) {
        estimation::SampleRecord s{std::nullopt, std::nullopt, x[i], y[i], z[i], value[i], error_variance[i]};
        if (any_hole && !hole->is_null(i)) s.hole = convert_state_float_to_index(holes[i]);
        if (any_domain && !domain->is_null(i)) {
            s.domain = convert_state_float_to_index(domains[i]);
            seen.domain_end = std::max<std::uint64_t>(seen.domain_end, std::uint64_t{*s.domain} + 1);
        }
        seen.finite &= (int{std::isfinite(s.x)} & int{std::isfinite(s.y)} & int{std::isfinite(s.z)} &
                        int{std::isfinite(s.value)} & int{std::isfinite(s.error_variance)}) != 0;
        seen.negative |= s.error_variance < 0;
        seen.nonzero |= s.error_variance != 0;
        return s;
    };
    auto report = [&](const Seen& seen) {
        if (facts) *facts = SampleTableFacts{seen.finite, seen.negative, seen.nonzero, seen.domain_end};
    };

    if (prepared && prepared->size() == n) {
        // Records sized while the file was read, not yet written: made in stretches on all workers, each
        // stretch's memory first touched by the worker that writes it. The first bad code in sample order
        // is the first one of the earliest stretch that has one.
        constexpr std::size_t kStretch = std::size_t{1} << 15;
        std::vector<Seen> stretches((n + kStretch - 1) / kStretch);
        estimation::SampleRecord* const records = prepared->data();
        tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
            Seen& seen = stretches[k];
            try {
                for (std::size_t i = k * kStretch, end = std::min(n, i + kStretch); i < end; ++i)
                    std::construct_at(records + i, record(i, seen));
            } catch (...) {
                seen.error = std::current_exception();
            }
        });
        Seen all;
        for (const Seen& seen : stretches) {
            if (seen.error) std::rethrow_exception(seen.error);
            all.finite &= seen.finite;
            all.negative |= seen.negative;
            all.nonzero |= seen.nonzero;
            all.domain_end = std::max(all.domain_end, seen.domain_end);
        }
        report(all);
        return std::move(*prepared);
    }

    // One pass in sample order: the records are written once (no initialization before), and the
    // first bad code in order is the one reported.
    estimation::SampleRecords out;
    out.reserve(n);
    columnar::advise_huge_pages(out.data(), n * sizeof(estimation::SampleRecord));
    Seen seen;
    for (std::size_t i = 0; i < n; ++i) out.push_back(record(i, seen));
    report(seen);
    return out;
}

const char* stored_sample_fault(const estimation::SampleRecord& s) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z))
        return "coordinates must be finite";
    if (!std::isfinite(s.value)) return "values must be finite; drop missing values first";
    if (!std::isfinite(s.error_variance)) return "error_variance must be finite; drop missing values first";
    if (s.error_variance < 0) return "error_variance must be >= 0";
    return nullptr;
}

void check_stored_samples(const estimation::SampleRecords& samples) {
    for (const estimation::SampleRecord& s : samples)
        if (const char* why = stored_sample_fault(s)) raise_invalid(why);
}

std::optional<estimation::SampleRecords> prepare_sample_records(std::int64_t rows, std::uint64_t memory) {
    // With one worker nothing overlaps the file's reading: the records are written once, later.
    if (rows <= 0 || tbb::this_task_arena::max_concurrency() < 2) return std::nullopt;
    const auto n = static_cast<std::uint64_t>(rows);
    // Room is left for the seven sample columns decoded at the same time from the same free memory.
    constexpr std::uint64_t kPerSample = sizeof(estimation::SampleRecord) + 7 * sizeof(double);
    if (n > memory / kPerSample) return std::nullopt;
    estimation::SampleRecords out;
    out.reserve(static_cast<std::size_t>(n));
    columnar::advise_huge_pages(out.data(), static_cast<std::size_t>(n) * sizeof(estimation::SampleRecord));
    // Sized without a write: the fill makes every record.
    for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(estimation::kUnwritten);
    return out;
}

}  // namespace orvanta::py::estim
