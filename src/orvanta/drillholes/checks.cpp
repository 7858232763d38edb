/*
 * Finds suspect rows in drill-hole tables and returns them as flags, leaving the input unchanged.
 * The interval and survey checks first decide which rows have usable values, then group those by
 * exact id, sort each group by depth and compare neighbours; the collar check needs just a set of
 * the ids seen so far. Text helpers share one grammar to decide whether a value is a number. Maps
 * and sets key on views into the id columns, and rows are indexed without a bounds check, so the
 * columns of one table must be at least as long as its ids.
 */
#include "orvanta/drillholes/checks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <unordered_set>

#include "orvanta/base/total_order.hpp"
#include "orvanta/core/text.hpp"

namespace orvanta::drillholes {

namespace {

// A sentinel fails here but passes absent_or_not_finite, so a row holding one is left out of the
// value checks without being flagged as missing.
bool usable(const std::optional<double>& v, std::span<const double> nodata) {
    return v && std::isfinite(*v) && !matches_sentinel(*v, nodata);
}
bool absent_or_not_finite(const std::optional<double>& v) { return !v || !std::isfinite(*v); }

std::string lowered_key(std::string_view id) {
    std::string out;
    for (char32_t c : core::text::full_lowercase(core::text::trim(id))) core::text::append_utf8(out, c);
    return out;
}

struct PairHash {
    // The standard library has no hash for pairs, so the set of id and depth keys needs this one.
    std::size_t operator()(const std::pair<std::string_view, std::uint64_t>& k) const noexcept {
        return std::hash<std::string_view>()(k.first) ^ (std::hash<std::uint64_t>()(k.second) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

bool matches_sentinel(double x, std::span<const double> nodata) noexcept {
    // A non-finite sentinel matches nothing: NaN compares false, and the tolerance of an infinite one
    // would be infinite and take in every value.
    for (double s : nodata)
        if (std::isfinite(s) && std::abs(x - s) <= 1e-6 * std::max(std::abs(s), 1.0)) return true;
    return false;
}

// A column shorter than rows counts as absent past its end, and one match in any column is enough
// to flag the row.
std::vector<bool> flag_sentinel_values(std::span<const OptionalNumbers* const> columns, std::size_t rows,
                                       std::span<const double> nodata) {
    std::vector<bool> out(rows, false);
    if (nodata.empty()) return out;
    for (std::size_t i = 0; i < rows; ++i)
        for (const OptionalNumbers* c : columns)
            if (i < c->size() && (*c)[i] && matches_sentinel(*(*c)[i], nodata)) {
                out[i] = true;
                break;
            }
    return out;
}

// Scans from the left and accepts only when the scan reaches the end of the text. So "+.5" passes
// with one digit and one point, "1.2.3" stops at its second point and fails, and "5e" fails
// because an exponent needs a digit.
bool matches_decimal_grammar(std::string_view t, bool words) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (words) {
        std::string w;
        for (char c : t.substr(i)) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (w == "inf" || w == "infinity" || w == "nan") return true;
    }
    std::size_t digits = 0, points = 0;
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9')
            ++digits;
        else if (t[i] == '.' && points == 0)
            ++points;
        else
            break;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

double decimal_value(std::string_view text) {
    // from_chars takes a leading minus but no plus, so a plus is cut off first.
    const std::string_view body = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    double v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return v;
    // Out of range (or a word): the C locale's strtod rounds to infinity or to a tiny number as the
    // nearest double requires, whatever the process locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The copy supplies the terminating zero that strtod_l needs and a view may lack.
    return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

bool reads_as_number(std::string_view text) {
    const std::string_view t = core::text::trim(text);
    // The words inf and nan are never finite, so they are left out of the grammar here.
    if (!matches_decimal_grammar(t, false)) return false;
    // "1e400" becomes infinity and is refused, while "1e-400" rounds to a finite value and is
    // accepted.
    return std::isfinite(decimal_value(t));
}

bool is_mostly_numeric(const OptionalTexts& column) {
    std::size_t non_blank = 0, numbers = 0;
    for (const auto& v : column) {
        if (!v || core::text::trim(*v).empty()) continue;
        ++non_blank;
        if (reads_as_number(*v)) ++numbers;
    }
    // A strict majority of the non-blank values: two numbers of three pass (4 > 3), one of two
    // does not (2 > 2), and a column of blanks is not numeric.
    return non_blank > 0 && 2 * numbers > non_blank;
}

std::vector<bool> flag_text_values(const OptionalTexts& column) {
    std::vector<bool> out(column.size(), false);
    for (std::size_t i = 0; i < column.size(); ++i)
        out[i] = column[i] && !core::text::trim(*column[i]).empty() && !reads_as_number(*column[i]);
    return out;
}

std::vector<FlagColumn> check_interval_table(const OptionalTexts& ids, const OptionalNumbers& from,
                                             const OptionalNumbers& to, const HoleLengths* lengths, double tolerance,
                                             std::span<const double> nodata) {
    const std::size_t n = ids.size();
    std::vector<bool> missing(n), inverted(n), out_of_range(n), gap(n), overlap(n), usable_row(n);
    std::unordered_map<std::string_view, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        missing[i] = !ids[i] || absent_or_not_finite(from[i]) || absent_or_not_finite(to[i]);
        usable_row[i] = ids[i] && usable(from[i], nodata) && usable(to[i], nodata);
        if (!usable_row[i]) continue;
        // A zero-length interval, such as 5 to 5, counts as inverted too.
        inverted[i] = *from[i] >= *to[i];
        out_of_range[i] = *from[i] < 0;
        // Inverted rows stay out of the neighbour comparison, where their end would give false
        // gaps or overlaps; rows with a negative start stay in.
        if (!inverted[i]) groups[*ids[i]].push_back(i);
    }
    for (auto& [id, rows] : groups) {
        if (rows.size() < 2) continue;
        // The row index settles full ties, so the order does not depend on the sort and the later
        // of two equal rows is the one flagged.
        std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
            if (total_order_less(*from[a], *from[b])) return true;
            if (total_order_less(*from[b], *from[a])) return false;
            if (total_order_less(*to[a], *to[b])) return true;
            if (total_order_less(*to[b], *to[a])) return false;
            return a < b;
        });
        double end = *to[rows[0]];
        for (std::size_t k = 1; k < rows.size(); ++k) {
            const std::size_t r = rows[k];
            const double f = *from[r];
            // With a tolerance of 0.01 and an end of 1, a start of 0.98 overlaps, 1.005 is
            // neither, and 1.02 is a gap. An overlapping row does not move end: for 0-2, 1-3, 2-4
            // only the second is flagged, as the third is still measured from 2.
            if (end - tolerance > f) {
                overlap[r] = true;
                continue;
            }
            if (f > end + tolerance) gap[r] = true;
            end = *to[r];
        }
    }
    std::vector<FlagColumn> out{{"missing", std::move(missing)},
                                {"inverted", std::move(inverted)},
                                {"out_of_range", std::move(out_of_range)},
                                {"gap", std::move(gap)},
                                {"overlap", std::move(overlap)}};
    if (lengths) {
        std::vector<bool> past(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!usable_row[i]) continue;
            const auto it = lengths->find(*ids[i]);
            // A hole without a known length is never flagged.
            past[i] = it != lengths->end() && *to[i] > it->second + tolerance;
        }
        out.push_back({"past_depth", std::move(past)});
    }
    return out;
}

std::vector<FlagColumn> check_collar_table(const OptionalTexts& ids, const OptionalNumbers& x, const OptionalNumbers& y,
                                           const OptionalNumbers& z, const OptionalNumbers* length,
                                           std::span<const double> nodata) {
    const std::size_t n = ids.size();
    std::vector<bool> duplicate(n), missing(n), out_of_range(n);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < n; ++i) {
        // The first row with an id stays unflagged and later ones are flagged. Ids are compared
        // exactly, so "A " does not repeat "A".
        if (ids[i]) duplicate[i] = !seen.insert(*ids[i]).second;
        missing[i] = !ids[i] || absent_or_not_finite(x[i]) || absent_or_not_finite(y[i]) || absent_or_not_finite(z[i]) ||
                     (length && absent_or_not_finite((*length)[i]));
        // A sentinel length is neither missing nor out of range.
        out_of_range[i] = length && usable((*length)[i], nodata) && *(*length)[i] < 0;
    }
    return {{"duplicate", std::move(duplicate)}, {"missing", std::move(missing)}, {"out_of_range", std::move(out_of_range)}};
}

std::vector<FlagColumn> check_survey_table(const OptionalTexts& ids, const OptionalNumbers& depth,
                                           const OptionalNumbers& azimuth, const OptionalNumbers& dip,
                                           const HoleLengths* lengths, double max_deviation, double tolerance,
                                           std::span<const double> nodata) {
    const std::size_t n = ids.size();
    std::vector<bool> ok(n), duplicate(n), missing(n), out_of_range(n), deviation(n), dip_sign(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows that are not ok take part in no check but missing.
        ok[i] = ids[i] && usable(depth[i], nodata) && usable(azimuth[i], nodata) && usable(dip[i], nodata);
        missing[i] =
            !ids[i] || absent_or_not_finite(depth[i]) || absent_or_not_finite(azimuth[i]) || absent_or_not_finite(dip[i]);
        if (ok[i])
            out_of_range[i] = *depth[i] < 0 || *azimuth[i] < 0 || *azimuth[i] > 360 || std::abs(*dip[i]) > 90;
    }
    // Depths are compared by their bits, so only identical doubles repeat. Rows out of range also
    // enter the set.
    std::unordered_set<std::pair<std::string_view, std::uint64_t>, PairHash> seen;
    for (std::size_t i = 0; i < n; ++i)
        if (ok[i]) duplicate[i] = !seen.insert({*ids[i], std::bit_cast<std::uint64_t>(*depth[i])}).second;

    std::unordered_map<std::string_view, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i)
        if (ok[i] && !out_of_range[i] && !duplicate[i]) groups[*ids[i]].push_back(i);

