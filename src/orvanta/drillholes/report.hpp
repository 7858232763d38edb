#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::drillholes {

struct CheckOptions {
    std::string hole = "HOLE_ID", x = "X", y = "Y", z = "Z", at = "DEPTH", azimuth = "AZIMUTH";
    std::optional<std::string> dip = "DIP", inclination;
    std::string from = "FROM", to = "TO";
    std::optional<std::string> max_depth;
    std::optional<std::vector<std::string>> grades;
    std::vector<double> nodata{-99.0, -999.0, -9999.0, 1e21};
    double max_deviation = 20.0, tolerance = 1e-6;
};

struct CheckReport {
    std::vector<std::pair<std::string, columnar::RecordBatch>> flags;  // collar, survey, interval tables
    columnar::RecordBatch summary;                                     // table, check, rows, holes
    columnar::RecordBatch details;  // table, row, hole, check, column, value, suggestion
};

// The checks, table by table: the collar first, then the survey, then the interval tables in order.
// Each step reads its table's columns before the next table is looked at, so a caller that converts a
// table only when its step comes reports the first fault in that order. Errors (orvanta::Error):
// missing columns, "give the dip or inclination column", "column {grade} not found in any table" (at
// `finish`), cast failures.
class TableCheck {
public:
    explicit TableCheck(CheckOptions options);
    ~TableCheck();
    TableCheck(const TableCheck&) = delete;
    TableCheck& operator=(const TableCheck&) = delete;

    void collar(columnar::RecordBatch batch);
    void survey(columnar::RecordBatch batch);
    void intervals(std::string name, columnar::RecordBatch batch);
    // Flags per row of every table, a summary per check and the details behind the flags that suggest
    // a correction.
    CheckReport finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

CheckReport check_drillhole_tables(const columnar::RecordBatch& collar, const std::optional<columnar::RecordBatch>& survey,
                                   const std::vector<std::pair<std::string, columnar::RecordBatch>>& intervals,
                                   const CheckOptions& options);

// The number of a text by the rule of the text checks, or none.
std::optional<double> parse_finite_number(std::string_view text);

}  // namespace orvanta::drillholes
