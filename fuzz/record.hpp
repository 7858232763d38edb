#pragma once
// Shared body of the targets that read a persisted JSON record: the text is parsed and read; a
// refusal is an engine error and ends the run quietly, anything else escapes as a finding. What reads
// must also write, and its written form must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvanta/base/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace fuzz {

// The class envelope members that the Python front strips before reading.
inline orvanta::json::Value without_envelope(const orvanta::json::Value& v) {
    if (!v.is_object()) return v;
    std::vector<orvanta::json::Member> rest;
    for (const auto& m : v.members())
        if (m.name != "type" && m.name != "format" && m.name != "fitted") rest.push_back(m);
    return orvanta::json::Value::object(std::move(rest));
}

[[noreturn]] inline void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n first:  %s\n second: %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// `read(value, mode)` returns the record or throws; `write(record, writer)` lays it out.
template <class Read, class Write>
void record(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    using namespace orvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value value;
    try {
        value = without_envelope(json::parse(text));
    } catch (const Error&) {
        return;
    }
    for (json::Mode mode : {json::Mode::Direct, json::Mode::Buffered}) {
        std::string first;
        try {
            auto r = read(value, mode);
            json::Writer w(first);
            write(r, w);
        } catch (const Error&) {
            continue;
        }
        std::string second;
        try {
            auto r = read(json::parse(first), json::Mode::Direct);
            json::Writer w(second);
            write(r, w);
        } catch (const Error& e) {
            fail("a written record does not read back", first, e.what());
        }
        if (first != second) fail("a record changes on its way back", first, second);
    }
}

// The "type" member of a stored record (the later of two equal keys counts), or "" when it has none.
inline std::string stored_type(std::string_view text) {
    try {
        const orvanta::json::Value v = orvanta::json::parse(text);
        if (!v.is_object()) return {};
        std::string found;
        for (const auto& m : v.members())
            if (m.name == "type") found = m.value.is_string() ? m.value.as_string() : std::string();
        return found;
    } catch (const orvanta::Error&) {
    }
    return {};
}

}  // namespace fuzz
