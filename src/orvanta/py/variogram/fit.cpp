/*
 * Fits variogram models to one experimental variogram, or jointly to several taken in different
 * directions. Model names, weighting and limits are first read from Python into plain C++ values,
 * then turned into engine bounds with one entry per structure, and only then does the fit run,
 * with the GIL released. The method on the experimental variogram and the two functions defined
 * here share these steps, so a change to a reader affects all three. The fitted model takes its
 * units from the experimental input.
 */
#include "orvanta/py/variogram/fit.hpp"
#include "orvanta/py/args/arrays.hpp"

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/variogram/directional.hpp"

namespace orvanta::py::vario {

namespace ve = orvanta::variogram;

// Text is tried first because a Python string is itself a sequence: "spherical" must become one
// name, not nine letters. A single name gives a list of one, hence one structure.
std::vector<std::string> read_models(PyObject* obj, std::string_view name) {
    std::string one;
    if (try_as_text(obj, one)) return {one};
    if (is_item_sequence(obj)) {
        check_buffer_fits(obj);
        const Py_ssize_t n = PySequence_Size(obj);
        // A negative size means Python has already set an exception, for instance from a `__len__`
        // that raised. Throwing PythonErrorSet passes that one on in place of a new message.
        if (n < 0) throw PythonErrorSet{};
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = positional_item(obj, i);
            std::string text;
            if (!item || !try_as_text(item.get(), text)) break;
            out.push_back(std::move(text));
        }
        // The loop stops at the first item that is not text, which leaves `out` short:
        // ["spherical", 3] gives 1 name for a size of 2 and falls through to the refusal. An empty
        // sequence passes, 0 against 0, and yields no names.
        if (out.size() == static_cast<std::size_t>(n)) return out;
    }
    refuse_as_none_of(obj, name, "a model name or a sequence of model names");
}

// An omitted argument (null) and an explicit None mean the same: the parameter is free.
std::optional<Limit> read_optional_limit(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    return extract_limit(obj, name);
}

// Absence has two levels. No list at all leaves the parameter free for each structure, while an
// empty entry frees just its own: [None, (50, 300)] frees the first range and bounds the second.
OptionalLimits read_optional_limits(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    std::vector<std::optional<Limit>> out;
    for (const Ref& item : arg_sequence(obj, name)) out.push_back(read_optional_limit(item.get(), name));
    return out;
}

// Reads five consecutive slots in the order model, weighting, nugget, sills, ranges, with `first`
// the slot of the model. Callers pass 0, 1 or 2 according to what precedes it in their signature.
// An omitted model or weighting keeps the default that FitArguments starts with.
FitArguments read_fit_arguments(const Args& a, std::size_t first) {
    FitArguments out;
    if (a[first]) out.models = read_models(a[first], "model");
    if (a[first + 1]) out.weighting = to_text(a[first + 1], "weighting", Reading::Converted);
    out.nugget = read_optional_limit(a[first + 2], "nugget");
    out.sills = read_optional_limits(a[first + 3], "sills");
    out.ranges = read_optional_limits(a[first + 4], "ranges");
    return out;
}

// A fixed value becomes a bound of zero width, so 0.2 turns into {0.2, 0.2} and the engine needs
// no separate notion of fixed. An empty result stands for a free parameter.
std::optional<ve::Bound> limit_to_bound(const std::optional<Limit>& limit) {
    if (!limit) return std::nullopt;
    if (const double* v = std::get_if<double>(&limit->value)) return ve::Bound{*v, *v};
    const auto& pair = std::get<std::array<double, 2>>(limit->value);
    return ve::Bound{pair[0], pair[1]};
}

