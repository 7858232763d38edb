/*
 * Builds category schemes, applies them to rows of labels or codes, and stores them as JSON. The
 * factories, lump and read all finish in make, so the naming rules are checked in one place and
 * the other methods rely on them, above all that the catch-all is the last name. Observed labels
 * go from from_values to from_coded_values, which groups them by mapped name, lumps the rare ones
 * and orders the rest. After that, encode turns labels into codes, decode turns codes back into
 * names, and shares weighs the codes. Weighted totals are scaled by a common power of two before
 * they are added.
 */
#include "orvanta/core/categories.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

#include "orvanta/base/scaling.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::core {

namespace {

// Joins at most five items and counts the rest, so an error message stays short however many
// labels are wrong. Seven items give five of them followed by " and 2 more"; exactly five give no
// suffix.
std::string list_rule(const std::vector<std::string>& items) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(items.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    if (items.size() >= 6) out += " and " + std::to_string(items.size() - 5) + " more";
    return out;
}

// Has to run before weight_exponent and the summing loops, which index the weights by row. Weights
// of missing rows are checked too, so a negative one is an error even where it would not count.
void check_weights(std::size_t count, std::optional<std::span<const double>> weights) {
    if (!weights) return;
    if (weights->size() != count) throw CoreError::length_mismatch(count, weights->size());
    for (double w : *weights)
        if (!std::isfinite(w) || w < 0.0) throw CoreError::invalid_categories("weights must be finite and >= 0");
}

// The power of two that brings the largest weight of a present row into [0.5, 1): a total of weights
// near the top of the float range would overflow, and shares are ratios in which the power cancels
// exactly. A missing row's weight sets no scale, lest it push the present ones into the subnormals.
int weight_exponent(std::span<const Code> rows, std::span<const double> weights) {
    double largest = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i]) largest = std::max(largest, weights[i]);
    return exponent_above(largest);
}

// Parses an optional sign followed by ASCII digits. Anything else, including a value outside the
// 64-bit range, gives nullopt and is then ordered as text.
std::optional<std::int64_t> integer_text(const std::string& s) {
    std::size_t start = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
    // Catches both the empty string (0 == 0) and a lone sign (1 == 1), so s[0] exists in the lines
    // below.
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    std::int64_t v = 0;
    // from_chars accepts a leading minus but not a plus, so only the plus is stepped over.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// IEEE 754 total order key (-0.0 before +0.0).
std::int64_t total_order(double d) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(d);
    // For a negative number the shift yields a mask of every bit but the sign, and the XOR flips
    // those bits so that larger magnitudes sort lower. Positive numbers are unchanged. -0.0
    // becomes -1 and +0.0 stays 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

Categories Categories::make(std::vector<std::string> names, std::optional<std::vector<std::string>> colors,
                            Mapping mapping, std::optional<std::string> other) {
    // An empty list is fine when a catch-all is given, because the next step makes it the single
    // name.
    if (!other && names.empty()) throw CoreError::invalid_categories("need at least one name");
    // Appending comes before the checks so that they cover the final list: names a and b with
    // other o need three colors. A catch-all already present but not last is not moved; it fails
    // the position check below.
    if (other && std::find(names.begin(), names.end(), *other) == names.end()) names.push_back(*other);
    const std::set<std::string> distinct(names.begin(), names.end());
    if (distinct.size() != names.size()) throw CoreError::invalid_categories("names must be distinct");
    if (other && names.back() != *other) throw CoreError::invalid_categories("other must be the last name");
    if (colors && colors->size() != names.size())
        throw CoreError::invalid_categories("need " + std::to_string(names.size()) + " colors, one per name");
    // Keys may not be names and targets must be, so a lookup takes one step and never chains. The
    // map is walked in key order, which decides which bad entry is reported.
    for (const auto& [key, target] : mapping) {
        if (distinct.count(key)) throw CoreError::invalid_categories("mapping key " + key + " is a name");
        if (!distinct.count(target))
            throw CoreError::invalid_categories("mapping sends " + key + " to " + target + ", not a name");
    }
    Categories out;
    out.names_ = std::move(names);
    out.colors_ = std::move(colors);
    out.mapping_ = std::move(mapping);
    out.other_ = std::move(other);
    return out;
}

// Resolves each label through the mapping, then the names, then the catch-all. Without a
// catch-all, unmatched labels are gathered over all rows before throwing, so one error reports
// them together.
std::vector<Code> Categories::encode(std::span<const Label> labels) const {
    std::unordered_map<std::string_view, std::uint32_t> index;
    // The keys are views into names_, which stays unchanged during this const call, so no name is
    // copied.
    for (std::size_t i = 0; i < names_.size(); ++i) index.emplace(names_[i], static_cast<std::uint32_t>(i));
    // make keeps the catch-all last, hence its code is the highest one.
    const Code other_code = other_ ? Code(static_cast<std::uint32_t>(names_.size() - 1)) : std::nullopt;
    std::vector<Code> out(labels.size());
    // Ordered, so the message lists labels by text and not by row. It counts the raw label, not
    // what the mapping turned it into.
    std::map<std::string, std::uint64_t> unlisted;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!labels[i]) continue;
        const std::string* text = &*labels[i];
        if (auto m = mapping_.find(*text); m != mapping_.end()) text = &m->second;
        if (auto it = index.find(*text); it != index.end())
            out[i] = it->second;
        else if (other_code)
            out[i] = other_code;
        else
            ++unlisted[*labels[i]];
    }
    if (unlisted.empty()) return out;
    std::string head = unlisted.size() == 1 ? "1 label is not a category"
                                            : std::to_string(unlisted.size()) + " labels are not categories";
    // Mapping keys are valid input as well, so they follow the names in the list of known labels.
    std::vector<std::string> recorded, known(names_);
    for (const auto& [label, rows] : unlisted)
        recorded.push_back(label + " (" + std::to_string(rows) + " row" + (rows == 1 ? "" : "s") + ")");
    for (const auto& entry : mapping_) known.push_back(entry.first);
    throw CoreError::unknown_labels(head + ": " + list_rule(recorded) + "; known labels are " + list_rule(known));
}

