/*
 * Turns a rule tree and facies proportions into Gaussian thresholds, and assigns a facies to a
 * vector of latent values. Both the threshold walk and the direct tree classification start from
 * the probability interval 0 to 1 on each field and narrow it with the same splitting function,
 * which is what keeps their answers in step. Explicit regions are instead tested one after
 * another, the first match winning. The tree check is separate: classification tolerates an
 * unchecked tree, while the threshold walk indexes its box directly by field. The last part writes
 * rules as JSON and reads them back, with a limit on tree depth.
 */
#include "orvanta/simulation/truncation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/simulation/error.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {

namespace {

constexpr double kTruncationInf = std::numeric_limits<double>::infinity();

// Maps a cumulative probability to its Gaussian value. The ends are handled here so that the
// outermost slices become unbounded: 0 gives minus infinity, 1 gives plus infinity, and 0.5 gives
// 0.
double gaussian_of(double p) {
    if (p <= 0) return -kTruncationInf;
    if (p >= 1) return kTruncationInf;
    return transforms::standard_normal_quantile(p);
}

// Depth-first check that throws at the first fault it meets, so the order of the tests decides
// which message a rule with several faults gets. `seen` needs n_facies entries and is shared by
// the whole walk, which is how a repeat in a distant branch is found.
void check_walk(const Hierarchy& h, std::size_t n_facies, std::size_t n_fields, std::vector<char>& seen) {
    if (h.kind == Hierarchy::Kind::Facies) {
        // Must come before the lookup in `seen`, which this code would otherwise index past its
        // end.
        if (h.facies >= n_facies)
            throw SimulationError::invalid_parameters("facies " + std::to_string(h.facies) +
                                                      " has no proportion");
        if (seen[h.facies])
            throw SimulationError::invalid_parameters("facies " + std::to_string(h.facies) +
                                                      " appears twice in the rule");
        seen[h.facies] = 1;
        return;
    }
    if (h.field >= n_fields)
        throw SimulationError::invalid_parameters("the rule splits field " + std::to_string(h.field) +
                                                  " of " + std::to_string(n_fields));
    if (h.children.empty()) throw SimulationError::invalid_parameters("a split needs children");
    for (const Hierarchy& c : h.children) check_walk(c, n_facies, n_fields, seen);
}

// Carries one box of probability intervals down the tree, narrowing one field at each split, and
// turns it into a Gaussian region at each leaf. Regions therefore come out in leaf order. `box`
// must have an entry for every field the tree names.
void threshold_walk(const Hierarchy& h, std::span<const double> proportions, std::vector<Interval>& box,
                    TruncationRule& out) {
    if (h.kind == Hierarchy::Kind::Facies) {
        Region r;
        r.facies = h.facies;
        r.bounds.reserve(box.size());
        for (const auto& [lo, hi] : box) r.bounds.emplace_back(gaussian_of(lo), gaussian_of(hi));
        out.regions.push_back(std::move(r));
        return;
    }
    // A copy, because the loop overwrites this entry. It need not be 0 to 1: when an ancestor has
    // already split the same field, only the slice it left is divided further.
    const Interval saved = box[h.field];
    const auto slices = split_interval_by_proportions(h.children, proportions, saved.first, saved.second);
    for (std::size_t j = 0; j < h.children.size(); ++j) {
        box[h.field] = slices[j];
        threshold_walk(h.children[j], proportions, box, out);
    }
    // Puts the interval back for branches visited later. Without it, a second subtree splitting
    // the same field would start from the last slice of the first one.
    box[h.field] = saved;
}

}  // namespace

// Gives the highest field index plus one, not the number of distinct fields: a tree that splits
// only field 3 counts 4, so the result can size a box indexed by field.
std::size_t hierarchy_field_count(const Hierarchy& rule) {
    if (rule.kind == Hierarchy::Kind::Facies) return 0;
    // The largest field index has no successor: the count stays at the top instead of wrapping to 0,
    // which would pass the variogram-count check and let the threshold walk index an empty box.
    std::size_t n = rule.field >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(rule.field) + 1;
    for (const Hierarchy& c : rule.children) n = std::max(n, hierarchy_field_count(c));
    return n;
}

