// Arrow C stream interface import: a stream whose schema, batches, failures and end all come from a
// fuzzed producer.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "arrow_producer.hpp"
#include "orvanta/base/error.hpp"
#include "orvanta/columnar/c_data.hpp"

using namespace orvanta;

namespace {

struct Producer {
    FuzzedDataProvider* in;
    fuzz::TypeSpec spec;
    int batches;
    std::string error;
};

int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* p = static_cast<Producer*>(s->private_data);
    if (p->in->ConsumeIntegralInRange(0, 15) == 15) {
        p->error = p->in->ConsumeRandomLengthString(16);
        return EIO;
    }
    bool raw = false;
    fuzz::make_schema(*p->in, p->spec, out, raw);
    // A format text from the input no longer matches the type the batches are laid out for: a producer
    // cannot lie about buffer sizes the interface does not carry, so such a stream has no batches.
    if (raw) p->batches = 0;
    return 0;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* p = static_cast<Producer*>(s->private_data);
    if (p->in->ConsumeIntegralInRange(0, 31) == 31) {
        p->error = p->in->ConsumeRandomLengthString(16);
        return EINVAL;
    }
    if (p->batches-- <= 0) {
        *out = ArrowArray{};
        return 0;
    }
    fuzz::make_array(*p->in, p->spec, out, p->in->ConsumeIntegralInRange<std::int64_t>(0, 20));
    return 0;
}

const char* last_error(ArrowArrayStream* s) {
    auto* p = static_cast<Producer*>(s->private_data);
    return p->error.empty() ? nullptr : p->error.c_str();
}

void release(ArrowArrayStream* s) {
    delete static_cast<Producer*>(s->private_data);
    s->release = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // A record batch stream is a stream of struct arrays.
    fuzz::TypeSpec spec;
    spec.layout = fuzz::Layout::Struct;
    spec.format = "+s";
    const int columns = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < columns; ++i) spec.children.push_back(fuzz::make_type(in, 1));
    ArrowArrayStream stream{};
    stream.get_schema = get_schema;
    stream.get_next = get_next;
    stream.get_last_error = in.ConsumeBool() ? last_error : nullptr;
    stream.release = release;
    stream.private_data = new Producer{&in, std::move(spec), in.ConsumeIntegralInRange(0, 4), {}};
    try {
        const columnar::StreamContents contents = columnar::import_stream(&stream);
        for (const auto& batch : contents.batches)
            if (batch.num_columns() != contents.schema->fields.size()) std::abort();
    } catch (const Error&) {
    }
    if (stream.release) std::abort();  // the reader takes the stream and releases it
    return 0;
}
