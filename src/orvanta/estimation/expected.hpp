#pragma once

#include <utility>
#include <variant>

#include "orvanta/estimation/error.hpp"

namespace orvanta::estimation {

// A result or the estimation error that replaced it. Per-target failures are common and cheap to
// report this way; `value()` rethrows the error for callers that prefer exceptions.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(EstimationError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        if (!has_value()) throw std::get<1>(v_);
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!has_value()) throw std::get<1>(v_);
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!has_value()) throw std::get<1>(v_);
        return std::get<0>(std::move(v_));
    }
    const EstimationError& error() const { return std::get<1>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }

private:
    std::variant<T, EstimationError> v_;
};

}  // namespace orvanta::estimation