    constexpr double kRad = 0.017453292519943295, kDeg = 57.29577951308232;
    std::size_t positive = 0, negative = 0;
    // Points at the row lists inside groups, which must therefore not be changed before the flags
    // are set below.
    std::vector<std::pair<const std::vector<std::size_t>*, int>> signs;
    for (auto& [id, rows] : groups) {
        std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
            if (total_order_less(*depth[a], *depth[b])) return true;
            if (total_order_less(*depth[b], *depth[a])) return false;
            return a < b;
        });
        for (std::size_t k = 1; k < rows.size(); ++k) {
            const std::size_t u = rows[k - 1], l = rows[k];
            const double au = *azimuth[u] * kRad, du = *dip[u] * kRad, al = *azimuth[l] * kRad, dl = *dip[l] * kRad;
            // Each azimuth and dip pair is turned into a unit vector, and the dot product is the
            // cosine of the angle between two. This handles azimuths across north: 359 and 1 at
            // dip 0 are 2 degrees apart. At dip 60, azimuths 0 and 90 give 0.75, or about 41.4
            // degrees.
            const double dot = (std::cos(du) * std::cos(au)) * (std::cos(dl) * std::cos(al)) +
                               (std::cos(du) * std::sin(au)) * (std::cos(dl) * std::sin(al)) +
                               std::sin(du) * std::sin(dl);
            // Rounding can push the dot product just outside -1 to 1, where acos gives NaN, which
            // would never exceed max_deviation.
            const double angle = std::acos(std::min(std::max(dot, -1.0), 1.0)) * kDeg;
            if (angle > max_deviation) deviation[l] = true;
        }
        // A group has at least one row, so both cannot stay true. A dip of 0 clears both, and the
        // hole then has sign 0 and no vote.
        bool all_pos = true, all_neg = true;
        for (std::size_t r : rows) {
            all_pos = all_pos && *dip[r] > 0;
            all_neg = all_neg && *dip[r] < 0;
        }
        const int sign = all_pos ? 1 : all_neg ? -1 : 0;
        positive += sign == 1;
        negative += sign == -1;
        signs.push_back({&rows, sign});
    }
    // The sign with fewer holes is flagged, counting holes and not rows; on a tie it is the
    // negative one. When all holes share a sign, the other is chosen and nothing is flagged.
    const int flagged = positive < negative ? 1 : -1;
    for (const auto& [rows, sign] : signs)
        if (sign == flagged)
            for (std::size_t r : *rows) dip_sign[r] = true;

    std::vector<FlagColumn> out{{"duplicate", std::move(duplicate)},   {"missing", std::move(missing)},
                                {"out_of_range", std::move(out_of_range)}, {"deviation", std::move(deviation)},
                                {"dip_sign", std::move(dip_sign)}};
    if (lengths) {
        std::vector<bool> past(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!ok[i]) continue;
            const auto it = lengths->find(*ids[i]);
            // Applies to every ok row, including those flagged as duplicate or out of range.
            past[i] = it != lengths->end() && *depth[i] > it->second + tolerance;
        }
        out.push_back({"past_depth", std::move(past)});
    }
    return out;
}

