/*
 * Cleans one table by following a parallel table of flags, in which row i speaks for row i.
 * fix_table walks the checks in a fixed order and, for each one that has a flags column and a rule
 * other than "keep", lets Fixer either rewrite values in its working table or mark rows for
 * removal. Marked rows leave only in finish(), so positions in the flags stay valid through every
 * step. The flags' schema metadata names the columns, sentinels and renames the steps need.
 * fix_table takes the rule texts as they come, and validate_fix_rules is what rejects unknown
 * ones.
 */
#include "orvanta/drillholes/fix.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "orvanta/base/error.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/drillholes/checks.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/drillholes/report.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::drillholes {

namespace {

// Ties an option's name to the texts it accepts and to the FixRules member that holds the user's
// choice.
struct Rule {
    const char* option;
    std::vector<std::string_view> allowed;
    const std::string FixRules::*field;
};

// Built once, on first use. The order matters to validate_fix_rules, which reports the first rule
// in this list that is not allowed.
const std::vector<Rule>& rule_table() {
    static const std::vector<Rule> rules{
        {"missing", {"drop", "keep"}, &FixRules::missing},
        {"duplicates", {"drop", "keep"}, &FixRules::duplicates},
        {"inverted", {"drop", "keep"}, &FixRules::inverted},
        {"out_of_range", {"drop", "keep"}, &FixRules::out_of_range},
        {"overlaps", {"keep_first", "keep"}, &FixRules::overlaps},
        {"text_values", {"null", "half", "limit", "keep"}, &FixRules::text_values},
        {"sentinels", {"null", "drop", "keep"}, &FixRules::sentinels},
        {"deviation", {"drop", "keep"}, &FixRules::deviation},
        {"no_collar", {"drop", "keep"}, &FixRules::no_collar},
        {"past_depth", {"drop", "keep"}, &FixRules::past_depth},
        {"dip_sign", {"keep", "negate"}, &FixRules::dip_sign},
        {"id_mismatch", {"rename", "keep"}, &FixRules::id_mismatch},
    };
    return rules;
}

// The checks in the order they are applied, with their rules.
struct Check {
    // Name of the flags column, also written to the log as the check. It can differ from the
    // option's name: the column "duplicate" is ruled by the option "duplicates".
    const char* column;
    const std::string FixRules::*rule;
};
// Text conversion must stay ahead of the sentinel step: a text "-999" in a converted column is by
// then the number -999 and is matched like any other numeric value.
constexpr Check kChecks[] = {
    {"missing", &FixRules::missing},       {"duplicate", &FixRules::duplicates},
    {"inverted", &FixRules::inverted},     {"out_of_range", &FixRules::out_of_range},
    {"overlap", &FixRules::overlaps},      {"text_values", &FixRules::text_values},
    {"sentinel", &FixRules::sentinels},    {"deviation", &FixRules::deviation},
    {"no_collar", &FixRules::no_collar},   {"past_depth", &FixRules::past_depth},
    {"dip_sign", &FixRules::dip_sign},     {"id_mismatch", &FixRules::id_mismatch},
};

class Fixer {
public:
    // The name and the flags are kept by reference and must outlive the Fixer. The table is a
    // member of its own, so edits replace that member and not the caller's batch.
    Fixer(const std::string& name, const columnar::RecordBatch& table, const columnar::RecordBatch& flags)
        : name_(name), table_(table), flags_(flags), drop_(static_cast<std::size_t>(table.num_rows()), false) {}

    // For keys a step cannot do without: a missing one is an error that names the table and the
    // key. optional_metadata serves the keys whose absence has a meaning.
    std::string metadata(const char* key) const {
        if (auto v = flags_.schema()->metadata.get(key)) return *v;
        throw Error("flags of " + quoted_text(name_) + " do not list their " + key);
    }
    std::optional<std::string> optional_metadata(const char* key) const { return flags_.schema()->metadata.get(key); }

    // The metadata's JSON values: a wrong shape is reported at its line and column, as a syntax
    // error is, so the value at fault can be found in a long text.
    static std::vector<std::string> listed_text_columns(const std::string& text) {
        const json::Value list = json::parse(text);
        // The empty path places the error at the outermost value, while the element check below
        // passes the index: in ["Au", 5] the path is 1, the position of the 5.
        if (!list.is_array()) throw json::placed(json::invalid_type(list, "a sequence"), text, {});
        std::vector<std::string> out;
        for (std::size_t k = 0; k < list.items().size(); ++k) {
            const json::Value& v = list.items()[k];
            if (!v.is_string()) throw json::placed(json::invalid_type(v, "a string"), text, std::array{k});
            out.push_back(v.as_string());
        }
        return out;
    }

