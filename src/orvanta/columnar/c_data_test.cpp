/*
 * Checks the Arrow C data interface in both directions: library arrays, schemas, batches and
 * streams are exported to the C structs and read back, and hand-built C structs are fed to the
 * importers. The thread through the tests is ownership: a struct's release pointer becomes null
 * once its content has been consumed or released. `Foreign` plays an outside producer and counts
 * releases, while `sample_batch` supplies the data for the round trips, with `views` as its
 * dictionary values. The error tests expect an `ArrowError` and, where they look at it, a struct
 * left with nothing to release.
 */
#include "orvanta/columnar/c_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {
namespace {

// Lays out two 16-byte view slots by hand. The first holds length 2 with "ok" inline from byte 4.
// The second, from byte 16, holds length 25, the four-byte prefix, buffer index 0 and offset 0,
// since text over 12 bytes lives in a separate data buffer.
ArrayPtr views() {
    const std::string long_text = "a text longer than twelve";
    std::vector<std::uint8_t> v(32, 0);
    const std::int32_t len = 25, buf = 0, off = 0, short_len = 2;
    std::memcpy(v.data(), &short_len, 4);
    std::memcpy(v.data() + 4, "ok", 2);
    std::memcpy(v.data() + 16, &len, 4);
    std::memcpy(v.data() + 20, long_text.data(), 4);
    std::memcpy(v.data() + 24, &buf, 4);
    std::memcpy(v.data() + 28, &off, 4);
    return make_array(utf8_view(), 2,
                      {Buffer(), Buffer::from_vector(v), Buffer::from_vector(std::vector<std::uint8_t>(long_text.begin(), long_text.end()))});
}

// A batch with every kind that other libraries hand over, sliced so that offsets are non-zero.
RecordBatch sample_batch() {
    KeyValueMetadata unit(std::vector<std::pair<std::string, std::string>>{{"unit", "g/t"}});
    std::vector<__int128> dec{12345, -5, 0, 7};
    // Index 9 lies outside the two-value dictionary but sits under a null row, so it must never be
    // looked up. After the slice below it becomes row 0.
    auto dict = make_array(dictionary(uint32(), utf8_view()), 4,
                           {make_validity({true, false, true, true}), Buffer::from_values(std::vector<std::uint32_t>{1, 9, 0, 1})},
                           {}, views());
    // Offsets 0, 1, 1, 3, 3 give lists of 1, 0, 2 and 0 items, so empty lists occur both in the
    // middle and at the end.
    auto lst = make_array(large_list(Field("item", float64())), 4,
                          {Buffer(), Buffer::from_values(std::vector<std::int64_t>{0, 1, 1, 3, 3})},
                          {make_float64_array_nan_null({1.5, NAN, 2.5})});
    // Row 2 is null in the struct itself while its child "x" is declared non-nullable and still
    // stores a 3 there, so parent and child validity have to stay separate.
    auto st = make_array(struct_({Field("x", float64(), false), Field("y", boolean())}), 4, {make_validity({true, true, false, true})},
                         {make_float64_array(std::vector<double>{1, 2, 3, 4}), make_bool_optional_array({true, std::nullopt, false, true})});
    std::vector<std::pair<std::string, ArrayPtr>> cols{
        {"g", make_float64_array_nan_null({0.5, NAN, 2.0, 3.0})},
        {"i", make_int64_optional_array({1, 2, std::nullopt, 4})},
        {"s", make_utf8_optional_array({"a", std::nullopt, "ccc", "é"})},
        {"v", make_array(utf8_view(), 4, {make_validity({true, true, false, true}),
                                          Buffer::from_vector(std::vector<std::uint8_t>(64, 0))})},
        {"cat", dict},
        {"dec", make_array(decimal128(10, 2), 4, {Buffer(), Buffer::from_values(dec)})},
        {"d", make_fixed_width_array(date32(), std::vector<std::int32_t>{0, 1, 2, 3})},
        {"ts", make_fixed_width_array(timestamp(TimeUnit::Nanosecond, "UTC"), std::vector<std::int64_t>{0, 1, 2, 3})},
        {"lst", lst},
        {"st", st},
        {"n", make_null_array(null_type(), 4)},
    };
    // The fields are copied and edited afterwards so that metadata sits on a single column as well
    // as on the schema, and both levels are part of the comparison.
    auto b = RecordBatch::from_columns(cols, unit);
    std::vector<Field> fields = b.schema()->fields;
    fields[0].metadata = unit;
    fields[0].nullable = true;
    // Drops the first of four rows, which leaves three rows that start at offset 1 in the
    // underlying buffers.
    return RecordBatch::make(make_schema(fields, unit), b.columns()).slice(1, 3);
}

TEST(CData, SchemaAndBatchRoundTrip) {
    RecordBatch batch = sample_batch();
    ArrowSchema cs;
    export_schema(*batch.schema(), &cs);
    EXPECT_STREQ(cs.format, "+s");
    // Child 4 is the dictionary column: its own format is that of the indices, uint32 as "I", and
    // the text-view values are described one level down in `dictionary`.
    EXPECT_STREQ(cs.children[4]->format, "I");
    EXPECT_STREQ(cs.children[4]->dictionary->format, "vu");
    EXPECT_STREQ(cs.children[7]->format, "tsn:UTC");
    EXPECT_STREQ(cs.children[5]->format, "d:10,2");
    SchemaPtr schema = import_schema(&cs);
    // Import takes over the C struct and marks it as consumed, so the test must not release it
    // again.
    EXPECT_EQ(cs.release, nullptr);
    EXPECT_EQ(*schema, *batch.schema());

    ArrowArray ca;
    export_record_batch(batch, &ca);
    EXPECT_EQ(ca.length, 3);
    RecordBatch back = import_record_batch(&ca, schema);
    EXPECT_EQ(ca.release, nullptr);
    EXPECT_TRUE(batches_equal(back, batch));
    // Zero copy both ways: the imported float column reads our own buffer.
    EXPECT_EQ(back.column(0)->buffers[1].data(), batch.column(0)->buffers[1].data());
    // Kernels run on imported data.
    auto taken = take(back, std::vector<std::int64_t>{2, 0});
    // Indices 2, 0 reverse the order and skip a row; taking from the original batch too gives the
    // expected result without spelling out every column.
    EXPECT_TRUE(batches_equal(taken, take(batch, std::vector<std::int64_t>{2, 0})));
}

TEST(CData, ExportKeepsBuffersAliveUntilReleased) {
    ArrowArray ca;
    const void* data;
    {
        // The array lives only in this inner scope. After it ends, the exported struct has to keep
        // the buffer alive by itself.
        auto a = make_float64_array(std::vector<double>{1, 2, 3});
        data = a->buffers[1].data();
        export_array(a, &ca);
    }
    // The same address shows that nothing was copied, and reading the third value shows that the
    // memory is still held.
    EXPECT_EQ(ca.buffers[1], data);
    EXPECT_EQ(static_cast<const double*>(ca.buffers[1])[2], 3.0);
    ca.release(&ca);
    EXPECT_EQ(ca.release, nullptr);
}

// A foreign producer: counts its release calls and frees nothing, so tests can break its arrays.
struct Foreign {
    // Static because the release callback is a lambda without captures, as a C function pointer
    // requires. A test that counts releases sets it to 0 first.
    static inline int releases = 0;
    // Owns only the table of pointers that `array.buffers` refers to, not the memory behind them.
    // Both this object and the pointed-to data must outlive the import.
    std::vector<const void*> buffers;
    ArrowArray array{};
    // Refills the same struct on each call and returns its address, so an earlier array must be
    // finished with before the next one is made.
    ArrowArray* make(std::int64_t length, std::vector<const void*> b, std::int64_t null_count = 0) {
        buffers = std::move(b);
        array = ArrowArray{};
        array.length = length;
        array.null_count = null_count;
        array.n_buffers = static_cast<std::int64_t>(buffers.size());
        array.buffers = buffers.data();
        array.release = [](ArrowArray* a) {
            ++releases;
            a->release = nullptr;
        };
        return &array;
    }
};

TEST(CData, ForeignReleaseIsCalledExactlyOnce) {
    Foreign::releases = 0;
    const double values[] = {1.0, 2.0};
    Foreign f;
    {
        ArrayPtr a = import_array(f.make(2, {nullptr, values}), float64());
        ArrayPtr s = slice(a, 1, 1);
        // The slice must hold on to the imported memory after the first array is gone, so the
        // count stays at 0 until the slice is dropped too.
        a.reset();
        EXPECT_EQ(Foreign::releases, 0);
        EXPECT_EQ(s->values<double>()[0], 2.0);
    }
    EXPECT_EQ(Foreign::releases, 1);
    // A rejected array is released at once, and only once.
    const std::int32_t offsets[] = {0, 5, 3};
    // Offsets 0, 5, 3 run backwards at the second value, which is what makes the import fail.
    EXPECT_THROW(import_array(f.make(2, {nullptr, offsets, "abcde"}), utf8()), ArrowError);
    EXPECT_EQ(Foreign::releases, 2);
    EXPECT_THROW(import_array(&f.array, utf8()), ArrowError);  // already released
    EXPECT_EQ(Foreign::releases, 2);
}

TEST(CData, MalformedForeignArraysAreRejected) {
    // Shared by the cases below, which works because they run one after another and each refills
    // it.
    Foreign f;
    const std::int32_t neg[] = {-1, 2};
    const std::int32_t ok_offsets[] = {0, 1, 2};
    const std::int32_t idx[] = {0, 5};
    // One set bit for eight rows means seven nulls, against a declared count of 0.
    const std::uint8_t bits[] = {0x01};
    // One view of length 20 that points at buffer 0, offset 0. It fails once because that buffer
    // has only 1 byte, and once because there are no data buffers at all.
    const std::uint8_t views16[16] = {20, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
    const std::int64_t sizes[] = {1};
    auto dict_values = make_utf8_array(std::vector<std::string>{"x"});
    std::vector<std::function<void()>> cases = {
        [&] { import_array(f.make(1, {nullptr, neg, "ab"}), utf8()); },                       // negative offset
        [&] { import_array(f.make(2, {nullptr, ok_offsets}), utf8()); },                       // missing buffer
        [&] { import_array(f.make(2, {nullptr, nullptr, "ab"}), utf8()); },                    // null offsets
        [&] { import_array(f.make(2, {nullptr, ok_offsets, "a\xff"}), utf8()); },              // invalid UTF-8
        [&] { import_array(f.make(1, {nullptr, ok_offsets}, 1), int32()); },                   // nulls without bitmap
        [&] { import_array(f.make(8, {bits, ok_offsets}, 0), int8()); },                       // null count disagrees
        [&] { import_array(f.make(1, {nullptr, views16, "x", sizes}), utf8_view()); },         // view past its buffer
        [&] { import_array(f.make(1, {nullptr, views16, sizes}), utf8_view()); },              // view buffer index
        [&] {
            // The foreign release callback ignores the dictionary, so the exported one is released
            // here unless the import has already consumed it. The rethrow lets the loop below see
            // the error.
            auto* a = f.make(2, {nullptr, idx});
            ArrowArray d;
            export_array(dict_values, &d);
            a->dictionary = &d;
            try {
                import_array(a, dictionary(int32(), utf8()));
            } catch (...) {
                if (d.release) d.release(&d);
                throw;
            }
        },  // index out of dictionary
        [&] {
            auto* a = f.make(1, {nullptr});
            // The type has no fields and the `children` pointer stays null, so the count has to be
            // compared before any child is read.
            a->n_children = 1;
            import_array(a, struct_({}));
        },  // child count
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_THROW(cases[i](), ArrowError) << "case " << i;
}

TEST(CData, MalformedSchemasAreRejected) {
    // Covers a list without its child, a precision above 38 digits, unknown units and letters, and
    // scales that are missing, too large for 32 bits or followed by stray characters.
    for (const char* format : {"+l", "d:99,2", "tsx:", "q", "+w:x", "d:5,x", "d:5,", "d:5,99999999999", "d:5,2x"}) {
        ArrowSchema s{};
        s.format = format;
        s.release = [](ArrowSchema* p) { p->release = nullptr; };
        EXPECT_THROW(import_field(&s), ArrowError) << format;
        EXPECT_EQ(s.release, nullptr);
    }
    // A negative scale is valid, unlike the malformed ones above: it counts trailing zeros left of
    // the point.
    ArrowSchema negative_scale{};
    negative_scale.format = "d:5,-2";
    negative_scale.release = [](ArrowSchema* p) { p->release = nullptr; };
    EXPECT_EQ(import_field(&negative_scale).type, decimal128(5, -2));
}

TEST(CData, NamesHoldingNulAreNotExportedCutShort) {
    // The explicit length 8 keeps the characters after the NUL; built from the literal alone, the
    // string would end after "au".
    const std::string name("au\0_2019", 8);
    // The name appears once at the top level and once inside a struct after a good sibling, so the
    // check has to reach nested fields.
    const std::vector<Schema> schemas = {
        Schema{{Field(name, float64())}},
        Schema{{Field("s", struct_({Field("ok", float64()), Field(name, float64())}))}},
    };
    for (const auto& schema : schemas) {
        ArrowSchema s{};
        try {
            export_schema(schema, &s);
            ADD_FAILURE() << "exported";
        } catch (const ArrowError& e) {
            EXPECT_EQ(e.kind(), ArrowError::Kind::CDataInterface);
            EXPECT_NE(std::string(e.what()).find("\"au\\0_2019\" holds a NUL character"), std::string::npos) << e.what();
        }
        EXPECT_EQ(s.release, nullptr);
        ArrowArrayStream stream{};
        // The stream holds no batches, so the error must come from the schema at export time and
        // not from a later call by the consumer.
        EXPECT_THROW(export_stream(std::make_shared<Schema>(schema), {}, &stream), ArrowError);
        EXPECT_EQ(stream.release, nullptr);
    }
    ArrowSchema field{};
    EXPECT_THROW(export_field(Field(name, float64()), &field), ArrowError);
}

TEST(CData, StreamKeepsOrderAndReportsProducerErrors) {
    RecordBatch batch = sample_batch();
    // The empty third batch must survive as a batch of its own, while the first two together make
    // up all the rows in order.
    std::vector<RecordBatch> batches{batch.slice(0, 1), batch.slice(1, 2), batch.slice(0, 0)};
    ArrowArrayStream s;
    export_stream(batch.schema(), batches, &s);
    StreamContents c = import_stream(&s);
    EXPECT_EQ(s.release, nullptr);
    ASSERT_EQ(c.batches.size(), 3u);
    std::vector<RecordBatch> got = c.batches;
    EXPECT_TRUE(batches_equal(concatenate(c.schema, got), batch));

    ArrowArrayStream bad{};
    // Static so that the captureless release callback below can reach it.
    static int released = 0;
    // A non-zero return means failure in the stream interface; the text then comes from
    // `get_last_error` and has to show up in the exception.
    bad.get_schema = [](ArrowArrayStream*, ArrowSchema*) { return 5; };
    bad.get_next = [](ArrowArrayStream*, ArrowArray*) { return 5; };
    bad.get_last_error = [](ArrowArrayStream*) -> const char* { return "disk gone"; };
    bad.release = [](ArrowArrayStream* p) {
        ++released;
        p->release = nullptr;
    };
    try {
        import_stream(&bad);
        FAIL();
    } catch (const ArrowError& e) {
        EXPECT_NE(std::string(e.what()).find("disk gone"), std::string::npos);
    }
    // The importer owns the stream even when it fails, so it releases it once on the way out.
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace orvanta::columnar