// A missing code leaves nullptr at its position, so callers must test an entry before
// dereferencing it. The pointers last only as long as this scheme's names do.
std::vector<const std::string*> Categories::decode(std::span<const Code> codes) const& {
    std::vector<const std::string*> out(codes.size(), nullptr);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (!codes[i]) continue;
        if (*codes[i] >= names_.size())
            throw CoreError::invalid_categories("code " + std::to_string(*codes[i]) + " is not below " +
                                                std::to_string(names_.size()));
        out[i] = &names_[*codes[i]];
    }
    return out;
}

// Drops the listed names, maps each of them to `into`, and has make validate the result as a new
// scheme. This object is unchanged.
Categories Categories::lump(std::span<const std::string> listed, const std::string& into) const {
    for (const std::string& name : listed) {
        if (std::find(names_.begin(), names_.end(), name) == names_.end())
            throw CoreError::invalid_categories(name + " is not a name");
        // The catch-all has to survive, since the insertion below counts on it still being the
        // last name.
        if (name == into || (other_ && name == *other_))
            throw CoreError::invalid_categories("cannot lump " + name + " into " + into);
    }
    // The set makes a name listed twice harmless.
    const std::set<std::string> lumped(listed.begin(), listed.end());
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> colors;
    if (colors_) colors.emplace();
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (lumped.count(names_[i])) continue;
        names.push_back(names_[i]);
        if (colors) colors->push_back((*colors_)[i]);
    }
    std::optional<std::string> other = other_;
    // A new target goes just before an existing catch-all: a, b, other with a lumped into new
    // gives b, new, other. Without a catch-all it goes last and becomes the catch-all itself. This
    // happens even when nothing is listed.
    if (std::find(names.begin(), names.end(), into) == names.end()) {
        std::size_t at = names.size();
        if (other_)
            at = names.size() - 1;
        else
            other = into;
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), into);
        // Inserted at the same index as the name, which keeps colors and names parallel.
        if (colors) colors->insert(colors->begin() + static_cast<std::ptrdiff_t>(at), "0.6");
    }
    // Entries that pointed at a lumped name must be redirected, because make rejects a target that
    // is no longer a name. With x mapped to a, lumping a into b leaves both x and a mapped to b.
    Mapping mapping = mapping_;
    for (auto& [key, target] : mapping)
        if (lumped.count(target)) target = into;
    for (const std::string& name : listed) mapping[name] = into;
    return make(std::move(names), std::move(colors), std::move(mapping), std::move(other));
}