    // Reads a JSON object of old id to new id. If a name comes up twice among the members, the
    // later one wins.
    static std::unordered_map<std::string, std::string> id_renames(const std::string& text) {
        const json::Value object = json::parse(text);
        if (!object.is_object()) throw json::placed(json::invalid_type(object, "a map"), text, {});
        std::unordered_map<std::string, std::string> map;
        for (std::size_t k = 0; k < object.members().size(); ++k) {
            const json::Member& m = object.members()[k];
            if (!m.value.is_string())
                throw json::placed(json::invalid_type(m.value, "a string"), text, std::array{k});
            map.insert_or_assign(m.name, m.value.as_string());
        }
        return map;
    }

    // Swaps one column by building a new batch around it. The other arrays, the column order and
    // the schema metadata carry over. The new array needs one value per table row, and a column
    // name the table lacks is a Schema error.
    void replace(const std::string& column, columnar::ArrayPtr array) {
        const auto index = table_.index_of(column);
        if (!index) throw columnar::ArrowError(columnar::ArrowError::Kind::Schema, "Unable to get field named \"" + column + "\"");
        std::vector<columnar::ArrayPtr> columns;
        std::vector<columnar::Field> fields;
        for (std::size_t c = 0; c < table_.num_columns(); ++c) {
            columnar::Field f = table_.field(c);
            columnar::ArrayPtr a = c == *index ? array : table_.column(c);
            // The field has to follow the array's type, since a text column may come back as
            // float64.
            f.type = a->type;
            // A converted column may gain nulls ("NS" has no number): its field must allow them.
            if (c == *index && a->null_count > 0) f.nullable = true;
            fields.push_back(std::move(f));
            columns.push_back(std::move(a));
        }
        table_ = columnar::RecordBatch::make(columnar::make_schema(std::move(fields), table_.schema()->metadata),
                                             std::move(columns), table_.num_rows());
    }

    // The rows marked `changed` take their new values cast to the column's type; every other row keeps
    // the column's own value, so a value the reading could not make sense of (a dip "abc" in a text
    // column) is never lost. A changed value the type cannot hold (a renamed id " 7" in an integer
    // column, a negated dip in an unsigned one) fails with the cast's error: a safe cast would write
    // null in its place.
    static columnar::ArrayPtr cast_back(const columnar::ArrayPtr& values, const columnar::ArrayPtr& original,
                                        const std::vector<bool>& changed) {
        const auto cast = columnar::cast(values, original->type, columnar::CastOptions{.safe = false});
        // Where `changed` is true the cast value is taken, elsewhere the original. The nulls that
        // callers leave in unchanged rows of `values` therefore never reach the table.
        return columnar::zip(*columnar::make_bool_array(changed), *cast, *original);
    }

    // Only marks rows. Marks add up over the checks, so a row flagged by two of them is removed
    // once but counted in both log rows.
    void drop(const std::vector<bool>& f) {
        for (std::size_t i = 0; i < f.size(); ++i)
            if (f[i]) drop_[i] = true;
    }

    // Turns every listed column into float64 as a whole, whatever the single flags say. Plain
    // numbers are kept, and a text such as "<0.5" becomes 0.25 under "half", 0.5 under "limit" and
    // null under "null". Any other text, such as "NS", becomes null under each of these rules.
    void text_values(const std::string& rule) {
        const auto names = listed_text_columns(metadata("text_values"));
        // No factor means the rule "null", for which below-detection texts are not even parsed.
        const std::optional<double> factor = rule == "half" ? std::optional(0.5) : rule == "limit" ? std::optional(1.0) : std::nullopt;
        for (const auto& n : names) {
            const OptionalTexts texts = read_text_column(table_, n);
            std::vector<std::optional<double>> values(texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (!texts[i]) continue;
                if (auto v = parse_finite_number(*texts[i]))
                    values[i] = v;
                else if (factor)
                    if (auto x = parse_below_detection(*texts[i])) values[i] = *x * *factor;
            }
            replace(n, columnar::make_float64_optional_array(values));
        }
    }