// The result has exactly `n` entries, which lets callers index it without checking. With no limits
// these are `n` free entries; otherwise the list must have that length, so two sills for three
// models are refused under `name`.
std::vector<std::optional<ve::Bound>> limits_to_bounds(const OptionalLimits& limits, std::size_t n,
                                                       std::string_view name) {
    if (!limits) return std::vector<std::optional<ve::Bound>>(n);
    check_value_count(n, limits->size(), name);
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
    // Entry k of the names, sills and ranges describes structure k, and the order of the names is
    // kept. Both bound lists have `n` entries by now, whether or not the caller gave any.
    for (std::size_t k = 0; k < n; ++k)
        options.structures.push_back(
            ve::StructureSpec{sill_bounds[k], range_bounds[k], parse_model_name(models[k])});
    options.nugget = limit_to_bound(nugget);
    return options;
}

// Exact match only, slash included. A new scheme needs a branch here and a mention in both the
// error message and the docstring of `fit`.
ve::Weighting parse_weighting(std::string_view text) {
    if (text == "uniform") return ve::Weighting::Uniform;
    if (text == "count") return ve::Weighting::Count;
    if (text == "count/gamma") return ve::Weighting::CountOverGamma;
    if (text == "count/distance") return ve::Weighting::CountOverDistance;
    raise_invalid("unknown weighting " + quoted(text) +
                  "; use uniform, count, count/gamma or count/distance");
}

Ref fit_variogram_from_arguments(const ExperimentalValue& experimental, const FitArguments& args) {
    // Bounds, model names and weighting are all settled before the GIL is released, so a bad
    // argument raises its Python error without starting the fit.
    const ve::FitOptions options = build_fit_options(args.models, args.nugget, args.sills, args.ranges);
    const ve::Weighting weighting = parse_weighting(args.weighting);
    ve::FitResult fitted;
    {
        // `experimental` is used by reference during the unlocked fit, so its owner must stay
        // alive until then; both callers hold the Python object as an argument. The inner braces
        // take the GIL back before the result object is made.
        ReleaseGil unlocked;
        fitted = ve::fit_variogram(experimental.record, options, weighting);
    }
    return new_variogram_object(
        VariogramValue{std::move(fitted.variogram), experimental.length_unit, experimental.unit});
}

// The pointers do not own their variograms: the caller must keep them alive until this returns, as
// the units are read after the fit. Direction i belongs to experimental i, so the two counts have
// to agree.
Ref fit_directional_from_arguments(std::vector<const ExperimentalValue*> experimentals,
                                   const std::vector<std::array<double, 2>>& directions,
                                   const FitArguments& args, const OptionalLimits& rotation,
                                   const OptionalLimits& ratios) {
    check_value_count(experimentals.size(), directions.size(), "directions");
    const ve::FitOptions options = build_fit_options(args.models, args.nugget, args.sills, args.ranges);
    // A given `rotation` must have three entries and `ratios` two, though each may be None. To fix
    // only the dip at 0, a caller passes (None, 0, None). Omitting either list leaves all its
    // entries free.
    const auto angles = limits_to_bounds(rotation, 3, "rotation");
    const auto ratio_bounds = limits_to_bounds(ratios, 2, "ratios");
    const ve::AnisotropyBounds bounds{angles[0], angles[1], angles[2], ratio_bounds[0], ratio_bounds[1]};
    std::vector<ve::ExperimentalVariogram> records;
    records.reserve(experimentals.size());
    // The engine takes one contiguous list of records, so they are copied out of their Python
    // objects before the unlocked section.
    for (const ExperimentalValue* e : experimentals) records.push_back(e->record);
    std::vector<ve::DirectionAngles> dirs;
    for (const auto& d : directions) dirs.push_back(ve::DirectionAngles{d[0], d[1]});
    const ve::Weighting weighting = parse_weighting(args.weighting);
    ve::FitResult fitted;
    {
        ReleaseGil unlocked;
        fitted = ve::fit_directional(records, dirs, options, bounds, weighting);
    }
    std::optional<std::string> length_unit, unit;
    // The guard is needed because `front()` on an empty vector is undefined; with no experimentals
    // both units stay unset. Otherwise the first one supplies the units of the model.
    if (!experimentals.empty()) {
        length_unit = experimentals.front()->length_unit;
        unit = experimentals.front()->unit;
    }
    return new_variogram_object(VariogramValue{std::move(fitted.variogram), length_unit, unit});
}

