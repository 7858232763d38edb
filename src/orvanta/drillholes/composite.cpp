/*
 * Turns the sampled intervals of one hole into composites of a fixed length, one per domain run,
 * or one per given target interval. composite_hole_intervals checks the input, then Compositor
 * walks the intervals by rising start depth and cuts them into pieces. Pieces gather in an open
 * builder, finished builders wait in a run that shares one domain, and closing the run settles its
 * short tail and writes the results. The run must be closed before the current domain changes,
 * because the results take their domain from that shared pointer.
 */
#include "orvanta/drillholes/composite.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {

namespace {

// Depth tolerance: ends closer than this count as the same depth, so rounding does not leave
// slivers behind.
constexpr double kEps = 1e-9;

// Holds a category code by its bits, ordered as doubles by total_order_less. That order is what
// finish relies on to settle ties between codes.
struct CodeKey {
    std::uint64_t bits;
    bool operator<(const CodeKey& o) const {
        return total_order_less(std::bit_cast<double>(bits), std::bit_cast<double>(o.bits));
    }
};

// Running totals of one composite. length adds up the pieces, so it is less than to - from when
// the composite spans a gap. sums holds value times length, and sampled holds the length that had
// a finite value.
struct Builder {
    double from = 0, to = 0, length = 0;
    std::vector<double> sums, sampled;               // per grade
    std::vector<std::map<CodeKey, double>> codes;    // per category
};

[[noreturn]] void fail(std::string message) { throw DrillholeError::compositing(std::move(message)); }

// Throws on the first bad option or interval in input order and fills targets with a sorted copy,
// which the binary search in run depends on.
void validate(std::span<const CompositeInterval> intervals, const CompositeOptions& o,
              std::vector<std::pair<double, double>>& targets) {
    // Written as a negation so that NaN fails too. Infinity passes and means one composite per
    // domain run. The length is checked even when targets are given.
    if (!(o.length > 0)) fail("composite length must be a positive number, got " + plain_number(o.length));
    if (!std::isfinite(o.min_fraction) || o.min_fraction < 0)
        fail("minimum fraction must be a non-negative number, got " + plain_number(o.min_fraction));
    if (o.targets) {
        targets = *o.targets;
        std::stable_sort(targets.begin(), targets.end(),
                         [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto [f, t] = targets[i];
            // Neighbours may overlap by up to kEps: after a target ending at 5, a start at
            // 4.9999999995 passes and one at 4 fails.
            if (!std::isfinite(f) || !std::isfinite(t) || !(t > f) ||
                (i > 0 && targets[i - 1].second - kEps > f))
                fail("target intervals must be finite, non-empty and non-overlapping");
            // Depths within the tolerance count as one, so a shorter target would take nothing.
            if (!(f + kEps < t))
                fail("intervals: a target interval must be longer than " + plain_number(kEps) + ", got " +
                     plain_number(f) + " to " + plain_number(t));
        }
    }
    for (const auto& iv : intervals) {
        if (!std::isfinite(iv.from) || !std::isfinite(iv.to)) fail("interval depths must be finite numbers");
        if (iv.from > iv.to)
            fail("interval ends above its start (" + plain_number(iv.from) + " to " + plain_number(iv.to) + ")");
    }
}

class Compositor {
public:
    Compositor(const std::string& hole, const CompositeOptions& o, std::vector<std::pair<double, double>> targets)
        : hole_(hole), o_(o), targets_(std::move(targets)) {}

    void run(std::span<const CompositeInterval> intervals) {
        // Sorts pointers, so the intervals are not copied and the caller's order stays as it was.
        // The stable sort keeps input order among equal starts.
        std::vector<const CompositeInterval*> sorted;
        sorted.reserve(intervals.size());
        for (const auto& iv : intervals) sorted.push_back(&iv);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto* a, const auto* b) { return total_order_less(a->from, b->from); });
        // Stops a hopeless length before the loop starts: 1 of drilled depth at length 1e-12 would
        // make 1e12 pieces, above the limit of 1e8.
        if (!o_.targets && std::isfinite(o_.length)) {
            double drilled = 0;
            for (const auto* iv : sorted) drilled += iv->to - iv->from;
            if (drilled / o_.length > kMaxCompositePieces) too_small();
        }
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const CompositeInterval& iv = *sorted[i];
            // Must come before domain_ moves on, since finish reads it. An interval of zero length
            // adds no piece but still ends the run here when its domain differs.
            if (i > 0 && iv.domain != sorted[i - 1]->domain) close_run();
            domain_ = &iv.domain;
            double c = iv.from;
            const double d = iv.to;
            while (c < d - kEps) {
                double next;
                if (!o_.targets) {
                    const double acc = open_ ? open_->length : 0.0;
                    // Takes what the open composite still lacks or what the interval still has,
                    // whichever is less. With length 2, an interval from 0 to 3 gives the piece 0
                    // to 2, which closes, then 2 to 3, which stays open.
                    const double b = std::min(o_.length - acc, d - c);
                    add_piece(c, b, iv);
                    next = c + b;
                    if (open_ && open_->length >= o_.length - kEps) close_open();
                } else {
                    // Finds the first target starting below c, so k - 1 is the last one starting
                    // at or above it. With targets 0 to 5 and 5 to 10 and c at 5, k is 2 and the
                    // piece goes to the second target.
                    const auto it = std::upper_bound(targets_.begin(), targets_.end(), c + kEps,
                                                     [](double v, const auto& t) { return v < t.first; });
                    const std::size_t k = static_cast<std::size_t>(it - targets_.begin());
                    if (k > 0 && c + kEps < targets_[k - 1].second) {
                        if (current_target_ != k - 1) {
                            close_open();
                            current_target_ = k - 1;
                        }
                        const double e = std::min(targets_[k - 1].second, d);
                        add_piece(c, e - c, iv);
                        next = e;
                    } else {
                        // Between targets nothing is collected: jump to the next target's start,
                        // or to the interval's end if that comes first.
                        next = k < targets_.size() ? std::min(targets_[k].first, d) : d;
                    }
                }
                // Guards against an endless loop. Near depth 1e12 doubles lie about 1e-4 apart, so
                // adding a piece of 1e-7 leaves c unchanged.
                if (!(next > c)) too_small();
                c = next;
            }
        }
        close_run();
    }

    std::vector<HoleComposite> out;

