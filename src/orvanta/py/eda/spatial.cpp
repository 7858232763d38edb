/*
 * Python entries for the spatial checks on samples: pairing, paired bias, duplicates, swaths,
 * contact profiles, h-scatter and correlation. Each body follows the same path: options are
 * parsed, columns or arrays are copied into vectors, an engine function works on spans of those
 * vectors, and the result becomes a table, an array, a tuple or a point set. The spans own
 * nothing, so the vectors have to live until the engine returns. The entries keep no state between
 * calls; `paired_bias` takes the table that `pairs` returns when it was given values. The
 * accessors at the end hand out the method definitions by their place in one static array.
 */
#include "orvanta/py/eda/spatial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/eda/duplicates.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/eda/pairs.hpp"
#include "orvanta/eda/profiles.hpp"
#include "orvanta/eda/relations.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/eda/shared.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::eda {

namespace engine = ::orvanta::eda;

namespace {

// Gives each id text a code through `table`, which the caller owns and may pass to several calls.
// Equal texts then get equal codes across those calls: with ids H1, H2 in one set and H2, H3 in
// the other, H2 has one code in both. Separate tables would make the codes of the two sets
// incomparable.
std::vector<std::uint32_t> code_hole_ids(const std::vector<std::string>& ids,
                                         std::unordered_map<std::string, std::uint32_t>& table) {
    std::vector<std::uint32_t> codes;
    codes.reserve(ids.size());
    for (const auto& id : ids) codes.push_back(intern_hole_id(table, id));
    return codes;
}

columnar::ArrayPtr count_column(std::vector<std::uint64_t> values) {
    return columnar::make_uint64_array(std::move(values));
}

// The span points into the vector held by `w`, so the optional must outlive the engine call; the
// callers pass a named variable for that reason, not a temporary. An empty optional stays empty,
// which the engine can tell from a vector of weights.
engine::OptWeights spatial_span_of(const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

// `value` may be the name of a column in `container` or the values themselves. The resolved object
// is held in `v` until its numbers have been copied out, so the returned vector does not depend on
// any Python object.
std::vector<double> read_values(PyObject* container, PyObject* value, const char* name,
                                std::string_view container_name = {}) {
    Ref v = resolve_column_argument(container, value, name, container_name);
    return extract_f64_vector(v.get(), name);
}

// ---------------------------------------------------------------- pairs

Ref pairs_body(PyObject*, const Args& a) {
    const double max_distance = to_f64(a[2], "max_distance");
    const bool unique = a.given(4) ? to_bool(a[4], "unique") : true;
    const Points pa = extract_finite_coordinates(a[0]);
    const Points pb = extract_finite_coordinates(a[1]);
    // One distance is measured across both sets, so the length unit and the coordinate system of
    // `a` are held against those of `b` before any pairing. Otherwise `max_distance` would have no
    // single meaning.
    check_same_length_unit_and_crs(get_length_unit_attribute(a[0]), get_crs_attribute(a[0]), a[1],
                                   "samples of a", "samples of b");
    // Owns the numbers of both sides for the whole body: the engine sees them through spans, and
    // the result columns are filled from them again afterwards.
    std::optional<std::pair<std::vector<double>, std::vector<double>>> values;
    if (PyObject* v = a.optional(3)) {
        auto [va, vb] = extract_column_or_pair(a[0], a[1], v, "values");
        values.emplace(extract_f64_vector(va.get(), "values"), extract_f64_vector(vb.get(), "values"));
    }
    std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> holes;
    if (PyObject* h = a.optional(5)) {
        auto [ha, hb] = extract_column_or_pair(a[0], a[1], h, "holes");
        const auto ids_a = extract_hole_ids(ha.get(), pa.size());
        const auto ids_b = extract_hole_ids(hb.get(), pb.size());
        // A side given as None inside the pair has no ids at all.
        if (!ids_a || !ids_b) raise_invalid("holes must be a 1-D sequence of ids");
        // One table codes both sides, so that a hole sampled in both sets has the same code in
        // each and its samples can be recognised as belonging together.
        std::unordered_map<std::string, std::uint32_t> table;
        // Coded in a statement of its own because both calls extend `table`, and C++ does not fix
        // the order in which the arguments of one call are evaluated. Side `a` is thus numbered
        // first.
        auto codes_a = code_hole_ids(ids_a->ids, table);
        holes.emplace(std::move(codes_a), code_hole_ids(ids_b->ids, table));
    }
    // Built only after `values` has its final contents, since the spans refer to the vectors
    // inside it.
    std::optional<engine::PairValues> value_spans;
    if (values) value_spans.emplace(values->first, values->second);
    std::optional<engine::PairHoles> hole_spans;
    if (holes) hole_spans.emplace(holes->first, holes->second);
    const auto pairs = engine::find_sample_pairs(pa, pb, max_distance, value_spans, hole_spans, unique);

    std::vector<std::uint64_t> ra, rb;
    std::vector<double> distance, value_a, value_b;
    // `p.a` is a row of the first set and `p.b` a row of the second, so each indexes only its own
    // side. A pair with `p.a` 3 and `p.b` 0 takes `values->first[3]` and `values->second[0]`.
    for (const auto& p : pairs) {
        ra.push_back(p.a);
        rb.push_back(p.b);
        distance.push_back(p.distance);
        if (values) {
            value_a.push_back(values->first[p.a]);
            value_b.push_back(values->second[p.b]);
        }
    }
    Columns columns;
    columns.emplace_back("a", count_column(std::move(ra)));
    columns.emplace_back("b", count_column(std::move(rb)));
    columns.emplace_back("distance", float_column(std::move(distance)));
    // The value columns exist only when values were given; `paired_bias` needs both of them.
    if (values) {
        columns.emplace_back("value_a", nullable_float_column(value_a));
        columns.emplace_back("value_b", nullable_float_column(value_b));
    }
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

// `pairs_body` reads by position in this signature: `values` is 3, `unique` 4 and `holes` 5. The
// order here and the indices there have to change together.
constexpr EntryDef pairs_def{
    "pairs(a, b, max_distance, *, values=None, unique=True, holes=None)\n--\n\n"
    "Pairs of nearby samples between two sets, such as twin holes or two drilling methods.\n\n"
    "Parameters\n----------\n"
    "a, b : PointSet, BlockModel or array_like of shape (n, 2) or (n, 3)\n    The two sample sets.\n"
    "max_distance : float\n    The largest pairing distance, in the unit of the coordinates.\n"
    "values : str or tuple, optional\n    A column of both sets, or a tuple (values or column of `a`, values or\n"
    "    column of `b`); samples whose value is NaN are not paired.\n"
    "unique : bool, default True\n    Every sample in at most one pair, the closest pairs first; with False every\n"
    "    sample of `a` takes its nearest sample of `b`, which may repeat.\n"
    "holes : str or tuple, optional\n    Hole ids read like `values`; samples of one hole are never paired.\n\n"
    "Returns\n-------\n"
    "Table\n    `a` and `b` (rows, from 0), `distance`, and with `values` also `value_a` and `value_b`;\n"
    "    ordered by the row of `a`.",
    &pairs_body};

// ---------------------------------------------------------------- swath and contact

Ref swath_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* weights_arg = a.optional(5);
    PyObject* density_arg = a.optional(6);
    const std::optional<double> azimuth =
        a.optional(3) ? std::optional<double>(to_f64(a[3], "azimuth")) : std::nullopt;
    const std::optional<std::string> axis = a.optional(4) ? std::optional(to_text(a[4], "axis")) : std::nullopt;
    // The two flags are equal both when neither is given and when both are, so this one comparison
    // refuses the two wrong cases.
    if (azimuth.has_value() == axis.has_value()) raise_invalid("give one of azimuth or axis");
    engine::SwathDirection direction{engine::SwathDirection::Kind::Azimuth, azimuth.value_or(0), 0};
    if (axis) {
        if (*axis != "x" && *axis != "y" && *axis != "z") raise_invalid("axis must be 'x', 'y' or 'z'");
        // The check above leaves only the single letters x, y and z, which makes the subtraction
        // give 0, 1 or 2: for "z" it is 'z' - 'x' = 2. Any other text would give an index of no
        // coordinate.
        direction = {engine::SwathDirection::Kind::Axis, 0, static_cast<std::uint32_t>((*axis)[0] - 'x')};
    }
    // Units are taken from the Python objects, because the vectors read further down are bare
    // numbers that carry none.
    const std::optional<std::string> grade_unit = find_carried_unit(a[1], coords);
    const std::optional<std::string> tonnage_unit = derive_tonnage_unit(coords, weights_arg, density_arg);
    const std::optional<std::string> length_unit = get_length_unit_attribute(coords);
    // The width is brought to the length unit of the coordinates, since the slices are cut along
    // those coordinates.
    const double width = extract_quantity_in_unit(a[2], length_unit, "width");
    const std::vector<double> values = read_values(coords, a[1], "values");
    // The values set the row count that the weights and the density are read against.
    const std::size_t n = values.size();
    const auto weights = read_weights_argument(coords, weights_arg, n);
    std::optional<std::vector<double>> density;
    if (density_arg) density = extract_f64_per_row(coords, density_arg, n, "density", PerRowUnit{true, std::nullopt});
    const Points points = extract_finite_coordinates(coords);
    // Weights and density are handed over as separate optionals, so leaving one out does not
    // affect the other.
    auto s = engine::swath_means(points, values, spatial_span_of(weights), spatial_span_of(density), width,
                                 direction);

    Columns columns;
    columns.emplace_back("center", float_column(std::move(s.center)));
    columns.emplace_back("n", count_column(std::move(s.n)));
    columns.emplace_back("mean", float_column(std::move(s.mean)));
    columns.emplace_back("tonnage", float_column(std::move(s.tonnage)));
    columns.emplace_back("metal", float_column(std::move(s.metal)));
    // Units are attached in two steps. The slice centre and the mean have units of their own, a
    // length and a grade, and get them here; those that depend on the tonnage unit follow in the
    // next call, which needs both the tonnage and the grade unit.
    auto table = set_column_units(columnar::RecordBatch::from_columns(columns),
                                  {{"center", length_unit}, {"mean", grade_unit}});
    return new_table_object(apply_grade_tonnage_units(std::move(table), tonnage_unit, grade_unit, {}));
}

constexpr EntryDef swath_def{
    "swath(coords, values, width, *, azimuth=None, axis=None, weights=None, density=None)\n--\n\n"
    "Weighted mean, tonnage and metal of the values per slice along a direction (a swath plot).\n"
    "Slices start at 0, so the slices of samples and of blocks line up.\n\n"
    "Parameters\n----------\n"
    "coords : PointSet, BlockModel or array_like of shape (n, 2) or (n, 3)\n    Sample or block locations.\n"
    "values : array_like or str\n    Values, or their column in `coords`; NaN is skipped.\n"
    "width : float or str\n    Slice width in the length unit of `coords`, or a text such as \"10 m\".\n"
    "azimuth : float, optional\n    Horizontal direction in degrees clockwise from north.\n"
    "axis : {'x', 'y', 'z'}, optional\n    A coordinate axis instead of an azimuth; give exactly one.\n"
    "weights : array_like, float or str, optional\n    Weight of each value; by default the block volumes of a\n"
    "    `BlockModel`, else 1.\n"
    "density : array_like, float or str, optional\n    Density of each value; 1 if omitted.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per non-empty slice: `center`, `n`, `mean`, `tonnage` (weight x density) and `metal`.",
    &swath_body};

// Declared `[[noreturn]]` so that the failure branches of `contact_body` can end in a call to it
// and `domains` may be used after them.
[[noreturn]] void domains_label_error() { raise_invalid("domains must be a 1-D sequence of labels"); }

// Finds the code of a label by comparing its text with the text of each row. `texts` and `codes`
// run in parallel, one entry per sample, and the first match decides: with texts ore, waste, ore
// and codes 0, 1, 0, the label waste gives 1. Because text is compared, the integer 3 matches a
// domain whose text is "3". A label that no sample has is an error and not an empty profile.
std::int32_t domain_code_of_label(const std::vector<std::string>& texts, const std::vector<std::uint32_t>& codes,
                                  PyObject* label) {
    const std::string text = str_of(label);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<std::int32_t>(codes[i]);
    raise_invalid("no sample in domain " + text);
}

Ref contact_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    const std::optional<std::string> domain_column =
        a.optional(3) ? std::optional(to_text(a[3], "domain_column")) : std::nullopt;
    const double max_distance = to_f64(a[7], "max_distance");
    const double bin = to_f64(a[8], "bin");
    const std::vector<double> values = read_values(coords, a[1], "values");
    const Points points = extract_finite_coordinates(coords);
    Ref holes_arg = resolve_column_argument(coords, a[4], "holes");
    // The ids are read against the number of points, so that each sample has one hole. Only one
    // set is involved here, so the codes that come with the ids can be used directly, without a
    // shared table as in `pairs_body`.
    const auto holes = extract_hole_ids(holes_arg.get(), points.size());
    if (!holes) raise_invalid("holes must be a 1-D sequence of ids");
    PyObject* domains_arg = a.optional(2);
    // Equal flags mean that both sources of labels were given or neither was; either is refused.
    if ((domains_arg != nullptr) == domain_column.has_value()) raise_invalid("give one of domains or domain_column");
    // A looked-up column is an object of its own, while `domains_arg` belongs to the caller and is
    // only borrowed. Holding both as a `Ref` lets the code below treat them alike.
    Ref domains_obj = domain_column ? lookup_named_column(coords, *domain_column, "domain_column")
                                    : Ref::borrow(domains_arg);
    std::optional<HoleIds> domains;
    // Domain labels go through the same reader as hole ids, since both are one label per sample to
    // be coded. Its errors are replaced by a single message that speaks of domain labels,
    // whichever of the three kinds of failure was thrown.
    try {
        domains = extract_hole_ids(domains_obj.get(), points.size(), "domains");
    } catch (const PythonErrorSet&) {
        // Only this kind of failure leaves a Python error pending; it is cleared so that the new
        // message is raised on a clean state.
        PyErr_Clear();
        domains_label_error();
    } catch (const OrvantaRaise&) {
        domains_label_error();
    } catch (const HostRaise&) {
        domains_label_error();
    }
    if (!domains) domains_label_error();
    // Both labels are turned into codes of the same column, so the engine can compare integers
    // instead of texts.
    const std::int32_t inside = domain_code_of_label(domains->ids, domains->codes, a[5]);
    const std::int32_t outside = domain_code_of_label(domains->ids, domains->codes, a[6]);
    // The engine takes signed domain codes while the reader gives unsigned ones, hence the copy.
    const std::vector<std::int32_t> domain_codes(domains->codes.begin(), domains->codes.end());
    auto c = engine::contact_profile(points, values, domain_codes, holes->codes, inside, outside, max_distance, bin);
    Columns columns;
    // The bin centre is published as `distance`; it is signed, and negative values lie inside the
    // domain.
    columns.emplace_back("distance", float_column(std::move(c.center)));
    columns.emplace_back("mean", float_column(std::move(c.mean)));
    columns.emplace_back("n", count_column(std::move(c.n)));
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

constexpr EntryDef contact_def{
    "contact(coords, values, *, domains=None, domain_column=None, holes, inside, outside, max_distance, bin)\n--\n\n"
    "Mean of the values against the signed distance to the contact between two domains, measured in\n"
    "each hole to the nearest sample of the other domain; negative inside.\n\n"
    "Parameters\n----------\n"
    "coords : PointSet, BlockModel or array_like of shape (n, 2) or (n, 3)\n    Sample locations.\n"
    "values : array_like or str\n    Values, or their column in `coords`; NaN is skipped.\n"
    "domains : array_like, optional\n    Domain label of each sample.\n"
    "domain_column : str, optional\n    The column of `coords` holding the labels; give one of the two.\n"
    "holes : array_like or str\n    Hole id of each sample, or its column.\n"
    "inside, outside : label\n    The two domains, matched by their text.\n"
    "max_distance : float\n    The farthest distance from the contact.\n"
    "bin : float\n    Width of the distance bins.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per non-empty bin: `distance` (bin centre, negative inside), `mean` and `n`.",
    &contact_body};

// ---------------------------------------------------------------- duplicates

Ref group_report(const Points& points, const std::vector<engine::PointGroup>& groups) {
    // Starts at -1, the mark of a sample in no group; only members of a group are overwritten
    // below with the group's number.
    std::vector<std::int64_t> group(points.size(), -1);
    std::vector<std::uint64_t> ids, sizes;
    std::vector<double> x, y, z, spread;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& members = groups[g];
        // The first member stands for the group: its coordinates are reported and the spread is
        // measured from it. A group must therefore have at least one member.
        const auto& first = points[members.front()];
        // Holds the largest squared distance from the first member, so the root is taken once per
        // group. For members at (0, 0, 0) and (3, 4, 0) it reaches 25 and the spread is 5. As
        // grouping is transitive, the spread can exceed the tolerance: with tolerance 1, points at
        // 0, 1 and 2 along one axis form one group of spread 2.
        double far = 0;
        for (std::uint64_t m : members) {
            group[m] = static_cast<std::int64_t>(g);
            const auto& p = points[m];
            const double dx = p[0] - first[0], dy = p[1] - first[1], dz = p[2] - first[2];
            far = std::max(far, dx * dx + dy * dy + dz * dz);
        }
        ids.push_back(g);
        sizes.push_back(members.size());
        x.push_back(first[0]);
        y.push_back(first[1]);
        z.push_back(first[2]);
        spread.push_back(std::sqrt(far));
    }
    Columns columns;
    columns.emplace_back("group", count_column(std::move(ids)));
    columns.emplace_back("n", count_column(std::move(sizes)));
    columns.emplace_back("x", float_column(std::move(x)));
    columns.emplace_back("y", float_column(std::move(y)));
    columns.emplace_back("z", float_column(std::move(z)));
    columns.emplace_back("spread", float_column(std::move(spread)));
    Ref report = new_table_object(columnar::RecordBatch::from_columns(columns));
    Ref array = numpy_from_i64(std::move(group));
    // `PyTuple_Pack` takes references of its own, so `report` and `array` can release theirs when
    // the function returns.
    return check(PyTuple_Pack(2, report.get(), array.get()));
}

// Keeps the first row of each group and each row outside the groups, in source order. Text and
// other non-numeric columns are copied from the kept rows, numeric ones are merged by `mode`, and
// a count column is added. Every column must come out with one value per kept row in that same
// order, or values would move to the wrong points.
Ref merged_point_set(const core::PointSet& source, const Points& points, const std::vector<engine::PointGroup>& groups,
                     engine::MergeMode mode, const std::optional<std::vector<double>>& weights) {
    const auto& attributes = source.attributes();
    // The result gets a column `n` of its own, so a source that has one is refused before any work
    // is done.
    if (attributes.index_of("n")) raise_invalid("coords already have a column 'n'");
    const std::size_t n = points.size();
    // A row outside all groups counts as one sample; the first row of a group gets the group's
    // size.
    std::vector<std::uint64_t> count(n, 1);
    std::vector<unsigned char> away(n, 0);
    // Marks all members but the first for removal. With five points and one group of rows 1, 3 and
    // 4, `count` becomes 1, 3, 1, 1, 1 and rows 3 and 4 are marked; the kept rows are then 0, 1, 2
    // with counts 1, 3, 1.
    for (const auto& g : groups) {
        count[g.front()] = g.size();
        for (std::size_t m = 1; m < g.size(); ++m) away[g[m]] = 1;
    }
    std::vector<std::int64_t> kept;
    std::vector<std::uint64_t> kept_count;
    std::vector<core::Vec3> kept_points;
    for (std::size_t i = 0; i < n; ++i)
        if (!away[i]) {
            kept.push_back(static_cast<std::int64_t>(i));
            kept_count.push_back(count[i]);
            kept_points.push_back(points[i]);
        }
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> arrays;
    // Appends to `fields` and `arrays` together, so that they stay parallel. The type and null
    // count are read before the column is moved away, and a field is declared nullable only when
    // its column holds nulls.
    auto add = [&](const std::string& name, columnar::ArrayPtr column) {
        fields.emplace_back(name, column->type, column->null_count > 0);
        arrays.push_back(std::move(column));
    };
    for (std::size_t c = 0; c < attributes.num_columns(); ++c) {
        const std::string& name = attributes.field(c).name;
        const columnar::ArrayPtr& column = attributes.column(c);
        // A text cannot be averaged or compared by size here, so the value of the group's first
        // sample is kept in every mode.
        if (!columnar::is_numeric(column->type.id)) {
            add(name, columnar::take(*column, kept));
            continue;
        }
        // Merging works on doubles, so an integer column comes back as floating point, even with
        // `first` or `max`.
        const columnar::ArrayPtr as_f64 = columnar::cast(column, columnar::float64());
        std::vector<double> values(static_cast<std::size_t>(as_f64->length));
        const double* raw = as_f64->values<double>();
        // Nulls become NaN because the merge sees plain numbers and no null flags; what is stored
        // beneath a null must not be read as a value.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = as_f64->is_null(static_cast<std::int64_t>(i)) ? std::numeric_limits<double>::quiet_NaN() : raw[i];
        std::vector<double> merged;
        try {
            merged = engine::merge_duplicate_groups(values, groups, mode, spatial_span_of(weights));
        } catch (const engine::EdaError& e) {
            // The engine is given bare values and cannot say which column failed, so the name is
            // added here.
            raise_invalid("column " + name + ": " + e.display());
        }
        add(name, nullable_float_column(merged));
    }
    // Added after the source columns, so it is the last column of the result.
    add("n", count_column(std::move(kept_count)));
    const auto rows = static_cast<std::int64_t>(kept.size());
    auto table = columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(std::move(fields)),
                                             std::move(arrays), rows);
    std::optional<core::PointSet> merged;
    try {
        merged.emplace(core::PointSet::make(std::move(kept_points), std::move(table)));
    } catch (const Error& e) {
        raise_invalid(e.display());
    }
    // The point set was made from coordinates and attributes alone, so its coordinate system and
    // length unit are carried over from the source. Without this the merged samples would lose
    // them.
    merged->crs = source.crs;
    merged->length_unit = source.length_unit;
    return new_point_set_object(std::move(*merged));
}