namespace {

Ref variogram_fit_body(PyObject*, const Args& a) {
    // The type is checked before `value()` treats the object as an experimental variogram, and the
    // error names the argument.
    if (!ExperimentalVariogramClass::is_instance(a[0]))
        raise_argument_type("experimental", a[0], "ExperimentalVariogram");
    const FitArguments args = read_fit_arguments(a, 1);
    return fit_variogram_from_arguments(ExperimentalVariogramClass::value(a[0]), args);
}

Ref variogram_fit_directional_body(PyObject*, const Args& a) {
    // The items are held until the fit returns: a sequence may make them on the fly.
    const std::vector<Ref> items = arg_sequence(a[0], "experimentals");
    std::vector<const ExperimentalValue*> experimentals;
    for (const Ref& item : items) {
        if (!ExperimentalVariogramClass::is_instance(item.get()))
            raise_argument_type("experimentals", item.get(), "ExperimentalVariogram");
        // Points into the object that `items` keeps alive. Growth of this vector moves only the
        // pointers, so earlier entries stay valid.
        experimentals.push_back(&ExperimentalVariogramClass::value(item.get()));
    }
    std::vector<std::array<double, 2>> directions;
    // Each pair is copied into plain doubles at once, so unlike the experimentals these items need
    // not be held beyond the loop.
    for (const Ref& item : arg_sequence(a[1], "directions"))
        directions.push_back(to_tuple<2>(item.get(), "directions", Reading::Converted));
    // The shared fit arguments fill slots 2 to 6, which is why rotation and ratios follow at 7 and
    // 8. Adding a shared argument would shift both.
    const FitArguments args = read_fit_arguments(a, 2);
    const OptionalLimits rotation = read_optional_limits(a[7], "rotation");
    const OptionalLimits ratios = read_optional_limits(a[8], "ratios");
    return fit_directional_from_arguments(std::move(experimentals), directions, args, rotation, ratios);
}

}  // namespace

const EntryDef variogram_fit_directional_def{
    "fit_directional(experimentals, directions, model=..., *, weighting=\"count\", nugget=None, sills=None, "
    "ranges=None, rotation=None, ratios=None)\n--\n\n"
    "One anisotropic model fitted jointly to experimental variograms in\n"
    "several directions.\n"
    "\n"
    "The structures share the anisotropy; their ranges are major-axis\n"
    "ranges. Nugget, sills and ranges are free, fixed or bounded as in\n"
    "`Variogram.fit`, and so is each angle and range ratio. Free ranges stay\n"
    "within the largest lag; bound them, e.g. ``ranges=[None, (50, 300)]``,\n"
    "to go further. The search is deterministic.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "experimentals : sequence of ExperimentalVariogram\n"
    "directions : sequence of (float, float)\n"
    "    Azimuth and dip in degrees of each experimental variogram.\n"
    "model, weighting, nugget, sills, ranges\n"
    "    As in `Variogram.fit`.\n"
    "rotation : sequence of (None, float or (float, float)), optional\n"
    "    Azimuth, dip and rake in degrees; free angles are returned with\n"
    "    azimuth and rake in [0, 180).\n"
    "ratios : sequence of (None, float or (float, float)), optional\n"
    "    Semi-major/major and minor/major range ratios, in (0, 1] when free.\n"
    "    When every direction is horizontal, dip and rake default to 0 and\n"
    "    the minor ratio to 1: the fit is two-dimensional.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Variogram",
    &variogram_fit_directional_body};

// The signature order is what the body reads by slot: `experimental` at 0, then the five fit
// arguments from 1. Reordering it means changing the reader as well.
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
