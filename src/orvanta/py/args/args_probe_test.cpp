// A module used only by the Python tests to drive the argument readers directly, for the readers
// whose Python callers come with later areas.
#include <Python.h>

#include <string>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/elements.hpp"
#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/args/gathers.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/shaped.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py {

// The probe has no container classes.
bool container_points(PyObject*, Points&) { return false; }

namespace {

// The length is passed explicitly, so a text with an embedded NUL keeps its full length; the bytes
// are decoded as UTF-8.
Ref text(const std::string& s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
// An absent text becomes None, while an empty one stays an empty str, so a test can tell the two
// apart.
Ref opt_text(const std::optional<std::string>& s) { return s ? text(*s) : Ref::borrow(Py_None); }
Ref f64(double v) { return check(PyFloat_FromDouble(v)); }
Ref u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// Shared by the bodies below for their list results: `make` turns one item into a Python object,
// order is kept, and an empty vector gives an empty list, not None.
template <class T, class F>
Ref list_of(const std::vector<T>& items, F&& make) {
    Ref out = check(PyList_New(0));
    for (const auto& x : items) {
        Ref item = make(x);
        // PyList_Append takes a reference of its own, so `item` still owns and drops its own at
        // the end of each pass.
        check_status(PyList_Append(out.get(), item.get()));
    }
    return out;
}

Ref floats(const std::vector<double>& v) { return list_of(v, f64); }
Ref points(const Points& pts) {
    return list_of(pts, [](const Point3& p) {
        // The three named Refs keep the floats alive until PyTuple_Pack has taken its own
        // references.
        Ref x = f64(p[0]), y = f64(p[1]), z = f64(p[2]);
        return check(PyTuple_Pack(3, x.get(), y.get(), z.get()));
    });
}
// N comes from the row type, so rows of two numbers give 2-tuples and rows of three give 3-tuples.
template <std::size_t N>
Ref tuples(const std::vector<std::array<double, N>>& rows) {
    return list_of(rows, [](const std::array<double, N>& r) {
        Ref t = check(PyTuple_New(N));
        // PyTuple_SetItem steals the reference it is given, hence release(); keeping ownership
        // here would drop each float twice.
        for (std::size_t i = 0; i < N; ++i) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), f64(r[i]).release());
        return t;
    });
}
// Gives a pair of kind name and text form, with None where the label has no text form.
Ref label(const Label& l) {
    static const char* kinds[] = {"missing", "bool", "int", "float", "text"};
    // The enumerator's number indexes the table, so the names must stay in the order of the label
    // kinds, and a new kind needs a name here.
    Ref k = text(kinds[static_cast<int>(l.kind)]);
    Ref t = opt_text(l.text_form());
    return check(PyTuple_Pack(2, k.get(), t.get()));
}
Ref index_list(const std::vector<std::size_t>& v) { return list_of(v, [](std::size_t i) { return u64(i); }); }

// Indices are read as float64 and then cut to whole numbers, so 2.0 becomes 2. The cast is defined
// only for values that size_t can hold, which is up to the calling test.
std::vector<std::size_t> py_indices(PyObject* obj) {
    std::vector<std::size_t> out;
    for (double v : extract_f64_vector(obj, "indices")) out.push_back(static_cast<std::size_t>(v));
    return out;
}

// The reader is told the name "unit" whatever the text stands for; the same_crs op sends its text
// through here too.
std::optional<std::string> arg_text(PyObject* o) { return optional_text_arg(o, "unit"); }

// Any mode other than "finite" and "target" takes the plain reader; unlike the op-driven bodies,
// this one raises no error for an unknown mode.
Ref coords_body(PyObject*, const Args& a) {
    const std::string mode = text_arg(a[1], "mode");
    if (mode == "finite") return points(extract_finite_coordinates(a[0]));
    if (mode == "target") return points(extract_target_coordinates(a[0]));
    return points(coordinates_from_object(a[0]));
}