// Ids that match a collar exactly get no suggestion, even if another collar has the same lowered
// form.
OptionalTexts suggest_collar_ids(const OptionalTexts& ids, const OptionalTexts& collar_ids) {
    std::unordered_set<std::string_view> exact;
    for (const auto& c : collar_ids)
        if (c) exact.insert(*c);
    // A null entry marks a lowered form that two distinct collar ids share.
    std::unordered_map<std::string, const std::string*> lowered;
    for (const auto& c : collar_ids) {
        if (!c) continue;
        auto [it, added] = lowered.try_emplace(lowered_key(*c), &*c);
        // The same collar id listed twice is no conflict; once an entry is null, it stays null.
        if (!added && it->second && *it->second != *c) it->second = nullptr;
    }
    OptionalTexts out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || exact.contains(*ids[i])) continue;
        const auto it = lowered.find(lowered_key(*ids[i]));
        if (it != lowered.end() && it->second) out[i] = *it->second;
    }
    return out;
}

// Absent ids are not flagged, and with an empty reference every present id is.
std::vector<bool> flag_unmatched_ids(const OptionalTexts& ids, const OptionalTexts& reference) {
    std::unordered_set<std::string_view> known;
    for (const auto& r : reference)
        if (r) known.insert(*r);
    std::vector<bool> out(ids.size(), false);
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = ids[i] && !known.contains(*ids[i]);
    return out;
}

}  // namespace orvanta::drillholes
