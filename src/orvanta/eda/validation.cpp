/*
 * Compares block grades with sample grades, domain by domain and over all values. Each source is
 * summarised by describe_by_category with its own codes and weights, and the categories that occur
 * in the summaries are merged into one sorted list. A single pass over that list gathers the rows
 * of one category at a time. The last sample-based row of such a group then supplies the mean and
 * variance that the group's rows, itself included, are measured against.
 */
#include "orvanta/eda/validation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::eda {

std::vector<ValidationRow> validate_block_model(std::span<const double> block_grades,
                                                std::span<const double> sample_values, OptWeights sample_weights,
                                                std::optional<ValidationDomains> domains,
                                                OptWeights block_tonnages, OptWeights reference,
                                                std::span<const double> probabilities) {
    std::vector<std::uint32_t> zero_blocks, zero_samples;
    std::span<const std::uint32_t> block_codes, sample_codes;
    if (domains) {
        block_codes = domains->blocks;
        sample_codes = domains->samples;
    } else {
        // Without domains each value gets code 0. The rows for that code are filtered out below,
        // which leaves the rows over all values. Both vectors are declared outside the branch
        // because the spans point into them.
        zero_blocks.assign(block_grades.size(), 0);
        zero_samples.assign(sample_values.size(), 0);
        block_codes = zero_blocks;
        sample_codes = zero_samples;
    }
    struct SourceRows {
        ValidationSource source;
        std::vector<CategoryStats> rows;
    };
    // The order of insertion is the order of the rows within a category, and the search for the
    // comparison row relies on Declustered coming after Naive.
    std::vector<SourceRows> sources;
    sources.push_back({ValidationSource::Naive,
                       describe_by_category(sample_values, sample_codes, std::nullopt, probabilities)});
    if (sample_weights)
        sources.push_back({ValidationSource::Declustered,
                           describe_by_category(sample_values, sample_codes, sample_weights, probabilities)});
    sources.push_back({ValidationSource::Model,
                       describe_by_category(block_grades, block_codes, block_tonnages, probabilities)});
    if (reference)
        sources.push_back({ValidationSource::Reference,
                           describe_by_category(*reference, block_codes, block_tonnages, probabilities)});

    // Codes ascending with the rows over all values last; without domains only the latter.
    std::vector<std::optional<std::uint32_t>> categories;
    for (const auto& s : sources)
        for (const auto& r : s.rows)
            if (domains || !r.category) categories.push_back(r.category);
    // A missing category sorts after every code, as in 1, 4, none. The cursors below advance by
    // the same rule, so it must match the order in which each source's rows arrive.
    auto before = [](const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
        if (!a || !b) return a.has_value() && !b.has_value();
        return *a < *b;
    };
    std::sort(categories.begin(), categories.end(), before);
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<ValidationRow> out;
    // Every source's rows are in the same order as `categories`, so one cursor per source finds them
    // in a single pass, however many domains there are.
    std::vector<std::size_t> cursor(sources.size(), 0);
    for (const auto& category : categories) {
        std::vector<ValidationRow> rows;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const auto& s = sources[k];
            std::size_t& i = cursor[k];
            while (i < s.rows.size() && before(s.rows[i].category, category)) ++i;
            // A source without this category adds no row and its cursor waits: with codes 1 and 3
            // it stays on 3 while category 2 is handled.
            if (i == s.rows.size() || s.rows[i].category != category) continue;
            const auto it = s.rows.begin() + static_cast<std::ptrdiff_t>(i);
            const bool blocks = s.source == ValidationSource::Model || s.source == ValidationSource::Reference;
            // Finite tonnages summing beyond the float range; the table would show the total as missing.
            if (blocks && std::isinf(it->stats.weight_sum))
                throw EdaError::invalid_input("the total tonnage overflows the float range");
            rows.push_back({it->stats, category, blocks ? it->stats.weight_sum : kNaN, kNaN, kNaN, s.source});
        }
        const ValidationRow* comparison = nullptr;
        // Walking backwards finds the declustered row first and the naive row otherwise. A domain
        // with blocks but no samples has neither, so its differences stay NaN.
        for (auto r = rows.rbegin(); r != rows.rend(); ++r)
            if (r->source == ValidationSource::Naive || r->source == ValidationSource::Declustered) {
                comparison = &*r;
                break;
            }
        if (comparison) {
            const double mean = comparison->stats.mean, variance = comparison->stats.variance;
            for (auto& r : rows) {
                // A mean of 1.1 against 1.0 gives 0.1, and a variance of 0.5 against 2.0 gives
                // 0.25.
                r.mean_diff = r.stats.mean / mean - 1.0;
                r.variance_ratio = r.stats.variance / variance;
            }
        }
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

}  // namespace orvanta::eda