// The points are read first because their count is handed to the hole and domain readers along
// with the labels.
Ref drop_duplicates_body(PyObject*, const Args& a) {
    Points pts = coordinates_from_object(a[0]);
    auto holes = extract_hole_ids(a.optional(1), pts.size());
    std::optional<DomainCodes> domains;
    if (a.optional(2)) domains = encode_domain_labels(a[2], pts.size(), OneLabel::Refused);
    // A null pointer stands for "not given". The pointers reach into `holes` and `domains`, which
    // live until the call is over. Holes are compared by their ids, domains by their codes.
    return index_list(drop_duplicate_locations(pts, holes ? &holes->ids : nullptr, domains ? &domains->codes : nullptr));
}

// `op` picks the reader, `x` is its input and the third argument is the name passed on to it. The
// fourth argument is read only by check_rows, as an integer, and by xyz, as a float.
Ref numeric_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    PyObject* x = a[1];
    const std::string name = a.optional(2) ? text_arg(a[2], "name") : "values";
    if (op == "vector") return floats(extract_f64_vector(x, name));
    if (op == "finite") return floats(extract_finite_f64_vector(x, name));
    if (op == "optional_finite") {
        auto v = extract_optional_finite_f64_vector(x, name);
        // None is kept apart from an empty vector, which comes back as an empty list.
        return v ? floats(*v) : Ref::borrow(Py_None);
    }
    if (op == "matrix") return rows_to_numpy_matrix_from_vec(extract_f64_matrix(x, name));
    if (op == "check_rows") {
        long k = PyLong_AsLong(a[3]);
        // The data are read under the fixed name "data"; a name given by the test has no effect in
        // this branch.
        return rows_to_numpy_matrix_from_slice(check_data_rows(extract_f64_matrix(x, "data"), static_cast<std::size_t>(k)));
    }
    if (op == "xyz") {
        auto t = extend_to_xyz(extract_f64_vector(x, name), PyFloat_AsDouble(a[3]), name);
        return floats({t[0], t[1], t[2]});
    }
    if (op == "counts") {
        std::vector<std::uint64_t> c;
        // Counts pass through float64 before the cast, so a fraction is cut off (3.7 becomes 3)
        // and whole numbers are exact only up to 2^53.
        for (double v : extract_f64_vector(x, name)) c.push_back(static_cast<std::uint64_t>(v));
        auto t = extend_to_grid_counts(c, name);
        // list_of takes vectors only, so the fixed-size result is copied into one.
        return list_of(std::vector<std::uint64_t>(t.begin(), t.end()), u64);
    }
    if (op == "u32") {
        auto v = floats_to_u32_indices(extract_f64_vector(x, name));
        return list_of(v, [](std::uint32_t i) { return u64(i); });
    }
    if (op == "columns") {
        std::vector<std::vector<double>> cols;
        Ref it = check(PyObject_GetIter(x));
        while (Ref c = Ref::steal(PyIter_Next(it.get()))) cols.push_back(extract_f64_vector(c.get(), name));
        // PyIter_Next returns null both at the end and on an error; only the pending exception
        // tells them apart. Without this test a failing iterator would look like a shorter input.
        if (PyErr_Occurred()) throw PythonErrorSet{};
        // The first column's length stands for all of them: two columns of three values pass 2 and
        // 3, and no columns pass 0 and 0.
        const std::size_t m = cols.empty() ? 0 : cols.front().size();
        return columns_to_numpy_matrix(cols, cols.size(), m);
    }
    // No return follows, so the function relies on raise_invalid leaving by an exception; the
    // other op-driven bodies end the same way.
    raise_invalid("unknown op");
}

// Reads `value` against `n` rows, with an optional table in the first place, and returns the
// resulting floats.
Ref per_row_body(PyObject*, const Args& a) {
    PerRowUnit rule;
    // Three cases: no unit leaves the rule at its defaults, the word "carried" sets the flag, and
    // any other text becomes the data unit. "carried" itself can therefore not be tested as a unit
    // name.
    if (a.optional(4)) {
        const std::string u = text_arg(a[4], "unit");
        if (u == "carried") rule.carried = true;
        else rule.data_unit = u;
    }
    return floats(extract_f64_per_row(a.optional(0), a[1], static_cast<std::size_t>(PyLong_AsLong(a[2])),
                                      text_arg(a[3], "name"), rule));
}