// Replaces the labels by indices in order of first appearance, so the counting step handles
// integers and each text is stored once.
Categories Categories::from_values(std::span<const Label> labels, std::optional<std::span<const double>> weights,
                                   double min_share, Mapping mapping, const std::string& other) {
    // The views point into `labels`, not into `distinct`, whose strings may move when the vector
    // grows.
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::string> distinct;
    std::vector<Code> rows;
    rows.reserve(labels.size());
    for (const Label& l : labels) {
        if (!l) {
            rows.emplace_back();
            continue;
        }
        // The size is read before the push below, so a fresh label gets the index it is about to
        // occupy.
        auto [it, fresh] = index.try_emplace(*l, static_cast<std::uint32_t>(distinct.size()));
        if (fresh) distinct.push_back(*l);
        rows.push_back(it->second);
    }
    return from_coded_values(distinct, rows, weights, min_share, std::move(mapping), other);
}

// Totals the weight of each mapped name, lumps names whose share is below min_share, and orders
// the others. Each present row must be less than distinct.size(), as it indexes the per-label
// vectors directly.
Categories Categories::from_coded_values(std::span<const std::string> distinct, std::span<const Code> rows,
                                         std::optional<std::span<const double>> weights, double min_share,
                                         Mapping mapping, const std::string& other) {
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(min_share >= 0.0 && min_share <= 1.0)) throw CoreError::invalid_categories("min_share must be in [0, 1]");
    check_weights(rows.size(), weights);
    // Rows are counted per distinct label; the mapping is looked up once per distinct label and only
    // the few distinct names go through the ordered maps.
    std::vector<std::size_t> counts(distinct.size(), 0);
    std::vector<std::vector<double>> listed(weights ? distinct.size() : 0);
    const int e = weights ? weight_exponent(rows, *weights) : 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]) continue;
        ++counts[*rows[i]];
        if (weights) listed[*rows[i]].push_back(std::ldexp((*weights)[i], -e));
    }
    std::map<std::string, std::vector<double>> grouped;
    std::map<std::string, std::size_t> unweighted_rows;
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        // A text that no present row uses gets no entry and so cannot become a name.
        if (counts[k] == 0) continue;
        auto m = mapping.find(distinct[k]);
        // Raw labels and their target share one group from here on, so the threshold applies to
        // their combined weight. Equal texts at different indices merge here too.
        const std::string& name = m != mapping.end() ? m->second : distinct[k];
        if (weights) {
            auto& list = grouped[name];
            list.insert(list.end(), listed[k].begin(), listed[k].end());
        } else {
            unweighted_rows[name] += counts[k];
        }
    }
    std::map<std::string, double> weight;
    double total = 0.0;
    for (auto& [name, list] : grouped) {
        // Floating-point sums depend on the order of addition. Sorting first makes the result the
        // same for any order of the rows.
        std::sort(list.begin(), list.end(), [](double a, double b) { return total_order(a) < total_order(b); });
        double sum = 0.0;
        for (double w : list) sum += w;
        weight[name] = sum;
    }
    // Without weights every row weighs 1, and a sum of ones is exact below 2^53 rows.
    for (const auto& [name, count] : unweighted_rows) weight[name] = static_cast<double>(count);
    for (const auto& [name, w] : weight) total += w;
    // No rows, only missing rows, and all-zero weights end here, before the total is used as a
    // divisor.
    if (!(total > 0.0)) throw CoreError::invalid_categories("no labels with positive weight");
    std::set<std::string> lumped;
    // The comparison is strict, so a share equal to min_share is kept: weights 3 and 1 with 0.25
    // lump nothing.
    for (const auto& [name, w] : weight)
        if (w / total < min_share) lumped.insert(name);
    const bool with_other = !lumped.empty();
    std::vector<std::string> kept;
    // When something is lumped, an observed name equal to `other` is held back here and appended
    // once at the end. When nothing is, it stays an ordinary name and the scheme has no catch-all.
    for (const auto& [name, w] : weight)
        if (!lumped.count(name) && !(with_other && name == other)) kept.push_back(name);
    std::vector<std::optional<std::int64_t>> ints;
    bool all_int = true;
    for (const auto& name : kept) {
        ints.push_back(integer_text(name));
        if (!ints.back()) all_int = false;
    }
    // Numeric order applies only if every kept name is an integer: 1, 2, 10 instead of 1, 10, 2.
    // The catch-all is not in the list yet, so it has no influence.
    if (all_int) {
        std::vector<std::size_t> order(kept.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // Different texts can have the same value; 01 and 1 are then ordered by text.
            if (*ints[a] != *ints[b]) return *ints[a] < *ints[b];
            return kept[a] < kept[b];
        });
        std::vector<std::string> sorted;
        for (std::size_t i : order) sorted.push_back(kept[i]);
        kept = std::move(sorted);
    }
    if (with_other) kept.push_back(other);
    const std::set<std::string> final_names(kept.begin(), kept.end());
    Mapping result;
    // The pairs are copies, so a target can be redirected without touching the input. Entries
    // whose target did not end up as a name are dropped, since make would reject them.
    for (auto [key, target] : mapping) {
        if (with_other && lumped.count(target)) target = other;
        if (final_names.count(target)) result[key] = target;
    }
    // Each lumped name becomes a key leading to the catch-all. The catch-all itself is skipped,
    // because a key may not be a name.
    if (with_other)
        for (const std::string& name : lumped)
            if (name != other) result[name] = other;
    return make(std::move(kept), std::nullopt, std::move(result),
                with_other ? std::optional<std::string>(other) : std::nullopt);
}

