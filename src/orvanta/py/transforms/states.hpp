#pragma once

// The `to_json` records of the transform classes: one writer and one reader per class value, and the
// two methods every class shares. The readers throw the record layer's errors and refuse a value
// the transforms could not use with the message of the check that would have refused it.

#include <Python.h>

#include <string>
#include <type_traits>

#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/transforms/box_cox.hpp"
#include "orvanta/py/transforms/declustering.hpp"
#include "orvanta/py/transforms/hermite.hpp"
#include "orvanta/py/transforms/imputer.hpp"
#include "orvanta/py/transforms/kernel_density.hpp"
#include "orvanta/py/transforms/linear.hpp"
#include "orvanta/py/transforms/mixture.hpp"
#include "orvanta/py/transforms/normal_score.hpp"
#include "orvanta/py/transforms/ppmt.hpp"
#include "orvanta/py/transforms/stepwise.hpp"
#include "orvanta/transforms/forms.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

namespace orvanta::py::tf {

void write_state(const NormalScoreValue& s, json::Writer& w);
void write_state(const HermiteValue& s, json::Writer& w);
void write_state(const BoxCoxValue& s, json::Writer& w);
void write_state(const DeclusteringValue& s, json::Writer& w);
void write_state(const KernelDensityValue& s, json::Writer& w);
void write_state(const GaussianMixtureValue& s, json::Writer& w);
void write_state(const PcaValue& s, json::Writer& w);
void write_state(const MafValue& s, json::Writer& w);
void write_state(const PpmtValue& s, json::Writer& w);
void write_state(const ImputerValue& s, json::Writer& w);
void write_state(const StepwiseValue& s, json::Writer& w);
void write_state(const transforms::TrendModel& s, json::Writer& w);
void write_state(const transforms::UniformConditioning& s, json::Writer& w);

// Each reads the whole saved object (envelope keys are skipped as unknown members).
void read_state(const json::Value& v, NormalScoreValue& s);
void read_state(const json::Value& v, HermiteValue& s);
void read_state(const json::Value& v, BoxCoxValue& s);
void read_state(const json::Value& v, DeclusteringValue& s);
void read_state(const json::Value& v, KernelDensityValue& s);
void read_state(const json::Value& v, GaussianMixtureValue& s);
void read_state(const json::Value& v, PcaValue& s);
void read_state(const json::Value& v, MafValue& s);
void read_state(const json::Value& v, PpmtValue& s);
void read_state(const json::Value& v, ImputerValue& s);
void read_state(const json::Value& v, StepwiseValue& s);
void read_state(const json::Value& v, transforms::TrendModel& s);
void read_state(const json::Value& v, transforms::UniformConditioning& s);

// The class's text: its state record behind "type" (the class name) and "format".
template <class C>
std::string state_json(PyObject* self) {
    if constexpr (requires { C::borrow(self); }) {
        BorrowState::Shared hold(C::borrow(self));
        return serialize_model_json(C::name, C::value(self),
                                    [](const typename C::Value& v, json::Writer& w) { write_state(v, w); });
    } else {
        return serialize_model_json(C::name, C::value(self),
                                    [](const typename C::Value& v, json::Writer& w) { write_state(v, w); });
    }
}

// The class's value read from its text.
template <class C>
typename C::Value parse_model_json_envelope_then(std::string_view text) {
    const json::Value root = parse_model_json_envelope(text, C::name);
    typename C::Value v{};
    read_state(root, v);
    return v;
}

template <class C>
Ref to_json_method(PyObject* self, const Args&) {
    return host_text(state_json<C>(self));
}

// A new object of the class itself, also when called through a subclass.
template <class C>
Ref from_json_method(PyObject*, const Args& a) {
    // The text is read where Python holds it: a fitted state can be large.
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_Check(a[0]) ? PyUnicode_AsUTF8AndSize(a[0], &n) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        to_text(a[0], "text");  // raises the argument's own error
    }
    return C::new_object(parse_model_json_envelope_then<C>(std::string_view(utf8, static_cast<std::size_t>(n))));
}

template <class C>
inline constexpr EntryDef kToJsonDef{"to_json($self)\n--\n\nJSON of the parameters and, once fitted, the fitted state.",
                                     &to_json_method<C>};
template <class C>
inline constexpr EntryDef kFromJsonDef{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.",
    &from_json_method<C>};

// The two method table entries of a transform class.
template <class C>
constexpr PyMethodDef to_json_entry() {
    return method_def<kToJsonDef<C>>("to_json");
}
template <class C>
constexpr PyMethodDef from_json_entry() {
    return method_def<kFromJsonDef<C>>("from_json", METH_STATIC);
}

}  // namespace orvanta::py::tf
