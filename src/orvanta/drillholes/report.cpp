/*
 * Checks drillhole tables and reports one boolean column per check for each table, a summary of
 * counts and a list of single findings. TableCheck keeps its tables between calls: the collar
 * comes first, an optional survey directly after it, then the interval tables. These calls read
 * columns by name, run the row checks and add a sentinel check. finish() adds the checks that
 * compare tables or look into text columns, and then builds the report; check_drillhole_tables
 * runs the whole sequence in one call.
 */
#include "orvanta/drillholes/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/drillholes/checks.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::drillholes {

namespace {

// A table together with the flags raised on its rows. The order of flags is the column order of
// the report, and ids holds the hole ids as read, without suggested renames. The metadata ends up
// on the schema of the table's flag batch.
struct CheckedTable {
    std::string name;
    columnar::RecordBatch batch;
    std::vector<FlagColumn> flags;
    OptionalTexts ids;
    std::map<std::string, std::string> metadata;
};

// Findings held as parallel columns, one position per finding. Adding them through push keeps the
// columns the same length. Rows are counted from 0 within the named table.
struct Details {
    std::vector<std::string> table, check, column, value;
    std::vector<std::int64_t> row;
    std::vector<std::optional<std::string>> hole, suggestion;

    void push(const std::string& t, std::size_t r, std::optional<std::string> h, const char* c, const std::string& col,
              std::string v, std::optional<std::string> s) {
        table.push_back(t);
        row.push_back(static_cast<std::int64_t>(r));
        hole.push_back(std::move(h));
        check.emplace_back(c);
        column.push_back(col);
        value.push_back(std::move(v));
        suggestion.push_back(std::move(s));
    }
};

// Returns a reference into the vector, which adding another flag column may invalidate. Both
// callers are done with it before they add one. A missing name means the checks and this lookup
// disagree, hence the internal fault.
std::vector<bool>& flag(std::vector<FlagColumn>& flags, std::string_view name) {
    for (auto& f : flags)
        if (f.name == name) return f.flags;
    throw InternalFault("no flag column " + std::string(name));
}

// Covers columns of numeric type; finish() later merges sentinels found in text columns into the
// same flag column, which it finds by the name used here.
void add_sentinel_check(std::vector<FlagColumn>& flags, const columnar::RecordBatch& batch,
                        const std::vector<double>& nodata) {
    std::vector<OptionalNumbers> numeric;
    for (std::size_t c = 0; c < batch.num_columns(); ++c)
        if (columnar::is_numeric(batch.field(c).type.id)) numeric.push_back(read_number_column(batch, batch.field(c).name));
    // Pointers are taken once numeric is complete, because its growth would move the elements.
    std::vector<const OptionalNumbers*> cols;
    for (const auto& n : numeric) cols.push_back(&n);
    flags.push_back({"sentinel", flag_sentinel_values(cols, static_cast<std::size_t>(batch.num_rows()), nodata)});
}

std::string json_array(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        json::append_quoted(out, names[i]);
    }
    return out + "]";
}

std::string sentinel_texts(const std::vector<double>& nodata) {
    std::string out;
    for (std::size_t i = 0; i < nodata.size(); ++i) {
        if (i) out += ',';
        out += decimal_number(nodata[i]);
    }
    return out;
}

columnar::Field not_null(std::string name, columnar::DataType type) { return {std::move(name), std::move(type), false}; }

columnar::RecordBatch flags_batch(const CheckedTable& t, const std::string& sentinels) {
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> columns;
    for (const auto& f : t.flags) {
        fields.push_back(not_null(f.name, columnar::boolean()));
        columns.push_back(columnar::make_bool_array(f.flags));
    }
    // Works on a copy, so the stored table keeps its own metadata. The map yields its keys sorted,
    // which makes the order independent of the order in which the checks ran.
    auto metadata = t.metadata;
    metadata["sentinels"] = sentinels;
    std::vector<std::pair<std::string, std::string>> pairs(metadata.begin(), metadata.end());
    return columnar::RecordBatch::make(columnar::make_schema(std::move(fields), columnar::KeyValueMetadata(std::move(pairs))),
                                       std::move(columns), t.batch.num_rows());
}

