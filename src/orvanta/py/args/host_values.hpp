#pragma once

// New host values from native ones.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

Ref host_float(double v);
Ref host_u64(std::uint64_t v);
Ref host_optional_u64(const std::optional<std::uint64_t>& v);
Ref host_text(std::string_view s);
// None for no text.
Ref host_optional_text(const std::optional<std::string>& s);
Ref host_none();
Ref host_bool(bool b);
// A tuple of N floats.
template <std::size_t N>
Ref host_tuple(const std::array<double, N>& v);

}  // namespace orvanta::py