// Missing rows count in neither the parts nor the total. Codes 0, 0, 1 and a missing one, with
// equal weights, give 2/3, 1/3 and 0 for three names.
std::vector<double> Categories::shares(std::span<const Code> codes, std::optional<std::span<const double>> weights) const {
    check_weights(codes.size(), weights);
    // All codes are checked before the first one is used as an index into the sums.
    for (const Code& c : codes)
        if (c && *c >= names_.size())
            throw CoreError::invalid_categories("code " + std::to_string(*c) + " is not below " +
                                                std::to_string(names_.size()));
    std::vector<double> acc(names_.size(), 0.0);
    const int e = weights ? weight_exponent(codes, *weights) : 0;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i]) acc[*codes[i]] += weights ? std::ldexp((*weights)[i], -e) : 1.0;
    double total = 0.0;
    for (double a : acc) total += a;
    if (!(total > 0.0)) throw CoreError::invalid_categories("no codes with positive weight");
    for (double& a : acc) a /= total;
    return acc;
}

// Writes all four members every time, with null for absent colors or catch-all, which read accepts
// back.
void Categories::write_members(json::Writer& w) const {
    w.key("names");
    w.begin_array();
    for (const auto& n : names_) w.string(n);
    w.end_array();
    w.key("colors");
    if (colors_) {
        w.begin_array();
        for (const auto& c : *colors_) w.string(c);
        w.end_array();
    } else {
        w.null();
    }
    w.key("mapping");
    w.begin_object();
    for (const auto& [key, target] : mapping_) {
        w.key(key);
        w.string(target);
    }
    w.end_object();
    w.key("other");
    if (other_)
        w.string(*other_);
    else
        w.null();
}

Categories Categories::read(const json::Value& v) {
    Parts parts;
    auto read_strings = [](const json::Value& x) {
        std::vector<std::string> out;
        json::read_list(x, [&](const json::Value& item) { out.push_back(json::read_string(item)); });
        return out;
    };
    // The trailing true marks a member that may be left out; names has none and is required. The
    // order matches write_members.
    json::Field fields[] = {
        {"names", [&](const json::Value& x) { parts.names = read_strings(x); }},
        {"colors",
         [&](const json::Value& x) {
             if (!x.is_null()) parts.colors = read_strings(x);
         },
         true},
        {"mapping",
         [&](const json::Value& x) {
             // Unlike colors and other, mapping may not be null. Leaving it out gives an empty
             // map.
             if (!x.is_object()) throw json::invalid_type(x, "a map");
             for (const auto& m : x.members()) parts.mapping[m.name] = json::read_string(m.value);
         },
         true},
        {"other", [&](const json::Value& x) { parts.other = json::read_optional_string(x); }, true},
    };
    json::read_record(v, json::RecordShape{"struct Parts", "struct Parts"}, fields);
    // A broken rule surfaces as a JsonError with the same text, so callers of read handle one kind
    // of error for bad syntax and bad schemes alike.
    try {
        return from_parts(std::move(parts));
    } catch (const CoreError& e) {
        throw json::JsonError::read(e.what());
    }
}

std::optional<Categories> Categories::read_optional(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return read(v);
}

}  // namespace orvanta::core
