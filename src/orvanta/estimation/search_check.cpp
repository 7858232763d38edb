/*
 * Tests the limits of a search against one another and reports the first contradiction. One chain
 * of rules runs from radius and sample counts to sectors and holes, so later rules can rely on
 * earlier ones. The outcome is an error value, which validate() turns into an exception.
 */
#include "orvanta/estimation/search.hpp"

// The checks of a search's parameters, apart from the neighbour search itself: saved states run
// them on restore, so the fuzz build gives this file its coverage hooks and not the search.
namespace orvanta::estimation {

std::optional<EstimationError> Search::check() const {
    auto fail = [](const char* m) { return std::optional<EstimationError>(EstimationError::invalid_parameters(m)); };
    // Written as a negation so that a NaN radius fails too; an infinite one passes.
    if (!(radius > 0) || min_samples < 1 || min_samples > max_samples)
        return fail("need radius > 0 and 1 <= min_samples <= max_samples");
    if (sectors) {
        if (octant) return fail("give octant or sectors, not both");
        if (sectors->count < 2 || sectors->max_per_sector < 1)
            return fail("sectors need count >= 2 and max_per_sector >= 1");
        if (max_per_octant) return fail("max_per_octant needs octant");
    } else if (max_per_octant) {
        if (!octant) return fail("max_per_octant needs octant");
        if (*max_per_octant == 0) return fail("max_per_sector must be >= 1");
    }
    const std::uint64_t n_sectors = sectors ? sectors->count : (octant ? 8 : 0);
    // Octants count as 8 for min_sectors but as 4 for max_empty_sectors, which is set per half, so
    // an octant search allows at most 3 empty ones.
    const std::uint64_t ring = sectors ? sectors->count : (octant ? 4 : 0);
    const bool sectored = octant || sectors.has_value();
    if (min_sectors) {
        if (!sectored) return fail("min_sectors and max_empty_sectors need octant or sectors");
        if (*min_sectors == 0 || *min_sectors > n_sectors || *min_sectors > max_samples)
            return fail(
                "min_sectors must be at least 1 and at most the number of sectors (8 octants) and max_samples");
    } else if (max_empty_sectors && !sectored) {
        return fail("min_sectors and max_empty_sectors need octant or sectors");
    }
    // A search without sectors has already failed by here if max_empty_sectors is set, so ring is
    // not 0.
    if (max_empty_sectors && *max_empty_sectors >= ring)
        return fail("max_empty_sectors must be below the number of sectors (4 octants per half)");
    if (min_holes && (*min_holes == 0 || *min_holes > max_samples))
        return fail("min_holes must be at least 1 and at most max_samples");
    return std::nullopt;
}

void Search::validate() const {
    if (auto e = check()) throw *e;
}

}  // namespace orvanta::estimation