Ref duplicates_body(PyObject*, const Args& a) {
    const double tolerance = a.given(1) ? to_f64(a[1], "tolerance") : 0.0;
    const std::optional<std::string> merge = a.optional(2) ? std::optional(to_text(a[2], "merge")) : std::nullopt;
    PyObject* coords = a[0];
    PyObject* weights_arg = a.optional(3);
    // Points into the Python object passed as `coords`, which the caller keeps alive during the
    // call. It also records whether merging is possible, as only a `PointSet` has attributes to
    // merge.
    const core::PointSet* source = PointSetClass::is_instance(coords) ? &PointSetClass::value(coords) : nullptr;
    const Points points = source ? Points(source->coords().begin(), source->coords().end())
                                 : extract_finite_coordinates(coords);
    // Both outcomes start from the same groups: without `merge` they are only reported, with it
    // each becomes one sample.
    const auto groups = engine::group_close_points(points, tolerance);
    if (!merge) {
        // Weights that would have no effect are refused, not ignored, here and again below for the
        // modes `first` and `max`.
        if (weights_arg) raise_invalid("weights are only used with merge='mean'");
        return group_report(points, groups);
    }
    engine::MergeMode mode;
    if (*merge == "mean") mode = engine::MergeMode::Mean;
    else if (*merge == "first") mode = engine::MergeMode::First;
    else if (*merge == "max") mode = engine::MergeMode::Max;
    else raise_invalid("merge must be 'mean', 'first' or 'max'");
    if (!source) raise_invalid("merge needs a PointSet");
    std::optional<std::vector<double>> weights;
    if (weights_arg) {
        weights = extract_f64_per_row(coords, weights_arg, points.size(), "weights", PerRowUnit{true, std::nullopt});
        if (mode != engine::MergeMode::Mean) raise_invalid("weights are only used with merge='mean'");
    }
    return merged_point_set(*source, points, groups, mode, weights);
}