// Reports whether a null occurs, so that the caller declares the field nullable just when it has
// to.
columnar::ArrayPtr optional_texts(const std::vector<std::optional<std::string>>& v, bool& has_null) {
    has_null = std::any_of(v.begin(), v.end(), [](const auto& s) { return !s; });
    return columnar::make_utf8_optional_array(v);
}

}  // namespace

// Text that fails the number test gives none, so the conversion sees only text that passed it,
// with the surrounding blanks cut.
std::optional<double> parse_finite_number(std::string_view text) {
    if (!reads_as_number(text)) return std::nullopt;
    return decimal_value(core::text::trim(text));
}

// What the calls hand on to each other. The collar is at index 0 of tables, which finish() relies
// on. The lengths are set when a maximum depth column is named; without one the later checks get a
// null pointer.
struct TableCheck::State {
    CheckOptions o;
    std::vector<CheckedTable> tables;
    Details details;
    OptionalTexts collar_ids;
    std::optional<HoleLengths> lengths;
};

TableCheck::TableCheck(CheckOptions options) : state_(std::make_unique<State>()) { state_->o = std::move(options); }
// Has to stay below the definition of State, because destroying the unique_ptr needs the complete
// type.
TableCheck::~TableCheck() = default;

void TableCheck::collar(columnar::RecordBatch collar) {
    const CheckOptions& o = state_->o;
    const auto& nodata = o.nodata;
    if (!state_->tables.empty()) throw InternalFault("collar checked twice");
    OptionalTexts collar_ids = read_text_column(collar, o.hole);
    std::optional<HoleLengths> lengths;
    std::optional<OptionalNumbers> length_values;
    if (o.max_depth) {
        length_values = read_number_column(collar, *o.max_depth);
        lengths.emplace();
        for (std::size_t i = 0; i < collar_ids.size(); ++i) {
            const auto& v = (*length_values)[i];
            // The first usable length of a hole wins, as try_emplace keeps an existing entry: rows
            // A 120 and A 90 leave A at 120. Rows with no id or with a missing, infinite, NaN or
            // sentinel length are passed over, so a nodata number is not taken for a real depth.
            if (collar_ids[i] && v && std::isfinite(*v) && !matches_sentinel(*v, nodata))
                lengths->try_emplace(*collar_ids[i], *v);
        }
    }
    const OptionalNumbers x = read_number_column(collar, o.x);
    const OptionalNumbers y = read_number_column(collar, o.y);
    const OptionalNumbers z = read_number_column(collar, o.z);
    // The ids are copied here because the originals move into the state below, where finish()
    // compares the other tables with them.
    CheckedTable t{"collar", collar,
                   check_collar_table(collar_ids, x, y, z, length_values ? &*length_values : nullptr, nodata),
                   collar_ids,
                   {}};
    add_sentinel_check(t.flags, t.batch, nodata);
    // The state is written last, so a column read or check that throws leaves no collar
    // registered.
    state_->tables.push_back(std::move(t));
    state_->collar_ids = std::move(collar_ids);
    state_->lengths = std::move(lengths);
}