Ref labels_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    if (op == "label") return label(extract_label(a[1]));
    if (op == "text") return opt_text(extract_label_text(a[1]));
    // Items may lack a text, so opt_text shows those as None instead of dropping them, and
    // positions stay aligned with the input.
    if (op == "sequence") return list_of(extract_label_sequence(a[1], "names"), opt_text);
    // The item readers take one object at a time; read_iterable walks the input and gathers their
    // results, here and in the two ops below.
    if (op == "category")
        return list_of(read_iterable(a[1], [](PyObject* x) { return read_category_name(x, "names"); }), text);
    if (op == "domain_items")
        return list_of(read_iterable(a[1], [](PyObject* x) { return read_domain_label_item(x, "domains"); }), label);
    if (op == "group_items")
        return list_of(read_iterable(a[1], [](PyObject* x) { return read_group_label_item(x, "groups"); }), label);
    raise_invalid("unknown op");
}

// What the arguments after `op` mean depends on the op: the third is a column name for lookup, an
// item count for holes, and for the domains ops one of three optional inputs placed before the
// count.
Ref columns_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    if (op == "lookup") return lookup_named_column(a.optional(1), text_arg(a[2], "column"), "weights");
    if (op == "resolve") return resolve_column_argument(a.optional(1), a[2], "weights");
    if (op == "pair") {
        // The last two Python arguments trade places here: a[3] goes in ahead of a[2].
        auto [x, y] = extract_column_or_pair(a.optional(1), a.optional(3), a[2], "values");
        return check(PyTuple_Pack(2, x.get(), y.get()));
    }
    if (op == "list") return list_of(list_container_columns(a[1], "data"), text);
    if (op == "holes") {
        auto h = extract_hole_ids(a.optional(1), static_cast<std::size_t>(PyLong_AsLong(a[2])));
        // None means that there are no hole ids at all; otherwise the ids and their codes come
        // back as a pair of lists.
        if (!h) return Ref::borrow(Py_None);
        Ref ids = list_of(h->ids, text);
        Ref codes = list_of(h->codes, [](std::uint32_t c) { return u64(c); });
        return check(PyTuple_Pack(2, ids.get(), codes.get()));
    }
    // Both ops share this branch and differ only in the rule for a lone label: "domains" has it
    // refused, "domains_one" has it stand for every item.
    if (op == "domains" || op == "domains_one") {
        auto d = resolve_domains_argument(a.optional(1), a.optional(2), a.optional(3),
                                          static_cast<std::size_t>(PyLong_AsLong(a[4])),
                                          op == "domains" ? OneLabel::Refused : OneLabel::ForEveryItem);
        Ref codes = list_of(d.codes, [](std::uint32_t c) { return u64(c); });
        Ref labels = list_of(d.labels, label);
        return check(PyTuple_Pack(2, codes.get(), labels.get()));
    }
    raise_invalid("unknown op");
}

// Shows which alternative was chosen as well as its content: 2 read as a single number gives
// One(2.0), a list gives Each([1.0, 2.0]).
Ref enum_repr(const PerAxis& p) {
    // The temporary Ref from f64 lives until the end of the full expression, so the float is still
    // alive while it is formatted.
    if (auto* one = std::get_if<double>(&p.value)) return check(PyUnicode_FromFormat("One(%R)", f64(*one).get()));
    Ref l = floats(std::get<std::vector<double>>(p.value));
    return check(PyUnicode_FromFormat("Each(%R)", l.get()));
}

// The number 5 gives Number(5.0) and the text "5" gives Text('5'), so a test can see that a text
// was kept unparsed.
Ref quantity_repr(const Quantity& q) {
    if (auto* v = std::get_if<double>(&q.value)) return check(PyUnicode_FromFormat("Number(%R)", f64(*v).get()));
    return check(PyUnicode_FromFormat("Text(%R)", text(std::get<std::string>(q.value)).get()));
}

