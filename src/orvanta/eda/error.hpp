#pragma once

#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::eda {

// The one error type of the exploratory-analysis library. A wrapped transforms error keeps its own
// display text.
class EdaError : public Error {
public:
    enum class Kind { InvalidInput, Transform };

    static EdaError invalid_input(std::string message);
    static EdaError transform(const transforms::TransformError& e);

    Kind kind() const noexcept { return kind_; }

private:
    EdaError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

    Kind kind_;
};

// The display text of an error of this library.
inline const std::string& format_eda_error(const EdaError& e) { return e.display(); }

}  // namespace orvanta::eda