// Adds up the shares of the leaves below a node, which is the weight the node has among its
// siblings. A facies without a proportion counts as 0 instead of being read past the end.
double hierarchy_proportion(const Hierarchy& rule, std::span<const double> proportions) {
    if (rule.kind == Hierarchy::Kind::Facies)
        return rule.facies < proportions.size() ? proportions[rule.facies] : 0.0;
    double s = 0.0;
    for (const Hierarchy& c : rule.children) s += hierarchy_proportion(c, proportions);
    return s;
}

// Regions may bound different numbers of fields; the widest one decides.
std::size_t rule_field_count(const TruncationRule& rule) {
    std::size_t n = 0;
    for (const Region& r : rule.regions) n = std::max(n, r.bounds.size());
    return n;
}

void check_rule_holds_every_facies_once(const Hierarchy& rule, std::size_t n_facies, std::size_t n_fields) {
    std::vector<char> seen(n_facies, 0);
    check_walk(rule, n_facies, n_fields, seen);
    // The walk has already refused unknown and repeated facies, so the only fault left is one that
    // no leaf holds.
    if (std::find(seen.begin(), seen.end(), 0) != seen.end())
        throw SimulationError::invalid_parameters("the rule must hold every facies once");
}

// Cuts the interval into one slice per child, in child order and as wide as the child's share.
// Only ratios matter: weights 1 and 4 on 0 to 1 give 0 to 0.2 and 0.2 to 1. No children give an
// empty list.
std::vector<Interval> split_interval_by_proportions(std::span<const Hierarchy> children,
                                                    std::span<const double> proportions, double low,
                                                    double high) {
    const std::size_t m = children.size();
    std::vector<Interval> out;
    if (m == 0) return out;
    std::vector<double> w(m);
    double e = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        w[j] = hierarchy_proportion(children[j], proportions);
        e += w[j];
    }
    out.reserve(m);
    const double width = high - low;
    if (e > 0) {
        double s = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            // The same running sum ends one slice and starts the next, so neighbours share an
            // identical bound, with neither gap nor overlap from rounding.
            const double next = s + w[j];
            out.emplace_back(low + (s / e) * width, low + (next / e) * width);
            s = next;
        }
    } else {
        // Without a positive total there are no ratios to follow, and dividing by it would give
        // NaN; the children get equal widths instead.
        const double md = static_cast<double>(m);
        for (std::size_t j = 0; j < m; ++j)
            out.emplace_back(low + (static_cast<double>(j) / md) * width,
                             low + (static_cast<double>(j + 1) / md) * width);
    }
    // Rounding in low + width may miss `high` by a little. Setting it exactly keeps an end at 1
    // equal to 1, which gaussian_of then maps to infinity.
    out.back().second = high;
    return out;
}

// Fields that a leaf's path never splits keep 0 to 1 and so become unbounded in its region.
TruncationRule compute_truncation_thresholds(const Hierarchy& rule, std::span<const double> proportions) {
    std::vector<Interval> box(hierarchy_field_count(rule), Interval{0.0, 1.0});
    TruncationRule out;
    threshold_walk(rule, proportions, box, out);
    return out;
}

Hierarchy default_hierarchy(std::size_t n_facies) {
    std::vector<Hierarchy> children;
    children.reserve(n_facies);
    for (std::size_t k = 0; k < n_facies; ++k) children.push_back(Hierarchy::leaf(k));
    return Hierarchy::split(0, std::move(children));
}

