#pragma once

// The Python classes of the estimation area and the operations other estimation files share.

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

using estimation::HighGrade;
using estimation::persist::SearchRepr;

struct HighGradeClass : NativeClass<HighGradeClass, HighGrade> {
    static constexpr const char* name = "HighGrade";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct SearchClass : NativeClass<SearchClass, SearchRepr> {
    static constexpr const char* name = "Search";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The checks behind the HighGrade constructor; `radius` is a number or a (major, semi, minor) tuple.
HighGrade make_high_grade(double threshold, PyObject* radius, const std::optional<std::array<double, 3>>& rotation,
                          const std::string& mode);

// The constructors' checks, with their texts, on a HighGrade or Search read from a stored form.
void check_stored_high_grade(const HighGrade& h);
void check_stored_search(const SearchRepr& repr);
// The same for an engine search of a class that takes neither calibration nor domains; `caller`
// leads the refusal of a calibration.
void check_stored_plain_search(const estimation::Search& search, const char* caller);

// Scales the ellipsoid by `factor`, replaces the sample counts and the hole rule, and recomputes a
// plane-sector cap left at its default; the result is checked like a constructed search.
SearchRepr vary_search(const SearchRepr& base, double factor, std::uint64_t min_samples, std::uint64_t max_samples,
                       std::optional<std::uint64_t> min_holes);

// The `search` argument of the estimators: one Search or a non-empty sequence of them.
std::vector<SearchRepr> extract_searches(PyObject* search);
// The same for a class that takes no calibration; `class_name` leads the refusal.
std::vector<SearchRepr> require_plain_searches(PyObject* search, const char* class_name);
// The engine search of a class that takes neither calibration nor soft boundaries; `caller` leads
// the refusal.
estimation::Search require_plain_search(const SearchRepr& search, const char* caller);
// The engine search of one pass with its soft boundaries turned into the fit's domain codes.
estimation::Search resolve_search_for_fit(const SearchRepr& repr, const std::vector<json::Value>* domains);


}  // namespace orvanta::py::estim