constexpr EntryDef duplicates_def{
    "duplicates(coords, *, tolerance=0.0, merge=None, weights=None)\n--\n\n"
    "Samples at most `tolerance` apart, grouped transitively and numbered by their first row,\n"
    "optionally merged into one sample per group.\n\n"
    "Parameters\n----------\n"
    "coords : PointSet, BlockModel or array_like of shape (n, 2) or (n, 3)\n    Sample locations.\n"
    "tolerance : float, default 0.0\n    The largest distance between duplicates; 0 groups samples at exactly\n"
    "    the same location.\n"
    "merge : {'mean', 'first', 'max'}, optional\n    Merge each group of a `PointSet` into its first sample.\n"
    "weights : array_like, float or str, optional\n    Weights of the mean, only with merge='mean'.\n\n"
    "Returns\n-------\n"
    "(Table, numpy.ndarray) or PointSet\n    Without `merge`: one row per group (`group`, `n`, `x`, `y`, `z` of\n"
    "    its first sample, `spread`) and each sample's group number (-1 for none). With `merge`: the\n"
    "    samples outside groups and one per group, numeric columns merged, other columns from the first\n"
    "    sample, and a column `n` counting the merged samples.",
    &duplicates_body};

// ---------------------------------------------------------------- correlation, paired bias, h-scatter