// Follows a single path from the root and cuts only the splits it meets, comparing in probability
// space. With shares 0.2, 0.3 and 0.5 on one field, a latent value of 0 has probability 0.5; the
// first slice end to reach that is the second, so facies 1 is chosen.
std::uint64_t classify_by_hierarchy(const Hierarchy& rule, std::span<const double> latent,
                                    std::span<const double> proportions) {
    std::vector<Interval> box(latent.size(), Interval{0.0, 1.0});
    const Hierarchy* node = &rule;
    // An unchecked tree (a split without children, a field past the latent vector) must not read
    // outside its lists: such a split ends the walk, such a field reads as NaN.
    while (node->kind == Hierarchy::Kind::Split && !node->children.empty()) {
        const std::size_t f = static_cast<std::size_t>(node->field);
        // There is no interval to narrow for such a field, so only the node moves on, to the last
        // child as for a NaN.
        if (f >= box.size()) {
            node = &node->children.back();
            continue;
        }
        const double x = transforms::standard_normal_cdf(latent[f]);
        const auto slices =
            split_interval_by_proportions(node->children, proportions, box[f].first, box[f].second);
        // Kept when no slice end compares as reached, which is the case for a NaN. The loop
        // condition guarantees at least one child, so the subtraction cannot wrap.
        std::size_t pick = slices.size() - 1;
        for (std::size_t j = 0; j < slices.size(); ++j)
            if (slices[j].second >= x) {
                pick = j;
                break;
            }
        // A deeper split of the same field must divide only this slice, as the threshold walk
        // does.
        box[f] = slices[pick];
        node = &node->children[pick];
    }
    // After a split without children this is the facies stored in the split node, which
    // Hierarchy::split sets to 0.
    return node->facies;
}

// Compares only the fields that both the region and the latent vector have; the rest count as
// unbounded. Where regions overlap, their order decides.
std::uint64_t classify_by_regions(const TruncationRule& rule, std::span<const double> latent) {
    for (const Region& r : rule.regions) {
        const std::size_t n = std::min(r.bounds.size(), latent.size());
        bool inside = true;
        // Open below and closed above, so a value on a shared threshold belongs to the lower slice
        // alone, and a region with equal bounds holds nothing. A NaN fails the test on any bounded
        // field.
        for (std::size_t j = 0; j < n && inside; ++j)
            inside = r.bounds[j].first < latent[j] && latent[j] <= r.bounds[j].second;
        if (inside) return r.facies;
    }
    // Regions may leave gaps, unlike the slices of a tree; a vector in a gap takes the first
    // region's facies.
    return rule.regions.empty() ? 0 : rule.regions.front().facies;
}

// ---------------------------------------------------------------------------------------------- JSON

namespace {

using json::Field;
using json::JsonError;
using json::Value;

// A bound is a `Float`: a number, or "inf", "-inf" or "NaN"; anything else fails with that type's texts.
Interval read_bound_pair(const Value& v) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) throw json::invalid_type(v, expected);
    // Both length tests come before the elements are read, since the return line indexes the first
    // two directly.
    if (v.items().size() < 2) throw json::invalid_length(v.items().size(), expected);
    if (v.items().size() > 2) throw json::invalid_length(v.items().size(), "fewer elements in array");
    return {json::read_float(v.items()[0]), json::read_float(v.items()[1])};
}

