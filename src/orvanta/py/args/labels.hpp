#pragma once

// Domain and category labels as JSON scalars, read from and written to host values.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// One domain label as a JSON scalar: None or NaN missing (null), bool, int, float (integral floats
// below 9e15 become integers) or text. Anything else, infinities included, fails with `prefix`
// followed by the value's str().
json::Value to_label(PyObject* o, const char* prefix);
// The host value of a label: None, bool, int, float or str.
Ref label_to_host(const json::Value& label);
// A fitted domain label as a host value; an unsigned integer beyond the signed range becomes a
// float, and a value that is no label (null, an array) is refused.
Ref domain_label_to_py(const json::Value& label);
// A label's text in messages: its JSON text.
std::string label_text(const json::Value& label);

// A read label as a JSON scalar.
json::Value label_json(const Label& l);

// Labels given to a fitted object, matched to its fitted domains: the fitted domain code of each of
// n items (absent for a label the fit did not see), or nothing when neither side has domains;
// `method` names the caller in the messages.
std::optional<std::vector<std::optional<std::uint32_t>>> match_predict_domains(
    PyObject* labels, const std::optional<std::vector<json::Value>>& fitted, std::size_t n, const char* method);

}  // namespace orvanta::py
