/*
 * Builds, validates and describes variogram models, leaving the per-lag arithmetic to the inline
 * evaluators in the header. Numbers enter either through the checking factories, which throw
 * VariogramError before an object exists, or through the plain constructor, which takes them as
 * given. Construction also derives values that later reads rely on: the rotation matrix for an
 * anisotropy, and the sill sums and finite-sill flag for a variogram. Rescaling therefore goes
 * back through the constructor instead of editing sills in place.
 */
#include "orvanta/variogram/model.hpp"

#include <algorithm>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::variogram {

namespace {
// Indexed by the numeric value of ModelKind, so the order must match the enumerators exactly. The
// lookup has no bounds check, so the kind passed in must be a declared enumerator.
constexpr std::string_view kModelNames[kModelKindCount] = {"Spherical", "Exponential",    "Gaussian",
                                                           "Cubic",     "PentaSpherical", "Circular",
                                                           "SineHole",  "Matern",         "Power"};
}  // namespace

std::string_view model_kind_name(ModelKind kind) noexcept { return kModelNames[static_cast<int>(kind)]; }

std::string_view Model::name() const noexcept { return model_kind_name(kind); }

std::string Model::display() const {
    // decimal_number keeps a decimal part, so an exponent of 1 shows as "1.0", while the error
    // messages use plain_number, which shows 0 as "0".
    if (kind == ModelKind::Matern) return "Matern { order: " + decimal_number(parameter) + " }";
    if (kind == ModelKind::Power) return "Power { exponent: " + decimal_number(parameter) + " }";
    return std::string(name());
}

bool Model::supports_gradients() const noexcept {
    switch (kind) {
        case ModelKind::Gaussian:
        case ModelKind::Cubic:
        case ModelKind::SineHole:
            return true;
        // A NaN parameter fails both threshold comparisons and so counts as unsupported.
        case ModelKind::Matern:
            return parameter >= 1;
        case ModelKind::Power:
            return parameter >= 2;
        default:
            return false;
    }
}

Matrix3 anisotropy_rotation_matrix(double azimuth, double dip, double rake) noexcept {
    // The core matrix holds the axes as columns; here they are rows.
    const core::Mat3 m = core::anisotropy_rotation_matrix(azimuth, dip, rake);
    Matrix3 r;
    // Row i gathers elements i, 3 + i and 6 + i of the flat core matrix, which is its column i.
    for (int i = 0; i < 3; ++i) r[i] = {m[i], m[3 + i], m[6 + i]};
    return r;
}


std::array<double, 3> anisotropy_angles_from_axes(const std::array<double, 3>& p,
                                                  const std::array<double, 3>& w) noexcept {
    return core::anisotropy_angles_from_axes(p, w);
}

// The angles are unnamed because they are not restricted; only the lengths can cause a refusal.
void Anisotropy::check_ranges(double, double, double, double major, double semi, double minor) {
    // Written as "not > 0" so that NaN lengths are refused too.
    if (!(major > 0) || !(semi > 0) || !(minor > 0))
        throw VariogramError::invalid_anisotropy("all ranges must be positive");
}

Anisotropy Anisotropy::make(double azimuth, double dip, double rake, double major, double semi,
                            double minor) {
    check_ranges(azimuth, dip, rake, major, semi, minor);
    Anisotropy a;
    a.azimuth_ = azimuth;
    a.dip_ = dip;
    a.rake_ = rake;
    a.major_ = major;
    a.semi_ = semi;
    a.minor_ = minor;
    // Computed once here so that the matrix agrees with the stored angles; the lag functions read
    // only the matrix and the lengths.
    a.rotation_ = anisotropy_rotation_matrix(azimuth, dip, rake);
    return a;
}

Matrix3 Anisotropy::scaled_rotation() const noexcept {
    Matrix3 m = rotation_;
    const double len[3] = {major_, semi_, minor_};
    // Dividing row i by its axis length moves the division out of the per-point work. With lengths
    // 1, 0.5 and 0.1 the rows are multiplied by 1, 2 and 10.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] /= len[i];
    return m;
}