// The root has depth 1, so depth 256 is still read and 257 is refused. Testing before the node is
// looked at bounds the recursion whatever the input holds.
Hierarchy read_hierarchy_at(const Value& v, std::size_t depth) {
    if (depth > kMaxRuleDepth)
        throw JsonError::read("the rule is nested deeper than " + std::to_string(kMaxRuleDepth) + " levels");
    static constexpr std::string_view kNames[] = {"Facies", "Split"};
    const json::Variant variant = json::read_variant(v, kNames);
    // The index follows the order of kNames, so the two must change together.
    if (variant.index == 0) {
        if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "newtype variant");
        return Hierarchy::leaf(json::read_unsigned(*variant.content, "usize"));
    }
    if (variant.content == nullptr) throw json::invalid_type_text("unit variant", "struct variant");
    // Starts as an empty split that the two callbacks fill in; the children callback recurses one
    // level deeper.
    Hierarchy h = Hierarchy::split(0, {});
    Field fields[] = {{"field", [&](const Value& x) { h.field = json::read_unsigned(x, "usize"); }},
                      {"children", [&](const Value& x) {
                           // Reserving is only a preparation for arrays. Any other value goes on
                           // to read_list, which reports the wrong type.
                           if (x.is_array())
                               h.children.reserve(json::list_reserve(x.items().size(), sizeof(Hierarchy)));
                           json::read_list(x, [&](const Value& c) {
                               h.children.push_back(read_hierarchy_at(c, depth + 1));
                           });
                       }}};
    // The false refuses the array form, so {"Split":[0,[]]} fails, whereas the region and rule
    // readers pass true and accept it.
    json::read_record(*variant.content, {"struct variant", "struct variant Hierarchy::Split", false}, fields);
    return h;
}

}  // namespace

// Writes each node as an object whose only key names its kind, the shape read_hierarchy_at expects
// back.
void write_hierarchy(const Hierarchy& h, json::Writer& w) {
    w.begin_object();
    if (h.kind == Hierarchy::Kind::Facies) {
        w.key("Facies");
        w.unsigned_integer(h.facies);
    } else {
        w.key("Split");
        w.begin_object();
        w.key("field");
        w.unsigned_integer(h.field);
        w.key("children");
        w.begin_array();
        for (const Hierarchy& c : h.children) write_hierarchy(c, w);
        w.end_array();
        w.end_object();
    }
    w.end_object();
}

Hierarchy read_hierarchy(const Value& v) { return read_hierarchy_at(v, 1); }

void write_region(const Region& r, json::Writer& w) {
    w.begin_object();
    w.key("bounds");
    w.begin_array();
    for (const auto& [lo, hi] : r.bounds) {
        w.begin_array();
        // Outer bounds are often infinite, and read_bound_pair accepts the words for infinity and
        // NaN as well as numbers.
        w.number(lo);
        w.number(hi);
        w.end_array();
    }
    w.end_array();
    w.key("facies");
    w.unsigned_integer(r.facies);
    w.end_object();
}

Region read_region(const Value& v) {
    Region r;
    // The order of these entries also matters for the array form, which is read by position:
    // bounds first, then facies.
    Field fields[] = {{"bounds",
                       [&](const Value& x) {
                           if (x.is_array())
                               r.bounds.reserve(json::list_reserve(x.items().size(), sizeof(Interval)));
                           json::read_list(x,
                                           [&](const Value& p) { r.bounds.push_back(read_bound_pair(p)); });
                       }},
                      {"facies", [&](const Value& x) { r.facies = json::read_unsigned(x, "usize"); }}};
    json::read_record(v, {"struct Region", "struct Region", true, json::Repeats::Refuse}, fields);
    return r;
}

void write_truncation_rule(const TruncationRule& r, json::Writer& w) {
    w.begin_object();
    w.key("regions");
    w.begin_array();
    // The array order is the order of precedence, so it must survive writing and reading
    // unchanged.
    for (const Region& region : r.regions) write_region(region, w);
    w.end_array();
    w.end_object();
}

TruncationRule read_truncation_rule(const Value& v) {
    TruncationRule r;
    Field fields[] = {{"regions", [&](const Value& x) {
                           if (x.is_array())
                               r.regions.reserve(json::list_reserve(x.items().size(), sizeof(Region)));
                           json::read_list(x, [&](const Value& p) { r.regions.push_back(read_region(p)); });
                       }}};
    json::read_record(v, {"struct TruncationRule", "struct TruncationRule", true, json::Repeats::Refuse},
                      fields);
    return r;
}

}  // namespace orvanta::simulation