Ref correlation_body(PyObject*, const Args& a) {
    const std::string method_text = a.given(3) ? to_text(a[3], "method") : "pearson";
    std::optional<std::vector<std::string>> names;
    if (PyObject* c = a.optional(1)) {
        // Iterating a `str` would yield its characters as column names, so "AU" would ask for
        // columns "A" and "U".
        if (PyUnicode_Check(c)) raise_argument_error("columns", "Can't extract `str` to `Vec`");
        // A mapping or a table iterates over its keys, which are no list of the columns asked for.
        if (is_table_of_columns(c)) refuse_as_no_sequence(c, "columns");
        Ref it = Ref::steal(PyObject_GetIter(c));
        if (!it) raise_argument_error("columns", "'" + type_qualname(c) + "' object is not iterable");
        // From here on the list counts as given even if the iterable is empty. An empty list then
        // reads no columns, whereas leaving the argument out reads all that the container lists.
        names.emplace();
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) names->push_back(to_text(item.get(), "columns"));
        // `PyIter_Next` returns null both at the end and on failure; only the error indicator
        // tells them apart. Without this check a failing iterator would pass as a shorter list.
        if (PyErr_Occurred()) throw PythonErrorSet{};
    }
    engine::CorrelationMethod method;
    if (method_text == "pearson") method = engine::CorrelationMethod::Pearson;
    else if (method_text == "spearman") method = engine::CorrelationMethod::Spearman;
    else if (method_text == "covariance") method = engine::CorrelationMethod::Covariance;
    else raise_invalid("method must be 'pearson', 'spearman' or 'covariance'");
    PyObject* data = a[0];
    std::vector<std::vector<double>> columns;
    // Appends in the order of `list`, which becomes the order of rows and columns in the matrix.
    // Each column is read under its own name, so that a conversion error can point to it.
    auto read_named = [&](const std::vector<std::string>& list) {
        for (const auto& name : list) {
            Ref column = lookup_named_column(data, name, "columns", "data");
            columns.push_back(extract_f64_vector(column.get(), name));
        }
    };
    if (names) {
        read_named(*names);
    } else if (PyObject_HasAttrString(data, "attributes") || PyObject_HasAttrString(data, "column_names") ||
               PyObject_HasAttrString(data, "keys")) {
        read_named(list_container_columns(data, "data"));
    } else {
        // Data without named columns is read as a matrix of rows and turned around, as the engine
        // takes one vector per variable: three rows of two numbers become two columns of three. An
        // input without rows has no first row to measure, so it gives no columns.
        const RowMatrix rows = extract_f64_matrix(data, "data");
        const std::size_t k = rows.empty() ? 0 : rows.front().size();
        columns.assign(k, std::vector<double>(rows.size()));
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < k; ++c) columns[c][r] = rows[r][c];
    }
    std::optional<std::vector<double>> weights;
    if (PyObject* w = a.optional(2)) weights = read_values(data, w, "weights", "data");
    // A short, wide input asks for a matrix far larger than itself: refused before it is allocated.
    const double cells = static_cast<double>(columns.size()) * static_cast<double>(columns.size());
    // The product is formed in doubles, so a huge column count cannot wrap around to a small size
    // and slip past the check. For 10,000 columns it asks for 10,000 x 10,000 x 8 = 800,000,000
    // bytes.
    check_free_memory(cells * sizeof(double), "a correlation matrix of " + std::to_string(columns.size()) + " columns");
    auto m = engine::correlation_matrix(columns, spatial_span_of(weights), method);
    const auto k = static_cast<Py_ssize_t>(m.size);
    // The values lie in one flat vector, given to NumPy with the shape k by k.
    return numpy_from_f64(std::move(m.values), {k, k});
}

