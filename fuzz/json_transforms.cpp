// The fitted models that the transform classes' texts carry in their member `fitted`. The first byte
// picks the model; the rest is its JSON text.
#include "record.hpp"
#include "orvanta/transforms/forms.hpp"
#include "orvanta/transforms/imputer.hpp"
#include "orvanta/transforms/linear.hpp"
#include "orvanta/transforms/mixture.hpp"
#include "orvanta/transforms/ppmt.hpp"
#include "orvanta/transforms/stepwise.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

using namespace orvanta;
namespace tr = orvanta::transforms;

namespace {

// Adapts a reader that takes only the JSON value to the two-argument form that fuzz::record is
// given here, dropping the mode. The writer is passed on unchanged.
template <class Read, class Write>
void model(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    fuzz::record(data, size, [&](const json::Value& v, json::Mode) { return read(v); }, write);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so data[0] must not be read.
    if (size == 0) return 0;
    // The remainder is 0 to 11, so every byte value picks a model: the characters '0' to '9' give
    // 0 to 9, ':' gives 10 and ';' gives 11. Another modulus would send existing inputs to other
    // models.
    const int kind = data[0] % 12;
    // Pointer and size move together past the selector, so the reader gets only the JSON text; a
    // one-byte input leaves an empty text.
    ++data;
    --size;
    switch (kind) {
        case 0:
            model(data, size, tr::read_normal_score, tr::write_normal_score);
            break;
        case 1:
            model(data, size, tr::read_hermite, tr::write_hermite);
            break;
        case 2:
            model(data, size, tr::read_kernel_density, tr::write_kernel_density);
            break;
        case 3:
            model(data, size, tr::read_gaussian_mixture, tr::write_gaussian_mixture);
            break;
        case 4:
            model(data, size, tr::read_pca, tr::write_pca);
            break;
        case 5:
            model(data, size, tr::read_maf, tr::write_maf);
            break;
        case 6:
            model(data, size, tr::read_stepwise, tr::write_stepwise);
            break;
        case 7:
            model(data, size, tr::read_ppmt, tr::write_ppmt);
            break;
        case 8:
            model(data, size, tr::read_gaussian_imputer, tr::write_gaussian_imputer);
            break;
        case 9:
            model(data, size, tr::read_trend_model, tr::write_trend_model);
            break;
        case 10:
            // The check belongs to the read step, so it runs on the model before it is returned
            // for writing.
            model(
                data, size,
                [](const json::Value& v) {
                    tr::UniformConditioning u = tr::read_uniform_conditioning(v);
                    tr::check_uniform_conditioning(u);
                    return u;
                },
                tr::write_uniform_conditioning);
            break;
        // Reached only by kind 11. A further model needs both its own case and a larger modulus
        // above.
        default:
            model(data, size, tr::read_bandwidth, tr::write_bandwidth);
            break;
    }
    return 0;
}
