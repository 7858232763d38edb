#include "orvanta/py/variogram/fit.hpp"

#include "orvanta/py/variogram/common.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::vario {

namespace ve = orvanta::variogram;

std::vector<std::string> read_models(PyObject* obj, std::string_view name) {
    std::string one;
    if (try_text(obj, one)) return {one};
    const std::string kind = type_qualname(obj);
    std::string many_reason;
    if (!PySequence_Check(obj)) {
        many_reason = "TypeError: '" + kind + "' object cannot be converted to 'Sequence'";
    } else {
        const Py_ssize_t n = PySequence_Size(obj);
        if (n < 0) throw PythonErrorSet{};
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = check(PySequence_GetItem(obj, i));
            std::string text;
            if (!try_text(item.get(), text)) {
                many_reason = "TypeError: '" + type_qualname(item.get()) + "' object cannot be converted to 'PyString'";
                break;
            }
            out.push_back(std::move(text));
        }
        if (many_reason.empty()) return out;
    }
    raise_argument_error(name, "failed to extract enum Models ('One | Many')\n"
                               "- variant One (One): TypeError: failed to extract field Models::One.0, caused by "
                               "TypeError: '" + kind + "' object cannot be converted to 'PyString'\n"
                               "- variant Many (Many): TypeError: failed to extract field Models::Many.0, caused by " +
                                   many_reason);
}

std::optional<Limit> read_optional_limit(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    try {
        return extract_limit(obj);
    } catch (const HostRaise& e) {
        raise_argument_error(name, e.message);
    }
}

OptionalLimits read_optional_limits(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    std::vector<std::optional<Limit>> out;
    for (const Ref& item : arg_sequence(obj, name)) out.push_back(read_optional_limit(item.get(), name));
    return out;
}

FitArguments read_fit_arguments(const Args& a, std::size_t first) {
    FitArguments out;
    if (a[first]) out.models = read_models(a[first], "model");
    if (a[first + 1]) out.weighting = arg_text(a[first + 1], "weighting");
    out.nugget = read_optional_limit(a[first + 2], "nugget");
    out.sills = read_optional_limits(a[first + 3], "sills");
    out.ranges = read_optional_limits(a[first + 4], "ranges");
    return out;
}

std::optional<ve::Bound> limit_to_bound(const std::optional<Limit>& limit) {
    if (!limit) return std::nullopt;
    if (const double* v = std::get_if<double>(&limit->value)) return ve::Bound{*v, *v};
    const auto& pair = std::get<std::array<double, 2>>(limit->value);
    return ve::Bound{pair[0], pair[1]};
}

std::vector<std::optional<ve::Bound>> limits_to_bounds(const OptionalLimits& limits, std::size_t n,
                                                       std::string_view name) {
    if (!limits) return std::vector<std::optional<ve::Bound>>(n);
    if (limits->size() != n) raise_count(name, n, limits->size());
    std::vector<std::optional<ve::Bound>> out;
    for (const auto& limit : *limits) out.push_back(limit_to_bound(limit));
    return out;
}

ve::FitOptions build_fit_options(const std::vector<std::string>& models, const std::optional<Limit>& nugget,
                                 const OptionalLimits& sills, const OptionalLimits& ranges) {
    const std::size_t n = models.size();
    const auto sill_bounds = limits_to_bounds(sills, n, "sills");
    const auto range_bounds = limits_to_bounds(ranges, n, "ranges");
    ve::FitOptions options;
    for (std::size_t k = 0; k < n; ++k)
        options.structures.push_back(ve::StructureSpec{sill_bounds[k], range_bounds[k], parse_model_name(models[k])});
    options.nugget = limit_to_bound(nugget);
    return options;
}

ve::Weighting parse_weighting(std::string_view text) {
    if (text == "uniform") return ve::Weighting::Uniform;
    if (text == "count") return ve::Weighting::Count;
    if (text == "count/gamma") return ve::Weighting::CountOverGamma;
    if (text == "count/distance") return ve::Weighting::CountOverDistance;
    raise_invalid("unknown weighting " + quoted(text) + "; use uniform, count, count/gamma or count/distance");
}

Ref fit_variogram_from_arguments(const ExperimentalValue& experimental, const FitArguments& args) {
    const ve::FitOptions options = build_fit_options(args.models, args.nugget, args.sills, args.ranges);
    const ve::Weighting weighting = parse_weighting(args.weighting);
    ve::FitResult fitted;
    {
        ReleaseGil unlocked;
        fitted = ve::fit_variogram(experimental.record, options, weighting);
    }
    return new_variogram_object(VariogramValue{std::move(fitted.variogram), experimental.length_unit, experimental.unit});
}

namespace {

Ref variogram_fit_body(PyObject*, const Args& a) {
    if (!ExperimentalVariogramClass::is_instance(a[0]))
        raise_argument_error("experimental",
                             "'" + type_qualname(a[0]) + "' object is not an instance of 'ExperimentalVariogram'");
    const FitArguments args = read_fit_arguments(a, 1);
    return fit_variogram_from_arguments(ExperimentalVariogramClass::value(a[0]), args);
}

}  // namespace

const EntryDef variogram_fit_def{
    "fit(experimental, model=..., *, weighting=\"count\", nugget=None, sills=None, ranges=None)\n--\n\n"
    "Weighted least-squares fit of a nugget plus one to three nested structures.\n"
    "\n"
    "Every parameter is free (None), fixed (a float) or bounded (a\n"
    "``(low, high)`` pair). For given ranges the nugget and sills are solved\n"
    "exactly; the ranges are searched on a grid and refined, deterministically.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "experimental : ExperimentalVariogram\n"
    "model : str or sequence of str\n"
    "    One shape per structure, shortest range first: fitted ranges\n"
    "    increase in this order.\n"
    "weighting : {\"count\", \"uniform\", \"count/gamma\", \"count/distance\"}\n"
    "    Least-squares weight per lag: N(h), 1, N(h)/γ(h)² or N(h)/h².\n"
    "nugget : float or (float, float), optional\n"
    "sills, ranges : sequence of (None, float or (float, float)), optional\n"
    "    Partial sill and range of each structure, one entry per model.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Variogram\n"
    "    Isotropic; one free structure with a free nugget reproduces the\n"
    "    single-structure fit.",
    &variogram_fit_body};

}  // namespace orvanta::py::vario
