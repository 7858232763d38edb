#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::core {

using Label = std::optional<std::string>;
using Code = std::optional<std::uint32_t>;

// A category scheme: names whose code is their position, optional colours, a many-to-one mapping
// from raw labels to names, and an optional catch-all name that is always the last name.
class Categories {
public:
    using Mapping = std::map<std::string, std::string>;

    // The four fields as stored, before validation.
    struct Parts {
        std::vector<std::string> names;
        std::optional<std::vector<std::string>> colors;
        Mapping mapping;
        std::optional<std::string> other;
    };

    // Appends `other` to the names when missing; throws CoreError::InvalidCategories.
    static Categories make(std::vector<std::string> names, std::optional<std::vector<std::string>> colors,
                           Mapping mapping, std::optional<std::string> other);
    static Categories from_parts(Parts parts) {
        return make(std::move(parts.names), std::move(parts.colors), std::move(parts.mapping), std::move(parts.other));
    }
    // A scheme of the observed labels, rare ones (share below min_share) lumped into `other`.
    static Categories from_values(std::span<const Label> labels, std::optional<std::span<const double>> weights,
                                  double min_share, Mapping mapping, const std::string& other);
    // The same with the rows given as indices into `distinct` (none for a missing label); equal
    // texts at different indices count as one label.
    static Categories from_coded_values(std::span<const std::string> distinct, std::span<const Code> rows,
                                        std::optional<std::span<const double>> weights, double min_share,
                                        Mapping mapping, const std::string& other);

    const std::vector<std::string>& names() const noexcept { return names_; }
    const std::optional<std::vector<std::string>>& colors() const noexcept { return colors_; }
    const Mapping& mapping() const noexcept { return mapping_; }
    const std::optional<std::string>& other() const noexcept { return other_; }

    // Throws CoreError::UnknownLabels naming the labels that are neither names nor mapping keys.
    std::vector<Code> encode(std::span<const Label> labels) const;
    // Names borrowed from the scheme; throws InvalidCategories "code {} is not below {}".
    // The names point into this object, so a temporary cannot decode.
    std::vector<const std::string*> decode(std::span<const Code> codes) const&;
    std::vector<const std::string*> decode(std::span<const Code> codes) const&& = delete;
    Categories lump(std::span<const std::string> names, const std::string& into) const;
    // Weighted proportion of each code, in code order.
    std::vector<double> shares(std::span<const Code> codes, std::optional<std::span<const double>> weights) const;

    // The members "names", "colors", "mapping", "other" (without braces).
    void write_members(json::Writer& w) const;
    // Object (members by name, others ignored) or array form; a scheme that fails validation is a
    // read error with the displayed text. Throws json::JsonError.
    static Categories read(const json::Value& v);
    // None for null, else `read`.
    static std::optional<Categories> read_optional(const json::Value& v);

    friend bool operator==(const Categories&, const Categories&) = default;

private:
    Categories() = default;

    std::vector<std::string> names_;
    std::optional<std::vector<std::string>> colors_;
    Mapping mapping_;
    std::optional<std::string> other_;
};

}  // namespace orvanta::core
