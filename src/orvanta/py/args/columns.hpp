#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// One category or domain label.
struct Label {
    enum class Kind { Missing, Bool, Int, Float, Text };
    Kind kind = Kind::Missing;
    bool b = false;
    std::int64_t i = 0;
    double f = 0.0;
    std::string text;

    bool missing() const { return kind == Kind::Missing; }
    // true/false, decimal integers, shortest float text, text as it is; none for a missing label.
    std::optional<std::string> text_form() const;
    // Compact JSON text: a text label is quoted, so "1" and 1 differ while 1 and 1.0 agree.
    std::string json_key() const;
};

// Whether `obj` is of a kind a label can be: None, a text, a boolean or a number (an integer, or an
// object with a float form). A period, an interval or a time of day is not, though its text looks like
// a label; every label reader refuses it by this one rule.
bool is_label_kind(PyObject* obj);
// The refusal of a label read for the argument `name`: InvalidInput "argument '{name}': labels must be
// strings, finite numbers or booleans, not {value}". Its own type, so that a reader that says its
// other failures in its own words lets it through.
struct LabelRefusal : OrvantaRaise {};
[[noreturn]] void refuse_label(PyObject* obj, std::string_view name);

// Without a name, a refusal is "labels must be strings, finite numbers or booleans, not {value}";
// with one, refuse_label's.
Label extract_label(PyObject* obj, std::string_view name = {});
std::optional<std::string> extract_label_text(PyObject* obj, std::string_view name = {});
// A label that must be there: a missing one (None, NaN) is refused as refuse_label refuses a value that
// is no label.
Label extract_present_label(PyObject* obj, std::string_view name);
// The one label rule for readers that take the labels whole (sorting them with NumPy): every item must
// be a label by extract_label's rule, or is refused as refuse_label refuses it; a NumPy array of
// booleans, whole numbers or texts is one without looking at its items, one of floats when it holds
// no infinity. Missing items are left to the reader.
void check_label_items(PyObject* obj, std::string_view name);
std::vector<std::optional<std::string>> extract_label_sequence(PyObject* obj, std::string_view name);
// The same reading, kept as the distinct texts in order of first appearance and one index per item
// (none for a missing label), so long columns of few labels are not held as one text per item.
struct CodedLabels {
    std::vector<std::string> distinct;
    std::vector<std::optional<std::uint32_t>> rows;
};
CodedLabels extract_coded_label_sequence(PyObject* obj, std::string_view name);

// Distinct labels numbered in order of first appearance.
struct DomainCodes {
    std::vector<std::uint32_t> codes;  // one per sample
    std::vector<Label> labels;         // by code
};
// How a `domains` value that is one label (a text, or a value that cannot be iterated) is read: as
// the label of every one of the n items, or refused as "domains must be a sequence of labels".
enum class OneLabel { Refused, ForEveryItem };
DomainCodes encode_domain_labels(PyObject* values, std::size_t n, OneLabel one, std::string_view name = "domains");
// `one` applies to `domains`; the values of `domain_column` are always one label per item.
// `container_name` is the argument `data` came from, as for lookup_named_column.
DomainCodes resolve_domains_argument(PyObject* data, PyObject* domains, PyObject* domain_column,
                                     std::size_t n, OneLabel one, std::string_view container_name = {});

struct HoleIds {
    std::vector<std::string> ids;
    std::vector<std::uint32_t> codes;  // equal ids share a code, numbered by first appearance
};
// Masked arrays, complex numbers, dates and bytes are refused by the rule of check_real_numbers,
// naming `name`.
std::optional<HoleIds> extract_hole_ids(PyObject* holes, std::size_t n, std::string_view name = "holes");
// The same reading, as the distinct ids (by first appearance) and each item's code.
struct InternedLabels {
    std::vector<std::string> names;
    std::vector<std::uint32_t> codes;
};
std::optional<InternedLabels> intern_text_labels(PyObject* holes, std::size_t n,
                                                std::string_view name = "holes");

// The column names of a container given as the argument `name`; a name that is no text is refused.
std::vector<std::string> list_container_columns(PyObject* container, std::string_view name);
// `container_name` is the argument the container came from: a given container that holds no columns
// is then refused by that name (InvalidInput "{container_name} must be a container of columns to
// look up {column} in, not '{type}'"), not as a fault of the column argument.
Ref lookup_named_column(PyObject* container, std::string_view column, std::string_view name,
                        std::string_view container_name = {});
Ref resolve_column_argument(PyObject* container, PyObject* value, std::string_view name,
                            std::string_view container_name = {});
// `first_name` and `second_name` are the arguments the two containers came from.
std::pair<Ref, Ref> extract_column_or_pair(PyObject* first, PyObject* second, PyObject* value,
                                           std::string_view name, std::string_view first_name = {},
                                           std::string_view second_name = {});


// Python str() of an object, or a placeholder naming its type when that fails (a text that cannot
// be encoded raises). With `unreadable`, that text stands for a str() that fails in any way.
std::string str_of(PyObject* obj, const char* unreadable = nullptr);

// Category codes given as values or as a column of `container`: whole numbers >= 0, else
// InvalidInput "categories must be non-negative integers".
std::vector<std::uint64_t> extract_category_codes(PyObject* container, PyObject* categories);

}  // namespace orvanta::py
