#include "orvanta/coda/logratio.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/coda/registration.hpp"
#include "orvanta/py/estimation/convert.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py::coda {

namespace {

namespace lib = ::orvanta::coda;

// Applies `op` to every row in order; the first failing row ends the call.
template <class Op>
Ref per_row(const RowMatrix& rows, Op&& op) {
    RowMatrix out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(op(row));
    return rows_to_numpy_matrix_from_vec(std::move(out));
}

std::optional<lib::Basis> read_basis(const Args& a, std::size_t i) {
    if (!a.optional(i)) return std::nullopt;
    return extract_f64_matrix(a[i], "basis");
}

std::optional<std::size_t> read_reference(const Args& a, std::size_t i) {
    if (!a.optional(i)) return std::nullopt;
    return static_cast<std::size_t>(estim::to_u64(a[i], "reference"));
}

Ref closure_body(PyObject*, const Args& a) {
    const double total = a.given(1) ? estim::to_f64(a[1], "total") : 1.0;
    return per_row(extract_f64_matrix(a[0], "compositions"), [&](const auto& r) { return lib::close_composition(r, total); });
}

Ref clr_body(PyObject*, const Args& a) {
    return per_row(extract_f64_matrix(a[0], "compositions"), [](const auto& r) { return lib::composition_clr(r); });
}

Ref clr_inverse_body(PyObject*, const Args& a) {
    return per_row(extract_f64_matrix(a[0], "compositions"), [](const auto& r) { return lib::composition_from_clr(r); });
}

Ref alr_body(PyObject*, const Args& a) {
    const auto reference = read_reference(a, 1);
    return per_row(extract_f64_matrix(a[0], "compositions"), [&](const auto& r) {
        return reference ? lib::composition_alr_with_reference(r, *reference) : lib::composition_alr(r);
    });
}

Ref alr_inverse_body(PyObject*, const Args& a) {
    const auto reference = read_reference(a, 1);
    return per_row(extract_f64_matrix(a[0], "compositions"), [&](const auto& r) {
        return reference ? lib::composition_from_alr_with_reference(r, *reference) : lib::composition_from_alr(r);
    });
}

Ref ilr_body(PyObject*, const Args& a) {
    const auto basis = read_basis(a, 1);
    return per_row(extract_f64_matrix(a[0], "compositions"), [&](const auto& r) {
        return basis ? lib::composition_ilr_with_basis(r, *basis) : lib::composition_ilr(r);
    });
}

Ref ilr_inverse_body(PyObject*, const Args& a) {
    const auto basis = read_basis(a, 1);
    return per_row(extract_f64_matrix(a[0], "compositions"), [&](const auto& r) {
        return basis ? lib::composition_from_ilr_with_basis(r, *basis) : lib::composition_from_ilr(r);
    });
}

constexpr EntryDef closure_def{"closure(parts, *, total=1.0)\n--\n\nRescales each row of parts to sum to `total`.",
                               &closure_body};
constexpr EntryDef clr_def{"clr(parts)\n--\n\nCenterd log-ratio of each row.", &clr_body};
constexpr EntryDef clr_inverse_def{"clr_inverse(coords)\n--\n\n", &clr_inverse_body};
constexpr EntryDef alr_def{
    "alr(parts, *, reference=None)\n--\n\nAdditive log-ratio against part `reference` (default the last).", &alr_body};
constexpr EntryDef alr_inverse_def{"alr_inverse(coords, *, reference=None)\n--\n\n", &alr_inverse_body};
constexpr EntryDef ilr_def{
    "ilr(parts, *, basis=None)\n--\n\nIsometric log-ratio; `D` parts give `D - 1` coordinates, on `basis` (from\n"
    "`partition_basis`) or the default pivot balances.",
    &ilr_body};
constexpr EntryDef ilr_inverse_def{"ilr_inverse(coords, *, basis=None)\n--\n\n", &ilr_inverse_body};

PyMethodDef function_defs[] = {
    method_def<closure_def>("closure"),         method_def<clr_def>("clr"),
    method_def<clr_inverse_def>("clr_inverse"), method_def<alr_def>("alr"),
    method_def<alr_inverse_def>("alr_inverse"), method_def<ilr_def>("ilr"),
    method_def<ilr_inverse_def>("ilr_inverse"),
};

}  // namespace

void add_coda_functions(PyObject* module) {
    for (auto& def : function_defs) add_module_function(module, &def);
}

}  // namespace orvanta::py::coda