constexpr EntryDef correlation_def{
    "correlation(data, *, columns=None, weights=None, method=\"pearson\")\n--\n\n"
    "Correlation matrix of the columns of `data`, each pair over the rows without NaN.\n\n"
    "Parameters\n----------\n"
    "data : array_like of shape (n, d), PointSet, BlockModel, Table or dict\n    The variables.\n"
    "columns : sequence of str, optional\n    The columns to correlate, in order; default all.\n"
    "weights : array_like or str, optional\n    Declustering weights, or their column in `data`.\n"
    "method : {'pearson', 'spearman', 'covariance'}, default 'pearson'\n    Pearson correlation, rank\n"
    "    correlation of weighted mid-ranks, or the weighted population covariance.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    Symmetric (d, d) float64 array in column order.",
    &correlation_body};

// Fetches a column by subscript, which works for a dict as for a table. An ordinary failure is
// replaced by a message that names the column and hints at `values`, because `pairs` adds
// `value_a` and `value_b` only when called with it.
std::vector<double> get_pairs_column(PyObject* pairs, const char* name) {
    Ref item = Ref::steal(PyObject_GetItem(pairs, Ref::steal(PyUnicode_FromString(name)).get()));
    if (!item) {
        // Exceptions outside `Exception`, such as `KeyboardInterrupt`, do not mean that a column
        // is missing and are passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonErrorSet{};
        PyErr_Clear();
        raise_invalid(std::string("pairs need a '") + name + "' column; give pairs values");
    }
    return extract_f64_vector(item.get(), name);
}