void TableCheck::survey(columnar::RecordBatch survey) {
    const CheckOptions& o = state_->o;
    const auto& nodata = o.nodata;
    // A count of one means that the collar is in and nothing else is, so a second survey or one
    // after an interval table is refused.
    if (state_->tables.size() != 1) throw InternalFault("survey checked out of order");
    const auto& lengths = state_->lengths;
    const OptionalTexts ids = read_text_column(survey, o.hole);
    OptionalNumbers raw, dips;
    std::string angle_column;
    const bool inclined = o.inclination.has_value();
    // When both an inclination and a dip column are named, the inclination is used.
    if (inclined) {
        angle_column = *o.inclination;
        raw = read_number_column(survey, angle_column);
        // The checks work on dips, so an inclination v becomes 90 - v, while raw keeps the values
        // as read for the details. Sentinels stay unchanged: with a nodata value of -999, 90 + 999
        // = 1089 would no longer be recognised.
        dips = raw;
        for (auto& v : dips)
            if (v && !matches_sentinel(*v, nodata)) v = 90.0 - *v;
    } else if (!o.dip) {
        throw Error("give the dip or inclination column");
    } else {
        angle_column = *o.dip;
        raw = read_number_column(survey, angle_column);
        dips = raw;
    }
    const OptionalNumbers depth = read_number_column(survey, o.at);
    const OptionalNumbers azimuth = read_number_column(survey, o.azimuth);
    CheckedTable t{"survey", survey,
                   check_survey_table(ids, depth, azimuth, dips, lengths ? &*lengths : nullptr, o.max_deviation,
                                      o.tolerance, nodata),
                   ids,
                   {{inclined ? "inclination" : "dip", angle_column}}};
    const auto& dip_sign = flag(t.flags, "dip_sign");
    for (std::size_t r = 0; r < dip_sign.size(); ++r) {
        if (!dip_sign[r]) continue;
        // Relies on dip_sign being raised only on rows that have an angle. The suggestion flips
        // the sign of the dip in the column's own terms: an inclination of 120 is a dip of -30,
        // and 180 - 120 = 60 is a dip of 30.
        const double v = *raw[r];
        state_->details.push("survey", r, ids[r], "dip_sign", angle_column, decimal_number(v),
                             decimal_number(inclined ? 180.0 - v : -v));
    }
    add_sentinel_check(t.flags, t.batch, nodata);
    state_->tables.push_back(std::move(t));
}

// The name labels the table in the report and also forms the collar flag no_<name> that finish()
// adds.
void TableCheck::intervals(std::string name, columnar::RecordBatch batch) {
    const CheckOptions& o = state_->o;
    if (state_->tables.empty()) throw InternalFault("intervals checked before the collar");
    const auto& lengths = state_->lengths;
    const OptionalTexts ids = read_text_column(batch, o.hole);
    const OptionalNumbers from = read_number_column(batch, o.from);
    const OptionalNumbers to = read_number_column(batch, o.to);
    CheckedTable t{std::move(name), batch,
                   check_interval_table(ids, from, to, lengths ? &*lengths : nullptr, o.tolerance, o.nodata), ids,
                   {}};
    add_sentinel_check(t.flags, t.batch, o.nodata);
    state_->tables.push_back(std::move(t));
}

CheckReport check_drillhole_tables(const columnar::RecordBatch& collar, const std::optional<columnar::RecordBatch>& survey,
                                   const std::vector<std::pair<std::string, columnar::RecordBatch>>& intervals,
                                   const CheckOptions& options) {
    TableCheck check(options);
    check.collar(collar);
    if (survey) check.survey(*survey);
    for (const auto& [name, batch] : intervals) check.intervals(name, batch);
    return check.finish();
}

