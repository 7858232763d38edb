/*
 * Reads and writes GSLIB tables, a line-based text format. Reading loads the whole text under a
 * memory limit, checks its UTF-8, then pulls non-blank lines in turn for title, column count,
 * names and rows, and builds one nullable float64 column per name. The lines and words are views
 * into that text, which therefore has to outlive them. Writing checks and converts the whole table
 * first and opens the output only afterwards, so refused tables leave no file behind. Errors from
 * the columnar library are rethrown as FileFormatError.
 */
#include "orvanta/io/gslib.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

// Lines split at line feeds, a carriage return before the feed dropped, each trimmed; blank lines
// are skipped but counted.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    // The next non-blank line and its number (from 1).
    std::optional<std::pair<std::string_view, std::uint64_t>> next() {
        // A text ending in a line feed leaves pos_ at the end with done_ still false; the next
        // call then sets done_ and returns nothing, without counting an extra line.
        while (pos_ < text_.size() || (pos_ == text_.size() && !done_)) {
            if (pos_ == text_.size()) {
                done_ = true;
                return std::nullopt;
            }
            std::size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            pos_ = end == text_.size() ? end : end + 1;
            if (end == text_.size()) done_ = true;
            // Counted before blank lines are skipped, so error messages give the line number an
            // editor shows.
            ++number_;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = trim_space(line);
            if (!line.empty()) return std::make_pair(line, number_);
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t number_ = 0;
    bool done_ = false;
};

// Accepts decimal digits with an optional plus sign, so "-1" and "3.0" fail. On failure `n` may
// hold the digits read so far and must not be used.
bool parse_count(std::string_view word, std::uint64_t& n) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    n = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
        // 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal and passes; with a final
        // 6 the bound is one lower and the count is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    return true;
}

bool is_numeric(const columnar::DataType& t) {
    using columnar::TypeId;
    switch (t.id) {
        case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        case TypeId::Float16: case TypeId::Float32: case TypeId::Float64:
        case TypeId::Decimal128: case TypeId::Decimal256: return true;
        default: return false;
    }
}

// A line break would split the text over two lines; a blank text makes a blank line, which readers
// skip: either way every later line would read as the one before it.
void refuse_unstorable(std::string_view text, const char* what) {
    // The line break is tested first, because trimming would make a text of only "\r" look blank.
    // A null `fault` means the text can be stored.
    const char* fault = text.find_first_of("\r\n") != std::string_view::npos ? " holds a line break"
                        : trim_space(text).empty()                             ? " is blank"
                                                                               : nullptr;
    if (fault)
        throw FileFormatError(columnar::ArrowError(columnar::ArrowError::Kind::InvalidArgument,
                                                   std::string(what) + " " + quoted_text(text) + fault +
                                                       ", which a GSLIB file cannot store"));
}

// The number of the line holding the first byte that is not UTF-8, counted as the reader counts.
std::uint64_t line_of_invalid_utf8(std::string_view text) {
    // Cutting at line feeds cannot split a valid character, since that byte never occurs inside a
    // multi-byte sequence. The loop also stops at the last line, so the answer is meaningful only
    // for a text already known to be invalid.
    std::uint64_t number = 1;
    for (std::size_t pos = 0;; ++number) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        if (!valid_utf8(text.substr(pos, end - pos)) || end == text.size()) return number;
        pos = end + 1;
    }
}

}  // namespace

