/*
 * Checks category schemes through their public interface: construction, encoding and decoding,
 * lumping, building from observed labels, shares and the JSON form. Failures are compared by their
 * full message, so a change of wording in the implementation has to be repeated here. Many cases
 * sit exactly on a limit, such as a share equal to the threshold or a code one past the end. The
 * tests share no state; each builds its own schemes, mostly through one small helper.
 */
#include "orvanta/core/categories.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/core/test_util.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::core {
namespace {

using testing::error_of;
using Names = std::vector<std::string>;

// Takes colors last, unlike make, so that most tests can give just names and perhaps a mapping.
Categories cats(Names names, Categories::Mapping mapping = {}, std::optional<std::string> other = std::nullopt,
                std::optional<Names> colors = std::nullopt) {
    return Categories::make(std::move(names), std::move(colors), std::move(mapping), std::move(other));
}

TEST(Categories, ConstructionRules) {
    struct Case {
        Names names;
        Categories::Mapping mapping;
        std::optional<std::string> other;
        std::optional<Names> colors;
        const char* error;
    };
    // Each row fails on one rule. With o as catch-all, two names need three colors because o is
    // appended before the count. In the last row both w and x have bad targets, and w is reported
    // because keys are checked in order.
    const Case cases[] = {
        {{}, {}, std::nullopt, std::nullopt, "invalid categories: need at least one name"},
        {{"rest", "a"}, {}, "rest", std::nullopt, "invalid categories: other must be the last name"},
        {{"a", "a"}, {}, std::nullopt, std::nullopt, "invalid categories: names must be distinct"},
        {{"a", "b"}, {}, std::nullopt, Names{"r", "g", "b"}, "invalid categories: need 2 colors, one per name"},
        {{"a", "b"}, {}, "o", Names{"r", "g"}, "invalid categories: need 3 colors, one per name"},
        {{"a"}, {{"a", "a"}}, std::nullopt, std::nullopt, "invalid categories: mapping key a is a name"},
        {{"a"}, {{"x", "z"}, {"y", "a"}, {"w", "q"}}, std::nullopt, std::nullopt,
         "invalid categories: mapping sends w to q, not a name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { cats(c.names, c.mapping, c.other, c.colors); }), c.error);
    // A catch-all alone is enough for a valid scheme, and a catch-all not among the names is added
    // at the end.
    EXPECT_EQ(cats({}, {}, "other").names(), Names{"other"});
    EXPECT_EQ(cats({"a", "b"}, {}, "rest").names(), (Names{"a", "b", "rest"}));
}

TEST(Categories, EncodeDecodeAndTheUnknownLabelsMessage) {
    const auto ab = cats({"a", "b"}, {{"x", "a"}});
    // A missing label stays missing, while x reaches code 0 through the mapping.
    const std::vector<Label> labels{"a", std::nullopt, "x"};
    EXPECT_EQ(ab.encode(labels), (std::vector<Code>{0u, std::nullopt, 0u}));
    const std::vector<Label> qqr{"q", "q", "r"};
    EXPECT_EQ(error_of([&] { cats({"a"}).encode(qqr); }),
              "2 labels are not categories: q (2 rows), r (1 row); known labels are a");
    // The same labels that failed above all take the code of the catch-all, which is 1 here.
    EXPECT_EQ(cats({"a"}, {}, "z").encode(qqr), (std::vector<Code>{1u, 1u, 1u}));
    const std::vector<Label> one{"q", "q"};
    EXPECT_EQ(error_of([&] { cats({"a"}).encode(one); }), "1 label is not a category: q (2 rows); known labels are a");
    // Both lists in the message are cut after five entries: seven unknown labels leave 2 more, and
    // five names plus the key k leave 1 more.
    const std::vector<Label> seven{"1", "2", "3", "4", "5", "6", "7"};
    EXPECT_EQ(error_of([&] { cats({"a", "b", "c", "d", "e"}, {{"k", "a"}}).encode(seven); }),
              "7 labels are not categories: 1 (1 row), 2 (1 row), 3 (1 row), 4 (1 row), 5 (1 row) and 2 more; "
              "known labels are a, b, c, d, e and 1 more");
    const std::vector<Code> codes{2u, std::nullopt};
    const auto abc = cats({"a", "b", "c"});
    const auto names = abc.decode(codes);
    EXPECT_EQ(*names[0], "c");
    EXPECT_EQ(names[1], nullptr);
    // 3 is the first code past the end of three names.
    const std::vector<Code> bad{3u};
    EXPECT_EQ(error_of([&] { abc.decode(bad); }), "invalid categories: code 3 is not below 3");
}

TEST(Categories, Lump) {
    const Names a{"a"}, ab{"a", "b"}, none{};
    // Lumping into an existing name adds none. The old entry for x is redirected from a to b, and
    // a becomes a key.
    const auto l1 = cats({"a", "b", "c"}, {{"x", "a"}}).lump(a, "b");
    EXPECT_EQ(l1.names(), (Names{"b", "c"}));
    EXPECT_EQ(l1.mapping(), (Categories::Mapping{{"a", "b"}, {"x", "b"}}));
    // The new name goes before the existing catch-all, which must stay last.
    EXPECT_EQ(cats({"a", "b", "other"}, {}, "other").lump(a, "new").names(), (Names{"b", "new", "other"}));
    // With no catch-all, the new name becomes one. The color of a goes away with its name and the
    // added name gets a color of its own.
    const auto l3 = cats({"a", "b"}, {}, std::nullopt, Names{"r", "g"}).lump(a, "new");
    EXPECT_EQ(l3.names(), (Names{"b", "new"}));
    EXPECT_EQ(l3.other(), "new");
    EXPECT_EQ(l3.colors(), (Names{"g", "0.6"}));
    // An empty list still adds the target.
    EXPECT_EQ(cats({"a", "b"}).lump(none, "z").names(), (Names{"a", "b", "z"}));
    const Names other{"other"}, qa{"q", "a"};
    EXPECT_EQ(error_of([&] { cats({"a", "other"}, {}, "other").lump(other, "other"); }),
              "invalid categories: cannot lump other into other");
    EXPECT_EQ(error_of([&] { cats({"a"}).lump(a, "a"); }), "invalid categories: cannot lump a into a");
    EXPECT_EQ(error_of([&] { cats({"a", "b"}).lump(qa, "b"); }), "invalid categories: q is not a name");
    // n is already a mapping key, so adding it as a name breaks a rule that make checks after the
    // lumping is done.
    EXPECT_EQ(error_of([&] { cats({"a", "b"}, {{"n", "b"}}).lump(a, "n"); }),
              "invalid categories: mapping key n is a name");
}

TEST(Categories, FromValuesSortsAndLumps) {
    // An empty weight list stands for no weights at all. The span views the local parameter, which
    // outlives the call that uses it.
    auto names_of = [](std::vector<Label> labels, std::vector<double> w = {}, double min_share = 0.0,
                       Categories::Mapping m = {}, std::string other = "other") {
        std::optional<std::span<const double>> ws;
        if (!w.empty()) ws = std::span<const double>(w);
        return Categories::from_values(labels, ws, min_share, std::move(m), other);
    };
    // Three integers sort by value, but a single non-integer among them puts all names in text
    // order. Equal values such as 01 and 1 fall back to text, and +5 counts as 5.
    EXPECT_EQ(names_of({"10", "2", "1"}).names(), (Names{"1", "2", "10"}));
    EXPECT_EQ(names_of({"10", "2", "a"}).names(), (Names{"10", "2", "a"}));
    EXPECT_EQ(names_of({"1", "01"}).names(), (Names{"01", "1"}));
    EXPECT_EQ(names_of({"+5", "3"}).names(), (Names{"3", "+5"}));
    // The long number does not fit in 64 bits, so both names are compared as text, where 3
    // precedes 9.
    EXPECT_EQ(names_of({"99999999999999999999", "3"}).names(), (Names{"3", "99999999999999999999"}));
    // The weights total 10, so b and c have shares of 0.05 each. They are lumped at 0.1 but kept
    // below at 0.05, since a share equal to the threshold stays.
    const auto lumped = names_of({"a", "b", "c"}, {9, 0.5, 0.5}, 0.1);
    EXPECT_EQ(lumped.names(), (Names{"a", "other"}));
    EXPECT_EQ(lumped.mapping(), (Categories::Mapping{{"b", "other"}, {"c", "other"}}));
    EXPECT_FALSE(names_of({"a", "b", "c"}, {9, 0.5, 0.5}, 0.05).other());
    EXPECT_FALSE(names_of({"a", "b"}, {3, 1}, 0.25).other());
    // The catch-all 0 stays last although it is the smallest number, because it is appended after
    // the sort.
    EXPECT_EQ(names_of({"1", "2", "10", "x"}, {5, 5, 5, 0.1}, 0.1, {}, "0").names(), (Names{"1", "2", "10", "0"}));
    // An observed label that is already called other merges with the catch-all. Only c is lumped
    // and becomes a key, as a name may not be one.
    const auto merged = names_of({"a", "other", "c"}, {9, 1, 0.001}, 0.01);
    EXPECT_EQ(merged.names(), (Names{"a", "other"}));
    EXPECT_EQ(merged.mapping(), (Categories::Mapping{{"c", "other"}}));
    // Each share is 0.5, below 1, so both names go and only the catch-all is left. A single label
    // has a share of exactly 1 and stays.
    const auto all = names_of({"a", "b"}, {}, 1.0);
    EXPECT_EQ(all.names(), Names{"other"});
    EXPECT_EQ(names_of({"a"}, {}, 1.0).names(), Names{"a"});
    // No row has the target X, so the entry is dropped.
    EXPECT_TRUE(names_of({"a", "b"}, {}, 0.0, {{"x", "X"}}).mapping().empty());
    // a holds 1 of 3 rows, less than 0.4, so it is lumped and the entry for x follows it.
    EXPECT_EQ(names_of({"a", "b", "b"}, {}, 0.4, {{"x", "a"}}).mapping(),
              (Categories::Mapping{{"a", "other"}, {"x", "other"}}));
    EXPECT_EQ(names_of({"c", "a", "b"}), names_of({"b", "a", "c"}));
    // A mapped label and its target count as one name: a holds 2 of 5 rows (or 0.4 of the weight).
    EXPECT_EQ(names_of({"a", "x", "b", "b", "b"}, {}, 0.3, {{"x", "a"}}).names(), (Names{"a", "b"}));
    // x and a together weigh 0.4 of 1.0, so the thresholds 0.39 and 0.41 fall on either side of
    // their joint share.
    EXPECT_EQ(names_of({"x", "b", "a", "b"}, {0.25, 0.3, 0.15, 0.3}, 0.39, {{"x", "a"}}).names(), (Names{"a", "b"}));
    EXPECT_EQ(names_of({"x", "b", "a", "b"}, {0.25, 0.3, 0.15, 0.3}, 0.41, {{"x", "a"}}).names(), (Names{"b", "other"}));

    struct Case {
        std::vector<Label> labels;
        std::vector<double> w;
        double min_share;
        const char* error;
    };
    // NaN fails the range check like any value outside it. The -1 belongs to a missing row and is
    // still rejected. -0.0 passes as a weight, but leaves a total of zero.
    const Case cases[] = {
        {{"a"}, {}, -0.1, "invalid categories: min_share must be in [0, 1]"},
        {{"a"}, {}, 1.5, "invalid categories: min_share must be in [0, 1]"},
        {{"a"}, {}, std::nan(""), "invalid categories: min_share must be in [0, 1]"},
        {{"a", "b", "c"}, {1, 2}, 0, "expected 3 rows, found 2"},
        {{"a", std::nullopt}, {1, -1}, 0, "invalid categories: weights must be finite and >= 0"},
        {{"a"}, {INFINITY}, 0, "invalid categories: weights must be finite and >= 0"},
        {{std::nullopt}, {}, 0, "invalid categories: no labels with positive weight"},
        {{"a"}, {0}, 0, "invalid categories: no labels with positive weight"},
        {{"a"}, {-0.0, }, 0, "invalid categories: no labels with positive weight"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { names_of(c.labels, c.w, c.min_share); }), c.error);
}

TEST(Categories, Shares) {
    const auto abc = cats({"a", "b", "c"});
    const std::vector<Code> codes{0u, 0u, 1u, std::nullopt};
    // The weight of 100 belongs to the missing row and must change neither the parts nor the
    // total.
    const std::vector<double> w{1, 1, 1, 100};
    const auto s = abc.shares(codes, std::span<const double>(w));
    EXPECT_DOUBLE_EQ(s[0], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(s[1], 1.0 / 3.0);
    EXPECT_EQ(s[2], 0.0);
    const std::vector<Code> missing{std::nullopt};
    EXPECT_EQ(error_of([&] { abc.shares(missing, std::nullopt); }), "invalid categories: no codes with positive weight");
    const std::vector<Code> out{3u};
    EXPECT_EQ(error_of([&] { abc.shares(out, std::nullopt); }), "invalid categories: code 3 is not below 3");
}

TEST(Categories, PersistedForm) {
    const auto c = cats({"a", "b"}, {{"x", "a"}}, "o", Names{"r", "g", "b"});
    // write_members leaves out the braces, so the test supplies them. The second text below is
    // never closed, which is why its expected form has no final brace.
    std::string text = "{";
    json::Writer w(text);
    c.write_members(w);
    text += "}";
    EXPECT_EQ(text, R"({"names":["a","b","o"],"colors":["r","g","b"],"mapping":{"x":"a"},"other":"o"})");
    EXPECT_EQ(Categories::read(json::parse(text)), c);
    std::string plain = "{";
    json::Writer w2(plain);
    cats({"a"}).write_members(w2);
    EXPECT_EQ(plain, R"({"names":["a"],"colors":null,"mapping":{},"other":null)");

    struct Case {
        const char* text;
        const char* error;
    };
    // Unknown members are ignored in an object, while an array is read by position and may stop
    // early but not run over. A null is accepted for colors and other but not for mapping.
    // Duplicate names show that a scheme error keeps its text when it passes through read.
    const Case cases[] = {
        {R"({"names":["a"],"type":"Categories","format":1})", "<no error>"},
        {R"({"names":["a"],"colors":null,"other":null})", "<no error>"},
        {R"([["a"]])", "<no error>"},
        {R"({"names":["a"],"mapping":null})", "invalid type: null, expected a map in field `mapping`"},
        {R"({"colors":null})", "missing field `names`"},
        {"[]", "invalid length 0, expected struct Parts with 4 elements"},
        {R"([["a"],null,{},null,5])", "invalid length 5, expected fewer elements in array"},
        {"3", "invalid type: integer `3`, expected struct Parts"},
        {R"({"names":["a","a"]})", "invalid categories: names must be distinct"},
        {R"({"names":["a"],"other":"o"})", "<no error>"},
    };
    for (const Case& k : cases) EXPECT_EQ(error_of([&] { Categories::read(json::parse(k.text)); }), k.error) << k.text;
    EXPECT_EQ(Categories::read(json::parse(R"({"names":["a"],"other":"o"})")).names(), (Names{"a", "o"}));
    EXPECT_FALSE(Categories::read_optional(json::Value::null()));
}

}  // namespace
}  // namespace orvanta::core