// Meant as the last call on an object: it adds flag columns to the stored tables and moves the row
// numbers out of the details.
CheckReport TableCheck::finish() {
    if (state_->tables.empty()) throw InternalFault("no collar checked");
    const CheckOptions& o = state_->o;
    const auto& nodata = o.nodata;
    auto& tables = state_->tables;
    auto& details = state_->details;
    const OptionalTexts& collar_ids = state_->collar_ids;

    // A named grade may be missing from some tables, but one found in none is an error, so a
    // mistyped name does not pass as a check without findings.
    if (o.grades)
        for (const auto& g : *o.grades) {
            bool found = false;
            for (const auto& t : tables) found = found || t.batch.index_of(g).has_value();
            if (!found) throw Error("column " + g + " not found in any table");
        }

    // Text values.
    std::unordered_set<std::string> excluded{o.hole, o.x, o.y, o.z, o.at, o.azimuth, o.from, o.to};
    if (o.dip) excluded.insert(*o.dip);
    if (o.inclination) excluded.insert(*o.inclination);
    if (o.max_depth) excluded.insert(*o.max_depth);
    for (auto& t : tables) {
        const columnar::RecordBatch& b = t.batch;
        const std::size_t rows = static_cast<std::size_t>(b.num_rows());
        std::vector<bool> flagged(rows, false);
        struct Finding {
            // The column number is an index into checked, not into the batch.
            std::size_t column, row;
            std::string text;
        };
        std::vector<Finding> findings;
        std::vector<std::string> checked;
        std::vector<OptionalNumbers> text_numbers;
        for (std::size_t c = 0; c < b.num_columns(); ++c) {
            const auto& f = b.field(c);
            if (o.grades) {
                if (std::find(o.grades->begin(), o.grades->end(), f.name) == o.grades->end()) continue;
            } else if (excluded.contains(f.name)) {
                continue;
            }
            if (!columnar::is_string_like(f.type.id)) continue;
            const OptionalTexts texts = array_to_texts(b.column(c));
            // A named column is checked whatever it holds. Without names, a text column that is
            // not mostly numbers is passed over as ordinary text.
            if (!o.grades && !is_mostly_numeric(texts)) continue;
            const std::vector<bool> marks = flag_text_values(texts);
            for (std::size_t r = 0; r < rows; ++r)
                if (marks[r]) {
                    flagged[r] = true;
                    // The size of checked is the index this column's name gets when it is pushed
                    // below, so the push has to come after this loop.
                    findings.push_back({checked.size(), r, *texts[r]});
                }
            checked.push_back(f.name);
            // Numbers stored as text were not seen by add_sentinel_check, so they are parsed here
            // and tested for sentinels below. Texts that are missing or do not parse stay empty.
            OptionalNumbers numbers(texts.size());
            for (std::size_t r = 0; r < texts.size(); ++r)
                if (texts[r]) numbers[r] = parse_finite_number(*texts[r]);
            text_numbers.push_back(std::move(numbers));
        }
        std::vector<const OptionalNumbers*> cols;
        for (const auto& n : text_numbers) cols.push_back(&n);
        const std::vector<bool> text_sentinels = flag_sentinel_values(cols, rows, nodata);
        // Flags are only switched on here, so those already raised by numeric columns remain.
        auto& sentinel = flag(t.flags, "sentinel");
        for (std::size_t r = 0; r < rows; ++r)
            if (text_sentinels[r]) sentinel[r] = true;
        // Findings were gathered column by column and are wanted by row. The stable sort keeps
        // column order within a row: row 5 and row 9 of the first column and row 5 of the second
        // come out as 5, 5, 9, with the first column leading.
        std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) { return a.row < b.row; });
        for (auto& f : findings)
            details.push(t.name, f.row, t.ids[f.row], "text_values", checked[f.column], std::move(f.text), std::nullopt);
        t.flags.push_back({"text_values", std::move(flagged)});
        t.metadata["text_values"] = json_array(checked);
        t.metadata["hole"] = o.hole;
    }

    // Hole ids against the collar.
    for (std::size_t k = 1; k < tables.size(); ++k) {
        CheckedTable& t = tables[k];
        const OptionalTexts suggestions = suggest_collar_ids(t.ids, collar_ids);
        std::vector<bool> mismatch(t.ids.size(), false);
        std::vector<std::pair<std::string, std::string>> renames;  // first-appearance order
        std::unordered_set<std::string> renamed;
        for (std::size_t r = 0; r < suggestions.size(); ++r) {
            if (!suggestions[r]) continue;
            mismatch[r] = true;
            // The metadata gets one rename per distinct id, while the details get one entry per
            // row.
            if (renamed.insert(*t.ids[r]).second) renames.emplace_back(*t.ids[r], *suggestions[r]);
            details.push(t.name, r, t.ids[r], "id_mismatch", o.hole, *t.ids[r], suggestions[r]);
        }
        // A row with a suggested id counts as a mismatch and not as missing its collar, so the two
        // flags do not both hold for a row.
        std::vector<bool> no_collar = flag_unmatched_ids(t.ids, collar_ids);
        for (std::size_t r = 0; r < no_collar.size(); ++r)
            if (mismatch[r]) no_collar[r] = false;
        t.flags.push_back({"id_mismatch", std::move(mismatch)});
        t.flags.push_back({"no_collar", std::move(no_collar)});
        std::string object = "{";
        for (std::size_t i = 0; i < renames.size(); ++i) {
            if (i) object += ',';
            json::append_quoted(object, renames[i].first);
            object += ':';
            json::append_quoted(object, renames[i].second);
        }
        t.metadata["id_mismatch"] = object + "}";
        // Suggested ids replace the written ones before the collar is compared the other way
        // round. A collar hole that the table merely spells differently therefore counts as
        // present.
        OptionalTexts effective = t.ids;
        for (std::size_t r = 0; r < effective.size(); ++r)
            if (suggestions[r]) effective[r] = suggestions[r];
        // This flag belongs to the collar table and marks collar rows whose hole does not occur in
        // the current table, under a name such as no_survey.
        tables[0].flags.push_back({"no_" + t.name, flag_unmatched_ids(collar_ids, effective)});
    }

    // Report.
    CheckReport report;
    const std::string sentinels = sentinel_texts(nodata);
    std::vector<std::string> s_table, s_check;
    std::vector<std::int64_t> s_rows, s_holes;
    // Runs after the loops above are complete, because the collar gains a flag column from each
    // later table.
    for (const auto& t : tables) {
        for (const auto& f : t.flags) {
            std::int64_t count = 0;
            std::unordered_set<std::string_view> holes;
            for (std::size_t r = 0; r < f.flags.size(); ++r) {
                if (!f.flags[r]) continue;
                ++count;
                // Flagged rows without a hole id count as rows but not as holes: flags on A, A and
                // a row with no id give 3 rows and 1 hole. The views point into t.ids, which is
                // not changed while the set lives.
                if (r < t.ids.size() && t.ids[r]) holes.insert(*t.ids[r]);
            }
            s_table.push_back(t.name);
            s_check.push_back(f.name);
            s_rows.push_back(count);
            s_holes.push_back(static_cast<std::int64_t>(holes.size()));
        }
        report.flags.emplace_back(t.name, flags_batch(t, sentinels));
    }
    const auto n_summary = static_cast<std::int64_t>(s_table.size());
    report.summary = columnar::RecordBatch::make(
        columnar::make_schema({not_null("table", columnar::utf8()), not_null("check", columnar::utf8()),
                               not_null("rows", columnar::int64()), not_null("holes", columnar::int64())}),
        {columnar::make_utf8_array(s_table), columnar::make_utf8_array(s_check),
         columnar::make_int64_array(std::move(s_rows)), columnar::make_int64_array(std::move(s_holes))},
        n_summary);
    bool hole_null = false, suggestion_null = false;
    const auto n_details = static_cast<std::int64_t>(details.table.size());
    // Both optional columns are built before the schema, which reads the null marks they set.
    auto hole_col = optional_texts(details.hole, hole_null);
    auto suggestion_col = optional_texts(details.suggestion, suggestion_null);
    report.details = columnar::RecordBatch::make(
        columnar::make_schema({not_null("table", columnar::utf8()), not_null("row", columnar::int64()),
                               {"hole", columnar::utf8(), hole_null}, not_null("check", columnar::utf8()),
                               not_null("column", columnar::utf8()), not_null("value", columnar::utf8()),
                               {"suggestion", columnar::utf8(), suggestion_null}}),
        {columnar::make_utf8_array(details.table), columnar::make_int64_array(std::move(details.row)), hole_col,
         columnar::make_utf8_array(details.check), columnar::make_utf8_array(details.column),
         columnar::make_utf8_array(details.value), suggestion_col},
        n_details);
    return report;
}

}  // namespace orvanta::drillholes