    // Replaces sentinel values with null across the whole table, not just in flagged rows: every
    // numeric column is searched, and so are the listed text columns that still hold text.
    void null_sentinels() {
        std::vector<double> sentinels;
        const std::string text = metadata("sentinels");
        std::size_t start = 0;
        while (start <= text.size()) {
            // Without a further comma the piece runs to the end of the text, and start then passes
            // the size, which ends the loop. For "-999,-99" the pieces are 0 to 4 and 5 to 8, then
            // start is 9. An empty text gives one empty piece, which is skipped, so there are no
            // sentinels.
            const std::size_t comma = std::min(text.find(',', start), text.size());
            const std::string piece = text.substr(start, comma - start);
            start = comma + 1;
            if (piece.empty()) continue;
            // The syntax is checked before conversion, so a malformed piece stops the fix with an
            // error instead of being ignored.
            if (!matches_decimal_grammar(piece, true)) throw Error("invalid float literal");
            sentinels.push_back(decimal_value(piece));
        }
        std::vector<std::string> listed;
        // Limits the search in text columns to those the flags list as holding numbers. A hole id
        // that happens to read "-999" in an unlisted column is left alone. Such text columns
        // remain when the text_values step was skipped.
        if (auto t = optional_metadata("text_values")) listed = listed_text_columns(*t);
        std::vector<columnar::Field> fields;
        std::vector<columnar::ArrayPtr> columns;
        for (std::size_t c = 0; c < table_.num_columns(); ++c) {
            columnar::Field f = table_.field(c);
            columnar::ArrayPtr a = table_.column(c);
            // Stays empty for columns that are not searched, so the test below finds no hit and
            // the array passes through as it is.
            std::vector<bool> hit;
            if (columnar::is_numeric(f.type.id)) {
                // The cast serves the comparison only. The column keeps its own type, because the
                // nulls are put into the original array.
                const columnar::ArrayPtr v = columnar::cast(a, columnar::float64());
                hit.resize(static_cast<std::size_t>(v->length));
                for (std::int64_t i = 0; i < v->length; ++i)
                    hit[static_cast<std::size_t>(i)] = v->is_valid(i) && matches_sentinel(v->values<double>()[i], sentinels);
            } else if (columnar::is_string_like(f.type.id) && std::find(listed.begin(), listed.end(), f.name) != listed.end()) {
                const OptionalTexts texts = array_to_texts(a);
                hit.resize(texts.size());
                for (std::size_t i = 0; i < texts.size(); ++i)
                    if (texts[i])
                        if (auto x = parse_finite_number(*texts[i])) hit[i] = matches_sentinel(*x, sentinels);
            }
            if (std::find(hit.begin(), hit.end(), true) != hit.end()) {
                // Null the hits in place: keep = not hit, and a null-typed `zip` of the column with nulls.
                std::vector<bool> keep(hit.size());
                for (std::size_t i = 0; i < hit.size(); ++i) keep[i] = !hit[i];
                a = columnar::zip(*columnar::make_bool_array(keep), *a, *columnar::make_null_array(a->type, a->length));
            }
            // Done for every column, hit or not, so nullability in the result does not depend on
            // which values were found.
            f.nullable = true;
            fields.push_back(std::move(f));
            columns.push_back(std::move(a));
        }
        table_ = columnar::RecordBatch::make(columnar::make_schema(std::move(fields), table_.schema()->metadata),
                                             std::move(columns), table_.num_rows());
    }

    // Flips the sign convention of flagged rows. A dip changes sign, 60 to -60, while an
    // inclination is mirrored about 90, so 30 becomes 150. The "dip" key wins if present; without
    // it "inclination" is required.
    void negate_dips(const std::vector<bool>& flagged) {
        bool inclination = false;
        std::string column;
        if (auto d = optional_metadata("dip")) {
            column = *d;
        } else {
            column = metadata("inclination");
            inclination = true;
        }
        const auto original = find_column(table_, column);
        OptionalNumbers values = read_number_column(table_, column);
        std::vector<bool> changed(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A flagged row with no readable number counts as unchanged, so cast_back keeps
            // whatever the column held there.
            changed[i] = i < flagged.size() && flagged[i] && values[i];
            // Unchanged values are cleared so that the cast in cast_back meets only new ones and
            // cannot fail on a row nobody touched.
            if (changed[i]) values[i] = inclination ? 180.0 - *values[i] : -*values[i];
            else values[i].reset();
        }
        replace(column, cast_back(columnar::make_float64_optional_array(values), original, changed));
    }

    // Gives flagged rows the id that the "id_mismatch" metadata maps theirs to. With {"dh-1":
    // "DH-1"} a flagged "dh-1" becomes "DH-1", and an unflagged one stays. A flagged id with no
    // entry in the map also stays, though the log still counts it.
    void rename(const std::vector<bool>& flagged) {
        const std::string hole = metadata("hole");
        const auto map = id_renames(metadata("id_mismatch"));
        const auto original = find_column(table_, hole);
        OptionalTexts ids = array_to_texts(original);
        std::vector<bool> changed(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // map.end() stands for "leave this row", whether it is unflagged, has no id or has no
            // new name.
            auto it = i < flagged.size() && flagged[i] && ids[i] ? map.find(*ids[i]) : map.end();
            changed[i] = it != map.end();
            if (changed[i]) ids[i] = it->second;
            else ids[i].reset();
        }
        replace(hole, cast_back(columnar::make_utf8_optional_array(ids), original, changed));
    }