// Each op runs one reader and returns a str naming the variant alternative it chose, which lets
// tests compare native results without Python classes for them. Only float_pair returns a list of
// floats.
Ref enums_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    PyObject* x = a[1];
    if (op == "PerAxis") return enum_repr(extract_per_axis(x, "value"));
    if (op == "Limit") {
        Limit l = extract_limit(x, "value");
        if (auto* v = std::get_if<double>(&l.value)) return check(PyUnicode_FromFormat("Fixed(%R)", f64(*v).get()));
        auto& b = std::get<std::array<double, 2>>(l.value);
        return check(PyUnicode_FromFormat("Between(%R, %R)", f64(b[0]).get(), f64(b[1]).get()));
    }
    if (op == "Closed") {
        Closed c = extract_closed(x, "value");
        if (auto* v = std::get_if<bool>(&c.value)) return check(PyUnicode_FromFormat("All(%s)", *v ? "True" : "False"));
        Ref l = list_of(std::get<std::vector<bool>>(c.value), [](bool b) { return Ref::borrow(b ? Py_True : Py_False); });
        return check(PyUnicode_FromFormat("Each(%R)", l.get()));
    }
    if (op == "Snap") {
        Snap s = extract_snap(x, "value");
        if (auto* v = std::get_if<bool>(&s.value)) return check(PyUnicode_FromFormat("Flag(%s)", *v ? "True" : "False"));
        Ref inner = enum_repr(std::get<PerAxis>(s.value));
        // %U inserts the inner text as it is, giving Step(One(2.0)); %R would put quotes around
        // it.
        return check(PyUnicode_FromFormat("Step(%U)", inner.get()));
    }
    if (op == "Buffer") {
        Buffer b = extract_buffer(x, "value");
        if (auto* q = std::get_if<Quantity>(&b.value)) return check(PyUnicode_FromFormat("One(%U)", quantity_repr(*q).get()));
        Ref l = list_of(std::get<std::vector<Quantity>>(b.value), quantity_repr);
        // The list holds str objects and is shown with %R, so its items are quoted, as in
        // Each(['Number(5.0)']), whereas a lone quantity gives One(Number(5.0)).
        return check(PyUnicode_FromFormat("Each(%R)", l.get()));
    }
    if (op == "float_pair") {
        // Mimics a stored value: a text stays a text for decode_float_pair to interpret, and
        // anything else is turned into a float first.
        auto stored = [](PyObject* o) {
            std::string s;
            if (try_as_text(o, s)) return StoredFloat{s};
            return StoredFloat{PyFloat_AsDouble(o)};
        };
        // PyTuple_GetItem lends its references, so nothing is released here; `x` must be a tuple
        // of at least two items.
        auto p = decode_float_pair(stored(PyTuple_GetItem(x, 0)), stored(PyTuple_GetItem(x, 1)));
        return floats({p[0], p[1]});
    }
    raise_invalid("unknown op");
}

Ref read_quantity_tuple(const ReadQuantity& q) {
    Ref v = f64(q.value);
    Ref u = opt_text(q.unit);
    return check(PyTuple_Pack(2, v.get(), u.get()));
}

