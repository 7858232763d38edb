#include "orvanta/py/estimation/sample_table.hpp"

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
    FittedColumns out;
    out.reserve(7);
    append_sample_xyz_columns(out, samples);
    out.push_back(sample_value_column("value", samples));
    std::vector<std::optional<std::uint32_t>> codes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) codes[i] = samples[i].hole;
    out.push_back(code_column("hole", codes));
    out.push_back(sample_error_variance_column("error_variance", samples));
    for (std::size_t i = 0; i < samples.size(); ++i) codes[i] = samples[i].domain;
    out.push_back(code_column("domain", codes));
    return out;
}

std::vector<estimation::SampleRecord> read_sample_table(const StateColumns& columns) {
    const auto points = get_state_points(columns);
    const std::size_t n = points.size();
    const std::vector<double> value = get_state_float_column(columns, "value");
    const StateColumn& hole = column_ref(columns, "hole");
    const std::vector<double> error_variance = get_state_float_column(columns, "error_variance");
    check_rows("value", n, value.size());
    check_rows("hole", n, hole.size());
    check_rows("error_variance", n, error_variance.size());
    const StateColumn& domain = column_ref(columns, "domain");
    check_rows("domain", n, domain.size());
    std::vector<estimation::SampleRecord> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        estimation::SampleRecord& s = out[i];
        if (hole[i]) s.hole = convert_state_float_to_index(*hole[i]);
        if (domain[i]) s.domain = convert_state_float_to_index(*domain[i]);
        s.x = points[i][0];
        s.y = points[i][1];
        s.z = points[i][2];
        s.value = value[i];
        s.error_variance = error_variance[i];
    }
    return out;
}

}  // namespace orvanta::py::estim
