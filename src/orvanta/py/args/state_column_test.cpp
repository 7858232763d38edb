#include "orvanta/py/args/state_column.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta::py {
namespace {

using Opt = std::optional<double>;

std::vector<Opt> entries(const StateColumn& c) { return {c.begin(), c.end()}; }

// Every way of building a column must read back entry for entry, with the null count to match.
TEST(StateColumn, BuildsReadBackEntryForEntry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<Opt>> cases = {
        {},
        {1.0, 2.0},
        {std::nullopt},
        {std::nullopt, std::nullopt},
        {std::nullopt, 3.0},           // all null, then a value: the null must survive
        {4.0, std::nullopt, 5.0},      // all present, then a null
        {std::nullopt, std::nullopt, 6.0, std::nullopt},
    };
    for (const auto& want : cases) {
        StateColumn pushed;
        for (const Opt& v : want) pushed.push_back(v);
        const StateColumn ranged(want.begin(), want.end());
        for (const StateColumn* c : std::vector<const StateColumn*>{&pushed, &ranged}) {
            EXPECT_EQ(entries(*c), want);
            std::size_t nulls = 0;
            for (const Opt& v : want) nulls += !v;
            EXPECT_EQ(c->null_count(), nulls);
            EXPECT_EQ(c->all_null(), nulls == want.size());
        }
        EXPECT_EQ(pushed, ranged);
    }
    // A present NaN stays present and apart from a null.
    const StateColumn c{nan, std::nullopt};
    ASSERT_TRUE(c[0].has_value());
    EXPECT_TRUE(std::isnan(*c[0]));
    EXPECT_FALSE(c[1].has_value());
}

TEST(StateColumn, SetMovesEntriesBetweenNullAndPresent) {
    StateColumn c(3);  // three nulls
    EXPECT_TRUE(c.all_null());
    c.set(1, 7.0);
    EXPECT_EQ(entries(c), (std::vector<Opt>{std::nullopt, 7.0, std::nullopt}));
    c.set(0, 1.0);
    c.set(2, 2.0);
    EXPECT_FALSE(c.has_nulls());
    c.set(1, std::nullopt);
    c.set(1, std::nullopt);  // twice: counted once
    EXPECT_EQ(c.null_count(), 1u);
    EXPECT_EQ(entries(c), (std::vector<Opt>{1.0, std::nullopt, 2.0}));

    StateColumn present(std::vector<double>{1.0, 2.0});
    present.set(0, std::nullopt);
    EXPECT_EQ(entries(present), (std::vector<Opt>{std::nullopt, 2.0}));
}

TEST(StateColumn, ValidityBytesAndAllNull) {
    StateColumn c(std::vector<double>{1.0, 2.0, 3.0});
    c.set_validity({1, 0, 1});
    EXPECT_EQ(entries(c), (std::vector<Opt>{1.0, std::nullopt, 3.0}));
    c.set_validity({1, 1, 1});
    EXPECT_FALSE(c.has_nulls());
    c.set_validity({0, 0, 0});
    EXPECT_TRUE(c.all_null());
    EXPECT_EQ(entries(c), (std::vector<Opt>(3)));
    c.push_back(4.0);
    EXPECT_EQ(entries(c), (std::vector<Opt>{std::nullopt, std::nullopt, std::nullopt, 4.0}));

    StateColumn d(std::vector<double>{1.0, 2.0});
    d.set_all_null();
    EXPECT_EQ(entries(d), (std::vector<Opt>(2)));
}

// A borrowed block keeps its owner alive and is copied, not written through, on a change.
TEST(StateColumn, BorrowedValuesAreCopiedBeforeAChange) {
    auto block = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 2.0, 3.0});
    StateColumn c(block->data(), block->size(), block);
    std::weak_ptr<std::vector<double>> alive = block;
    block.reset();
    ASSERT_FALSE(alive.expired());
    EXPECT_EQ(c.values().data(), alive.lock()->data());
    StateColumn copy = c;
    EXPECT_EQ(entries(copy), (std::vector<Opt>{1.0, 2.0, 3.0}));
    c.set(1, std::nullopt);
    c.push_back(9.0);
    EXPECT_EQ(entries(c), (std::vector<Opt>{1.0, std::nullopt, 3.0, 9.0}));
    EXPECT_EQ(entries(copy), (std::vector<Opt>{1.0, 2.0, 3.0}));
    EXPECT_EQ((*alive.lock())[1], 2.0);
    copy = StateColumn{};
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(std::move(c).take_values().size(), 4u);
}

// A column moved from, with nulls or a borrowed block, is empty and fills again like a new one.
TEST(StateColumn, MovedFromIsEmptyAndFillsAgain) {
    auto block = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 2.0});
    std::vector<StateColumn> sources;
    sources.push_back(StateColumn{1.0, std::nullopt, 2.0});
    sources.push_back(StateColumn(3));
    sources.push_back(StateColumn(block->data(), block->size(), block));
    for (StateColumn& c : sources) {
        const std::vector<Opt> before = entries(c);
        StateColumn taken(std::move(c));
        EXPECT_EQ(entries(taken), before);
        EXPECT_TRUE(c.empty());
        EXPECT_FALSE(c.has_nulls());
        c.push_back(5.0);
        c.push_back(std::nullopt);
        EXPECT_EQ(entries(c), (std::vector<Opt>{5.0, std::nullopt}));
        StateColumn assigned;
        assigned = std::move(taken);
        EXPECT_EQ(entries(assigned), before);
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(taken.null_count(), 0u);
    }
    EXPECT_EQ(block.use_count(), 1);  // no column moved from still holds the block
}

}  // namespace
}  // namespace orvanta::py