// An upper bound on the bins of an integer `bins`, checked before their edges are allocated.
constexpr std::uint64_t kMaxBins = 100'000'000;

// A count of bins, or none for a value that is no whole number: an array of several numbers converts
// to no index (NumPy refuses in words of its own), and gives the edges.
std::optional<unsigned long long> bin_count(PyObject* bins) {
    // True and False have always been read as counts here.
    Ref index = try_whole_number(bins, "bins", Bools::Read);
    return index ? fitting_u64(index.get()) : std::nullopt;
}

// Turns a count into equal bins from 0 to the largest distance, or reads the edges as given. A
// count of 4 with a largest distance of 10 gives the five edges 0, 2.5, 5, 7.5 and 10.
std::vector<double> read_bin_edges(PyObject* bins, const std::vector<double>& distance) {
    if (const auto count = bin_count(bins)) {
        // Zero bins would divide by zero in the edge formula.
        if (*count == 0) raise_invalid("bins must be positive");
        if (*count > kMaxBins) raise_invalid("bins must be at most " + std::to_string(kMaxBins));
        double top = 0;
        // A NaN distance fails the comparison and so never becomes the top.
        for (double d : distance)
            if (d > top) top = d;
        // With no pairs, or only pairs at distance 0, the top would be 0 and all edges would
        // coincide; 1 gives bins of real width instead.
        if (!(top > 0)) top = 1;
        // One more edge than bins, as neighbouring bins share an edge.
        std::vector<double> edges(*count + 1);
        for (std::uint64_t i = 0; i <= *count; ++i)
            edges[i] = (static_cast<double>(i) * top) / static_cast<double>(*count);
        return edges;
    }
    return extract_f64_vector(bins, "bins");
}

