/*
 * Turns cutoff recoveries into a record batch with a unit recorded on its columns. The rows are
 * walked once per column, the five columns are joined into a table, and the units are attached
 * last, when the table is moved into the result.
 */
#include "orvanta/py/transforms/recovery.hpp"

#include <cmath>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

columnar::RecordBatch build_recovery_table(const std::vector<transforms::CutoffRecovery>& rows,
                                           const std::optional<std::string>& unit) {
    // The member pointer picks the number to read, so one loop serves all five columns. Cutoffs
    // 0.5 and infinity give 0.5 and a null; no rows give columns of length zero.
    auto column = [&](double transforms::CutoffRecovery::*field) {
        std::vector<std::optional<double>> values;
        values.reserve(rows.size());
        for (const auto& r : rows) {
            const double v = r.*field;
            values.push_back(std::isfinite(v) ? std::optional(v) : std::nullopt);
        }
        return columnar::make_float64_optional_array(values);
    };
    using R = transforms::CutoffRecovery;
    columnar::RecordBatch table = columnar::RecordBatch::from_columns({
        {"cutoff", column(&R::cutoff)},
        {"tonnage", column(&R::tonnage)},
        {"mean_grade", column(&R::mean_grade)},
        {"metal", column(&R::metal)},
        {"benefit", column(&R::benefit)},
    });
    // With `unit` "g/t" the list holds five pairs; without one it holds only that of "tonnage".
    ColumnUnitPairs units{{"tonnage", std::string("ratio")}};
    if (unit)
        for (const char* name : {"cutoff", "mean_grade", "metal", "benefit"}) units.emplace_back(name, unit);
    return set_column_units(std::move(table), units);
}

}  // namespace orvanta::py::tf