columnar::RecordBatch read_gslib_file(const std::string& path, const MissingValues& nodata, std::uint64_t memory) {
    std::string text;
    // The text and the columns it becomes take about as much memory each.
    const std::uint64_t max_text = memory / 2;
    {
        InputFile file(path);
        text = file.read_all(max_text);
    }
    // Works only if read_all returns more than max_text bytes for a file that is too long. It
    // comes before the UTF-8 check, so an oversized binary file is reported by its size.
    if (text.size() > max_text)
        throw FileFormatError(columnar::ArrowError(
            columnar::ArrowError::Kind::InvalidArgument,
            "the GSLIB file holds more than " + std::to_string(max_text) + " bytes, beyond the memory available"));
    if (!valid_utf8(text)) throw FileFormatError::line(line_of_invalid_utf8(text), "invalid UTF-8");
    Lines lines(text);
    auto title = lines.next();
    if (!title) throw FileFormatError::line(1, "missing title");
    auto count_line = lines.next();
    if (!count_line) throw FileFormatError::line(2, "missing column count");
    const std::uint64_t count_at = count_line->second;
    std::uint64_t n = 0;
    // Only the first word counts, so "3 0 0" declares three columns.
    if (!parse_count(first_word(count_line->first), n))
        throw FileFormatError::line(count_at, "column count is not an integer");
    std::vector<std::string> names;
    // Names are added one by one with nothing sized by `n`, so a huge declared count ends in an
    // error when the lines run out, not in a huge allocation. The error points at the count line.
    for (std::uint64_t i = 0; i < n; ++i) {
        auto name = lines.next();
        if (!name) throw FileFormatError::line(count_at, "fewer column names than declared");
        names.emplace_back(name->first);
    }
    std::vector<columnar::PrimitiveBuilder<double>> columns(names.size(), columnar::PrimitiveBuilder<double>(columnar::float64()));
    std::int64_t rows = 0;
    std::vector<std::string_view> words;
    // With zero columns the remaining lines are ignored and the table has no rows.
    while (n > 0) {
        auto row = lines.next();
        if (!row) break;
        split_space(row->first, words, n);
        // Too few values are an error, while words beyond the first `n` are ignored: "1 2 3 4"
        // fills three columns with 1, 2 and 3.
        if (words.size() < n)
            throw FileFormatError::line(row->second, "expected " + std::to_string(n) + " values, found " +
                                                         std::to_string(count_words(row->first)));
        for (std::size_t c = 0; c < n; ++c) {
            const std::string_view w = words[c];
            double v;
            // Missing values are tested before parsing, because texts such as "-999" or "NaN" are
            // also valid numbers and would otherwise be stored as values.
            if (nodata.matches(w)) columns[c].append_null();
            else if (parse_float_text(w, v)) columns[c].append(v);
            else throw FileFormatError::line(row->second, "`" + std::string(w) + "` is not a number");
        }
        ++rows;
    }
    try {
        std::vector<columnar::Field> fields;
        std::vector<columnar::ArrayPtr> arrays;
        for (std::size_t c = 0; c < n; ++c) {
            fields.emplace_back(names[c], columnar::float64());
            arrays.push_back(columns[c].finish());
        }
        return columnar::RecordBatch::make(
            columnar::make_schema(std::move(fields), columnar::KeyValueMetadata({{"title", std::string(title->first)}})),
            std::move(arrays), rows);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

void write_gslib_file(const std::string& path, const columnar::RecordBatch& table, double nodata) {
    const auto& schema = *table.schema();
    for (const auto& f : schema.fields)
        if (!is_numeric(f.type)) throw FileFormatError::not_numeric(f.name);
    std::string title = "orvanta";
    // The default title is used only when the metadata has none; a title that is present but blank
    // is refused below.
    if (auto t = schema.metadata.get("title")) title = *t;
    refuse_unstorable(title, "the title");
    for (const auto& f : schema.fields) refuse_unstorable(f.name, "the column name");
    std::vector<columnar::ArrayPtr> columns;
    try {
        for (const auto& c : table.columns()) columns.push_back(columnar::cast(c, columnar::float64()));
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }

    // Opened only after the checks and casts above, so none of their errors can touch an existing
    // file at `path`.
    OutputFile out(path, 8192);
    std::string line = title + "\n" + std::to_string(columns.size()) + "\n";
    out.write(line);
    for (const auto& f : schema.fields) {
        out.write(f.name);
        out.put('\n');
    }
    const std::string missing = plain_number(nodata);
    for (std::int64_t r = 0; r < table.num_rows(); ++r) {
        line.clear();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) line += ' ';
            const auto& a = *columns[c];
            // Values are printed as doubles after the cast, so a float32 0.1 appears as
            // 0.10000000149011612.
            line += a.is_null(r) ? missing : plain_number(a.values<double>()[r]);
        }
        line += '\n';
        out.write(line);
    }
    // Reached only when all rows were written; an exception in the loop leaves the function before
    // it.
    out.commit();
}

}  // namespace orvanta::io