Ref paired_bias_body(PyObject*, const Args& a) {
    const std::vector<double> distance = get_pairs_column(a[0], "distance");
    // The distances have to be read first, because a bin count is spread over their range.
    const std::vector<double> edges = read_bin_edges(a[1], distance);
    const std::vector<double> value_a = get_pairs_column(a[0], "value_a");
    const std::vector<double> value_b = get_pairs_column(a[0], "value_b");
    const auto rows = engine::paired_bias_by_bin(distance, value_a, value_b, edges);
    std::vector<double> from, to, mean_a, mean_b, bias;
    std::vector<std::uint64_t> n;
    // The records become one vector per column; each gets one entry per record, so that the rows
    // stay aligned.
    for (const auto& r : rows) {
        from.push_back(r.from);
        to.push_back(r.to);
        n.push_back(r.n);
        mean_a.push_back(r.mean_a);
        mean_b.push_back(r.mean_b);
        bias.push_back(r.bias);
    }
    Columns columns;
    columns.emplace_back("from", nullable_float_column(from));
    columns.emplace_back("to", nullable_float_column(to));
    columns.emplace_back("n", count_column(std::move(n)));
    columns.emplace_back("mean_a", nullable_float_column(mean_a));
    columns.emplace_back("mean_b", nullable_float_column(mean_b));
    columns.emplace_back("bias", nullable_float_column(bias));
    return new_table_object(columnar::RecordBatch::from_columns(columns));
}

