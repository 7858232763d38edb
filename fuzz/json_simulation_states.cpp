// The saved states of the simulators and simulation summaries, as `_from_state(meta, columns)` reads
// them. An input is the meta text, then optionally a zero byte and the columns as a JSON list of
// [name, [number or null, ...]] pairs (the texts "NaN", "inf" and "-inf" stand for those numbers);
// without the zero byte the columns are None. The text's "type" picks the class; any other type is
// handed to SGS, whose reader must refuse it. A restore may fail only with InvalidInput; what
// restores must save, and its saved form must restore to the same text and columns.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "record.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/persist/model_state.hpp"
#include "orvanta/py/simulation/multivariate_state.hpp"
#include "orvanta/py/simulation/plurigaussian.hpp"
#include "orvanta/py/simulation/quilting_state.hpp"
#include "orvanta/py/simulation/sgs_state.hpp"
#include "orvanta/py/simulation/sim_states.hpp"
#include "orvanta/py/simulation/sis.hpp"
#include "orvanta/py/simulation/snesim_state.hpp"
#include "orvanta/py/simulation/summary_state.hpp"

using namespace orvanta;
using orvanta::py::FittedColumn;
using orvanta::py::FittedColumns;
using orvanta::py::ModelState;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The harness's own column encoding; an input it cannot decode is skipped.
std::optional<std::optional<FittedColumns>> decode_columns(std::string_view text) {
    try {
        const json::Value v = json::parse(text);
        if (v.is_null()) return std::optional<FittedColumns>();
        if (!v.is_array()) return std::nullopt;
        FittedColumns out;
        for (const json::Value& pair : v.items()) {
            if (!pair.is_array() || pair.items().size() != 2 || !pair.items()[0].is_string() ||
                !pair.items()[1].is_array())
                return std::nullopt;
            FittedColumn c{pair.items()[0].as_string(), {}};
            for (const json::Value& x : pair.items()[1].items()) {
                if (x.is_null()) {
                    c.values.push_back(std::nullopt);
                } else if (x.is_number()) {
                    c.values.push_back(x.as_double());
                } else if (x.is_string() && (x.as_string() == "NaN" || x.as_string() == "inf" || x.as_string() == "-inf")) {
                    const double inf = HUGE_VAL;
                    c.values.push_back(x.as_string() == "NaN" ? std::nan("") : x.as_string() == "inf" ? inf : -inf);
                } else {
                    return std::nullopt;
                }
            }
            out.push_back(std::move(c));
        }
        return std::optional<FittedColumns>(std::move(out));
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string show_columns(const std::optional<FittedColumns>& columns) {
    if (!columns) return "None";
    std::string out;
    for (const auto& c : *columns) out += c.name + "(" + std::to_string(c.values.size()) + ") ";
    return out;
}

bool same_columns(const std::optional<FittedColumns>& a, const std::optional<FittedColumns>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const auto& x = (*a)[i];
        const auto& y = (*b)[i];
        if (x.name != y.name || x.values.size() != y.values.size()) return false;
        for (std::size_t j = 0; j < x.values.size(); ++j) {
            const std::optional<double> u = x.values[j], v = y.values[j];
            if (u.has_value() != v.has_value()) return false;
            // Bit for bit, so that NaN equals NaN and -0 differs from 0.
            if (u && std::memcmp(&*u, &*v, sizeof(double)) != 0) return false;
        }
    }
    return true;
}

// Runs `f`; true when it returned, false when it refused with InvalidInput. Anything else is a finding.
template <class F>
bool refused_only_as_invalid_input(F&& f, const char* step) {
    try {
        f();
        return true;
    } catch (const py::OrvantaRaise& e) {
        if (e.cls == ErrorClass::InvalidInput) return false;
        fail(std::string(step) + ": raised " + py::error_class_name(e.cls) + ": " + e.message);
    } catch (const Error& e) {
        if (e.error_class() == ErrorClass::InvalidInput) return false;
        fail(std::string(step) + ": raised " + py::error_class_name(e.error_class()) + ": " + e.display());
    } catch (const py::HostRaise& e) {
        fail(std::string(step) + ": raised a host error: " + e.message);
    } catch (const py::PythonErrorSet&) {
        PyErr_Print();
        fail(std::string(step) + ": left a Python error");
    }
}

template <class S>
void restore(std::string_view meta, std::optional<FittedColumns> columns) {
    std::optional<typename S::Value> value;
    if (!refused_only_as_invalid_input(
            [&] { value.emplace(py::restore_state<S>(S::kType, meta, std::move(columns))); }, "restore"))
        return;
    // What was restored saves: a refusal here is a finding, not a dismissed input.
    ModelState first;
    if (!refused_only_as_invalid_input([&] { first = py::build_state<S>(S::kType, *value); }, "save of a restored state"))
        fail("a restored state does not save: " + std::string(meta));
    ModelState second;
    std::optional<FittedColumns> again = first.fitted_columns;
    if (!refused_only_as_invalid_input(
            [&] {
                auto value = py::restore_state<S>(S::kType, first.state_json, std::move(again));
                second = py::build_state<S>(S::kType, value);
            },
            "restore of a saved state"))
        fail("a saved state does not restore: " + first.state_json + "\n columns: " + show_columns(first.fitted_columns));
    if (first.state_json != second.state_json)
        fail("a state changes on its way back\n first:  " + first.state_json + "\n second: " + second.state_json);
    if (!same_columns(first.fitted_columns, second.fitted_columns))
        fail("the columns change on their way back: " + show_columns(first.fitted_columns) + " against " +
             show_columns(second.fitted_columns));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The summaries' readers ask `orvanta._memory.available` before sizing from a stored count. The
    // interpreter runs without the package; the module stands in with a fixed 1 GiB, below the
    // fuzzer's memory limit, so a count that passes the check cannot exhaust the run.
    // Python's own allocator keeps objects in mapped arenas that the leak checker does not scan: every
    // object the interpreter holds would read as a leak.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    const char* setup =
        "import sys, types\n"
        "package = types.ModuleType('orvanta')\n"
        "package.__path__ = []\n"
        "memory = types.ModuleType('orvanta._memory')\n"
        "memory.available = lambda: 1 << 30\n"
        "package._memory = memory\n"
        "sys.modules['orvanta'] = package\n"
        "sys.modules['orvanta._memory'] = memory\n";
    PyObject* code = Py_CompileString(setup, "<fuzz>", Py_file_input);
    PyObject* globals = code ? PyModule_GetDict(PyImport_AddModule("__main__")) : nullptr;
    PyObject* done = globals ? PyEval_EvalCode(code, globals, globals) : nullptr;
    if (!done) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(done);
    Py_DECREF(code);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view meta = input.substr(0, cut);
    std::optional<FittedColumns> columns;
    if (cut != std::string_view::npos) {
        auto decoded = decode_columns(input.substr(cut + 1));
        if (!decoded) return 0;
        columns = std::move(*decoded);
    }
    namespace sim = orvanta::py::sim;
    const std::string type = fuzz::stored_type(meta);
    if (type == "DSS")
        restore<sim::DssState>(meta, std::move(columns));
    else if (type == "TurningBands")
        restore<sim::TurningBandsState>(meta, std::move(columns));
    else if (type == "SIS")
        restore<sim::SisState>(meta, std::move(columns));
    else if (type == "Plurigaussian")
        restore<sim::PlurigaussianState>(meta, std::move(columns));
    else if (type == "SNESIM")
        restore<sim::SnesimState>(meta, std::move(columns));
    else if (type == "ImageQuilting")
        restore<sim::ImageQuiltingState>(meta, std::move(columns));
    else if (type == "MultivariateSimulation")
        restore<sim::MultivariateState>(meta, std::move(columns));
    else if (type == "SimulationSummary")
        restore<sim::SimulationSummaryState>(meta, std::move(columns));
    else if (type == "CategoricalSummary")
        restore<sim::CategoricalSummaryState>(meta, std::move(columns));
    else
        restore<sim::SgsState>(meta, std::move(columns));
    return 0;
}