    // Removes all marked rows in one filter. Doing so any earlier would shift the rows against the
    // flags.
    columnar::RecordBatch finish() const {
        std::vector<bool> keep(drop_.size());
        for (std::size_t i = 0; i < drop_.size(); ++i) keep[i] = !drop_[i];
        return columnar::filter(table_, *columnar::make_bool_array(keep));
    }

    const std::string& name_;
    columnar::RecordBatch table_;
    const columnar::RecordBatch& flags_;
    // One entry per row of the input table, true once any dropping check has flagged the row.
    std::vector<bool> drop_;
};

}  // namespace

void validate_fix_rules(const FixRules& rules) {
    for (const Rule& r : rule_table()) {
        const std::string& given = rules.*(r.field);
        // The comparison is exact, so "Drop" or "drop " is refused.
        if (std::find(r.allowed.begin(), r.allowed.end(), given) != r.allowed.end()) continue;
        std::string list;
        for (std::size_t i = 0; i < r.allowed.size(); ++i) {
            if (i) list += ", ";
            list += r.allowed[i];
        }
        throw Error(std::string(r.option) + " must be one of " + list + ", got " + quoted_text(given));
    }
}

std::optional<double> parse_below_detection(std::string_view text) {
    std::string_view t = core::text::trim(text);
    // The emptiness test must come first, as t[0] needs a character. Texts without a leading "<"
    // are no detection limit, and for the rest the answer is whatever parse_finite_number makes of
    // the remainder.
    if (t.empty() || t[0] != '<') return std::nullopt;
    return parse_finite_number(t.substr(1));
}

// The four vectors are parallel, entry i of each forming row i, so they must have equal lengths.
// The row count is taken from `table`.
columnar::RecordBatch FixLog::to_batch() const {
    auto field = [](const char* n, columnar::DataType t) { return columnar::Field{n, std::move(t), false}; };
    return columnar::RecordBatch::make(
        columnar::make_schema({field("table", columnar::utf8()), field("check", columnar::utf8()),
                               field("action", columnar::utf8()), field("rows", columnar::int64())}),
        {columnar::make_utf8_array(table), columnar::make_utf8_array(check), columnar::make_utf8_array(action),
         columnar::make_int64_array(rows)},
        static_cast<std::int64_t>(table.size()));
}

columnar::RecordBatch fix_table(const std::string& name, const columnar::RecordBatch& table,
                                const columnar::RecordBatch& flags, const FixRules& rules, FixLog& log) {
    // Flags are matched to rows by position alone, so differing row counts would put them on the
    // wrong rows.
    if (flags.num_rows() != table.num_rows())
        throw Error("flags of " + quoted_text(name) + " have " + std::to_string(flags.num_rows()) + " rows, the table " +
                    std::to_string(table.num_rows()));
    Fixer fx(name, table, flags);
    for (const Check& check : kChecks) {
        const auto index = flags.index_of(check.column);
        const std::string& rule = rules.*(check.rule);
        // A skipped check leaves no log row, whereas one that runs is logged even with a count of
        // 0.
        if (!index || rule == "keep") continue;
        // Flags may come in another type that casts to boolean. A null flag counts as not set.
        const columnar::ArrayPtr cast = columnar::cast(flags.column(*index), columnar::boolean());
        std::vector<bool> f(static_cast<std::size_t>(cast->length), false);
        std::int64_t count = 0;
        for (std::int64_t i = 0; i < cast->length; ++i)
            if (cast->is_valid(i) && cast->bool_value(i)) f[static_cast<std::size_t>(i)] = true, ++count;
        const std::string_view c = check.column;
        // The last branch also takes "sentinel" under "drop" and "overlap" under "keep_first", so
        // an overlap flag must sit on the row to be removed, not on the one to be kept.
        if (c == "text_values")
            fx.text_values(rule);
        else if (c == "sentinel" && rule == "null")
            fx.null_sentinels();
        else if (c == "dip_sign")
            fx.negate_dips(f);
        else if (c == "id_mismatch")
            fx.rename(f);
        else
            fx.drop(f);
        log.table.push_back(name);
        log.check.emplace_back(c);
        log.action.push_back(rule);
        // The count is of flagged rows, not of changed values, which can differ for the steps that
        // work on whole columns.
        log.rows.push_back(count);
    }
    return fx.finish();
}

}  // namespace orvanta::drillholes
