#include "orvanta/py/estimation/sample_table.hpp"

#include <algorithm>
#include <exception>

#include <tbb/parallel_for.h>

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

FittedColumns build_sample_table(const std::vector<estimation::SampleRecord>& samples) {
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

std::vector<estimation::SampleRecord> read_sample_table(const StateColumns& columns) {
    // The columns are read side by side; the first failure in reading order is the one reported.
    std::vector<std::array<double, 3>> points;
    std::vector<double> value, error_variance;
    const StateColumn* hole = nullptr;
    const StateColumn* domain = nullptr;
    std::vector<std::function<void()>> tasks{
        [&] { points = get_state_points(columns); },
        [&] { value = get_state_float_column(columns, "value"); },
        [&] { hole = &column_ref(columns, "hole"); },
        [&] { error_variance = get_state_float_column(columns, "error_variance"); },
        [&] { domain = &column_ref(columns, "domain"); },
    };
    std::vector<std::exception_ptr> errors = collect_column_tasks(tasks);
    for (std::size_t k = 0; k < 4; ++k)
        if (errors[k]) std::rethrow_exception(errors[k]);
    const std::size_t n = points.size();
    check_rows("value", n, value.size());
    check_rows("hole", n, hole->size());
    check_rows("error_variance", n, error_variance.size());
    if (errors[4]) std::rethrow_exception(errors[4]);
    check_rows("domain", n, domain->size());

    std::vector<estimation::SampleRecord> out(n);
    constexpr std::size_t kChunk = 1 << 16;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::exception_ptr> row_errors(chunks);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        try {
            for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
                estimation::SampleRecord& s = out[i];
                if ((*hole)[i]) s.hole = convert_state_float_to_index(*(*hole)[i]);
                if ((*domain)[i]) s.domain = convert_state_float_to_index(*(*domain)[i]);
                s.x = points[i][0];
                s.y = points[i][1];
                s.z = points[i][2];
                s.value = value[i];
                s.error_variance = error_variance[i];
            }
        } catch (...) {
            row_errors[c] = std::current_exception();
        }
    });
    for (const auto& e : row_errors)
        if (e) std::rethrow_exception(e);
    return out;
}

}  // namespace orvanta::py::estim