constexpr EntryDef paired_bias_def{
    "paired_bias(pairs, bins)\n--\n\n"
    "Mean of paired values and their relative bias per bin of pairing distance.\n\n"
    "Parameters\n----------\n"
    "pairs : Table, dict or data frame\n    Columns `distance`, `value_a` and `value_b`, such as the result of\n"
    "    `pairs` with `values`.\n"
    "bins : int or sequence of float\n    A number of equal bins from 0 to the largest distance, or the bin edges.\n\n"
    "Returns\n-------\n"
    "Table\n    One row per bin: `from`, `to`, `n`, `mean_a`, `mean_b` and `bias` (`mean_b` / `mean_a` - 1);\n"
    "    null where a bin is empty or the bias is not finite.",
    &paired_bias_body};

Ref h_scatter_body(PyObject*, const Args& a) {
    const double lag = to_f64(a[2], "lag");
    const double tolerance = to_f64(a[3], "tolerance");
    const std::optional<double> azimuth =
        a.optional(4) ? std::optional<double>(to_f64(a[4], "azimuth")) : std::nullopt;
    // The angles have defaults of their own, but they reach the pairing only together with an
    // azimuth.
    const double dip = a.given(5) ? to_f64(a[5], "dip") : 0.0;
    const double angle_tolerance = a.given(6) ? to_f64(a[6], "angle_tolerance") : 22.5;
    // Without an azimuth the cone is not used, but its angles are refused as with one: a value that
    // names no cone is no default.
    if (!azimuth) engine::check_pair_direction(engine::PairDirection{0.0, dip, angle_tolerance});
    PyObject* coords = a[0];
    std::optional<std::vector<double>> other;
    if (PyObject* o = a.optional(7)) other = read_values(coords, o, "other");
    const Points points = extract_finite_coordinates(coords);
    const std::vector<double> values = read_values(coords, a[1], "values");
    // Stays empty without an azimuth, which the engine takes as pairs in any direction, each
    // counted from both ends.
    std::optional<engine::PairDirection> direction;
    if (azimuth) direction = engine::PairDirection{*azimuth, dip, angle_tolerance};
    // A view of `other`, which must stay alive until the pairs are built. Left empty, it makes the
    // tails come from `values`.
    std::optional<std::span<const double>> tails;
    if (other) tails = std::span<const double>(*other);
    auto h = engine::h_scatter_pairs(points, values, tails, lag, tolerance, direction);
    // The length is taken before `h.head` is moved out below, since a moved-from vector no longer
    // tells its size. Head and tail belong together entry by entry, so one length serves both.
    const auto m = static_cast<Py_ssize_t>(h.head.size());
    Ref head = numpy_from_f64(std::move(h.head), {m});
    Ref tail = numpy_from_f64(std::move(h.tail), {m});
    Ref r = check(PyFloat_FromDouble(h.r));
    return check(PyTuple_Pack(3, head.get(), tail.get(), r.get()));
}

constexpr EntryDef h_scatter_def{
    "h_scatter(coords, values, lag, tolerance, *, azimuth=None, dip=0.0, angle_tolerance=22.5, other=None)\n--\n\n"
    "Head and tail values of the pairs `lag` +- `tolerance` apart, and their correlation.\n\n"
    "Parameters\n----------\n"
    "coords : PointSet, BlockModel or array_like of shape (n, 2) or (n, 3)\n    Sample locations.\n"
    "values : array_like or str\n    Head values, or their column in `coords`.\n"
    "lag, tolerance : float\n    The separation band.\n"
    "azimuth : float, optional\n    Orient the pairs from tail to head within `angle_tolerance` degrees of\n"
    "    (`azimuth`, `dip`); without it every pair counts from both ends.\n"
    "dip : float, default 0.0\n    Degrees downward from the horizontal.\n"
    "angle_tolerance : float, default 22.5\n    Degrees.\n"
    "other : array_like or str, optional\n    Tail values; by default the tails come from `values`.\n\n"
    "Returns\n-------\n"
    "(numpy.ndarray, numpy.ndarray, float)\n    Heads, tails and their correlation (NaN with fewer than two pairs).",
    &h_scatter_body};

// The accessors below find their entry by its index here, so the order is part of their contract:
// a new entry goes at the end, or the indices must be changed too. The array has no closing null
// entry and cannot serve as a module's method table.
PyMethodDef defs[] = {
    method_def<pairs_def>("pairs"),           method_def<paired_bias_def>("paired_bias"),
    method_def<duplicates_def>("duplicates"), method_def<swath_def>("swath"),
    method_def<contact_def>("contact"),       method_def<h_scatter_def>("h_scatter"),
    method_def<correlation_def>("correlation"),
};

}  // namespace

// Returns a pointer into the static array, which stays valid for the life of the process, as a
// Python function object made from it requires. The same holds for the accessors below.
PyMethodDef* pairs_function() { return &defs[0]; }
PyMethodDef* paired_bias_function() { return &defs[1]; }
PyMethodDef* duplicates_function() { return &defs[2]; }
PyMethodDef* swath_function() { return &defs[3]; }
PyMethodDef* contact_function() { return &defs[4]; }
PyMethodDef* h_scatter_function() { return &defs[5]; }
PyMethodDef* correlation_function() { return &defs[6]; }

}  // namespace orvanta::py::eda