private:
    [[noreturn]] static void too_small() { fail("composite length is too small for the interval depths"); }

    void add_piece(double a, double b, const CompositeInterval& iv) {
        if (!(b > 0)) return;
        if (!open_) {
            open_.emplace();
            open_->from = a;
            open_->sums.assign(o_.grades, 0.0);
            open_->sampled.assign(o_.grades, 0.0);
            open_->codes.resize(o_.categories);
        }
        // The end follows the newest piece while from stays put, so a gap widens the span but not
        // the length.
        open_->to = a + b;
        open_->length += b;
        for (std::size_t g = 0; g < o_.grades; ++g) {
            // A values list that is too short reads as missing. Missing and infinite values add to
            // neither sum nor sampled length, so they do not dilute the mean.
            const double v = g < iv.values.size() ? iv.values[g] : NAN;
            if (std::isfinite(v)) {
                open_->sums[g] += v * b;
                open_->sampled[g] += b;
            }
        }
        for (std::size_t k = 0; k < o_.categories; ++k) {
            const std::size_t at = o_.grades + k;
            const double v = at < iv.values.size() ? iv.values[at] : NAN;
            if (std::isfinite(v)) open_->codes[k][CodeKey{std::bit_cast<std::uint64_t>(v)}] += b;
        }
    }

    void close_open() {
        // The reset is needed after the move, because a moved-from optional still counts as
        // holding a value.
        if (open_) run_.push_back(std::move(*open_));
        open_.reset();
    }

    // Expects r to lie directly below into in the run: the start is kept and the end is taken from
    // r.
    static void merge(Builder& into, const Builder& r) {
        into.to = r.to;
        into.length += r.length;
        for (std::size_t g = 0; g < into.sums.size(); ++g) {
            into.sums[g] += r.sums[g];
            into.sampled[g] += r.sampled[g];
        }
        for (std::size_t k = 0; k < into.codes.size(); ++k)
            for (const auto& [code, len] : r.codes[k]) into.codes[k][code] += len;
    }

    // Closes the open composite first, so that the tail is the run's last entry when the residual
    // rule looks at it.
    void close_run() {
        close_open();
        current_target_ = kNoTarget;
        // With length 2 and fraction 0.6 a tail shorter than 1.2 is residual. A lone short
        // composite has nothing to merge into and is kept under Merge.
        if (!o_.targets && std::isfinite(o_.length) && !run_.empty() &&
            run_.back().length < o_.length * o_.min_fraction - kEps) {
            if (o_.residual == ResidualRule::Drop) {
                run_.pop_back();
            } else if (o_.residual == ResidualRule::Merge && run_.size() > 1) {
                Builder last = std::move(run_.back());
                run_.pop_back();
                merge(run_.back(), last);
            }
        }
        for (const auto& b : run_) out.push_back(finish(b));
        run_.clear();
    }

    HoleComposite finish(const Builder& b) const {
        HoleComposite h;
        h.hole = hole_;
        h.domain = domain_ ? *domain_ : std::string();
        h.from = b.from;
        h.to = b.to;
        h.length = b.length;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        h.values.assign(o_.grades + o_.categories, nan);
        h.sampled.assign(o_.grades, nan);
        for (std::size_t g = 0; g < o_.grades; ++g)
            if (b.sampled[g] > 0) {
                // Divides by the sampled length, not the composite's length.
                h.values[g] = b.sums[g] / b.sampled[g];
                h.sampled[g] = b.sampled[g];
            }
        for (std::size_t k = 0; k < o_.categories; ++k) {
            const std::pair<const CodeKey, double>* best = nullptr;
            // Codes are visited in ascending order, so a strictly longer one is needed to win a tie.
            for (const auto& entry : b.codes[k])
                if (!best || total_order_less(best->second, entry.second)) best = &entry;
            if (best) h.values[o_.grades + k] = std::bit_cast<double>(best->first.bits);
        }
        return h;
    }

    static constexpr std::size_t kNoTarget = std::numeric_limits<std::size_t>::max();
    // The hole name and options are held by reference and domain_ points into the caller's
    // intervals, so these must outlive the Compositor.
    const std::string& hole_;
    const CompositeOptions& o_;
    std::vector<std::pair<double, double>> targets_;
    std::optional<Builder> open_;
    std::vector<Builder> run_;
    std::size_t current_target_ = kNoTarget;
    const std::string* domain_ = nullptr;
};

}  // namespace

std::vector<HoleComposite> composite_hole_intervals(const std::string& hole, std::span<const CompositeInterval> intervals,
                                                    const CompositeOptions& options) {
    // Returns before validation, so a hole without intervals gives no error even with bad options.
    if (intervals.empty()) return {};
    std::vector<std::pair<double, double>> targets;
    validate(intervals, options, targets);
    Compositor c(hole, options, std::move(targets));
    c.run(intervals);
    return std::move(c.out);
}

}  // namespace orvanta::drillholes