// The name is fixed to "cutoff" for all ops but size_entries, which names its two lists itself.
Ref args_probe_quantity_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    // The unit is read before the op is looked at, so even ops that do not use it need a third
    // argument that passes as an optional text.
    const auto unit = arg_text(a.optional(2));
    const std::string name = "cutoff";
    if (op == "extract") return quantity_repr(Quantity::extract(a[1], name));
    if (op == "value_and_unit") return read_quantity_tuple(quantity_value_and_unit(Quantity::extract(a[1], name), name));
    if (op == "in_unit") return f64(quantity_in_unit(Quantity::extract(a[1], name), unit, name));
    if (op == "extract_quantity") return read_quantity_tuple(extract_quantity(a[1], name));
    if (op == "extract_in_unit") return f64(extract_quantity_in_unit(a[1], unit, name));
    // This op and the next differ only in the rule for a lone value: here a text counts as a list
    // of one, there a number does.
    if (op == "list") return floats(extract_quantity_list_in_unit(a[1], unit, name, LoneValue::TextIsOne));
    if (op == "list_number_is_one")
        return floats(extract_quantity_list_in_unit(a[1], unit, name, LoneValue::NumberIsOne));
    if (op == "is_text") return Ref::borrow(is_quantity_text(a[1]) ? Py_True : Py_False);
    if (op == "size_entries") {
        // a[1]: sizes (None entries allowed), a[2] unused, a[3]: buffers
        std::vector<std::optional<Quantity>> sizes;
        // The callback fills `sizes` itself and returns 0 only to give read_iterable a value to
        // collect; that result is dropped.
        read_iterable(a[1], [&](PyObject* o) {
            // A None entry becomes an empty optional rather than being skipped, so later sizes
            // keep their positions.
            sizes.push_back(o == Py_None ? std::nullopt : std::optional<Quantity>(Quantity::extract(o, "sizes")));
            return 0;
        });
        auto buffers = read_iterable(a[3], [](PyObject* o) { return Quantity::extract(o, "buffers"); });
        return list_of(read_size_entries(sizes, buffers), read_quantity_tuple);
    }
    raise_invalid("unknown op");
}

// Reads the state columns once, then looks at them in the way `op` asks.
Ref state_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    auto columns = extract_state_columns(a[1]);
    // This op ends before the name is read, so it needs two arguments only. It reports whether
    // there were columns; the ops below dereference `columns` and so require input for which this
    // gives True.
    if (op == "read") return Ref::borrow(columns ? Py_True : Py_False);
    const std::string name = text_arg(a[2], "name");
    if (op == "column") {
        const StateColumn column = get_state_column(*columns, name);
        // The column is copied into a vector of optionals for list_of, and its missing entries
        // come out as None.
        return list_of(std::vector<std::optional<double>>(column.begin(), column.end()),
                       [](const std::optional<double>& v) { return v ? f64(*v) : Ref::borrow(Py_None); });
    }
    if (op == "float") return floats(get_state_float_column(*columns, name));
    if (op == "index") return list_of(get_state_index_column(*columns, name), u64);
    if (op == "drift") {
        auto cols = read_numbered_state_columns(*columns, StateFamily::Drift, static_cast<std::size_t>(PyLong_AsLong(a[3])));
        // Only the number of columns found is returned, not their values.
        return u64(cols.size());
    }
    raise_invalid("unknown op");
}

Ref shaped_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    // The rows are read as floats before the op is looked at. Their lengths are not compared here,
    // so rows of unequal length reach the reader under test unchanged.
    RowMatrix rows = read_iterable(a[1], [](PyObject* row) {
        return read_iterable(row, [](PyObject* v) { return PyFloat_AsDouble(v); });
    });
    if (op == "pairs") return tuples(rows_to_pairs(rows, "ratios"));
    if (op == "angles") return tuples(rows_to_angle_triples(rows));
    if (op == "polygon") return tuples(rows_to_polygon_points(rows));
    if (op == "soft") {
        // The rows are moved in, which is fine because this branch returns without touching them
        // again.
        auto soft = rows_to_soft_probabilities(std::move(rows), static_cast<std::size_t>(PyLong_AsLong(a[2])));
        // A row without probabilities is None, distinct from an empty row.
        return list_of(soft, [](const std::optional<std::vector<double>>& r) { return r ? floats(*r) : Ref::borrow(Py_None); });
    }
    if (op == "transpose") {
        auto cols = transpose_rows(rows, static_cast<std::size_t>(PyLong_AsLong(a[2])),
                                   static_cast<std::size_t>(PyLong_AsLong(a[3])));
        return list_of(cols, floats);
    }
    raise_invalid("unknown op");
}

Ref gather_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    if (op == "by_index") return floats(gather_by_index(py_indices(a[1]), extract_f64_vector(a[2], "values")));
    if (op == "kept") {
        std::vector<bool> flags;
        read_iterable(a[2], [&](PyObject* f) {
            // Truth decides, not type: 1, 2 and a non-empty text all set the flag, while 0 and
            // None clear it.
            flags.push_back(PyObject_IsTrue(f) == 1);
            return 0;
        });
        // The row count comes from the test and the flag count from the list, so a mismatch
        // between the two can be passed on purpose.
        return index_list(kept_row_indices(static_cast<std::size_t>(PyLong_AsLong(a[1])), flags.size(), flags));
    }
    raise_invalid("unknown op");
}

