/*
 * Builds the tables that report on capping, on class changes between two models, on several grade
 * models side by side, and on a model against its samples. Each body reads its Python arguments
 * into vectors, lets the engine compute rows, and spreads those rows over parallel column vectors.
 * Categories and domains travel as indices into a list of names, and a row with an empty code
 * covers everything. Where units are tracked, they are looked up on the original arguments and set
 * on the finished table, since the extracted doubles carry none.
 */
#include "orvanta/py/eda/reports.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/eda/capping.hpp"
#include "orvanta/eda/models.hpp"
#include "orvanta/eda/stats.hpp"
#include "orvanta/eda/validation.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py::eda {

namespace {

namespace lib = ::orvanta::eda;

// The returned span points into `w`, so the vector has to stay alive and unchanged until the
// engine returns. Passing a temporary would leave it dangling after the full expression.
lib::OptWeights reports_span_of(const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

// Arguments by index: values, weights, caps, data.
Ref capping_body(PyObject*, const Args& a) {
    PyObject* data = a.optional(3);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const auto weights = read_weights_argument(data, a.optional(1), values.size(), "data");
    std::optional<std::vector<double>> caps;
    // Leaving `caps` out keeps the optional empty, and the engine then takes its default
    // quantiles. An empty list is different: it is passed on as an empty span.
    if (PyObject* c = a.optional(2)) caps = extract_f64_vector(c, "caps");
    const auto rows = lib::capping_table(values, reports_span_of(weights),
                                         caps ? std::optional<std::span<const double>>(*caps) : std::nullopt);
    // Turns rows into columns: `fields[f][r]` is field f of row r. All five vectors are sized up
    // front, so no cap rows means five empty columns.
    std::vector<std::vector<double>> fields(5, std::vector<double>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The order of these values must match `names` below, as the index f is all that links a
        // number to its column name.
        const double row[] = {rows[r].cap, rows[r].fraction, rows[r].metal_removed, rows[r].mean, rows[r].cv};
        for (std::size_t f = 0; f < 5; ++f) fields[f][r] = row[f];
    }
    Columns columns;
    const char* names[] = {"cap", "fraction", "metal_removed", "mean", "cv"};
    for (std::size_t f = 0; f < 5; ++f) columns.emplace_back(names[f], nullable_float_column(fields[f]));
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// Arguments: values, caps, domains, domain_column, weights, data.
Ref capping_report_body(PyObject*, const Args& a) {
    PyObject* caps_arg = a[1];
    // PyDict_Next, used further down, works on dicts and their subclasses alone, so other mappings
    // are refused here.
    if (!PyDict_Check(caps_arg))
        raise_wrong_kind("caps", caps_arg, "a dict");
    std::optional<std::string> column;
    if (a.optional(3)) column = to_text(a[3], "domain_column");
    PyObject* data = a.optional(5);
    Ref v = resolve_column_argument(data, a[0], "values", "data");
    const std::vector<double> values = extract_f64_vector(v.get(), "values");
    const std::size_t n = values.size();
    PyObject* domains = a.optional(2);
    // Both sides are true when both arguments are given and false when neither is, so equality
    // catches the two wrong cases with one message.
    if ((domains != nullptr) == column.has_value()) raise_invalid("give one of domains or domain_column");
    // Owns the looked-up column. It is declared outside the `if` because `domains` is a bare
    // pointer that must stay valid until the codes are read.
    Ref looked_up;
    if (column) {
        looked_up = lookup_named_column(data, *column, "domain_column", "data");
        domains = looked_up.get();
    }
    const CategoryCodes categories = read_category_codes(domains, n);
    // One cap per domain name, indexed by domain code. Infinity is the starting value because no
    // finite grade exceeds it, so a domain missing from the dict stays uncapped.
    std::vector<double> caps(categories.names.size(), std::numeric_limits<double>::infinity());
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(caps_arg, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references. These Refs hold the key and the value while
        // they are converted.
        Ref k = Ref::borrow(key), val = Ref::borrow(value);
        // Keys are compared by their text, so the number 1 finds the domain "1". If 1 and "1" are
        // both keys, the one visited later sets the cap.
        const std::string text = str_of(k.get());
        // The binary search relies on the names being in byte order. It returns the first name not
        // less than the key, so equality is tested too: with domains A and C, the key B lands on C
        // and is refused.
        const auto it = std::lower_bound(categories.names.begin(), categories.names.end(), text);
        if (it == categories.names.end() || *it != text) raise_invalid("no value in domain " + text);
        const double c = to_f64(val.get(), "caps");
        caps[static_cast<std::size_t>(it - categories.names.begin())] = c;
    }
    const auto weights = read_weights_argument(data, a.optional(4), n, "data");
    const auto rows = lib::cap_values_by_domain(values, categories.codes, reports_span_of(weights), caps);
    // Runs before any column is built, so a result refused here yields no table.
    lib::check_metal_removed(rows);

    const std::size_t m = rows.size();
    std::vector<std::optional<std::uint32_t>> codes(m);
    std::vector<std::uint64_t> count(m), capped(m);
    std::vector<std::vector<double>> fields(10, std::vector<double>(m));
    for (std::size_t r = 0; r < m; ++r) {
        const auto& row = rows[r];
        codes[r] = row.category;
        count[r] = row.before.n;
        capped[r] = row.n_capped;
        // Ten values in a fixed order: the cap, four statistics before capping, the same four
        // after it, and the metal removed. The column names further down rely on this order.
        const double f[] = {row.cap,          row.before.mean, row.before.std, row.before.cv, row.before.max,
                            row.after.mean,   row.after.std,   row.after.cv,   row.after.max, row.metal_removed};
        for (std::size_t k = 0; k < 10; ++k) fields[k][r] = f[k];
    }
    Columns columns;
    columns.emplace_back("cap", nullable_float_column(fields[0]));
    columns.emplace_back("n", columnar::make_uint64_array(std::move(count)));
    columns.emplace_back("n_capped", columnar::make_uint64_array(std::move(capped)));
    const char* names[] = {"mean", "std", "cv", "max", "mean_capped", "std_capped", "cv_capped", "max_capped",
                           "metal_removed"};
    // `fields[0]` is the cap, already added ahead of the two counts, hence the shift by one:
    // `mean` takes `fields[1]` and `metal_removed` takes `fields[9]`.
    for (std::size_t k = 0; k < 9; ++k) columns.emplace_back(names[k], nullable_float_column(fields[k + 1]));
    return new_table_object(category_table("domain", categories.names, codes, std::move(columns)));
}

// Arguments: before, after, weights, density, grades, scheme, data.
Ref domain_change_body(PyObject*, const Args& a) {
    // The type of the scheme is checked before any column is read, because it decides how both
    // class columns are interpreted.
    PyObject* scheme = a.optional(5);
    if (scheme && !CategoriesClass::is_instance(scheme))
        raise_argument_type("scheme", scheme, "Categories");
    PyObject* data = a.optional(6);
    Ref before = resolve_column_argument(data, a[0], "before", "data");
    Ref after = resolve_column_argument(data, a[1], "after", "data");
    // A code is optional: a block with a null or NaN class keeps its place in the vector but has
    // no code, so later vectors still line up by block.
    std::vector<lib::OptCode> before_codes, after_codes;
    std::vector<std::string> names;
    if (scheme) {
        // Read as they come: an iterator that reports no length is still a sequence of classes.
        check_item_sequence(before.get(), "before");
        check_item_sequence(after.get(), "after");
        // The first side is read without an expected length, and its length then becomes the one
        // required of the second.
        before_codes = read_scheme_class_codes(before.get(), scheme, std::nullopt);
        after_codes = read_scheme_class_codes(after.get(), scheme, before_codes.size());
        names = downcast_categories(scheme, "scheme").names();
    } else {
        auto labels = extract_label_sequence(before.get(), "values");
        auto later = extract_label_sequence(after.get(), "values");
        // The lengths have to agree before the two lists are joined, because the joined list is
        // later cut at `n` and a surplus on one side would go unnoticed there.
        if (later.size() != labels.size())
            raise_invalid("after: expected " + std::to_string(labels.size()) + " values, got " +
                          std::to_string(later.size()));
        const std::size_t n = labels.size();
        // Both sides are encoded as one list, so that a class has the same code in each and a
        // class found on one side alone still gets one. Take before = A, B and after = B, C,
        // joined as A, B, B, C. With A = 0, B = 1 and C = 2 the codes are 0, 1, 1, 2, and cutting
        // at n = 2 gives 0, 1 and 1, 2.
        labels.insert(labels.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
        auto [scheme_names, codes] = encode_category_labels(labels, nullptr);
        before_codes.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n));
        after_codes.assign(codes.begin() + static_cast<std::ptrdiff_t>(n), codes.end());
        names = std::move(scheme_names);
    }
    const std::size_t n = before_codes.size();
    auto weights = read_weights_argument(data, a.optional(2), n, "data");
    // `tonnages` starts as the densities. It ends as volume times density when both have the same
    // length, as the weights when there is no density or the lengths differ, as the densities when
    // there are no weights, and empty when there is neither.
    auto tonnages = read_optional_per_row(data, a.optional(3), n, "density", "data");
    if (tonnages) ::orvanta::eda::check_weight_values(*tonnages, "density");
    // Block volumes of a `data` with another number of rows go to the engine as they are, which
    // reports their count.
    if (weights && tonnages && weights->size() == tonnages->size()) {
        ::orvanta::eda::check_weight_values(*weights, "weights");
        // A volume of 1000 and a density of 2.5 give 2500 tonnes. Each factor was checked on its
        // own before this, since two negative ones would multiply to a positive tonnage.
        tonnages = ::orvanta::eda::tonnage_products(*weights, *tonnages);
    } else if (weights)
        tonnages = std::move(weights);
    const auto grades = read_optional_per_row(data, a.optional(4), n, "grades", "data");
    // Every pair of classes becomes a row here too: two names and three numbers, kept once as lists
    // and once as the table's columns. Labels of a continuous column would make this the largest
    // part of the call, so it counts in the size check; each name appears C times on either side,
    // so the mean name length is the text per row and side.
    std::size_t text = 0;
    for (const auto& s : names) text += s.size();
    // Mean name length rounded up: names of 1, 2, 3 and 4 bytes give (10 + 3) / 4 = 3. Without
    // names the result is 0, which avoids dividing by zero.
    const std::uint64_t mean_name = names.empty() ? 0 : (text + names.size() - 1) / names.size();
    // First the two lists of strings and three of numbers, then the table's own columns, with
    // offsets for the two texts and one byte more. With a 32-byte std::string and a mean name of 3
    // bytes this is 70 + 24 + 14 + 24 + 1 = 133 bytes.
    const std::uint64_t row_bytes = 2 * (sizeof(std::string) + mean_name) + 3 * sizeof(double) +
                                    2 * (sizeof(std::int32_t) + mean_name) + 3 * sizeof(double) + 1;
    // The check has to come before the table is computed, because rows grow with the square of the
    // classes: 1,000 classes make 1,000,000 rows.
    lib::check_domain_change_size(names.size(), row_bytes);
    const auto rows = lib::domain_change_table(before_codes, after_codes, names.size(),
                                               reports_span_of(tonnages), reports_span_of(grades));
    std::vector<std::string> from, to;
    std::vector<double> tonnage, mean_grade, metal;
    // The engine identifies classes by code, and `names` turns a code back into its text. Both
    // sides share that one list.
    for (const auto& r : rows) {
        from.push_back(names[r.from]);
        to.push_back(names[r.to]);
        tonnage.push_back(r.tonnage);
        mean_grade.push_back(r.mean_grade);
        metal.push_back(r.metal);
    }
    Columns columns;
    columns.emplace_back("from", columnar::make_utf8_array(from));
    columns.emplace_back("to", columnar::make_utf8_array(to));
    columns.emplace_back("tonnage", float_column(std::move(tonnage)));
    // The rows have grade fields in either case, but they mean something only when grades were
    // given. Pairs without any blocks are rows too and have no mean grade, hence the nullable
    // column.
    if (grades) {
        columns.emplace_back("mean_grade", nullable_float_column(mean_grade));
        columns.emplace_back("metal", float_column(std::move(metal)));
    }
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// One entry of `columns` as read. The grades are moved out before the engine runs; the name is
// still needed afterwards to label the rows.
struct NamedModel {
    std::string name;
    std::vector<double> grades;
    std::optional<std::string> unit;
};

// Arguments: model, columns, cutoffs, categories, reference, density.
Ref compare_models_body(PyObject*, const Args& a) {
    std::optional<std::string> reference;
    if (a.optional(4)) reference = to_text(a[4], "reference");
    PyObject* model = a[0];
    PyObject* density = a.optional(5);
    // The null argument stands for weights: this function takes none, so a tonnage is block volume
    // times density.
    const auto tonnage_unit = derive_tonnage_unit(model, nullptr, density);
    const std::vector<double> tonnages = block_tonnage_weights(model, density);
    // The number of tonnages sets the block count that each grade column and the categories are
    // read against.
    const std::size_t blocks = tonnages.size();

    Ref entries;
    // Whatever has `items` is treated as a mapping and iterated as (name, grades) pairs. A
    // sequence may hold such pairs too, mixed with plain column names.
    if (PyObject_HasAttrString(a[1], "items")) {
        entries = check(PyObject_CallMethod(a[1], "items", nullptr));
    } else {
        entries = Ref::borrow(a[1]);
    }
    // A length that claims more columns than memory holds is refused before the first is read.
    check_buffer_fits(entries.get());
    Ref iter = Ref::steal(PyObject_GetIter(entries.get()));
    if (!iter) {
        // The error from PyObject_GetIter is dropped so that the caller sees a message about
        // `columns` instead.
        PyErr_Clear();
        raise_invalid("columns must be a sequence of names or a dict");
    }
    std::vector<NamedModel> models;
    // PyIter_Next returns null both at the end and on an error, so the loop alone cannot tell them
    // apart; the PyErr_Occurred test after it does.
    while (Ref entry = Ref::steal(PyIter_Next(iter.get()))) {
        NamedModel m;
        PyObject* value = entry.get();
        // A plain text is both the model's name and its column. Otherwise the entry must be a
        // tuple of two whose first item is a text. The conditions run from left to right, so the
        // tuple is not indexed before its type and size are known.
        if (!try_as_text(value, m.name)) {
            if (!PyTuple_Check(value) || PyTuple_Size(value) != 2 || !try_as_text(PyTuple_GetItem(value, 0), m.name))
                raise_argument_error("columns", "'" + type_qualname(value) +
                                                    "' object is neither a column name nor a (name, grades) pair");
            // A borrowed reference: it stays valid because `entry` holds the tuple until the end
            // of this pass.
            value = PyTuple_GetItem(value, 1);
        }
        // Looked up on the value as given, before the next call reduces it to doubles.
        m.unit = find_carried_unit(value, model);
        m.grades = extract_f64_per_row(model, value, blocks, m.name, PerRowUnit{true, std::nullopt});
        models.push_back(std::move(m));
    }
    // Passes on an error raised by the iterator itself, which would otherwise look like a shorter
    // list of models.
    if (PyErr_Occurred()) throw PythonErrorSet{};

    std::size_t reference_index = 0;
    if (reference) {
        // One past the last index serves as the "not found" mark. If two models share the name,
        // the first one is the reference.
        reference_index = models.size();
        for (std::size_t k = 0; k < models.size(); ++k)
            if (models[k].name == *reference) {
                reference_index = k;
                break;
            }
        if (reference_index == models.size())
            raise_invalid("reference " + quoted_text(*reference) + " is not one of the models");
    }
    std::optional<CategoryCodes> categories;
    if (PyObject* c = a.optional(3)) {
        Ref column = resolve_column_argument(model, c, "categories", "model");
        categories = read_category_codes(column.get(), blocks);
    }
    // A common unit exists only if each model carries the same one as the first. Units g/t, g/t
    // and % leave it empty, as does one model without a unit; once reset it stays empty.
    std::optional<std::string> grade_unit;
    if (!models.empty() && models.front().unit) {
        grade_unit = models.front().unit;
        for (const auto& m : models)
            if (m.unit != grade_unit) grade_unit.reset();
    }
    // Has to follow the unit search, because cutoffs such as "0.5 g/t" are converted into the
    // common unit. With TextIsOne a single text counts as one cutoff and is not read as a sequence
    // of characters.
    const std::vector<double> cutoffs =
        extract_quantity_list_in_unit(a[2], grade_unit, "cutoffs", LoneValue::TextIsOne);

    std::vector<std::vector<double>> grades;
    grades.reserve(models.size());
    // Moves the grades without copying them. The order is kept, so the engine's model index also
    // points into `models`.
    for (auto& m : models) grades.push_back(std::move(m.grades));
    // A view into `categories`, which therefore has to live until the engine has returned. It
    // stays empty when no categories were given.
    std::optional<std::span<const std::uint32_t>> codes;
    if (categories) codes = std::span<const std::uint32_t>(categories->codes);
    const auto rows = lib::compare_block_models(grades, codes,
                                                std::span<const double>(tonnages), cutoffs, reference_index);

    std::vector<std::optional<std::uint32_t>> row_codes;
    std::vector<std::string> model_names;
    std::vector<double> cut, tonnage, mean_grade, metal, tonnage_diff, grade_diff, metal_diff;
    // Rows are taken in the engine's order, and the nine vectors grow together so that position r
    // describes the same row in each.
    for (const auto& r : rows) {
        row_codes.push_back(r.category);
        model_names.push_back(models[r.model].name);
        cut.push_back(r.cutoff);
        tonnage.push_back(r.tonnage);
        mean_grade.push_back(r.mean_grade);
        metal.push_back(r.metal);
        tonnage_diff.push_back(r.tonnage_diff);
        grade_diff.push_back(r.grade_diff);
        metal_diff.push_back(r.metal_diff);
    }
    Columns columns = grade_tonnage_columns(cut, tonnage, mean_grade, metal);
    // `cutoff` is the first of these columns, so the model name goes in right after it.
    // `category_table` adds the category, for the order category, cutoff, model, then the figures.
    columns.insert(columns.begin() + 1, {"model", columnar::make_utf8_array(model_names)});
    // The differences are relative to the reference: 110 tonnes against 100 give 0.1.
    columns.emplace_back("tonnage_diff", nullable_float_column(tonnage_diff));
    columns.emplace_back("grade_diff", nullable_float_column(grade_diff));
    columns.emplace_back("metal_diff", nullable_float_column(metal_diff));
    const std::vector<std::string> no_names;
    // The category column is there even without categories; the name list is then empty, as no row
    // refers to a name.
    auto table = category_table("category", categories ? categories->names : no_names, row_codes, std::move(columns));
    return new_table_object(
        apply_grade_tonnage_units(std::move(table), tonnage_unit, grade_unit, {"tonnage_diff", "grade_diff", "metal_diff"}));
}

// Labels of one side of `domain_column` as texts, one per block or per sample.
std::vector<std::string> domain_texts(PyObject* labels, std::size_t n, const char* side) {
    // Stays empty if reading the labels fails in any of the three ways caught below. They all end
    // in one message that names `domain_column` and the side at fault.
    std::optional<HoleIds> ids;
    try {
        ids = extract_hole_ids(labels, n);
    } catch (const PythonErrorSet&) {
        // This exception type means that a Python error is already set. It has to be cleared so
        // that the message raised below is the one the caller gets.
        PyErr_Clear();
    } catch (const OrvantaRaise&) {
    } catch (const HostRaise&) {
    }
    if (!ids) raise_invalid(std::string("domain_column must give a 1-D sequence of one label per ") + side);
    return std::move(ids->ids);
}

// Arguments: model, grade, data, values, weights, domain_column, density, reference.
Ref validate_model_body(PyObject*, const Args& a) {
    PyObject* model = a[0];
    PyObject* data = a[2];
    PyObject* density = a.optional(6);
    const auto tonnage_unit = derive_tonnage_unit(model, nullptr, density);
    const auto grade_unit = find_carried_unit(a[1], model);
    const auto values_unit = find_carried_unit(a[3], data);
    // Multiplier from the unit of the samples to that of the block grades. With grades in g/t and
    // samples in % it is 10000, so 0.5 % becomes 5000 g/t. If either side has no unit, the numbers
    // are compared as they are.
    double factor = 1.0;
    if (grade_unit && values_unit) {
        try {
            factor = core::unit_conversion(*values_unit, *grade_unit);
        } catch (const core::CoreError& e) {
            // Units that cannot be converted into one another are reported as an invalid argument
            // with the engine's own text.
            raise_invalid(e.what());
        }
    }
    const std::vector<double> tonnages = block_tonnage_weights(model, density);
    const std::size_t blocks = tonnages.size();
    const std::vector<double> grades =
        extract_f64_per_row(model, a[1], blocks, "grade", PerRowUnit{true, std::nullopt});
    Ref v = resolve_column_argument(data, a[3], "values", "data");
    std::vector<double> samples = extract_f64_vector(v.get(), "values");
    // Converted before the statistics, so the differences and ratios between samples and blocks
    // compare like with like.
    if (factor != 1.0)
        for (double& x : samples) x *= factor;
    // The weights count samples and the reference counts blocks, so each is read against its own
    // length. Without a weights argument nothing takes its place, and the table has no declustered
    // rows.
    const auto weights = read_optional_per_row(data, a.optional(4), samples.size(), "weights", "data");
    const auto reference = read_optional_per_row(model, a.optional(7), blocks, "reference");

    std::vector<std::string> names;
    std::vector<std::uint32_t> block_codes, sample_codes;
    std::optional<lib::ValidationDomains> domains;
    if (PyObject* column = a.optional(5)) {
        // One name serves both tables, while a pair gives the model's column first and that of the
        // samples second.
        auto [block_side, sample_side] =
            extract_column_or_pair(model, data, column, "domain_column", "model", "data");
        const auto block_texts = domain_texts(block_side.get(), blocks, "block");
        const auto sample_texts = domain_texts(sample_side.get(), samples.size(), "sample");
        // The names are the union of both sides, sorted and freed of repeats; `std::unique` drops
        // neighbours only, so the sort must come first. Blocks in A and C with samples in A and B
        // give the names A, B, C, the block codes 0, 2 and the sample codes 0, 1.
        names = block_texts;
        names.insert(names.end(), sample_texts.begin(), sample_texts.end());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        auto code = [&](const std::string& t) {
            // Each text passed in is one of `names`, so the search finds the text itself and its
            // position is the code.
            return static_cast<std::uint32_t>(std::lower_bound(names.begin(), names.end(), t) - names.begin());
        };
        for (const auto& t : block_texts) block_codes.push_back(code(t));
        for (const auto& t : sample_texts) sample_codes.push_back(code(t));
        // The code vectors are declared outside this block, so they are still there when the
        // engine reads `domains`.
        domains = lib::ValidationDomains{block_codes, sample_codes};
    }
    // The order sets what `quantiles[0]` to `quantiles[2]` mean below, and with it the columns
    // P10, P50 and P90.
    static const std::vector<double> probabilities{0.1, 0.5, 0.9};
    const auto rows = lib::validate_block_model(grades, samples, reports_span_of(weights), domains,
                                                std::span<const double>(tonnages), reports_span_of(reference),
                                                probabilities);

    const std::size_t m = rows.size();
    // Indexed by the numeric value of the engine's source enum, so the texts must stay in the
    // order of its enumerators.
    static const char* kSources[] = {"naive", "declustered", "model", "reference"};
    std::vector<std::optional<std::uint32_t>> row_codes(m);
    std::vector<std::string> source(m);
    std::vector<std::uint64_t> count(m);
    std::vector<std::vector<double>> fields(10, std::vector<double>(m));
    for (std::size_t r = 0; r < m; ++r) {
        const auto& row = rows[r];
        row_codes[r] = row.category;
        source[r] = kSources[static_cast<std::size_t>(row.source)];
        count[r] = row.stats.n;
        // The order must match `names_of` below: tonnage, four statistics' worth of columns
        // through P50 and P90, then the two comparisons with the data.
        const double f[] = {row.tonnage,          row.stats.mean,       row.stats.variance, row.stats.cv,
                            row.stats.quantiles[0], row.stats.quantiles[1], row.stats.quantiles[2],
                            row.mean_diff,        row.variance_ratio};
        for (std::size_t k = 0; k < 9; ++k) fields[k][r] = f[k];
    }
    Columns columns;
    columns.emplace_back("source", columnar::make_utf8_array(source));
    columns.emplace_back("n", columnar::make_uint64_array(std::move(count)));
    const char* names_of[] = {"tonnage", "mean", "variance", "cv", "P10", "P50", "P90", "mean_diff", "variance_ratio"};
    for (std::size_t k = 0; k < 9; ++k) columns.emplace_back(names_of[k], nullable_float_column(fields[k]));
    auto table = category_table("domain", names, row_codes, std::move(columns));

    // After the conversion the samples are in the grade unit, so that one comes first. If only one
    // side carries a unit, it is used for the whole table.
    const std::optional<std::string> unit = grade_unit ? grade_unit : values_unit;
    ColumnUnitPairs units;
    if (unit) units.emplace_back("mean", *unit);
    // A variance has the square of the grade unit, such as (g/t)^2. The brackets make the power
    // apply to the whole unit.
    if (unit) units.emplace_back("variance", "(" + *unit + ")^2");
    // These columns have no dimension, so they are marked as ratios even when no grade unit is
    // known.
    for (const char* ratio : {"cv", "mean_diff", "variance_ratio"}) units.emplace_back(ratio, std::string("ratio"));
    if (unit)
        for (const char* q : {"P10", "P50", "P90"}) units.emplace_back(q, *unit);
    table = set_column_units(std::move(table), units);
    // No grade unit is passed, because the grade columns got theirs just above; what remains is
    // the unit of the tonnage.
    return new_table_object(apply_grade_tonnage_units(std::move(table), tonnage_unit, std::nullopt, {}));
}

// The default caps listed here are chosen in the engine; `capping_body` merely reports that none
// were given.
constexpr EntryDef capping_def{
    "capping(values, *, weights=None, caps=None, data=None)\n--\n\n"
    "Metal removed and statistics after capping at each of `caps`.\n\n"
    "Parameters\n----------\n"
    "values : array_like or str\n    The values, or their column in `data`; NaN is skipped.\n"
    "weights : array_like, float or str, optional\n    Declustering weights; by default the block volumes of a\n"
    "    `BlockModel` `data`, else 1.\n"
    "caps : array_like, optional\n    Candidate caps, in the order of the rows; by default the weighted quantiles\n"
    "    at 0.9, 0.95, 0.975, 0.99, 0.995 and 0.999.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    `cap`, `fraction` (weight above the cap), `metal_removed` (1 - capped mean / mean), `mean`\n"
    "    and `cv` of the capped values.",
    &capping_body};

// Both domain parameters default to None in the signature, yet exactly one is required;
// `capping_report_body` enforces that.
constexpr EntryDef capping_report_def{
    "capping_report(values, caps, *, domains=None, domain_column=None, weights=None, data=None)\n--\n\n"
    "Weighted statistics per domain before and after capping, and the metal removed.\n\n"
    "Parameters\n----------\n"
    "values : array_like or str\n    The values, or their column in `data`; NaN is skipped.\n"
    "caps : dict\n    Cap by domain; domains left out are not capped.\n"
    "domains : array_like, optional\n    Domain of each value; or give `domain_column`.\n"
    "domain_column : str, optional\n    The column of `data` holding the domains.\n"
    "weights : array_like, float or str, optional\n    Declustering weights; by default the block volumes of a\n"
    "    `BlockModel` `data`, else 1.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per domain in the byte order of the domain texts, then `all`: `domain`, `cap`, `n`,\n"
    "    `n_capped`, `mean`, `std`, `cv`, `max`, the same four after capping (`mean_capped`, ...) and\n"
    "    `metal_removed`, the sum of (value - cap) x weight.",
    &capping_report_body};

// `scheme` changes how classes are read: with it numbers are codes of the scheme, without it both
// columns are treated as labels and the classes are collected from the data.
constexpr EntryDef domain_change_def{
    "domain_change(before, after, *, weights=None, density=None, grades=None, scheme=None, data=None)\n--\n\n"
    "Tonnage, and with grades the metal, that moves between the classes of two models of the same blocks.\n\n"
    "Parameters\n----------\n"
    "before, after : array_like or str\n    The class of each block in each model, or their columns in `data`;\n"
    "    a null or NaN class leaves the block out.\n"
    "weights : array_like, float or str, optional\n    Volume of each block; by default the block volumes of a\n"
    "    `BlockModel` `data`, else 1.\n"
    "density : array_like, float or str, optional\n    Density of each block.\n"
    "grades : array_like, float or str, optional\n    Grade of each block; adds `mean_grade` and `metal`.\n"
    "scheme : Categories, optional\n    The names and order of the classes; numbers are its codes.\n"
    "data : PointSet, BlockModel, Table or dict, optional\n    Where column names are looked up.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per pair of classes (`from`, `to`), pairs with nothing in them included: `tonnage`,\n"
    "    then `mean_grade` and `metal` with `grades`.",
    &domain_change_body};

constexpr EntryDef compare_models_def{
    "compare_models(model, columns, cutoffs, *, categories=None, reference=None, density=None)\n--\n\n"
    "Grade-tonnage figures of several grade models of the same blocks, against a reference model.\n\n"
    "Parameters\n----------\n"
    "model : BlockModel\n    The blocks; each stands for volume x density tonnes.\n"
    "columns : sequence of str or dict\n    Column names of `model`, or a dict from model names to a column\n"
    "    name or the grades.\n"
    "cutoffs : sequence\n    Cutoff grades in the unit of the grades, or texts such as \"0.5 g/t\".\n"
    "categories : array_like or str, optional\n    Category of each block, or its column.\n"
    "reference : str, optional\n    The model the others are compared with; by default the first.\n"
    "density : array_like, float or str, optional\n    Block densities; 1 if omitted.\n\n"
    "Returns\n-------\n"
    "Table\n    Per category (then `all`), cutoff and model: `tonnage`, `mean_grade` and `metal` at or above\n"
    "    the cutoff, and `tonnage_diff`, `grade_diff`, `metal_diff` against the reference (value over\n"
    "    the reference's, minus 1).",
    &compare_models_body};

// The parameter order matches the indices in `validate_model_body`: weights 4, domain_column 5,
// density 6, reference 7.
constexpr EntryDef validate_model_def{
    "validate_model(model, grade, data, values, *, weights=None, domain_column=None, density=None, "
    "reference=None)\n--\n\n"
    "The statistics of a block model against the data it was estimated from, per domain and over all.\n\n"
    "Parameters\n----------\n"
    "model : BlockModel\n    The blocks, weighted by volume x density.\n"
    "grade : array_like or str\n    Block grades, or their column in `model`; NaN is skipped.\n"
    "data : PointSet, Table or dict\n    The samples.\n"
    "values : array_like or str\n    Sample grades, or their column in `data`; converted to the unit of `grade`.\n"
    "weights : array_like, float or str, optional\n    Declustering weights of the samples; adds declustered rows,\n"
    "    which the model is then compared with.\n"
    "domain_column : str or pair, optional\n    The domain column of both `model` and `data`, or one for each.\n"
    "density : array_like, float or str, optional\n    Block densities; 1 if omitted.\n"
    "reference : array_like or str, optional\n    Other grades on the same blocks.\n\n"
    "Returns\n-------\n"
    "Table\n    Per domain (then `all`) and source (`naive`, `declustered`, `model`, `reference`): `n`,\n"
    "    `tonnage`, `mean`, `variance`, `cv`, `P10`, `P50`, `P90`, `mean_diff` and `variance_ratio`\n"
    "    against the data.",
    &validate_model_body};

}  // namespace

// These definitions lie outside the unnamed namespace because `add_eda_api` takes their addresses.
// Python function objects keep pointing at them, so they need static storage.
PyMethodDef capping_function = method_def<capping_def>("capping");
PyMethodDef capping_report_function = method_def<capping_report_def>("capping_report");
PyMethodDef domain_change_function = method_def<domain_change_def>("domain_change");
PyMethodDef compare_models_function = method_def<compare_models_def>("compare_models");
PyMethodDef validate_model_function = method_def<validate_model_def>("validate_model");

}  // namespace orvanta::py::eda