Variogram::Variogram(double nugget, std::vector<Structure> structures, std::optional<Anisotropy> anisotropy)
    : nugget_(nugget), structures_(std::move(structures)), anisotropy_(std::move(anisotropy)) {
    // Negative zero is the exact identity of floating-point addition: starting from +0.0 would
    // turn a sum of -0.0 into +0.0. The header's sums start the same way.
    double s = -0.0;
    for (const Structure& st : structures_) {
        s += st.sill;
        // One power structure is enough to make the whole variogram unbounded. Its sill still
        // counts in the sums, where it acts as a coefficient and not as a plateau.
        if (st.model.kind == ModelKind::Power) finite_sill_ = false;
    }
    sill_sum_ = s;
    total_sill_ = s + nugget_;
}

void check_model_parameters(const Model& model) {
    // The bound matches the open lower end of the evaluator's exponential band, |order - 0.5| <
    // 0.25. An order of 0.25 or less would fall through to the last Matérn shape instead.
    if (model.kind == ModelKind::Matern && !(std::isfinite(model.parameter) && model.parameter > 0.25))
        throw VariogramError::invalid_parameters("Matern order must be finite and greater than 0.25, got " +
                                                 plain_number(model.parameter));
    if (model.kind == ModelKind::Power && !(std::isfinite(model.parameter) && model.parameter > 0))
        throw VariogramError::invalid_parameters("power exponent must be finite and positive, got " +
                                                 plain_number(model.parameter));
}

void check_variogram_numbers(double nugget, const std::vector<Structure>& structures) {
    if (!std::isfinite(nugget))
        throw VariogramError::invalid_parameters("nugget must be finite, got " + plain_number(nugget));
    // Ranges are not examined, because evaluation replaces unusable ones with kMinRange. The index
    // in the message counts from zero.
    for (std::size_t k = 0; k < structures.size(); ++k) {
        const Structure& st = structures[k];
        if (!std::isfinite(st.sill))
            throw VariogramError::invalid_parameters("sill of structure " + std::to_string(k) +
                                                     " must be finite, got " + plain_number(st.sill));
        check_model_parameters(st.model);
    }
}

Variogram Variogram::checked(double nugget, std::vector<Structure> structures,
                             std::optional<Anisotropy> anisotropy) {
    // Must run before the moves below, while the structures are still intact.
    check_variogram_numbers(nugget, structures);
    return Variogram(nugget, std::move(structures), std::move(anisotropy));
}

Variogram Variogram::single_structure(Model model, double sill, double range) {
    return Variogram(0.0, {Structure{model, sill, range}});
}

bool Variogram::supports_gradients() const noexcept {
    // Without this line the loop would accept an empty list, and a pure nugget would claim
    // gradient support.
    if (structures_.empty()) return false;
    for (const Structure& st : structures_)
        if (!st.model.supports_gradients()) return false;
    return true;
}

std::vector<Model> Variogram::non_gradient_models() const {
    std::vector<Model> out;
    // Keeps structure order and repeats. The result is also empty for a variogram without
    // structures, so an empty result alone does not mean gradients are supported.
    for (const Structure& st : structures_)
        if (!st.model.supports_gradients()) out.push_back(st.model);
    return out;
}

Variogram Variogram::rescaled_to_sill(double target) const {
    // For nugget 1, sill 3 and target 1 the factor is 1 / 4, giving nugget 0.25 and sill 0.75.
    // Ranges and anisotropy stay as they are, so only the height of the curve changes.
    double factor = target / (sill_sum_ + nugget_);
    std::vector<Structure> scaled = structures_;
    for (Structure& st : scaled) st.sill *= factor;
    return Variogram(nugget_ * factor, std::move(scaled), anisotropy_);
}

std::vector<double> collect_gamma_between_pairs(const Variogram& variogram, std::span<const Point3> a,
                                                std::span<const Point3> b) {
    // Checked up front because the loop below indexes b with the length of a.
    if (a.size() != b.size())
        throw VariogramError::invalid_parameters("point lists must have equal lengths, got " +
                                                 std::to_string(a.size()) + " and " +
                                                 std::to_string(b.size()));
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = variogram.gamma_between_points(a[i], b[i]);
    return out;
}

}  // namespace orvanta::variogram