Ref elements_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    if (op == "nodata")
        return list_of(read_iterable(a[1], next_nodata_value), [](const std::variant<std::string, double>& v) {
            // The variant's alternative sets the Python type, so a nodata text and a nodata number
            // remain distinguishable.
            return std::holds_alternative<std::string>(v) ? text(std::get<std::string>(v)) : f64(std::get<double>(v));
        });
    if (op == "triangles")
        return list_of(collect_triangle_index_rows(a[1], "triangles"), [](const std::array<std::uint32_t, 3>& t) {
            Ref x = u64(t[0]), y = u64(t[1]), z = u64(t[2]);
            return check(PyTuple_Pack(3, x.get(), y.get(), z.get()));
        });
    // Gives a pair of lists: the units, None where there is none, and the columns as (name,
    // values) pairs.
    if (op == "model_columns") {
        auto mc = read_model_column_entries(a[1], a[2], static_cast<std::size_t>(PyLong_AsLong(a[3])));
        Ref units = list_of(mc.units, opt_text);
        Ref cols = list_of(mc.columns, [](const std::pair<std::string, std::vector<double>>& c) {
            Ref n = text(c.first);
            Ref v = floats(c.second);
            return check(PyTuple_Pack(2, n.get(), v.get()));
        });
        return check(PyTuple_Pack(2, units.get(), cols.get()));
    }
    if (op == "drift") {
        // The fields are filled by position, so reordering ColumnValuesRule would change what
        // these values mean. The last one, the kept rows, starts as null and is set two lines
        // down.
        ColumnValuesRule rule{"drift", true, true, static_cast<std::size_t>(PyLong_AsLong(a[3])), nullptr};
        std::vector<std::size_t> kept = py_indices(a[4]);
        // The rule holds only the address of `kept`, which must therefore outlive the reading
        // below; both are locals of this branch.
        rule.kept_rows = &kept;
        return list_of(read_iterable(a[2], [&](PyObject* e) { return read_column_values(a[1], e, rule); }), floats);
    }
    if (op == "soft") {
        // Unlike the drift rule, this one has its second field false and leaves the kept rows
        // null.
        ColumnValuesRule rule{"soft", false, true, static_cast<std::size_t>(PyLong_AsLong(a[3])), nullptr};
        return list_of(read_iterable(a[2], [&](PyObject* e) { return read_column_values(a[1], e, rule); }), floats);
    }
    raise_invalid("unknown op");
}

Ref units_body(PyObject*, const Args& a) {
    const std::string op = text_arg(a[0], "op");
    if (op == "carried") return opt_text(find_carried_unit(a[1], a.optional(2)));
    if (op == "cokriging") return wrap_cokriging_result_units(Ref::borrow(a[1]), arg_text(a.optional(2)));
    if (op == "wrap") return wrap_unit_array(Ref::borrow(a[1]), arg_text(a.optional(2)));
    if (op == "same_crs") {
        // The check has no result of its own: None tells the test that it passed, and a refusal
        // arrives as an exception.
        check_same_crs_as_object(arg_text(a.optional(2)), a[1], "points", "blocks");
        return Ref::borrow(Py_None);
    }
    if (op == "grade_tonnage") {
        // a: the table, b: (tonnage unit, grade unit, ratio columns)
        auto t = extract_attribute_table(a[1]);
        // `units` must be a tuple of three: the two units, each an optional text, then an iterable
        // of ratio column names.
        PyObject* units = a[2];
        std::vector<std::string> ratios;
        read_iterable(PyTuple_GetItem(units, 2), [&](PyObject* r) {
            ratios.push_back(text_arg(r, "ratio"));
            return 0;
        });
        return new_table_object(apply_grade_tonnage_units(t, optional_text_arg(PyTuple_GetItem(units, 0), "t"),
                                                          optional_text_arg(PyTuple_GetItem(units, 1), "g"), ratios));
    }
    if (op == "same_unit_and_crs") {
        // a: the other object, b: (own unit, own crs)
        check_same_length_unit_and_crs(optional_text_arg(PyTuple_GetItem(a[2], 0), "unit"),
                                       optional_text_arg(PyTuple_GetItem(a[2], 1), "crs"), a[1], "mesh vertices", "points");
        return Ref::borrow(Py_None);
    }
    // The unit is the second argument here, not the third as in the ops above.
    if (op == "length_unit") return opt_text(resolve_length_unit(arg_text(a.optional(1))));
    raise_invalid("unknown op");
}

