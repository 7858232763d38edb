// Arrow C data interface import: a schema and an array for it, both from a fuzzed producer. What is
// imported must export and import again to equal values.
#include <cstdint>
#include <cstdlib>

#include "arrow_producer.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/columnar/array.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const fuzz::TypeSpec spec = fuzz::make_type(in, 0);
    bool raw_format = false;
    ArrowSchema schema;
    fuzz::make_schema(in, spec, &schema, raw_format);
    columnar::Field field;
    try {
        field = columnar::import_field(&schema);
    } catch (const Error&) {
        if (schema.release) std::abort();  // an import takes the structure even when it fails
        return 0;
    }
    if (schema.release || raw_format) return 0;
    ArrowArray array;
    fuzz::make_array(in, spec, &array, in.ConsumeIntegralInRange<std::int64_t>(0, 40));
    columnar::ArrayPtr imported;
    try {
        imported = columnar::import_array(&array, field.type);
    } catch (const Error&) {
        if (array.release) std::abort();
        return 0;
    }
    ArrowArray exported;
    columnar::export_array(imported, &exported);
    const columnar::ArrayPtr again = columnar::import_array(&exported, field.type);
    if (!columnar::arrays_equal(*imported, *again)) std::abort();
    // A slice reads the same values as the range it covers.
    const std::int64_t start = in.ConsumeIntegralInRange<std::int64_t>(0, imported->length);
    const std::int64_t len = in.ConsumeIntegralInRange<std::int64_t>(0, imported->length - start);
    if (!columnar::arrays_equal(*columnar::slice(imported, start, len), *columnar::slice(again, start, len)))
        std::abort();
    return 0;
}
