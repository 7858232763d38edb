#pragma once

// A column of nullable float64 values: the values side by side and, only while some but not all
// entries are null, one validity byte per entry. Reading it gives std::optional<double> per entry, so
// the readers of fitted columns keep their shape, while the values of a column without nulls are one
// block that can be handed on whole. The block is either owned or borrowed from a buffer that a
// shared owner keeps alive (a column read from a file); a borrowed block is copied before a change.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvanta::py {

class StateColumn {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::optional<double>;
        using difference_type = std::ptrdiff_t;
        using reference = const std::optional<double>;
        using pointer = void;

        const_iterator() = default;
        const_iterator(const StateColumn* c, std::size_t i) : c_(c), i_(i) {}
        const std::optional<double> operator*() const { return (*c_)[i_]; }
        const std::optional<double> operator[](difference_type d) const { return (*c_)[i_ + d]; }
        const_iterator& operator++() { ++i_; return *this; }
        const_iterator operator++(int) { const_iterator t = *this; ++i_; return t; }
        const_iterator& operator--() { --i_; return *this; }
        const_iterator operator--(int) { const_iterator t = *this; --i_; return t; }
        const_iterator& operator+=(difference_type d) { i_ += d; return *this; }
        const_iterator& operator-=(difference_type d) { i_ -= d; return *this; }
        friend const_iterator operator+(const_iterator a, difference_type d) { return a += d; }
        friend const_iterator operator+(difference_type d, const_iterator a) { return a += d; }
        friend const_iterator operator-(const_iterator a, difference_type d) { return a -= d; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

    private:
        const StateColumn* c_ = nullptr;
        std::size_t i_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::optional<double>;
    using size_type = std::size_t;

    StateColumn() = default;
    // n nulls.
    explicit StateColumn(std::size_t n) : values_(n, 0.0), nulls_(n) {}
    // Every entry present.
    explicit StateColumn(std::vector<double>&& values) : values_(std::move(values)) {}
    // Every entry present, the values borrowed: `owner` keeps data[0, n) alive and unchanged.
    StateColumn(const double* data, std::size_t n, std::shared_ptr<const void> owner)
        : owner_(std::move(owner)), borrowed_(data), borrowed_size_(n) {}
    StateColumn(std::initializer_list<std::optional<double>> items) { assign(items.begin(), items.end()); }
    StateColumn(const StateColumn&) = default;
    StateColumn& operator=(const StateColumn&) = default;
    // A moved-from column is empty, its null count too, so that it can be filled again.
    StateColumn(StateColumn&& o) noexcept
        : values_(std::move(o.values_)),
          owner_(std::move(o.owner_)),
          borrowed_(o.borrowed_),
          borrowed_size_(o.borrowed_size_),
          valid_(std::move(o.valid_)),
          nulls_(o.nulls_) {
        o.clear();
    }
    StateColumn& operator=(StateColumn&& o) noexcept {
        if (this != &o) {
            values_ = std::move(o.values_);
            owner_ = std::move(o.owner_);
            borrowed_ = o.borrowed_;
            borrowed_size_ = o.borrowed_size_;
            valid_ = std::move(o.valid_);
            nulls_ = o.nulls_;
            o.clear();
        }
        return *this;
    }
    // From doubles (all present) or from optionals.
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    StateColumn(It first, It last) {
        assign(first, last);
    }

    template <class It>
    void assign(It first, It last) {
        clear();
        using V = std::remove_cvref_t<decltype(*first)>;
        if constexpr (std::is_arithmetic_v<V>) {
            values_.assign(first, last);
        } else {
            if constexpr (std::is_base_of_v<std::random_access_iterator_tag,
                                            typename std::iterator_traits<It>::iterator_category>)
                reserve(static_cast<std::size_t>(last - first));
            for (; first != last; ++first) push_back(*first);
        }
    }

    std::size_t size() const noexcept { return owner_ ? borrowed_size_ : values_.size(); }
    bool empty() const noexcept { return size() == 0; }
    void reserve(std::size_t n) {
        own();
        values_.reserve(n);
        if (!valid_.empty()) valid_.reserve(n);
    }
    void clear() noexcept {
        release();
        values_.clear();
        valid_.clear();
        nulls_ = 0;
    }

    bool is_null(std::size_t i) const noexcept { return nulls_ != 0 && (valid_.empty() || !valid_[i]); }
    // const, so that writing through it does not compile: entries change through set().
    const std::optional<double> operator[](std::size_t i) const {
        if (is_null(i)) return std::nullopt;
        return data()[i];
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void push_back(std::optional<double> v) {
        own();
        const bool stays_uniform = valid_.empty() && (v ? nulls_ == 0 : nulls_ == values_.size());
        if (!stays_uniform) spell_out();
        values_.push_back(v ? *v : 0.0);
        if (!valid_.empty()) valid_.push_back(v ? 1 : 0);
        if (!v) ++nulls_;
    }
    void emplace_back() { push_back(std::nullopt); }
    void emplace_back(std::optional<double> v) { push_back(v); }
    void emplace_back(double v) { push_back(std::optional<double>(v)); }
    // Replaces entry i.
    void set(std::size_t i, std::optional<double> v) {
        own();
        if (v) values_[i] = *v;
        if (is_null(i) == !v) return;
        spell_out();
        valid_[i] = v ? 1 : 0;
        if (v)
            --nulls_;
        else
            ++nulls_;
    }
    // Marks entries null where `valid` is 0; `valid` has one byte per entry.
    void set_validity(std::vector<std::uint8_t>&& valid) {
        std::size_t nulls = 0;
        for (std::uint8_t b : valid) nulls += b == 0;
        if (nulls == 0 || nulls == valid.size())
            valid_.clear();
        else
            valid_ = std::move(valid);
        nulls_ = nulls;
    }
    void set_all_null() noexcept {
        valid_.clear();
        nulls_ = size();
    }

    std::size_t null_count() const noexcept { return nulls_; }
    bool has_nulls() const noexcept { return nulls_ != 0; }
    bool all_null() const noexcept { return nulls_ == size(); }
    // The values; what stands under a null is unspecified (0 unless borrowed).
    std::span<const double> values() const noexcept { return {data(), size()}; }
    // The values, for a column without nulls.
    std::vector<double> take_values() && {
        own();
        valid_.clear();
        nulls_ = 0;
        return std::move(values_);
    }

    friend bool operator==(const StateColumn& a, const StateColumn& b) {
        if (a.size() != b.size() || a.nulls_ != b.nulls_) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    const double* data() const noexcept { return owner_ ? borrowed_ : values_.data(); }
    void own() {
        if (!owner_) return;
        values_.assign(borrowed_, borrowed_ + borrowed_size_);
        release();
    }
    // One validity byte per entry, from a column whose entries are all present or all null.
    void spell_out() {
        if (valid_.empty()) valid_.assign(size(), nulls_ == 0 ? 1 : 0);
    }
    void release() noexcept {
        owner_.reset();
        borrowed_ = nullptr;
        borrowed_size_ = 0;
    }

    std::vector<double> values_;
    std::shared_ptr<const void> owner_;  // set while the values are borrowed
    const double* borrowed_ = nullptr;
    std::size_t borrowed_size_ = 0;
    std::vector<std::uint8_t> valid_;  // empty while no entry or every entry is null
    std::size_t nulls_ = 0;
};

}  // namespace orvanta::py