// CPython splits off a docstring's first line as the signature when it starts with the function's
// own name and is followed by the "--" line, so each name here must match the one in `functions`.
// The definitions are constexpr because they serve as template arguments there.
constexpr EntryDef kCoords{"coords(obj, mode)\n--\n\n", &coords_body};
constexpr EntryDef kDrop{"drop_duplicates(coords, holes=None, domains=None)\n--\n\n", &drop_duplicates_body};
constexpr EntryDef kNumeric{"numeric(op, x, name=None, extra=None)\n--\n\n", &numeric_body};
constexpr EntryDef kPerRow{"per_row(data, value, n, name, unit=None)\n--\n\n", &per_row_body};
constexpr EntryDef kLabels{"labels(op, x)\n--\n\n", &labels_body};
constexpr EntryDef kColumns{"columns(op, a=None, b=None, c=None, d=None)\n--\n\n", &columns_body};
constexpr EntryDef kEnums{"enums(op, x)\n--\n\n", &enums_body};
constexpr EntryDef kArgsProbeQuantity{"quantity(op, x, unit=None, extra=None)\n--\n\n",
                                      &args_probe_quantity_body};
constexpr EntryDef kState{"state(op, columns, name=None, count=None)\n--\n\n", &state_body};
constexpr EntryDef kShaped{"shaped(op, rows, a=None, b=None)\n--\n\n", &shaped_body};
constexpr EntryDef kGather{"gather(op, a, b)\n--\n\n", &gather_body};
constexpr EntryDef kElements{"elements(op, a, b=None, c=None, d=None)\n--\n\n", &elements_body};
constexpr EntryDef kUnits{"units(op, a=None, b=None)\n--\n\n", &units_body};

// There is no null entry at the end because probe_exec walks the array by its size. Static storage
// matters too: a CPython function object keeps a pointer to its PyMethodDef.
PyMethodDef functions[] = {
    method_def<kCoords>("coords"),   method_def<kDrop>("drop_duplicates"),
    method_def<kNumeric>("numeric"), method_def<kPerRow>("per_row"),
    method_def<kLabels>("labels"),   method_def<kColumns>("columns"),
    method_def<kEnums>("enums"),     method_def<kArgsProbeQuantity>("quantity"),
    method_def<kState>("state"),     method_def<kShaped>("shaped"),
    method_def<kGather>("gather"),   method_def<kElements>("elements"),
    method_def<kUnits>("units"),
};

// Runs when the module is executed on import, called from C, so no exception may leave it; the
// work goes through run_entry, whose null result becomes the -1 that makes the import fail.
int probe_exec(PyObject* module) noexcept {
    PyObject* r = run_entry([&] {
        for (auto& f : functions) add_module_function(module, &f);
        register_units(module);
        // None serves only as the sign of success; its reference is dropped below.
        return Ref::borrow(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The zero entry ends the list for CPython.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
// The method table is null because probe_exec adds the functions. A size of 0 declares that the
// module has no per-module state; multi-phase initialisation does not accept a negative size.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_args_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvanta::py

// Returns the definition, not a finished module: CPython creates the module from it and then runs
// the exec slot. The name must be PyInit_ followed by the module name, hence the double underscore
// before "args".
extern "C" PyMODINIT_FUNC PyInit__args_probe(void) { return PyModuleDef_Init(&orvanta::py::def); }
